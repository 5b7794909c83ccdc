"""Threads against competing processes: Heat1D and Heat2D evolves on one thread and on all threads
while this script keeps P CPU-bound processes of its own running.

Run: ./scripts/bench.sh contention [--reps R] [--loads P,P,...] [--quick]

For each load P (default 0, cores/2, cores and 2*cores, cores = the CPUs this process may use) the
script starts P busy processes (`while True: pass`), waits a moment, and times in turn, R times each
(median printed):
  Heat1D(-10, 10, 10^6).evolve(t, steps) with tau = h^2   (the constant-coefficient stencil path)
  Heat2D(0, 1, 1024, 0, 1, 1024).evolve(u, 1e-6, steps)    (the x / y / x Strang sweeps)
in two worker processes started once: "one thread" and "all threads".  The one-thread worker
imports the module under a one-CPU affinity mask and builds a first state there, so the module's
cached processor count is 1 and every fan-out runs on the calling thread; it then widens its mask
again, so the scheduler may run that one thread on any CPU, as it would a single-threaded program.
Both workers report wall time and CPU time of each evolve; "cores" is CPU time / wall time.

Printed per load: the 1-minute load average when the level starts (it includes everything else
running on the machine, and lags by design), then per case the median wall time on one thread and
on all threads, the speed-up (one / all), and the cores each run used.  Targets: the speed-up never
below 0.9 at any load; at P = 0 on an otherwise idle machine at least 0.6 * (thread count) for
Heat1D at n = 10^6.  The figures depend on whatever else runs on the machine: read them with the
load average printed next to them.  Where the kernel groups the processes of a session for
scheduling (autogroup, printed), the busy processes share this session's group with the timed
ones, and the whole group competes with the other sessions on the machine.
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
if sys.argv[1] == "one":
    os.sched_setaffinity(0, {min(cpus)})
import numpy as np
import quorvane as qv
# The first states fill the module's processor-count cache (1 for the one-thread worker).
qv.Heat1D(-10.0, 10.0, 4096, np.zeros(4096)).evolve(1e-6, 2)
qv.Heat2D(0, 1, 64, 0, 1, 64).evolve(np.zeros(64 * 64), 1e-6, 2)
os.sched_setaffinity(0, cpus)

N1, N2 = 1_000_000, 1024
x = np.linspace(-10.0, 10.0, N1)
h1 = 20.0 / (N1 - 1)
heat1d = qv.Heat1D(-10.0, 10.0, N1, np.exp(-x * x))
heat2d = qv.Heat2D(0, 1, N2, 0, 1, N2)
u2 = np.random.default_rng(0).uniform(size=N2 * N2)

def run(case, steps):
    if case == "heat1d":
        heat1d.evolve(h1 * h1 * steps, steps)
    else:
        heat2d.evolve(u2, 1e-6, steps)

run("heat1d", 2)  # warm-up: pool threads, page faults
run("heat2d", 1)
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    req = json.loads(line)
    c0, w0 = time.process_time(), time.perf_counter()
    run(req["case"], req["steps"])
    wall = time.perf_counter() - w0
    print(json.dumps({"wall": wall, "cpu": time.process_time() - c0}), flush=True)
"""


class Worker:
    def __init__(self, mode):
        self.p = subprocess.Popen([sys.executable, "-c", WORKER, mode], stdin=subprocess.PIPE,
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


def main():
    cores = len(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--loads", default=f"0,{cores // 2},{cores},{2 * cores}")
    ap.add_argument("--quick", action="store_true", help="3 repetitions, fewer steps")
    args = ap.parse_args()
    reps = 3 if args.quick else args.reps
    loads = [int(v) for v in args.loads.split(",")]
    steps = {"heat1d": 50 if args.quick else 100, "heat2d": 4 if args.quick else 8}
    labels = {"heat1d": "Heat1D n=10^6", "heat2d": "Heat2D 1024^2"}

    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            autogroup = "on" if f.read().strip() == "1" else "off"
    except OSError:
        autogroup = "unknown"
    print(f"cores: {cores}; autogroup: {autogroup}; uptime: "
          f"{subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(f"steps per evolve: Heat1D {steps['heat1d']}, Heat2D {steps['heat2d']}; median of {reps} runs")
    one, all_ = Worker("one"), Worker("all")
    worst = float("inf")
    try:
        print(f"{'P':>3} {'load1':>6}  {'case':<14} {'1 thread [s]':>12} {'all [s]':>9} {'speed-up':>8} "
              f"{'cores(1)':>8} {'cores(all)':>10}")
        for p in loads:
            hogs = start_hogs(p)
            try:
                time.sleep(1.0 if p else 0.2)
                load = os.getloadavg()[0]
                for case in ("heat1d", "heat2d"):
                    r1, ra = [], []
                    for _ in range(reps):  # interleaved, so drifts of the load hit both alike
                        r1.append(one.time(case, steps[case]))
                        ra.append(all_.time(case, steps[case]))
                    w1 = statistics.median(r["wall"] for r in r1)
                    wa = statistics.median(r["wall"] for r in ra)
                    c1 = statistics.median(r["cpu"] / r["wall"] for r in r1)
                    ca = statistics.median(r["cpu"] / r["wall"] for r in ra)
                    worst = min(worst, w1 / wa)
                    print(f"{p:>3} {load:>6.1f}  {labels[case]:<14} {w1:>12.3f} {wa:>9.3f} {w1 / wa:>8.2f} "
                          f"{c1:>8.2f} {ca:>10.2f}", flush=True)
            finally:
                stop_hogs(hogs)
    finally:
        one.close()
        all_.close()
    print(f"lowest speed-up over all loads: {worst:.2f} (target >= 0.9)")
    print(f"uptime at the end: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")


if __name__ == "__main__":
    main()
