"""Laplacian: assembly from graphs, user CSR arrays, dense form and spectral bound."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import Graph, GraphPath, Laplacian, QuorvaneError


def weighted_graph(seed, n=15, density=0.35, isolated=()):
    rng = np.random.default_rng(seed)
    rows = [(i, j, rng.uniform(0.2, 4.0)) for i in range(n) for j in range(i + 1, n)
            if i not in isolated and j not in isolated and rng.random() < density]
    w = np.zeros((n, n))
    for i, j, wk in rows:
        w[i, j] = w[j, i] = wk
    return Graph.from_edges(n, np.array(rows)), w


def test_path_of_three_arrays():
    lap = Laplacian.combinatorial(Graph.path(3))
    assert lap.row_ptr().tolist() == [0, 2, 5, 7]
    assert lap.col_idx().tolist() == [1, 0, 0, 2, 1, 1, 2]
    assert lap.vals().tolist() == [-1, 1, -1, -1, 2, -1, 1]
    assert lap.row_ptr().dtype == np.int64 and lap.col_idx().dtype == np.int64
    assert (lap.spectral_bound, lap.is_combinatorial, lap.is_normalized, lap.n_nodes) == (4.0, True, False, 3)
    np.testing.assert_array_equal(lap.to_dense(), [[1, -1, 0], [-1, 2, -1], [0, -1, 1]])
    nrm = Laplacian.normalized(Graph.path(3))
    assert nrm.spectral_bound == 1 + np.sqrt(2) and nrm.is_normalized and not nrm.is_combinatorial
    np.testing.assert_array_equal(np.diag(nrm.to_dense()), [1, 1, 1])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_dense_forms_and_bounds_of_weighted_graphs(seed):
    # Node 3 is isolated: its row is the single diagonal entry 0 in both kinds.
    g, w = weighted_graph(seed, isolated=(3,))
    d = w.sum(axis=1)
    comb = Laplacian.combinatorial(g)
    np.testing.assert_allclose(comb.to_dense(), np.diag(d) - w, rtol=1e-15, atol=0)
    inv_sqrt = np.where(d > 0, 1 / np.sqrt(np.where(d > 0, d, 1)), 0.0)
    expected_norm = np.diag((d > 0).astype(float)) - inv_sqrt[:, None] * w * inv_sqrt[None, :]
    nrm = Laplacian.normalized(g)
    np.testing.assert_allclose(nrm.to_dense(), expected_norm, rtol=1e-14, atol=1e-15)
    for lap in (comb, nrm):
        rp, ci, vals = lap.row_ptr(), lap.col_idx(), lap.vals()
        assert rp[4] - rp[3] == 1 and ci[rp[3]] == 3 and vals[rp[3]] == 0.0
        # Every row ends with its diagonal entry.
        assert all(ci[rp[i + 1] - 1] == i for i in range(g.n_nodes))
        assert len(ci) == g.n_directed_edges + g.n_nodes
        dense = lap.to_dense()
        assert lap.spectral_bound == pytest.approx(np.abs(dense).sum(axis=1).max(), rel=1e-15)
        assert lap.spectral_bound >= np.linalg.eigvalsh(dense).max()
    assert comb.spectral_bound == pytest.approx(2 * d.max(), rel=1e-15)


def test_normalized_laplacian_does_not_depend_on_a_common_weight_scale():
    # Weights s on a path of 5: d_u * d_v overflows from s = 1e160 on and underflows from
    # s = 1e-200 down, and the entries do not depend on s all the same.
    def path(s, n=5):
        return Laplacian.normalized(Graph.from_edges(n, np.array([(i, i + 1, s) for i in range(n - 1)])))
    ref = path(1.0).to_dense()
    assert ref[0, 1] == -1 / np.sqrt(2.0) and ref[1, 2] == -0.5
    for s in np.logspace(-300, 300, 121):
        lap = path(s)
        np.testing.assert_allclose(lap.to_dense(), ref, rtol=0, atol=1e-15, err_msg=f"s = {s:g}")
        assert lap.spectral_bound == pytest.approx(path(1.0).spectral_bound, rel=1e-15)
    # Random weights spread over a factor 20, scaled to either end of the range.
    rng = np.random.default_rng(9)
    rows = np.array([(i, j, rng.uniform(0.2, 4.0)) for i in range(12) for j in range(i + 1, 12) if rng.random() < 0.4])
    ref = Laplacian.normalized(Graph.from_edges(12, rows)).to_dense()
    for s in (1e-300, 1e-200, 1e-160, 1e160, 1e200, 1e300):
        scaled = rows.copy()
        scaled[:, 2] *= s
        np.testing.assert_allclose(Laplacian.normalized(Graph.from_edges(12, scaled)).to_dense(), ref, rtol=0,
                                   atol=1e-15, err_msg=f"s = {s:g}")
    # Weights whose degree sums overflow the double range.
    heavy = Graph.from_edges(4, np.array([(0, 1, 1e308), (0, 2, 1.5e308), (0, 3, 1e308)]))
    unit = Graph.from_edges(4, np.array([(0, 1, 1.0), (0, 2, 1.5), (0, 3, 1.0)]))
    np.testing.assert_allclose(Laplacian.normalized(heavy).to_dense(), Laplacian.normalized(unit).to_dense(),
                               rtol=0, atol=1e-15)


def test_from_csr_round_trips_scipy_arrays():
    rng = np.random.default_rng(5)
    a = sp.random(30, 30, density=0.2, random_state=6, format="csr")
    a = (a + a.T).tocsr()
    a.sort_indices()
    lap = Laplacian.from_csr(a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, 30)
    assert not lap.is_combinatorial and not lap.is_normalized
    np.testing.assert_array_equal(lap.to_dense(), a.toarray())
    np.testing.assert_array_equal(lap.row_ptr(), a.indptr)
    np.testing.assert_array_equal(lap.col_idx(), a.indices)
    np.testing.assert_array_equal(lap.vals(), a.data)
    assert lap.spectral_bound == pytest.approx(abs(a).sum(axis=1).max(), rel=1e-15)
    del rng


def test_from_csr_small_cases():
    lap = Laplacian.from_csr(np.array([0, 1, 2]), np.array([1, 0], dtype=np.int32), np.array([-1.0, -1.0]), 2)
    assert lap.spectral_bound == 1.0
    np.testing.assert_array_equal(lap.to_dense(), [[0, -1], [-1, 0]])
    empty = Laplacian.from_csr(np.array([0]), np.array([], dtype=np.int32), np.array([]), 0)
    assert empty.to_dense().shape == (0, 0) and empty.spectral_bound == 0.0 and empty.n_nodes == 0
    # A later duplicate (row, column) entry is the one to_dense shows.
    dup = Laplacian.from_csr(np.array([0, 2, 3]), np.array([1, 1, 0], dtype=np.int32), np.array([5.0, -2.0, 3.0]), 2)
    np.testing.assert_array_equal(dup.to_dense(), [[0, -2], [3, 0]])
    # indptr[0] > 0 is accepted; the leading entry belongs to no row.
    off = Laplacian.from_csr(np.array([1, 1, 2]), np.array([0, 1], dtype=np.int32), np.array([9.0, 2.0]), 2)
    np.testing.assert_array_equal(off.to_dense(), [[0, 0], [0, 2]])


@pytest.mark.parametrize(
    "indptr, indices, data, n, kind, text",
    [
        (np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32), np.arange(4.0)[::2], 2,
         "GridMismatch", "data must be contiguous"),
        (np.array([0, 0, 1, 0, 2])[::2], np.array([0, 1], dtype=np.int32), np.ones(2), 2,
         "GridMismatch", "indptr must be contiguous"),
        (np.array([0, 1, 2]), np.array([0, 0, 1, 0], dtype=np.int32)[::2], np.ones(2), 2,
         "GridMismatch", "indices must be contiguous"),
        (np.array([0, 1]), np.array([0], dtype=np.int32), np.ones(1), 2,
         "OutOfDomain", "indptr has 2 entries; n = 2 takes n + 1 = 3"),
        (np.array([0, 2, 1]), np.array([0], dtype=np.int32), np.ones(1), 2,
         "OutOfDomain", "indptr must not decrease; indptr[1] = 2 > indptr[2] = 1"),
        (np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32), np.ones(3), 2,
         "OutOfDomain", "indices has 2 entries and data has 3 entries; indptr[2] = 2 takes 2 of each"),
        # A negative column or row pointer is named as given.
        (np.array([0, 1, 2, 2, 2, 2]), np.array([0, -1], dtype=np.int32), np.ones(2), 5,
         "OutOfDomain", "indices[1] = -1 is not a column; n = 5 takes columns 0 to 4"),
        (np.array([0, -1, 0]), np.array([], dtype=np.int32), np.array([]), 2,
         "OutOfDomain", "indptr[1] = -1 is negative; indptr starts at 0 and does not decrease"),
        # Non-finite values are refused at construction (before they reach the flows built on
        # the matrix), the first one named, before the structure is checked.
        (np.array([0, 2, 3, 4]), np.array([0, 1, 0, 0], dtype=np.int32), np.array([np.nan, -1.0, -1.0, -1.0]), 3,
         "NanInf", "data[0] = NaN; every entry must be finite"),
        (np.array([0, 1, 2]), np.array([1, 0], dtype=np.int32), np.array([-1.0, -np.inf]), 2,
         "NanInf", "data[1] = -inf; every entry must be finite"),
        (np.array([0, 1]), np.array([0], dtype=np.int32), np.array([np.inf]), 5,
         "NanInf", "data[0] = inf; every entry must be finite"),
    ],
    ids=["data_strided", "indptr_strided", "indices_strided", "short_indptr", "not_monotone", "long_data",
         "negative_column", "negative_pointer", "nan_entry", "later_minus_inf", "inf_before_structure"],
)
def test_from_csr_errors(indptr, indices, data, n, kind, text):
    with pytest.raises(QuorvaneError) as e:
        Laplacian.from_csr(indptr, indices, data, n)
    assert str(e.value) == f"[{kind}] {text}"


@pytest.mark.parametrize(
    "args, name",
    [
        ((np.array([0.0, 1.0]), np.array([0], dtype=np.int32), np.ones(1), 1), "indptr"),
        ((np.array([0, 1]), np.array([0], dtype=np.int16), np.ones(1), 1), "indices"),
        ((np.array([0, 1]), np.array([0], dtype=np.int32), np.ones((1, 1)), 1), "data"),
        ((np.array([0, 1]), np.array([0], dtype=np.int32), [1.0], 1), "data"),
    ],
    ids=["indptr_float", "indices_int16", "data_2d", "data_list"],
)
def test_from_csr_argument_conversion(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        Laplacian.from_csr(*args)


def test_graph_factories_take_only_graph():
    with pytest.raises(TypeError, match="argument 'graph'"):
        Laplacian.combinatorial(GraphPath(3))
    with pytest.raises(TypeError, match="argument 'graph'"):
        Laplacian.normalized(np.eye(3))
    with pytest.raises(TypeError):
        Laplacian()
