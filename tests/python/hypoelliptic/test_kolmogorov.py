"""HypoellipticChernoffKolmogorov against the exact Gaussian solution of u_t = -v u_x + 1/2 u_vv
(the density of X' = V, dV = dW), its invariants, and the constructor/evolve contract."""
import re

import numpy as np
import pytest

from quorvane import HypoellipticChernoffKolmogorov, QuorvaneError

X = (-6.0, 6.0, 97)
V = (-6.5, 8.0, 117)


def axes(xs=X, vs=V):
    return np.linspace(*xs), np.linspace(*vs)


def gaussian(m, cov, vs=V):
    x, v = axes(X, vs)
    xx, vv = np.meshgrid(x, v, indexing="ij")
    d = np.stack([xx - m[0], vv - m[1]], axis=-1)
    inv = np.linalg.inv(cov)
    q = np.einsum("...i,ij,...j->...", d, inv, d)
    return (np.exp(-0.5 * q) / (2 * np.pi * np.sqrt(np.linalg.det(cov)))).ravel(order="F")


def exact_moments(m0, cov0, t):
    a = np.array([[1.0, t], [0.0, 1.0]])
    q = np.array([[t**3 / 3, t**2 / 2], [t**2 / 2, t]])
    return np.array([m0[0] + m0[1] * t, m0[1]]), a @ cov0 @ a.T + q


M0 = (-0.8, 0.7)
COV0 = np.array([[0.3, 0.05], [0.05, 0.25]])


def evolved(t, n_steps):
    obj = HypoellipticChernoffKolmogorov(*X, *V, gaussian(M0, COV0))
    obj.evolve(t, n_steps=n_steps)
    return obj.values()


def test_gaussian_follows_the_exact_solution_with_second_order():
    t = 1.0
    exact = gaussian(*exact_moments(M0, COV0, t))
    errors = [np.abs(evolved(t, n) - exact).max() for n in (8, 16, 32)]
    assert errors[-1] < 3e-4 * exact.max()
    rates = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(rates > 1.8), (errors, rates)


def test_mass_and_means_are_kept():
    x, v = axes()
    dx, dv = x[1] - x[0], v[1] - v[0]
    xx, vv = np.meshgrid(x, v, indexing="ij")
    xx, vv = xx.ravel(order="F"), vv.ravel(order="F")
    t = 1.0
    u = evolved(t, 16)
    mass = u.sum() * dx * dv
    assert mass == pytest.approx(1.0, abs=1e-8)
    m, _ = exact_moments(M0, COV0, t)
    assert (u * xx).sum() * dx * dv / mass == pytest.approx(m[0], abs=2e-3)
    assert (u * vv).sum() * dx * dv / mass == pytest.approx(m[1], abs=2e-3)


def test_point_symmetry_constants_and_zero_time():
    # u0 symmetric under (x, v) -> (-x, -v) stays so: reversing the flat array of a symmetric grid.
    vs = (-6.0, 6.0, 97)
    u0 = gaussian((0.9, 0.6), COV0, vs) + gaussian((-0.9, -0.6), COV0, vs)
    obj = HypoellipticChernoffKolmogorov(*X, *vs, u0)
    obj.evolve(0.7, n_steps=5)
    u = obj.values()
    np.testing.assert_allclose(u, u[::-1], rtol=0, atol=1e-13 * u.max())
    # constants are kept
    const = HypoellipticChernoffKolmogorov(-1, 1, 8, -2, 2, 6, np.full(48, 2.5))
    const.evolve(0.9, n_steps=3)
    np.testing.assert_allclose(const.values(), 2.5, rtol=1e-14)
    # t = 0 keeps every value up to rounding
    zero = HypoellipticChernoffKolmogorov(*X, *vs, u0)
    zero.evolve(0.0)
    np.testing.assert_allclose(zero.values(), u0, rtol=1e-13, atol=1e-15)


def test_instance_interface():
    obj = HypoellipticChernoffKolmogorov(xmin=0, xmax=1, nx=4, vmin=0, vmax=2, nv=5, u0=np.arange(20.0))
    assert len(obj) == 20
    assert obj.order() == 2
    assert repr(obj) == "HypoellipticChernoffKolmogorov(order=2, D=2, M=1)"
    np.testing.assert_array_equal(obj.values(), np.arange(20.0))
    assert obj.evolve(0.1) is None
    v = obj.values()
    v[:] = 0
    assert obj.values().any()  # values() is a copy


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 1, 4, 0, 1, 3, [0.0] * 12), "[GridMismatch] nv = 3; every axis needs at least 4 nodes"),
        ((0, 1, 4, 1, 1, 4, [0.0] * 16), "[GridMismatch] xmin must be < xmax"),
        ((0, np.inf, 4, 0, 1, 4, [0.0] * 16), "[NanInf] xmax must be finite: inf"),
        ((0, 1, 4, 0, 1, 4, [0.0] * 15), "[OutOfDomain] u0 has 15 values; the grid has 4 x 4 = 16 nodes"),
        ((0, 1, 4, 0, 1, 4, [0.0] * 15 + [np.nan]), "[NanInf] u0 contains NaN or Inf: NaN"),
        ((0, 1, 2**32, 0, 1, 2**32, [0.0] * 4),
         "[OutOfDomain] u0 has 4 values; the grid has 4294967296 x 4294967296 = 1.8446744073709552e19 nodes"),
    ],
)
def test_constructor_refusals(args, message):
    with pytest.raises(QuorvaneError, match="^" + re.escape(message) + "$"):
        HypoellipticChernoffKolmogorov(*args)


def test_evolve_refusals_keep_the_state(assert_evolve_refusals_keep_state):
    assert_evolve_refusals_keep_state(HypoellipticChernoffKolmogorov(0, 1, 4, 0, 1, 4, np.arange(16.0)))


def test_overflowing_result_fails_and_keeps_the_state():
    u0 = np.tile([1.7e308, -1.7e308], 32)
    obj = HypoellipticChernoffKolmogorov(0, 1, 8, -4, 4, 8, u0)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): (NaN|-?inf)$"):
        obj.evolve(1.0, n_steps=2)
    np.testing.assert_array_equal(obj.values(), u0)
