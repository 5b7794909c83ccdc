"""HypoellipticChernoffEngel against a NumPy transcription of its Gauss-Hermite stages on data that
isolate one stage, the exact image of u = x3, its invariants, and the constructor/evolve contract."""
import re

import numpy as np
import pytest

from quorvane import HypoellipticChernoffEngel, QuorvaneError

XI, W = np.polynomial.hermite.hermgauss(32)


def clamped_linear(values, lo, hi, p):
    """Linear interpolation of node values on [lo, hi] at the points p, clamped at both ends."""
    n = len(values)
    q = np.clip((p - lo) / ((hi - lo) / (n - 1)), 0.0, n - 1)
    c = np.minimum(np.floor(q).astype(int), n - 2)
    f = q - c
    return (1 - f) * values[c] + f * values[c + 1]


def gauss_hermite_average(values, lo, hi, shift):
    """(1/sqrt(pi)) sum_m w_m u(x - xi_m * shift) on the nodes, for a 1-D function."""
    x = np.linspace(lo, hi, len(values))
    samples = clamped_linear(values, lo, hi, x[:, None] - XI[None, :] * shift)
    return samples @ W / np.sqrt(np.pi)


def on_axis(g, axis, n):
    """The n^4 flat state (axis 0 fastest) of a function of one coordinate."""
    shape = [1, 1, 1, 1]
    shape[axis] = n
    return np.broadcast_to(g.reshape(shape), (n,) * 4).ravel(order="F")


LO, HI, N = -2.0, 2.0, 9
G = np.exp(-np.linspace(LO, HI, N) ** 2) + 0.3 * np.linspace(LO, HI, N)


@pytest.mark.parametrize("tau", [0.05, 0.3])
def test_functions_of_x0_take_two_x1_stages(tau):
    # The X2 stage leaves axis 0 in place; each X1 stage shifts by xi*sqrt(tau/2).  At tau = 0.3 the
    # widest shifts (7.1*0.39) leave the chart and take the edge values.
    obj = HypoellipticChernoffEngel(LO, HI, N, on_axis(G, 0, N))
    obj.evolve(tau, n_steps=1)
    once = gauss_hermite_average(G, LO, HI, np.sqrt(tau / 2))
    expected = gauss_hermite_average(once, LO, HI, np.sqrt(tau / 2))
    np.testing.assert_allclose(obj.values(), on_axis(expected, 0, N), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("tau", [0.05, 0.3])
def test_functions_of_x1_take_one_x2_stage(tau):
    obj = HypoellipticChernoffEngel(LO, HI, N, on_axis(G, 1, N))
    obj.evolve(tau, n_steps=1)
    expected = gauss_hermite_average(G, LO, HI, np.sqrt(tau))
    np.testing.assert_allclose(obj.values(), on_axis(expected, 1, N), rtol=1e-13, atol=1e-15)


def test_x3_is_sheared_by_x0_away_from_the_edges():
    n, tau = 9, 0.01
    x = np.linspace(-4.0, 4.0, n)
    x0, x1, x2, x3 = np.meshgrid(x, x, x, x, indexing="ij")
    obj = HypoellipticChernoffEngel(-4.0, 4.0, n, x3.ravel(order="F"))
    obj.evolve(tau, n_steps=1)
    u = obj.values().reshape((n,) * 4, order="F")
    # every sample of these nodes stays inside the chart (|h| <= 7.2 sqrt(tau))
    inner = (np.abs(x0) <= 1) & (np.abs(x1) <= 1) & (np.abs(x2) <= 1) & (np.abs(x3) <= 2)
    assert inner.sum() == 3 * 3 * 3 * 5
    np.testing.assert_allclose(u[inner], (x3 - x0 * tau / 4)[inner], rtol=0, atol=1e-13)
    # ...while at the edges the clamping shows
    assert np.abs(u - (x3 - x0 * tau / 4)).max() > 1e-3


def test_constants_and_zero_time():
    const = HypoellipticChernoffEngel(-1.0, 1.0, 5, np.full(625, -3.25))
    const.evolve(0.4, n_steps=3)
    np.testing.assert_allclose(const.values(), -3.25, rtol=1e-14)
    u0 = np.random.default_rng(3).standard_normal(6**4)
    zero = HypoellipticChernoffEngel(0.0, 1.0, 6, u0)
    zero.evolve(0.0, n_steps=4)
    np.testing.assert_array_equal(zero.values(), u0)


def test_instance_interface():
    u0 = np.linspace(0.0, 1.0, 4096)
    obj = HypoellipticChernoffEngel(xmin=-1, xmax=1, n=8, u0=u0)
    assert len(obj) == 4096
    assert obj.order() == 2
    assert repr(obj) == "HypoellipticChernoffEngel(order=2, n=8, D=4, M=2)"
    assert HypoellipticChernoffEngel.__text_signature__ == "(xmin, xmax, n, u0)"
    assert HypoellipticChernoffEngel.evolve.__text_signature__ == "($self, t, n_steps=10)"
    np.testing.assert_array_equal(obj.values(), u0)
    v = obj.values()
    v[:] = 0
    np.testing.assert_array_equal(obj.values(), u0)  # values() is a copy
    # the default is 10 steps
    runs = {}
    for steps in (None, 10, 1):
        o = HypoellipticChernoffEngel(-1, 1, 8, np.sin(3 * u0))
        assert (o.evolve(0.2) if steps is None else o.evolve(0.2, n_steps=steps)) is None
        runs[steps] = o.values()
    np.testing.assert_array_equal(runs[None], runs[10])
    assert not np.array_equal(runs[10], runs[1])


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 1, 3, [0.0] * 81), "[GridMismatch] n must be >= 4 (septic Hermite stencil)"),
        ((1, 1, 4, [0.0] * 256), "[GridMismatch] xmin must be < xmax"),
        ((-np.inf, 1, 4, [0.0] * 256), "[NanInf] xmin must be finite: -inf"),
        ((0, 1, 4, [0.0] * 255), "[OutOfDomain] u0 length must equal n**4"),
        ((0, 1, 4, [0.0] * 255 + [np.inf]), "[NanInf] u0 contains NaN or Inf: inf"),
        # n^4 = 2^64 and n^2 = 2^64 do not fit 64 bits: no length matches
        ((0, 1, 2**16, [0.0] * 16), "[OutOfDomain] u0 length must equal n**4"),
        ((0, 1, 2**32, [0.0] * 16), "[OutOfDomain] u0 length must equal n**4"),
    ],
)
def test_constructor_refusals(args, message):
    with pytest.raises(QuorvaneError, match="^" + re.escape(message) + "$"):
        HypoellipticChernoffEngel(*args)


def test_constructor_accepts_the_smallest_grid():
    assert len(HypoellipticChernoffEngel(0, 1, 4, np.zeros(256))) == 256


def test_evolve_refusals_keep_the_state(assert_evolve_refusals_keep_state):
    assert_evolve_refusals_keep_state(HypoellipticChernoffEngel(0, 1, 4, np.arange(256.0)))


def test_overflowing_result_fails_and_keeps_the_state():
    # The weighted sum of 1.7e308 before the 1/sqrt(pi) normalisation passes the largest double: inf
    # in the first X1 stage, NaN once the X2 stage mixes it with zero weights.
    u0 = np.full(256, 1.7e308)
    obj = HypoellipticChernoffEngel(0, 1, 4, u0)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] all values must be finite \(no NaN/Inf\): (NaN|inf)$"):
        obj.evolve(0.1, n_steps=2)
    np.testing.assert_array_equal(obj.values(), u0)
