"""TtEvolver: separable diffusion, drift and reaction on tensor-train states."""
import math

import numpy as np
import pytest

from quorvane import QuorvaneError, TtEvolver, TtState
from tt_reference import full, mode

INF = float("inf")
NAN = float("nan")


def evolver(a, b=None, c=0.0, lo=None, hi=None, eps=1e-12):
    d = len(a)
    return TtEvolver(a, [0.0] * d if b is None else b, c, [0.0] * d if lo is None else lo,
                     [1.0] * d if hi is None else hi, eps)


def random_state(dims, seed=0):
    rng = np.random.default_rng(seed)
    return TtState([rng.standard_normal(n) for n in dims])


@pytest.mark.parametrize(
    "args, message",
    [
        (([], [], 0.0, [], [], 1e-12), "[GridMismatch] TtEvolver: axis list is empty"),
        (([1.0], [0.0], NAN, [0.0], [1.0], 1e-12), "[NanInf] TtEvolver: c or eps_round is non-finite"),
        (([1.0], [0.0], 0.0, [0.0], [1.0], INF), "[NanInf] TtEvolver: c or eps_round is non-finite"),
        (([1.0, -0.5], [0.0, 0.0], 0.0, [0.0, 0.0], [1.0, 1.0], 1e-12), "[NanInf] TtEvolver: a[1] must be finite >= 0"),
        (([1.0, INF], [0.0, 0.0], 0.0, [0.0, 0.0], [1.0, 1.0], 1e-12), "[NanInf] TtEvolver: a[1] must be finite >= 0"),
        (([1.0], [NAN], 0.0, [0.0], [1.0], 1e-12), "[NanInf] TtEvolver: b[0] is non-finite"),
        (([1.0], [0.0], 0.0, [0.0], [0.0], 1e-12), "[NanInf] TtEvolver: domain[0] invalid"),
        (([1.0, 1.0], [0.0, 0.0], 0.0, [0.0, 0.0], [1.0, NAN], 1e-12), "[NanInf] TtEvolver: domain[1] invalid"),
        # Lengths that do not fit a are refused instead of failing inside.
        # The refusal names the list and both lengths.
        (([1.0, 1.0], [0.0], 0.0, [0.0, 0.0], [1.0, 1.0], 1e-12),
         "[GridMismatch] TtEvolver: b has 1 value; a has 2 (one per axis)"),
        (([1.0, 1.0], [0.0, 0.0, 0.0], 0.0, [0.0, 0.0], [1.0, 1.0], 1e-12),
         "[GridMismatch] TtEvolver: b has 3 values; a has 2 (one per axis)"),
        (([1.0, 1.0], [0.0, 0.0], 0.0, [0.0], [1.0, 1.0], 1e-12),
         "[GridMismatch] TtEvolver: dom_min has 1 value; a has 2 (one per axis)"),
        (([1.0, 1.0], [0.0, 0.0], 0.0, [0.0, 0.0, 0.0], [1.0, 1.0, 1.0], 1e-12),
         "[GridMismatch] TtEvolver: dom_min has 3 values; a has 2 (one per axis)"),
        (([1.0, 1.0], [0.0, 0.0], 0.0, [0.0, 0.0, 0.0], [1.0], 1e-12),
         "[GridMismatch] TtEvolver: dom_max has 1 value; a has 2 (one per axis)"),
    ],
    ids=["empty", "nan-c", "inf-eps", "negative-a", "inf-a", "nan-b", "empty-domain", "nan-hi",
         "short-b", "long-b", "short-dom-min", "long-domain", "short-dom-max"],
)
def test_constructor_refusals(args, message):
    with pytest.raises(QuorvaneError) as info:
        TtEvolver(*args)
    assert info.value.args == (message,)


def test_constructor_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="argument 'b'"):
        TtEvolver([1.0], "x", 0.0, [0.0], [1.0], 1e-12)
    with pytest.raises(TypeError, match="argument 'eps_round'"):
        TtEvolver([1.0], [0.0], 0.0, [0.0], [1.0], "x")


def test_surplus_upper_bound_and_negative_zero_are_accepted():
    ev = TtEvolver([-0.0], [0.0], 0.0, [0.0], [1.0, 5.0], -1.0)
    assert ev.ndim() == 1


@pytest.mark.parametrize(
    "t_final, n_steps, message",
    [
        (-1.0, 0, "[OutOfDomain] TtEvolver.evolve: n_steps must be >= 1"),
        (-1.0, 1, "[OutOfDomain] TtEvolver.evolve: t_final must be finite >= 0"),
        (NAN, 1, "[OutOfDomain] TtEvolver.evolve: t_final must be finite >= 0"),
        (INF, 1, "[OutOfDomain] TtEvolver.evolve: t_final must be finite >= 0"),
        # 1 + c tau = 0 would erase the state, below 0 flip it.
        (0.5, 1, "[OutOfDomain] TtEvolver.evolve: reaction factor 1 + c*tau must be > 0"),
        (1.0, 1, "[OutOfDomain] TtEvolver.evolve: reaction factor 1 + c*tau must be > 0"),
    ],
    ids=["steps-before-time", "negative-time", "nan-time", "inf-time", "zero-factor", "negative-factor"],
)
def test_evolve_refusals_leave_the_state_unchanged(t_final, n_steps, message):
    ev = evolver([1.0, 0.5], b=[0.3, 0.0], c=-2.0)
    s = random_state((6, 5))
    before = full(s)
    with pytest.raises(QuorvaneError) as info:
        ev.evolve(s, t_final, n_steps)
    assert info.value.args == (message,)
    np.testing.assert_array_equal(full(s), before)


def test_evolve_refuses_other_ndim_and_other_types():
    ev = evolver([1.0, 1.0])
    with pytest.raises(QuorvaneError) as info:
        ev.evolve(random_state((4, 4, 4)), 0.1, 1)
    assert info.value.args == ("[OutOfDomain] TtEvolver.evolve: state has 3 axes; this evolver takes 2",)
    with pytest.raises(QuorvaneError) as info:
        ev.evolve(random_state((4,)), 0.1, 1)
    assert info.value.args == ("[OutOfDomain] TtEvolver.evolve: state has 1 axis; this evolver takes 2",)
    with pytest.raises(TypeError, match="argument 'state'"):
        ev.evolve([np.ones(4), np.ones(4)], 0.1, 1)
    with pytest.raises(OverflowError):
        ev.evolve(random_state((4, 4)), 0.1, -1)


def test_mass_is_kept_times_reaction_factor():
    # The interpolation weights sum to one at every fraction, so on the
    # periodic grid every factor keeps the sum of the values.
    dims = (9, 7, 6)
    s = random_state(dims, seed=3)
    ones = [np.ones(n) for n in dims]
    m0 = s.inner_separable(ones)
    c, t, n = -0.7, 0.9, 6
    evolver([0.013, 0.002, 0.03], b=[0.11, -0.27, 0.05], c=c).evolve(s, t, n)
    assert s.inner_separable(ones) == pytest.approx(m0 * (1.0 + c * t / n) ** n, rel=1e-13)
    assert s.peak_rank() == 1  # one-axis factors never raise a rank


def test_spread_of_two_cells_averages_exact_neighbours_with_wrap():
    n = 8
    h = 1.0 / (n - 1)
    f = np.arange(1.0, n + 1) ** 2
    s = TtState([f, np.ones(3)])
    # a = 1, b = 0: 2 sqrt(tau) = 2h.
    evolver([1.0, 0.0]).evolve(s, h * h, 1)
    expected = 0.5 * f + 0.25 * np.roll(f, -2) + 0.25 * np.roll(f, 2)
    np.testing.assert_allclose(full(s)[:, 0], expected, rtol=1e-14)


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["forward", "backward"])
def test_drift_of_one_cell_translates_by_one_cell(sign):
    # Generator b d/dx: u(t, x) = f(x + b t); b tau = +-h moves the values one
    # node against / with the axis direction.
    n = 7
    h = 2.0 / (n - 1)
    f = np.array([0.0, 1.0, 3.0, -2.0, 5.0, 4.0, 0.5])
    s = TtState([np.ones(2), f])
    TtEvolver([0.0, 0.0], [0.0, sign * h / 0.5], 0.0, [0.0, -1.0], [1.0, 1.0], 1e-12).evolve(s, 0.5, 1)
    np.testing.assert_allclose(full(s)[0], np.roll(f, -int(sign)), rtol=1e-14, atol=1e-15)


def test_zero_time_leaves_the_array_unchanged():
    s = random_state((5, 6, 4), seed=9)
    before = full(s)
    evolver([1.0, 2.0, 0.5], b=[1.0, -1.0, 0.3], c=3.0).evolve(s, 0.0, 3)
    np.testing.assert_allclose(full(s), before, rtol=1e-14, atol=1e-15 * np.abs(before).max())


def test_fourier_modes_take_the_exact_factor_of_whole_cell_shifts():
    # On mode e^{i w x} a step with drift d and spread s (whole cells, so no
    # interpolation) multiplies by e^{i w d} (1/2 + 1/2 cos(w s)).
    n0, n1, k0, k1, steps = 12, 10, 2, 3, 5
    h0, h1 = 1.0 / (n0 - 1), 3.0 / (n1 - 1)
    tau = 0.01
    a = [(h0 / 2.0) ** 2 / tau, (2.0 * h1 / 2.0) ** 2 / tau]  # spreads h0 and 2 h1
    b = [0.0, h1 / tau]                                        # drift of one cell on axis 1
    s = TtState([mode(n0, k0), mode(n1, k1)])
    TtEvolver(a, b, 0.0, [0.0, 0.0], [1.0, 3.0], 1e-12).evolve(s, steps * tau, steps)
    w0, w1 = 2 * np.pi * k0 / n0, 2 * np.pi * k1 / n1
    g0 = (0.5 + 0.5 * np.cos(w0 * 1)) ** steps
    g1 = (0.5 + 0.5 * np.cos(w1 * 2)) ** steps
    j0, j1 = np.arange(n0), np.arange(n1)
    expected = g0 * g1 * np.outer(np.cos(w0 * j0), np.cos(w1 * (j1 + steps)))
    np.testing.assert_allclose(full(s), expected, atol=1e-14)


def test_heat_mode_converges_at_first_order():
    # exp(t a d^2) multiplies a smooth mode by exp(-a w^2 t); the Chernoff
    # product approaches it with an error proportional to tau.
    n, k, a, t = 64, 1, 0.01, 1.0
    L = 1.0 * n / (n - 1)  # period of the n-point grid on [0, 1]
    w = 2 * np.pi * k / L
    errors = []
    for steps in (8, 16, 32):
        s = TtState([mode(n, k)])
        evolver([a]).evolve(s, t, steps)
        errors.append(np.abs(full(s) - math.exp(-a * w * w * t) * mode(n, k)).max())
    assert 1.8 < errors[0] / errors[1] < 2.2 and 1.8 < errors[1] / errors[2] < 2.2


def mode_amplitude(n, k, a, t, steps):
    """The amplitude of cos(2 pi k j/n) after evolving it alone on n points of period 1."""
    s = TtState([mode(n, k)])
    TtEvolver([a], [0.0], 0.0, [0.0], [(n - 1) / n], 1e-12).evolve(s, t, steps)
    return s.inner_separable([mode(n, k)]) / (n / 2)


@pytest.mark.parametrize("steps", [10, 40, 160])
def test_a_mode_with_a_k2_tau_at_a_multiple_of_pi_squared_is_not_damped(steps):
    # cos(16 pi x): a k^2 tau = 158, 39.5, 9.87 = (m pi)^2 with shifts of whole periods of the
    # mode, so every step multiplies it by 1 where the equation gives exp(-1579) over the run.
    assert mode_amplitude(64, 8, 1.0, 0.625, steps) == pytest.approx(1.0, abs=1e-12)
    assert abs(mode_amplitude(64, 8, 1.0, 0.625, 4 * 160)) < 1e-25  # a k^2 tau = 2.47


def test_a_mode_follows_the_equation_once_a_k2_tau_is_small():
    # cos(6 pi x), a = 1, t = 0.05: exact amplitude exp(-z t / tau), z = a k^2 tau; per step
    # cos(sqrt z)^2 = exp(-z - z^2/6 - ...), so log(exact / computed) is about (a k^2 t) z / 6
    # while that term dominates the interpolation's own damping, which does not shrink with tau.
    k2t = (6 * math.pi) ** 2 * 0.05
    for steps in (40, 160):
        z = k2t / steps
        gap = math.log(math.exp(-k2t) / mode_amplitude(64, 3, 1.0, 0.05, steps))
        assert gap == pytest.approx(k2t * z / 6, rel=0.2), steps


def test_state_carries_over_between_evolves():
    s1, s2 = random_state((6, 5), seed=4), random_state((6, 5), seed=4)
    ev = evolver([0.01, 0.02], b=[0.1, 0.0], c=0.5)
    ev.evolve(s1, 0.2, 2)
    ev.evolve(s1, 0.2, 2)
    ev.evolve(s2, 0.4, 4)
    np.testing.assert_allclose(full(s1), full(s2), rtol=1e-13)

