"""VarCoefTtEvolver: per-axis variable diffusion, drift and reaction on periodic grids."""
import numpy as np
import pytest
from scipy.linalg import expm

from quorvane import QuorvaneError, TtState, VarCoefTtEvolver
from tt_reference import full, mode

NAN = float("nan")
INF = float("inf")


def periodic_laplacian(n, h):
    m = -2.0 * np.eye(n) + np.roll(np.eye(n), 1, axis=1) + np.roll(np.eye(n), -1, axis=1)
    return m / (h * h)


def residual_matrix(a, b, v, h):
    """Periodic three-point matrix of d(a d) + b d + v minus mean(a) times the second difference."""
    n = len(a)
    am = 0.5 * (np.roll(a, 1) + a)
    ap = 0.5 * (a + np.roll(a, -1))
    full_op = np.zeros((n, n))
    for i in range(n):
        full_op[i, (i - 1) % n] += am[i] / h**2 - b[i] / (2 * h)
        full_op[i, i] += -(am[i] + ap[i]) / h**2 + (v[i] if len(v) else 0.0)
        full_op[i, (i + 1) % n] += ap[i] / h**2 + b[i] / (2 * h)
    return full_op, full_op - np.mean(a) * periodic_laplacian(n, h)


def factor_matrix(a, b, v, h, x):
    """T(x/2) exp(x abar Delta_h) T(x/2), T(y) = I + y R + y^2/2 R^2."""
    _, r = residual_matrix(a, b, v, h)
    n = len(a)
    t = np.eye(n) + 0.5 * x * r + 0.125 * x * x * r @ r
    return t @ expm(x * np.mean(a) * periodic_laplacian(n, h)) @ t


def coefficients(n, seed):
    rng = np.random.default_rng(seed)
    x = 2 * np.pi * np.arange(n) / n
    a = 1.0 + 0.4 * np.sin(x) + 0.1 * rng.random(n)
    b = 0.5 * np.cos(x)
    v = -0.3 + 0.2 * np.sin(2 * x)
    return a, b, v


def one_axis(n=16, lo=0.0, hi=2.0, seed=0, eps=1e-12):
    a, b, v = coefficients(n, seed)
    ev = VarCoefTtEvolver([list(a)], [list(b)], [list(v)], [(lo, hi)], eps)
    return ev, a, b, v, (hi - lo) / (n - 1)


@pytest.mark.parametrize(
    "args, message",
    [
        (([], [[0.0]], [[]], [(0.0, 1.0)], 1e-12), "[OutOfDomain] a_axis: list is empty (d must be >= 1)"),
        (([[1.0, "x"]], [[0.0, 0.0]], [[]], [(0.0, 1.0)], 1e-12), "[OutOfDomain] a_axis: axis 0 is not a list[float]"),
        (([[1.0, 1.0]] * 2, [[0.0, 0.0], [0.0, NAN]], [[], []], [(0.0, 1.0)] * 2, 1e-12),
         "[NanInf] b_axis: NaN/Inf in axis 1"),
        # An empty v_axis is no reaction; a non-empty one has one entry per axis.
        (([[1.0, 1.0]], [[0.0, 0.0]], [[], []], [(0.0, 1.0)], 1e-12),
         "[OutOfDomain] v_axis has 2 entries; a_axis has 1 (one per axis)"),
        (([[1.0, 1.0]], [[0.0, 0.0]], [[]], [], 1e-12), "[OutOfDomain] domain: domain list is empty"),
        (([[1.0, 1.0]] * 2, [[0.0, 0.0]] * 2, [[], []], [(0.0, 1.0), [0.0, 1.0]], 1e-12),
         "[OutOfDomain] domain: domain[1] is not a (float, float) tuple"),
        (([[1.0, 1.0]], [[0.0, 0.0]], [[]], [(0.0, 1.0, 2.0)], 1e-12),
         "[OutOfDomain] domain: domain[0] is not a (float, float) tuple"),
        (([[1.0, 1.0]], [[0.0, 0.0]], [[]], [(1.0, 1.0)], 1e-12), "[OutOfDomain] domain: domain[0].lo >= hi"),
        (([[1.0, 1.0]], [[0.0, 0.0]], [[]], [(0.0, INF)], 1e-12), "[NanInf] domain: domain[0] contains NaN/Inf"),
        (([[1.0, 1.0]], [[0.0, 0.0]], [[]], [(0.0, 1.0)], NAN), "[NanInf] VarCoefTtEvolver: eps_round is non-finite"),
        # The shape and sample refusals name the list, the axis and the lengths, or the sample.
        (([[1.0, 1.0], [1.0]], [[0.0, 0.0], [0.0]], [[], []], [(0.0, 1.0)] * 2, 1e-12),
         "[OutOfDomain] a_axis[1] has 1 value; an axis needs at least 2"),
        (([[1.0, 1.0], [1.0, 1.0, -0.5]], [[0.0, 0.0], [0.0] * 3], [[], []], [(0.0, 1.0)] * 2, 1e-12),
         "[OutOfDomain] a_axis[1][2] = -0.5; every diffusion sample must be > 0"),
        (([[1.0, 0.0]], [[0.0, 0.0]], [[]], [(0.0, 1.0)], 1e-12),
         "[OutOfDomain] a_axis[0][1] = 0; every diffusion sample must be > 0"),
        (([[1.0, 1.0]] * 2, [[0.0, 0.0]] * 2, [[], []], [(0.0, 1.0)], 1e-12),
         "[OutOfDomain] domain has 1 entry; a_axis has 2 (one per axis)"),
        (([[1.0, 1.0]] * 2, [[0.0, 0.0]] * 3, [[], []], [(0.0, 1.0)] * 2, 1e-12),
         "[OutOfDomain] b_axis has 3 entries; a_axis has 2 (one per axis)"),
        (([[1.0] * 4], [[0.0] * 4], [[0.0]], [(0.0, 1.0)], 1e-12),
         "[OutOfDomain] v_axis[0] has 1 value; a_axis[0] has 4 (or pass [] for no reaction)"),
        (([[1.0] * 4], [[0.0] * 3], [[]], [(0.0, 1.0)], 1e-12),
         "[OutOfDomain] b_axis[0] has 3 values; a_axis[0] has 4"),
    ],
    ids=["empty-a", "str-in-a", "nan-b", "two-v-one-axis", "empty-domain", "domain-list", "domain-triple", "lo-eq-hi",
         "inf-hi", "nan-eps", "n1", "a-negative", "a-zero", "one-domain-two-axes", "three-b-two-axes",
         "v-wrong-length", "b-wrong-length"],
)
def test_constructor_refusals(args, message):
    with pytest.raises(QuorvaneError) as info:
        VarCoefTtEvolver(*args)
    assert info.value.args == (message,)


def test_arguments_must_be_lists():
    with pytest.raises(TypeError, match="argument 'domain'"):
        VarCoefTtEvolver([[1.0, 1.0]], [[0.0, 0.0]], [[]], ((0.0, 1.0),), 1e-12)
    ev = VarCoefTtEvolver(a_axis=[[1.0, 1.0]], b_axis=[[0.0, 0.0]], v_axis=[[]], domain=[(0.0, 1.0)], eps_round=-1.0)
    assert ev.ndim() == 1


@pytest.mark.parametrize(
    "dims, t_final, n_steps, message",
    [
        ((8,), -1.0, 0, "[OutOfDomain] VarCoefTtEvolver.evolve: n_steps must be >= 1"),
        ((8,), -1.0, 1, "[OutOfDomain] VarCoefTtEvolver.evolve: t_final must be finite >= 0"),
        ((8, 8), 0.1, 1, "[OutOfDomain] VarCoefTtEvolver.evolve: state has 2 axes; this evolver takes 1"),
        ((9,), 0.1, 1, "[OutOfDomain] VarCoefTtEvolver.evolve: state's axis 0 has 9 points; a_axis[0] has 8"),
    ],
    ids=["steps-first", "time", "ndim", "mode-size"],
)
def test_evolve_refusals_leave_the_state_unchanged(dims, t_final, n_steps, message):
    ev = VarCoefTtEvolver([[1.0] * 8], [[0.0] * 8], [[]], [(0.0, 1.0)], 1e-12)
    s = TtState([np.linspace(1.0, 2.0, n) for n in dims])
    before = full(s)
    with pytest.raises(QuorvaneError) as info:
        ev.evolve(s, t_final, n_steps)
    assert info.value.args == (message,)
    np.testing.assert_array_equal(full(s), before)


def test_mode_size_refusal_names_the_first_mismatching_axis():
    ev = VarCoefTtEvolver([[1.0] * 4, [1.0] * 5, [1.0] * 6], [[0.0] * 4, [0.0] * 5, [0.0] * 6], [[], [], []],
                          [(0.0, 1.0)] * 3, 1e-12)
    with pytest.raises(QuorvaneError, match=r"state's axis 1 has 6 points; a_axis\[1\] has 5$"):
        ev.evolve(TtState([np.ones(4), np.ones(6), np.ones(7)]), 0.1, 1)


@pytest.mark.parametrize("k", [0, 1, 3, 7])
def test_fourier_mode_under_constant_coefficient(k):
    # Constant a, b = 0, no reaction: the residual vanishes and the factor is
    # exactly exp(x a lambda_k) on mode k.
    n, a, t = 16, 0.7, 0.03
    h = 1.0 / (n - 1)
    ev = VarCoefTtEvolver([[a] * n], [[0.0] * n], [[]], [(0.0, 1.0)], 1e-12)
    s = TtState([mode(n, k)])
    ev.evolve(s, t, 3)
    lam = (2 * np.cos(2 * np.pi * k / n) - 2) / h**2
    np.testing.assert_allclose(full(s), np.exp(t * a * lam) * mode(n, k), atol=1e-14)


def test_one_axis_step_is_taylor_fourier_taylor():
    ev, a, b, v, h = one_axis()
    u0 = np.exp(np.sin(2 * np.pi * np.arange(16) / 16))
    s = TtState([u0])
    tau = 0.004
    ev.evolve(s, tau, 1)
    expected = factor_matrix(a, b, v, h, tau) @ u0
    np.testing.assert_allclose(full(s), expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("dims", [(16,), (6, 7)], ids=["one-axis", "two-axes"])
def test_an_empty_v_axis_is_no_reaction_on_any_axis(dims):
    tau = 0.004
    coeffs = [coefficients(n, seed) for seed, n in enumerate(dims)]
    bounds = [(0.0, 2.0), (-1.0, 1.0)][:len(dims)]
    a_axis, b_axis = [list(c[0]) for c in coeffs], [list(c[1]) for c in coeffs]
    ev = VarCoefTtEvolver(a_axis, b_axis, [], bounds, 1e-14)
    rng = np.random.default_rng(2)
    f = [1.0 + 0.3 * rng.random(n) for n in dims]
    s = TtState(f)
    ev.evolve(s, tau, 1)
    # Axis j's factor without a reaction, half steps on every axis but the last.
    mats = []
    for j, (n, (a, b, _), (lo, hi)) in enumerate(zip(dims, coeffs, bounds)):
        h = (hi - lo) / (n - 1)
        last = j == len(dims) - 1
        m = factor_matrix(a, b, [], h, tau) if last else np.linalg.matrix_power(factor_matrix(a, b, [], h, tau / 2), 2)
        mats.append(m @ f[j])
    expected = mats[0] if len(dims) == 1 else np.einsum("i,j->ij", *mats)
    np.testing.assert_allclose(full(s), expected, rtol=1e-11, atol=1e-12 * np.abs(expected).max())
    # The same as one empty list per axis.
    per_axis = TtState(f)
    VarCoefTtEvolver(a_axis, b_axis, [[]] * len(dims), bounds, 1e-14).evolve(per_axis, tau, 1)
    np.testing.assert_array_equal(full(s), full(per_axis))


def test_three_axes_sweep_is_half_half_full_half_half():
    # Factors on different axes commute, so one step equals F0(tau/2)^2 on axis
    # 0, F1(tau/2)^2 on axis 1 and F2(tau) on axis 2; F(tau/2)^2 != F(tau).
    dims, tau = (6, 7, 5), 0.01
    coeffs = [coefficients(n, seed) for seed, n in enumerate(dims)]
    bounds = [(0.0, 1.0), (-1.0, 1.0), (0.0, 3.0)]
    ev = VarCoefTtEvolver([list(c[0]) for c in coeffs], [list(c[1]) for c in coeffs], [list(c[2]) for c in coeffs],
                          bounds, 1e-14)
    rng = np.random.default_rng(1)
    f = [1.0 + 0.3 * rng.random(n) for n in dims]
    s = TtState(f)
    ev.evolve(s, tau, 1)
    mats = []
    for j, (n, (a, b, v), (lo, hi)) in enumerate(zip(dims, coeffs, bounds)):
        h = (hi - lo) / (n - 1)
        m = factor_matrix(a, b, v, h, tau) if j == 2 else np.linalg.matrix_power(factor_matrix(a, b, v, h, tau / 2), 2)
        mats.append(m @ f[j])
    expected = np.einsum("i,j,k->ijk", *mats)
    np.testing.assert_allclose(full(s), expected, rtol=1e-11, atol=1e-12 * np.abs(expected).max())
    assert s.peak_rank() == 1


def test_error_against_dense_exponential_falls_fourfold_per_halving():
    ev, a, b, v, h = one_axis(n=24, seed=4)
    op, _ = residual_matrix(a, b, v, h)
    u0 = np.exp(np.cos(2 * np.pi * np.arange(24) / 24))
    t = 0.05
    exact = expm(t * op) @ u0
    errors = []
    for steps in (4, 8, 16, 32):
        s = TtState([u0])
        ev.evolve(s, t, steps)
        errors.append(np.abs(full(s) - exact).max())
    ratios = [errors[i] / errors[i + 1] for i in range(3)]
    assert all(3.5 < r < 4.5 for r in ratios), (errors, ratios)


def test_zero_time_keeps_the_array():
    ev, *_ = one_axis(n=10)
    ev2 = VarCoefTtEvolver([[1.0] * 10, [2.0] * 6], [[0.0] * 10, [0.1] * 6], [[], []], [(0.0, 1.0)] * 2, 1e-12)
    s = TtState([np.linspace(1.0, 2.0, 10), np.linspace(-1.0, 1.0, 6)])
    before = full(s)
    ev2.evolve(s, 0.0, 2)
    np.testing.assert_allclose(full(s), before, atol=1e-14)
