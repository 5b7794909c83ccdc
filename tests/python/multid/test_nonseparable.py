"""NonSeparable2D, with_beta_array and NonSeparable2DAniso: the reduction to Heat2D, a dense
operator model of the five-leg step, the Fourier-mode decay, the stability check and every check
in its order."""
import threading

import numpy as np
import pytest

from quorvane import Heat1D, Heat2D, NonSeparable2D, NonSeparable2DAniso, QuorvaneError

BOUNDARIES = ("reflect", "zero", "periodic", "linear")


def text(excinfo):
    return str(excinfo.value)


@pytest.mark.parametrize(
    "make",
    [lambda u: NonSeparable2D(0, 1, 40, 0, 2, 36, u),
     lambda u: NonSeparable2D.with_beta_array(0, 1, 40, 0, 2, 36, np.zeros(1440), u),
     lambda u: NonSeparable2DAniso(0, 1, 40, 0, 2, 36, np.zeros(1440), u),
     lambda u: NonSeparable2DAniso(0, 1, 40, 0, 2, 36, np.full(1440, 0.5), u, beta_norm_bound=0.0)
     if False else NonSeparable2DAniso(0, 1, 40, 0, 2, 36, np.zeros(1440), u, beta_norm_bound=0.0)],
    ids=["c=0", "beta-array-zero", "aniso-zero", "aniso-bound-0"])
def test_a_zero_coupling_is_the_heat2d_step_bit_for_bit(make):
    # ny = 36 >= 32: Heat2D runs the threaded Strang step, the zero coupling the sequential one;
    # equal bits also check that the two paths agree.
    u0 = np.random.default_rng(1).uniform(size=1440)
    got = make(u0).evolve(0.01, 5)
    np.testing.assert_array_equal(got, Heat2D(0, 1, 40, 0, 2, 36).evolve(u0, 0.002, 5))


# ---- dense operator model ------------------------------------------------------------------


def unit_step_matrix(lo, hi, n, tau, boundary):
    cols = []
    for k in range(n):
        e = np.zeros(n)
        e[k] = 1.0
        h = Heat1D(lo, hi, n, e, boundary=boundary)
        h.evolve(tau, 1)
        cols.append(h.values())
    return np.array(cols).T


def mixed_index(boundary, n, d):
    """(kind, nodes, k) of an index d along an axis of n nodes."""
    if 0 <= d < n:
        return ("node", d)
    if boundary == "reflect":
        p = 2 * n - 2
        g = d % p
        return ("node", g if g < n else p - g)
    if boundary == "zero":
        return ("zero",)
    if boundary == "periodic":
        return ("node", d % n)
    if d < 0:
        return ("extra", (0, 1, 2), -d)
    return ("extra", (n - 1, n - 2, n - 3), d - (n - 1))


def weights(boundary, n, d):
    """The sample at index d as a weight vector over the nodes of the axis."""
    w = np.zeros(n)
    r = mixed_index(boundary, n, d)
    if r[0] == "node":
        w[r[1]] = 1.0
    elif r[0] == "extra":
        (i0, i1, i2), k = r[1], r[2]
        w[i0] += 1.0 + 1.5 * k
        w[i1] -= 2.0 * k
        w[i2] += 0.5 * k
    return w


def mixed_matrix(boundary, xs, ys, beta):
    nx, ny = len(xs), len(ys)
    dx, dy = xs[1] - xs[0], ys[1] - ys[0]
    B = np.zeros((nx * ny, nx * ny))
    for j in range(ny):
        for i in range(nx):
            row = np.zeros((ny, nx))
            for si, sj, sign in ((1, 1, 1), (1, -1, -1), (-1, 1, -1), (-1, -1, 1)):
                row += sign * np.outer(weights(boundary, ny, j + sj), weights(boundary, nx, i + si))
            B[i + j * nx] = row.ravel() / (4 * dx * dy) * beta[j, i]
    return B


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("form", ["c", "beta"])
def test_five_leg_step_matches_the_dense_operator_model(boundary, form):
    nx, ny, t, n = 7, 6, 0.02, 4
    xs, ys = np.linspace(0.0, 1.2, nx), np.linspace(-0.5, 0.5, ny)
    rng = np.random.default_rng(3)
    u0 = rng.uniform(-1.0, 1.0, nx * ny)
    if form == "c":
        beta = np.full((ny, nx), 0.7)
        h = NonSeparable2D(0.0, 1.2, nx, -0.5, 0.5, ny, u0, c=0.7, boundary=boundary)
    else:
        beta = rng.uniform(-1.5, 1.5, (ny, nx))
        h = NonSeparable2DAniso(0.0, 1.2, nx, -0.5, 0.5, ny, beta.ravel(), u0, boundary=boundary)
    tau = t / n
    X = np.kron(np.eye(ny), unit_step_matrix(0.0, 1.2, nx, tau / 2, boundary))
    Y = np.kron(unit_step_matrix(-0.5, 0.5, ny, tau / 2, boundary), np.eye(nx))
    B = mixed_matrix(boundary, xs, ys, beta)
    M = np.eye(nx * ny) + tau * B + tau**2 / 2 * B @ B
    step = X @ Y @ M @ Y @ X
    want = np.linalg.matrix_power(step, n) @ u0
    # Same operations up to the order of summation in the dense products: rounding only.
    np.testing.assert_allclose(h.evolve(t, n), want, rtol=0, atol=1e-12)


def fourier_mode_error(n, steps, c=1.2, t=0.02):
    # On a periodic grid of n nodes the period is n*dx; cos(k x + k y) decays as
    # exp(-(k^2 + k^2 + c k k) t).
    dx = 1.0 / (n - 1)
    k = 2 * np.pi / (n * dx)
    xs = np.linspace(0.0, 1.0, n)
    u0 = np.cos(k * xs[None, :] + k * xs[:, None]).ravel()
    exact = np.exp(-(2 + c) * k * k * t) * u0
    got = NonSeparable2D(0.0, 1.0, n, 0.0, 1.0, n, u0, c=c, boundary="periodic").evolve(t, steps)
    return np.max(np.abs(got - exact)) / np.max(np.abs(exact))


def test_a_periodic_fourier_mode_decays_at_the_mixed_rate():
    # The cross stencil is second order in the spacing, and the stability bound keeps tau of
    # order dx*dy, so halving the spacing (four times the steps) divides the error by about 4.
    coarse, fine = fourier_mode_error(24, 100), fourier_mode_error(48, 400)
    assert fine < 1e-2
    assert 3.0 < coarse / fine < 5.0


CFL_TEXT = ("[CflViolated] CFL violated for mixed-derivative step: tau = {}, dx\u00b7dy = {}, "
            "\u2016\u03b2\u2016_\u221e = {} (need 4\u00b7tau\u00b7\u2016\u03b2\u2016_\u221e < dx\u00b7dy)")


@pytest.mark.parametrize("make", [
    lambda u: NonSeparable2D(0.0, 3.0, 4, 0.0, 1.5, 4, u, c=-2.0),
    lambda u: NonSeparable2D.with_beta_array(0.0, 3.0, 4, 0.0, 1.5, 4, np.full(16, 1.5), u, beta_norm_bound=2.0),
    lambda u: NonSeparable2DAniso(0.0, 3.0, 4, 0.0, 1.5, 4, np.full(16, 1.5), u, beta_norm_bound=2.0),
], ids=["c", "with_beta_array", "aniso"])
def test_the_stability_refusal_states_the_checked_condition(make):
    # dx = 1, dy = 0.5, bound 2: the check is 4 * tau * 2 < dx * dy = 0.5, so tau = 1/16 is refused
    # (equality fails), and a step just inside the stated condition passes (with dx^2 = 1 in place
    # of dx * dy the condition would have admitted four times that step).
    u0 = np.random.default_rng(5).uniform(size=16)
    h = make(u0)
    with pytest.raises(QuorvaneError) as e:
        h.evolve(0.0625, 1)
    assert text(e) == CFL_TEXT.format("6.250e-2", "5.000e-1", "2.000e0")
    with pytest.raises(QuorvaneError) as e:
        h.evolve(0.1, 1)
    assert text(e) == CFL_TEXT.format("1.000e-1", "5.000e-1", "2.000e0")
    # The refusals kept the state: stepping inside the bound equals a fresh instance's step.
    first = h.evolve(0.0624, 1)
    np.testing.assert_array_equal(first, make(u0).evolve(0.0624, 1))


def test_evolve_continues_from_the_stored_state():
    u0 = np.random.default_rng(6).uniform(size=48)
    a = NonSeparable2D(0, 1, 8, 0, 1, 6, u0, c=-0.5)
    a.evolve(0.001, 2)
    second = a.evolve(0.001, 2)
    b = NonSeparable2D(0, 1, 8, 0, 1, 6, u0, c=-0.5)
    b.evolve(0.001, 2)
    np.testing.assert_array_equal(second, b.evolve(0.001, 2))


# ---- checks in order -----------------------------------------------------------------------

U16, VALID = np.ones(16), '"reflect", "periodic", "zero", "linear"'
TAKES_16 = "numpy.ndarray[float64] or a sequence of 16 floats (the grid has 4 x 4 = 16 nodes)"


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0, 1, 4, 0, 1, 4, np.ones(12)), {}, "[GridMismatch] u0 has 12 values; the grid has 4 x 4 = 16 nodes"),
        ((0, 1, 4, 0, 1, 4, "abc"), {}, f"[GridMismatch] u0 must be a {TAKES_16}; got str"),
        ((0, 1, 4, 0, 1, 4, np.full((4, 4), "x")), {}, f"[GridMismatch] u0 must be a {TAKES_16}"),
        ((0, 1, 4, 0, 1, 4, np.ones((8, 2))), {}, "[GridMismatch] u0 has shape (8, 2), expected (4, 4) or flat length 16"),
        ((0, 1, 4, 0, 1, 4, np.r_[np.ones(15), np.nan]), {}, "[NanInf] u0 contains NaN or Inf"),
        ((0, 1, 4, np.nan, 1, 4, U16), {}, "[NanInf] xmin must be finite: NaN"),
        ((0, 1, 4, 1, 1, 4, U16), {}, "[GridMismatch] xmin must be < xmax"),
        ((0, 1, 4, 0, 1, 3, np.ones(12)), {}, "[GridMismatch] ny = 3; every axis needs at least 4 nodes"),
        ((0, 1, 4, 0, 1, 4, U16), {"c": np.nan}, "[NanInf] c must be finite: NaN"),
        ((0, 1, 4, 0, 1, 4, U16), {"c": -np.inf}, "[NanInf] c must be finite: -inf"),
        ((0, 1, 4, 0, 1, 4, U16), {"c": 2.0000001}, "[OutOfDomain] c must be in [-2, 2] (ellipticity)"),
        ((0, 1, 4, 1, 1, 4, U16), {"c": 5.0}, "[GridMismatch] xmin must be < xmax"),
        ((0, 1, 4, 0, 1, 4, "abc"), {"boundary": "mirror"},
         f'[OutOfDomain] unknown boundary policy "mirror"; valid options are: {VALID}'),
    ],
)
def test_nonseparable2d_constructor_checks(args, kwargs, expected):
    with pytest.raises(QuorvaneError) as e:
        NonSeparable2D(*args, **kwargs)
    assert text(e) == expected


def test_accepted_couplings():
    assert len(NonSeparable2D(0, 1, 4, 0, 1, 4, U16, c=-2.0)) == 16
    assert len(NonSeparable2D(0, 1, 4, 0, 1, 4, list(U16), c=2.0)) == 16
    with pytest.raises(TypeError, match="'c'"):
        NonSeparable2D(0, 1, 4, 0, 1, 4, U16, c=None)


B16 = np.full(16, 0.5)


@pytest.mark.parametrize("cls", ["with_beta_array", "aniso"])
@pytest.mark.parametrize(
    "beta, u0, kwargs, expected",
    [
        (B16, np.ones(12), {}, "[GridMismatch] u0 has 12 values; the grid has 4 x 4 = 16 nodes"),
        (B16, np.r_[np.ones(15), np.inf], {}, "[NanInf] u0 contains NaN or Inf"),
        ("abc", U16, {}, f"[GridMismatch] beta_values must be a {TAKES_16}; got str"),
        (np.ones(15), U16, {}, "[GridMismatch] beta_values has 15 values; the grid has 4 x 4 = 16 nodes"),
        (np.r_[np.ones(15), np.nan], U16, {}, "[NanInf] beta_values contains NaN or Inf"),
        (np.r_[np.ones(15), -2.5], U16, {}, "[OutOfDomain] beta_values must be in [-2, 2] (ellipticity)"),
        (np.r_[np.ones(15), -2.5], U16, {"beta_norm_bound": -1.0},
         "[OutOfDomain] beta_values must be in [-2, 2] (ellipticity)"),
        (B16, U16, {"beta_norm_bound": -1.0}, "[OutOfDomain] beta_norm_bound"),
        (B16, U16, {"beta_norm_bound": np.nan}, "[NanInf] beta_norm_bound: NaN"),
        (B16, U16, {"beta_norm_bound": 0.4}, "[OutOfDomain] beta_norm_bound must be >= max|beta|"),
        (B16, U16, {"beta_norm_bound": 0.0}, "[OutOfDomain] beta_norm_bound must be >= max|beta|"),
    ],
)
def test_sampled_beta_checks(cls, beta, u0, kwargs, expected):
    # Both forms refuse alike.
    with pytest.raises(QuorvaneError) as e:
        if cls == "aniso":
            NonSeparable2DAniso(0, 1, 4, 0, 1, 4, beta, u0, **kwargs)
        else:
            NonSeparable2D.with_beta_array(0, 1, 4, 0, 1, 4, beta, u0, **kwargs)
    assert text(e) == expected


def test_extents_beyond_64_bits_are_reported_exactly():
    with pytest.raises(QuorvaneError) as e:
        NonSeparable2DAniso(0, 1, 2**32, 0, 1, 2**32, [0.0], [1.0, 2.0])
    # 2**64, the exact product
    assert text(e) == "[GridMismatch] u0 has 2 values; the grid has 4294967296 x 4294967296 = 1.8446744073709552e19 nodes"
    with pytest.raises(QuorvaneError) as e:
        NonSeparable2D(0, 1, 2**32, 0, 1, 2**32, [1.0])
    assert text(e) == "[GridMismatch] u0 has 1 value; the grid has 4294967296 x 4294967296 = 1.8446744073709552e19 nodes"


def test_sampled_forms_accept_bounds_at_the_largest_sample_and_zero_for_zero_samples():
    NonSeparable2DAniso(0, 1, 4, 0, 1, 4, np.r_[np.zeros(15), -2.0], U16, beta_norm_bound=2.0)
    NonSeparable2D.with_beta_array(0, 1, 4, 0, 1, 4, np.zeros(16), U16, beta_norm_bound=-0.0)
    assert type(NonSeparable2D.with_beta_array(0, 1, 4, 0, 1, 4, B16, U16)) is NonSeparable2D


def test_evolve_checks_len_and_repr():
    h = NonSeparable2DAniso(0, 1, 8, 0, 1, 6, np.zeros(48), np.ones(48))
    assert repr(h) == "NonSeparable2DAniso(nx=8, ny=6)" and len(h) == 48
    for args, expected in (((-1.0, 0), "[OutOfDomain] n_steps must be >= 1"),
                           ((0.0, 1), "[OutOfDomain] t must be finite and > 0"),
                           ((np.nan, 1), "[OutOfDomain] t must be finite and > 0")):
        with pytest.raises(QuorvaneError) as e:
            h.evolve(*args)
        assert text(e) == expected
    # Neighbours of opposite sign near the largest float: their differences overflow (a constant
    # state, however large, stays as it is).
    big = NonSeparable2D(0, 1, 8, 0, 1, 6, np.where(np.arange(48) % 2 == 0, 1e308, -1e308), c=0.5)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite input\)"):
        big.evolve(1e-4, 1)
    np.testing.assert_array_equal(NonSeparable2D(0, 1, 8, 0, 1, 6, np.ones(48)).evolve(1e-4, 1), np.ones(48))


def test_a_second_thread_meets_the_borrow_error_during_evolve():
    n = 96
    h = NonSeparable2D(0, 1, n, 0, 1, n, np.random.default_rng(2).uniform(size=n * n), c=0.5)
    errors, started = [], threading.Event()

    def run():
        started.set()
        h.evolve(1e-3, 400)

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    try:
        for _ in range(2000):
            try:
                len(h)
            except RuntimeError as exc:
                errors.append(exc)
                break
            if not worker.is_alive():
                break
    finally:
        worker.join()
    assert errors and "borrow" in str(errors[0]).lower()
