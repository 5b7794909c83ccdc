"""AdaptivePI: accuracy against exact solutions for every kernel form, the tolerance
refusals and the early failure of hopeless substeps, construction and evolve contracts,
and a state that stays unchanged after every failure."""
import re

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt, gaussian
from polls import watched_polls
from quorvane import AdaptivePI, QuorvaneError


N = 101
X = np.linspace(0.0, 1.0, N)
# cos(pi x) is an eigenfunction of d^2/dx^2 with reflecting ends: u_t = a u_xx
# multiplies it by exp(-a pi^2 t).
MODE = np.cos(np.pi * X)
T = 0.1


def heat_error(state, a, t=T, u0=MODE):
    return np.abs(state.evolve(t) - np.exp(-a * np.pi**2 * t) * u0).max()


def with_arrays(n=N, a=0.5, **kw):
    return AdaptivePI.with_arrays(0.0, 1.0, n, np.full(n, a), np.zeros(n), np.zeros(n), 0.0,
                                  kw.pop("u0", MODE), **kw)


# The unit-diffusion kernels (a = 1) meet the default mixed tolerance of about 1e-4 per
# substep, and the few substeps keep the error below 5e-4; a thousand times tighter
# tolerances must do strictly better.
@pytest.mark.parametrize("kernel", ["heat2", "heat4", "heat6"])
def test_heat_kernels_follow_the_exact_decay(kernel):
    default = heat_error(AdaptivePI(0.0, 1.0, N, MODE, kernel=kernel), 1.0)
    tight = heat_error(AdaptivePI(0.0, 1.0, N, MODE, kernel=kernel, tol_abs=1e-9, tol_rel=1e-7), 1.0)
    assert default < 5e-4
    assert tight < default


# The shift kernel with a = 0.5 solves u_t = u_xx / 2; it is of first order, so its
# tolerance buys less accuracy than the heat kernels'.
@pytest.mark.parametrize("make", [lambda **kw: AdaptivePI(0.0, 1.0, N, MODE, kernel="shift", **kw),
                                  lambda **kw: with_arrays(**kw)], ids=["shift", "with_arrays"])
def test_shift_forms_follow_the_exact_decay(make):
    default = heat_error(make(), 0.5)
    tight = heat_error(make(tol_abs=1e-9, tol_rel=1e-7), 0.5)
    assert default < 3e-3
    assert tight < default


def test_shift_keyword_and_constant_arrays_are_the_same_evolution():
    # Constant tables sample back to the constants exactly, so both forms take the same
    # substeps and produce the same values.
    a = AdaptivePI(0.0, 1.0, N, MODE, kernel="shift").evolve(0.05)
    b = with_arrays().evolve(0.05)
    np.testing.assert_allclose(a, b, rtol=0, atol=1e-15)


def test_drift_transports_a_periodic_mode_exactly():
    # u_t = 0.5 u_x on a periodic grid of period 1: u(x, t) = u0(x + t/2).  Each step
    # shifts by interpolation only, so one step and two half steps agree to the
    # interpolation error and every substep is accepted.
    n = 128
    x = np.arange(n) / n
    state = AdaptivePI(0.0, (n - 1) / n, n, np.cos(2 * np.pi * x), kernel="drift", boundary="periodic")
    out = state.evolve(0.3)
    assert np.abs(out - np.cos(2 * np.pi * (x + 0.15))).max() < 1e-10


@pytest.mark.parametrize("make", [
    lambda u: AdaptivePI(0.0, 1.0, N, u, kernel="heat2"),
    lambda u: AdaptivePI(0.0, 1.0, N, u, kernel="heat4"),
    lambda u: AdaptivePI(0.0, 1.0, N, u, kernel="heat6"),
    lambda u: AdaptivePI(0.0, 1.0, N, u, kernel="drift"),
    lambda u: AdaptivePI(0.0, 1.0, N, u, kernel="shift"),
    lambda u: with_arrays(u0=u),
], ids=["heat2", "heat4", "heat6", "drift", "shift", "with_arrays"])
def test_zero_data_stay_exactly_zero(make):
    state = make(np.zeros(N))
    out = state.evolve(2.5)
    assert out.dtype == np.float64 and out.shape == (N,)
    assert np.all(out == 0.0)


def test_second_call_continues_from_the_first_result():
    state = AdaptivePI(0.0, 1.0, N, MODE)
    first = state.evolve(0.04)
    second = state.evolve(0.06)
    assert np.abs(first - np.exp(-np.pi**2 * 0.04) * MODE).max() < 5e-4
    assert np.abs(second - np.exp(-np.pi**2 * 0.1) * MODE).max() < 5e-4
    assert len(state) == N


def test_returned_array_is_a_copy():
    state = AdaptivePI(0.0, 1.0, N, MODE)
    out = state.evolve(0.01)
    out[:] = 7.0
    again = state.evolve(1e-6)
    assert np.abs(again).max() <= 1.0


def test_a_positive_subnormal_time_is_accepted():
    state = AdaptivePI(0.0, 1.0, N, MODE)
    np.testing.assert_array_equal(state.evolve(1e-310), MODE)


@pytest.mark.parametrize("t", [0.0, -0.0, -1.0, float("nan"), float("inf"), float("-inf")])
def test_evolve_needs_a_positive_finite_time(t):
    state = AdaptivePI(0.0, 1.0, N, MODE)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] t must be finite and > 0$"):
        state.evolve(t)


STEPS = re.compile(r"^\[ConvergenceFailed\] adaptive PI: step rejected after (\d+) substeps; "
                   r"last_tau = \S+, last_err = \S+ \(increase tol_rel/tol_abs or reduce t\)$")


def test_hopeless_substeps_fail_early():
    # tol_abs = 1e-300 rejects every attempt with a nonzero estimate; each rejection
    # shrinks the substep fivefold, and once it cannot advance t (2^-52 t, after about
    # twenty attempts) the call fails instead of spending 100000 attempts.
    state = AdaptivePI(0.0, 1.0, N, MODE, tol_abs=1e-300, tol_rel=0.0)
    with pytest.raises(QuorvaneError) as e:
        state.evolve(0.1)
    m = STEPS.match(str(e.value))
    assert m, str(e.value)
    assert int(m.group(1)) < 100
    # The failed call stored nothing, so a second one starts from u0 again and fails alike.
    with pytest.raises(QuorvaneError) as again:
        state.evolve(0.1)
    assert str(again.value) == str(e.value)


@pytest.mark.parametrize("t", [5e-324, 3e-321])
def test_a_time_too_small_for_any_step_returns_the_data(t):
    # 5e-324 is below the time resolution (eight units of the smallest double): no step can
    # take it, and the data are returned as every fixed-step class returns them.  At 3e-321 a
    # hundredth of t is below it: the first attempt takes the whole of t, the identity to the
    # last bit of the data.
    state = AdaptivePI(0.0, 1.0, N, MODE)
    np.testing.assert_array_equal(state.evolve(t), MODE)
    np.testing.assert_array_equal(state.evolve(0.02), AdaptivePI(0.0, 1.0, N, MODE).evolve(0.02))


# With a subnormal t the sizes live on the grid of the smallest double, where
# the controller's factors stop scaling them (0.9 times four units rounds back
# to four units).  A tolerance no attempt can beat (here at the 1e-300 floor of
# the estimate) would crawl through all 100000 attempts, one unit of time per
# attempt; sizes of eight units or less end the call instead, after a few hundred
# attempts at most, with the state unchanged.  A t below about 4e-321 starts
# there and fails before any step, whatever the tolerance.
@pytest.mark.parametrize("kernel", ["heat2", "shift"])
@pytest.mark.parametrize("t", [1e-320, 1e-315, 1e-310, 2e-308])
@pytest.mark.parametrize("tolerances", [{"tol_abs": 1e-300, "tol_rel": 0.0}, {"tol_abs": 0.0, "tol_rel": 1e-300}],
                         ids=["abs", "rel"])
def test_a_subnormal_time_that_cannot_progress_fails_early(kernel, t, tolerances):
    state = AdaptivePI(0.0, 1.0, N, MODE, kernel=kernel, **tolerances)
    with pytest.raises(QuorvaneError) as e:
        state.evolve(t)
    m = STEPS.match(str(e.value))
    assert m, str(e.value)
    assert int(m.group(1)) < 1000
    # Nothing was stored: a second call starts from u0 again and fails alike.
    with pytest.raises(QuorvaneError) as again:
        state.evolve(t)
    assert str(again.value) == str(e.value)


def test_pure_relative_control_is_valid():
    state = AdaptivePI(0.0, 1.0, N, MODE, tol_abs=0.0, tol_rel=1e-4)
    assert heat_error(state, 1.0) < 5e-4


TOLERANCE_ERRORS = [
    ({"tol_abs": float("nan")}, r"\[NanInf\] tol_abs must be finite and >= 0: NaN"),
    ({"tol_abs": float("inf"), "tol_rel": -1.0}, r"\[NanInf\] tol_abs must be finite and >= 0: inf"),
    ({"tol_abs": -1e-12, "tol_rel": float("nan")}, r"\[OutOfDomain\] tol_abs must be finite and >= 0"),
    ({"tol_rel": float("nan")}, r"\[NanInf\] tol_rel must be finite and >= 0: NaN"),
    ({"tol_rel": float("-inf")}, r"\[NanInf\] tol_rel must be finite and >= 0: -inf"),
    ({"tol_rel": -1e-4}, r"\[OutOfDomain\] tol_rel must be finite and >= 0"),
    ({"tol_abs": 0.0, "tol_rel": 0.0}, r"\[OutOfDomain\] tol_abs \+ tol_rel must be > 0"),
    ({"tol_abs": -0.0, "tol_rel": 0.0}, r"\[OutOfDomain\] tol_abs \+ tol_rel must be > 0"),
]


@pytest.mark.parametrize("kw, message", TOLERANCE_ERRORS)
@pytest.mark.parametrize("make", [lambda **kw: AdaptivePI(0.0, 1.0, N, MODE, **kw), with_arrays],
                         ids=["new", "with_arrays"])
def test_tolerances_are_refused_at_construction(make, kw, message):
    with pytest.raises(QuorvaneError, match="^" + message + "$"):
        make(**kw)


def test_tolerances_are_checked_after_the_kernel_and_the_tables():
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] unknown kernel 'Heat2'"):
        AdaptivePI(0.0, 1.0, N, MODE, kernel="Heat2", tol_abs=float("nan"))
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] b contains NaN or Inf$"):
        AdaptivePI.with_arrays(0.0, 1.0, N, np.ones(N), np.full(N, np.nan), np.zeros(N), 0.0, MODE,
                               tol_rel=-1.0)


BAD_U0 = MODE.copy()
BAD_U0[3] = np.inf
NEW_ERRORS = [
    # (arguments, keywords, kind and message): each row is also wrong in every later check.
    ((0.0, 1.0, N, "not numbers"), {"boundary": "nowhere"},
     r"\[OutOfDomain\] unknown boundary policy \"nowhere\"; valid options are: .*"),
    ((np.nan, np.inf, 3, "not numbers"), {},
     r"\[GridMismatch\] u0 must be a numpy\.ndarray\[float64\] or a sequence of n = 3 floats \(one per node\); got str"),
    ((np.nan, np.inf, 3, BAD_U0[:5]), {"kernel": "x"}, r"\[NanInf\] xmin must be finite: NaN"),
    ((0.0, np.inf, 3, BAD_U0[:5]), {"kernel": "x"}, r"\[NanInf\] xmax must be finite: inf"),
    ((1.0, 1.0, 3, BAD_U0[:5]), {"kernel": "x"}, r"\[GridMismatch\] xmin must be < xmax"),
    ((0.0, 1.0, 3, BAD_U0[:5]), {"kernel": "x"}, r"\[GridMismatch\] n = 3; the grid needs at least 4 nodes"),
    ((0.0, 1.0, N, BAD_U0[:5]), {"kernel": "x"}, rf"\[GridMismatch\] u0 has 5 values; the grid has n = {N} nodes"),
    ((0.0, 1.0, N, BAD_U0), {"kernel": "x"}, r"\[NanInf\] all values must be finite \(no NaN/Inf\): inf"),
    ((0.0, 1.0, N, MODE), {"kernel": "Heat2"},
     r"\[OutOfDomain\] unknown kernel 'Heat2'; expected heat2\|heat4\|heat6\|drift\|shift"),
]


@pytest.mark.parametrize("args, kw, message", NEW_ERRORS)
def test_construction_checks_in_order(args, kw, message):
    with pytest.raises(QuorvaneError, match="^" + message + "$"):
        AdaptivePI(*args, **kw)


def test_with_arrays_checks_the_tables_after_the_state():
    z = np.zeros(N)
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] n = 3; the grid needs at least 4 nodes$"):
        AdaptivePI.with_arrays(0.0, 1.0, 3, "a", z, z, 0.0, MODE[:3])
    # A table in another form, or of another length, is named with what passes.
    with pytest.raises(QuorvaneError, match=rf"^\[GridMismatch\] a must be a numpy\.ndarray\[float64\] or a sequence "
                                            rf"of n = {N} floats \(one per node\); got str$"):
        AdaptivePI.with_arrays(0.0, 1.0, N, "a", z[:2], z, 0.0, MODE)
    with pytest.raises(QuorvaneError, match=rf"^\[GridMismatch\] b has 2 values; the grid has n = {N} nodes$"):
        AdaptivePI.with_arrays(0.0, 1.0, N, z, z[:2], "c", 0.0, MODE)
    with pytest.raises(QuorvaneError, match=rf"^\[GridMismatch\] c must be a numpy\.ndarray\[float64\] or a sequence "
                                            rf"of n = {N} floats \(one per node\); got float$"):
        AdaptivePI.with_arrays(0.0, 1.0, N, z, z, 800.0, 0.0, MODE)


def test_non_finite_result_is_refused_and_keeps_the_state():
    # Finite data whose neighbour differences overflow in the diffusion step.
    big = np.where(np.arange(N) % 2 == 0, 1.5e308, -1.5e308)
    state = AdaptivePI(0.0, 1.0, N, big)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): (NaN|inf|-inf)$") as e:
        state.evolve(1e-3)
    with pytest.raises(QuorvaneError) as again:
        state.evolve(1e-3)
    assert str(again.value) == str(e.value)


def entering(n, a, b, u0):
    x = np.linspace(0.0, 1.0, n)
    return AdaptivePI.with_arrays(0.0, 1.0, n, np.full(n, a), b(x), np.zeros(n), 0.0, u0(x), boundary="linear")


@pytest.mark.parametrize("u0", [lambda x: np.sin(np.pi * x) + 0.5 * x, lambda x: np.cos(np.pi * x) + 2.0],
                         ids=["sloped", "nearly flat"])
def test_an_answer_that_overflows_is_refused_before_the_first_attempt(u0):
    # b = 400 x under linear: data enter at x = 1 and the far-field problem stretches their end
    # slope by e^(400 t).  sin pi x + x/2 has the slope 1/2 - pi there, and its answer at t = 2
    # passes the largest double by e^90: an overflow.  cos pi x + 2 is flat there to the fourth
    # power of the spacing, and even that slope, stretched by e^800, overflows.  Either is
    # refused before any attempt (no poll of its loop runs), and the state is the one before
    # the call.
    make = lambda: entering(1001, 0.1, lambda x: 400.0 * x, u0)  # noqa: E731
    state = make()
    with watched_polls() as watch:
        with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result overflows: under the linear boundary "):
            state.evolve(2.0)
    assert watch.counts.released + watch.counts.held == 0, watch.counts
    np.testing.assert_array_equal(state.evolve(1e-310), make().evolve(1e-310))
    # t = 0.01 stays far within: taken.
    assert np.isfinite(make().evolve(0.01)).all()


def test_a_step_beyond_the_kernels_limit_is_retried_within_it():
    # b = 1 + 3x grows towards x = 1 where data enter: the shift step takes tau b' <= 0.25 there.
    # Straight data let the controller lengthen its steps past that (0.1 from t = 2 / 100 within
    # two attempts); the refused attempt counts as rejected and later ones stay within the named
    # 0.08333.  Exact: u0 = 1 + 0.01 x is carried along X = (x + 1/3) e^(3 t) - 1/3 (straight
    # data beyond x = 1 are the data's own line).  Measured 6.4e-2 of the answer's size: the
    # first-order step's error on a stretch of e^6 at the default tolerances, which bound each
    # substep's error.
    x = np.linspace(0.0, 1.0, 65)
    t = 2.0
    v = entering(65, 0.0, lambda y: 1.0 + 3.0 * y, lambda y: 1.0 + 0.01 * y).evolve(t)
    want = 1.0 + 0.01 * ((x + 1.0 / 3.0) * np.exp(3.0 * t) - 1.0 / 3.0)
    assert np.abs(v - want).max() <= 0.1 * np.abs(want).max()


def test_sigint_stops_the_adaptive_loop_and_keeps_the_values():
    m = 20001
    u0 = gaussian(m)
    state = AdaptivePI(0.0, 1.0, m, u0, tol_abs=1e-14, tol_rel=1e-12)
    assert_prompt_interrupt(lambda: state.evolve(1.0))
    fresh = AdaptivePI(0.0, 1.0, m, u0, tol_abs=1e-14, tol_rel=1e-12)
    np.testing.assert_array_equal(state.evolve(1e-310), fresh.evolve(1e-310))


def test_length_and_docstrings():
    state = AdaptivePI(0.0, 1.0, 12, np.ones(12))
    assert len(state) == 12
    assert "ConvergenceFailed" in AdaptivePI.evolve.__doc__
    assert not hasattr(state, "values") and not hasattr(state, "order")
