"""Ctrl-C latency of the 1-D drift calls that build a table at 10^7 nodes, quiet and beside busy
processes: the time from SIGINT to the KeyboardInterrupt.

Run: ./scripts/bench.sh drift_interrupts [--nodes N] [--tries T] [--loads 0,8,16]

Cases: Shift1D.with_arrays (a = 1e-3, b = 0.3 + 0.2 sin 2πx) evolve_batched of two columns, one
step of a step size no earlier call had (its table built for both columns); and the second
one-step call of DriftReaction1D.with_arrays (that drift) at one step size (the call that builds
its table).  Each try sends SIGINT from a thread at a random moment of the call (between 2 % and
80 % of the call's uninterrupted time, measured first), and the latency is the time from the
signal to the exception; median and largest of T tries, for each number of busy processes
(`python -c "while True: pass"`, started before and ended after the load's tries).
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import quorvane as q


def cases(n):
    x = np.linspace(0.0, 1.0, n)
    b = 0.3 + 0.2 * np.sin(2 * np.pi * x)
    u = np.exp(np.sin(2 * np.pi * x)) * np.cos(2 * np.pi * x)
    z = np.zeros(n)
    h = 1.0 / (n - 1)
    shift = q.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u)
    shift.evolve(0.3 * h, 1)  # the drift read at the nodes, kept
    cols = np.stack([u, u[::-1]], axis=1)
    drift = q.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u)
    drift.evolve(0.3 * h, 1)
    count = [0]

    def batched():
        count[0] += 1
        shift.evolve_batched(0.37 * h * (1.0 + 1e-3 * count[0]), cols, 1)

    def second_call():
        # A new drift instance's first call notes the step size; the second builds its table.
        tau = 0.37 * h * (1.0 + 1e-3 * count[0])
        count[0] += 1
        drift.evolve(tau, 1)
        return lambda: drift.evolve(tau, 1)

    return {"Shift1D.with_arrays.evolve_batched, 2 columns, new step size": (lambda: None, batched),
            "DriftReaction1D.with_arrays, the table-building second call": (second_call, None)}


def interrupted(call, delay):
    sent = [None]

    def fire():
        time.sleep(delay)
        sent[0] = time.perf_counter()
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=fire, daemon=True)
    t.start()
    try:
        call()
        done = time.perf_counter()
        t.join()
        time.sleep(0.01)  # a signal sent after the call's end is taken here
        return None
    except KeyboardInterrupt:
        done = time.perf_counter()
        t.join()
        return done - sent[0] if sent[0] is not None else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=10**7)
    ap.add_argument("--tries", type=int, default=5)
    ap.add_argument("--loads", default="0,8,16")
    args = ap.parse_args()
    random.seed(1)
    all_cases = cases(args.nodes)
    print(f"Ctrl-C latency at {args.nodes} nodes, {args.tries} tries; ms (median / largest)")
    for load in [int(v) for v in args.loads.split(",")]:
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(load)]
        try:
            time.sleep(0.5)
            for name, (prepare, call) in all_cases.items():
                # The call's uninterrupted time.
                c = prepare() or call
                t0 = time.perf_counter()
                c()
                full = time.perf_counter() - t0
                got = []
                attempts = 0
                while len(got) < args.tries and attempts < 4 * args.tries:
                    attempts += 1
                    c = prepare() or call
                    lat = interrupted(c, random.uniform(0.02, 0.8) * full)
                    if lat is not None:
                        got.append(lat * 1e3)
                print(f"{name:62} | busy {load:2d} | load avg {os.getloadavg()[0]:5.1f} | call {full * 1e3:7.0f} | "
                      f"{statistics.median(got):7.1f} / {max(got):7.1f}  ({len(got)} tries)", flush=True)
        finally:
            for p in busy:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
