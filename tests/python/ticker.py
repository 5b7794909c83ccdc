"""Helpers of the tests that check that a call lets other Python threads run: a ticker
thread sleeps a fixed interval in a loop and notes every wake-up.  While a call holds the
interpreter lock the ticker cannot wake up, so the call shows as a long gap between two
ticks; while it computes without the lock the ticker keeps ticking."""
import threading
import time


class Ticker:
    """A daemon thread that sleeps `interval` seconds in a loop; `ticks` counts its
    wake-ups and `longest_gap` is the longest time between two of them since the last
    reset_gap()."""

    def __init__(self, interval=0.005):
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

    def reset_gap(self):
        self.longest_gap = 0.0

    def gap_so_far(self):
        """The longest gap, counting the one still open since the last tick."""
        return max(self.longest_gap, time.perf_counter() - self._last)

    def __enter__(self):
        self._thread.start()
        while self.ticks == 0:  # running before the call starts
            self._stop.wait(self.interval)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def ticks_during(call, interval=0.005):
    """(ticks of a ticker during call(), call's result)."""
    with Ticker(interval) as ticker:
        before = ticker.ticks
        result = call()
        return ticker.ticks - before, result


def _one_longest_gap(call, interval):
    with Ticker(interval) as ticker:
        ticker.reset_gap()
        result = call()
        return ticker.gap_so_far(), result


def longest_gap_during(call, interval=0.001, attempts=3, settle=0.1):
    """(the longest time a ticker of `interval` seconds waited during call(), the last
    result).

    On a busy machine a thread can lose the processor for a while whatever the call does;
    a gap above `settle` seconds is measured again (up to `attempts` runs in all) and the
    shortest is returned, so a call that holds the lock for longer than `settle` shows
    every time."""
    best, result = _one_longest_gap(call, interval)
    for _ in range(attempts - 1):
        if best <= settle:
            break
        result = None  # a large result is not kept alive through the next run
        gap, result = _one_longest_gap(call, interval)
        best = min(best, gap)
    return best, result
