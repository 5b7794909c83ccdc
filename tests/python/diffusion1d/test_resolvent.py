"""Resolvent1D (Laplace transform of the heat semigroup) and ResolventJumpV8
(one large step by contour quadrature of resolvents), checked against analytic
resolvents and dense matrix exponentials."""
import numpy as np
import pytest
from scipy.linalg import expm

from heat_reference import zero_flux_laplacian
from quorvane import QuorvaneError, Resolvent1D, ResolventJumpV8

NAN = float("nan")
INF = float("inf")


def raises(call, text, exc=QuorvaneError):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


# ---- Resolvent1D ------------------------------------------------------------------


@pytest.mark.parametrize("lam", [10.0, 20.0])
def test_eval_of_cosine_mode_is_the_analytic_resolvent(lam):
    # cos(pi x) is an eigenfunction of d^2/dx^2 with zero-flux ends on [0, 1], so
    # (lam - d^2)^{-1} cos(pi x) = cos(pi x) / (lam + pi^2).  The inner second-order
    # Chernoff steps and the quadrature together stay within 2e-4 relative on 101 nodes.
    n = 101
    x = np.linspace(0.0, 1.0, n)
    g = np.cos(np.pi * x)
    r = Resolvent1D(0.0, 1.0, n)
    exact = g / (lam + np.pi**2)
    got = r.eval(lam, g)
    assert got.dtype == np.float64 and got.shape == (n,)
    assert np.max(np.abs(got - exact)) <= 2e-4 * np.max(np.abs(exact))
    # The residual of the 3-point Laplacian is its truncation error, about
    # pi^4 h^2 / 12 * |u| ~ 4e-5 here, plus the quadrature error times lam.
    assert r.residual(lam, g) < 5e-4


@pytest.mark.parametrize("lam, c", [(0.5, 1.0), (3.0, -2.5), (40.0, 7.0)])
def test_constant_comes_back_times_the_weight_sum(lam, c):
    # Reflecting ends keep constants, so every node contributes w_k c / lam and the
    # result is c * (sum of the stored weights) / lam = c * 0.9999999999999989 / lam.
    r = Resolvent1D(-1.0, 2.0, 12, n_chernoff=4)
    got = r.eval(lam, np.full(12, c))
    np.testing.assert_allclose(got, c * 0.9999999999999989 / lam, rtol=1e-14, atol=0)
    assert r.residual(lam, [c] * 12) < 1e-12 * abs(c)


def test_residual_is_taken_at_interior_nodes_only():
    # A kink at the first interior node makes the end rows' residual (were they
    # included, with some one-sided stencil) differ; the interior maximum computed
    # from eval's output by the 3-point formula must be the reported value.
    n, lam = 8, 5.0
    x = np.linspace(0.0, 1.0, n)
    g = np.where(x < 0.2, 3.0, 0.0) + x**2
    r = Resolvent1D(0.0, 1.0, n, n_chernoff=8)
    u = r.eval(lam, g)
    h2 = (1.0 / (n - 1)) ** 2
    interior = np.abs(lam * u[1:-1] - (u[2:] - 2 * u[1:-1] + u[:-2]) / h2 - g[1:-1])
    assert r.residual(lam, g) == pytest.approx(np.max(interior), rel=1e-12)
    assert len(r) == n


def test_length_and_n_chernoff_keyword():
    assert len(Resolvent1D(0.0, 1.0, 4)) == 4
    x = np.linspace(0.0, 1.0, 16)
    coarse = Resolvent1D(0.0, 1.0, 16, n_chernoff=1).eval(4.0, np.cos(np.pi * x))
    fine = Resolvent1D(0.0, 1.0, 16).eval(4.0, np.cos(np.pi * x))
    assert not np.array_equal(coarse, fine)
    with pytest.raises(TypeError, match="positional"):
        Resolvent1D(0.0, 1.0, 16, 8)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((0.0, 1.0, 3), {}, "[GridMismatch] n must be >= 4 (septic Hermite stencil)"),
        ((1.0, 1.0, 8), {}, "[GridMismatch] xmin must be < xmax"),
        ((NAN, 1.0, 8), {}, "[NanInf] xmin must be finite: NaN"),
        ((0.0, INF, 8), {}, "[NanInf] xmax must be finite: inf"),
        ((0.0, 1.0, 8), {"n_chernoff": 0}, "[GridMismatch] LaplaceChernoffResolvent n must be >= 1"),
    ],
    ids=["n3", "empty_interval", "nan_xmin", "inf_xmax", "n_chernoff0"],
)
def test_resolvent_constructor_errors(args, kwargs, text):
    raises(lambda: Resolvent1D(*args, **kwargs), text)


LAMBDA_TEXT = "lambda must be finite and > 0 (real-\u03bb contract; complex \u03bb deferred v4.0)"


@pytest.mark.parametrize("method", ["eval", "residual"])
@pytest.mark.parametrize(
    "lam, g, exc, text",
    [
        (0.0, [1.0] * 8, QuorvaneError, "[OutOfDomain] " + LAMBDA_TEXT),
        (-2.0, [1.0] * 8, QuorvaneError, "[OutOfDomain] " + LAMBDA_TEXT),
        (NAN, [1.0] * 8, QuorvaneError, "[NanInf] " + LAMBDA_TEXT + ": NaN"),
        (INF, [1.0] * 8, QuorvaneError, "[NanInf] " + LAMBDA_TEXT + ": inf"),
        (0.0, [1.0] * 7, QuorvaneError, "[GridMismatch] values.len() must equal grid.n"),
        (1.0, [1.0] * 7 + [INF], QuorvaneError, "[NanInf] u0 contains NaN or Inf: inf"),
        (0.0, [NAN] * 7, QuorvaneError, "[NanInf] u0 contains NaN or Inf: NaN"),
        (1.0, "abcdefgh", TypeError, "u0 must be a numpy.ndarray[float64] or a sequence of floats"),
        # The step size x_k / (n_chernoff * lam) overflows ...
        (5e-324, [1.0] * 8, QuorvaneError, "[NanInf] tau must be finite and >= 0: inf"),
        # ... or is finite but so large that its samples leave the representable grid range.
        (1e-310, [1.0] * 8, QuorvaneError,
         "[OutOfDomain] step displacement exceeds the representable grid range: 9.042e154"),
    ],
    ids=["zero", "negative", "nan", "inf", "length_before_lambda", "inf_in_g", "nan_before_length", "str",
         "tau_overflow", "huge_tau"],
)
def test_eval_and_residual_errors(method, lam, g, exc, text):
    r = Resolvent1D(0.0, 1.0, 8)
    raises(lambda: getattr(r, method)(lam, g), text, exc)


def test_lambda_argument_name():
    r = Resolvent1D(0.0, 1.0, 8)
    np.testing.assert_array_equal(r.eval(g=[1.0] * 8, **{"lambda": 2.0}), r.eval(2.0, [1.0] * 8))
    with pytest.raises(TypeError, match="argument 'lambda'"):
        r.eval("x", [1.0] * 8)


# ---- ResolventJumpV8 ----------------------------------------------------------------


def smooth_data(lo, hi, n):
    x = np.linspace(lo, hi, n)
    return np.sin(3.0 * x) + 0.5 * x**2 - np.exp(-((x - 0.3 * (lo + hi)) ** 2))


@pytest.mark.parametrize("n", [4, 9, 40])
@pytest.mark.parametrize("t", [1e-3, 0.07, 1.0, 25.0])
def test_jump_matches_dense_expm(n, t):
    # At M = 32 the contour rule's quadrature error is far below rounding, so the
    # jump is exp(tA) g of the zero-flux operator up to the e^{0.1309 M} growth of
    # rounding (a few 1e-14 relative to the data for these t).
    lo, hi = -0.5, 1.5
    g = smooth_data(lo, hi, n)
    exact = expm(t * zero_flux_laplacian(lo, hi, n)) @ g
    got = ResolventJumpV8(lo, hi, n, 32).jump(t, g)
    assert got.shape == (n,) and got.dtype == np.float64
    assert np.max(np.abs(got - exact)) <= 1e-10 * np.max(np.abs(g))


@pytest.mark.parametrize(
    "m, factor, rtol",
    [(6, 0.9960114533157685, 1e-13), (8, 0.99951054, 1e-8), (16, 0.99999989, 1e-8), (32, 1.0, 5e-14)],
)
@pytest.mark.parametrize("t, lo, hi, n", [(0.01, 0.0, 1.0, 8), (3.0, -4.0, 7.0, 50)])
def test_constant_comes_back_times_the_node_factor(m, factor, rtol, t, lo, hi, n):
    # A maps constants to zero, so each node contributes w_k / z_k: a factor of M alone.
    # Rounding, grown by e^{0.1309 M} (about 66 at M = 32), sets the tolerances.
    got = ResolventJumpV8(lo, hi, n, m).jump(t, np.full(n, -3.0))
    np.testing.assert_allclose(got, -3.0 * factor, rtol=rtol, atol=0)


def test_grid_scaling():
    # Spacing h*c with time t*c^2 is the same problem as spacing h with time t.
    n, t, c = 25, 0.04, 3.0
    g = smooth_data(0.0, 1.0, n)
    base = ResolventJumpV8(0.0, 1.0, n, 20).jump(t, g)
    scaled = ResolventJumpV8(2.0, 2.0 + c, n, 20).jump(t * c * c, g)
    np.testing.assert_allclose(scaled, base, rtol=0, atol=1e-13)


@pytest.mark.parametrize("t", [50.0, 1e6, 1e12])
def test_large_time_reaches_the_mean(t):
    # Long after equilibrium every entry is the node factor times the mean.  Near z = 0
    # the shifted matrix is nearly singular on the constants; were the mean solved for
    # with the rest, rounding would cost about 1e-16 * t/h^2 (percents at t = 1e12 here).
    n = 200
    g = smooth_data(0.0, 1.0, n)
    # M = 32: the quadrature error on the decayed modes is below rounding, and the node
    # factor is 1 to about 1e-14; the solves' rounding is about 1e-16 * n^2 of the data.
    got = ResolventJumpV8(0.0, 1.0, n, 32).jump(t, g)
    np.testing.assert_allclose(got, np.mean(g), rtol=0, atol=1e-11 * np.max(np.abs(g)))


def test_tiny_time_returns_the_data():
    # For t = 1e-200 the contour points have |z| ~ 1e201, whose squared modulus
    # overflows; the quotients are still formed (by scaling), so the jump returns g
    # instead of zeros.
    n = 16
    g = smooth_data(0.0, 1.0, n)
    np.testing.assert_allclose(ResolventJumpV8(0.0, 1.0, n, 32).jump(1e-200, g), g, rtol=0, atol=1e-13)


def test_largest_node_count_is_still_accurate():
    # Rounding grows like e^{0.1309 M}: about 2e7 ulps at M = 128, the largest count accepted.
    n, t = 20, 0.3
    g = smooth_data(0.0, 1.0, n)
    exact = expm(t * zero_flux_laplacian(0.0, 1.0, n)) @ g
    assert np.max(np.abs(ResolventJumpV8(0.0, 1.0, n, 128).jump(t, g) - exact)) < 1e-7


def test_accessors_and_keywords():
    j = ResolventJumpV8(domain_lo=0.0, domain_hi=2.0, n_grid=4, m_nodes=6)
    assert j.size() == 4 and j.m_nodes() == 6
    np.testing.assert_array_equal(j.jump(g=np.ones(4), t=0.5), j.jump(0.5, [1, 1, 1, 1]))
    assert not hasattr(j, "__len__")


@pytest.mark.parametrize(
    "args, text",
    [
        ((INF, 1.0, 8, 16), "[NanInf] xmin must be finite: inf"),
        ((0.0, NAN, 8, 16), "[NanInf] xmax must be finite: NaN"),
        ((2.0, 1.0, 8, 16), "[GridMismatch] xmin must be < xmax"),
        ((0.0, 1.0, 3, 16), "[GridMismatch] n must be >= 4 (septic Hermite stencil)"),
        ((0.0, 1.0, 8, 5), "[OutOfDomain] ResolventJumpChernoff: m_nodes must be >= 6 (geometric regime)"),
        ((0.0, 1.0, 8, 129), "[OutOfDomain] ResolventJumpChernoff: m_nodes must be <= 128"),
        ((0.0, 1.0, 3, 200), "[GridMismatch] n must be >= 4 (septic Hermite stencil)"),
    ],
    ids=["inf_lo", "nan_hi", "reversed", "n3", "m5", "m129", "grid_before_nodes"],
)
def test_jump_constructor_errors(args, text):
    raises(lambda: ResolventJumpV8(*args), text)
    ResolventJumpV8(0.0, 1.0, 4, 128)


@pytest.mark.parametrize("t", [0.0, -0.0, -1.0, NAN, INF, -INF])
def test_bad_time_is_refused_before_g(t):
    j = ResolventJumpV8(0.0, 1.0, 8, 16)
    raises(lambda: j.jump(t, "not numbers"), "[OutOfDomain] t must be finite and > 0")


@pytest.mark.parametrize(
    "g, exc, text",
    [
        ("abcdefgh", TypeError, "g must be a numpy.ndarray[float64] or a sequence of floats"),
        (np.ones((2, 4)), TypeError, "g must be a numpy.ndarray[float64] or a sequence of floats"),
        ([1.0] * 7, QuorvaneError, "[GridMismatch] len(g) must equal n_grid"),
        ([1.0] * 7 + [NAN], QuorvaneError, "[NanInf] all values must be finite (no NaN/Inf): NaN"),
        ([-INF] + [1.0] * 7, QuorvaneError, "[NanInf] all values must be finite (no NaN/Inf): -inf"),
    ],
    ids=["str", "2d", "length", "nan", "minus_inf"],
)
def test_jump_g_errors(g, exc, text):
    raises(lambda: ResolventJumpV8(0.0, 1.0, 8, 16).jump(0.1, g), text, exc)


@pytest.mark.parametrize("t", [5e-324, 1e-310])
def test_overflowing_contour_is_a_nan_pivot(t):
    # M/t overflows, the contour points are infinite and the first pivots NaN: the
    # solve fails instead of returning NaN as a result.
    raises(lambda: ResolventJumpV8(0.0, 1.0, 8, 32).jump(t, np.linspace(0.0, 1.0, 8)),
           "[NanInf] resolve_lhp: pivot near zero (\u03bb on spectrum): NaN")
