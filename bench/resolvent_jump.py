"""Contour-integral jumps against scipy.sparse.linalg.expm_multiply on the same operator.

Run: ./scripts/bench.sh resolvent_jump [--no-banded] [--m-nodes M]

One large unit-diffusion step exp(tA) g with zero-flux faces on [0, 1]^d: ResolventJumpV8 (n = 500),
ResolventJump2DV8 (32^2, 64^2, 128^2) and ResolventJump3DV8 (16^3, 32^3), M = 32 contour nodes,
t = 0.01 and 0.1, against expm_multiply on the sparse Kronecker-sum operator built from the same
second differences (its cost grows with t*|A|, the jumps' does not).  Next to them the banded route
the 2-D/3-D classes do not take (one complex band elimination per contour node, O(M n^4) in 2-D),
timed through the test hook module _quorvane_resolvent_hooks where it finishes in reasonable time
(32^2, 64^2, 16^3; --no-banded skips it).  Prints the construction time of the jump object (the
2-D/3-D classes diagonalise their axes there), the jump's wall time (best of five), expm_multiply's
(best of two), the banded route's (once), the ratios expm_multiply / jump and banded / jump, and
the largest differences relative to max|g| against expm_multiply and against the banded route.
Run under `taskset -c K` for one-thread figures (the module uses the processors it may run on).
"""
import argparse
import os
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.linalg import expm_multiply

from quorvane import ResolventJump2DV8, ResolventJump3DV8, ResolventJumpV8

try:
    from _quorvane_resolvent_hooks import banded_jump
except ImportError:  # a module build without the test hooks
    banded_jump = None

# Where the banded route takes at most about a minute per jump.
BANDED_CASES = {(32, 32), (64, 64), (16, 16, 16)}


def laplacian_1d(n):
    h = 1.0 / (n - 1)
    main = np.full(n, -2.0)
    main[0] = main[-1] = -1.0
    return sp.diags([np.ones(n - 1), main, np.ones(n - 1)], [-1, 0, 1], format="csr") / (h * h)


def operator(shape):
    """Sum over the axes of the 1-D operators, on flat vectors with axis 0 fastest."""
    total = None
    for d, n in enumerate(shape):
        term = sp.identity(1, format="csr")
        for e in reversed(range(len(shape))):
            term = sp.kron(term, laplacian_1d(n) if e == d else sp.identity(shape[e]), format="csr")
        total = term if total is None else total + term
    return total.tocsr()


def best_of(call, repeats=2):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - t0)
    return best, out


def build(shape, m):
    if len(shape) == 1:
        return ResolventJumpV8(0.0, 1.0, shape[0], m)
    args = [v for n in shape for v in (0.0, 1.0, n)] + [m]
    return (ResolventJump2DV8 if len(shape) == 2 else ResolventJump3DV8)(*args)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-banded", action="store_true", help="skip the banded route")
    ap.add_argument("--m-nodes", type=int, default=32)
    args = ap.parse_args()
    with_banded = banded_jump is not None and not args.no_banded
    m = args.m_nodes
    print(f"load average {os.getloadavg()[0]:.1f} (1 min) on {os.cpu_count()} processors; M = {m}")
    if banded_jump is None:
        print("(no _quorvane_resolvent_hooks on the path: the banded route is not timed)")
    print(f"{'case':<9} {'t':>5} {'build s':>8} {'jump s':>9} {'expm s':>8} {'expm/jump':>10} "
          f"{'banded s':>9} {'banded/jump':>12} {'diff expm':>10} {'diff banded':>12}")
    rng = np.random.default_rng(0)
    for shape in ((500,), (32, 32), (64, 64), (128, 128), (16, 16, 16), (32, 32, 32)):
        g = rng.random(shape)
        flat = g.ravel(order="F")
        scale = np.max(np.abs(g))
        a = operator(shape)
        built, jump = best_of(lambda: build(shape, m), 1)
        for t in (0.01, 0.1):
            ours, u = best_of(lambda: jump.jump(t, g), 5)
            u = np.ravel(u, order="F")
            theirs, v = best_of(lambda: expm_multiply(t * a, flat))
            slow_text, ratio_text, diff_text = "-", "-", "-"
            if with_banded and shape in BANDED_CASES:
                spacings = [1.0 / (n - 1) for n in shape]
                slow, w = best_of(lambda: banded_jump(t, flat, list(shape), spacings, m), 1)
                slow_text, ratio_text = f"{slow:.3f}", f"{slow / ours:.0f}"
                diff_text = f"{np.max(np.abs(u - w)) / scale:.1e}"
            label = "x".join(str(n) for n in shape)
            print(f"{label:<9} {t:>5} {built:>8.4f} {ours:>9.5f} {theirs:>8.4f} {theirs / ours:>10.1f} "
                  f"{slow_text:>9} {ratio_text:>12} {np.max(np.abs(u - v)) / scale:>10.1e} {diff_text:>12}",
                  flush=True)

if __name__ == "__main__":
    main()
