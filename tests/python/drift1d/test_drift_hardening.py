"""The drift, shift and adjoint evolutions refuse results that are not finite and stop on
Ctrl-C, leaving the state unchanged."""
import re

import numpy as np
import pytest

import quorvane as qv
from ctrl_c import assert_prompt_interrupt, gaussian
from quorvane import QuorvaneError


NON_FINITE = re.compile(r"^\[NanInf\] the result is not finite \(overflow from finite input\): (NaN|inf|-inf)$")
N = 33
ONES = np.ones(N)
# Finite, but the differences of neighbours overflow in the diffusion steps.
BIG = np.where(np.arange(N) % 2 == 0, 1.5e308, -1.5e308)
HUGE_C = 1e300  # finite, but tau * c * u overflows

STATES = [
    ("Shift1D.evolve", lambda: qv.Shift1D(0.0, 1.0, N, ONES, c=HUGE_C), lambda s: s.evolve(0.1, 2)),
    ("Shift1D.with_arrays", lambda: qv.Shift1D.with_arrays(0.0, 1.0, N, ONES, ONES, np.full(N, HUGE_C), 0.0, ONES),
     lambda s: s.evolve(0.1, 2)),
    ("Shift1D time schedule", lambda: qv.Shift1D(0.0, 1.0, N, ONES),
     lambda s: s.evolve_with_time_schedule(0.1, 2, [0.5, 0.5], c=HUGE_C)),
    ("Shift1D coefficient schedule", lambda: qv.Shift1D(0.0, 1.0, N, ONES),
     lambda s: s.evolve_with_coefficient_schedule(0.1, 2, [0.5, 0.5], c_schedule=[0.0, np.full(N, HUGE_C)])),
    ("DriftReaction1D", lambda: qv.DriftReaction1D(0.0, 1.0, N, ONES, c=1e4), lambda s: s.evolve(1.0, 2)),
    ("DriftReaction1D schedule", lambda: qv.DriftReaction1D(0.0, 1.0, N, ONES),
     lambda s: s.evolve_with_time_schedule(1.0, 2, [0.1, 0.2], c=1e4)),
    ("Strang1D", lambda: qv.Strang1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("DriftReaction4th1D", lambda: qv.DriftReaction4th1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("Adjoint heat2", lambda: qv.Adjoint(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
]


@pytest.mark.parametrize("make, call", [c[1:] for c in STATES], ids=[c[0] for c in STATES])
def test_state_keeps_values_when_the_result_is_not_finite(make, call):
    state = make()
    before = state.values()
    with pytest.raises(QuorvaneError, match=NON_FINITE):
        call(state)
    np.testing.assert_array_equal(state.values(), before)


def test_batched_refuses_a_non_finite_result():
    s = qv.Shift1D(0.0, 1.0, N, ONES, c=HUGE_C)
    with pytest.raises(QuorvaneError, match=NON_FINITE):
        s.evolve_batched(0.1, np.ones((N, 3)), 2)


def test_gradient_refuses_a_non_finite_result():
    with pytest.raises(QuorvaneError, match=NON_FINITE):
        qv.shift1d_coeff_grad(0.0, 1.0, N, ONES, ONES, np.full(N, HUGE_C), ONES, ONES, 1.0, 3, wrt="c")


M = 2001
# Each call runs for many seconds when not interrupted.
CALLS = [
    ("Shift1D time schedule", lambda: qv.Shift1D(0.0, 1.0, M, gaussian(M)),
     lambda s: s.evolve_with_time_schedule(1.0, 10**6, [0.5, 0.4])),
    ("Shift1D coefficient schedule", lambda: qv.Shift1D(0.0, 1.0, M, gaussian(M)),
     lambda s: s.evolve_with_coefficient_schedule(1.0, 10**6, [0.5, np.full(M, 0.4)])),
    ("DriftReaction1D schedule", lambda: qv.DriftReaction1D(0.0, 1.0, M, gaussian(M)),
     lambda s: s.evolve_with_time_schedule(1.0, 10**6, [0.5])),
    ("Strang1D", lambda: qv.Strang1D(0.0, 1.0, M, gaussian(M)), lambda s: s.evolve(1.0, 10**6)),
    # 2 sqrt(tau)/dx = 2.83, within the step bound of 3.75.
    ("DriftReaction4th1D", lambda: qv.DriftReaction4th1D(0.0, 1.0, M, gaussian(M)), lambda s: s.evolve(0.5, 10**6)),
    ("Adjoint drift", lambda: qv.Adjoint(0.0, 1.0, M, gaussian(M), kernel="drift"), lambda s: s.evolve(1.0, 10**6)),
]


@pytest.mark.parametrize("make, call", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_sigint_stops_the_call_and_keeps_the_values(make, call):
    state = make()
    before = state.values()
    assert_prompt_interrupt(lambda: call(state))
    np.testing.assert_array_equal(state.values(), before)


def test_sigint_stops_the_gradient():
    a = np.full(M, 0.3)
    z = np.zeros(M)
    u = gaussian(M)
    assert_prompt_interrupt(lambda: qv.shift1d_coeff_grad(0.0, 1.0, M, a, z, z, u, u, 1.0, 10**6))
