"""EvolverHeat1DGreeksV3: the heat evolution with its first and second derivatives in the
diffusion scale theta, from one hyper-dual sweep."""
import math
import re

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from quorvane import EvolverHeat1DGreeksV3, QuorvaneError

N = 41
X = np.linspace(0.0, 1.0, N)
PROFILES = {
    # Away from the ends: a narrow bump in the middle.
    "interior bump": np.exp(-((X - 0.5) / 0.08) ** 2),
    # Touching both reflecting ends.
    "end-heavy": np.exp(3.0 * X) + 2.0 * (1.0 - X) ** 4,
    # Rough data: every node independent.
    "random": np.random.default_rng(3).standard_normal(N),
}


def greeks(theta, u0=PROFILES["end-heavy"], t=0.08, n_chernoff=20):
    return EvolverHeat1DGreeksV3(0.0, 1.0, len(u0), u0, n_chernoff, theta).greeks(t)


@pytest.mark.parametrize("name", sorted(PROFILES))
@pytest.mark.parametrize("theta", [0.05, 0.7])
def test_delta_and_gamma_are_the_theta_derivatives_of_the_scheme(name, theta):
    u0 = PROFILES[name]
    h = 1e-5 * theta
    value, delta, gamma = greeks(theta, u0)
    value_up, delta_up, _ = greeks(theta + h, u0)
    value_dn, delta_dn, _ = greeks(theta - h, u0)
    scale_d = np.abs(delta).max()
    scale_g = np.abs(gamma).max()
    assert scale_d > 0 and scale_g > 0
    np.testing.assert_allclose(delta, (value_up - value_dn) / (2 * h), rtol=0, atol=1e-8 * max(1.0, scale_d))
    np.testing.assert_allclose(gamma, (delta_up - delta_dn) / (2 * h), rtol=0, atol=1e-8 * max(1.0, scale_g))
    assert value.dtype == delta.dtype == gamma.dtype == np.float64
    assert value.shape == delta.shape == gamma.shape == (N,)


def test_cosine_mode_follows_the_heat_flow_and_its_derivatives():
    n, theta, t = 201, 0.4, 0.1
    x = np.linspace(0.0, 1.0, n)
    u0 = np.cos(np.pi * x)
    value, delta, gamma = EvolverHeat1DGreeksV3(0.0, 1.0, n, u0, 200, theta).greeks(t)
    k = np.pi**2 * t
    decay = math.exp(-theta * k)
    # Chernoff error O(tau^2) with tau = 5e-4 and interpolation error at h = 1/200.
    np.testing.assert_allclose(value, decay * u0, rtol=0, atol=1e-6)
    np.testing.assert_allclose(delta, -k * decay * u0, rtol=0, atol=1e-5)
    np.testing.assert_allclose(gamma, k * k * decay * u0, rtol=0, atol=1e-4)


def test_constant_data_have_zero_sensitivities():
    value, delta, gamma = EvolverHeat1DGreeksV3(-2.0, 3.0, 17, np.full(17, 2.5), 7, 1.3).greeks(0.4)
    np.testing.assert_allclose(value, 2.5, rtol=0, atol=1e-13)
    np.testing.assert_allclose(delta, 0.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(gamma, 0.0, rtol=0, atol=1e-12)


@pytest.mark.parametrize("theta", [0.5, 0.0])
@pytest.mark.parametrize("t", [0.0, -0.0])
def test_zero_time_returns_the_values_and_zero_derivatives(theta, t):
    u0 = PROFILES["random"]
    ev = EvolverHeat1DGreeksV3(0.0, 1.0, N, u0, 5, theta)
    value, delta, gamma = ev.greeks(t)
    np.testing.assert_array_equal(value, u0)
    assert not delta.any() and not gamma.any()
    assert not np.signbit(delta).any() and not np.signbit(gamma).any()


def test_zero_theta_with_positive_time_is_refused_and_keeps_the_state():
    ev = EvolverHeat1DGreeksV3(0.0, 1.0, N, PROFILES["random"], 5, 0.0)
    text = "[OutOfDomain] scale_theta must be > 0 for delta and gamma when t > 0"
    with pytest.raises(QuorvaneError, match="^" + re.escape(text) + "$"):
        ev.greeks(0.1)
    np.testing.assert_array_equal(ev.greeks(0.0)[0], PROFILES["random"])


def test_second_call_differentiates_its_own_segment():
    u0 = PROFILES["end-heavy"]
    ev = EvolverHeat1DGreeksV3(0.0, 1.0, N, u0, 6, 0.3)
    first, _, _ = ev.greeks(0.05)
    second = ev.greeks(0.03)
    fresh = EvolverHeat1DGreeksV3(0.0, 1.0, N, first, 6, 0.3).greeks(0.03)
    for got, want in zip(second, fresh):
        np.testing.assert_array_equal(got, want)
    # One call over the whole time takes other steps and differentiates from u0.
    whole_value, whole_delta, _ = EvolverHeat1DGreeksV3(0.0, 1.0, N, u0, 6, 0.3).greeks(0.08)
    assert np.abs(whole_value - second[0]).max() > 1e-8
    assert np.abs(whole_delta - second[1]).max() > 1e-3


LO, HI = 0.0, 1.0
GOOD_U0 = [1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize(
    "args, text",
    [
        ((LO, HI, 5, [1.0, math.nan, 0, 0, 0], 0, math.nan), "[NanInf] u0 contains NaN or Inf: NaN"),
        ((math.inf, HI, 5, GOOD_U0, 0, math.nan), "[NanInf] scale_theta must be finite: NaN"),
        ((math.inf, HI, 5, GOOD_U0, 0, -math.inf), "[NanInf] scale_theta must be finite: -inf"),
        ((math.inf, HI, 3, GOOD_U0, 0, 0.5), "[OutOfDomain] n_chernoff must be >= 1"),
        ((math.inf, HI, 3, GOOD_U0, 1, 0.5), "[NanInf] xmin must be finite: inf"),
        ((LO, math.nan, 3, GOOD_U0, 1, 0.5), "[NanInf] xmax must be finite: NaN"),
        ((HI, HI, 3, GOOD_U0, 1, 0.5), "[GridMismatch] xmin must be < xmax"),
        ((LO, HI, 3, GOOD_U0, 1, 0.5), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ((LO, HI, 4, GOOD_U0, 1, 0.5), "[GridMismatch] u0 has 5 values; the grid has n_grid = 4 nodes"),
        ((LO, HI, 6, GOOD_U0, 1, 0.5), "[GridMismatch] u0 has 5 values; the grid has n_grid = 6 nodes"),
    ],
)
def test_constructor_checks_in_order(args, text):
    with pytest.raises(QuorvaneError, match="^" + re.escape(text) + "$"):
        EvolverHeat1DGreeksV3(*args)


def test_constructor_arguments():
    ev = EvolverHeat1DGreeksV3(domain_lo=0.0, domain_hi=2.0, n_grid=5, u0=range(5), n_chernoff=3)
    assert (ev.size(), ev.n_chernoff()) == (5, 3)
    # The default scale is 0.5: the same numbers as passing it.
    np.testing.assert_array_equal(ev.greeks(0.2)[1], EvolverHeat1DGreeksV3(0.0, 2.0, 5, range(5), 3, 0.5).greeks(0.2)[1])
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n_grid = 5 floats "
                                        r"\(one per node\); got str$"):
        EvolverHeat1DGreeksV3(0.0, 1.0, 5, "abcde", 3)
    with pytest.raises(TypeError):
        EvolverHeat1DGreeksV3(0.0, 1.0, 5, GOOD_U0)


@pytest.mark.parametrize("t", [-1e-300, math.nan, math.inf])
def test_bad_time_is_refused(t):
    ev = EvolverHeat1DGreeksV3(LO, HI, 5, GOOD_U0, 3, -1.0)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] t must be finite and >= 0$"):
        ev.greeks(t)


@pytest.mark.parametrize("t", [0.0, 0.3])
def test_negative_theta_fails_every_call_and_keeps_the_state(t):
    ev = EvolverHeat1DGreeksV3(LO, HI, 5, GOOD_U0, 3, -0.25)
    text = "[OutOfDomain] a(x) must be finite and >= 0; it is not at x = 0"
    with pytest.raises(QuorvaneError, match="^" + re.escape(text) + "$"):
        ev.greeks(t)
    assert ev.size() == 5


def test_overflowing_values_are_refused_and_keep_the_state():
    big = np.where(np.arange(9) % 2 == 0, 1.5e308, -1.5e308)
    ev = EvolverHeat1DGreeksV3(LO, HI, 9, big, 2, 1.0)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite input\): "):
        ev.greeks(0.5)
    np.testing.assert_array_equal(ev.greeks(0.0)[0], big)


def test_sigint_stops_greeks_and_keeps_the_state():
    u0 = np.cos(np.linspace(0.0, 3.0, 4001))
    ev = EvolverHeat1DGreeksV3(0.0, 3.0, 4001, u0, 10**7, 0.5)
    assert_prompt_interrupt(lambda: ev.greeks(1.0))
    np.testing.assert_array_equal(ev.greeks(0.0)[0], u0)
