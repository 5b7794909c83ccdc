"""Tensor-train rounding against a NumPy rounding of the same cores.

Run: ./scripts/bench.sh tt_round  (it also builds the test-only hook module that hands raw
cores to the rounding)

A random train with d = 10, n = 64 and ranks 40 is summed with itself (block-diagonal
cores, ranks 80, exact rank 40) and rounded at eps = 1e-12 by quorvane's rounding and by a
NumPy rounding with the same arithmetic plan: per bond, left to right, a QR of the left
unfolding, a truncated numpy.linalg.svd of its triangular factor (cut relative to the
largest singular value of the bond), the left factor into the core and diag(s) V^T into
the next core.  NumPy runs on one BLAS thread.  Printed: both times (best of 3), their
ratio, the bond ranks of both results, and their relative difference (cores after the
sign of every singular vector is aligned, and 2000 sampled entries).
"""
import os

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"

import time

import numpy as np

from _quorvane_testhooks import tt_round as qv_round

D, N, RANK, EPS = 10, 64, 40, 1e-12


def random_train(rng):
    ranks = [1] + [RANK] * (D - 1) + [1]
    return [rng.standard_normal((ranks[k], N, ranks[k + 1])) / np.sqrt(N * ranks[k]) for k in range(D)]


def sum_with_itself(x):
    out = []
    for k, c in enumerate(x):
        rl, n, rr = c.shape
        if k == 0:
            out.append(np.concatenate([c, c], axis=2))
        elif k == D - 1:
            out.append(np.concatenate([c, c], axis=0))
        else:
            z = np.zeros((2 * rl, n, 2 * rr))
            z[:rl, :, :rr] = c
            z[rl:, :, rr:] = c
            out.append(z)
    return [np.ascontiguousarray(c) for c in out]


def numpy_round(cores, eps):
    cores = [c.copy() for c in cores]
    for k in range(len(cores) - 1):
        rl, n, R = cores[k].shape
        q, r = np.linalg.qr(cores[k].reshape(rl * n, R))
        u, s, vt = np.linalg.svd(r)
        cut = eps * s[0] if s[0] > 0 else 0.0
        rank = max(1, int(np.count_nonzero(s > cut)))
        cores[k] = (q @ u[:, :rank]).reshape(rl, n, rank)
        nxt = cores[k + 1]
        cores[k + 1] = ((s[:rank, None] * vt[:rank]) @ nxt.reshape(R, -1)).reshape(rank, nxt.shape[1], nxt.shape[2])
    return cores


def best_of(fn, repeats=3):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def aligned_core_difference(a, b):
    """max_k |a_k - S_{k-1} b_k S_k| / |a_k| with S_k the signs that align the bond-k vectors."""
    worst, left = 0.0, np.ones(1)
    for k in range(len(a)):
        bk = left[:, None, None] * b[k]
        if k + 1 < len(a):
            dots = np.einsum("ijc,ijc->c", a[k], bk)
            right = np.where(dots < 0, -1.0, 1.0)
            bk = bk * right[None, None, :]
            left = right
        worst = max(worst, np.linalg.norm(a[k] - bk) / np.linalg.norm(a[k]))
    return worst


def sampled_entries(cores, idx):
    v = np.ones((idx.shape[0], 1))
    for k, c in enumerate(cores):
        v = np.einsum("sa,sab->sb", v, c[:, idx[:, k], :].transpose(1, 0, 2))
    return v[:, 0]


def main():
    rng = np.random.default_rng(2026)
    x = random_train(rng)
    s = sum_with_itself(x)
    t_qv, ours = best_of(lambda: qv_round(s, EPS))
    t_np, ref = best_of(lambda: numpy_round(s, EPS))
    ranks_qv = [c.shape[2] for c in ours[:-1]]
    ranks_np = [c.shape[2] for c in ref[:-1]]
    idx = rng.integers(0, N, size=(2000, D))
    exact = 2.0 * sampled_entries(x, idx)
    e_qv, e_np = sampled_entries(ours, idx), sampled_entries(ref, idx)
    scale = np.abs(exact).max()
    print(f"d={D} n={N} ranks {2 * RANK} (exact {RANK}), eps={EPS:g}")
    print(f"quorvane tt_round      : {t_qv * 1e3:9.1f} ms   bond ranks {ranks_qv}")
    print(f"numpy qr+svd (1 thread): {t_np * 1e3:9.1f} ms   bond ranks {ranks_np}")
    print(f"time ratio quorvane/numpy: {t_qv / t_np:.2f}")
    print(f"relative core difference (signs aligned): {aligned_core_difference(ours, ref):.2e}")
    print(f"sampled entries, max |quorvane - numpy| / max|u|: {np.abs(e_qv - e_np).max() / scale:.2e}")
    print(f"sampled entries, max |quorvane - exact| / max|u|: {np.abs(e_qv - exact).max() / scale:.2e}")


if __name__ == "__main__":
    main()
