"""A SIGINT that reaches the process at any moment of a call stops that call: the call
raises KeyboardInterrupt and does not complete, whether the signal came before its compute
phase (while the interpreter lock was held), after the phase's last poll, or while the
calling thread of a fan-out waited for the pool threads (which then stop at their next
poll).  The hooks trip the signal at exactly those moments.  A KeyboardInterrupt raised
inside Python code that the module runs while it converts the arguments is not replaced by
the converter's own error."""
import logging
import threading

import numpy as np
import pytest

import quorvane as qv
from polls import watched_polls

h = pytest.importorskip("_quorvane_interrupt_hooks")

# Polled steps of about 20 us: the short phases last a few milliseconds, far less than the
# 50 ms between two runs of the signal handlers by the polls; a fan-out chunk would run for
# 20 s if nothing stopped it.
CASES = [("before phase", 200), ("after last poll", 200), ("caller waiting", 10**6)]


@pytest.mark.parametrize("at, steps", CASES, ids=[c[0] for c in CASES])
def test_sigint_at_any_moment_of_a_call_stops_that_call(at, steps, default_sigint):
    steps_before, completed_before = h.counters()
    with pytest.raises(KeyboardInterrupt):
        h.sigint_in_call(at, steps)
    steps_after, completed_after = h.counters()
    # Stopped by the call itself, not by the interpreter after the call returned.
    assert completed_after == completed_before
    ran = steps_after - steps_before
    if at == "before phase":
        assert ran == 0
    elif at == "after last poll":
        assert ran == steps
    else:
        # Every pool thread ran some steps and stopped long before its end.
        assert 0 < ran < steps


def test_a_call_without_signal_completes(default_sigint):
    steps_before, completed_before = h.counters()
    h.sigint_in_call("nowhere", 200)
    assert h.counters() == (steps_before + 200, completed_before + 1)


# The poll watch of polls.py, on this hook module's own copy of the core: what the tests of
# quorvane's calls rely on.

def on_another_thread(call):
    t = threading.Thread(target=call)
    t.start()
    t.join()


# Fifty polled steps, run: (released, held, elsewhere) seen.
WATCHED_LOOPS = {
    "in a compute phase": (lambda: h.sigint_in_call("nowhere", 50), (50, 0, 0)),
    "in a phase that keeps the lock": (lambda: h.steps_holding_lock(50), (0, 50, 0)),
    # No interrupt hook there, but the lock is held: the loop is seen all the same.
    "outside any compute phase": (lambda: h.steps_outside_phase(50), (0, 50, 0)),
    # Another thread's compute phase: not the calling thread's work, and without the lock.
    "in another thread's compute phase": (lambda: on_another_thread(lambda: h.sigint_in_call("nowhere", 50)),
                                          (0, 0, 50)),
    "outside another thread's compute phases": (lambda: on_another_thread(lambda: h.steps_outside_phase(50)),
                                                (0, 50, 0)),
}


@pytest.mark.parametrize("run, seen", WATCHED_LOOPS.values(), ids=WATCHED_LOOPS.keys())
def test_the_poll_watch_tells_work_without_the_lock_from_work_holding_it(run, seen):
    with watched_polls(module=h) as watch:
        run()
    # One poll before each step, every one of them seen.
    released, held, elsewhere = seen
    assert watch.counts == (released, held, 0, 0, False, elsewhere)


@pytest.mark.parametrize("trip_at", [1, 7, 150])
def test_a_sigint_tripped_at_a_poll_stops_the_loop_at_that_poll(trip_at, default_sigint):
    steps_before, completed_before = h.counters()
    with watched_polls(trip_at=trip_at, module=h) as watch:
        with pytest.raises(KeyboardInterrupt):
            h.sigint_in_call("nowhere", 200)
    # The signal's handler ran at that very poll (not up to 50 ms of polls later), and the
    # loop made no step and no poll after it.
    assert h.counters() == (steps_before + trip_at - 1, completed_before)
    assert watch.counts == (trip_at, 0, 0, 0, True, 0)


class InterruptingIterable:
    """A sequence whose iteration raises KeyboardInterrupt (as a Ctrl-C handled inside its
    Python code would)."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return 0.5

    def __iter__(self):
        raise KeyboardInterrupt


class InterruptingFloat:
    def __float__(self):
        raise KeyboardInterrupt


class InterruptingHandler(logging.Handler):
    def emit(self, record):
        raise KeyboardInterrupt


@pytest.fixture
def interrupting_zero_copy_logger():
    logger = logging.getLogger("quorvane::zero_copy")
    handler = InterruptingHandler()
    old_level, old_propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    logger.propagate = False
    yield
    logger.removeHandler(handler)
    logger.setLevel(old_level)
    logger.propagate = old_propagate


CONVERSIONS = [
    ("Shift1D coefficient schedule",
     lambda: qv.Shift1D(0.0, 1.0, 16, np.ones(16)).evolve_with_coefficient_schedule(1.0, 1, InterruptingIterable())),
    ("TtCoupledEvolver pairs",
     lambda: qv.TtCoupledEvolver([1.0, 1.0], [0.0, 0.0], 0.0, ("Pairs", InterruptingIterable()), [0, 0], [1, 1], 1e-12)),
    ("TtCoupledEvolver pair rho",
     lambda: qv.TtCoupledEvolver([1.0, 1.0], [0.0, 0.0], 0.0, ("Pairs", [(0, 1, InterruptingFloat())]), [0, 0], [1, 1],
                                 1e-12)),
]


@pytest.mark.parametrize("call", [c[1] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_an_interrupt_inside_an_argument_conversion_is_not_replaced(call):
    with pytest.raises(KeyboardInterrupt):
        call()


def test_an_interrupt_inside_the_copy_path_warning_stops_evolve_into(interrupting_zero_copy_logger, default_sigint):
    # The warning's logging handlers may not stop the evolution with an ordinary exception,
    # but a KeyboardInterrupt raised there stops the call before it computes.
    h = qv.Heat2D(0.0, 1.0, 8, 0.0, 2.0, 9, boundary="periodic")
    strided = np.zeros(2 * 72)[::2]
    strided[:] = np.linspace(0.0, 1.0, 72)
    before = strided.copy()
    with pytest.raises(KeyboardInterrupt):
        h.evolve_into(strided, 2e-3, 4)
    np.testing.assert_array_equal(strided, before)


# Arrays whose elements a set-up call reads in its compute phase, in each way the read walks
# memory (one copy, a strided walk, a byte-swapped conversion, a float16 conversion), with far
# more elements than the work between two polls.
HELD_ARRAYS = {
    "float64": np.ones(10**6),
    "strided float64": np.ones(2 * 10**6)[::2],
    "byte-swapped int32": np.ones(10**6, ">i4"),
    "float16": np.ones(10**6, np.float16),
}


@pytest.mark.parametrize("values", HELD_ARRAYS.values(), ids=HELD_ARRAYS.keys())
def test_reading_a_held_array_stops_at_a_poll_when_the_hook_asks(values):
    assert h.read_under_stopping_hook(values)
