"""What one evolve call of Heat2DVarA.with_grid_arrays costs when its step size's tables are kept
between calls, against a step inside a longer call and against Heat2D, on one core.

Run: ./scripts/bench.sh kept_tables [--sizes 1024,2048] [--ratios 1,4,12,24,48] [--steps S]
       [--reps R] [--skip-alternating] [--baseline PYTHONPATH]

Every case runs in a process of its own pinned to one CPU before the module is imported
(OPENBLAS_NUM_THREADS=1), so that no other case's tables share its store of kept memory.

1. One-step calls.  with_grid_arrays on [0, 1]^2 with a_x = a_y = 1 + x y, and with the
   coefficients of bench/heat2d_varcoef.py (a_x = (1 + sin(x)/2)(1 + cos(y)/4), a_y = (1 +
   cos(y)/2)(1 + sin(x)/4) on [-pi, pi]^2), at n^2 nodes for each n of --sizes and sqrt(tau)/h of
   --ratios.  A first call builds the step size's tables (its time per node is printed as
   "build"); then R rounds of: one call of one step, one call of S steps (the marginal step is
   their difference over S - 1), and a one-step call of Heat2D on the same grid and tau; best of
   the rounds.  Printed per node-step: the one-step call, the marginal step, their ratio
   (target <= 1.5) and the one-step call as a multiple of Heat2D's (target <= 8), and the bytes
   per node that the first call of the step size added to the store (its tables), read through
   the test hooks when they are built.
2. Alternating step sizes: one-step calls of one instance at 1024^2 alternating tau = h^2 and
   tau = 0.7 h^2, against one-step calls of tau = h^2 only (R rounds of 4 calls each, best),
   both coefficients; the ratio (target <= 1.5) is near 1 where the store keeps the tables of
   both step sizes.
With --baseline the same cases also run with another build of the module (for example the one
before a change), in their own processes."""
import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import json, os, sys, time
cfg = json.loads(sys.argv[1])
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import quorvane as q
try:
    import _quorvane_kept_memory_hooks as hooks
except ImportError:
    hooks = None

def coefficients(kind, n):
    if kind == "1+xy":
        x = np.linspace(0.0, 1.0, n)
        a = (1.0 + x[None, :] * x[:, None]).ravel()
        return 1.0, a, a
    x = np.linspace(-np.pi, np.pi, n)
    ax = ((1 + np.sin(x)[None, :] / 2) * (1 + np.cos(x)[:, None] / 4)).ravel()
    ay = ((1 + np.cos(x)[:, None] / 2) * (1 + np.sin(x)[None, :] / 4)).ravel()
    return 2 * np.pi, ax, ay

def clock(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t

n, kind, reps, S = cfg["n"], cfg["kind"], cfg["reps"], cfg["steps"]
length, ax, ay = coefficients(kind, n)
h = length / (n - 1)
u = np.random.default_rng(0).uniform(size=n * n)
G = q.Heat2D(0.0, length, n, 0.0, length, n)
out = {}
def kept_bytes(tau):
    if hooks is None:
        return None
    try:
        return hooks.store_counters(G.evolve(u, tau, 1))["kept_bytes"]
    except TypeError:
        return None

if cfg["mode"] == "calls":
    G.evolve(u, h * h, 3)  # the grid arrays of a loop of calls, kept before the first tables
    for r in cfg["ratios"]:
        # An instance per step size: the tables of the earlier ones go with theirs.
        H = q.Heat2DVarA.with_grid_arrays(0.0, length, n, 0.0, length, n, ax, ay)
        tau = (r * h) ** 2
        before = kept_bytes(tau)
        build = clock(lambda: H.evolve(u, tau, 1))
        after = kept_bytes(tau)
        one, many, heat = [], [], []
        for _ in range(reps):
            one.append(clock(lambda: H.evolve(u, tau, 1)))
            many.append(clock(lambda: H.evolve(u, tau, S)))
            heat.append(clock(lambda: G.evolve(u, tau, 1)))
        kept = None if before is None else after - before
        out[str(r)] = {"build": build, "one": min(one), "marginal": (min(many) - min(one)) / (S - 1),
                       "heat": min(heat), "kept": kept}
        del H
else:
    H = q.Heat2DVarA.with_grid_arrays(0.0, length, n, 0.0, length, n, ax, ay)
    taus = [h * h, 0.7 * h * h]
    H.evolve(u, taus[0], 1)
    H.evolve(u, taus[1], 1)
    alt, single = [], []
    for _ in range(reps):
        alt.append(sum(clock(lambda: H.evolve(u, taus[k % 2], 1)) for k in range(4)) / 4)
        single.append(sum(clock(lambda: H.evolve(u, taus[0], 1)) for k in range(4)) / 4)
    out = {"alternating": min(alt), "one": min(single)}
print(json.dumps(out))
"""


def run(cfg, path):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if path:
        env["PYTHONPATH"] = path
    r = subprocess.run([sys.executable, "-c", WORKER, json.dumps(cfg)], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(f"worker failed: {r.stderr}")
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1024,2048")
    ap.add_argument("--ratios", default="1,4,12,24,48")
    ap.add_argument("--steps", type=int, default=5)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--skip-alternating", action="store_true")
    ap.add_argument("--baseline", default=None)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    ratios = [float(r) if "." in r else int(r) for r in args.ratios.split(",")]
    builds = [("this build", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(os.popen("uptime").read().strip())
    for label, path in builds:
        print(f"\n== {label}: one-step calls of with_grid_arrays on one core (ns per node-step; "
              f"marginal step of {args.steps}-step calls; best of {args.reps})")
        print(f"{'coefficient':>11} {'n':>5} {'r':>3} {'build':>8} {'one step':>9} {'marginal':>9} "
              f"{'ratio':>6} {'Heat2D':>7} {'x Heat2D':>9} {'tables B/node':>14}")
        for n in sizes:
            for kind in ("1+xy", "bench"):
                res = run({"mode": "calls", "n": n, "kind": kind, "ratios": ratios, "reps": args.reps,
                           "steps": args.steps}, path)
                for r in ratios:
                    c = res[str(r)]
                    per = 1e9 / (n * n)
                    kept = "-" if c["kept"] is None else f"{c['kept'] / (n * n):.0f}"
                    print(f"{kind:>11} {n:>5} {r:>3} {c['build'] * per:>8.0f} {c['one'] * per:>9.1f} "
                          f"{c['marginal'] * per:>9.1f} {c['one'] / c['marginal']:>6.2f} {c['heat'] * per:>7.1f} "
                          f"{c['one'] / c['heat']:>9.2f} {kept:>14}", flush=True)
        if args.skip_alternating:
            continue
        print(f"\n== {label}: one-step calls at 1024^2 alternating tau = h^2 and 0.7 h^2 against tau = h^2 "
              f"alone (ms per call, best of {args.reps})")
        for kind in ("1+xy", "bench"):
            c = run({"mode": "alternating", "n": 1024, "kind": kind, "reps": args.reps, "steps": args.steps}, path)
            print(f"{kind:>11}: alternating {c['alternating'] * 1e3:8.1f} ms, one tau {c['one'] * 1e3:8.1f} ms, "
                  f"ratio {c['alternating'] / c['one']:.2f}", flush=True)


if __name__ == "__main__":
    main()
