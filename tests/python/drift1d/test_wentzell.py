"""WentzellV8 and GammaFamily: unit heat flow with a dynamic Wentzell
boundary u_t + gamma(t) d_nu u + c u = 0 at the left end."""
import math

import numpy as np
import pytest

from quorvane import GammaFamily, Heat1D, QuorvaneError, WentzellV8
from wentzell_reference import wentzell_reference


# Against the reference with gamma(t) = 1 + t/2, c = 5 from a constant state,
# refined with tau/h^2 fixed (tau = h^2/2): the error halves with h (first
# order).  The reference's own error (2001 against 4001 nodes) is about 2e-8.
def test_error_falls_at_first_order_against_a_method_of_lines_reference():
    c, t = 5.0, 0.2
    xr, ur = wentzell_reference(lambda s: 1.0 + 0.5 * s, c, t, np.ones_like)
    errors = []
    for n in (11, 21, 41, 81):
        h = 1.0 / (n - 1)
        n_steps = round(t / (0.5 * h * h))
        x = np.linspace(0.0, 1.0, n)
        w = WentzellV8.from_family(0.0, 1.0, n, np.ones(n), n_steps, c, GammaFamily.linear(1.0, 0.5))
        errors.append(np.max(np.abs(w.evolve(t) - np.interp(x, xr, ur))))
    orders = [math.log2(a / b) for a, b in zip(errors, errors[1:])]
    assert all(0.85 < p < 1.3 for p in orders), errors
    assert errors[-1] < 2e-3, errors


def bump(x):
    return np.exp(-10.0 * (x - 0.3) ** 2) + 0.5


@pytest.fixture(scope="module")
def bump_references():
    """u0 = bump(x), gamma = 1 + t/2, t = 0.2 on 801 nodes, for a mild (c = 5)
    and a stiff (c = 1e6) reaction; their own errors, against 1601 nodes, are
    3.0e-7 and 1.9e-7."""
    return {c: wentzell_reference(lambda s: 1.0 + 0.5 * s, c, 0.2, bump, n_fine=801) for c in (5.0, 1e6)}


# The bulk hands node 0 the flux of a step whose Dirichlet datum moves with
# node 0, so the error falls at first order with steps proportional to h as
# well as to h^2 (an end-of-step gradient alone stalls at 0.17-0.24 with
# tau = h/2).  Measured: c = 5 (c tau <= 0.1, the trapezoidal reaction),
# tau = h/2 gives 5.5e-3, 2.5e-3, 1.2e-3, 6.0e-4 on 26 ... 201 nodes,
# tau = h^2/2 gives 4.2e-3, 2.1e-3, 1.0e-3.  c = 1e6 (c tau from 50 to 2e4,
# node 0's reaction factor 0): tau = h/2 gives 1.6e-2, 8.3e-3, 4.1e-3,
# 2.0e-3, and tau = h^2/2, where the boundary layer is resolved in time,
# 3.7e-4, 9.2e-5, 2.2e-5 (order 2); a Cayley reaction, flipping node 0's
# sign, stalls at 0.90 ... 0.80 with tau = h/2.
@pytest.mark.parametrize(
    "c, tau_of_h, grids, final, max_order",
    [(5.0, lambda h: 0.5 * h, (26, 51, 101, 201), 7e-4, 1.3),
     (5.0, lambda h: 0.5 * h * h, (26, 51, 101), 1.2e-3, 1.3),
     (1e6, lambda h: 0.5 * h, (26, 51, 101, 201), 2.5e-3, 1.3),
     (1e6, lambda h: 0.5 * h * h, (26, 51, 101), 3e-5, 2.3)],
    ids=["c=5,tau=h/2", "c=5,tau=h^2/2", "c=1e6,tau=h/2", "c=1e6,tau=h^2/2"],
)
def test_first_order_with_steps_proportional_to_h_and_to_h_squared(bump_references, c, tau_of_h, grids, final,
                                                                   max_order):
    xr, ur = bump_references[c]
    errors = []
    for n in grids:
        x = np.linspace(0.0, 1.0, n)
        n_steps = max(1, round(0.2 / tau_of_h(x[1])))
        w = WentzellV8.from_family(0.0, 1.0, n, bump(x), n_steps, c, GammaFamily.linear(1.0, 0.5))
        errors.append(np.max(np.abs(w.evolve(0.2) - np.interp(x, xr, ur))))
    orders = [math.log2(a / b) for a, b in zip(errors, errors[1:])]
    assert all(0.9 < p < max_order for p in orders), errors
    assert errors[-1] < final, errors


# For c = 0 the constant solves the problem, and the step keeps it: the
# flux of a constant is exactly 0, node 0 keeps its value and the nodes next
# to it are stepped in difference form.  1.0 passes the heat step's weights
# without rounding, so it is kept bit for bit; other constants up to the heat
# step's own rounding (an ulp per step), however stiff gamma/h and from steps
# far below h^2 to the longest accepted one, (domain length)^2/16.
@pytest.mark.parametrize("gamma", [0.0, 1.0, 1e6, 1e300])
@pytest.mark.parametrize("t, n_steps", [(1e-2, 1), (1e-2, 10), (1e-12, 3), (0.125, 2)])
def test_constant_is_kept_without_reaction(gamma, t, n_steps):
    w = WentzellV8(0.0, 1.0, 50, np.ones(50), n_steps, 0.0, np.full(n_steps, gamma))
    np.testing.assert_array_equal(w.evolve(t), np.ones(50))
    w = WentzellV8(0.0, 1.0, 50, np.full(50, 1.7), n_steps, 0.0, np.full(n_steps, gamma))
    np.testing.assert_allclose(w.evolve(t), 1.7, rtol=2e-15 * n_steps, atol=0)


# Without reaction and with gamma constant the model conserves
# u(0)/gamma + the integral of u; the step conserves its discrete form
# u0/gamma + h (u_1 + ... + u_{n-2} + u_{n-1}/2) to rounding, for steps far
# below, near and far above h^2 (up to the longest accepted, 1/16 here).
@pytest.mark.parametrize("gamma", [0.5, 1e6])
@pytest.mark.parametrize("tau", [1e-12, 1e-4, 2e-2, 1.0 / 16.0])
def test_boundary_takes_what_the_bulk_gives_up(gamma, tau):
    n = 26
    h = 1.0 / (n - 1)
    x = np.linspace(0.0, 1.0, n)
    u = np.exp(-10.0 * (x - 0.3) ** 2) + 0.5
    total = lambda v: v[0] / gamma + h * (v[1:-1].sum() + 0.5 * v[-1])
    v = WentzellV8(0.0, 1.0, n, u, 50, 0.0, np.full(50, gamma)).evolve(50 * tau)
    assert v[0] != u[0]  # node 0 took part
    assert total(v) == pytest.approx(total(u), rel=1e-14, abs=0)


# No step grows a mode, for any gamma, c >= 0, spacing and accepted step: the
# one-step map (assembled column by column) has spectral radius at most 1
# from steps far below h^2 (where node 0's exchange is resolved only through
# the interpolation across the first cell) to the longest accepted step
# (1/16 on [0, 1]: 1 h^2 on 5 nodes, 39 h^2 on 26), for gamma/h as stiff as
# doubles allow and reactions from none to c tau = 6e10.
@pytest.mark.parametrize("n", [5, 26])
@pytest.mark.parametrize("tau_of_h", [lambda h: 1e-20 * h * h, lambda h: 1e-3 * h * h, lambda h: 0.5 * h * h,
                                      lambda h: 1.6 * h * h, lambda h: 1.0 / 16.0],
                         ids=["1e-20h^2", "1e-3h^2", "h^2/2", "1.6h^2", "longest"])
def test_no_step_grows_a_mode(n, tau_of_h):
    tau = min(tau_of_h(1.0 / (n - 1)), 1.0 / 16.0)
    for gamma in (0.0, 1.0, 1e6, 1e300):
        for c in (0.0, 1e4, 1e12):
            step = np.column_stack([WentzellV8(0.0, 1.0, n, e, 1, c, [gamma]).evolve(tau) for e in np.eye(n)])
            assert max(abs(np.linalg.eigvals(step))) <= 1.0 + 1e-12, (gamma, c)


# The model keeps a state within the bounds of its data (maximum principle);
# on a grid that resolves these data the steps do too, at extreme accepted
# steps, gamma and c.  Node 0 never changes sign: its reaction is damped by
# max(0, (1 - c tau/2)/(1 + c tau/2)), never by a negative factor.  (The
# bulk's interpolation can dip below 0 by 3e-7 at the longest step with a
# stiff reaction, so its sign is checked only for c tau < 1.)
@pytest.mark.parametrize("tau", [1e-12, 1e-3 / 25, 0.02, 1.0 / 16.0])
@pytest.mark.parametrize("gamma, c", [(1e6, 0.0), (1e6, 1e6), (1.0, 5.0), (1e300, 0.0), (0.0, 1e6), (1.0, 1e12)])
def test_state_stays_within_the_data_bounds(tau, gamma, c):
    x = np.linspace(0.0, 1.0, 26)
    u0 = np.exp(-10.0 * (x - 0.3) ** 2) + 0.5
    w = WentzellV8(0.0, 1.0, 26, u0, 20, c, np.full(20, gamma))
    for _ in range(5):
        v = w.evolve(20 * tau)
        assert np.abs(v).max() <= u0.max() * (1.0 + 1e-12)
        assert v[0] >= 0.0
        if c * tau < 1.0:
            assert v.min() >= 0.0


# With gamma = 0 node 0 decouples: u0' = -c u0, stepped by the Cayley factor
# (1 - c tau/2)/(1 + c tau/2) per step, within O(tau^2) of exp(-c t).
def test_node0_decays_as_its_boundary_equation_says():
    c, t, n_steps = 5.0, 0.2, 100
    w = WentzellV8(0.0, 1.0, 30, np.full(30, 2.0), n_steps, c, np.zeros(n_steps))
    v = w.evolve(t)
    tau = t / n_steps
    cayley = ((1.0 - 0.5 * c * tau) / (1.0 + 0.5 * c * tau)) ** n_steps
    assert v[0] == pytest.approx(2.0 * cayley, rel=1e-13)
    assert v[0] == pytest.approx(2.0 * math.exp(-c * t), rel=1e-4)
    # One step from a constant: node 0 follows its Cayley step, and the bulk
    # follows the falling datum near it (between the old and the new value,
    # falling less with distance), while nodes beyond the step's reach (here
    # 2 sqrt(3 tau)/h ~ 2.3 cells plus the septic stencil) keep the constant.
    tau1 = 1e-3
    w1 = WentzellV8(0.0, 1.0, 30, np.full(30, 2.0), 1, c, [0.0])
    v1 = w1.evolve(tau1)
    assert v1[0] == pytest.approx(2.0 * (1.0 - 0.5 * c * tau1) / (1.0 + 0.5 * c * tau1), rel=1e-15)
    assert np.all(np.diff(v1[:4]) > 0.0) and v1[0] < v1[3] < 2.0
    np.testing.assert_array_equal(v1[9:], 2.0)


# With gamma = 0 one step multiplies node 0 by the Cayley factor while it is
# >= 0 (c tau <= 2) and by 0 beyond, where exp(-c tau) < 0.14: never by a
# factor near -1, which would flip node 0's sign at every step without decay.
@pytest.mark.parametrize("z", [0.01, 1.0, 2.0, 2.5, 50.0, 1e8])
def test_node0_reaction_factor_stays_in_zero_to_one(z):
    tau = 1.0 / 32.0
    v = WentzellV8(0.0, 1.0, 30, np.full(30, 2.0), 1, z / tau, [0.0]).evolve(tau)
    assert v[0] == pytest.approx(2.0 * max(0.0, (1.0 - 0.5 * z) / (1.0 + 0.5 * z)), rel=1e-14, abs=1e-15)


ROUGH_X = np.linspace(0.0, 1.0, 41)
ROUGH_U0 = np.cos(3.0 * ROUGH_X) + 0.3 * np.sin(17.0 * ROUGH_X)


# A step much longer than the domain's diffusion time is refused: the bulk
# step would keep most of the state's deviation from node 0 while node 0
# relaxes at once (a stiff reaction), which would take max|u| to 1.7 max|u0|
# at tau = 100 (2.5 max|u0| with the sign flips of a Cayley step).  The
# message names the step count that passes; the state is unchanged.  With
# that count every step stays within max|u0| and the state decays to the
# true solution's ~0 (a Cayley step would keep node 0 flipping at
# |u| ~ 0.95 through all 1600 steps).
@pytest.mark.parametrize("c, t, named, final", [(1e6, 100.0, 1600, 1e-80), (5.0, 10.0, 160, 1e-7)])
def test_stiff_reaction_steps_refused_then_bounded_and_decaying(c, t, named, final):
    bound = np.abs(ROUGH_U0).max() * (1.0 + 1e-12)
    w = WentzellV8(0.0, 1.0, 41, ROUGH_U0, 1, c, [1.0])
    with pytest.raises(QuorvaneError) as info:
        w.evolve(t)
    tau_text = f"{t:.3e}".replace("e+0", "e")
    assert info.value.args == (
        f"[CflViolated] CFL violated for dynamic Wentzell step: tau = {tau_text}, dx² = 6.250e-4, ‖a‖_∞ = 1.000e0 "
        f"(need 2·sqrt(tau·‖a‖_∞)/dx <= 20); n_steps >= {named} passes for t = {t:g}",)
    fresh = WentzellV8(0.0, 1.0, 41, ROUGH_U0, 1, c, [1.0])
    np.testing.assert_array_equal(w.evolve(1e-3), fresh.evolve(1e-3))
    passing = WentzellV8(0.0, 1.0, 41, ROUGH_U0, 1, c, [1.0])
    for _ in range(named):
        v = passing.evolve(t / named)
        assert np.abs(v).max() <= bound
    assert np.abs(v).max() < final
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] .*; n_steps >= 2 passes"):
        WentzellV8(0.0, 1.0, 41, ROUGH_U0, 1, c, [1.0]).evolve(t / (named - 1))


# Maximum principle over reactions from none to stiff and steps over eight
# decades: up to the longest accepted step (1/16 here) no step raises max|u|
# above max|u0|; the longer steps, which would reach 1.2 ... 2.5 max|u0| for
# c > 0, are refused before anything changes.
@pytest.mark.parametrize("c", [0.0, 1.0, 5.0, 1e3, 1e6])
@pytest.mark.parametrize("tau", [1e-6, 1e-4, 1e-2, 1.0 / 16.0, 10.0, 100.0])
@pytest.mark.parametrize("gamma", [0.0, 1.0])
def test_no_step_raises_the_maximum(c, tau, gamma):
    bound = np.abs(ROUGH_U0).max() * (1.0 + 1e-12)
    w = WentzellV8(0.0, 1.0, 41, ROUGH_U0, 4, c, np.full(4, gamma))
    if tau > 1.0 / 16.0:
        with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] "):
            w.evolve(4 * tau)
        return
    for _ in range(12):
        assert np.abs(w.evolve(4 * tau)).max() <= bound


# The bulk is the unit heat step: every node whose rule samples nothing
# within four nodes of the left end equals Heat1D's step bit for bit
# (2 sqrt(3 tau) ~ 0.11 here, about 5.4 h, so nodes >= 10 are far enough).
# Nearer nodes see node 0's value as the boundary value instead of a mirror.
def test_bulk_equals_heat1d_away_from_the_boundary():
    n = 50
    x = np.linspace(0.0, 1.0, n)
    u0 = np.cos(3.0 * x) + x
    w = WentzellV8(0.0, 1.0, n, u0, 1, 2.0, [0.7])
    h = Heat1D(0.0, 1.0, n, u0)
    v = w.evolve(1e-3)
    h.evolve(1e-3, 1)
    np.testing.assert_array_equal(v[10:], h.values()[10:])
    assert not np.array_equal(v[1:4], h.values()[1:4])


def test_state_advances_and_schedule_is_reused():
    rng = np.random.default_rng(5)
    u0 = rng.random(12)
    sched = [0.3, 0.1, 0.0]
    a = WentzellV8(0.0, 2.0, 12, u0, 3, 1.0, sched)
    first = a.evolve(0.01)
    second = a.evolve(0.02, t_offset=5.0)  # a schedule ignores t_offset
    b = WentzellV8(0.0, 2.0, 12, first, 3, 1.0, np.array(sched))
    np.testing.assert_array_equal(b.evolve(0.02), second)
    assert (a.size(), a.n_steps()) == (12, 3)


# from_family expands gamma at t_k = k (t / n_steps) + t_offset in f64 in that
# form, and then steps exactly like the constructor with that schedule.
@pytest.mark.parametrize(
    "family, gamma",
    [
        (GammaFamily.constant(0.3), lambda s: 0.3),
        (GammaFamily.linear(0.5, 0.1), lambda s: s * 0.1 + 0.5),
        (GammaFamily.linear(-0.0, 5.0), lambda s: s * 5.0 + -0.0),
        (GammaFamily.exponential(-2.0), lambda s: math.exp(s * -2.0)),
    ],
    ids=["constant", "linear", "linear-minus-zero", "exponential"],
)
@pytest.mark.parametrize("t, t_offset", [(0.03, 0.0), (0.07, 1.25)])
def test_from_family_equals_the_sampled_schedule(family, gamma, t, t_offset):
    n_steps = 7
    x = np.linspace(-1.0, 1.0, 20)
    u0 = np.exp(-x * x)
    tau = t / n_steps
    sched = [gamma(k * tau + t_offset) for k in range(n_steps)]
    fam = WentzellV8.from_family(-1.0, 1.0, 20, u0, n_steps, 0.5, family)
    ref = WentzellV8(-1.0, 1.0, 20, u0, n_steps, 0.5, sched)
    np.testing.assert_array_equal(fam.evolve(t, t_offset), ref.evolve(t))
    assert (fam.size(), fam.n_steps()) == (20, n_steps)


EXPANDED = "the family gives a gamma that is not finite and >= 0"


# Every expanded value must be finite and >= 0; the first bad one (in step
# order) is reported and the state is kept.
@pytest.mark.parametrize(
    "family, t, t_offset, message",
    [
        (GammaFamily.linear(0.5, -1.0), 1.0, 0.0, f"[OutOfDomain] {EXPANDED}"),
        (GammaFamily.exponential(1.0), 1.0, 1000.0, f"[NanInf] {EXPANDED}: inf"),
        (GammaFamily.linear(0.5, 1.0), 1e-3, math.nan, f"[NanInf] {EXPANDED}: NaN"),
        (GammaFamily.exponential(1.0), 1e-3, math.nan, f"[NanInf] {EXPANDED}: NaN"),
    ],
    ids=["negative", "overflow", "nan-offset-linear", "nan-offset-exponential"],
)
def test_expanded_family_refusals(family, t, t_offset, message):
    u0 = np.linspace(0.0, 1.0, 8)
    w = WentzellV8.from_family(0.0, 1.0, 8, u0, 4, 0.0, family)
    with pytest.raises(QuorvaneError) as info:
        w.evolve(t, t_offset)
    assert info.value.args == (message,)
    # The state is unchanged: the next valid call starts from u0.
    ref = WentzellV8.from_family(0.0, 1.0, 8, u0, 4, 0.0, family)
    np.testing.assert_array_equal(w.evolve(1e-3), ref.evolve(1e-3))


def test_nan_offset_is_unused_by_a_constant_family_and_a_schedule():
    u0 = np.linspace(0.0, 1.0, 8)
    a = WentzellV8.from_family(0.0, 1.0, 8, u0, 2, 0.0, GammaFamily.constant(0.2))
    b = WentzellV8(0.0, 1.0, 8, u0, 2, 0.0, [0.2, 0.2])
    np.testing.assert_array_equal(a.evolve(1e-3, math.nan), b.evolve(1e-3, math.nan))


@pytest.mark.parametrize("t", [0.0, -0.0, -1.0, math.nan, math.inf])
def test_evolve_time_must_be_positive(t):
    w = WentzellV8(0.0, 1.0, 8, np.ones(8), 1, 0.0, [1.0])
    with pytest.raises(QuorvaneError) as info:
        w.evolve(t)
    assert info.value.args == ("[OutOfDomain] t must be finite and > 0",)


GOOD = dict(domain_lo=0.0, domain_hi=1.0, n_grid=4, u0=[0.0] * 4, n_steps=2, c_reaction=0.0,
            gamma_schedule=[0.1, 0.2])


# The constructor's checks in their order: each case also breaks every later
# check, so the message shows which one runs first.
@pytest.mark.parametrize(
    "changes, message",
    [
        ({"u0": [0.0, math.nan, 0.0], "c_reaction": -1.0}, "[NanInf] u0 contains NaN or Inf: NaN"),
        ({"c_reaction": -1.0, "n_steps": 0}, "[GridMismatch] c_reaction must be finite and >= 0"),
        ({"c_reaction": math.nan}, "[NanInf] c_reaction must be finite and >= 0: NaN"),
        ({"n_steps": 0, "gamma_schedule": [], "n_grid": 3}, "[OutOfDomain] n_steps must be >= 1"),
        ({"gamma_schedule": [0.1, 0.2, 0.3], "u0": [0.0] * 5},
         "[OutOfDomain] gamma_schedule has 3 values; n_steps = 2 takes one per step"),
        ({"gamma_schedule": [0.1, math.nan], "n_grid": 3}, "[NanInf] gamma_schedule contains NaN or Inf: NaN"),
        ({"gamma_schedule": [-1.0, math.nan]}, "[OutOfDomain] gamma_schedule values must be >= 0"),
        ({"domain_lo": math.inf, "domain_hi": math.nan}, "[NanInf] xmin must be finite: inf"),
        ({"domain_hi": -math.inf}, "[NanInf] xmax must be finite: -inf"),
        ({"domain_lo": 1.0, "n_grid": 3}, "[GridMismatch] xmin must be < xmax"),
        ({"n_grid": 3, "u0": [0.0] * 3}, "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ({"u0": [0.0] * 5}, "[GridMismatch] u0 has 5 values; the grid has n_grid = 4 nodes"),
    ],
    ids=["u0", "c-negative", "c-nan", "n_steps", "schedule-length", "schedule-nan", "schedule-negative",
         "lo", "hi", "interval", "n_grid", "u0-length"],
)
def test_constructor_messages(changes, message):
    kwargs = {**GOOD, **changes}
    with pytest.raises(QuorvaneError) as info:
        WentzellV8(**kwargs)
    assert info.value.args == (message,)
    # from_family runs the same checks without the schedule rows.
    if "schedule" not in message:
        fam = {k: v for k, v in kwargs.items() if k != "gamma_schedule"}
        with pytest.raises(QuorvaneError) as info:
            WentzellV8.from_family(**fam, family=GammaFamily.constant(1.0))
        assert info.value.args == (message,)


def test_accepted_edge_values_and_conversion_errors():
    WentzellV8(**{**GOOD, "c_reaction": -0.0, "gamma_schedule": [-0.0, 0.0]})
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n_grid = 4 floats \(one "
                                        r"per node\); got str$"):
        WentzellV8(**{**GOOD, "u0": "abc"})
    with pytest.raises(TypeError, match=r"^gamma_schedule must be a numpy.ndarray\[float64\] or a sequence of n_steps = 2 "
                                        r"floats \(one per step\); got str$"):
        WentzellV8(**{**GOOD, "gamma_schedule": "abc"})
    fam = {k: v for k, v in GOOD.items() if k != "gamma_schedule"}
    with pytest.raises(TypeError):
        WentzellV8.from_family(**{**fam, "u0": [math.nan] * 4}, family=object())  # type before values
    w = WentzellV8.from_family(**fam, family=GammaFamily.exponential(0.0))
    assert type(w) is WentzellV8


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: GammaFamily.constant(-1e-300), "GammaFamily.constant: c must be finite and >= 0"),
        (lambda: GammaFamily.constant(math.inf), "GammaFamily.constant: c must be finite and >= 0"),
        (lambda: GammaFamily.linear(-1.0, 0.0), "GammaFamily.linear: a must be finite and >= 0; b finite"),
        (lambda: GammaFamily.linear(0.0, math.nan), "GammaFamily.linear: a must be finite and >= 0; b finite"),
        (lambda: GammaFamily.exponential(math.inf), "GammaFamily.exponential: rate must be finite"),
    ],
    ids=["constant-negative", "constant-inf", "linear-a", "linear-b", "exponential-inf"],
)
def test_gamma_family_refusals(make, message):
    with pytest.raises(QuorvaneError) as info:
        make()
    assert info.value.args == (f"[OutOfDomain] {message}",)


def test_gamma_family_has_no_constructor():
    with pytest.raises(TypeError):
        GammaFamily()
    GammaFamily.constant(-0.0)
    GammaFamily.linear(-0.0, -5.0)
    assert not GammaFamily.__doc__.startswith("GammaFamily(")


# A reaction c*tau beyond the doubles' range takes its limit: node 0 becomes
# 0 (the factor max(0, (1 - z/2)/(1 + z/2)) at z = inf, and below rounding
# at z = 5e306), and the state stays finite and within the data's bounds.  (A finite gamma never overflows the solve either: exp(709.5)
# gives a finite state, bounded by the data.)
@pytest.mark.parametrize("hi, tau", [(1e4, 10.0), (1.0, 0.05)], ids=["c*tau=inf", "c*tau=5e306"])
def test_a_reaction_beyond_the_double_range_takes_its_limit(hi, tau):
    u0 = 1.0 + np.linspace(0.0, 1.0, 8)
    v = WentzellV8(0.0, hi, 8, u0, 1, 1e308, [1.0]).evolve(tau)
    assert v[0] == 0.0
    assert np.all(np.isfinite(v)) and v.min() >= 0.0 and v.max() <= u0.max()
    stiff = WentzellV8.from_family(0.0, 1.0, 8, u0 - 1.0, 2, 0.0, GammaFamily.exponential(1.0)).evolve(1e-3, 709.5)
    assert np.all(np.isfinite(stiff)) and np.abs(stiff).max() <= 1.0
