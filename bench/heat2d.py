"""Heat2D / Heat3D throughput (one thread vs all threads) and Heat2D time to a given accuracy
against a Peaceman-Rachford ADI Crank-Nicolson solver, with the exact DCT-I solution as context.

Run: ./scripts/bench.sh heat2d

1. Node-steps per second of Heat2D.evolve on 256^2 and 1024^2 grids and of Heat3D.evolve on
   128^3, on one thread and on all threads.  The one-thread figure comes from a subprocess
   pinned to one CPU before the module is imported (the worker count honours the affinity
   mask).
2. u0 = exp(-(x^2 + y^2)/0.4) on [-6, 6]^2 with reflecting edges (the mass stays far from them)
   has the free-space solution s/(t + s) exp(-(x^2 + y^2)/(4 (t + s))), s = 0.1.  For Heat2D and
   for an ADI Crank-Nicolson solver (scipy.linalg.solve_banded over all lines at once) a small
   search over grid sizes and step counts finds the cheapest run whose max error at t = 0.25 is
   below 1e-6; the time of the DCT-I spectral solution (scipy.fft.dctn, exact for this
   constant-coefficient Neumann problem) on the smallest grid that reaches 1e-6 is printed as
   context.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

WORKER = r"""
import json, os, sys, time
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
from quorvane import Heat2D, Heat3D
out = {}
for label, n, dim in (("256^2", 256, 2), ("1024^2", 1024, 2), ("128^3", 128, 3)):
    size = n ** dim
    h = Heat2D(0, 1, n, 0, 1, n) if dim == 2 else Heat3D(0, 1, n, 0, 1, n, 0, 1, n)
    u0 = np.random.default_rng(0).uniform(size=size)
    steps = max(2, 20_000_000 // size)
    h.evolve(u0, 1e-6, 1)  # warm-up (worker pool, page faults)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        h.evolve(u0, 1e-6, steps)
        best = min(best, time.perf_counter() - t0)
    out[label] = size * steps / best
print(json.dumps(out))
"""


def throughput(mode):
    r = subprocess.run([sys.executable, "-c", WORKER, mode], capture_output=True, text=True, check=True,
                       env=os.environ)
    return json.loads(r.stdout)


L, S, T_END, TOL = 6.0, 0.1, 0.25, 1e-6


def exact(x, y, t):
    return S / (t + S) * np.exp(-(x[None, :] ** 2 + y[:, None] ** 2) / (4.0 * (t + S)))


def grid(n):
    x = np.linspace(-L, L, n)
    return x, exact(x, x, 0.0), exact(x, x, T_END)


def heat2d_run(n, steps):
    from quorvane import Heat2D

    _, u0, want = grid(n)
    h = Heat2D(-L, L, n, -L, L, n)
    t0 = time.perf_counter()
    got = h.evolve(u0.ravel(), T_END / steps, steps)
    return time.perf_counter() - t0, np.max(np.abs(got - want.ravel()))


def adi_run(n, steps):
    from scipy.linalg import solve_banded

    _, u, want = grid(n)
    h = 2 * L / (n - 1)
    r = (T_END / steps) / (2 * h * h)
    # (I - r D) with zero-flux ends by mirrored ghost nodes, D the second difference.
    ab = np.zeros((3, n))
    ab[0, 1:] = -r
    ab[1, :] = 1 + 2 * r
    ab[2, :-1] = -r
    ab[0, 1] = -2 * r
    ab[2, -2] = -2 * r

    def explicit_half(v):  # (I + r D) along axis 0 of v
        out = (1 - 2 * r) * v
        out[1:] += r * v[:-1]
        out[:-1] += r * v[1:]
        out[0] += r * v[1]
        out[-1] += r * v[-2]
        return out

    t0 = time.perf_counter()
    for _ in range(steps):
        # Peaceman-Rachford: implicit in x, explicit in y; then implicit in y, explicit in x.
        u = solve_banded((1, 1), ab, explicit_half(u).T).T  # u[j, i]: axis 0 is y, axis 1 is x
        u = solve_banded((1, 1), ab, explicit_half(u.T).T)
    return time.perf_counter() - t0, np.max(np.abs(u - want))


def dct_run(n):
    from scipy.fft import dctn, idctn

    x, u0, want = grid(n)
    k = np.pi * np.arange(n) / (2 * L)
    t0 = time.perf_counter()
    decay = np.exp(-T_END * (k[:, None] ** 2 + k[None, :] ** 2))
    got = idctn(dctn(u0, type=1) * decay, type=1)
    return time.perf_counter() - t0, np.max(np.abs(got - want))


def cheapest(run, sizes, step_counts):
    """For each grid size the fewest steps (from the list) that reach TOL; the fastest of those."""
    best = None
    for n in sizes:
        for steps in step_counts:
            dt, err = run(n, steps)
            if err < TOL:
                if best is None or dt < best[0]:
                    best = (dt, n, steps, err)
                break
            if best is not None and dt > 3 * best[0]:
                break
    return best


def main():
    print(f"threads available: {len(os.sched_getaffinity(0))}")
    one = throughput("one")
    allt = throughput("all")
    print(f"{'grid':>8} {'1 thread [node-steps/s]':>24} {'all threads':>14} {'speed-up':>9}")
    for label in one:
        print(f"{label:>8} {one[label]:>24.3e} {allt[label]:>14.3e} {allt[label] / one[label]:>9.2f}")

    print(f"time to max error {TOL:g} at t = {T_END} (Gaussian on [-{L:g}, {L:g}]^2, reflect):")
    h = cheapest(heat2d_run, (81, 101, 121, 161, 201, 241), (4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128))
    a = cheapest(adi_run, (401, 601, 801, 1201, 1601), (25, 50, 100, 200, 400, 800))
    for name, r in (("Heat2D", h), ("ADI Crank-Nicolson", a)):
        if r is None:
            print(f"  {name:<20} did not reach {TOL:g} in the search")
        else:
            print(f"  {name:<20} {r[0]:8.4f} s  (n={r[1]}^2, steps={r[2]}, err={r[3]:.2e})")
    if h is not None and a is not None:
        print(f"  ratio ADI / Heat2D   {a[0] / h[0]:8.2f}")
    for n in (41, 61, 81, 121, 161):
        dt, err = dct_run(n)
        if err < TOL:
            print(f"  DCT-I spectral       {dt:8.4f} s  (n={n}^2, err={err:.2e}; exact in time, context only)")
            break


if __name__ == "__main__":
    main()
