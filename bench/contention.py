"""Threads against competing processes: Heat1D, Heat2D and GraphHeat4th evolves on one thread
and on all threads while this script keeps P CPU-bound processes of its own running.

Run: ./scripts/bench.sh contention [--reps R] [--loads P,P,...] [--cases NAME,...] [--quick]
     [--free-baseline]

For each load P (default 0, 4, 8 and 16) the script starts P busy processes
(`while True: pass`), waits a moment, and times in turn, R times each (median printed):
  Heat1D(-10, 10, 10^6).evolve(t, steps) with tau = h^2   (the constant-coefficient stencil path)
  Heat2D 256^2 and 1024^2 .evolve(u, 1e-6, steps)         (the x / y / x Strang sweeps)
  GraphHeat4th on the 100x100 and 1000x1000 grid graphs   (four sparse products per step)
    .evolve(0.1 * steps, steps, f0)
in two worker processes started once: "one thread" and "all threads".  The one-thread worker
runs pinned to one CPU (affinity mask of one CPU from before the module is imported to the end,
so the module's cached processor count is 1, every fan-out runs on the calling thread, and that
thread stays on its CPU); with --free-baseline it widens its mask again after the import, so the
scheduler may move it, as it would any single-threaded program.  Both workers report the wall
time and the CPU time (all threads of the process) of each evolve.

Printed per load: the 1-minute load average when the level starts (it includes everything else
running on the machine, and lags by design), then per case the median wall time on one thread
and on all threads, the speed-up (one / all), the CPU time per node-step of each (ns; the
all-threads figure counts every thread, so it shows what spinning and waiting cost), and the
cores each run used (CPU time / wall time).  Targets: the speed-up never below 0.9 at any load;
at P = 0 on an otherwise idle machine at least 2 for Heat1D at n = 10^6 and GraphHeat4th at 10^6
nodes.  The figures depend on whatever else runs on the machine: read them with the load average
printed next to them.  Where the kernel groups the processes of a session for scheduling
(autogroup, printed), the busy processes share this session's group with the timed ones, and the
whole group competes with the other sessions on the machine.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

WORKER = r"""
import json, os, sys, time
cpus = os.sched_getaffinity(0)
one = sys.argv[1] == "one"
if one:
    os.sched_setaffinity(0, {min(cpus)})
import numpy as np
import quorvane as qv
# The first states fill the module's processor-count cache (1 for the one-thread worker).
qv.Heat1D(-10.0, 10.0, 4096, np.zeros(4096)).evolve(1e-6, 2)
qv.Heat2D(0, 1, 64, 0, 1, 64).evolve(np.zeros(64 * 64), 1e-6, 2)
if not one or sys.argv[2] == "free":
    os.sched_setaffinity(0, cpus)


def grid_graph(side):
    k = np.arange(side * side).reshape(side, side)
    right = np.stack([k[:, :-1].ravel(), k[:, 1:].ravel()], axis=1)
    down = np.stack([k[:-1, :].ravel(), k[1:, :].ravel()], axis=1)
    pairs = np.concatenate([right, down]).astype(np.float64)
    edges = np.column_stack([pairs, np.ones(len(pairs))])
    return qv.Graph.from_edges(side * side, edges)


N1 = 1_000_000
x = np.linspace(-10.0, 10.0, N1)
h1 = 20.0 / (N1 - 1)
heat1d = qv.Heat1D(-10.0, 10.0, N1, np.exp(-x * x))
rng = np.random.default_rng(0)
heat2d = {n: qv.Heat2D(0, 1, n, 0, 1, n) for n in (256, 1024)}
u2 = {n: rng.uniform(size=n * n) for n in (256, 1024)}
graph4 = {}
f0 = {}
for side in (100, 1000):
    graph4[side] = qv.GraphHeat4th(graph=grid_graph(side), rho_bar=8.0)
    f0[side] = rng.uniform(size=side * side)

def run(case, steps):
    if case == "heat1d":
        heat1d.evolve(h1 * h1 * steps, steps)
    elif case.startswith("heat2d_"):
        n = int(case[7:])
        heat2d[n].evolve(u2[n], 1e-6, steps)
    else:
        side = int(case[7:])
        graph4[side].evolve(0.1 * steps, steps, f0[side])

for case in ("heat1d", "heat2d_256", "heat2d_1024", "graph4_100", "graph4_1000"):
    run(case, 2)  # warm-up: pool threads, page faults
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    req = json.loads(line)
    c0, w0 = time.process_time(), time.perf_counter()
    run(req["case"], req["steps"])
    wall = time.perf_counter() - w0
    print(json.dumps({"wall": wall, "cpu": time.process_time() - c0}), flush=True)
"""

# case: (label, nodes, steps, quick steps)
CASES = {
    "heat1d": ("Heat1D 10^6", 1_000_000, 100, 50),
    "heat2d_256": ("Heat2D 256^2", 256 * 256, 128, 64),
    "heat2d_1024": ("Heat2D 1024^2", 1024 * 1024, 8, 4),
    "graph4_100": ("GraphHeat4th 10^4", 100 * 100, 1000, 500),
    "graph4_1000": ("GraphHeat4th 10^6", 1000 * 1000, 10, 5),
}


class Worker:
    def __init__(self, mode, baseline):
        self.p = subprocess.Popen([sys.executable, "-c", WORKER, mode, baseline], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=os.environ)
        json.loads(self.p.stdout.readline())

    def time(self, case, steps):
        self.p.stdin.write(json.dumps({"case": case, "steps": steps}) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def start_hogs(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop_hogs(hogs):
    for h in hogs:
        h.kill()
    for h in hogs:
        h.wait()


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--loads", default="0,4,8,16")
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--quick", action="store_true", help="3 repetitions, fewer steps")
    ap.add_argument("--free-baseline", action="store_true",
                    help="let the one-thread worker run on any CPU after the import")
    args = ap.parse_args()
    reps = 3 if args.quick else args.reps
    loads = [int(v) for v in args.loads.split(",")]
    cases = args.cases.split(",")
    for c in cases:
        if c not in CASES:
            ap.error(f"unknown case {c!r}; known: {', '.join(CASES)}")

    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            autogroup = "on" if f.read().strip() == "1" else "off"
    except OSError:
        autogroup = "unknown"
    print(f"cores: {cores}; autogroup: {autogroup}; one-thread baseline: "
          f"{'any CPU' if args.free_baseline else 'pinned to one CPU'}; uptime: {uptime()}")
    print("steps per evolve: " + ", ".join(f"{CASES[c][0]} {CASES[c][3 if args.quick else 2]}" for c in cases)
          + f"; median of {reps} runs")
    baseline = "free" if args.free_baseline else "pinned"
    one, all_ = Worker("one", baseline), Worker("all", baseline)
    worst = float("inf")
    try:
        print(f"{'P':>3} {'load1':>6}  {'case':<18} {'1 thread [s]':>12} {'all [s]':>9} {'speed-up':>8} "
              f"{'cpu/node-step 1 [ns]':>20} {'all [ns]':>9} {'cores(1)':>8} {'cores(all)':>10}")
        for p in loads:
            hogs = start_hogs(p)
            try:
                time.sleep(1.0 if p else 0.2)
                load = os.getloadavg()[0]
                for case in cases:
                    label, nodes, steps, quick_steps = CASES[case]
                    steps = quick_steps if args.quick else steps
                    r1, ra = [], []
                    for _ in range(reps):  # interleaved, so drifts of the load hit both alike
                        r1.append(one.time(case, steps))
                        ra.append(all_.time(case, steps))
                    w1 = statistics.median(r["wall"] for r in r1)
                    wa = statistics.median(r["wall"] for r in ra)
                    n1 = statistics.median(r["cpu"] for r in r1) / (nodes * steps) * 1e9
                    na = statistics.median(r["cpu"] for r in ra) / (nodes * steps) * 1e9
                    c1 = statistics.median(r["cpu"] / r["wall"] for r in r1)
                    ca = statistics.median(r["cpu"] / r["wall"] for r in ra)
                    worst = min(worst, w1 / wa)
                    print(f"{p:>3} {load:>6.1f}  {label:<18} {w1:>12.3f} {wa:>9.3f} {w1 / wa:>8.2f} "
                          f"{n1:>20.2f} {na:>9.2f} {c1:>8.2f} {ca:>10.2f}", flush=True)
            finally:
                stop_hogs(hogs)
    finally:
        one.close()
        all_.close()
    print(f"lowest speed-up over all loads: {worst:.2f} (target >= 0.9)")
    print(f"uptime at the end: {uptime()}")


if __name__ == "__main__":
    main()
