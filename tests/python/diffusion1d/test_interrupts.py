"""Long runs stop on Ctrl-C: SIGINT seen at a poll of a call raises KeyboardInterrupt there and
leaves the state and the caller's buffer unchanged, and so does a SIGINT sent to the process.
Interpreter exit while daemon threads are inside calls ends the process normally."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvane as qv
from ctrl_c import assert_prompt_interrupt, assert_sigint_stops, gaussian

# Each call runs for many seconds (minutes for the expmv step) when not interrupted.
STATE_CALLS = [
    ("Heat1D.evolve", lambda: qv.Heat1D(0.0, 1.0, 4001, gaussian(4001)), lambda s: s.evolve(1.0, 10**6)),
    # Large enough for the workers to share every step of the call.
    ("Heat1D.evolve threaded", lambda: qv.Heat1D(0.0, 1.0, 300001, gaussian(300001)),
     lambda s: s.evolve(1.0, 10**6)),
    ("Heat1D.evolve_chunked", lambda: qv.Heat1D(0.0, 1.0, 4001, gaussian(4001)),
     lambda s: s.evolve_chunked(1.0, 10**6, 7)),
    ("Heat1D f32", lambda: qv.Heat1D(0.0, 1.0, 4001, gaussian(4001), dtype="f32"), lambda s: s.evolve(1.0, 10**6)),
    ("DiffusionExpmv1D one step", lambda: qv.DiffusionExpmv1D(0.0, 1.0, 2000, gaussian(2000)),
     lambda s: s.evolve(900.0, 1)),
    ("Heat1DZeta4", lambda: qv.Heat1DZeta4(0.0, 1.0, 2001, gaussian(2001)), lambda s: s.evolve(1e-3, 10**6)),
    ("Killing1D", lambda: qv.Killing1D(0.0, 1.0, 4001, gaussian(4001)), lambda s: s.evolve(1.0, 10**6)),
    # One step walks about 100 heat sub-steps; the poll runs between them.
    ("Subordinated1D one step", lambda: qv.Subordinated1D(0.0, 1.0, 200001, gaussian(200001), subordinator="gamma"),
     lambda s: s.evolve(1.0, 1)),
    ("MatrixDiffusion2D", lambda: qv.MatrixDiffusion2D(0.0, 1.0, 200, 0.0, 1.0, 200, np.ones(80000), c_coupling=0.5),
     lambda s: s.evolve(1.0, 10**6)),
]


@pytest.mark.parametrize("make, call", [c[1:] for c in STATE_CALLS], ids=[c[0] for c in STATE_CALLS])
def test_sigint_stops_a_state_call_and_keeps_the_values(make, call):
    state = make()
    before = state.values()
    assert_prompt_interrupt(lambda: call(state))
    np.testing.assert_array_equal(state.values(), before)
    # The instance is free again and evolves normally (a step small enough for
    # every class's step bound).
    state.evolve(1e-8, 1)


@pytest.mark.parametrize("make, call", [c[1:] for c in STATE_CALLS[:2]], ids=[c[0] for c in STATE_CALLS[:2]])
def test_a_sigint_sent_to_the_process_stops_a_state_call(make, call):
    # The signal itself, through the interpreter's handler, on the calling thread's steps and
    # on steps spread over the workers.
    state = make()
    before = state.values()
    assert_sigint_stops(lambda: call(state))
    np.testing.assert_array_equal(state.values(), before)


def test_sigint_stops_the_lifted_and_the_wentzell_evolutions():
    h = qv.Howland1D(0.0, 1.0, 4001, gaussian(4001), n_t=10**6, t_horizon=1.0)
    assert_prompt_interrupt(h.evolve)
    np.testing.assert_array_equal(h.values(), gaussian(4001))
    w = qv.WentzellV8.from_family(0.0, 1.0, 4001, gaussian(4001), 10**6, 1.0, qv.GammaFamily.constant(1.0))
    assert_prompt_interrupt(lambda: w.evolve(1.0))


def test_sigint_stops_evolve_into_and_keeps_state_and_buffer():
    ev = qv.EvolverHeat1DUnitV3(0.0, 1.0, 4001, gaussian(4001), 10**6)
    buf = np.full(4001, -1.0)
    assert_prompt_interrupt(lambda: ev.evolve_into(1.0, buf))
    np.testing.assert_array_equal(buf, np.full(4001, -1.0))
    np.testing.assert_array_equal(ev.values(), gaussian(4001))


def test_sigint_stops_eval_at():
    pe = qv.PointEval(0.0, 1.0, 4001)
    assert_prompt_interrupt(lambda: pe.eval_at(1e-6, gaussian(4001), 0.5, 2**31))


def test_sigint_stops_killed_dirichlet_apply():
    u0 = gaussian(200)
    u0[0] = u0[-1] = 0.0
    kd = qv.KilledDirichlet1D(0.0, 1.0, 200, u0, 2 * 10**5)
    assert_prompt_interrupt(lambda: kd.apply(1.0))
    # The state was not advanced: with t = 0 every Crank-Nicolson step is the identity.
    np.testing.assert_array_equal(kd.apply(0.0), u0)


DAEMON_EXIT_SCRIPT = textwrap.dedent(
    """
    import threading, time
    import numpy as np
    import quorvane as qv

    def one(x):
        return 1.0

    def zero(x):
        return 0.0

    def loop(make, started):
        state = make()
        started.set()
        while True:
            state.evolve(1e-4, 200)

    makers = [
        # steps spread over worker threads, lock released
        lambda: qv.Heat1D(0.0, 1.0, 20001, np.zeros(20001)),
        # callables on the calling thread, taking the lock for every evaluation
        lambda: qv.Heat1D.with_a_function(0.0, 1.0, 64, one, zero, zero, 1.0, np.zeros(64)),
        # callables on worker threads
        lambda: qv.Heat1D.with_a_function(0.0, 1.0, 8193, one, zero, zero, 1.0, np.zeros(8193)),
    ]
    events = []
    for make in makers:
        started = threading.Event()
        events.append(started)
        threading.Thread(target=loop, args=(make, started), daemon=True).start()
    for started in events:
        started.wait()
    time.sleep(0.1)
    """
)


def test_interpreter_exit_with_daemon_threads_inside_calls_is_clean():
    # The threads are caught at varying points of their calls; several runs make it likely
    # that one is waiting for the interpreter lock when the exit begins.
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", DAEMON_EXIT_SCRIPT], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stderr) == (0, "")
