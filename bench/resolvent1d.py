"""Resolvent1D.eval against one banded solve of the same 7-point system.

Run: ./scripts/bench.sh resolvent1d [--reps R] [--sizes 101,1001,10001]
(pin it to one core with taskset -c N; the script itself runs on the lowest CPU it may use).

For n = 101, 1001 and 10001 nodes on [0, 1], smooth data (a Gaussian plus a ramp) and rough data
(standard normal values), and lambda = 1e-6, 1 and 1e4: the best of R (default 20) wall times of
Resolvent1D(0, 1, n).eval(lambda, g) and of scipy.linalg.solve_banded((3, 3), ab, g) with ab the
band of lambda*I - L, L the 7-point second difference (2, -27, 270, -490, 270, -27, 2)/(180 h^2)
reflected at the end nodes (the generator eval converges to), and their ratio (target <= 20).
Next to it the relative error of eval, max|eval - R|/max|R|, against the exact (lambda - L)^-1 g
computed through the DCT-I, which diagonalises L: the trapezoid mean of g is divided by lambda and
the cosine coefficients k >= 1 by lambda + rate_k.  Both sides run on one thread
(OPENBLAS_NUM_THREADS=1).  uptime is printed at the start and the end.
"""
import argparse
import math
import os
import subprocess
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.fft import dct, idct  # noqa: E402
from scipy.linalg import solve_banded  # noqa: E402

import quorvane as qv  # noqa: E402

ROW = np.array([2.0, -27.0, 270.0, -490.0, 270.0, -27.0, 2.0]) / 180.0


def band(n, lam):
    """ab for solve_banded((3, 3), ab, g): lambda*I - L with the reflected 7-point L on [0, 1]."""
    h = 1.0 / (n - 1)
    dense_rows = np.zeros((n, 7))  # entry (i, i + d) at column d + 3
    for i in range(n):
        for off, c in zip(range(-3, 4), ROW):
            j = abs(i + off)
            j = 2 * (n - 1) - j if j > n - 1 else j
            dense_rows[i, j - i + 3] -= c / (h * h)
        dense_rows[i, 3] += lam
    ab = np.zeros((7, n))
    for i in range(n):
        for d in range(-3, 4):
            if 0 <= i + d < n:
                ab[3 - d, i + d] = dense_rows[i, d + 3]
    return ab


def exact(n, lam, g):
    """(lambda - L)^-1 g through the DCT-I (L's eigenvectors are the cosines at the nodes)."""
    k = np.arange(n)
    theta = k * np.pi / (n - 1)
    s1, s2, s3 = np.sin(theta / 2), np.sin(theta), np.sin(1.5 * theta)
    rates = (1080 * s1**2 - 108 * s2**2 + 8 * s3**2) / 180 * (n - 1) ** 2
    w = np.r_[0.5, np.ones(n - 2), 0.5]
    mean = math.fsum(w * g) / (n - 1)
    coef = dct(g - mean, type=1)
    coef[0] = 0.0
    return mean / lam + idct(coef / (lam + rates), type=1)


def best_time(call, reps):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--sizes", default="101,1001,10001")
    args = parser.parse_args()

    cpu = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print(f"pinned to CPU {cpu}; best of {args.reps}; solve_banded = scipy.linalg.solve_banded((3, 3), ab, g)")
    print()
    print(f"{'n':>6} {'data':>6} {'lambda':>7} {'solve_banded':>13} {'eval':>11} {'ratio':>7} {'rel. error':>11}")
    worst = 0.0
    for n in (int(s) for s in args.sizes.split(",")):
        x = np.linspace(0.0, 1.0, n)
        data = {"smooth": np.exp(-20.0 * (x - 0.3) ** 2) + x,
                "rough": np.random.default_rng(n).standard_normal(n)}
        r = qv.Resolvent1D(0.0, 1.0, n)
        for name, g in data.items():
            for lam in (1e-6, 1.0, 1e4):
                ab = band(n, lam)
                t_band = best_time(lambda: solve_banded((3, 3), ab, g), args.reps)
                t_eval = best_time(lambda: r.eval(lam, g), args.reps)
                ref = exact(n, lam, g)
                err = np.max(np.abs(r.eval(lam, g) - ref)) / np.max(np.abs(ref))
                ratio = t_eval / t_band
                worst = max(worst, ratio)
                print(f"{n:>6} {name:>6} {lam:>7.0e} {t_band * 1e3:>10.4f} ms {t_eval * 1e3:>8.4f} ms "
                      f"{ratio:>7.2f} {err:>11.1e}")
    print()
    print(f"largest ratio eval / solve_banded: {worst:.2f} (target <= 20)")
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
