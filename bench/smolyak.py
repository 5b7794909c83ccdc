"""SmolyakD6V8: wall time of one step on one thread and on all threads, next to a NumPy step.

Run: ./scripts/bench.sh smolyak [--sizes 4,5] [--reps R]

For each n_per_axis (default 4 and 5) one SmolyakD6V8(-1, 1, n).apply(1e-3, u) step on n^6 random
values is timed, best of R (default 3), in two worker processes: "one thread" (the module imported
under a one-CPU affinity mask, so its cached processor count is 1 and the step runs on the calling
thread; the mask is widened again before timing) and "all threads".  Next to it the same step in
NumPy, on one thread (OPENBLAS_NUM_THREADS=1): for each of the 533 sparse-grid nodes the state is
interpolated at x + 2 sqrt(tau) xi by one Catmull-Rom matrix per axis with a non-zero coordinate
(reflecting ends), and the weighted sum is accumulated.  Printed: the machine's load (uptime), per
size the point count, both times, their ratio, the NumPy time and its ratio to the all-thread
step, and the largest difference between the two results relative to max|u| (the NumPy node set
is built from numpy's Gauss-Hermite rules, which differ from the library's stored decimals in
the last digits).
"""
import argparse
import itertools
import json
import math
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

WORKER = r"""
import json, os, sys, time
cpus = os.sched_getaffinity(0)
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {min(cpus)})
import numpy as np
import quorvane as qv
qv.Heat1D(-1.0, 1.0, 4096, np.zeros(4096)).evolve(1e-6, 1)  # fills the processor-count cache
os.sched_setaffinity(0, cpus)
out = {}
for n in json.loads(sys.argv[2]):
    s = qv.SmolyakD6V8(-1.0, 1.0, n)
    u = np.random.default_rng(n).uniform(-1.0, 1.0, n**6)
    best = float("inf")
    for _ in range(int(sys.argv[3])):
        t0 = time.perf_counter()
        r = s.apply(1e-3, u)
        best = min(best, time.perf_counter() - t0)
    np.save(sys.argv[4] + f"_{n}.npy", r)
    out[n] = best
print(json.dumps(out))
"""

LO, HI, TAU = -1.0, 1.0, 1e-3


def node_set():
    """The level-9 Smolyak combination of 1-, 3-, 5-, 7-point Gauss-Hermite rules in six
    dimensions, equal nodes merged (coordinates rounded to 14 decimals)."""
    rules = {h: np.polynomial.hermite.hermgauss(2 * h - 1) for h in range(1, 6)}
    merged = {}
    for hs in itertools.product(range(1, 6), repeat=6):
        total = sum(hs)
        if not 4 <= total <= 9:
            continue
        coef = (-1) ** (9 - total) * math.comb(5, 9 - total)
        for pts in itertools.product(*[range(2 * h - 1) for h in hs]):
            x = tuple(round(float(rules[h][0][p]), 14) + 0.0 for h, p in zip(hs, pts))
            merged[x] = merged.get(x, 0.0) + coef * np.prod([rules[h][1][p] for h, p in zip(hs, pts)])
    items = [(x, w) for x, w in merged.items() if abs(w) > 1e-15]
    return np.array([x for x, _ in items]), np.array([w for _, w in items])


def interpolation_matrix(n, shift):
    """Rows: the Catmull-Rom weights of the samples at x_i + shift, taps folded at both ends."""
    h = (HI - LO) / (n - 1)
    m = np.zeros((n, n))
    for i in range(n):
        p = (LO + i * h + shift - LO) / h
        j = math.floor(p)
        t = p - j
        w = ((2 * t * t - t - t**3) / 2, (3 * t**3 - 5 * t * t + 2) / 2, (4 * t * t + t - 3 * t**3) / 2,
             (t**3 - t * t) / 2)
        for k in range(4):
            r = (j - 1 + k) % (2 * n - 2)
            m[i, r if r < n else 2 * n - 2 - r] += w[k]
    return m


def numpy_step(u, n, nodes, weights):
    u6 = u.reshape((n,) * 6, order="F")  # axis 0 fastest
    s = 2.0 * math.sqrt(TAU)
    mats = {}
    acc = np.zeros_like(u6)
    for xi, w in zip(nodes, weights):
        v = u6
        for d, c in enumerate(xi):
            if c != 0.0:
                if c not in mats:
                    mats[c] = interpolation_matrix(n, c * s)
                v = np.moveaxis(np.tensordot(mats[c], v, axes=([1], [d])), 0, d)
        acc += w * v
    return (acc / np.pi**3).ravel(order="F")


def run_worker(mode, sizes, reps, prefix):
    r = subprocess.run([sys.executable, "-c", WORKER, mode, json.dumps(sizes), str(reps), prefix],
                       capture_output=True, text=True, check=True, env=os.environ)
    return {int(k): v for k, v in json.loads(r.stdout).items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="4,5")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    sizes = [int(v) for v in args.sizes.split(",")]
    threads = len(os.sched_getaffinity(0))
    print(f"threads available: {threads}; uptime: "
          f"{subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    # The workers hand their results back as .npy files in a private directory, removed at the end.
    with tempfile.TemporaryDirectory(prefix="quorvane_bench_smolyak_") as tmp:
        report(sizes, args.reps, threads, os.path.join(tmp, "result"))


def report(sizes, reps, threads, prefix):
    one = run_worker("one", sizes, reps, prefix + "_one")
    all_ = run_worker("all", sizes, reps, prefix + "_all")
    nodes, weights = node_set()
    print(f"{'n':>3} {'points':>8} {'1 thread [s]':>12} {f'{threads} threads [s]':>14} {'speed-up':>8} "
          f"{'NumPy [s]':>10} {'NumPy/all':>9} {'max diff':>9}")
    for n in sizes:
        u = np.random.default_rng(n).uniform(-1.0, 1.0, n**6)
        best = float("inf")
        for _ in range(reps):
            t0 = time.perf_counter()
            ref = numpy_step(u, n, nodes, weights)
            best = min(best, time.perf_counter() - t0)
        got_one = np.load(prefix + f"_one_{n}.npy")
        got_all = np.load(prefix + f"_all_{n}.npy")
        assert got_one.tobytes() == got_all.tobytes(), "thread counts gave different bits"
        diff = np.max(np.abs(got_all - ref)) / np.max(np.abs(u))
        print(f"{n:>3} {n**6:>8} {one[n]:>12.4f} {all_[n]:>14.4f} {one[n] / all_[n]:>8.2f} {best:>10.4f} "
              f"{best / all_[n]:>9.2f} {diff:>9.1e}")


if __name__ == "__main__":
    main()
