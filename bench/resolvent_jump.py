"""Contour-integral jumps against scipy.sparse.linalg.expm_multiply on the same operator.

Run: ./scripts/bench.sh resolvent_jump

One large unit-diffusion step exp(tA) g with zero-flux ends: ResolventJumpV8 (n = 500) and
ResolventJump2DV8 (32 x 32, 64 x 64), M = 32 nodes, for t = 0.01 and 0.1 on [0, 1], against
expm_multiply on the sparse Kronecker-sum operator built from the same second differences
(its cost grows with t*|A|, the jumps' does not).  Prints both wall times (best of two), the
ratio expm_multiply / quorvane and the largest difference relative to max|g|.
"""
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from quorvane import ResolventJump2DV8, ResolventJumpV8


def laplacian_1d(n):
    h = 1.0 / (n - 1)
    main = np.full(n, -2.0)
    main[0] = main[-1] = -1.0
    return sp.diags([np.ones(n - 1), main, np.ones(n - 1)], [-1, 0, 1], format="csr") / (h * h)


def operator(shape):
    if len(shape) == 1:
        return laplacian_1d(shape[0])
    nx, ny = shape
    return (sp.kron(sp.identity(ny), laplacian_1d(nx)) + sp.kron(laplacian_1d(ny), sp.identity(nx))).tocsr()


def best_of(call, repeats=2):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    rng = np.random.default_rng(0)
    print(f"{'case':<16} {'t':>6} {'quorvane s':>11} {'expm_multiply s':>16} {'ratio':>7} {'max diff':>9}")
    for shape in ((500,), (32, 32), (64, 64)):
        g = rng.random(shape)
        flat = g.ravel(order="F")
        a = operator(shape)
        jump = ResolventJumpV8(0.0, 1.0, shape[0], 32) if len(shape) == 1 else \
            ResolventJump2DV8(0.0, 1.0, shape[0], 0.0, 1.0, shape[1], 32)
        for t in (0.01, 0.1):
            ours, u = best_of(lambda: jump.jump(t, g))
            theirs, v = best_of(lambda: expm_multiply(t * a, flat))
            diff = np.max(np.abs(np.ravel(u, order="F") - v)) / np.max(np.abs(g))
            label = "x".join(str(n) for n in shape)
            print(f"{label:<16} {t:>6} {ours:>11.4f} {theirs:>16.4f} {theirs / ours:>7.2f} {diff:>9.1e}")


if __name__ == "__main__":
    main()
