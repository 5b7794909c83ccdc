"""How long quorvane's set-up calls keep other Python threads waiting, and how soon they answer
Ctrl-C, in wall time.

Run: ./scripts/bench.sh responsiveness [--reps R] [--cases NAME,...] [--scale F]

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
call's wait can go), and the load average at the start and the end.  The tests check the
properties behind these figures by counting (every poll with the lock released, a poll per
stride of work, a stop at the poll that sees Ctrl-C); the times depend on the machine and its
load: read them with the load printed beside them.
"""
import argparse
import os
import signal
import sys
import threading
import time
from pathlib import Path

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


def ctrl_c_latency(call):
    """Seconds from SIGINT (sent once call() polls) to its KeyboardInterrupt; ENDED when the
    call ended before the signal was handled, NO_POLL when it made no poll (no signal sent)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    completed = False
    try:
        with watched_polls():
            sender = SigintOncePolling()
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
    args = ap.parse_args()
    names = args.cases.split(",")
    for name in names:
        if name not in SETUP_CALLS:
            ap.error(f"unknown case {name!r}; known: {', '.join(SETUP_CALLS)}")
    print(f"{load_text()}; best / worst of {args.reps} runs, in ms")
    print(f"{'call':<52} {'items':>11} {'time':>17} {'wait':>17} {'Ctrl-C':>17} {'poll gap':>17}")
    print(f"{'(no call: the main thread sleeps 0.3 s)':<52} {'':>11} {'':>17} {span(idle_waits(args.reps)):>17}")
    for name in names:
        items, times, waits, latencies, gaps = measure(name, args.reps, args.scale)
        print(f"{name:<52} {items:>11} {span(times):>17} {span(waits):>17} {span(latencies):>17} {span(gaps):>17}",
              flush=True)
    print(f"at the end: {load_text()}")


if __name__ == "__main__":
    main()
