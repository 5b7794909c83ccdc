"""Step sizes used in turn: the time per call of the 1-D drift classes when calls of one step
cycle through k step sizes (k = 1 … 8), against another build of the module.

Run: ./scripts/bench.sh step_rotation [--baseline PYTHONPATH] [--sizes 1025,100000]
                                      [--rotations 1,2,...,8] [--rounds R]

A drift class keeps the tables of the steps of the last step sizes it was called with (two); a
rotation of more step sizes than that would evict every table before its next use, so a table
pays only while the rotation fits.  Each case: one instance, calls of one step of τ_j = 0.37 h
(1 + 0.01 j), j = 0 … k − 1 in turn; two periods to warm up, then the mean time per call over
periods of at least 40 calls, best of a few such blocks.  Classes: DriftReaction1D (b = 0.3),
DriftReaction1D.with_arrays (b = 0.3 + 0.2 sin 2πx), Shift1D.with_arrays (a = 1e-3, that drift)
and Adjoint(kernel="drift") (b = 0.3), at 1,025 and 10^5 nodes.  Every case runs in a process of
its own on one CPU (pinned before the import), and with --baseline on the other build too, the
two taking turns case by case, R rounds, best of them; the ratio is this build's time over the
baseline's.
"""
import argparse
import json
import os
import subprocess
import sys

CPU = min(os.sched_getaffinity(0))

WORKER = r"""
import json
import os
import sys
import time

cfg = json.loads(sys.argv[1])
os.sched_setaffinity(0, {cfg["cpu"]})
import numpy as np
import quorvane as q

n = cfg["n"]
x = np.linspace(0.0, 1.0, n)
h = 1.0 / (n - 1)
u = np.exp(np.sin(2 * np.pi * x)) * np.cos(2 * np.pi * x)
z = np.zeros(n)
b = 0.3 + 0.2 * np.sin(2 * np.pi * x)
cls = cfg["cls"]


def make():
    if cls == "DriftReaction1D":
        return q.DriftReaction1D(0.0, 1.0, n, u, b=0.3)
    if cls == "DriftReaction1D.with_arrays":
        return q.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u)
    if cls == "Shift1D.with_arrays":
        return q.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u)
    return q.Adjoint(0.0, 1.0, n, u, kernel="drift")


out = {}
calls_per_block = max(40, 4000 * 1025 // n)
for k in cfg["rotations"]:
    s = make()
    taus = [0.37 * h * (1.0 + 0.01 * j) for j in range(k)]
    periods = max(2, -(-calls_per_block // k))
    for _ in range(2):
        for tau in taus:
            s.evolve(tau, 1)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(periods):
            for tau in taus:
                s.evolve(tau, 1)
        best = min(best, (time.perf_counter() - t0) / (periods * k))
    out[str(k)] = best * 1e6
print(json.dumps(out))
"""

CLASSES = ["DriftReaction1D", "DriftReaction1D.with_arrays", "Shift1D.with_arrays", "Adjoint"]


def run(cls, n, rotations, pythonpath):
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1")
    cfg = {"cls": cls, "n": n, "rotations": rotations, "cpu": CPU}
    r = subprocess.run([sys.executable, "-c", WORKER, json.dumps(cfg)], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    return {int(k): v for k, v in json.loads(r.stdout).items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module")
    ap.add_argument("--sizes", default="1025,100000")
    ap.add_argument("--rotations", default="1,2,3,4,5,6,7,8")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--classes", default=",".join(CLASSES))
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rotations = [int(k) for k in args.rotations.split(",")]
    here = os.environ.get("PYTHONPATH", "")
    builds = [("this build", here)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"one step a call, k step sizes in turn; µs per call, best of {args.rounds} rounds"
          f"{', the builds taking turns' if args.baseline else ''}; load average {os.getloadavg()[0]:.1f}")
    head = f"{'class':28} | {'n':>6} | {'k':>2} | {'this build':>10}"
    if args.baseline:
        head += f" | {'baseline':>10} | {'ratio':>6}"
    print(head)
    print("-" * len(head))
    worst = 0.0
    for cls in args.classes.split(","):
        for n in sizes:
            best = {name: {} for name, _ in builds}
            for _ in range(args.rounds):
                for name, path in builds:
                    got = run(cls, n, rotations, path)
                    for k, v in got.items():
                        best[name][k] = min(best[name].get(k, float("inf")), v)
            for k in rotations:
                line = f"{cls:28} | {n:6d} | {k:2d} | {best['this build'][k]:10.1f}"
                if args.baseline:
                    ratio = best["this build"][k] / best["baseline"][k]
                    worst = max(worst, ratio)
                    line += f" | {best['baseline'][k]:10.1f} | {ratio:6.2f}"
                print(line, flush=True)
    if args.baseline:
        print(f"largest ratio: {worst:.2f}; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
