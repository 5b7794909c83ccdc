"""KilledDirichlet1D: Crank–Nicolson heat flow with absorbing end nodes."""
import math

import numpy as np
import pytest

from quorvane import KilledDirichlet1D, QuorvaneError


def cayley_matrix(lo, hi, n, tau):
    """Dense (I - tau/2 A)^-1 (I + tau/2 A) for u'' with both end nodes absorbing.

    Rows 0 and n-1 of A are zero (the end values are carried over); interior
    rows are the three-point second difference with every coupling to an end
    node dropped, so the interior sees the ends as zero.
    """
    h = (hi - lo) / (n - 1)
    a = np.zeros((n, n))
    for i in range(1, n - 1):
        a[i, i] = -2.0 / h**2
        if i - 1 > 0:
            a[i, i - 1] = 1.0 / h**2
        if i + 1 < n - 1:
            a[i, i + 1] = 1.0 / h**2
    eye = np.eye(n)
    return np.linalg.solve(eye - 0.5 * tau * a, eye + 0.5 * tau * a)


def test_apply_matches_the_dense_crank_nicolson_product():
    rng = np.random.default_rng(3)
    n, n_chernoff, t = 24, 7, 0.02
    u0 = rng.standard_normal(n)  # non-zero end values on purpose
    kd = KilledDirichlet1D(-1.0, 2.0, n, u0, n_chernoff)
    got = kd.apply(t)
    m = cayley_matrix(-1.0, 2.0, n, t / n_chernoff)
    want = np.linalg.matrix_power(m, n_chernoff) @ u0
    # A well-conditioned tridiagonal solve per step: agreement to rounding.
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    # The end nodes keep their initial values exactly.
    assert (got[0], got[-1]) == (u0[0], u0[-1])
    # apply advances the stored state: a second call applies the product again.
    np.testing.assert_allclose(kd.apply(t), np.linalg.matrix_power(m, 2 * n_chernoff) @ u0, rtol=0, atol=1e-12)
    assert kd.size() == n


def test_interior_ignores_end_values():
    n = 16
    x = np.linspace(0.0, 1.0, n)
    inner = np.sin(np.pi * x)
    with_ends = inner.copy()
    with_ends[[0, -1]] = [5.0, -3.0]
    a = KilledDirichlet1D(0.0, 1.0, n, inner, 4).apply(0.05)
    b = KilledDirichlet1D(0.0, 1.0, n, with_ends, 4).apply(0.05)
    np.testing.assert_array_equal(a[1:-1], b[1:-1])
    assert (b[0], b[-1]) == (5.0, -3.0)


@pytest.mark.parametrize(
    "k, n_chernoff, t",
    [(2, 5, 0.01), (1, 1000, 1e6), (1, 10**4, 1e6), (31, 10, 1.0)],
    ids=["resolved", "stiff-slowest-mode", "enough-steps", "stiff-fastest-mode"])
def test_sine_mode_decays_by_the_cayley_factor(k, n_chernoff, t):
    # sin(pi k x) is an eigenvector of the killed generator (eigenvalue lam): n steps multiply
    # it by ((1 + tau lam/2)/(1 - tau lam/2))^n.  Where tau |lam| >> 1 that factor is about
    # (-1)^n exp(-4 n^2 / (|lam| t)) instead of exp(lam t): sin(pi x) keeps 0.667 after
    # apply(1e6) in 1,000 steps (the class docstring's example), and the grid's fastest mode
    # exp(-n^2 h^2 / t) up to the factor sin(pi k h/2)^-2 of lam.
    n = 33
    h = 1.0 / (n - 1)
    i = np.arange(n)
    u0 = np.sin(np.pi * k * i / (n - 1))
    lam = -(4.0 / h**2) * np.sin(np.pi * k / (2 * (n - 1))) ** 2
    r = 0.5 * t / n_chernoff
    factor = ((1 + r * lam) / (1 - r * lam)) ** n_chernoff
    got = KilledDirichlet1D(0.0, 1.0, n, u0, n_chernoff).apply(t)
    # Every step adds a few ulps of rounding, which the next steps carry on undamped, and the
    # reference's own factor, rounded once, is raised to the n-th power.
    np.testing.assert_allclose(got, factor * u0, rtol=0, atol=max(1e-13, 4e-15 * n_chernoff))
    if 2 * r * abs(lam) > 100:
        assert abs(factor) == pytest.approx(math.exp(-4 * n_chernoff**2 / (abs(lam) * t)), rel=1e-3)
    if (n_chernoff, t) == (1000, 1e6):
        assert np.abs(got).max() == pytest.approx(0.667, abs=5e-4)


@pytest.mark.parametrize("t", [0.0, -0.0])
def test_zero_time_returns_values_unchanged(t):
    u0 = [1.0, 2.0, -3.0, 4.5, 0.25]
    kd = KilledDirichlet1D(0.0, 1.0, 5, u0, 3)
    out = kd.apply(t)
    np.testing.assert_array_equal(out, u0)
    assert out.dtype == np.float64
    # The returned array is a copy: writing into it does not reach the state.
    out[:] = 9.0
    np.testing.assert_array_equal(kd.apply(0.0), u0)


@pytest.mark.parametrize("t", [-1.0, -5e-324, math.nan, math.inf])
def test_bad_time_is_refused_and_state_kept(t):
    u0 = np.linspace(0.0, 1.0, 6)
    kd = KilledDirichlet1D(0.0, 1.0, 6, u0, 2)
    with pytest.raises(QuorvaneError) as info:
        kd.apply(t)
    assert info.value.args == ("[OutOfDomain] t must be finite and >= 0",)
    np.testing.assert_array_equal(kd.apply(0.0), u0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 1.0, 3, [0.0] * 3, 1), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 8, [0.0] * 8, 0), "[OutOfDomain] n_chernoff must be >= 1"),
        ((0.0, 1.0, 8, [0.0] * 7, 1), "[GridMismatch] u0 has 7 values; the grid has n_grid = 8 nodes"),
        ((2.0, 1.0, 8, [0.0] * 8, 1), "[GridMismatch] xmin must be < xmax"),
        ((math.nan, 1.0, 8, [0.0] * 8, 1), "[NanInf] xmin must be finite: NaN"),
        ((0.0, 1.0, 4, [0.0, math.nan, 0.0, 0.0], 1), "[NanInf] all values must be finite (no NaN/Inf): NaN"),
        # Grid checks precede the step count, which precedes the values.
        ((0.0, 1.0, 3, [math.nan], 0), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 8, [math.inf], 0), "[OutOfDomain] n_chernoff must be >= 1"),
        ((0.0, 1.0, 4, [0.0, math.inf, 0.0], 1), "[GridMismatch] u0 has 3 values; the grid has n_grid = 4 nodes"),
    ],
    ids=["n-grid-3", "n-chernoff-0", "short-u0", "empty-domain", "nan-end", "nan-value", "grid-first",
         "steps-second", "length-before-finite"],
)
def test_constructor_errors_in_order(args, message):
    with pytest.raises(QuorvaneError) as info:
        KilledDirichlet1D(*args)
    assert info.value.args == (message,)


def test_u0_conversion_and_keywords():
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n_grid = 3 floats "
                                        r"\(one per node\); got str$"):
        KilledDirichlet1D(0.0, 1.0, 3, "abc", 1)
    kd = KilledDirichlet1D(domain_lo=0.0, domain_hi=1.0, n_grid=4, u0=[1, 2, 3, 4], n_chernoff=1)
    np.testing.assert_array_equal(kd.apply(0.0), [1.0, 2.0, 3.0, 4.0])


def test_class_surface():
    kd = KilledDirichlet1D(0.0, 1.0, 4, [0.0] * 4, 1)
    with pytest.raises(TypeError):
        len(kd)
    assert not hasattr(kd, "values") and not hasattr(kd, "order")


def exact_cayley_step(u0, tau):
    """One Cayley step of the killed generator on [0, 1] in its sine eigenbasis, in long double."""
    n = u0.size
    h = np.longdouble(1.0) / (n - 1)
    k = np.arange(1, n - 1)
    basis = np.sin(np.pi * np.outer(k, k).astype(np.longdouble) / (n - 1)) * np.sqrt(np.longdouble(2.0) / (n - 1))
    lam = -(4.0 / h**2) * np.sin(np.pi * k.astype(np.longdouble) / (2 * (n - 1))) ** 2
    r = np.longdouble(tau) / 2
    inner = basis @ (((1 + r * lam) / (1 - r * lam)) * (basis.T @ u0[1:-1].astype(np.longdouble)))
    return np.concatenate(([u0[0]], inner.astype(float), [u0[-1]]))


@pytest.mark.parametrize("log2_ratio", [10.0, 30.0, 50.0, 52.9])
def test_large_steps_are_computed_to_working_precision(log2_ratio):
    # tau/h^2 up to just below 2^53: the map of every mode is still resolved (the slow
    # ones tend to -1 rather than decaying, as Crank-Nicolson does for large steps).
    n = 33
    u0 = np.random.default_rng(1).standard_normal(n)
    tau = 2.0**log2_ratio / (n - 1) ** 2
    got = KilledDirichlet1D(0.0, 1.0, n, u0, 1).apply(tau)
    want = exact_cayley_step(u0, tau)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * np.max(np.abs(want)))


@pytest.mark.parametrize("tau", [2.0**53 / 32**2, 1e40, 1e300])
def test_a_step_whose_identity_rounds_away_is_refused(tau):
    # From tau/h^2 = 2^53 on, 1 + tau/h^2 rounds to tau/h^2: every larger tau would give
    # the same -I step, so the step is refused and the state kept.
    u0 = np.sin(np.pi * np.linspace(0.0, 1.0, 33))
    kd = KilledDirichlet1D(0.0, 1.0, 33, u0, 1)
    with pytest.raises(QuorvaneError) as e:
        kd.apply(tau)
    assert str(e.value) == ("[OutOfDomain] Crank-Nicolson step loses all precision (need tau*a/h^2 < 2^53), "
                            f"tau: {tau:.3e}".replace("e+", "e"))
    np.testing.assert_array_equal(kd.apply(0.0), u0)
