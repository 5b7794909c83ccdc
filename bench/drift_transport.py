"""Transport u_t = b(x) u_x with a drift that varies: DriftReaction1D.with_arrays against a NumPy
semi-Lagrangian step, time to a given accuracy; and the time per node-step of the drift
classes, also against another build of the module.

Run: ./scripts/bench.sh drift_transport [--baseline PYTHONPATH] [--reps R] [--skip-accuracy]
                                        [--skip-rates] [--skip-calls] [--skip-memory]
                                        [--targets 1e-4,1e-5,1e-6]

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

Calls (--skip-calls to leave out).  The time per node of whole calls, on one CPU, best of R:
  - one step whose step size no earlier call had, at 1025 and 10^5 nodes: the varying drift
    above (DriftReaction1D.with_arrays), a constant drift 0.3 (DriftReaction1D), and
    Shift1D.with_arrays with a = 1e-3 and that drift;
  - the same under boundary="linear" for DriftReaction1D.with_arrays at 10^5 nodes, whose feet
    beside the varying drift follow its characteristics at every step size: tau L = 0.03, 0.3
    and 3 (L the drift's slope bound), beside the drift above and beside 1 + 0.3x;
  - one step at one step size, every call alike, at 10^6 and 2 * 10^6 nodes: the same three;
  - Adjoint(kernel="drift"), calls of ten steps at one step size, at 10^6 nodes;
  - evolve_with_time_schedule of DriftReaction1D (20 segments of one step, the drift a
    constant per segment) and evolve_with_coefficient_schedule of Shift1D.with_arrays (20
    segments of one step, a = 1e-3, the drift above scaled per segment), at 10^5 nodes, per
    node-step;
  - AdaptivePI(kernel="drift") evolving over t = 0.01 at 10^5 nodes (each call a new sequence
    of step sizes);
with --baseline beside the other build's, the two taking turns, and the ratio.

Memory (--skip-memory to leave out).  Twenty DriftReaction1D.with_arrays instances at 2 * 10^5
nodes (the drift above), each stepped by four one-step calls alternating two step sizes: the
resident memory beyond their own arrays (their coefficient tables, state and arrays made
before the first call), against the cap of the store of kept memory (with the build's test
hooks; the cap is an eighth of the memory the process may use).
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


def run_code(code, cfg, pythonpath):
    """What `code`, run in a new interpreter on the build at `pythonpath` with the JSON of cfg (and
    the CPU to keep to) as its argument, prints as JSON."""
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", code, json.dumps(dict(cfg, cpu=CPU))], capture_output=True, text=True,
                       env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return json.loads(r.stdout)


def run_worker(cases, reps, steps, pythonpath):
    return run_code(WORKER, {"cases": cases, "reps": reps, "steps": steps}, pythonpath)


def taking_turns(cases, measure, baseline, rounds):
    """The best of `rounds` of measure(case, pythonpath) for every case on this build and, given
    a baseline, on that one, the two taking turns case by case: {build name: {case: best}}."""
    here = os.environ.get("PYTHONPATH", "")
    builds = [("this build", here)] + ([("baseline", baseline)] if baseline else [])
    best = {name: {} for name, _ in builds}
    for _ in range(rounds):
        for case in cases:
            for name, path in builds:
                best[name][case] = min(best[name].get(case, np.inf), measure(case, path))
    return best


def print_turns(title, label, width, cases, best, baseline):
    """The table of taking_turns's figures: a row per case (label(case), its n), this build's
    figure and, given a baseline, the baseline's and the ratio."""
    print(f"\n{title}{'; the builds taking turns' if baseline else ''}")
    head = f"{label:{width}} | {'n':>7} | {'this build':>10}"
    if baseline:
        head += f" | {'baseline':>10} | {'this / baseline':>15}"
    print(head)
    for case in cases:
        kind, n = case
        line = f"{row_label(kind):{width}} | {n:7d} | {best['this build'][case]:10.1f}"
        if baseline:
            line += f" | {best['baseline'][case]:10.1f} | {best['this build'][case] / best['baseline'][case]:15.2f}"
        print(line)


def row_label(kind):
    return call_name(kind) if "|" in kind else kind


def rates(reps, baseline, rounds=3, steps=200):
    best = taking_turns(RATE_CASES, lambda case, path: run_worker([case], reps, steps, path)[f"{case[0]}|{case[1]}"],
                        baseline, rounds)
    print_turns(f"time per node-step on CPU {CPU} (ns; marginal step of {steps}-step calls, best of {rounds} x {reps})",
                "class", 45, RATE_CASES, best, baseline)


CALLS_WORKER = r"""
import json, os, sys, time
cfg = json.loads(sys.argv[1])
os.sched_setaffinity(0, {cfg["cpu"]})
import numpy as np
import quorvane as q
kind, n, reps = cfg["kind"], cfg["n"], cfg["reps"]
x = np.linspace(0.0, 1.0, n)
b = 0.3 + 0.2 * np.sin(2 * np.pi * x)
u = np.exp(np.sin(2 * np.pi * x)) * np.cos(2 * np.pi * x)
z = np.zeros(n)
h = 1.0 / (n - 1)
def make(cls):
    if cls == "varying":
        return q.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u)
    if cls == "constant":
        return q.DriftReaction1D(0.0, 1.0, n, u, b=0.3)
    return q.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u)
def best(call, count):
    out = np.inf
    for k in range(count):
        t0 = time.perf_counter()
        call(k)
        out = min(out, time.perf_counter() - t0)
    return out
mode, cls = kind.split("|")
if mode == "new":  # a step size no earlier call had, one step a call
    s = make(cls)
    t = best(lambda k: s.evolve(0.37 * h * (1.0 + 1e-3 * k), 1), 3 * reps) / n
elif mode == "long":  # the same under linear at tau L given, beside the drift named
    name, reach = cls.split()
    bl = b if name == "varying" else 1.0 + 0.3 * x
    ends = [abs(1.5 * (bl[0] - bl[1]) - 0.5 * (bl[1] - bl[2])), abs(1.5 * (bl[-1] - bl[-2]) - 0.5 * (bl[-2] - bl[-3]))]
    slope_bound = max(np.abs(np.diff(bl)).max(), *ends) / h
    s = q.DriftReaction1D.with_arrays(0.0, 1.0, n, bl, z, 0.0, u, boundary="linear")
    t = best(lambda k: s.evolve(float(reach) / slope_bound * (1.0 + 1e-3 * k), 1), 3 * reps) / n
elif mode == "one":  # one step a call, every call at one step size
    s = make(cls)
    s.evolve(0.37 * h, 1)
    t = best(lambda k: s.evolve(0.37 * h, 1), reps) / n
elif mode == "adjoint":  # ten steps a call at one step size
    s = q.Adjoint(0.0, 1.0, n, u, kernel="drift")
    t = best(lambda k: s.evolve(3.7 * h, 10), reps) / n
elif mode == "schedule":  # 20 segments of one step each, per node-step
    m = 20
    if cls == "constant":
        s = make("constant")
        sched = 0.3 + 0.1 * np.arange(m) / m
        t = best(lambda k: s.evolve_with_time_schedule(0.37 * h * m * (1.0 + 1e-3 * k), 1, sched), reps)
    else:
        s = make("shift")
        a = [np.full(n, 1e-3)] * m
        bs = [b * (1.0 + 0.01 * j) for j in range(m)]
        t = best(lambda k: s.evolve_with_coefficient_schedule(0.37 * h * m * (1.0 + 1e-3 * k), 1, a,
                                                              b_schedule=bs), reps)
    t /= m * n
else:  # adaptive: AdaptivePI(kernel="drift") over t = 0.01
    s = q.AdaptivePI(0.0, 1.0, n, u, kernel="drift")
    t = best(lambda k: s.evolve(0.01 * (1.0 + 1e-3 * k)), reps) / n
print(json.dumps(t * 1e9))
"""

CALL_CASES = ([("new|" + c, n) for c in ("varying", "constant", "shift") for n in (1025, 10**5)]
              + [(f"long|{d} {r}", 10**5) for d in ("varying", "line") for r in ("0.03", "0.3", "3")]
              + [("one|" + c, n) for c in ("varying", "constant", "shift") for n in (10**6, 2 * 10**6)]
              + [("adjoint|drift", 10**6), ("schedule|constant", 10**5), ("schedule|shift", 10**5),
                 ("adaptive|drift", 10**5)])

CALL_NAMES = {
    "new": "one step of a new step size a call",
    "one": "one step a call at one step size",
    "adjoint": "Adjoint(kernel=\"drift\"), 10 steps a call",
    "schedule": "one step per segment, per node-step",
    "adaptive": "AdaptivePI(kernel=\"drift\"), t = 0.01",
}
CLASS_NAMES = {"varying": "DriftReaction1D.with_arrays", "constant": "DriftReaction1D (b = 0.3)",
               "shift": "Shift1D.with_arrays a = 1e-3", "drift": ""}


def call_name(kind):
    mode, cls = kind.split("|")
    if mode == "long":
        name, reach = cls.split()
        drift = "0.3 + 0.2 sin 2 pi x" if name == "varying" else "1 + 0.3x"
        return f"DriftReaction1D.with_arrays, linear, b = {drift}, a new step size of tau L = {reach}"
    if mode == "schedule":
        cls_name = ("DriftReaction1D.evolve_with_time_schedule" if cls == "constant"
                    else "Shift1D.evolve_with_coefficient_schedule")
    else:
        cls_name = CLASS_NAMES[cls]
    return f"{cls_name}, {CALL_NAMES[mode]}" if cls_name else CALL_NAMES[mode]


def calls(reps, baseline, rounds=3):
    best = taking_turns(CALL_CASES, lambda case, path: run_code(CALLS_WORKER, {"kind": case[0], "n": case[1],
                                                                                "reps": reps}, path),
                        baseline, rounds)
    print_turns(f"time per node of whole calls on CPU {CPU} (ns; best of {rounds} x {reps})", "call", 96, CALL_CASES,
                best, baseline)


MEMORY_WORKER = r"""
import json, os, sys
os.sched_setaffinity(0, {json.loads(sys.argv[1])["cpu"]})
import numpy as np
import quorvane as q
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
n, count = 200000, 20
x = np.linspace(0.0, 1.0, n)
b = 0.3 + 0.2 * np.sin(2 * np.pi * x)
u = np.exp(np.sin(2 * np.pi * x)) * np.cos(2 * np.pi * x)
h = 1.0 / (n - 1)
live = [q.DriftReaction1D.with_arrays(0.0, 1.0, n, b, np.zeros(n), 0.0, u) for _ in range(count)]
for s in live:
    s.values()  # every instance's own arrays made
start = rss()
for s in live:
    for k in range(4):
        s.evolve((0.37 if k % 2 == 0 else 0.53) * h, 1)
out = {"beyond": rss() - start}
try:
    import _quorvane_kept_memory_hooks as hooks
    c = hooks.store_counters(q.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1))
    out["cap"], out["kept"] = c["cap_bytes"], c["kept_bytes"]
except ImportError:
    pass
print(json.dumps(out))
"""


def memory(baseline):
    here = os.environ.get("PYTHONPATH", "")
    builds = [("this build", here)] + ([("baseline", baseline)] if baseline else [])
    print("\ntwenty DriftReaction1D.with_arrays at 2 * 10^5 nodes, each after four one-step calls alternating "
          "two step sizes: resident memory beyond their own arrays (MiB)")
    for name, path in builds:
        m = run_code(MEMORY_WORKER, {}, path)
        line = f"{name:10}: {m['beyond'] / 2**20:8.1f}"
        if "cap" in m:
            line += f"  (the store's cap {m['cap'] / 2**20:.0f}, kept in it {m['kept'] / 2**20:.1f})"
        print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module to compare the rates with")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--targets", default="1e-4,1e-5,1e-6")
    ap.add_argument("--skip-accuracy", action="store_true")
    ap.add_argument("--skip-rates", action="store_true")
    ap.add_argument("--skip-calls", action="store_true")
    ap.add_argument("--skip-memory", action="store_true")
    args = ap.parse_args()
    os.sched_setaffinity(0, {CPU})
    if not args.skip_accuracy:
        accuracy([float(v) for v in args.targets.split(",")], args.reps)
    if not args.skip_rates:
        rates(args.reps, args.baseline)
    if not args.skip_calls:
        calls(args.reps, args.baseline)
    if not args.skip_memory:
        memory(args.baseline)


if __name__ == "__main__":
    main()
