"""Helpers of the tests that send signals to the test process.

A test that sends SIGINT installs the interpreter's default handler itself, for its own
duration: a process started with SIGINT ignored (a background job of a non-interactive
shell) gets no handler from the interpreter, and a SIGINT sent to it would be dropped, so
the interrupted call would run to its end.  Tests take the `default_sigint` fixture
(tests/python/conftest.py) or call `interrupt_latency` (through `assert_prompt_interrupt`),
which installs the handler itself.  A test whose interrupted call runs in a child
interpreter starts it with `run_python`, so that the child imports this module too."""
import contextlib
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest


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


def sigint_after(delay):
    """A separate process that sends SIGINT to this one after `delay` seconds (so the signal
    arrives also while a call holds the interpreter lock) and prints when it sent it."""
    code = (
        "import os, signal, time\n"
        f"time.sleep({delay})\n"
        "print(time.monotonic(), flush=True)\n"
        f"os.kill({os.getpid()}, signal.SIGINT)\n"
    )
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)


def run_python(code, *args, timeout):
    """subprocess.run of `python -c code args...`, output captured as text; the folder of this
    module leads the child's PYTHONPATH, so the child imports it as the tests do."""
    here = os.path.dirname(os.path.abspath(__file__))
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, *inherited]))
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout,
                          env=env)


def gaussian(n):
    """exp(-x^2) at n nodes of [-3, 3]: smooth data for the long runs the tests interrupt."""
    return np.exp(-np.linspace(-3.0, 3.0, n) ** 2)


def _one_interrupt_latency(call, delay):
    with default_sigint_handler():
        killer = sigint_after(delay)
        try:
            with pytest.raises(KeyboardInterrupt):
                call()
            caught = time.monotonic()
        finally:
            # The signal has been sent once the killer has ended.
            sent, _ = killer.communicate()
    return caught - float(sent)


def interrupt_latency(call, delay=0.3, attempts=3, settle=0.5):
    """Runs call() until SIGINT stops it; the time from the signal to the KeyboardInterrupt.

    On a busy machine the process can lose the processor for a while right after the
    signal; a latency above `settle` seconds is measured again (up to `attempts` runs in
    all) and the shortest is returned, so a call that does not poll still fails every run."""
    best = _one_interrupt_latency(call, delay)
    for _ in range(attempts - 1):
        if best <= settle:
            break
        best = min(best, _one_interrupt_latency(call, delay))
    return best


# How long a call may take to stop after SIGINT: the interrupt polls run at least every
# few milliseconds of work, so half a second leaves room for a busy machine's scheduling.
LATENCY_BOUND = 0.5


def assert_prompt_interrupt(call, bound=LATENCY_BOUND, **kwargs):
    """Asserts that SIGINT stops call() with KeyboardInterrupt within `bound` seconds
    (measured by `interrupt_latency`, which takes the remaining keywords)."""
    latency = interrupt_latency(call, **kwargs)
    assert latency < bound, f"the call stopped {latency:.3f} s after SIGINT (bound {bound} s)"
