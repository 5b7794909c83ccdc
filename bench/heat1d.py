"""Heat1D throughput (one thread vs all threads) and time to a given accuracy vs Crank-Nicolson.

Run: ./scripts/bench.sh heat1d

1. Node-steps per second of Heat1D.evolve for n = 1e4, 1e5, 1e6, on one thread and on all
   threads.  The one-thread figure comes from a subprocess pinned to one CPU before the
   module is imported (the processor count honours the affinity mask).
2. A Gaussian initial value on a wide interval (reflecting ends far from the mass) has the
   analytic solution exp(-x^2 / (4 (t + s))) * sqrt(s / (t + s)); the wall time Heat1D needs to
   reach max error 1e-6 is set next to that of a Crank-Nicolson solver on the same grid built
   on scipy.linalg.solve_banded.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

SIZES = (10_000, 100_000, 1_000_000)

WORKER = r"""
import json, os, sys, time
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
from quorvane import Heat1D
out = {}
for n in map(int, sys.argv[2:]):
    x = np.linspace(-10.0, 10.0, n)
    h = Heat1D(-10.0, 10.0, n, np.exp(-x * x))
    steps = max(4, 20_000_000 // n)
    h.evolve(1e-6, 2)  # warm-up (pool start, page faults)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        h.evolve(1e-6 * steps, steps)
        best = min(best, time.perf_counter() - t0)
    out[n] = n * steps / best
print(json.dumps(out))
"""


def throughput(mode):
    r = subprocess.run([sys.executable, "-c", WORKER, mode, *map(str, SIZES)], capture_output=True, text=True,
                       check=True, env=os.environ)
    return {int(k): v for k, v in json.loads(r.stdout).items()}


def exact(x, t, s=0.05):
    return np.exp(-x * x / (4.0 * (t + s))) * np.sqrt(s / (t + s))


def heat1d_time_to(tol, t_end=0.5, L=6.0):
    from quorvane import Heat1D

    # Refine n and n_steps together until the error is below tol; report the last solve's time.
    for n, steps in ((401, 100), (801, 200), (1601, 400), (3201, 800), (6401, 1600), (12801, 3200)):
        x = np.linspace(-L, L, n)
        h = Heat1D(-L, L, n, exact(x, 0.0))
        t0 = time.perf_counter()
        h.evolve(t_end, steps)
        dt = time.perf_counter() - t0
        err = np.max(np.abs(h.values() - exact(x, t_end)))
        if err < tol:
            return dt, n, steps, err
    return dt, n, steps, err


def cn_time_to(tol, t_end=0.5, L=6.0):
    from scipy.linalg import solve_banded

    for n, steps in ((401, 100), (801, 200), (1601, 400), (3201, 800), (6401, 1600), (12801, 3200),
                     (25601, 6400)):
        x = np.linspace(-L, L, n)
        h = x[1] - x[0]
        dt_ = t_end / steps
        r = dt_ / (2 * h * h)
        # Zero-flux ends by mirrored ghost nodes.
        ab = np.zeros((3, n))
        ab[0, 1:] = -r
        ab[1, :] = 1 + 2 * r
        ab[2, :-1] = -r
        ab[0, 1] = -2 * r
        ab[2, -2] = -2 * r
        u = exact(x, 0.0)
        t0 = time.perf_counter()
        for _ in range(steps):
            rhs = (1 - 2 * r) * u
            rhs[1:] += r * u[:-1]
            rhs[:-1] += r * u[1:]
            rhs[0] += r * u[1]
            rhs[-1] += r * u[-2]
            u = solve_banded((1, 1), ab, rhs)
        dt = time.perf_counter() - t0
        err = np.max(np.abs(u - exact(x, t_end)))
        if err < tol:
            return dt, n, steps, err
    return dt, n, steps, err


def main():
    one = throughput("one")
    allt = throughput("all")
    print(f"threads available: {len(os.sched_getaffinity(0))}")
    print(f"{'n':>10} {'1 thread [node-steps/s]':>24} {'all threads':>14} {'speed-up':>9}")
    for n in SIZES:
        print(f"{n:>10} {one[n]:>24.3e} {allt[n]:>14.3e} {allt[n] / one[n]:>9.2f}")
    tol = 1e-6
    th, nh, sh, eh = heat1d_time_to(tol)
    tc, nc, sc, ec = cn_time_to(tol)
    print(f"time to max error {tol:g} on a Gaussian, t = 0.5:")
    print(f"  Heat1D            {th:8.4f} s  (n={nh}, steps={sh}, err={eh:.2e})")
    print(f"  Crank-Nicolson    {tc:8.4f} s  (n={nc}, steps={sc}, err={ec:.2e})")
    print(f"  ratio CN / Heat1D {tc / th:8.2f}")


if __name__ == "__main__":
    main()
