"""MassKOperator: the consistent-mass congruence operator R^-T K R^-1 (M = R^T R) and its
exponential on the three paths, against dense SciPy references."""
import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp

from quorvane import MassKOperator, SymmetricOperator
from sparse_reference import raises, spd
from sparse_reference import symmetric_op as op_from


def linear_elements(n):
    """1-D linear elements on (0, 1), Dirichlet ends: K = tridiag(-1, 2, -1)/h, M = h/6 tridiag(1, 4, 1)."""
    h = 1.0 / (n + 1)
    k = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n)) / h
    m = sp.diags([1.0, 4.0, 1.0], [-1, 0, 1], shape=(n, n)).toarray() * (h / 6)
    return k.tocsr(), m


def congruence(k, m):
    """A = L^-1 K L^-T with NumPy's Cholesky factor M = L L^T."""
    lo = np.linalg.cholesky(m)
    return sl.solve_triangular(lo, sl.solve_triangular(lo, k.toarray(), lower=True).T, lower=True).T


def spd_pair(n, seed):
    """A sparse positive-definite stiffness and a dense well-conditioned mass matrix."""
    k = spd(n, seed, density=0.2, shift=0.3)
    b = np.random.default_rng(seed).standard_normal((n, n))
    return k, b @ b.T / n + np.eye(n)


def implicit_reference(a, t, n_steps, v):
    """The backward-Euler sub-steps exactly: (I + (t/n) A)^-n v, through the eigenpairs of A."""
    lam, q = np.linalg.eigh(a)
    return q @ ((1.0 + (t / n_steps) * lam) ** -n_steps * (q.T @ v))


@pytest.mark.parametrize("n", [50, 101])
@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_linear_elements_match_the_dense_exponential(n, path):
    # Stiff (lambda_max ~ 3e4 at n = 50, 1.2e5 at n = 101): the default Chebyshev path needs a
    # bound that covers the whole spectrum, or its top modes blow up.
    k, m = linear_elements(n)
    op = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
    assert op.n() == n
    a = congruence(k, m)
    v = np.random.default_rng(n).standard_normal(n)
    t = 1e-3
    out = op.evolve(t, v, path=path, tol=1e-12)
    ref = implicit_reference(a, t, 100, v) if path == "implicit" else sl.expm(-t * a) @ v
    # tol bounds the error relative to |v|; the references are accurate to ~1e-13 here.
    assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-10


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_dense_mass_matches_the_dense_exponential(path):
    k, m = spd_pair(24, 1)
    op = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
    a = congruence(k, m)
    v = np.random.default_rng(2).standard_normal(24)
    for t in (0.05, 3.0):
        ref = implicit_reference(a, t, 100, v) if path == "implicit" else sl.expm(-t * a) @ v
        out = op.evolve(t, v, path=path, tol=1e-12)
        assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-10, t
    # The relation to the mass system: exp(-t M^-1 K) u0 = L^-T exp(-t A) L^T u0.
    lo = np.linalg.cholesky(m)
    u0 = np.random.default_rng(3).standard_normal(24)
    u = sl.solve_triangular(lo.T, op.evolve(0.4, lo.T @ u0, tol=1e-13), lower=False)
    ref = sl.expm(-0.4 * np.linalg.solve(m, k.toarray())) @ u0
    assert np.linalg.norm(u - ref) / np.linalg.norm(u0) < 1e-10


def test_implicit_solves_that_need_more_cg_iterations_than_n_converge():
    # n = 40, K = 1600 tridiag(-1, 2, -1), M = tridiag(0.1, 1, 0.1): with 100 sub-steps of t = 10
    # (u * rho ~ 800) floating-point CG needs about 43 iterations per solve, more than the n that
    # would do in exact arithmetic.
    n = 40
    k = (1600.0 * sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n))).tocsr()
    m = sp.diags([0.1, 1.0, 0.1], [-1, 0, 1], shape=(n, n)).toarray()
    op = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
    a = congruence(k, m)
    v = np.random.default_rng(15).standard_normal(n)
    ref = implicit_reference(a, 10.0, 100, v)
    out = op.evolve(10.0, v, path="implicit", n_steps=100)
    # Each solve is within tol 1e-10 of its own sub-step; 100 of them stay within 1e-7 of the map.
    assert np.linalg.norm(out - ref) / np.linalg.norm(ref) < 1e-7
    # First order towards exp(-t A) v: doubling n_steps halves the error (t = 1, u * rho from 40 down).
    exact = sl.expm(-1.0 * a) @ v
    errors = [np.linalg.norm(op.evolve(1.0, v, path="implicit", n_steps=s, tol=1e-12) - exact) for s in
              (200, 400, 800, 1600)]
    np.testing.assert_allclose(np.array(errors[:-1]) / np.array(errors[1:]), 2.0, rtol=0.1)


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_scaled_identity_mass_slows_time_by_its_factor(path):
    k, _ = spd_pair(20, 4)
    v = np.random.default_rng(5).standard_normal(20)
    ks = op_from(k)
    c = 2.5
    out = MassKOperator.from_k_and_mass(ks, (c * np.eye(20)).ravel()).evolve(0.7, v, path=path, tol=1e-12)
    ref = ks.evolve_batched(0.7 / c, v[:, None], path=path, tol=1e-12)[:, 0]
    # Same operator K/c as K with time t/c; the paths agree to their accuracy.
    assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-10
    ref = sl.expm(-(0.7 / c) * k.toarray()) @ v
    if path != "implicit":
        assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-10


def test_identity_mass_is_the_stiffness_operator():
    k, _ = spd_pair(18, 6)
    ks = op_from(k)
    v = np.random.default_rng(7).standard_normal(18)
    op = MassKOperator.from_k_and_mass(ks, np.eye(18).ravel())
    for path in ("chebyshev", "lanczos", "implicit"):
        # R = I exactly, so every product is K's and the bound is K's Gershgorin bound.
        np.testing.assert_array_equal(op.evolve(1.3, v, path=path), ks.evolve_batched(1.3, v[:, None], path=path)[:, 0])


def test_only_the_upper_triangle_of_the_mass_is_read():
    k, m = spd_pair(12, 8)
    garbage = m.copy()
    garbage[np.tril_indices(12, -1)] = np.nan
    v = np.random.default_rng(9).standard_normal(12)
    a = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
    b = MassKOperator.from_k_and_mass(op_from(k), garbage.ravel())
    for path in ("chebyshev", "lanczos", "implicit"):
        np.testing.assert_array_equal(a.evolve(0.5, v, path=path), b.evolve(0.5, v, path=path))


def test_trivial_inputs():
    k, m = spd_pair(10, 10)
    op = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
    v = np.random.default_rng(11).standard_normal(10)
    np.testing.assert_array_equal(op.evolve(0.0, v), v)
    np.testing.assert_array_equal(op.evolve(-0.0, v), v)
    np.testing.assert_allclose(op.evolve(0.0, v, path="lanczos"), v, rtol=1e-14, atol=0)
    for path in ("chebyshev", "lanczos", "implicit"):
        np.testing.assert_array_equal(op.evolve(2.0, np.zeros(10), path=path), np.zeros(10))
    # A tol that satisfies no tail bound uses the maximal degree: still accurate.
    ref = sl.expm(-0.3 * congruence(k, m)) @ v
    for tol in (-1.0, float("nan"), 0.0):
        assert np.linalg.norm(op.evolve(0.3, v, tol=tol) - ref) / np.linalg.norm(v) < 1e-12
    # Dimension 0.
    empty = SymmetricOperator.from_csr(np.zeros(1, dtype=np.int64), np.array([], dtype=np.int32), np.array([]), 0)
    zero = MassKOperator.from_k_and_mass(empty, np.array([]))
    assert zero.n() == 0
    assert zero.evolve(1.0, np.array([])).shape == (0,)


def test_construction_checks_in_order():
    k, m = spd_pair(4, 12)
    ks = op_from(k)
    with pytest.raises(TypeError, match="k_op"):
        MassKOperator.from_k_and_mass(k, m.ravel())
    with pytest.raises(TypeError, match="m_dense"):
        MassKOperator.from_k_and_mass(ks, m)  # 2-D
    with pytest.raises(TypeError):
        MassKOperator()
    raises("GridMismatch", "m_dense must be contiguous", MassKOperator.from_k_and_mass, ks, np.zeros(40)[::2])
    raises("GridMismatch", "m_dense has 15 values; the operator has N = 4 rows, so M takes 4 x 4 = 16",
           MassKOperator.from_k_and_mass, ks, np.ones(15))
    raises("GridMismatch", "m_dense has 0 values; the operator has N = 4 rows, so M takes 4 x 4 = 16",
           MassKOperator.from_k_and_mass, ks, np.array([]))
    pivot = "m_dense is not positive definite: its Cholesky pivot in row {} is {}"
    bad = m.copy()
    bad[0, 0] = 0.0
    raises("OutOfDomain", pivot.format(0, 0), MassKOperator.from_k_and_mass, ks, bad.ravel())
    indefinite = np.diag([1.0, 1.0, -2.0, 1.0])
    raises("OutOfDomain", pivot.format(2, -2), MassKOperator.from_k_and_mass, ks, indefinite.ravel())
    # Non-finite masses are refused at their pivot (kind NanInf, the pivot as value).
    for where, value, row, shown in (((2, 2), np.nan, 2, "NaN"), ((0, 3), np.nan, 3, "NaN"), ((1, 2), np.inf, 2, "-inf"),
                                     ((3, 3), np.inf, 3, "inf")):
        bad = m.copy()
        bad[where] = value
        raises("NanInf", pivot.format(row, shown), MassKOperator.from_k_and_mass, ks, bad.ravel())


def test_a_mass_whose_congruence_overflows_is_refused():
    k, _ = spd_pair(5, 13)
    raises("NanInf", "the result is not finite "
                     "(overflow from finite input): inf", MassKOperator.from_k_and_mass, op_from(k * 1e10),
           (1e-300 * np.eye(5)).ravel())


def test_evolve_checks_in_order():
    k, m = spd_pair(6, 14)
    op = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
    v = np.ones(6)
    t_msg = "t must be finite and >= 0"
    for t in (-1e-300, float("nan"), float("inf"), -float("inf")):
        raises("OutOfDomain", t_msg, op.evolve, t, v, path="nope")
    raises("Unsupported", "path must be 'chebyshev', 'lanczos', or 'implicit', got 'Chebyshev'", op.evolve, 1.0,
           np.ones(3), path="Chebyshev")
    raises("OutOfDomain", "m_max must be >= 1 on the lanczos path", op.evolve, 1.0, np.ones(3), path="lanczos",
           m_max=0)
    # m_max is not looked at on the other paths.
    np.testing.assert_array_equal(op.evolve(1.0, v, m_max=0), op.evolve(1.0, v))
    raises("GridMismatch", "v must be contiguous", op.evolve, 1.0, np.ones(14)[::2])
    raises("GridMismatch", "v has 7 values; the operator has N = 6 rows", op.evolve, 1.0, np.ones(7))
    raises("GridMismatch", "v has 5 values; the operator has N = 6 rows", op.evolve, 1.0, np.ones(5))
    with pytest.raises(TypeError, match="'v'"):
        op.evolve(1.0, np.ones((6, 1)))
    raises("OutOfDomain", "n_steps must be >= 1 on the implicit path", op.evolve, 1.0, v, path="implicit",
           n_steps=0)
    for path in ("chebyshev", "lanczos"):
        raises("NanInf", "all values must be finite (no NaN/Inf): NaN", op.evolve, 1.0,
               np.array([1.0, np.nan, 0, 0, 0, 0]), path=path)

