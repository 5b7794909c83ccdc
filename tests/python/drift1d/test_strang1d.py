"""Strang1D: second order against the drifting, decaying mode; the split with no drift; the
refusal of a non-finite drift."""
import numpy as np
import pytest

from quorvane import Heat1D, QuorvaneError, Strang1D


def periodic_grid(n):
    h = 2 * np.pi / n
    return h * np.arange(n), (n - 1) * h


def test_second_order_on_a_periodic_mode():
    # u_t = u_xx + b u_x: sin(k x) -> e^{-k^2 t} sin(k (x + b t)); error ratio ~4 per doubling.
    n, k, b, t = 128, 2, 0.7, 0.5
    x, xmax = periodic_grid(n)
    exact = np.exp(-k * k * t) * np.sin(k * (x + b * t))
    errors = []
    for steps in (10, 20, 40):
        s = Strang1D(0.0, xmax, n, np.sin(k * x), b=b, boundary="periodic")
        s.evolve(t, steps)
        errors.append(np.abs(s.values() - exact).max())
    for coarse, fine in zip(errors, errors[1:]):
        assert 3.6 < coarse / fine < 4.4


def test_no_drift_is_two_diffusion_half_steps_per_step():
    # R(tau) with b = 0 samples every node at itself, exact up to rounding.
    rng = np.random.default_rng(30)
    u = rng.standard_normal(40)
    s = Strang1D(0.0, 2.0, 40, u, b=0.0)
    s.evolve(0.05, 6)
    h = Heat1D(0.0, 2.0, 40, u)
    h.evolve(0.05, 12)
    np.testing.assert_allclose(s.values(), h.values(), rtol=0, atol=1e-14)


def test_positive_drift_carries_the_profile_towards_xmin():
    n = 201
    x = np.linspace(0.0, 4.0, n)
    s = Strang1D(0.0, 4.0, n, np.exp(-20 * (x - 2.0) ** 2), b=1.0)
    s.evolve(0.5, 50)
    assert abs(x[np.argmax(s.values())] - 1.5) < 0.03


@pytest.mark.parametrize("t", [0.0, -0.0])
def test_zero_time_keeps_the_values_and_order_is_two(t):
    u = np.cos(np.linspace(0.0, 3.0, 12))
    s = Strang1D(0.0, 1.0, 12, u, b=5.0)
    s.evolve(t, 3)
    np.testing.assert_allclose(s.values(), u, rtol=1e-13, atol=1e-15)
    assert s.order() == 2 and len(s) == 12


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((0.0, 1.0, 4, [1.0] * 4), {"b": float("nan")}, "[NanInf] b must be finite: NaN"),
        ((0.0, 1.0, 4, [1.0] * 4), {"b": -float("inf")}, "[NanInf] b must be finite: -inf"),
        ((0.0, 1.0, 3, [1.0] * 3), {"b": float("nan")}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 4, [1.0] * 6), {"b": float("nan")}, "[NanInf] b must be finite: NaN"),
        ((0.0, 1.0, 4, [1.0] * 6), {}, "[GridMismatch] u0 has 6 values; the grid has n = 4 nodes"),
    ],
)
def test_construction_errors(args, kwargs, text):
    with pytest.raises(QuorvaneError) as e:
        Strang1D(*args, **kwargs)
    assert str(e.value) == text
