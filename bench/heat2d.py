"""Heat2D / Heat3D against Heat1D per node-step, and Heat2D's time to a given accuracy against a
Peaceman-Rachford ADI Crank-Nicolson solver and the exact DCT-I solution.

Run: ./scripts/bench.sh heat2d [--skip-throughput] [--skip-accuracy] [--baseline PYTHONPATH]

1. Time per node-step of Heat1D (n = 65536 and 1048576), Heat2D (256^2, 1024^2) and Heat3D (40^3,
   100^3), all with tau = h^2, measured in one process, the classes taking turns in every round
   (best of the rounds), on one thread (a subprocess pinned to one CPU before the module is
   imported; the worker counts honour the affinity mask) and on all threads.  Heat2D and Heat3D
   are printed as a multiple of Heat1D's time per node-step at about the same node count
   (256^2 and 40^3 against 65536 nodes, 1024^2 and 100^3 against 1048576), by wall time and by
   the process's CPU time (steadier on a loaded machine).  With --baseline the one-thread figures
   are repeated with another build of the module (for example the previous version) right
   after, and the ratio is printed.
2. u0 = exp(-(x^2 + y^2)/0.4) on [-6, 6]^2 with reflecting edges has the solution
   s/(t + s) exp(-(x^2 + y^2)/(4 (t + s))), s = 0.1 (the edges are far enough for the Neumann
   problem to agree to 1e-11).  For max error 1e-6 at t = 0.25 each method's cheapest run is
   searched on a ladder of grids: for each grid the fewest steps from which every larger step
   count of the ladder also stays below 1e-6 (so no step count is picked where the time and space
   errors happen to cancel; for ADI also the limit of many steps must be below 1e-6), then the
   grid with the shortest wall time.
   - Heat2D: the class itself (all threads), construction and evolution timed, best of three.
   - ADI Crank-Nicolson (Peaceman-Rachford, second differences with mirrored ghost nodes): its
     errors are evaluated exactly by the DCT-I that diagonalises its operator; the banded solver
     (scipy.linalg.solve_banded over all lines at once) is then timed for a few steps at the
     chosen grid and its time scaled to the chosen step count (the steps cost the same).
   - The exact flow by DCT-I (scipy.fft.dctn / idctn): the smallest grid of the ladder reaching
     1e-6, timed best of five.
   The ratios ADI / Heat2D and DCT-I / Heat2D are printed.
"""
import argparse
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
from quorvane import Heat1D, Heat2D, Heat3D

WORK = 1.6e7  # node-steps per timed run
CASES = [("Heat1D", 1, 65536), ("Heat2D", 2, 256), ("Heat3D", 3, 40),
         ("Heat1D", 1, 1048576), ("Heat2D", 2, 1024), ("Heat3D", 3, 100)]

def runner(name, dim, n):
    size = n ** dim
    h = 1.0 / (n - 1)
    tau = h * h
    steps = max(4, int(WORK // size))
    u0 = np.random.default_rng(0).uniform(size=size)
    if name == "Heat1D":
        s = Heat1D(0.0, 1.0, n, u0)
        return size * steps, lambda: s.evolve(tau * steps, steps)
    cls = Heat2D if dim == 2 else Heat3D
    obj = cls(*([0.0, 1.0, n] * dim))
    return size * steps, lambda: obj.evolve(u0, tau, steps)

runs = [runner(*c) for c in CASES]
for _, f in runs:
    f()  # warm-up: worker pool, page faults
wall = [float("inf")] * len(runs)
cpu = [float("inf")] * len(runs)
for _ in range(5):
    for k, (work, f) in enumerate(runs):
        w0, c0 = time.perf_counter(), time.process_time()
        f()
        wall[k] = min(wall[k], (time.perf_counter() - w0) / work)
        cpu[k] = min(cpu[k], (time.process_time() - c0) / work)
print(json.dumps({"wall": wall, "cpu": cpu, "cases": [list(c) for c in CASES]}))
"""


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def throughput(mode, pythonpath=None):
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    r = subprocess.run([sys.executable, "-c", WORKER, mode], capture_output=True, text=True, check=True, env=env)
    return json.loads(r.stdout)


def baseline_table(one, pythonpath):
    base = throughput("one", pythonpath)
    print("one thread, wall time per node-step: this build / baseline build")
    for k, (name, dim, n) in enumerate(one["cases"]):
        grid = f"{n}^{dim}" if dim > 1 else f"{n}"
        mine, theirs = one["wall"][k], base["wall"][k]
        print(f"{name:>7} {grid:>8} {mine * 1e9:>9.2f} ns / {theirs * 1e9:>9.2f} ns = {mine / theirs:6.3f}"
              f"  ({theirs / mine:.1f}x faster)")


def throughput_table(baseline=None):
    print(f"threads available: {len(os.sched_getaffinity(0))}")
    print("time per node-step (tau = h^2), best of 5 rounds; 'x 1-D' = multiple of Heat1D's at a similar node count")
    print(f"{'class':>7} {'grid':>8} {'nodes':>8} | {'1 thread wall':>13} {'x 1-D':>6} {'cpu':>8} {'x 1-D':>6} |"
          f" {'all threads wall':>16} {'x 1-D':>6}")
    res = {mode: throughput(mode) for mode in ("one", "all")}
    cases = res["one"]["cases"]
    base = {}
    for k, (name, dim, n) in enumerate(cases):
        size = n ** dim
        if name == "Heat1D":
            base[size] = k
            ref = k
        else:
            ref = min(base.values(), key=lambda j: abs(np.log(cases[j][2] / size)))
        w1, c1, wa = (res["one"]["wall"][k], res["one"]["cpu"][k], res["all"]["wall"][k])
        r1, rc, ra = (w1 / res["one"]["wall"][ref], c1 / res["one"]["cpu"][ref], wa / res["all"]["wall"][ref])
        grid = f"{n}^{dim}" if dim > 1 else f"{n}"
        print(f"{name:>7} {grid:>8} {size:>8} | {w1 * 1e9:>10.2f} ns {r1:>6.2f} {c1 * 1e9:>5.2f} ns {rc:>6.2f} |"
              f" {wa * 1e9:>13.2f} ns {ra:>6.2f}")
    if baseline:
        baseline_table(res["one"], baseline)


# ---- time to accuracy --------------------------------------------------------------

L, S, T_END, TOL = 6.0, 0.1, 0.25, 1e-6


def exact(x, t):
    return S / (t + S) * np.exp(-(x[None, :] ** 2 + x[:, None] ** 2) / (4.0 * (t + S)))


def grid(n):
    return np.linspace(-L, L, n)


def heat2d_values(n, steps):
    from quorvane import Heat2D

    x = grid(n)
    return Heat2D(-L, L, n, -L, L, n).evolve(exact(x, 0.0).ravel(), T_END / steps, steps).reshape(n, n)


def adi_factor(n, steps):
    """Per-mode factor of `steps` Peaceman-Rachford steps along one axis (DCT-I modes)."""
    h = 2 * L / (n - 1)
    r = (T_END / steps) / (2 * h * h)
    lam = -4.0 * np.sin(np.pi * np.arange(n) / (2 * (n - 1))) ** 2
    return ((1 + r * lam) / (1 - r * lam)) ** steps


class AdiSpectral:
    """ADI errors on one grid by the DCT-I that diagonalises the mirrored second difference."""

    def __init__(self, n):
        from scipy.fft import dctn

        self.n = n
        self.coef = dctn(exact(grid(n), 0.0), type=1)
        self.want = exact(grid(n), T_END)

    def error(self, steps):
        return self.error_of(adi_factor(self.n, steps))

    def floor(self):
        """The error of the limit of many steps: the semi-discrete flow, exact in time."""
        h = 2 * L / (self.n - 1)
        lam = -4.0 * np.sin(np.pi * np.arange(self.n) / (2 * (self.n - 1))) ** 2 / (h * h)
        return self.error_of(np.exp(T_END * lam))

    def error_of(self, g):
        from scipy.fft import idctn

        return float(np.max(np.abs(idctn(self.coef * g[:, None] * g[None, :], type=1) - self.want)))


def adi_steps(n, steps):
    """`steps` Peaceman-Rachford steps by scipy.linalg.solve_banded; returns the values."""
    from scipy.linalg import solve_banded

    u = exact(grid(n), 0.0)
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

    for _ in range(steps):
        # Implicit in x, explicit in y; then implicit in y, explicit in x (u[j, i]: axis 0 is y).
        u = solve_banded((1, 1), ab, explicit_half(u).T).T
        u = solve_banded((1, 1), ab, explicit_half(u.T))
    return u


def dct_values(n):
    from scipy.fft import dctn, idctn

    k = np.pi * np.arange(n) / (2 * L)
    decay = np.exp(-T_END * (k[:, None] ** 2 + k[None, :] ** 2))
    return idctn(dctn(exact(grid(n), 0.0), type=1) * decay, type=1)


def settled_steps(error_of, ladder, tol=TOL):
    """The fewest steps of the ladder from which every larger one keeps the error below tol."""
    best = None
    for steps in reversed(ladder):
        if error_of(steps) >= tol:
            break
        best = steps
    return best


def timed(f, reps):
    """The best of reps calls of f, and the last call's result."""
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return best, out


def accuracy_table():
    print(f"time to max error {TOL:g} at t = {T_END} (Gaussian on [-{L:g}, {L:g}]^2, reflect):")
    want = {}

    def heat2d_error(n, steps):
        if n not in want:
            want[n] = exact(grid(n), T_END)
        return float(np.max(np.abs(heat2d_values(n, steps) - want[n])))

    heat = None
    for n in (81, 101, 121, 161, 201, 241, 301):
        steps = settled_steps(lambda s: heat2d_error(n, s), (8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384))
        if steps is None:
            continue
        t, vals = timed(lambda: heat2d_values(n, steps), 3)
        cand = (t, n, steps, float(np.max(np.abs(vals - want[n]))))
        if heat is None or t < heat[0]:
            heat = cand
        elif t > 2 * heat[0]:
            break

    adi = None
    for n in (2401, 3201, 4001, 4801):
        spectral = AdiSpectral(n)
        if spectral.floor() >= TOL:  # more steps would end above TOL
            continue
        steps = settled_steps(spectral.error, (25, 50, 100, 200, 400, 800))
        if steps is None:
            continue
        sample = 3
        t_sample, _ = timed(lambda: adi_steps(n, sample), 1)
        adi = (t_sample * steps / sample, n, steps, spectral.error(steps), sample)
        break

    dct = None
    for n in (41, 51, 61, 81, 101, 121):
        err = float(np.max(np.abs(dct_values(n) - exact(grid(n), T_END))))
        if err < TOL:
            t, vals = timed(lambda: dct_values(n), 5)
            dct = (t, n, err)
            break

    if heat is None:
        print(f"  {'Heat2D':<22} did not reach {TOL:g} in the search")
    else:
        print(f"  {'Heat2D':<22} {heat[0]:9.4f} s  (n={heat[1]}^2, steps={heat[2]}, err={heat[3]:.2e})")
    if adi is None:
        print(f"  {'ADI Crank-Nicolson':<22} did not reach {TOL:g} in the search")
    else:
        print(f"  {'ADI Crank-Nicolson':<22} {adi[0]:9.4f} s  (n={adi[1]}^2, steps={adi[2]}, err={adi[3]:.2e};"
              f" {adi[4]} steps timed, scaled)")
    if dct is None:
        print(f"  {'DCT-I exact flow':<22} did not reach {TOL:g} in the search")
    else:
        print(f"  {'DCT-I exact flow':<22} {dct[0]:9.4f} s  (n={dct[1]}^2, err={dct[2]:.2e})")
    if heat is not None and adi is not None:
        print(f"  ratio ADI / Heat2D     {adi[0] / heat[0]:9.2f}")
    if heat is not None and dct is not None:
        print(f"  ratio DCT-I / Heat2D   {dct[0] / heat[0]:9.3g}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--skip-throughput", action="store_true")
    ap.add_argument("--skip-accuracy", action="store_true")
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module to compare one-thread times with")
    args = ap.parse_args()
    start = time.perf_counter()
    print(load_line())
    if not args.skip_throughput:
        throughput_table(args.baseline)
    if not args.skip_accuracy:
        accuracy_table()
    print(load_line())
    print(f"bench time {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
