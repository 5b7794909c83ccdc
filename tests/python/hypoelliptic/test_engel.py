"""HypoellipticChernoffEngel against a NumPy transcription of its Gauss-Hermite stages on data that
isolate one stage, the exact heat flow of polynomials, its invariants, and the constructor/evolve
contract."""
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


# Exact flows u(t) = exp((t/4) L) u0 of low-degree polynomials under the sub-Laplacian
# L = X1^2 + X2^2 (a step of tau approximates exp((tau/4) L): each stage averages over Gaussian
# shifts of variance s, which is exp((s/2) X^2)).  With X1 = d0 and X2 = d1 + x0 d2 + (x0^2/2) d3,
# L is nilpotent on polynomials and the series is finite, s = t/4:
#   L x3 = 0                                      -> x3
#   L x1 x2 = 2 x0, L x0 = 0                      -> x1 x2 + 2 s x0
#   L x1 x3 = x0^2, L x0^2 = 2                    -> x1 x3 + s x0^2 + s^2
#   L x2 x3 = x0^3, L x0^3 = 6 x0                 -> x2 x3 + s x0^3 + 3 s^2 x0
POLYNOMIAL_FLOWS = {
    "x3": (lambda x0, x1, x2, x3: x3, lambda x0, x1, x2, x3, s: x3),
    "x1x2": (lambda x0, x1, x2, x3: x1 * x2, lambda x0, x1, x2, x3, s: x1 * x2 + 2 * s * x0),
    "x1x3": (lambda x0, x1, x2, x3: x1 * x3, lambda x0, x1, x2, x3, s: x1 * x3 + s * x0**2 + s * s),
    "x2x3": (lambda x0, x1, x2, x3: x2 * x3, lambda x0, x1, x2, x3, s: x2 * x3 + s * x0**3 + 3 * s * s * x0),
}


def interior(x0, x1, x2, x3, half, tau, steps):
    """Nodes whose values never read a clamped sample: every stage's shifts (|xi| <= 7.2, an X1
    stage of variance tau/8, the X2 stage of variance tau/2 along (1, x0, x0^2/2)), widened by the
    steps taken, stay inside [-half, half]."""
    r = 7.2 * np.sqrt(tau)
    a0 = np.abs(x0) + steps * 1.42 * r
    return ((a0 <= half) & (np.abs(x1) + steps * r <= half) & (np.abs(x2) + steps * a0 * r <= half)
            & (np.abs(x3) + steps * a0**2 / 2 * r <= half))


@pytest.mark.parametrize("steps", [1, 2])
@pytest.mark.parametrize("name, exact", [("x3", True), ("x1x2", True), ("x1x3", False), ("x2x3", False)])
def test_polynomials_follow_the_engel_heat_flow(name, exact, steps):
    # Each stage is the exact Gaussian average along its field's flow (both flows are
    # translations), so on polynomials only the splitting and the linear interpolation err.
    # x3 and x1 x2 stay multilinear through every stage and come out exact to rounding: 1e-14 of
    # the largest value (x3 <= 8 here, so within 1e-13; an axis-3 displacement of
    # x3 - x2 h - (x0/2) h^2 instead would move x3 by -x0 t/4).  x1 x3 and x2 x3 gain powers of x0 whose
    # coefficients are at most t/4; interpolating them along axis 0 costs at most (t/4) h^2/4 in
    # each of the 2 X1 stages of a step.
    n, half, t = 17, 8.0, 0.02
    h = 2 * half / (n - 1)
    x = np.linspace(-half, half, n)
    grid = np.meshgrid(x, x, x, x, indexing="ij")
    start, flow = POLYNOMIAL_FLOWS[name]
    obj = HypoellipticChernoffEngel(-half, half, n, start(*grid).ravel(order="F"))
    obj.evolve(t, n_steps=steps)
    u = obj.values().reshape((n,) * 4, order="F")
    inner = interior(*grid, half, t / steps, steps)
    assert inner.sum() >= 300
    want = flow(*grid, t / 4)[inner]
    err = np.max(np.abs(u[inner] - want))
    assert err <= (1e-14 * np.max(np.abs(want)) if exact else steps * t * h * h / 8), err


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
        ((0, 1, 3, [0.0] * 81), "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((1, 1, 4, [0.0] * 256), "[GridMismatch] xmin must be < xmax"),
        ((-np.inf, 1, 4, [0.0] * 256), "[NanInf] xmin must be finite: -inf"),
        ((0, 1, 4, [0.0] * 255), "[OutOfDomain] u0 has 255 values; the grid has n**4 = 256 nodes"),
        ((0, 1, 4, [0.0] * 255 + [np.inf]), "[NanInf] u0 contains NaN or Inf: inf"),
        # n^4 = 2^64 and 2^128 do not fit 64 bits: no length matches, and the count is exact to 17 digits
        ((0, 1, 2**16, [0.0] * 16), "[OutOfDomain] u0 has 16 values; the grid has n**4 = 1.8446744073709552e19 nodes"),
        ((0, 1, 2**32, [0.0] * 16), "[OutOfDomain] u0 has 16 values; the grid has n**4 = 3.4028236692093846e38 nodes"),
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
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): (NaN|inf)$"):
        obj.evolve(0.1, n_steps=2)
    np.testing.assert_array_equal(obj.values(), u0)
