"""Helpers of the tests that stop calls with Ctrl-C.

`assert_prompt_interrupt` trips SIGINT at a poll of the call (through the poll watch of
polls.py), so the signal lands in the middle of the work whatever the machine's load;
`assert_sigint_stops` sends a real SIGINT to the process once the call is polling.  Both
install the interpreter's default SIGINT handler for their duration: a process started with
SIGINT ignored (a background job of a non-interactive shell) gets no handler from the
interpreter, and a SIGINT would then be dropped.  Other tests that trip or send SIGINT take
the `default_sigint` fixture (tests/python/conftest.py).  A test whose interrupted call runs
in a child interpreter starts it with `run_python`, so that the child imports this module too."""
import contextlib
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from polls import SigintOncePolling, watched_polls


@contextlib.contextmanager
def default_sigint_handler():
    """signal.default_int_handler (SIGINT raises KeyboardInterrupt) inside the block, the
    previous handler again afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        # None: the previous handler was not installed from Python and cannot be put back.
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def run_python(code, *args, timeout):
    """subprocess.run of `python -c code args...`, output captured as text; the folder of this
    module leads the child's PYTHONPATH, so the child imports it as the tests do."""
    here = os.path.dirname(os.path.abspath(__file__))
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, *inherited]))
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                          env=env)


def run_json(code, *args, timeout):
    """run_python(code, *args) that must exit 0: the object its standard output holds as JSON."""
    r = run_python(code, *args, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def gaussian(n):
    """exp(-x^2) at n nodes of [-3, 3]: smooth data for the long runs the tests interrupt."""
    return np.exp(-np.linspace(-3.0, 3.0, n) ** 2)


# The work polls a call may make after Ctrl-C was seen: each fails at once, so the loops of
# each thread of the call that has a hook (the calling thread, the workers of some fan-outs)
# make one or two as they unwind.  A loop that went on with its work after the stop would
# poll at every step or stride left: thousands in the calls the tests interrupt.
POLLS_AFTER_STOP = 2 * (os.cpu_count() or 1) + 2


def assert_prompt_interrupt(call, at_poll=3):
    """Asserts that SIGINT, tripped at the `at_poll`-th poll of call() (so after some of its
    work), stops call() there: it raises KeyboardInterrupt, and makes at most
    POLLS_AFTER_STOP polls after the stop.  Returns the PollCounts of the call."""
    with default_sigint_handler(), watched_polls(trip_at=at_poll) as watch:
        with pytest.raises(KeyboardInterrupt):
            call()
    counts = watch.counts
    assert counts.after_stop <= POLLS_AFTER_STOP, f"{counts.after_stop} polls after the stop"
    return counts


def assert_sigint_stops(call, beside=None):
    """Asserts that a real SIGINT sent to this process while call() works (once it has polled,
    so with the interpreter lock released) stops call() with KeyboardInterrupt.  Before the
    signal, beside() runs on the thread that sends it (another thread's calls while call()
    holds its borrows).  call() must run far longer than that (minutes when not interrupted):
    a call that missed the signal would then run on until the test's time limit."""
    with default_sigint_handler(), watched_polls():
        sender = SigintOncePolling(beside)
        try:
            with pytest.raises(KeyboardInterrupt):
                call()
        finally:
            sender.stop()
