"""Calls whose result would hold NaN or inf from finite input fail with NanInf and change
nothing: the state, the caller's buffer and the returned value."""
import numpy as np
import pytest

import quorvane as qv
from quorvane import QuorvaneError

NAN_RESULT = "[NanInf] all values must be finite (no NaN/Inf): NaN"
N = 33
U0 = np.exp(-np.linspace(-3.0, 3.0, N) ** 2)


# A step of 1.4e154 already overflows the node spread 2*sqrt(3*tau) squared inside sampling;
# 1e200 is far beyond it.
STATES = [
    ("Heat1D", lambda: qv.Heat1D(0.0, 1.0, N, U0), lambda s: s.evolve(1.4e154, 1)),
    ("Heat1D large t", lambda: qv.Heat1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e200, 3)),
    ("Heat1D chunked", lambda: qv.Heat1D(0.0, 1.0, N, U0), lambda s: s.evolve_chunked(1e200, 4, 2)),
    ("Heat1D f32", lambda: qv.Heat1D(0.0, 1.0, N, U0, dtype="f32"), lambda s: s.evolve(1e37, 1)),
    ("Heat1D with_a_array", lambda: qv.Heat1D.with_a_array(0.0, 1.0, N, np.ones(N), U0), lambda s: s.evolve(1e200, 1)),
    ("Reflected1D", lambda: qv.Reflected1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e200, 1)),
    ("Robin1D", lambda: qv.Robin1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e200, 1)),
    ("DirichletHeat2nd1D", lambda: qv.DirichletHeat2nd1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e200, 1)),
]


@pytest.mark.parametrize("make, call", [c[1:] for c in STATES], ids=[c[0] for c in STATES])
def test_state_keeps_values_when_the_result_is_not_finite(make, call):
    state = make()
    before = state.values()
    with pytest.raises(QuorvaneError) as e:
        call(state)
    assert str(e.value) == NAN_RESULT
    np.testing.assert_array_equal(state.values(), before)
    # The state is still usable: a sound step afterwards runs from the kept values.
    state.evolve(1e-4, 1)
    assert np.isfinite(state.values()).all()


def test_evolve_into_leaves_state_and_buffer_when_the_result_is_not_finite():
    ev = qv.EvolverHeat1DUnitV3(0.0, 1.0, N, U0, 2)
    buf = np.full(N, -7.0)
    with pytest.raises(QuorvaneError) as e:
        ev.evolve_into(1e200, buf)
    assert str(e.value) == NAN_RESULT
    np.testing.assert_array_equal(buf, np.full(N, -7.0))
    np.testing.assert_array_equal(ev.values(), U0)


def test_eval_at_refuses_a_non_finite_value():
    pe = qv.PointEval(0.0, 1.0, N)
    with pytest.raises(QuorvaneError) as e:
        pe.eval_at(1e200, U0, 0.5)
    assert str(e.value) == NAN_RESULT
    # The same call with a sound step still evaluates.
    assert np.isfinite(pe.eval_at(1e-3, U0, 0.5))
