"""SymmetricOperator: validation of CSR input and exp(-tA) on its three paths."""
import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp

from quorvane import Graph, GraphKrylov, Laplacian, QuorvaneError, SymmetricOperator
from sparse_reference import raises, spd


def op_from(a, **kwargs):
    a = sp.csr_matrix(a)
    return SymmetricOperator.from_csr(a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, a.shape[0],
                                      **kwargs)


def rel(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


def test_three_paths_match_dense_exponential():
    a = spd(35, 1)
    op = op_from(a)
    v = np.random.default_rng(2).standard_normal((35, 4))
    # tol bounds the error relative to the input, so the decayed result at t = 60
    # is compared in units of |v|.
    for t in (0.1, 2.0, 60.0):
        ref = sl.expm(-t * a.toarray()) @ v
        for path in ("chebyshev", "lanczos"):
            out = op.evolve_batched(t, v, path=path, tol=1e-12)
            assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-10, (t, path)


def test_implicit_path_is_first_order_in_n_steps():
    a = spd(20, 3)
    op = op_from(a)
    v = np.random.default_rng(4).standard_normal((20, 2))
    ref = sl.expm(-0.5 * a.toarray()) @ v
    errors = [rel(op.evolve_batched(0.5, v, path="implicit", n_steps=s, tol=1e-13), ref) for s in (25, 50, 100, 200)]
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    np.testing.assert_allclose(ratios, 2.0, rtol=0.06)


def test_trivial_cases_on_every_path():
    a = spd(15, 5)
    op = op_from(a)
    v = np.random.default_rng(6).standard_normal((15, 3))
    np.testing.assert_array_equal(op.evolve_batched(0.0, v), v)
    np.testing.assert_array_equal(op.evolve_batched(0.0, v, path="implicit"), v)
    np.testing.assert_allclose(op.evolve_batched(0.0, v, path="lanczos"), v, rtol=1e-15, atol=0)
    # c * I: the Lanczos space breaks down at once and gives e^{-ct} v.
    eye = op_from(sp.identity(15) * 3.0)
    np.testing.assert_allclose(eye.evolve_batched(0.7, v, path="lanczos"), np.exp(-2.1) * v, rtol=1e-14)
    # The zero operator returns the input.
    zero = SymmetricOperator.from_csr(np.zeros(16, dtype=np.int64), np.array([], dtype=np.int32), np.array([]), 15)
    for path in ("chebyshev", "implicit"):
        np.testing.assert_array_equal(zero.evolve_batched(3.0, v, path=path), v)
    # A diagonal operator: the implicit path is exactly (1 + u d)^-n_steps.
    d = np.linspace(0.0, 4.0, 15)
    diag = op_from(sp.diags(d))
    np.testing.assert_allclose(diag.evolve_batched(1.0, v, path="implicit", n_steps=10),
                               v / (1 + 0.1 * d[:, None]) ** 10, rtol=1e-13)


def test_same_sorted_arrays_as_laplacian_and_operator_are_bit_identical():
    a = spd(30, 7)
    a.sort_indices()
    args = (a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, 30)
    op = SymmetricOperator.from_csr(*args)
    lap = Laplacian.from_csr(*args)
    assert op.lambda_max_bound() == lap.spectral_bound
    v = np.random.default_rng(8).standard_normal((30, 5))
    for path in ("chebyshev", "lanczos"):
        np.testing.assert_array_equal(op.evolve_batched(1.3, v, path=path),
                                      GraphKrylov(lap, path=path).evolve_batched(1.3, v))


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_batched_equals_single_columns(path):
    op = op_from(spd(25, 9))
    base = np.random.default_rng(10).standard_normal((25, 33))
    single = np.column_stack([op.evolve_batched(1.0, base[:, c:c + 1], path=path)[:, 0] for c in range(33)])
    for view in (base, np.asfortranarray(base), np.ascontiguousarray(base.T).T,
                 np.ascontiguousarray(base[::-1, ::-1])[::-1, ::-1]):
        np.testing.assert_array_equal(op.evolve_batched(1.0, view, path=path), single)


def test_graph_laplacian_arrays_with_the_diagonal_last_are_accepted():
    # Every row of a graph Laplacian ends with its diagonal, so rows are not sorted; the
    # symmetry check still finds every partner.
    lap = Laplacian.combinatorial(Graph.erdos_renyi(40, 0.2, seed=5))
    op = SymmetricOperator.from_csr(lap.row_ptr(), lap.col_idx().astype(np.int32), lap.vals(), 40, sym_tol=0.0)
    assert op.lambda_max_bound() == lap.spectral_bound
    v = np.random.default_rng(12).standard_normal((40, 2))
    np.testing.assert_array_equal(op.evolve_batched(0.8, v), GraphKrylov(lap).evolve_batched(0.8, v))


def test_from_csr_accepts_unsorted_rows_and_reports_sizes():
    # Row 0 stored in descending column order: the partner search does not rely on order.
    indptr = np.array([0, 3, 5, 7])
    indices = np.array([2, 1, 0, 0, 1, 2, 0], dtype=np.int32)
    data = np.array([-1.0, -1.0, 2.0, -1.0, 1.0, 1.0, -1.0])
    op = SymmetricOperator.from_csr(indptr, indices, data, 3)
    assert op.n() == 3 and op.lambda_max_bound() == 4.0
    diag = SymmetricOperator.from_csr(np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32), np.array([1.0, 2.0]), 2)
    assert diag.n() == 2 and diag.lambda_max_bound() == 2.0
    empty = SymmetricOperator.from_csr(np.array([0]), np.array([], dtype=np.int32), np.array([]), 0)
    assert empty.n() == 0 and empty.lambda_max_bound() == 0.0
    assert op_from([[2.0, -1.0], [-1.0, 2.0]]).lambda_max_bound() == 3.0
    with pytest.raises(TypeError):
        SymmetricOperator()


def csr_of(dense_rows):
    """CSR arrays that store exactly the given (row, col, value) entries in order."""
    n = 1 + max(max(r, c) for r, c, _ in dense_rows)
    indptr = np.zeros(n + 1, dtype=np.int64)
    for r, _, _ in dense_rows:
        indptr[r + 1:] += 1
    return indptr, np.array([c for _, c, _ in dense_rows], dtype=np.int32), np.array([v for _, _, v in dense_rows]), n


@pytest.mark.parametrize(
    "entries, sym_tol, kind, text",
    [
        ([(0, 0, 1.0), (0, 1, 2.0), (1, 0, 2.0 + 1e-12), (1, 1, 1.0)], 0.0, "OutOfDomain",
         "the entries (0, 1) = 2 and (1, 0) = 2.000000000001 differ by more than sym_tol = 0 times the larger"),
        ([(0, 0, 1.0), (0, 1, 2.0), (1, 0, 0.0), (1, 1, 1.0)], 1e-10, "OutOfDomain",
         "the entries (0, 1) = 2 and (1, 0) = 0 differ by more than sym_tol = 0.0000000001 times the larger"),
        ([(0, 0, 1.0), (0, 1, 2.0), (1, 1, 1.0)], 1e-10, "OutOfDomain",
         "the entry (0, 1) has no partner (1, 0); a symmetric operator stores both"),
        # The diagonal pass runs before the symmetry pass.
        ([(0, 1, 2.0), (1, 0, 5.0), (5, 5, -1.0)], 1e-10, "OutOfDomain",
         "the diagonal entry (5, 5) = -1; every diagonal entry must be >= 0"),
        ([(0, 0, 1.0), (1, 1, np.inf)], 1e-10, "NanInf", "data[1] = inf; every entry must be finite"),
        ([(0, 0, 1.0)], float("nan"), "NanInf", "sym_tol must not be NaN: NaN"),
        # A negative tolerance fails every pair with a non-zero value.
        ([(0, 1, 2.0), (1, 0, 2.0)], -1.0, "OutOfDomain",
         "the entries (0, 1) = 2 and (1, 0) = 2 differ by more than sym_tol = -1 times the larger"),
    ],
    ids=["exact_tol", "stored_zero_partner", "missing_partner", "diagonal_first", "inf_entry", "nan_sym_tol",
         "negative_sym_tol"],
)
def test_from_csr_validation(entries, sym_tol, kind, text):
    raises(kind, text, SymmetricOperator.from_csr, *csr_of(entries), sym_tol=sym_tol)


def test_from_csr_validation_edges():
    entries = [(0, 0, 1.0), (0, 1, 2.0), (1, 0, 2.0 + 1e-12), (1, 1, 1.0)]
    SymmetricOperator.from_csr(*csr_of(entries), sym_tol=1e-10)
    SymmetricOperator.from_csr(*csr_of([(0, 1, 0.0), (1, 0, 0.0), (0, 0, -0.0)]))  # M = 0 and -0.0 pass
    # A NaN is reported before a wrong indptr length.
    raises("NanInf", "data[0] = NaN; every entry must be finite", SymmetricOperator.from_csr,
           np.array([0, 1]), np.array([0], dtype=np.int32), np.array([np.nan]), 5)
    raises("OutOfDomain", "indptr has 2 entries; n = 5 takes n + 1 = 6", SymmetricOperator.from_csr,
           np.array([0, 1]), np.array([0], dtype=np.int32), np.array([1.0]), 5)
    raises("GridMismatch", "data must be contiguous", SymmetricOperator.from_csr,
           np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32), np.arange(4.0)[::2], 2)
    with pytest.raises(TypeError, match="argument 'indptr'"):
        SymmetricOperator.from_csr(np.array([0.0, 1.0]), np.array([0], dtype=np.int32), np.ones(1), 1)
    with pytest.raises(TypeError, match="argument 'indices'"):
        SymmetricOperator.from_csr(np.array([0, 1]), [0], np.ones(1), 1)


def test_evolve_batched_checks_in_order():
    op = op_from(spd(4, 11))
    v = np.ones((4, 2))
    raises("OutOfDomain", "t must be finite and >= 0", op.evolve_batched, -1.0, v, path="nope")
    raises("Unsupported", "path must be 'chebyshev', 'lanczos', or 'implicit', got 'Chebyshev'",
           op.evolve_batched, 1.0, np.ones((5, 2)), path="Chebyshev")
    raises("OutOfDomain", "m_max must be >= 1 on the lanczos path", op.evolve_batched, 1.0, np.ones((5, 2)),
           path="lanczos", m_max=0)
    op.evolve_batched(1.0, v, m_max=0)  # ignored on the other paths
    raises("GridMismatch", "v_nc has 5 rows; the operator has N = 4 rows", op.evolve_batched, 1.0, np.ones((5, 2)),
           tol=0.0)
    raises("OutOfDomain", "v_nc has no columns; it needs at least 1", op.evolve_batched, 1.0, np.ones((4, 0)))
    raises("OutOfDomain", "tol must be finite and > 0", op.evolve_batched, 1.0, v, tol=0.0,
           path="lanczos")
    raises("NanInf", "tol must be finite and > 0: NaN", op.evolve_batched, 1.0, v,
           tol=float("nan"))
    raises("OutOfDomain", "n_steps must be >= 1 on the implicit path", op.evolve_batched, 1.0, v,
           path="implicit", n_steps=0)
    op.evolve_batched(1.0, v, n_steps=0)  # ignored on the other paths
    with pytest.raises(QuorvaneError, match=r"^\[ConvergenceFailed\] "):
        op.evolve_batched(1.0, v, path="implicit", cg_max_iter=0)


@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
def test_indefinite_operator_beyond_the_double_range_is_nan_inf(path):
    # [[0, 3], [3, 0]] has eigenvalue -3 with eigenvector (1, -1): exp(-tA) grows like
    # e^{3t}, and once that overflows the result is refused instead of returned as inf.
    op = op_from([[0.0, 3.0], [3.0, 0.0]])
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite input\): "):
        op.evolve_batched(1e3, np.array([[1.0], [0.0]]), path=path)
