"""MatrixDiffusion1D/2D/3D: coupled two-component diffusion u_t = a Δu + C u, C = [[0, c], [c, 0]],
with reflecting ends.  The steps are checked against an independent dense model (reflecting
Crank-Nicolson per component and axis, then exp(tC) on the components), against the exact
Crank-Nicolson step in the DCT-II eigenbasis at every step size up to beyond the double range,
and for conservation, constants and exact zero-time steps; then the overflow refusals, the
construction and evolve checks in their order, repr, len and borrowing."""

import numpy as np
import pytest
import scipy.fft
import scipy.linalg

from ctrl_c import assert_sigint_stops
from quorvane import MatrixDiffusion1D, MatrixDiffusion2D, MatrixDiffusion3D, QuorvaneError

# Axis bounds and node counts of the three dimensions (distinct spacings per axis).
AXES = [(-1.0, 2.0), (0.0, 1.5), (-0.5, 0.5)]
SHAPES = {1: (9,), 2: (7, 6), 3: (6, 5, 7)}


def make(dim, u0, shape=None, **kw):
    shape = shape or SHAPES[dim]
    args = []
    for (lo, hi), n in zip(AXES, shape):
        args += [lo, hi, n]
    cls = {1: MatrixDiffusion1D, 2: MatrixDiffusion2D, 3: MatrixDiffusion3D}[dim]
    return cls(*args, u0, **kw)


def size(dim, shape=None):
    return 2 * int(np.prod(shape or SHAPES[dim]))


def cn_matrix(n, lo, hi, a, tau):
    """One reflecting Crank-Nicolson step (ghosts v_{-1} = v_0, v_n = v_{n-1}) as a dense matrix."""
    h = (hi - lo) / (n - 1)
    lap = np.zeros((n, n))
    for k in range(n):
        lap[k, max(k - 1, 0)] += 1.0
        lap[k, k] -= 2.0
        lap[k, min(k + 1, n - 1)] += 1.0
    lap *= a / h**2
    eye = np.eye(n)
    return np.linalg.solve(eye - 0.5 * tau * lap, eye + 0.5 * tau * lap)


def along(m, arr, axis):
    return np.moveaxis(np.tensordot(m, arr, axes=(1, axis)), 0, axis)


def model(dim, u0, t, n_steps, a, c, shape=None):
    """n_steps splitting steps of the diffusion (x and y legs tau/2 twice, the last axis tau
    once), then exp(tC) on the components: the reaction commutes with the diffusion."""
    shape = shape or SHAPES[dim]
    tau = t / n_steps
    arr = u0.reshape(tuple(reversed(shape)) + (2,))  # [..., y, x, component], x fastest
    axis_of = {0: dim - 1, 1: dim - 2, 2: 0}  # grid axis -> array axis
    legs = [(d, 0.5) for d in range(dim - 1)] + [(dim - 1, 1.0)] + [(d, 0.5) for d in reversed(range(dim - 1))]
    mats = {(d, f): cn_matrix(shape[d], *AXES[d], a, f * tau) for d, f in legs}
    for _ in range(n_steps):
        for d, f in legs:
            arr = along(mats[(d, f)], arr, axis_of[d])
    reaction = scipy.linalg.expm(t * np.array([[0.0, c], [c, 0.0]]))
    return (arr @ reaction.T).ravel()


DIMS = [1, 2, 3]


# ---- the steps against mathematics ------------------------------------------------------------


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("c", [0.0, 0.7, -1.3])
def test_random_states_match_the_dense_model_over_two_evolves(dim, c):
    rng = np.random.default_rng(dim * 10 + int(abs(c) * 10))
    u0 = rng.uniform(-1.0, 1.0, size(dim))
    a = 0.8
    m = make(dim, u0, a_diag=a, c_coupling=c)
    m.evolve(0.05, 3)
    first = model(dim, u0, 0.05, 3, a, c)
    # The dense solves and the block elimination agree to rounding: a few 1e-15 per step on
    # values of order e^{|c| t}.
    np.testing.assert_allclose(m.values(), first, rtol=0, atol=1e-11)
    m.evolve(0.12, 4)
    np.testing.assert_allclose(m.values(), model(dim, first, 0.12, 4, a, c), rtol=0, atol=1e-11)


def dct_mode(n, m):
    k = np.arange(n)
    return np.cos(np.pi * m * (k + 0.5) / n)


def cn_ratio(n, lo, hi, a, m, tau):
    """Crank-Nicolson amplification of DCT-II mode m, an eigenvector of the reflecting Laplacian
    with eigenvalue -(4a/h^2) sin^2(pi m / (2n))."""
    h = (hi - lo) / (n - 1)
    lam = -4.0 * a / h**2 * np.sin(np.pi * m / (2 * n)) ** 2
    return (1 + tau * lam / 2) / (1 - tau * lam / 2)


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("c", [0.0, 0.6])
def test_dct_modes_decay_by_the_crank_nicolson_ratio(dim, c):
    shape = {1: (12,), 2: (10, 8), 3: (6, 7, 8)}[dim]
    modes = [3, 2, 1][:dim]
    a, t, n_steps = 1.3, 0.08, 5
    tau = t / n_steps
    profile = np.ones(())
    factor = 1.0
    for d in range(dim):
        profile = np.multiply.outer(dct_mode(shape[d], modes[d]), profile)  # x ends up last
        legs = 1.0 if d == dim - 1 else 0.5
        factor *= cn_ratio(shape[d], *AXES[d], a, modes[d], legs * tau) ** (n_steps * (1 if d == dim - 1 else 2))
    p = np.array([0.4, -1.1])
    u0 = np.multiply.outer(profile, p).ravel()
    m = make(dim, u0, shape, a_diag=a, c_coupling=c)
    m.evolve(t, n_steps)
    expected = np.multiply.outer(profile * factor, scipy.linalg.expm(t * np.array([[0, c], [c, 0]])) @ p).ravel()
    np.testing.assert_allclose(m.values(), expected, rtol=0, atol=1e-13)


def cn_factors(n, lo, hi, a, tau):
    """Crank-Nicolson amplification (1 - x)/(1 + x) of every DCT-II mode j of the reflecting
    Laplacian, x = (a tau / (2 h^2)) 4 sin^2(pi j / (2n)), written -tanh(ln(x)/2) so that it
    holds for x from 0 to beyond the double range."""
    h = (hi - lo) / (n - 1)
    j = np.arange(n)
    with np.errstate(divide="ignore"):
        log_x = np.log(a) + np.log(tau) - np.log(2 * h * h) + np.log(4 * np.sin(np.pi * j / (2 * n)) ** 2)
    return np.tanh(-0.5 * log_x)


def eigenbasis_model(dim, u0, t, n_steps, a, c, shape=None):
    """The splitting's steps in the DCT-II eigenbasis of the axis operators: the legs commute, so
    n_steps steps multiply each mode by the product of its legs' factors to the power n_steps,
    and the reaction exp(tC) acts on the components."""
    shape = shape or SHAPES[dim]
    tau = t / n_steps
    arr = u0.reshape(tuple(reversed(shape)) + (2,))
    spatial = tuple(range(dim))
    gain = np.ones(())
    for d in range(dim):
        legs = [(1.0, 1)] if d == dim - 1 else [(0.5, 2)]
        f = np.ones(shape[d])
        for frac, count in legs:
            f = f * cn_factors(shape[d], *AXES[d], a, frac * tau) ** count
        gain = np.multiply.outer(f ** n_steps, gain)  # x ends up last
    modes = scipy.fft.dctn(arr, type=2, norm="ortho", axes=spatial)
    out = scipy.fft.idctn(modes * gain[..., None], type=2, norm="ortho", axes=spatial)
    return (out @ scipy.linalg.expm(t * np.array([[0.0, c], [c, 0.0]])).T).ravel()


# (a_diag, t, n_steps): a tau / (2 h_x^2) from 1e-3 to beyond the double range.
STEP_SIZES = [(0.8, 2.8e-4, 1), (0.8, 1.4, 4), (0.8, 1406.25, 4), (1.0, 1.0, 1), (1.0, 1e9, 1),
              (1e100, 1.0, 1), (1e100, 1e9, 1), (1e160, 1.0, 1), (1e160, 1e9, 1), (1e300, 1.0, 1),
              (1e300, 1e9, 1)]


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("a, t, n_steps", STEP_SIZES)
def test_steps_of_every_size_are_the_exact_crank_nicolson_steps(dim, a, t, n_steps):
    c = 0.5 / t  # the reaction acts with c t = 0.5 whatever the step
    rng = np.random.default_rng(len(STEP_SIZES) * dim + STEP_SIZES.index((a, t, n_steps)))
    u0 = rng.uniform(-1.0, 1.0, size(dim))
    m = make(dim, u0, a_diag=a, c_coupling=c)
    m.evolve(t, n_steps)
    got = m.values()
    np.testing.assert_allclose(got, eigenbasis_model(dim, u0, t, n_steps, a, c), rtol=0, atol=1e-13)
    # The component sums follow exp(tC), the diffusion keeping them.
    sums = scipy.linalg.expm(t * np.array([[0.0, c], [c, 0.0]])) @ u0.reshape(-1, 2).sum(axis=0)
    np.testing.assert_allclose(got.reshape(-1, 2).sum(axis=0), sums, rtol=0, atol=1e-13 * np.abs(u0).sum())
    # A constant state only sees the reaction.
    p = np.array([0.3, -1.2])
    k = make(dim, np.tile(p, size(dim) // 2), a_diag=a, c_coupling=c)
    k.evolve(t, n_steps)
    expected = np.array([[np.cosh(0.5), np.sinh(0.5)], [np.sinh(0.5), np.cosh(0.5)]]) @ p
    np.testing.assert_allclose(k.values().reshape(-1, 2), np.broadcast_to(expected, (size(dim) // 2, 2)),
                               rtol=1e-13, atol=0)


def test_a_step_far_beyond_the_diffusion_scale_reflects_about_the_mean():
    # The limit of Crank-Nicolson as a tau / h^2 grows without bound is w = 2 mean(v) - v.
    u0 = np.arange(10.0)
    m = MatrixDiffusion1D(0, 1, 5, u0, a_diag=1e100)
    m.evolve(1.0, 1)
    comps = u0.reshape(-1, 2)
    np.testing.assert_allclose(m.values(), (2 * comps.mean(axis=0) - comps).ravel(), rtol=1e-15, atol=0)


M_NEAR_MAX = 1.4e308


@pytest.mark.parametrize("dim", DIMS)
def test_values_near_the_overflow_threshold_are_stepped(dim):
    # Alternating +-1.4e308 along x: differences of neighbours overflow, and in 2-D and 3-D the
    # first half leg reaches 9/7 of the largest value before the second one takes it back.
    shape = SHAPES[dim]
    profile = np.where(np.arange(shape[0]) % 2 == 0, 1.0, -1.0)
    unit = np.multiply.outer(np.ones(tuple(reversed(shape[1:]))), profile)
    u0 = np.stack([unit, -unit], axis=-1).ravel()
    m = make(dim, M_NEAR_MAX * u0, a_diag=1e100)
    m.evolve(1.0, 1)
    np.testing.assert_allclose(m.values() / M_NEAR_MAX, eigenbasis_model(dim, u0, 1.0, 1, 1e100, 0.0),
                               rtol=0, atol=1e-13)


@pytest.mark.parametrize("dim", DIMS)
def test_a_result_beyond_the_double_range_is_refused_and_the_values_kept(dim):
    # -1e308 everywhere but +1e308 at the first node: the exact step sends that node to about
    # -3e308 (1-D; -2.3e308 and -2.4e308 in 2-D and 3-D, where the last leg acts alone).
    u0 = np.full(size(dim), -1e308)
    u0[0] = 1e308
    m = make(dim, u0, a_diag=1e100)
    with pytest.raises(QuorvaneError) as e:
        m.evolve(1.0, 1)
    assert str(e.value).startswith("[NanInf] the result is not finite (overflow from finite input): ")
    np.testing.assert_array_equal(m.values(), u0)


# (node counts, time, steps) per dimension: the time error stays far below the space error.
ORDER_RUNS = {1: ((33, 65, 129), 0.1, 400), 2: ((17, 33, 65), 0.05, 200), 3: ((17, 33), 0.02, 100)}


@pytest.mark.parametrize("dim", DIMS)
def test_the_walls_lie_half_a_spacing_outside_the_end_nodes(dim):
    # The product of the slowest Neumann modes, cos(pi (x - a)/(b - a)) per axis, against the exact
    # flow with walls at [xmin, xmax] per axis and at [xmin - h/2, xmax + h/2]: halving h about
    # halves the first error and quarters the second.
    counts, t, steps = ORDER_RUNS[dim]
    errors = {"ends": [], "cells": []}
    p = np.array([1.0, -0.5])
    for n in counts:
        for name in errors:
            start, end = np.ones(()), np.ones(())
            for lo, hi in AXES[:dim]:
                x = np.linspace(lo, hi, n)
                a, b = (lo, hi) if name == "ends" else (lo - (x[1] - x[0]) / 2, hi + (x[1] - x[0]) / 2)
                mode = np.cos(np.pi * (x - a) / (b - a))
                start = np.multiply.outer(mode, start)  # x ends up last
                end = np.multiply.outer(mode * np.exp(-((np.pi / (b - a)) ** 2) * t), end)
            m = make(dim, np.multiply.outer(start, p).ravel(), (n,) * dim)
            m.evolve(t, steps)
            exact = np.multiply.outer(end, p).ravel()
            errors[name].append(np.abs(m.values() - exact).max() / np.abs(exact).max())
    order = {name: np.log2(e[-2] / e[-1]) for name, e in errors.items()}
    assert 0.75 < order["ends"] < 1.15 and 1.75 < order["cells"] < 2.15, errors
    assert errors["cells"][-1] < errors["ends"][-1] / 30


@pytest.mark.parametrize("cls", [MatrixDiffusion1D, MatrixDiffusion2D, MatrixDiffusion3D])
def test_the_docstrings_state_where_the_walls_are(cls):
    flat = " ".join(cls.__doc__.split())
    assert "zero-flux walls half a spacing h outside the end nodes" in flat
    assert "only first order against the equation on" in flat


@pytest.mark.parametrize("dim", DIMS)
def test_each_component_keeps_its_sum_without_coupling(dim):
    rng = np.random.default_rng(dim)
    u0 = rng.uniform(0.0, 2.0, size(dim))
    m = make(dim, u0, a_diag=2.0)
    m.evolve(0.3, 7)
    got = m.values()
    for comp in (0, 1):
        # Zero column sums of the reflecting Laplacian: only rounding changes the sums.
        assert abs(got[comp::2].sum() - u0[comp::2].sum()) < 1e-12 * u0[comp::2].sum()


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("n_steps", [1, 2, 7])
def test_evolve_zero_time_is_bit_exact(dim, n_steps):
    rng = np.random.default_rng(5)
    u0 = rng.uniform(-3.0, 3.0, size(dim))
    m = make(dim, u0, c_coupling=1.7, a_diag=0.4)
    m.evolve(0.0, n_steps)
    assert m.values().tobytes() == u0.tobytes()
    m.evolve(-0.0)
    assert m.values().tobytes() == u0.tobytes()


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("n_steps", [1, 3, 10])
def test_a_constant_state_becomes_exp_tc_p(dim, n_steps):
    p = np.array([0.3, -1.2])
    c, t = 0.9, 0.7
    m = make(dim, np.tile(p, size(dim) // 2), c_coupling=c)
    m.evolve(t, n_steps)
    expected = np.array([[np.cosh(c * t), np.sinh(c * t)], [np.sinh(c * t), np.cosh(c * t)]]) @ p
    np.testing.assert_allclose(m.values().reshape(-1, 2), np.broadcast_to(expected, (size(dim) // 2, 2)),
                               rtol=1e-13, atol=0)


def test_equal_components_stay_equal_without_coupling():
    rng = np.random.default_rng(9)
    profile = rng.uniform(size=9)
    m = make(1, np.repeat(profile, 2))
    m.evolve(0.2, 6)
    v = m.values()
    np.testing.assert_array_equal(v[0::2], v[1::2])


# ---- overflow, borrowing ----------------------------------------------------------------------------


@pytest.mark.parametrize("dim", DIMS)
def test_overflow_is_refused_and_the_values_kept(dim):
    u0 = np.ones(size(dim))
    m = make(dim, u0, c_coupling=800.0)
    with pytest.raises(QuorvaneError) as e:
        m.evolve(1.0, 1)
    assert str(e.value).startswith("[NanInf] the result is not finite (overflow from finite input): ")
    if dim == 1:
        assert str(e.value) == "[NanInf] the result is not finite (overflow from finite input): inf"
    np.testing.assert_array_equal(m.values(), u0)
    m.evolve(0.001, 1)  # the instance is intact and usable


def test_second_thread_gets_the_borrow_error_while_evolve_runs():
    n = 20000
    m = MatrixDiffusion1D(0.0, 1.0, n, np.ones(2 * n), c_coupling=0.1)
    seen = []

    def second_thread():
        for call in (m.values, lambda: len(m), lambda: repr(m), lambda: m.order(), lambda: m.evolve(0.1, 1)):
            try:
                call()
            except RuntimeError as err:
                seen.append(str(err))

    # The second thread calls while the evolve (minutes of work) runs, then Ctrl-C stops it.
    assert_sigint_stops(lambda: m.evolve(1.0, 10**9), beside=second_thread)
    assert seen == ["Already mutably borrowed"] * 4 + ["Already borrowed"]
    np.testing.assert_array_equal(m.values(), np.ones(2 * n))
    # The borrow is free again: the constant becomes e^{c t} (the diffusion keeps constants).
    m.evolve(1.0, 20)
    np.testing.assert_allclose(m.values(), np.full(2 * n, np.exp(0.1)), rtol=1e-12)


# ---- construction checks -----------------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")


def ones(n):
    return np.ones(n)


CONSTRUCTION_ERRORS = [
    # 1-D, in the order of the checks
    ("n<5", lambda: MatrixDiffusion1D(0, 1, 4, ones(8)), "[OutOfDomain] n must be >= 5 (block-CN stencil)"),
    ("n<5 before a_diag", lambda: MatrixDiffusion1D(0, 1, 4, ones(8), a_diag=0.0),
     "[OutOfDomain] n must be >= 5 (block-CN stencil)"),
    ("a_diag=0", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), a_diag=0.0), "[OutOfDomain] a_diag must be finite and > 0"),
    ("a_diag<0", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), a_diag=-1.0), "[OutOfDomain] a_diag must be finite and > 0"),
    ("a_diag=nan", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), a_diag=NAN), "[OutOfDomain] a_diag must be finite and > 0"),
    ("a_diag=inf", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), a_diag=INF), "[OutOfDomain] a_diag must be finite and > 0"),
    ("a_diag before c", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), a_diag=0.0, c_coupling=NAN),
     "[OutOfDomain] a_diag must be finite and > 0"),
    ("c=nan", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), c_coupling=NAN), "[NanInf] c_coupling must be finite: NaN"),
    ("c=inf", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), c_coupling=INF), "[NanInf] c_coupling must be finite: inf"),
    ("c=-inf", lambda: MatrixDiffusion1D(0, 1, 5, ones(10), c_coupling=-INF), "[NanInf] c_coupling must be finite: -inf"),
    ("c before u0", lambda: MatrixDiffusion1D(0, 1, 5, ones(3), c_coupling=NAN), "[NanInf] c_coupling must be finite: NaN"),
    ("u0 length", lambda: MatrixDiffusion1D(0, 1, 8, ones(7)), "[GridMismatch] u0 has 7 values; it takes 2 per node, 16 for the grid's 8 nodes"),
    ("u0 nan", lambda: MatrixDiffusion1D(0, 1, 5, [0.0] * 9 + [NAN]), "[NanInf] u0 contains NaN or Inf"),
    ("u0 before bounds", lambda: MatrixDiffusion1D(NAN, 1, 5, [INF] * 10), "[NanInf] u0 contains NaN or Inf"),
    ("xmin nan", lambda: MatrixDiffusion1D(NAN, 1, 5, ones(10)), "[NanInf] xmin must be finite: NaN"),
    ("xmax inf", lambda: MatrixDiffusion1D(0, INF, 5, ones(10)), "[NanInf] xmax must be finite: inf"),
    ("xmin=xmax", lambda: MatrixDiffusion1D(1, 1, 5, ones(10)), "[GridMismatch] xmin must be < xmax"),
    # 2-D
    ("nx<5", lambda: MatrixDiffusion2D(0, 1, 4, 0, 1, 4, ones(32)), "[OutOfDomain] nx must be >= 5"),
    ("ny<5", lambda: MatrixDiffusion2D(0, 1, 5, 0, 1, 4, ones(40), a_diag=0.0), "[OutOfDomain] ny must be >= 5"),
    ("2d c", lambda: MatrixDiffusion2D(0, 1, 5, 0, 1, 5, ones(3), c_coupling=-INF),
     "[NanInf] c_coupling must be finite: -inf"),
    ("2d length", lambda: MatrixDiffusion2D(0, 1, 5, 0, 1, 6, ones(3)),
     "[GridMismatch] u0 has 3 values; it takes 2 per node, 60 for the grid's 5 x 6 = 30 nodes"),
    # 2417851639229258349412352 = 2 * 2**80 values for 2**80 nodes
    ("2d length exact", lambda: MatrixDiffusion2D(0, 1, 2**40, 0, 1, 2**40, ones(3)),
     "[GridMismatch] u0 has 3 values; it takes 2 per node, 2.4178516392292583e24 for the grid's "
     "1099511627776 x 1099511627776 = 1.2089258196146292e24 nodes"),
    ("ymin nan", lambda: MatrixDiffusion2D(0, 1, 5, NAN, 1, 5, ones(50)), "[NanInf] xmin must be finite: NaN"),
    ("ymax<ymin", lambda: MatrixDiffusion2D(0, 1, 5, 2, 1, 5, ones(50)), "[GridMismatch] xmin must be < xmax"),
    ("x before y", lambda: MatrixDiffusion2D(1, 0, 5, NAN, 1, 5, ones(50)), "[GridMismatch] xmin must be < xmax"),
    # 3-D: nz is checked after a_diag and c_coupling
    ("a_diag before nz", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 0, 1, 4, ones(200), a_diag=0.0),
     "[OutOfDomain] a_diag must be finite and > 0"),
    ("c before nz", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 0, 1, 4, ones(200), c_coupling=NAN),
     "[NanInf] c_coupling must be finite: NaN"),
    ("nz<5", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 0, 1, 4, ones(3)), "[OutOfDomain] nz must be >= 5"),
    ("ny before a_diag", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 4, 0, 1, 5, ones(200), a_diag=0.0),
     "[OutOfDomain] ny must be >= 5"),
    ("3d length", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 0, 1, 6, ones(3)),
     "[GridMismatch] u0 has 3 values; it takes 2 per node, 300 for the grid's 5 x 5 x 6 = 150 nodes"),
    ("zmax nan", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 0, NAN, 5, ones(250)), "[NanInf] xmax must be finite: NaN"),
    ("zmin=zmax", lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 3, 3, 5, ones(250)), "[GridMismatch] xmin must be < xmax"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in CONSTRUCTION_ERRORS], ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_errors_in_order(build, message):
    with pytest.raises(QuorvaneError) as e:
        build()
    assert str(e.value) == message


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("u0", ["abcdefghij" * 50, [1.0, "x"] * 250, object(), np.ones((25, 20))],
                         ids=["str", "non-number", "object", "2-D array"])
def test_u0_that_is_not_a_sequence_of_floats_is_a_type_error(dim, u0):
    # An array of numbers is refused by its shape, which the text names.
    shape = r" \(got an array of shape \(25, 20\), which is not one-dimensional\)" if isinstance(u0, np.ndarray) else ""
    given = {str: "; got str", object: "; got object"}.get(type(u0), "")
    nodes = " x ".join(["5"] * dim) + (f" = {5**dim}" if dim > 1 else "")
    takes = (rf"u0 must be a numpy.ndarray\[float64\] or a sequence of {2 * 5**dim} floats \(it takes 2 per node, "
             rf"{2 * 5**dim} for the grid's {nodes} nodes\)")
    with pytest.raises(TypeError, match=f"^{takes}{shape}{given}$"):
        make(dim, u0, (5,) * dim)


@pytest.mark.parametrize("dim", DIMS)
def test_u0_as_a_list_of_ints_is_accepted(dim):
    m = make(dim, [1] * size(dim))
    np.testing.assert_array_equal(m.values(), np.ones(size(dim)))


@pytest.mark.parametrize("kw, exc", [({"n": "x"}, TypeError), ({"n": -1}, OverflowError), ({"a_diag": "x"}, TypeError),
                                     ({"xmin": None}, TypeError)])
def test_arguments_that_do_not_convert(kw, exc):
    args = {"xmin": 0.0, "xmax": 1.0, "n": 5, "u0": ones(10)}
    args.update(kw)
    with pytest.raises(exc):
        MatrixDiffusion1D(**args)


# ---- evolve checks, repr, len -----------------------------------------------------------------------

EVOLVE_ERRORS = [
    ((-1.0, 0), "[OutOfDomain] n_steps must be >= 1"),
    ((NAN, 0), "[OutOfDomain] n_steps must be >= 1"),
    ((-1.0,), "[OutOfDomain] t must be finite and >= 0"),
    ((-1e-300, 5), "[OutOfDomain] t must be finite and >= 0"),
    ((NAN,), "[OutOfDomain] t must be finite and >= 0"),
    ((INF, 3), "[OutOfDomain] t must be finite and >= 0"),
]


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("args, message", EVOLVE_ERRORS)
def test_evolve_errors_keep_the_state(dim, args, message):
    u0 = np.arange(size(dim), dtype=float)
    m = make(dim, u0)
    with pytest.raises(QuorvaneError) as e:
        m.evolve(*args)
    assert str(e.value) == message
    np.testing.assert_array_equal(m.values(), u0)


def test_evolve_takes_keywords_and_a_default_step_count():
    rng = np.random.default_rng(1)
    u0 = rng.uniform(size=18)
    a, b = make(1, u0), make(1, u0)
    a.evolve(t=0.1)
    b.evolve(0.1, n_steps=100)
    assert a.values().tobytes() == b.values().tobytes()


@pytest.mark.parametrize("build, expected", [
    (lambda: MatrixDiffusion1D(0, 1, 64, ones(128)), "MatrixDiffusion1D(n=64, M=2, a_diag=1.000, c_coupling=0.000, order=2)"),
    (lambda: MatrixDiffusion1D(0, 1, 5, ones(10), a_diag=0.0625, c_coupling=-2.5),
     "MatrixDiffusion1D(n=5, M=2, a_diag=0.062, c_coupling=-2.500, order=2)"),
    # The caller's c_coupling, not the share each axis leg carries.
    (lambda: MatrixDiffusion2D(0, 1, 5, 0, 1, 6, ones(60), a_diag=2.5, c_coupling=0.9),
     "MatrixDiffusion2D(nx=5, ny=6, M=2, a_diag=2.500, c_coupling=0.900, order=2)"),
    (lambda: MatrixDiffusion3D(0, 1, 5, 0, 1, 5, 0, 1, 6, ones(300), a_diag=0.125, c_coupling=0.9),
     "MatrixDiffusion3D(nx=5, ny=5, nz=6, M=2, a_diag=0.125, order=2)"),
])
def test_repr(build, expected):
    assert repr(build()) == expected


def test_len_order_and_values():
    m = MatrixDiffusion1D(0, 1, 64, ones(128))
    assert len(m) == 64 and m.order() == 2
    v = m.values()
    assert v.dtype == np.float64 and v.shape == (128,)
    v[0] = 5.0  # a copy
    assert m.values()[0] == 1.0
    for m in (make(2, ones(84)), make(3, ones(420))):
        assert m.order() == 2
        with pytest.raises(TypeError):
            len(m)
