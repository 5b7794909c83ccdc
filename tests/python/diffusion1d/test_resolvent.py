"""Resolvent1D (Laplace transform of the heat semigroup) and ResolventJumpV8
(one large step by contour quadrature of resolvents), checked against analytic
resolvents and dense matrix exponentials."""
import math

import numpy as np
import pytest
from scipy.linalg import expm

from heat_reference import contour_constant_factor, zero_flux_laplacian
from quorvane import QuorvaneError, Resolvent1D, ResolventJumpV8

NAN = float("nan")
INF = float("inf")


def raises(call, text, exc=QuorvaneError):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


# ---- Resolvent1D ------------------------------------------------------------------


def chernoff_generator(n, lo=0.0, hi=1.0):
    """The generator L of the Chernoff steps: the 7-point second difference of the septic sampler,
    (2, -27, 270, -490, 270, -27, 2)/(180 h^2), with node indices reflected at the end nodes."""
    h = (hi - lo) / (n - 1)
    row = np.array([2.0, -27.0, 270.0, -490.0, 270.0, -27.0, 2.0]) / (180.0 * h * h)
    a = np.zeros((n, n))
    for i in range(n):
        for off, c in zip(range(-3, 4), row):
            j = abs(i + off)
            j = 2 * (n - 1) - j if j > n - 1 else j
            a[i, j] += c
    return a


def cosine_rate(k, n):
    """The decay rate of cos(k pi x) under that generator on n nodes of [0, 1]."""
    theta = k * np.pi / (n - 1)
    s1, s2, s3 = np.sin(theta / 2), np.sin(theta), np.sin(1.5 * theta)
    return (1080 * s1**2 - 108 * s2**2 + 8 * s3**2) / 180 * (n - 1) ** 2


@pytest.mark.parametrize("lam", [1e-6, 1e-3, 1.0, 10.0, 20.0, 1e4])
@pytest.mark.parametrize("k", [1, 30])
def test_eval_of_cosine_modes_over_the_whole_spectrum(k, lam):
    # cos(k pi x) is an eigenvector of the steps' generator on the nodes (reflecting ends), with the
    # rate mu_k = k^2 pi^2 (1 + O((k pi h)^6)): R(lam) g = g / (lam + mu_k), within the evaluation's
    # tolerance 1e-6.  (A quadrature scaled by lam alone would return cos(pi x) 49x too large at
    # lam = 1e-3 and cos(30 pi x) 15 % low at lam = 10.)  The rounded cosines have a mean of order
    # 1e-16, which the resolvent divides by lam: it is part of the answer at lam = 1e-6.
    n = 101
    x = np.linspace(0.0, 1.0, n)
    g = np.cos(k * np.pi * x)
    trapezoid = np.r_[0.5, np.ones(n - 2), 0.5]
    mean = math.fsum(trapezoid * g) / (n - 1)
    exact = mean / lam + (g - mean) / (lam + cosine_rate(k, n))
    r = Resolvent1D(0.0, 1.0, n)
    got = r.eval(lam, g)
    assert got.dtype == np.float64 and got.shape == (n,)
    assert np.max(np.abs(got - exact)) <= 1e-6 * np.max(np.abs(exact))
    if k == 1:
        # mu_1 = pi^2 to 1e-12 on 101 nodes: the continuous resolvent too.
        continuous = mean / lam + (g - mean) / (lam + np.pi**2)
        assert np.max(np.abs(got - continuous)) <= 1e-6 * np.max(np.abs(continuous))
        if lam in (10.0, 20.0):
            # The residual of the 3-point Laplacian is its truncation error, about
            # pi^4 h^2 / 12 * |u| ~ 4e-5 here.
            assert r.residual(lam, g) < 5e-4


@pytest.mark.parametrize("n", [16, 101])
@pytest.mark.parametrize("name", ["smooth", "kink"])
@pytest.mark.parametrize("lam", [1e-3, 1.0, 100.0])
def test_eval_is_the_resolvent_of_the_chernoff_generator(n, name, lam):
    # The products of the Chernoff step converge to exp(t L), so eval converges to (lam - L)^-1 g;
    # data with content at the grid scale (the kink) converge at first order and are still
    # extrapolated to within the tolerance.
    x = np.linspace(0.0, 1.0, n)
    g = {"smooth": np.exp(-20 * (x - 0.3) ** 2) + x, "kink": np.where(x < 0.2, 3.0, 0.0) + x**2}[name]
    exact = np.linalg.solve(lam * np.eye(n) - chernoff_generator(n), g)
    got = Resolvent1D(0.0, 1.0, n).eval(lam, g)
    assert np.max(np.abs(got - exact)) <= 1e-6 * np.max(np.abs(exact))


def zero_mean_resolvent(n, lam, g):
    """mean/lam + (lam - L)^-1 (g - mean) by a dense solve that stays well conditioned for any lam:
    the constant mode (which L annuls) is shifted by the trapezoid projector, so the rounding-level
    mean of g - mean is not divided by lam."""
    w = np.r_[0.5, np.ones(n - 2), 0.5]
    mean = math.fsum(w * g) / (n - 1)
    projector = np.outer(np.ones(n), w) / (n - 1)
    return mean / lam + np.linalg.solve(lam * np.eye(n) - chernoff_generator(n) + projector, g - mean)


@pytest.mark.parametrize("lam", [1e-8, 1.0, 100.0, 1e6])
@pytest.mark.parametrize(
    "n, name",
    [(8, "random"), (9, "alternating"), (16, "random"), (33, "half_grid"), (64, "alternating"), (101, "random")],
)
@pytest.mark.parametrize("n_chernoff", [1, 32])
def test_data_at_the_grid_scale_reach_the_dense_resolvent(n, name, lam, n_chernoff):
    # Random values, the alternating mode and cos((n/2) pi x) put their weight on the fastest rates
    # of the grid, where the Richardson expansion in the step size converges last; the
    # per-step-size sums are exact, so extrapolation reaches the resolvent of the generator within
    # the tolerance, also from the coarsest first step (n_chernoff = 1).
    x = np.linspace(0.0, 1.0, n)
    g = {"random": np.random.default_rng(n).standard_normal(n), "alternating": (-1.0) ** np.arange(n),
         "half_grid": np.cos((n // 2) * np.pi * x)}[name]
    exact = zero_mean_resolvent(n, lam, g)
    got = Resolvent1D(0.0, 1.0, n, n_chernoff=n_chernoff).eval(lam, g)
    assert np.max(np.abs(got - exact)) <= 1e-6 * np.max(np.abs(exact))


@pytest.mark.parametrize("lam", [5e-324, 1e-310, 1e-3])
def test_tiny_lambda_keeps_the_decaying_rest_exact(lam):
    # The mean (exactly zero for antisymmetric data) is the only part divided by lam; the rest is
    # solved through its node differences, where the shifted generator keeps its smallest
    # eigenvalue lam + mu_1 however small lam is, and the result is the resolvent of the k = 1 mode.
    n = 9
    x = np.linspace(0.0, 1.0, n)
    g = np.cos(np.pi * x)
    g = (g - g[::-1]) / 2
    exact = g / (lam + cosine_rate(1, n))
    got = Resolvent1D(0.0, 1.0, n).eval(lam, g)
    assert np.max(np.abs(got - exact)) <= 1e-6 * np.max(np.abs(exact))


@pytest.mark.parametrize("lam, c", [(0.5, 1.0), (3.0, -2.5), (40.0, 7.0), (1e-300, 2.0)])
def test_constant_comes_back_divided_by_lambda(lam, c):
    # Reflecting ends keep constants, and the mean of g is carried exactly: c / lam.
    r = Resolvent1D(-1.0, 2.0, 12, n_chernoff=4)
    got = r.eval(lam, np.full(12, c))
    np.testing.assert_allclose(got, c / lam, rtol=1e-15, atol=0)
    if lam > 1e-300:
        assert r.residual(lam, [c] * 12) < 1e-12 * abs(c)


def test_residual_is_taken_at_interior_nodes_only():
    # A kink at the first interior node makes the end rows' residual (were they
    # included, with some one-sided stencil) differ; the interior maximum computed
    # from eval's output by the 3-point formula must be the reported value.
    n, lam = 8, 5.0
    x = np.linspace(0.0, 1.0, n)
    g = np.where(x < 0.2, 3.0, 0.0) + x**2
    r = Resolvent1D(0.0, 1.0, n)
    u = r.eval(lam, g)
    h2 = (1.0 / (n - 1)) ** 2
    interior = np.abs(lam * u[1:-1] - (u[2:] - 2 * u[1:-1] + u[:-2]) / h2 - g[1:-1])
    assert r.residual(lam, g) == pytest.approx(np.max(interior), rel=1e-12)
    assert len(r) == n


def test_length_and_n_chernoff_keyword():
    assert len(Resolvent1D(0.0, 1.0, 4)) == 4
    # n_chernoff sets the first (largest) step of the per-step-size sums: another count is
    # another computation, refined to the same tolerance.
    x = np.linspace(0.0, 1.0, 16)
    g = np.cos(np.pi * x)
    exact = g / (4.0 + cosine_rate(1, 16))
    coarse = Resolvent1D(0.0, 1.0, 16, n_chernoff=3).eval(4.0, g)
    fine = Resolvent1D(0.0, 1.0, 16).eval(4.0, g)
    assert not np.array_equal(coarse, fine)
    for got in (coarse, fine):
        assert np.max(np.abs(got - exact)) <= 1e-6 * np.max(np.abs(exact))
    with pytest.raises(TypeError, match="positional"):
        Resolvent1D(0.0, 1.0, 16, 8)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((0.0, 1.0, 3), {}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((1.0, 1.0, 8), {}, "[GridMismatch] xmin must be < xmax"),
        ((NAN, 1.0, 8), {}, "[NanInf] xmin must be finite: NaN"),
        ((0.0, INF, 8), {}, "[NanInf] xmax must be finite: inf"),
        ((0.0, 1.0, 8), {"n_chernoff": 0}, "[OutOfDomain] n_chernoff must be >= 1"),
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
        (0.0, [1.0] * 7, QuorvaneError, "[GridMismatch] g has 7 values; the grid has n = 8 nodes"),
        (1.0, [1.0] * 7 + [INF], QuorvaneError, "[NanInf] g contains NaN or Inf: inf"),
        (0.0, [NAN] * 7, QuorvaneError, "[NanInf] g contains NaN or Inf: NaN"),
        (1.0, "abcdefgh", TypeError, "g must be a numpy.ndarray[float64] or a sequence of 8 floats (one per node); got str"),
        # The mean of g divided by lam overflows.
        (5e-324, [1.0] * 8, QuorvaneError, "[NanInf] the result is not finite (overflow from finite input): inf"),
        (1e-310, [1.0] * 8, QuorvaneError, "[NanInf] the result is not finite (overflow from finite input): inf"),
    ],
    ids=["zero", "negative", "nan", "inf", "length_before_lambda", "inf_in_g", "nan_before_length", "str",
         "mean_overflow", "mean_overflow_normal"],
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


@pytest.mark.parametrize("m", [6, 8, 16, 32])
@pytest.mark.parametrize("t, lo, hi, n", [(0.01, 0.0, 1.0, 8), (3.0, -4.0, 7.0, 50)])
def test_constant_comes_back_times_the_node_factor(m, t, lo, hi, n):
    # A maps constants to zero, so each node contributes w_k / z_k: a factor of M alone
    # (0.996 at M = 6, 1 - 7e-15 at M = 32).  Rounding, grown by e^{0.1309 M} (about 66 at
    # M = 32), sets the tolerance.
    got = ResolventJumpV8(lo, hi, n, m).jump(t, np.full(n, -3.0))
    np.testing.assert_allclose(got, -3.0 * contour_constant_factor(m), rtol=1e-13, atol=0)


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
        ((0.0, 1.0, 3, 16), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 8, 5), "[OutOfDomain] m_nodes = 5; the contour rule needs at least 6 nodes"),
        ((0.0, 1.0, 8, 129), "[OutOfDomain] m_nodes = 129; the contour rule takes at most 128 nodes"),
        ((0.0, 1.0, 3, 200), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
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
        ("abcdefgh", TypeError, "g must be a numpy.ndarray[float64] or a sequence of 8 floats (one per node); got str"),
        (np.ones((2, 4)), TypeError,
         "g must be a numpy.ndarray[float64] or a sequence of 8 floats (one per node) (got an array of shape (2, 4), "
         "which is not "
         "one-dimensional)"),
        ([1.0] * 7, QuorvaneError, "[GridMismatch] g has 7 values; the grid has n_grid = 8 nodes"),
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
           "[NanInf] the contour solve met a pivot near zero (a contour node on the spectrum): NaN")
