"""Compressed-row arrays as SciPy and NumPy hand them out.

Every ``from_csr`` takes index arrays of int32, uint32, int64 and uint64 alike
(SciPy's csr_matrix and csr_array default to int32), with the same results and
the same refusals whatever the index type.
"""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import GeneralOperator, Laplacian, QuorvaneError, SymmetricOperator

N = 24
V = np.cos(np.arange(N * 3).reshape(N, 3) * 0.7)


def _symmetric():
    a = sp.random(N, N, density=0.25, random_state=8, format="csr")
    a = a + a.T
    return (a + sp.diags(np.asarray(abs(a).sum(axis=1)).ravel() + 1.0)).tocsr()


A = _symmetric()

# name -> (build from (indptr, indices, data), what to compare)
BUILDERS = {
    "Laplacian": (lambda p, i, d: Laplacian.from_csr(p, i, d, N),
                  lambda m: [m.to_dense(), m.row_ptr(), m.col_idx(), m.vals(), m.spectral_bound]),
    "SymmetricOperator": (lambda p, i, d: SymmetricOperator.from_csr(p, i, d, N),
                          lambda m: [m.evolve_batched(0.3, V), m.evolve_batched(0.3, V, path="lanczos"),
                                     m.lambda_max_bound()]),
    "GeneralOperator": (lambda p, i, d: GeneralOperator.from_csr(N, p, i, d),
                        lambda m: [m.evolve_batched(0.3, V), m.apply_transpose(V[:, 0]), m.norm_inf_bound()]),
}
INDEX_TYPES = [None, np.int32, np.uint32, np.int64, np.uint64]  # None: the arrays SciPy made


@pytest.mark.parametrize("container", [sp.csr_matrix, sp.csr_array], ids=["csr_matrix", "csr_array"])
@pytest.mark.parametrize("dtype", INDEX_TYPES, ids=["scipy", "int32", "uint32", "int64", "uint64"])
@pytest.mark.parametrize("name", list(BUILDERS))
def test_every_index_type_gives_identical_results(name, dtype, container):
    build, observe = BUILDERS[name]
    m = container(A)
    indptr, indices = (m.indptr, m.indices) if dtype is None else (m.indptr.astype(dtype), m.indices.astype(dtype))
    reference = observe(build(A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data))
    for got, want in zip(observe(build(indptr, indices, m.data)), reference):
        np.testing.assert_array_equal(got, want)


def test_scipy_default_index_arrays_are_int32_and_the_operator_is_right():
    # The case the other test guards: SciPy's own int32 arrays, checked against the matrix itself.
    m = sp.csr_array(A)
    assert m.indices.dtype == np.int32 and m.indptr.dtype == np.int32
    np.testing.assert_array_equal(Laplacian.from_csr(m.indptr, m.indices, m.data, N).to_dense(), A.toarray())
    np.testing.assert_allclose(GeneralOperator.from_csr(N, m.indptr, m.indices, m.data).apply_transpose(V[:, 1]),
                               A.T @ V[:, 1], rtol=1e-14)


def _raised(call):
    with pytest.raises((QuorvaneError, TypeError)) as info:
        call()
    return type(info.value), str(info.value)


@pytest.mark.parametrize("name", list(BUILDERS))
@pytest.mark.parametrize(
    "indptr, indices",
    [([0, 1, 2, 2, 2], [0, -1]), ([0, -1, 0, 0, 0], []), ([0, 1, 2, 2, 2], [0, 7]), ([0, 3, 2, 2, 2], [0, 1, 2])],
    ids=["negative_column", "negative_pointer", "column_beyond_n", "pointer_decreasing"],
)
def test_refusals_do_not_depend_on_the_index_type(name, indptr, indices):
    build = {"Laplacian": lambda p, i, d: Laplacian.from_csr(p, i, d, 4),
             "SymmetricOperator": lambda p, i, d: SymmetricOperator.from_csr(p, i, d, 4),
             "GeneralOperator": lambda p, i, d: GeneralOperator.from_csr(4, p, i, d)}[name]
    data = np.ones(len(indices))
    outcomes = set()
    for dtype in (np.int32, np.int64):
        outcomes.add(_raised(lambda: build(np.array(indptr, dtype), np.array(indices, dtype), data)))
    assert len(outcomes) == 1, outcomes


@pytest.mark.parametrize("dtype", [np.int64, np.uint64])
def test_a_column_beyond_32_bits_is_refused(dtype):
    indptr, indices = np.array([0, 1, 1], dtype), np.array([2**32], dtype)
    for build in (lambda: Laplacian.from_csr(indptr, indices, np.ones(1), 2),
                  lambda: SymmetricOperator.from_csr(indptr, indices, np.ones(1), 2)):
        with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] indices\[0\] = 4294967296 is not a column; "
                                                r"n = 2 takes columns 0 to 1$"):
            build()
    with pytest.raises(TypeError, match="argument 'indices': item 0 = 4294967296 is not an integer in 0 .. 4294967295"):
        GeneralOperator.from_csr(2, indptr, indices, np.ones(1))
