"""GeneralOperator: exp(-tA) of non-symmetric matrices against scipy.linalg.expm, mass conservation
for zero column sums, the transpose product, the norm bound and repr, and the CSR checks."""
import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp

from quorvane import GeneralOperator
from sparse_reference import raises

TABLE = "expmv step too large for the Taylor table: norm_bound*tau must be <= 3.54*4294967295"


def from_dense(a):
    a = sp.csr_matrix(a)
    return GeneralOperator.from_csr(a.shape[0], a.indptr, a.indices, a.data)


def drift_generator(n, seed):
    """Upwind drift plus random jumps: a non-symmetric matrix with zero column sums (1^T A = 0), the
    negated generator of a continuous-time Markov chain acting on probability vectors."""
    rng = np.random.default_rng(seed)
    rates = sp.random(n, n, density=0.15, random_state=seed, data_rvs=lambda k: rng.uniform(0.1, 2.0, k)).tolil()
    for i in range(n - 1):
        rates[i + 1, i] = 3.0  # drift i -> i + 1
    rates.setdiag(0)
    rates = rates.tocsr()
    return (sp.diags(np.asarray(rates.sum(axis=0)).ravel()) - rates).tocsr()


def rel(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


@pytest.mark.parametrize("t", [0.01, 0.4, 3.0, 25.0])
def test_matches_dense_exponential(t):
    rng = np.random.default_rng(1)
    a = sp.random(35, 35, density=0.2, random_state=2, data_rvs=lambda k: rng.uniform(-1.0, 1.0, k)).tocsr()
    a = a + sp.diags(rng.uniform(0.5, 2.0, 35))
    v = rng.standard_normal((35, 3))
    out = from_dense(a).evolve_batched(t, v)
    assert out.shape == (35, 3) and out.flags.c_contiguous
    assert rel(out, sl.expm(-t * a.toarray()) @ v) < 1e-12


def test_zero_column_sums_conserve_mass():
    a = drift_generator(40, 3)
    op = from_dense(a)
    p0 = np.random.default_rng(4).uniform(0.0, 1.0, (40, 2))
    for t in (0.5, 20.0):
        out = op.evolve_batched(t, p0)
        np.testing.assert_allclose(out.sum(axis=0), p0.sum(axis=0), rtol=1e-13)
        assert rel(out, sl.expm(-t * a.toarray()) @ p0) < 1e-12


def test_any_strides_and_column_independence():
    a = drift_generator(20, 5)
    op = from_dense(a)
    v = np.asfortranarray(np.random.default_rng(6).standard_normal((20, 4)))
    both = op.evolve_batched(1.3, v[:, ::2])
    for j, c in enumerate((0, 2)):
        assert np.array_equal(both[:, j], op.evolve_batched(1.3, v[:, c:c + 1])[:, 0])


def test_apply_transpose():
    rng = np.random.default_rng(7)
    a = sp.random(30, 30, density=0.25, random_state=8, data_rvs=lambda k: rng.standard_normal(k)).toarray()
    v = rng.standard_normal(30)
    np.testing.assert_allclose(from_dense(a).apply_transpose(v), a.T @ v, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(from_dense(a).apply_transpose(list(v)), a.T @ v, rtol=1e-14, atol=1e-14)
    # Unsorted columns and a repeated entry (0, 0) = 1 - 2 acting as -1.
    op = GeneralOperator.from_csr(2, [0, 3, 4], [1, 0, 0, 1], [5.0, 1.0, -2.0, 7.0])
    assert op.apply_transpose([1.0, 10.0]).tolist() == [-1.0, 75.0]
    assert op.norm_inf_bound() == 8.0
    assert GeneralOperator.from_csr(2, [0, 1, 1], [1], [1.0]).apply_transpose([1.0, 2.0]).tolist() == [0.0, 1.0]
    assert GeneralOperator.from_csr(1, [0, 1], [0], [-2.5]).apply_transpose([2.0]).tolist() == [-5.0]
    # A finite v must not come back overflowed.
    huge = GeneralOperator.from_csr(2, [0, 2, 2], [0, 0], [1e308, 1e308])
    raises("NanInf", "the result is not finite (overflow from finite input): inf", huge.apply_transpose, [1.0, 0.0])


def test_empty_operator_is_the_identity():
    op = GeneralOperator.from_csr(3, [0, 0, 0, 0], [], [])
    v = np.random.default_rng(9).standard_normal((3, 2))
    assert np.array_equal(op.evolve_batched(7.0, v), v)
    assert op.apply_transpose([1.0, 2.0, 3.0]).tolist() == [0.0, 0.0, 0.0]
    assert op.norm_inf_bound() == 0.0 and op.n() == 3


@pytest.mark.parametrize("rows, bound, text", [
    ([[1.0, -2.0], [0.0, 3.0]], 3.0, "GeneralOperator(n=2, norm_inf=3.0000e0)"),
    ([[-4.0, 0.0], [1.0, 1.0]], 4.0, "GeneralOperator(n=2, norm_inf=4.0000e0)"),
    ([[0.00125]], 0.00125, "GeneralOperator(n=1, norm_inf=1.2500e-3)"),
    ([[-12345.678, 0.0], [0.0, 1.0]], 12345.678, "GeneralOperator(n=2, norm_inf=1.2346e4)"),
    ([[0.0, 0.0], [0.0, 0.0]], 0.0, "GeneralOperator(n=2, norm_inf=0.0000e0)"),
])
def test_norm_bound_and_repr(rows, bound, text):
    op = from_dense(np.array(rows))
    assert op.norm_inf_bound() == bound
    assert repr(op) == text


def test_step_edge_cases():
    op = from_dense(np.array([[1.0, -2.0], [0.5, 3.0]]))
    v = np.array([[1.0, -0.0], [2.0, 3.0]])
    assert np.array_equal(op.evolve_batched(0.0, v), v)
    assert np.array_equal(op.evolve_batched(-0.0, v), v)
    assert op.evolve_batched(1.0, np.zeros((2, 0))).shape == (2, 0)
    for t in (-1e-300, np.nan, np.inf, -np.inf):
        raises("OutOfDomain", "t must be finite and >= 0", op.evolve_batched, t, v)
    raises("GridMismatch", "v_nc has 3 rows; the operator has N = 2 rows", op.evolve_batched, 1.0, np.ones((3, 2)))
    with pytest.raises(TypeError, match="argument 'v_nc'"):
        op.evolve_batched(1.0, np.ones(2))
    raises("GridMismatch", "v has 1 value; the operator has N = 2 rows", op.apply_transpose, [1.0])
    with pytest.raises(TypeError, match=r"^v must be a numpy.ndarray\[float64\] or a sequence of 2 floats \(the operator "
                                        r"has N = 2 rows\); got str$"):
        op.apply_transpose("ab")


def test_steps_beyond_the_taylor_table_and_overflow_are_refused():
    # 10 * 1e10 needs more than 2^32 sub-steps of the largest Taylor degree.
    raises("OutOfDomain", TABLE, GeneralOperator.from_csr(1, [0, 1], [0], [1e10]).evolve_batched, 10.0, np.ones((1, 1)))
    # A row sum that overflows makes the bound infinite.
    inf_bound = GeneralOperator.from_csr(1, [0, 2], [0, 0], [1e308, 1e308])
    assert inf_bound.norm_inf_bound() == np.inf
    raises("NanInf", TABLE + ": inf", inf_bound.evolve_batched, 1.0, np.ones((1, 1)))
    # e^{1000} does not fit in a double.
    growth = GeneralOperator.from_csr(1, [0, 1], [0], [-1000.0])
    raises("OutOfDomain", "the result of e^(-t A) overflows: t is too long for an operator of norm bound 1000",
           growth.evolve_batched, 1.0, np.ones((1, 2)))


CSR_CHECKS = [
    ((0, [0], [], []), "OutOfDomain", "n = 0; the matrix needs at least 1 row"),
    ((2, [0, 1], [0], [1.0]), "OutOfDomain", "indptr has 2 entries; n = 2 takes n + 1 = 3"),
    ((2, [0, 1, 1], [0, 1], [1.0]), "OutOfDomain",
     "indices has 2 entries and data has 1 entry; indptr[2] = 1 takes 1 of each"),
    # The counts are checked before the pointers' order.
    ((2, [0, 2, 1], [0, 1], [1.0, 2.0]), "OutOfDomain",
     "indices has 2 entries and data has 2 entries; indptr[2] = 1 takes 1 of each"),
    ((2, [1, 2, 3], [0, 1, 1], [1.0, 2.0, 3.0]), "OutOfDomain", "indptr[0] = 1; it must be 0"),
    ((2, [0, 3, 2], [0, 1], [1.0, 2.0]), "OutOfDomain", "indptr must not decrease; indptr[1] = 3 > indptr[2] = 2"),
    ((2, [0, 1, 2], [0, 2], [1.0, 2.0]), "OutOfDomain", "indices[1] = 2 is not a column; n = 2 takes columns 0 to 1"),
    ((2, [0, 1, 2], [0, 2], [np.nan, 2.0]), "NanInf", "data[0] = NaN; every entry must be finite"),
    ((2, [0, 1, 2], [0, 1], [1.0, -np.inf]), "NanInf", "data[1] = -inf; every entry must be finite"),
]


@pytest.mark.parametrize("args, kind, message", CSR_CHECKS, ids=[f"{c[2][:12]}-{i}" for i, c in enumerate(CSR_CHECKS)])
def test_from_csr_checks_in_order(args, kind, message):
    raises(kind, message, GeneralOperator.from_csr, *args)


def test_from_csr_conversion_errors():
    with pytest.raises(TypeError, match="argument 'indptr': a str is not a sequence"):
        GeneralOperator.from_csr(2, "012", [0, 1], [1.0, 1.0])
    for bad in (-1, 2**32):
        with pytest.raises(TypeError, match=f"argument 'indices': item 1 = {bad} is not an integer in 0 .. 4294967295"):
            GeneralOperator.from_csr(2, [0, 1, 2], [0, bad], [1.0, 1.0])
    with pytest.raises(TypeError, match="argument 'indptr'"):
        GeneralOperator.from_csr(2, [0, 1.5, 2], [0, 1], [1.0, 1.0])
    with pytest.raises(TypeError, match="argument 'data'"):
        GeneralOperator.from_csr(2, [0, 1, 2], [0, 1], [1.0, "x"])
    with pytest.raises(TypeError, match="argument 'n'"):
        GeneralOperator.from_csr(2.0, [0, 1, 2], [0, 1], [1.0, 1.0])
    with pytest.raises(OverflowError):
        GeneralOperator.from_csr(-1, [0, 1, 2], [0, 1], [1.0, 1.0])
    with pytest.raises(TypeError):
        GeneralOperator()
    # NumPy arrays and tuples are sequences too.
    op = GeneralOperator.from_csr(np.int64(2), np.array([0, 1, 2]), (1, 0), np.array([2.0, 3.0]))
    assert op.apply_transpose([1.0, 1.0]).tolist() == [3.0, 2.0]
