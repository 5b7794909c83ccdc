"""GraphKrylov: exp(-tL) of graph Laplacians on [N, C] blocks, against dense SciPy exponentials."""
import numpy as np
import pytest
import scipy.linalg as sl

from quorvane import Graph, GraphKrylov, Laplacian, QuorvaneError


def raises(kind, text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == f"[{kind}] {text}"


def weighted_laplacian(n, seed, normalized=False):
    rng = np.random.default_rng(seed)
    rows = [(i, i + 1, rng.uniform(0.2, 2.0)) for i in range(n - 1)]
    rows += [(i, j, rng.uniform(0.2, 2.0)) for i in range(n) for j in range(i + 2, n) if rng.random() < 0.15]
    g = Graph.from_edges(n, np.array(rows))
    return Laplacian.normalized(g) if normalized else Laplacian.combinatorial(g)


def rel(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
@pytest.mark.parametrize("normalized", [False, True], ids=["combinatorial", "normalized"])
def test_matches_dense_exponential_including_sub_steps(path, normalized):
    lap = weighted_laplacian(30, 1, normalized)
    v = np.random.default_rng(2).standard_normal((30, 3))
    k = GraphKrylov(lap, path=path, tol=1e-12)
    # t * rho up to ~2000 for the combinatorial kind: several Chebyshev sub-steps
    # (alpha <= 200) and many Lanczos sub-steps.
    for t in (0.05, 1.0, 40.0 if not normalized else 400.0):
        ref = sl.expm(-t * lap.to_dense()) @ v
        assert rel(k.evolve_batched(t, v), ref) < 1e-10, t


def test_path_of_three_agrees_with_tol():
    lap = Laplacian.combinatorial(Graph.path(3))
    v = np.random.default_rng(3).standard_normal((3, 4))
    ref = sl.expm(-lap.to_dense()) @ v
    for tol in (1e-6, 1e-10):
        out = GraphKrylov(lap, tol=tol).evolve_batched(1.0, v)
        assert np.abs(out - ref).max() < 4 * tol
    assert np.abs(GraphKrylov(lap, path="lanczos").evolve_batched(1.0, v) - ref).max() < 1e-13


def test_zero_time_and_edgeless_graph():
    lap = weighted_laplacian(12, 4)
    v = np.random.default_rng(5).standard_normal((12, 2))
    np.testing.assert_array_equal(GraphKrylov(lap).evolve_batched(0.0, v), v)
    np.testing.assert_array_equal(GraphKrylov(lap).evolve_batched(-0.0, v), v)
    np.testing.assert_allclose(GraphKrylov(lap, path="lanczos").evolve_batched(0.0, v), v, rtol=1e-15, atol=0)
    empty = Laplacian.combinatorial(Graph.from_edges(12, []))
    for t in (0.5, 1e6):
        np.testing.assert_array_equal(GraphKrylov(empty).evolve_batched(t, v), v)
        np.testing.assert_allclose(GraphKrylov(empty, path="lanczos").evolve_batched(t, v), v, rtol=1e-15, atol=0)


@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
def test_batched_equals_single_columns_for_any_layout(path):
    lap = weighted_laplacian(40, 6)
    k = GraphKrylov(lap, path=path)
    base = np.random.default_rng(7).standard_normal((40, 37))  # more columns than threads
    single = np.column_stack([k.evolve_batched(2.0, base[:, c:c + 1])[:, 0] for c in range(37)])
    wide = np.zeros((80, 74))
    wide[::2, ::2] = base
    for name, view in {
        "c_order": base,
        "fortran": np.asfortranarray(base),
        "strided": wide[::2, ::2],
        "negative": np.ascontiguousarray(base[::-1, ::-1])[::-1, ::-1],
    }.items():
        out = k.evolve_batched(2.0, view)
        assert out.flags.c_contiguous and out.shape == (40, 37)
        np.testing.assert_array_equal(out, single, err_msg=name)


def test_same_arrays_through_from_csr_give_identical_results():
    g = Laplacian.combinatorial(Graph.erdos_renyi(25, 0.3, seed=3))
    # The graph Laplacian's own arrays (diagonal last in every row) as a user matrix.
    user = Laplacian.from_csr(g.row_ptr(), g.col_idx().astype(np.int32), g.vals(), 25)
    v = np.random.default_rng(8).standard_normal((25, 3))
    for path in ("chebyshev", "lanczos"):
        np.testing.assert_array_equal(GraphKrylov(g, path=path).evolve_batched(1.5, v),
                                      GraphKrylov(user, path=path).evolve_batched(1.5, v))


def test_constructor_checks_in_order():
    lap = Laplacian.combinatorial(Graph.path(3))
    # path is examined before tol.
    raises("Unsupported",
           "path='implicit' is not available on GraphKrylov; use SymmetricOperator.evolve_batched(path='implicit') instead",
           GraphKrylov, lap, path="implicit", tol=-1.0)
    raises("Unsupported", "path must be 'chebyshev' or 'lanczos', got 'Lanczos'", GraphKrylov, lap, path="Lanczos")
    raises("OutOfDomain", "m_max must be >= 1 on the lanczos path", GraphKrylov, lap, path="lanczos", m_max=0, tol=-1)
    GraphKrylov(lap, m_max=0)  # other paths ignore m_max
    raises("OutOfDomain", "tol must be finite and > 0", GraphKrylov, lap, tol=0.0)
    raises("NanInf", "tol must be finite and > 0: NaN", GraphKrylov, lap, tol=float("nan"))
    raises("NanInf", "tol must be finite and > 0: inf", GraphKrylov, lap, tol=float("inf"))
    with pytest.raises(OverflowError):
        GraphKrylov(lap, m_max=-1)
    with pytest.raises(TypeError, match="argument 'laplacian'"):
        GraphKrylov(Graph.path(3))
    with pytest.raises(TypeError):
        GraphKrylov(lap, "chebyshev")  # path is keyword-only
    assert GraphKrylov(lap, path="lanczos", m_max=40).n_nodes() == 3


def test_evolve_batched_checks_in_order():
    k = GraphKrylov(Laplacian.combinatorial(Graph.path(4)))
    raises("OutOfDomain", "t must be finite and >= 0", k.evolve_batched, -1.0, np.zeros((5, 2)))
    raises("OutOfDomain", "t must be finite and >= 0", k.evolve_batched, float("nan"), np.zeros((4, 2)))
    raises("GridMismatch", "features_nc has 5 rows; the graph has N = 4 nodes", k.evolve_batched, 1.0, np.zeros((5, 2)))
    raises("OutOfDomain", "features_nc has no columns; it needs at least 1", k.evolve_batched, 1.0, np.zeros((4, 0)))
    with pytest.raises(TypeError, match="argument 'features_nc'"):
        k.evolve_batched(1.0, np.zeros(4))
    with pytest.raises(TypeError, match="argument 'features_nc'"):
        k.evolve_batched(1.0, np.zeros((4, 2), dtype=np.float32))
    bad = np.ones((4, 2))
    bad[2, 1] = np.nan
    raises("NanInf", "all values must be finite (no NaN/Inf): NaN", k.evolve_batched, 1.0, bad)


def test_non_finite_results_are_refused_on_every_path():
    k = GraphKrylov(Laplacian.combinatorial(Graph.path(4)), path="lanczos")
    bad = np.ones((4, 3))
    bad[1, 2] = np.inf
    raises("NanInf", "all values must be finite (no NaN/Inf): NaN", k.evolve_batched, 1.0, bad)
    # An indefinite user matrix whose exponential overflows from finite input: [[0, 3], [3, 0]]
    # has eigenvalue -3, so exp(-tA) grows like e^{3t}.
    user = Laplacian.from_csr(np.array([0, 1, 2]), np.array([1, 0], dtype=np.int32), np.array([3.0, 3.0]), 2)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite input\): "):
        GraphKrylov(user, path="lanczos").evolve_batched(400.0, np.array([[1.0], [0.0]]))


@pytest.mark.parametrize("path, t_zero", [("lanczos", 800.0), ("chebyshev", 4000.0), ("implicit", 1000.0)])
def test_a_result_below_the_doubles_costs_no_more_at_ten_times_the_time(path, t_zero):
    # tridiag(-1, 3, -1) on 12 nodes from CSR arrays: Gershgorin bound 1, lambda_min = 1.0585, so
    # exp(-t A) v leaves the doubles near t = 704 (the Chebyshev result, accurate to tol |v|, by
    # t = 4000; 2000 implicit sub-steps divide it by at least 1 + u lambda_min each).  Operator
    # applications are counted by the engine.
    hooks = pytest.importorskip("_quorvane_graph_hooks")
    n = 12
    indptr = np.array([0] + [3 * i + 2 for i in range(n - 1)] + [3 * n - 2], dtype=np.int64)
    indices = np.array([j for i in range(n) for j in range(max(i - 1, 0), min(i + 2, n))], dtype=np.int32)
    data = np.array([3.0 if i == j else -1.0 for i in range(n) for j in range(max(i - 1, 0), min(i + 2, n))])
    lap = hooks.Laplacian.from_csr(indptr, indices, data, n)
    v = np.sin(0.7 * np.arange(n) + 0.3) + 0.1 * np.arange(n)
    y, at_zero = hooks.count_applications(lap, v, t_zero, path=path, n_steps=2000)
    y_later, later = hooks.count_applications(lap, v, 10 * t_zero, path=path, n_steps=2000)
    for out in (y, y_later):
        assert not out.any() and not np.signbit(out).any()
    # Without the end the Lanczos and Chebyshev counts grow tenfold.
    assert later <= 1.25 * at_zero
