"""symmetric_op_expmv_frechet: dJ/dA_ij for J = sum_c <dj_c, exp(-tA) u0_c>, against SciPy's expm_frechet,
complex-step and central differences of the dense exponential, and the closed forms of a diagonal operator."""
import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp

from quorvane import symmetric_op_expmv_frechet
from sparse_reference import raises
from sparse_reference import spd as sparse_spd
from sparse_reference import symmetric_op as op_from


def spd(n, seed):
    return sparse_spd(n, seed, density=0.3).toarray()


def objective(a, u0, dj, t):
    return float(np.sum(dj * (sl.expm(-t * a) @ u0)))


@pytest.mark.parametrize("t", [0.1, 1.0, 2.0])
def test_matches_central_differences(t):
    n = 9
    a = spd(n, 1)
    rng = np.random.default_rng(2)
    u0, dj = rng.standard_normal((n, 3)), rng.standard_normal((n, 3))
    # Diagonal pairs, stored off-diagonal pairs, pairs outside the sparsity pattern, i > j.
    entries = [(0, 0), (4, 4), (1, 2), (7, 3), (0, 8), (5, 6), (8, 8)]
    grad = symmetric_op_expmv_frechet(op_from(a), u0, dj, t=t, entries=entries)
    h = 1e-5
    for (i, j), g in zip(entries, grad):
        e = np.zeros((n, n))
        e[i, j] = e[j, i] = 1.0
        fd = (objective(a + h * e, u0, dj, t) - objective(a - h * e, u0, dj, t)) / (2 * h)
        # Central differences are good to ~1e-9 here (O(h^2) and rounding).
        assert g == pytest.approx(fd, rel=1e-7, abs=1e-9), (t, i, j)


def complex_step(a, e, u0, dj, t):
    """dJ/dtheta along E by the complex step: Im J(A + i h E) / h, exact to rounding for h = 1e-30."""
    h = 1e-30
    return float(np.sum(dj * (sl.expm(-t * (a + 1j * h * e)) @ u0)).imag / h)


@pytest.mark.parametrize("spread", [1.0, 20.0, 100.0, 1000.0])
def test_matches_scipy_frechet_derivative_at_long_times(spread):
    # The 8-point rule on [0, 1] integrates e^{mu s} only to 3.8e-5 at |mu| = 20 and 0.30 at 100
    # (mu = t (lambda_i - lambda_j)): a gradient by that rule is off by as much.  Panels sized from
    # t * rho_bar keep every term to 3e-11.  A graph Laplacian (null vector: J keeps a part of
    # size t at every t) plus a small diagonal.
    n = 12
    a = neumann_like(n)
    lam = np.linalg.eigvalsh(a)
    t = spread / (lam[-1] - lam[0])
    rng = np.random.default_rng(12)
    u0, dj = rng.standard_normal((n, 2)), rng.standard_normal((n, 2))
    entries = [(0, 0), (5, 5), (0, 1), (3, 4), (2, 9), (11, 6)]
    grad = symmetric_op_expmv_frechet(op_from(a), u0, dj, t=t, entries=entries)
    want, steps = [], []
    for i, j in entries:
        e = np.zeros((n, n))
        e[i, j] = e[j, i] = 1.0
        d = sl.expm_frechet(-t * a, -t * e, compute_expm=False)
        want.append(float(np.sum(dj * (d @ u0))))
        steps.append(complex_step(a, e, u0, dj, t))
    scale = np.max(np.abs(want))
    np.testing.assert_allclose(steps, want, rtol=0, atol=1e-11 * scale)  # the two references agree
    np.testing.assert_allclose(grad, want, rtol=0, atol=1e-9 * scale)


def neumann_like(n):
    a = np.diag(np.r_[1.0, np.full(n - 2, 2.0), 1.0]) - np.eye(n, k=1) - np.eye(n, k=-1)
    return a + np.diag(np.linspace(0.0, 0.3, n))


def test_pair_order_and_repeats():
    n = 6
    a = spd(n, 3)
    rng = np.random.default_rng(4)
    u0, dj = rng.standard_normal((n, 2)), rng.standard_normal((n, 2))
    g = symmetric_op_expmv_frechet(op_from(a), u0, dj, t=0.6, entries=[(1, 4), (4, 1), (1, 4), (2, 2)])
    assert g[0] == g[1] == g[2]
    assert symmetric_op_expmv_frechet(op_from(a), u0, dj, t=0.6, entries=[]).shape == (0,)
    # Columns add up: the result for C columns is the sum over the columns alone.
    parts = sum(symmetric_op_expmv_frechet(op_from(a), u0[:, c:c + 1], dj[:, c:c + 1], t=0.6, entries=[(1, 4), (2, 2)])
                for c in range(2))
    np.testing.assert_allclose(parts, g[[0, 3]], rtol=1e-14)


def test_diagonal_operator_closed_forms():
    d = np.array([0.3, 1.1, 2.0, 0.3, 4.5])
    op = op_from(sp.diags(d))
    rng = np.random.default_rng(5)
    u0, dj = rng.standard_normal((5, 3)), rng.standard_normal((5, 3))
    t = 0.8
    g = symmetric_op_expmv_frechet(op, u0, dj, t=t, entries=[(0, 0), (2, 2), (0, 2), (4, 1), (0, 3)])
    for k, i in enumerate([0, 2]):
        # The integrand does not depend on s, and the weights sum to one.
        assert g[k] == pytest.approx(-t * np.exp(-t * d[i]) * np.sum(dj[i] * u0[i]), rel=1e-12)
    for k, (i, j) in zip((2, 3), [(0, 2), (4, 1)]):
        cross = np.sum(dj[i] * u0[j] + dj[j] * u0[i])
        want = -(np.exp(-t * d[j]) - np.exp(-t * d[i])) / (d[i] - d[j]) * cross
        # The 8-point rule integrates e^{-s t (d_i - d_j)} to ~1e-15 here.
        assert g[k] == pytest.approx(want, rel=1e-11)
    # Equal diagonal values: the limit t e^{-t d_i}.
    assert g[4] == pytest.approx(-t * np.exp(-t * d[0]) * np.sum(dj[0] * u0[3] + dj[3] * u0[0]), rel=1e-12)


def test_positive_subnormal_time_is_accepted():
    a = spd(4, 6)
    u0 = np.eye(4)[:, :2]
    g = symmetric_op_expmv_frechet(op_from(a), u0, u0, t=5e-324, entries=[(0, 0), (0, 1)])
    # d/dA_00 of <e_0, exp(-tA) e_0> is -t to first order; the pair (0, 1) gives -t (u0 columns e_0, e_1).
    np.testing.assert_allclose(g, [-5e-324, -5e-324], rtol=0, atol=1e-323)


def test_checks_in_order():
    n = 5
    op = op_from(spd(n, 7))
    u = np.ones((n, 2))
    for t in (0.0, -0.0, -1.0, float("nan"), float("inf"), -float("inf")):
        raises("OutOfDomain", "t must be finite and positive", symmetric_op_expmv_frechet, op, np.ones((n + 1, 2)),
               u, t=t, entries=[(0, 9)])
    raises("GridMismatch", f"u0 has {n + 1} rows; the operator has N = {n} rows", symmetric_op_expmv_frechet, op,
           np.ones((n + 1, 2)), np.ones((n + 2, 3)), t=1.0, entries=[(0, 9)])
    raises("GridMismatch", f"dj has {n + 2} rows; the operator has N = {n} rows", symmetric_op_expmv_frechet, op, u,
           np.ones((n + 2, 3)), t=1.0, entries=[(0, 9)])
    raises("OutOfDomain", "u0 has no columns; it needs at least 1", symmetric_op_expmv_frechet, op, np.ones((n, 0)),
           u, t=1.0, entries=[])
    raises("OutOfDomain", "dj has no columns; it needs at least 1", symmetric_op_expmv_frechet, op, u,
           np.ones((n, 0)), t=1.0, entries=[])
    raises("OutOfDomain", f"dj has shape ({n}, 3); it must have u0's shape ({n}, 2)", symmetric_op_expmv_frechet, op,
           u, np.ones((n, 3)), t=1.0, entries=[(0, 9)])
    raises("OutOfDomain", "entries[1] = (0, 5) names row 5; the operator has N = 5 rows", symmetric_op_expmv_frechet,
           op, u, u, t=1.0, entries=[(1, 1), (0, 5), (7, 0)])
    raises("OutOfDomain", "entries[0] = (5, 0) names row 5; the operator has N = 5 rows", symmetric_op_expmv_frechet,
           op, u, u, t=1.0, entries=[(5, 0)])
    # Non-finite values reach the exponential, which refuses them.
    bad = u.copy()
    bad[2, 1] = np.nan
    raises("NanInf", "all values must be finite (no NaN/Inf): NaN", symmetric_op_expmv_frechet, op, u, bad, t=1.0,
           entries=[(0, 1)])


@pytest.mark.parametrize("kwargs, name", [
    (dict(entries="01"), "entries"),
    (dict(entries=[[0, 1]]), "entries"),
    (dict(entries=[(0, 1, 2)]), "entries"),
    (dict(entries=[(0, 1.0)]), "entries"),
    (dict(entries=5), "entries"),
    (dict(u0=np.ones(5)), "u0"),
    (dict(u0=np.ones((5, 2, 1))), "u0"),
    (dict(dj=np.ones((5, 2), dtype=np.float32)), "dj"),
    (dict(op=np.eye(5)), "op"),
    (dict(t="1"), "t"),
])
def test_argument_errors_name_the_argument(kwargs, name):
    args = dict(op=op_from(spd(5, 8)), u0=np.ones((5, 2)), dj=np.ones((5, 2)), t=1.0, entries=[(0, 1)])
    args.update(kwargs)
    with pytest.raises(TypeError, match=f"'{name}'"):
        symmetric_op_expmv_frechet(args.pop("op"), args.pop("u0"), args.pop("dj"), **args)


def test_negative_index_is_an_overflow_error_and_keywords_are_required():
    op = op_from(spd(5, 9))
    u = np.ones((5, 1))
    with pytest.raises(OverflowError):
        symmetric_op_expmv_frechet(op, u, u, t=1.0, entries=[(-1, 0)])
    with pytest.raises(TypeError):
        symmetric_op_expmv_frechet(op, u, u, 1.0, [(0, 1)])
    # Any sequence of tuples serves, a tuple of tuples or a NumPy-free range-based list alike.
    a = symmetric_op_expmv_frechet(op, u, u, t=1.0, entries=((0, 1), (2, 2)))
    b = symmetric_op_expmv_frechet(op, u, u, t=1.0, entries=[(np.int64(0), 1), (2, np.uint8(2))])
    np.testing.assert_array_equal(a, b)
