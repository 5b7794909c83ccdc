"""Helpers of the tests that watch the interrupt polls of quorvane's calls.

A call's loops poll for Ctrl-C between their steps, and its long passes once per
WORK_UNITS_PER_POLL units of work (items visited, entries written).  The test module
_quorvane_interrupt_hooks watches every poll while a call runs: it counts those of the calling
thread, notes at each poll of any thread whether that thread held the interpreter lock (a loop
that runs outside the call's compute phases, with the lock held, polls all the same), and can
trip SIGINT at the k-th poll of the calling thread.  So a test checks, by counting instead of
timing, that a call does its work with the lock released (polls happened, none with the lock
held), that each of its passes polls at the stride its work promises (a pass that held the lock
without polling would leave the count short), and that a Ctrl-C at a poll stops it there."""
import contextlib
import os
import signal
import threading
import time
from typing import NamedTuple

import quorvane as qv

import _quorvane_interrupt_hooks as _hooks

# Units of work between two polls of a long pass (kWorkUnitsPerPoll).
WORK_UNITS_PER_POLL = _hooks.WORK_UNITS_PER_POLL
# Size in bytes from which a new array handed to Python is filled in a compute phase, polled
# as a pass of one unit per element (kPolledArrayBytes).
POLLED_ARRAY_BYTES = _hooks.POLLED_ARRAY_BYTES
# Largest substep times the drift's slope bound of an integrated characteristic foot
# (kSubstepReach): a foot of time T beside a drift of slope bound L takes ceil(T L / it) substeps.
FOOT_SUBSTEP_REACH = _hooks.FOOT_SUBSTEP_REACH
# The same for Shift1D's integrated drift sample (kShiftSubstepReach), whose foot time is 2 tau.
SHIFT_FOOT_SUBSTEP_REACH = _hooks.SHIFT_FOOT_SUBSTEP_REACH


class PollCounts(NamedTuple):
    """The polls during a watch: the calling thread's (in its compute phases, where Ctrl-C is
    checked), and those of any thread that held the interpreter lock."""
    released: int  # polls between steps or strides of work, the interpreter lock released
    held: int  # polls with the lock held, in a compute phase or outside any (on any thread)
    waiting: int  # polls while the thread waited for the helper threads of a fan-out
    after_stop: int  # work polls after a stop request (each fails at once)
    tripped: bool  # whether SIGINT was tripped at the poll asked for
    elsewhere: int = 0  # polls of other threads without the lock (a fan-out's helpers)

    @property
    def work(self):
        return self.released + self.held


class Watch:
    """The counts of a watched_polls block, set when the block ends; the longest time in seconds
    its calls went without a work or waiting poll (the start and the end of the block count as
    polls): a figure for benchmarks, never a test's bound; and the largest growth in bytes of
    the process's resident set between two such moments (memory first touched by work that made
    no poll)."""
    counts = None
    longest_gap = None
    most_grown = None


@contextlib.contextmanager
def watched_polls(trip_at=0, module=qv):
    """Watches the polls of the calls of `module` (an extension module built on quorvane's
    core) inside the block; the Watch it yields holds their PollCounts afterwards.
    trip_at = k > 0 trips SIGINT at the k-th poll (work or waiting) and has the call's
    interrupt hook asked right then, so the signal's handler runs at that poll."""
    watch = Watch()
    _hooks.watch_polls(module.__file__, trip_at)
    try:
        yield watch
    finally:
        *counts, watch.longest_gap, watch.most_grown = _hooks.unwatch_polls()
        watch.counts = PollCounts(*counts)


def polls_so_far():
    """The work and waiting polls of the watch in progress."""
    return _hooks.polls_so_far()


class SigintOncePolling:
    """A daemon thread, started at once, that sends SIGINT to this process as soon as the watched
    call has polled (so with the interpreter lock released), after running before() when given.
    `sent` holds the perf_counter time of the signal once sent; stop() ends the thread (a signal
    not sent by then never is)."""

    def __init__(self, before=None):
        self.sent = None
        self._before = before
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.is_set():
            if polls_so_far() > 0:
                try:
                    if self._before is not None:
                        self._before()
                finally:
                    self.sent = time.perf_counter()
                    os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.0005)

    def stop(self):
        self._done.set()
        self._thread.join()


def polls_during(call):
    """(the PollCounts of call(), its result)."""
    with watched_polls() as watch:
        result = call()
    return watch.counts, result


# The start of a child program that watches a 1-D drift call: one processor, and a drift on n
# nodes (its first argument) with zeros where data spread and where they meet.
DRIFT_CHILD_PRELUDE = r"""
import json
import os
import sys

os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import numpy as np

import quorvane as qv

n = int(sys.argv[1])
x = np.linspace(0.0, 1.0, n)
u = np.cos(3.0 * x)
z = np.zeros(n)
b = 0.1 * np.sin(3.0 * np.pi * x + 0.3)
tau = 0.5 / (n - 1)
"""
