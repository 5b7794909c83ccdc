"""Transport u_t = b(x) u_x with a drift that varies: DriftReaction1D.with_arrays against a NumPy
semi-Lagrangian step, time to a given accuracy; and the time per node-step of the drift
classes, also against another build of the module.

Run: ./scripts/bench.sh drift_transport [--baseline PYTHONPATH] [--reps R] [--skip-accuracy]
                                        [--skip-rates] [--targets 1e-4,1e-5,1e-6]

Accuracy.  b = 0.3 + 0.2 sin 2πx with period 1 (the periodic boundary on n nodes of [0, 1 - 1/n]),
u0 = exp(sin 2πx) cos 2πx, t = 1; the reference is u0(X(x, 1)), X the flow of dX/ds = b(X) by
scipy.integrate.solve_ivp (DOP853, rtol 1e-12).  The NumPy step: the foot x + τ b(x + τ b(x)/2)
with the exact b, the weights of the 4-point cubic Lagrange interpolant at every foot computed
once, then n_steps gathers (about twenty lines, below).  For each target max error, over n = 32 …
8192 nodes and n_steps = 4 … 16384 (both doubling) the cheapest wall time of each method among
the runs that reach it (each candidate timed best of R, the class's construction included),
and the ratio.  Both run on one CPU: the process keeps to the lowest CPU it may use, set before
the module is imported.

Rates.  The time per node-step of DriftReaction1D.with_arrays (the drift above), DriftReaction1D
(constant drift 0.3), Shift1D.with_arrays (a = 0, and a = 1e-3) and Adjoint(kernel="drift") at
n = 129, 1025 and 8193: calls of S and 2S steps of one step size (best of R each; the difference
over S steps and n nodes); and, for DriftReaction1D.with_arrays and Shift1D.with_arrays (a = 0),
calls of one step each with a step size no earlier call had (best of 10 R, per node), on one
CPU.  With --baseline the same in a subprocess on the other build, the two taking turns,
and the ratio of this build's time to the other's.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
from scipy.integrate import solve_ivp

# The CPU the benchmark keeps to (main() sets the affinity before quorvane is imported, which reads
# it once; scripts/figures.py imports this file for its functions without pinning).
CPU = min(os.sched_getaffinity(0))


def drift(x):
    return 0.3 + 0.2 * np.sin(2 * np.pi * x)


def u0(x):
    return np.exp(np.sin(2 * np.pi * x)) * np.cos(2 * np.pi * x)


def reference(x, t=1.0):
    return u0(solve_ivp(lambda s, y: drift(y), (0.0, t), x, method="DOP853", rtol=1e-12, atol=1e-14).y[:, -1])


def numpy_step(n, n_steps, t=1.0):
    """The semi-Lagrangian step with the 4-point cubic Lagrange weights computed once."""
    h = 1.0 / n
    x = np.arange(n) * h
    tau = t / n_steps
    foot = x + tau * drift(x + 0.5 * tau * drift(x))
    s = foot / h
    i = np.floor(s).astype(np.int64)
    f = s - i
    w = np.stack([-f * (f - 1) * (f - 2) / 6, (f + 1) * (f - 1) * (f - 2) / 2,
                  -(f + 1) * f * (f - 2) / 2, (f + 1) * f * (f - 1) / 6])
    idx = np.stack([(i - 1) % n, i % n, (i + 1) % n, (i + 2) % n])
    u = u0(x)
    for _ in range(n_steps):
        u = (w * u[idx]).sum(axis=0)
    return u


def class_step(n, n_steps, t=1.0):
    import quorvane

    h = 1.0 / n
    x = np.arange(n) * h
    s = quorvane.DriftReaction1D.with_arrays(0.0, 1.0 - h, n, drift(x), np.zeros(n), 0.0, u0(x),
                                             boundary="periodic")
    s.evolve(t, n_steps)
    return s.values()


def best_time(run, reps):
    best, out = np.inf, None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - t0)
    return best, out


def time_to_targets(method, targets, reps, refs):
    """The cheapest (time, n, n_steps, error) reaching each target: on each grid the fewest steps
    (doubling) that reach it, timed; grids double until every target is found and the grid is
    four times the largest one chosen."""
    found = {tol: None for tol in targets}
    for n in (32, 64, 128, 256, 512, 1024, 2048, 4096, 8192):
        ref = refs.setdefault(n, reference(np.arange(n) / n))
        steps, last, open_targets = 4, np.inf, list(targets)
        while steps <= 16384 and open_targets:
            err = np.abs(method(n, steps) - ref).max()
            for tol in [t for t in open_targets if err < t]:
                open_targets.remove(tol)
                dt, _ = best_time(lambda: method(n, steps), reps)
                if found[tol] is None or dt < found[tol][0]:
                    found[tol] = (dt, n, steps, err)
            if err > last / 1.5:  # at the grid's floor: more steps do not help
                break
            last, steps = err, 2 * steps
        if all(v is not None for v in found.values()) and n >= 4 * max(v[1] for v in found.values()):
            break
    return found


# The two methods timed, by name.
METHODS = (("DriftReaction1D.with_arrays", class_step), ("NumPy semi-Lagrangian", numpy_step))


def accuracy(targets, reps):
    refs = {}
    print(f"u_t = b u_x, b = 0.3 + 0.2 sin 2 pi x (period 1), u0 = exp(sin 2 pi x) cos 2 pi x, t = 1; "
          f"cheapest wall time to each max error on CPU {CPU} (best of {reps})")
    rows = {name: time_to_targets(fn, targets, reps, refs) for name, fn in METHODS}
    print(f"{'target':>8} | {'method':28} | {'n':>5} | {'n_steps':>7} | {'error':>8} | {'time':>10}")
    for tol in targets:
        for name, found in rows.items():
            v = found[tol]
            if v is None:
                print(f"{tol:8.0e} | {name:28} | not reached")
            else:
                print(f"{tol:8.0e} | {name:28} | {v[1]:5d} | {v[2]:7d} | {v[3]:8.1e} | {v[0] * 1e3:8.3f} ms")
        a, b = rows["DriftReaction1D.with_arrays"][tol], rows["NumPy semi-Lagrangian"][tol]
        if a is not None and b is not None:
            print(f"{'':8} | class time / NumPy time: {a[0] / b[0]:.2f}")


WORKER = r"""
import json, os, sys, time
cfg = json.loads(sys.argv[1])
os.sched_setaffinity(0, {cfg["cpu"]})
import numpy as np
import quorvane as q
def make(kind, n):
    x = np.linspace(0.0, 1.0, n)
    b = 0.3 + 0.2 * np.sin(2 * np.pi * x)
    u = np.exp(np.sin(2 * np.pi * x)) * np.cos(2 * np.pi * x)
    z = np.zeros(n)
    if kind.startswith("DriftReaction1D.with_arrays"):
        return q.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u)
    if kind == "DriftReaction1D (constant b)":
        return q.DriftReaction1D(0.0, 1.0, n, u, b=0.3)
    if kind.startswith("Shift1D.with_arrays a=0"):
        return q.Shift1D.with_arrays(0.0, 1.0, n, z, b, z, 0.0, u)
    if kind == "Adjoint drift (constant b)":
        return q.Adjoint(0.0, 1.0, n, u, kernel="drift")
    return q.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u)
out = {}
for kind, n in cfg["cases"]:
    s = make(kind, n)
    if kind.endswith("one step a call"):
        # A call of one step whose step size differs from every earlier call's:
        # the feet are computed for it and applied once.
        def single(k):
            t0 = time.perf_counter()
            s.evolve(1e-4 * (1.0 + 1e-3 * k), 1)
            return time.perf_counter() - t0
        out[f"{kind}|{n}"] = min(single(k) for k in range(10 * cfg["reps"])) / n * 1e9
        continue
    tau, S = 1e-4, cfg["steps"]
    s.evolve(tau * S, S)
    def timed(k):
        t0 = time.perf_counter()
        s.evolve(tau * k, k)
        return time.perf_counter() - t0
    best = {k: min(timed(k) for _ in range(cfg["reps"])) for k in (S, 2 * S)}
    out[f"{kind}|{n}"] = (best[2 * S] - best[S]) / S / n * 1e9
print(json.dumps(out))
"""

RATE_CASES = [(kind, n) for kind in ("DriftReaction1D.with_arrays", "DriftReaction1D (constant b)",
                                     "Shift1D.with_arrays a=0", "Shift1D.with_arrays a=1e-3",
                                     "Adjoint drift (constant b)", "DriftReaction1D.with_arrays, one step a call",
                                     "Shift1D.with_arrays a=0, one step a call")
              for n in (129, 1025, 8193)]


def run_worker(cases, reps, steps, pythonpath):
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1")
    cfg = json.dumps({"cases": cases, "reps": reps, "steps": steps, "cpu": CPU})
    r = subprocess.run([sys.executable, "-c", WORKER, cfg], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return json.loads(r.stdout)


def rates(reps, baseline, rounds=3, steps=200):
    here = os.environ.get("PYTHONPATH", "")
    builds = [("this build", here)] + ([("baseline", baseline)] if baseline else [])
    best = {name: {} for name, _ in builds}
    for _ in range(rounds):  # the builds take turns, case by case
        for case in RATE_CASES:
            for name, path in builds:
                key = f"{case[0]}|{case[1]}"
                v = run_worker([case], reps, steps, path)[key]
                best[name][key] = min(best[name].get(key, np.inf), v)
    print(f"\ntime per node-step on CPU {CPU} (ns; marginal step of {steps}-step calls, best of "
          f"{rounds} x {reps}){'; the builds taking turns' if baseline else ''}")
    head = f"{'class':45} | {'n':>5} | {'this build':>10}"
    if baseline:
        head += f" | {'baseline':>10} | {'this / baseline':>15}"
    print(head)
    for kind, n in RATE_CASES:
        key = f"{kind}|{n}"
        line = f"{kind:45} | {n:5d} | {best['this build'][key]:10.1f}"
        if baseline:
            line += f" | {best['baseline'][key]:10.1f} | {best['this build'][key] / best['baseline'][key]:15.2f}"
        print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module to compare the rates with")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--targets", default="1e-4,1e-5,1e-6")
    ap.add_argument("--skip-accuracy", action="store_true")
    ap.add_argument("--skip-rates", action="store_true")
    args = ap.parse_args()
    os.sched_setaffinity(0, {CPU})
    if not args.skip_accuracy:
        accuracy([float(v) for v in args.targets.split(",")], args.reps)
    if not args.skip_rates:
        rates(args.reps, args.baseline)


if __name__ == "__main__":
    main()
