"""How long quorvane's set-up calls keep other Python threads waiting, and how soon they answer
Ctrl-C, in wall time.

Run: ./scripts/bench.sh responsiveness [--reps R] [--cases NAME,...] [--scale F]
     [--step-calls] [--step-reps R] [--load P]

The calls are those of tests/python/setup_calls.py (graph factories, Laplacian and operator
assembly, coefficient tables, the constructors that read their arrays, the queries that walk a
whole array, the evolutions and gradients whose passes around their steps grow with the
input), each at the size where it takes 0.1 to 2 s on the development machine (times F).
For each call, R runs (default 3) of each measure, taking turns:
  time     the call alone;
  wait     the longest time a Python thread that sleeps 1 ms in a loop waited for the
           processor and the interpreter lock while the call ran: a call holding the lock for
           its whole run keeps it waiting that long;
  Ctrl-C   the time from SIGINT (sent from another thread to the process once the call has made
           its first interrupt poll, watched through the test module _quorvane_interrupt_hooks)
           to the KeyboardInterrupt the call raises;
  poll gap the longest time the call went without an interrupt poll (its start and its end
           count as polls; watched through the same module): a stretch of work that does not
           poll, with the lock released or not, shows here.
Printed: best and worst of the R runs of each, after a first row with the ticker's longest wait
while the main thread only sleeps (no call at all: the scheduler's own stalls, below which no
call's wait can go), and the load average at the start and the end.

With --step-calls, then the long steps of STEP_CALLS below (a step of Heat2DVarA.with_grid_arrays
at 2048^2 with a step size it has not met, sqrt(tau)/h about 5, whose first call builds the step
size's tap tables; GraphKrylov.evolve_batched on the 1000 x 1000 grid graph at t = 2000, one
column, tens of seconds), only their Ctrl-C column: --step-reps runs (default 10), SIGINT sent
once the call has polled and then after a random delay within the call's first part (so that it
lands anywhere in the build, or anywhere in the sub-steps), the time to the KeyboardInterrupt
printed as best / median / worst.  --load P keeps P CPU-bound processes of the script's own
running (`while True: pass`) for the whole run.  The tests check the
properties behind these figures by counting (every poll with the lock released, a poll per
stride of work, a stop at the poll that sees Ctrl-C); the times depend on the machine and its
load: read them with the load printed beside them.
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
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

from polls import SigintOncePolling, watched_polls  # noqa: E402
from setup_calls import SETUP_CALLS  # noqa: E402


class Ticker:
    """A daemon thread that sleeps `interval` seconds in a loop; `longest_gap` is the longest
    time between two of its wake-ups (or since the last one) after reset()."""

    def __init__(self, interval=0.001):
        self.interval = interval
        self.ticks = 0
        self.longest_gap = 0.0
        self._last = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        self._last = time.perf_counter()
        while not self._stop.wait(self.interval):
            now = time.perf_counter()
            self.longest_gap = max(self.longest_gap, now - self._last)
            self._last = now
            self.ticks += 1

    def reset(self):
        self.longest_gap = 0.0

    def gap_so_far(self):
        return max(self.longest_gap, time.perf_counter() - self._last)

    def __enter__(self):
        self._thread.start()
        while self.ticks == 0:  # ticking before the call starts
            self._stop.wait(self.interval)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def longest_wait(call):
    """The longest wait of a 1 ms ticker during call() (not while its result is freed)."""
    with Ticker() as ticker:
        ticker.reset()
        result = call()  # noqa: F841 (freed after the measurement)
        return ticker.gap_so_far()


def ctrl_c_latency(call, before=None):
    """Seconds from SIGINT (sent once call() polls, after before() when given) to its
    KeyboardInterrupt; ENDED when the call ended before the signal was handled, NO_POLL when it
    made no poll (no signal sent)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    completed = False
    try:
        with watched_polls():
            sender = SigintOncePolling(before)
            try:
                result = call()  # noqa: F841 (freed after the signal)
                completed = True
                time.sleep(0.1)  # the signal of a call that ended first is handled here
            except KeyboardInterrupt:
                caught = time.perf_counter()
            finally:
                sender.stop()
    finally:
        signal.signal(signal.SIGINT, previous)
    if sender.sent is None:
        return NO_POLL
    return ENDED if completed else caught - sender.sent


NO_POLL, ENDED = "no poll", "ended first"


def timed(call):
    start = time.perf_counter()
    result = call()  # noqa: F841 (freed after the measurement)
    return time.perf_counter() - start


def longest_poll_gap(call):
    """The longest time call() went without an interrupt poll."""
    with watched_polls() as watch:
        result = call()  # noqa: F841 (freed after the measurement)
    return watch.longest_gap


def with_grid_arrays_new_steps(side=2048):
    """(call, spread): each call steps Heat2DVarA.with_grid_arrays at side^2 once with a step
    size none before it used (sqrt(tau)/h = 5, 5.001, ...), so each builds its tables."""
    import quorvane as qv

    x = np.linspace(0.0, 1.0, side)
    a = (1.0 + x[None, :] * x[:, None]).ravel()
    h = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, side, 0.0, 1.0, side, a, a)
    u0 = (np.cos(3.0 * x)[None, :] * np.cos(2.0 * x)[:, None]).ravel()
    spacing = 1.0 / (side - 1)
    count = iter(range(10**6))
    return (lambda: h.evolve(u0, ((5.0 + 1e-3 * next(count)) * spacing) ** 2, 1)), 0.5


def grid_graph(side):
    """The side x side grid graph (unit weights)."""
    import quorvane as qv

    k = np.arange(side * side).reshape(side, side)
    right = np.stack([k[:, :-1].ravel(), k[:, 1:].ravel()], axis=1)
    down = np.stack([k[:-1, :].ravel(), k[1:, :].ravel()], axis=1)
    pairs = np.concatenate([right, down]).astype(np.float64)
    return qv.Graph.from_edges(side * side, np.column_stack([pairs, np.ones(len(pairs))]))


def krylov_long_time(side=1000, t=2000.0):
    """(call, spread): GraphKrylov.evolve_batched on the side x side grid graph at time t, one
    column (hundreds of Chebyshev sub-steps, each of about 90 products)."""
    import quorvane as qv

    k = qv.GraphKrylov(qv.Laplacian.combinatorial(grid_graph(side)))
    f = np.random.default_rng(0).uniform(size=(side * side, 1))
    return (lambda: k.evolve_batched(t, f)), 5.0


# name: prepare() -> (call, spread in seconds over which the SIGINT moment is spread).
STEP_CALLS = {
    "Heat2DVarA.with_grid_arrays.evolve (2048^2, new step size)": with_grid_arrays_new_steps,
    "GraphKrylov.evolve_batched (1000x1000 grid graph, t = 2000)": krylov_long_time,
}


def step_latencies(name, reps, rng):
    """Ctrl-C latencies of the STEP_CALLS entry `name`, R runs, the signal sent a random delay
    (up to the entry's spread) after the call's first poll."""
    call, spread = STEP_CALLS[name]()
    return [ctrl_c_latency(call, before=lambda: time.sleep(rng.uniform(0.0, spread))) for _ in range(reps)]


class BusyProcesses:
    """P CPU-bound processes (`while True: pass`) while the block runs."""

    def __init__(self, count):
        self.count = count
        self.procs = []

    def __enter__(self):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        time.sleep(0.5 if self.count else 0.0)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def measure(name, reps, scale=1.0):
    """(items, [time], [wait], [Ctrl-C latency or None], [poll gap]) of the call `name`, R runs
    each."""
    prepare, items = SETUP_CALLS[name]
    items = max(1, int(items * scale))
    call, check = prepare(items)
    check(call())
    times, waits, latencies, gaps = [], [], [], []
    for _ in range(reps):
        times.append(timed(call))
        waits.append(longest_wait(call))
        latencies.append(ctrl_c_latency(call))
        gaps.append(longest_poll_gap(call))
    return items, times, waits, latencies, gaps


def idle_waits(reps, seconds=0.3):
    """The ticker's longest wait while this thread sleeps `seconds`, R runs."""
    return [longest_wait(lambda: time.sleep(seconds)) for _ in range(reps)]


def span(values, unit=1e3, digits=1):
    """"best / worst" of the values in ms, with the runs that gave a marker (NO_POLL, ENDED)
    instead counted after them."""
    got = [v for v in values if not isinstance(v, str)]
    markers = [v for v in values if isinstance(v, str)]
    text = f"{min(got) * unit:.{digits}f} / {max(got) * unit:.{digits}f}" if got else ""
    for marker in dict.fromkeys(markers):
        count = markers.count(marker)
        text += f"{' ' if text else ''}{marker}" + (f" ({count} of {len(values)})" if got or count < len(values) else "")
    return text


def load_text():
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cases", default=",".join(SETUP_CALLS))
    ap.add_argument("--scale", type=float, default=1.0, help="multiply every size by F")
    ap.add_argument("--step-calls", action="store_true", help="also the long steps of STEP_CALLS (Ctrl-C only)")
    ap.add_argument("--step-reps", type=int, default=10)
    ap.add_argument("--load", type=int, default=0, help="keep P busy processes running")
    args = ap.parse_args()
    with BusyProcesses(args.load):
        run(args, ap)


def run(args, ap):
    names = [n for n in args.cases.split(",") if n]
    for name in names:
        if name not in SETUP_CALLS:
            ap.error(f"unknown case {name!r}; known: {', '.join(SETUP_CALLS)}")
    print(f"{load_text()}, {args.load} busy processes of this script; best / worst of {args.reps} runs, in ms")
    print(f"{'call':<52} {'items':>11} {'time':>17} {'wait':>17} {'Ctrl-C':>17} {'poll gap':>17}")
    print(f"{'(no call: the main thread sleeps 0.3 s)':<52} {'':>11} {'':>17} {span(idle_waits(args.reps)):>17}")
    for name in names:
        items, times, waits, latencies, gaps = measure(name, args.reps, args.scale)
        print(f"{name:<52} {items:>11} {span(times):>17} {span(waits):>17} {span(latencies):>17} {span(gaps):>17}",
              flush=True)
    if args.step_calls:
        rng = random.Random(0)
        print(f"Ctrl-C of long steps, {args.step_reps} runs: best / median / worst in ms")
        for name in STEP_CALLS:
            got = step_latencies(name, args.step_reps, rng)
            times = [v for v in got if not isinstance(v, str)]
            marks = [v for v in got if isinstance(v, str)]
            text = (f"{min(times) * 1e3:.1f} / {statistics.median(times) * 1e3:.1f} / {max(times) * 1e3:.1f}"
                    if times else "")
            if marks:
                text += f" ({len(marks)} {marks[0]})"
            print(f"  {name:<62} {text}", flush=True)
    print(f"at the end: {load_text()}")


if __name__ == "__main__":
    main()
