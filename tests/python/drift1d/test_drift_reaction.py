"""DriftReaction1D and DriftReaction4th1D against characteristic solutions, their orders,
schedules and argument contracts."""
import math
import re

import numpy as np
import pytest

from quorvane import DriftReaction1D, DriftReaction4th1D, QuorvaneError


def periodic_grid(n):
    h = 2 * np.pi / n
    return h * np.arange(n), (n - 1) * h


def raises(text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == text


# ---- DriftReaction1D: mathematics ------------------------------------------------------


@pytest.mark.parametrize("b, c", [(0.5, 0.0), (-1.3, 0.4), (2.0, -0.7)])
def test_constant_coefficients_transport_and_scale_exactly(b, c):
    # u_t = b u_x + c u: u(x, t) = u0(x + b t) e^{c t}; the characteristic of a constant
    # drift is exact, leaving the septic Hermite interpolation error (~1e-10 at 128 nodes).
    n, t = 128, 0.8
    x, xmax = periodic_grid(n)

    def u0(y):
        return np.sin(y) + 0.5 * np.cos(2 * y)

    s = DriftReaction1D(0.0, xmax, n, u0(x), b=b, c=c, boundary="periodic")
    s.evolve(t, 16)
    np.testing.assert_allclose(s.values(), u0(x + b * t) * np.exp(c * t), rtol=0, atol=1e-8)


def test_variable_coefficients_converge_at_second_order():
    # b = -x/2, c = 0.3 x^2: u = u0(x e^{-t/2}) exp(0.3 x^2 (1 - e^{-t})).  The data spread
    # apart from x = 0, whose nearest feet the two-node rule samples: an O(h^2) error there
    # (4.8e-5 on 801 nodes) that 3201 nodes keep below the time error for 10 to 40 steps.
    n, t = 3201, 1.0
    x = np.linspace(-3.0, 3.0, n)
    u0 = np.exp(-2 * x**2)
    exact = np.exp(-2 * (x * np.exp(-t / 2)) ** 2) * np.exp(0.3 * x**2 * (1 - np.exp(-t)))
    errors = []
    for steps in (10, 20, 40):
        s = DriftReaction1D.with_arrays(-3.0, 3.0, n, -0.5 * x, 0.3 * x**2, 2.7, u0)
        s.evolve(t, steps)
        errors.append(np.abs(s.values() - exact).max())
    for coarse, fine in zip(errors, errors[1:]):
        assert 3.6 < coarse / fine < 4.4


def test_reaction_alone_scales_by_exp_ct():
    u = np.linspace(1.0, 2.0, 16)
    s = DriftReaction1D(0.0, 1.0, 16, u, b=0.0, c=-0.9)
    s.evolve(0.5, 7)
    np.testing.assert_allclose(s.values(), u * np.exp(-0.45), rtol=1e-13)


@pytest.mark.parametrize("t", [0.0, -0.0])
def test_zero_time_keeps_the_values(t):
    u = np.cos(np.linspace(0.0, 3.0, 12))
    s = DriftReaction1D(0.0, 1.0, 12, u, b=3.0, c=2.0)
    s.evolve(t, 5)
    np.testing.assert_allclose(s.values(), u, rtol=1e-13, atol=1e-15)


# ---- DriftReaction1D: contracts -------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((0.0, 1.0, 2, [1.0, float("nan")]), {}, "[NanInf] u0 contains NaN or Inf: NaN"),
        ((0.0, 1.0, 3, [1.0] * 3), {"b": float("nan")}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 4, [1.0] * 4), {"b": float("nan")}, "[NanInf] b must be finite: NaN"),
        ((0.0, 1.0, 4, [1.0] * 4), {"c": -float("inf")}, "[NanInf] c must be finite: -inf"),
        # Refused where the kernel is built: before the length of u0.
        ((0.0, 1.0, 4, [1.0] * 5), {"b": float("inf")}, "[NanInf] b must be finite: inf"),
        ((0.0, 1.0, 4, [1.0] * 5), {}, "[GridMismatch] u0 has 5 values; the grid has n = 4 nodes"),
    ],
)
def test_construction_errors(args, kwargs, text):
    raises(text, DriftReaction1D, *args, **kwargs)


@pytest.mark.parametrize("t", [1.0, -1.0])
def test_n_steps_is_checked_before_t(t):
    s = DriftReaction1D(0.0, 1.0, 8, np.ones(8))
    raises("[OutOfDomain] n_steps must be >= 1", s.evolve, t, 0)


@pytest.mark.parametrize(
    "change, text",
    [
        ({"b": np.ones(7), "xmin": 2.0}, "[GridMismatch] b has 7 values; the grid has n = 8 nodes"),
        ({"c": [0.0] * 7 + [float("nan")]}, "[NanInf] c contains NaN or Inf"),
        ({"u0": [float("inf")] * 8, "b": "no"}, "[NanInf] u0 contains NaN or Inf: inf"),
        ({"xmin": 2.0}, "[GridMismatch] xmin must be < xmax"),
    ],
)
def test_with_arrays_errors(change, text):
    args = dict(xmin=0.0, xmax=1.0, n=8, b=np.zeros(8), c=np.zeros(8), c_norm_bound=0.0, u0=np.ones(8))
    args.update(change)
    raises(text, DriftReaction1D.with_arrays, **args)


def test_with_constant_arrays_match_the_constructor_and_any_bound_is_kept():
    n = 40
    u = np.exp(-10 * (np.linspace(0, 1, n) - 0.5) ** 2)
    ref = DriftReaction1D(0.0, 1.0, n, u, b=0.3, c=-0.2)
    ref.evolve(0.4, 9)
    s = DriftReaction1D.with_arrays(0.0, 1.0, n, np.full(n, 0.3), np.full(n, -0.2), -1.0, u)
    s.evolve(0.4, 9)
    np.testing.assert_allclose(s.values(), ref.values(), rtol=0, atol=1e-14)


def test_one_segment_schedule_equals_evolve_bit_for_bit():
    rng = np.random.default_rng(20)
    u = rng.standard_normal(24)
    ref = DriftReaction1D(0.0, 1.0, 24, u, b=0.5, c=0.3)
    ref.evolve(1.0, 10)
    s = DriftReaction1D(0.0, 1.0, 24, u, b=-2.0, c=1.0)
    s.evolve_with_time_schedule(1.0, 10, [0.5], c=0.3)
    np.testing.assert_array_equal(s.values(), ref.values())


def test_segments_are_consecutive_evolves_and_the_kernel_is_kept():
    rng = np.random.default_rng(21)
    u = rng.standard_normal(24)
    first = DriftReaction1D(0.0, 1.0, 24, u, b=0.2, c=0.1)
    first.evolve(0.5, 10)
    second = DriftReaction1D(0.0, 1.0, 24, first.values(), b=-0.7, c=0.1)
    second.evolve(0.5, 10)
    s = DriftReaction1D(0.0, 1.0, 24, u, b=0.9, c=-0.4)
    s.evolve_with_time_schedule(1.0, 10, np.array([0.2, -0.7]), c=0.1)
    np.testing.assert_array_equal(s.values(), second.values())
    # A later evolve uses the constructor's b and c again.
    after = s.values()
    s.evolve(0.3, 4)
    ref = DriftReaction1D(0.0, 1.0, 24, after, b=0.9, c=-0.4)
    ref.evolve(0.3, 4)
    np.testing.assert_array_equal(s.values(), ref.values())


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((1.0, 0, [0.5]), {}, "[OutOfDomain] n_steps_per_segment must be >= 1"),
        ((float("inf"), 2, [0.5]), {}, "[OutOfDomain] t_final must be finite and >= 0"),
        ((1.0, 2, []), {"c": float("nan")}, "[OutOfDomain] b_schedule must be non-empty"),
        ((1.0, 2, [0.5, float("inf")]), {"c": float("nan")}, "[NanInf] b_schedule contains NaN or Inf: inf"),
        ((1.0, 2, [float("nan"), 0.5]), {}, "[NanInf] b_schedule contains NaN or Inf: NaN"),
        ((1.0, 2, [0.5]), {"c": float("nan")}, "[NanInf] c must be finite: NaN"),
    ],
)
def test_schedule_errors_leave_the_state_unchanged(args, kwargs, text):
    u = np.linspace(0.0, 1.0, 8)
    s = DriftReaction1D(0.0, 1.0, 8, u)
    raises(text, s.evolve_with_time_schedule, *args, **kwargs)
    np.testing.assert_array_equal(s.values(), u)


def test_schedule_that_is_not_numbers_is_a_type_error_naming_b_schedule():
    s = DriftReaction1D(0.0, 1.0, 8, np.ones(8))
    with pytest.raises(TypeError, match=r"^b_schedule must be a numpy.ndarray\[float64\] or a sequence of floats; got str$"):
        s.evolve_with_time_schedule(1.0, 2, "ab")


def test_surface():
    s = DriftReaction1D(0.0, 1.0, 9, np.ones(9))
    assert len(s) == 9 and not hasattr(s, "order")


# ---- DriftReaction4th1D ----------------------------------------------------------------------


def exp3(v):
    """d.ddde<exp>, the number form of the CFL messages."""
    mantissa, exponent = f"{v:.3e}".split("e")
    return f"{mantissa}e{int(exponent)}"


BOUND_4TH = 3.75  # the largest 2 sqrt(tau)/dx of DriftReaction4th1D


def passing_steps(t, dx):
    """The fewest n_steps with 2 sqrt(t / n_steps)/dx <= 3.75, in the step's own arithmetic."""
    n = max(1, math.ceil(t / (BOUND_4TH * dx / 2) ** 2))
    while n > 1 and 2.0 * math.sqrt(t / (n - 1)) / dx <= BOUND_4TH:
        n -= 1
    while 2.0 * math.sqrt(t / n) / dx > BOUND_4TH:
        n += 1
    return n


def refusal_4th(t, n_steps, dx):
    return (f"[CflViolated] CFL violated for drift-reaction 4th-order step: tau = {exp3(t / n_steps)}, "
            f"dx\u00b2 = {exp3(dx * dx)}, \u2016a\u2016_\u221e = 1.000e0 "
            f"(need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx <= 3.75); n_steps >= {passing_steps(t, dx)} passes")


def named_steps(err):
    return int(re.search(r"; n_steps >= (\d+) passes$", str(err)).group(1))


# Beyond r = 2 sqrt(tau)/dx = 3.75 the extrapolation amplifies the highest grid
# frequencies (the default call below, r = 6.3, would reach max|u| = 1e5).
# evolve refuses such steps, naming the bound and the fewest steps that pass, and
# keeps the state; the named count runs and stays within the data's range.
def test_the_default_call_beyond_the_bound_is_refused_and_the_named_count_runs():
    x = np.linspace(0.0, 1.0, 101)
    u0 = 1.0 + np.cos(np.pi * x)
    s = DriftReaction4th1D(0.0, 1.0, 101, u0)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(0.1)
    assert info.value.args == (refusal_4th(0.1, 100, x[1] - x[0]),)
    assert named_steps(info.value) == 285
    np.testing.assert_array_equal(s.values(), u0)
    s.evolve(0.1, 285)
    assert 0.0 <= s.values().min() and s.values().max() <= 2.0


@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
@pytest.mark.parametrize("r", [3.76, 6.32, 40.0])
def test_steps_beyond_the_bound_are_refused_under_every_policy(boundary, r):
    n = 65
    x = np.linspace(0.0, 1.0, n)
    dx = x[1] - x[0]
    u0 = np.random.default_rng(7).uniform(-1.0, 1.0, n)
    t = 300 * (r * dx / 2) ** 2
    s = DriftReaction4th1D(0.0, 1.0, n, u0, boundary=boundary)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(t, 300)
    assert info.value.args == (refusal_4th(t, 300, dx),)
    np.testing.assert_array_equal(s.values(), u0)


# At the bound a long run stays at the accuracy of small steps (the grid's own error,
# 3.1e-7 here for every step count), under every policy.
@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
def test_a_long_run_at_the_bound_stays_accurate(boundary):
    x = np.linspace(-10.0, 10.0, 801)
    dx = x[1] - x[0]

    def exact(t):  # u_t = u_xx + 0.5 u_x from exp(-x^2), far from the ends
        return np.exp(-(x + 0.5 * t) ** 2 / (1 + 4 * t)) / np.sqrt(1 + 4 * t)

    n_steps = 600
    t = n_steps * (BOUND_4TH * dx / 2) ** 2 * (1 - 1e-9)
    s = DriftReaction4th1D(-10.0, 10.0, 801, exact(0.0), boundary=boundary)
    s.evolve(t, n_steps)
    assert np.max(np.abs(s.values() - exact(t))) < 1e-6


@pytest.mark.parametrize("n, xmax", [(5, 1.0), (33, 10.0), (64, 1.0)])
def test_linear_policy_carries_affine_data_exactly_along_the_drift(n, xmax):
    # Under the linear extension u = x solves u_t = u_xx + 0.5 u_x as x + t/2: the affine part
    # grows with t because the equation's does, not because a mode of the step is unstable.
    x = np.linspace(0.0, xmax, n)
    tau = (BOUND_4TH * (xmax / (n - 1)) / 2) ** 2 * (1 - 1e-9)
    s = DriftReaction4th1D(0.0, xmax, n, x, boundary="linear")
    s.evolve(10_000 * tau, 10_000)
    exact = x + 0.5 * 10_000 * tau
    assert np.max(np.abs(s.values() - exact)) <= 1e-8 * np.max(np.abs(exact))

# u_t = u_xx + 0.5 u_x: sin(x) -> e^{-t} sin(x + t/2).  One step over t = 1 is refused;
# the counts the refusals name (r = 3.60 to 3.73) converge at order 4 in tau: the error
# falls 260 and 225 times while tau shrinks 4 and 3.75 times.
def test_the_named_step_counts_converge_at_fourth_order():
    errors, taus = [], []
    for n in (16, 32, 64):
        x, xmax = periodic_grid(n)
        s = DriftReaction4th1D(0.0, xmax, n, np.sin(x), boundary="periodic")
        with pytest.raises(QuorvaneError) as info:
            s.evolve(1.0, 1)
        steps = named_steps(info.value)
        s.evolve(1.0, steps)
        errors.append(np.abs(s.values() - np.exp(-1.0) * np.sin(x + 0.5)).max())
        taus.append(1.0 / steps)
    for i in range(2):
        assert math.log(errors[i] / errors[i + 1]) / math.log(taus[i] / taus[i + 1]) > 3.7


def test_fourth_order_state_contracts():
    u = np.cos(np.linspace(0.0, 2.0, 16))
    s = DriftReaction4th1D(0.0, 1.0, 16, u)
    assert s.order() == 4 and len(s) == 16
    s.evolve(0.0, 3)
    np.testing.assert_allclose(s.values(), u, rtol=1e-13, atol=1e-15)
    raises("[OutOfDomain] n_steps must be >= 1", s.evolve, -1.0, 0)
    raises("[NanInf] u0 contains NaN or Inf: NaN", DriftReaction4th1D, 0.0, 1.0, 3, [float("nan")] * 3)
    assert "u_t = u_xx + 0.5 u_x" in DriftReaction4th1D.__doc__
