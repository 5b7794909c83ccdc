"""graph_expmv_frechet: edge-weight gradients of sum_c <dj_c, exp(-tL) u0_c> against
central differences of dense SciPy exponentials and SciPy's Frechet derivative, and its
argument checks."""
import numpy as np
import pytest
import scipy.linalg as sl

from quorvane import Graph, GraphKrylov, Laplacian, graph_expmv_frechet
from edge_reference import dense_laplacian
from magnus_reference import raises

N = 8
EDGES = [(0, 1, 1.3), (1, 2, 0.7), (2, 3, 2.1), (3, 4, 0.4), (4, 5, 1.0), (5, 6, 0.9), (6, 7, 1.6),
         (0, 4, 0.5), (2, 6, 1.2), (1, 5, 0.8)]


def objective(weights, u0, dj, t):
    return float(np.sum(dj * (sl.expm(-t * dense_laplacian(weights, N)) @ u0)))


@pytest.fixture
def problem():
    rng = np.random.default_rng(11)
    weights = {(i, j): w for i, j, w in EDGES}
    gk = GraphKrylov(Laplacian.combinatorial(Graph.from_edges(N, np.array(EDGES))), tol=1e-14)
    return weights, gk, rng.standard_normal((N, 3)), rng.standard_normal((N, 3))


@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
@pytest.mark.parametrize("t", [0.2, 1.5])
def test_matches_central_differences_for_edges_and_non_edges(problem, path, t):
    weights, gk, u0, dj = problem
    gk = GraphKrylov(Laplacian.combinatorial(Graph.from_edges(N, np.array(EDGES))), path=path, tol=1e-14)
    # Every edge, then pairs that are not edges (the derivative of adding them).
    params = [(i, j) for i, j, _ in EDGES] + [(0, 7), (3, 6), (7, 2)]
    grad = graph_expmv_frechet(gk, u0, dj, t=t, params=params)
    assert grad.shape == (len(params),) and grad.dtype == np.float64
    h = 1e-4
    for k, (i, j) in enumerate(params):
        key = (min(i, j), max(i, j))
        up, down = dict(weights), dict(weights)
        up[key] = weights.get(key, 0.0) + h
        down[key] = weights.get(key, 0.0) - h
        fd = (objective(up, u0, dj, t) - objective(down, u0, dj, t)) / (2 * h)
        assert grad[k] == pytest.approx(fd, rel=1e-6, abs=1e-10), (i, j)


def edge_frechet(l, i, j, u0, dj, t):
    """dJ/dw_ij by SciPy's Frechet derivative of expm along -(e_i - e_j)(e_i - e_j)^T."""
    e = np.zeros(len(l))
    e[i], e[j] = 1.0, -1.0
    return float(np.sum(dj * (sl.expm_frechet(-t * l, -t * np.outer(e, e), compute_expm=False) @ u0)))


@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
@pytest.mark.parametrize("spread", [1.0, 20.0, 100.0, 1000.0])
def test_matches_scipy_frechet_derivative_at_long_times(path, spread):
    # t (lambda_max - lambda_min) up to 1000 on a 40-node path (lambda_2 ~ 6e-3, so the
    # gradient stays of the size of its terms): a fixed 8-point rule would leave errors of 4e-5
    # at 20 and 0.3 at 100.  gk has its default tolerance 1e-10; the derivative tightens it.
    n = 40
    lap = Laplacian.combinatorial(Graph.path(n))
    l = lap.to_dense()
    lam = np.linalg.eigvalsh(l)
    t = spread / (lam[-1] - lam[0])
    rng = np.random.default_rng(21)
    u0, dj = rng.standard_normal((n, 2)), rng.standard_normal((n, 2))
    params = [(0, 1), (19, 20), (38, 39), (5, 30), (12, 11)]
    grad = graph_expmv_frechet(GraphKrylov(lap, path=path), u0, dj, t=t, params=params)
    want = [edge_frechet(l, i, j, u0, dj, t) for i, j in params]
    np.testing.assert_allclose(grad, want, rtol=0, atol=1e-9 * np.max(np.abs(want)))


def test_ring_at_t_10_is_exact():
    # 12-node ring at t = 10 (t * rho = 40): off by 1.3e-2 with the single 8-point rule.
    n = 12
    lap = Laplacian.combinatorial(Graph.cycle(n))
    rng = np.random.default_rng(22)
    u0, dj = rng.standard_normal((n, 3)), rng.standard_normal((n, 3))
    params = [(0, 1), (3, 4), (0, 6)]
    grad = graph_expmv_frechet(GraphKrylov(lap), u0, dj, t=10.0, params=params)
    want = [edge_frechet(lap.to_dense(), i, j, u0, dj, 10.0) for i, j in params]
    np.testing.assert_allclose(grad, want, rtol=1e-9)


def test_channels_add_up_and_pairs_are_orientation_free(problem):
    _, gk, u0, dj = problem
    params = [(0, 1), (1, 0), (2, 6), (6, 2), (0, 1)]
    grad = graph_expmv_frechet(gk, u0, dj, t=0.7, params=params)
    assert grad[0] == grad[1] == grad[4]
    assert grad[2] == grad[3]
    per_column = sum(graph_expmv_frechet(gk, u0[:, [c]], dj[:, [c]], t=0.7, params=params) for c in range(3))
    np.testing.assert_allclose(grad, per_column, rtol=1e-13, atol=1e-15)
    # Any strides of the [N, C] arrays give the same numbers.
    np.testing.assert_array_equal(
        graph_expmv_frechet(gk, np.asfortranarray(u0), dj[:, ::-1][:, ::-1], t=0.7, params=params), grad)


def test_zero_loss_gradient_and_empty_parameter_list(problem):
    _, gk, u0, _ = problem
    grad = graph_expmv_frechet(gk, u0, np.zeros_like(u0), t=1.0, params=[(0, 1), (3, 5)])
    np.testing.assert_array_equal(grad, [0.0, 0.0])
    assert graph_expmv_frechet(gk, u0, u0, t=1.0, params=[]).shape == (0,)
    # A positive subnormal time is accepted.
    assert np.all(np.isfinite(graph_expmv_frechet(gk, u0, u0, t=5e-324, params=[(0, 1)])))


def test_general_symmetric_matrix_gives_the_derivative_along_e_ij(problem):
    weights, gk, u0, dj = problem
    l = dense_laplacian(weights, N) + np.diag(np.linspace(0.1, 0.8, N))  # not a graph Laplacian
    rows, cols = np.nonzero(l)
    indptr = np.searchsorted(rows, np.arange(N + 1))
    user = GraphKrylov(Laplacian.from_csr(indptr, cols.astype(np.int32), l[rows, cols], N), tol=1e-14)
    t = 0.5
    grad = graph_expmv_frechet(user, u0, dj, t=t, params=[(1, 2), (0, 7)])
    for k, (i, j) in enumerate([(1, 2), (0, 7)]):
        e = np.zeros(N)
        e[i], e[j] = 1.0, -1.0
        # d/ds <dj, exp(-t(A + s E)) u0> at s = 0 through the exact Frechet derivative.
        frechet = sl.expm_frechet(-t * l, -t * np.outer(e, e), compute_expm=False)
        assert grad[k] == pytest.approx(np.sum(dj * (frechet @ u0)), rel=1e-9)


def test_normalized_laplacian_is_refused_after_the_time_check():
    gk = GraphKrylov(Laplacian.normalized(Graph.from_edges(N, np.array(EDGES))))
    u0 = np.ones((N, 1))
    raises("OutOfDomain", "t must be finite and > 0", graph_expmv_frechet, gk, u0, u0, t=-1.0, params=[(0, 1)])
    raises("OutOfDomain", "gk's Laplacian is normalized; the edge-weight derivatives need a combinatorial one",
           graph_expmv_frechet, gk, np.ones((3, 1)), u0, t=1.0, params="all_edges")


@pytest.mark.parametrize("t", [0.0, -0.0, -1.0, float("nan"), float("inf")])
def test_time_must_be_finite_and_positive(problem, t):
    _, gk, u0, dj = problem
    raises("OutOfDomain", "t must be finite and > 0", graph_expmv_frechet, gk, u0, dj, t=t, params=[(0, 1)])


PAIRS = "params must be a list of (int, int) node pairs"
PAIRS_NOT_STR = PAIRS + '; a str ("all_edges") is not taken here'


@pytest.mark.parametrize("u0_shape, dj_shape, params, kind, text", [
    ((5, 2), (N, 2), [(0, 1)], "GridMismatch", "u0 has 5 rows; the graph has N = 8 nodes"),
    ((N, 2), (5, 2), [(0, 1)], "GridMismatch", "dj has 5 rows; the graph has N = 8 nodes"),
    ((N, 0), (N, 0), [(0, 1)], "OutOfDomain", "u0 has no columns; it needs at least 1"),
    ((N, 2), (N, 3), "all_edges", "OutOfDomain", "dj has shape (8, 3); it must have u0's shape (8, 2)"),
    ((N, 2), (N, 2), "all_edges", "OutOfDomain", PAIRS_NOT_STR),
    ((N, 2), (N, 2), "0,1", "OutOfDomain", PAIRS_NOT_STR),
    ((N, 2), (N, 2), [[0, 1]], "OutOfDomain", PAIRS),
    ((N, 2), (N, 2), [(0, 1, 2)], "OutOfDomain", PAIRS),
    ((N, 2), (N, 2), [(0, 1.0)], "OutOfDomain", PAIRS),
    ((N, 2), (N, 2), 7, "OutOfDomain", PAIRS),
    # A negative node is named as given.
    ((N, 2), (N, 2), [(0, -1)], "OutOfDomain", "params[0] = (0, -1) names node -1; the graph has N = 8 nodes"),
    ((N, 2), (N, 2), [(0, 1), (2, 8)], "OutOfDomain", "params[1] = (2, 8) names node 8; the graph has N = 8 nodes"),
    ((N, 2), (N, 2), [(0, 1), (3, 3)], "OutOfDomain",
     "params[1] = (3, 3) names node 3 twice; a pair takes two different nodes"),
])
def test_argument_errors(problem, u0_shape, dj_shape, params, kind, text):
    _, gk, _, _ = problem
    raises(kind, text, graph_expmv_frechet, gk, np.ones(u0_shape), np.ones(dj_shape), t=1.0, params=params)


def test_conversion_errors(problem):
    _, gk, u0, dj = problem
    with pytest.raises(TypeError, match="argument 'gk'"):
        graph_expmv_frechet(Laplacian.combinatorial(Graph.path(N)), u0, dj, t=1.0, params=[(0, 1)])
    with pytest.raises(TypeError, match="argument 'u0'"):
        graph_expmv_frechet(gk, np.ones(N), dj, t=1.0, params=[(0, 1)])
    with pytest.raises(TypeError, match="argument 'dj'"):
        graph_expmv_frechet(gk, u0, [[1.0]] * N, t=1.0, params=[(0, 1)])
    with pytest.raises(TypeError):
        graph_expmv_frechet(gk, u0, dj, 1.0, [(0, 1)])  # t and params are keyword-only


def test_non_finite_input_fails(problem):
    _, gk, u0, dj = problem
    bad = u0.copy()
    bad[3, 1] = np.nan
    raises("NanInf", "all values must be finite (no NaN/Inf): NaN", graph_expmv_frechet, gk, bad, dj, t=1.0,
           params=[(0, 1)])
