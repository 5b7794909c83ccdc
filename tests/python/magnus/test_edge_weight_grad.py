"""edge_weight_grad / edge_weight_grad_batched: the discrete adjoint of fourth-order Magnus
steps against central differences of MagnusGraphHeat and of a NumPy re-implementation of
the degree-4 Taylor map, the channel sum bit for bit, and the argument checks."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import (Graph, GraphPath, Laplacian, MagnusGraphHeat, QuorvaneError, edge_weight_grad,
                      edge_weight_grad_batched)
from edge_reference import dense_laplacian
from magnus_reference import raises, taylor_power

N = 7
EDGES = [(0, 1, 1.1), (1, 2, 0.6), (2, 3, 1.4), (3, 4, 0.8), (4, 5, 1.2), (5, 6, 0.5), (6, 0, 0.9), (1, 4, 0.7)]
RHO = 5.5  # >= the Gershgorin bound 5.4 (node 4), also after the perturbations below


def graph_of(weights):
    return Graph.from_edges(N, np.array([(i, j, w) for (i, j), w in weights.items()]))


def taylor_map(weights, t, n_steps, u0):
    """n_steps of the degree-4 Taylor polynomial of exp(-tau L) (constant L)."""
    return taylor_power(dense_laplacian(weights, N), t / n_steps, n_steps, u0, 4)


def magnus_objective(weights, t, n_steps, u0, dj):
    """<dj, MagnusGraphHeat(...).evolve(t, n_steps, u0)> for the constant Laplacian of weights
    (a Laplacian.from_csr matrix, so that a pair may carry the weight -h)."""
    lap = sp.csr_matrix(dense_laplacian(weights, N))
    lap = Laplacian.from_csr(lap.indptr.astype(np.int64), lap.indices.astype(np.int32), lap.data, N)
    heat = MagnusGraphHeat(GraphPath(N), lap_at_t=lambda _t: lap, rho_bar_max=RHO)
    return float(dj @ heat.evolve(t, n_steps, u0))


@pytest.fixture
def problem():
    rng = np.random.default_rng(5)
    return {(min(i, j), max(i, j)): w for i, j, w in EDGES}, rng.standard_normal(N), rng.standard_normal(N)


@pytest.mark.parametrize("t, n_steps", [(0.25, 1), (1.0, 7), (2.0, 23)])
def test_matches_central_differences_of_the_magnus_map(problem, t, n_steps):
    weights, u0, dj = problem
    # Every edge, then pairs that are not edges (the derivative of adding the edge).
    params = [(i, j) for i, j, _ in EDGES] + [(0, 3), (5, 2)]
    grad = edge_weight_grad(graph_of(weights), u0=u0, dj_du_n=dj, t=t, n_steps=n_steps, rho_bar=RHO, params=params)
    assert grad.shape == (len(params),) and grad.dtype == np.float64
    h = 1e-5
    for k, (i, j) in enumerate(params):
        key = (min(i, j), max(i, j))
        up, down = dict(weights), dict(weights)
        up[key] = weights.get(key, 0.0) + h
        down[key] = weights.get(key, 0.0) - h
        fd = (magnus_objective(up, t, n_steps, u0, dj) - magnus_objective(down, t, n_steps, u0, dj)) / (2 * h)
        assert grad[k] == pytest.approx(fd, rel=1e-6, abs=1e-9), (i, j)
        # The same derivative of the NumPy degree-4 Taylor map.
        fd = (dj @ taylor_map(up, t, n_steps, u0) - dj @ taylor_map(down, t, n_steps, u0)) / (2 * h)
        assert grad[k] == pytest.approx(fd, rel=1e-6, abs=1e-9), (i, j)


def test_all_edges_lists_every_edge_once_in_row_order(problem):
    weights, u0, dj = problem
    g = graph_of(weights)
    listed = [(0, 1), (0, 6), (1, 2), (1, 4), (2, 3), (3, 4), (4, 5), (5, 6)]
    kw = dict(u0=u0, dj_du_n=dj, t=0.8, n_steps=5, rho_bar=RHO)
    np.testing.assert_array_equal(edge_weight_grad(g, params="all_edges", **kw), edge_weight_grad(g, params=listed, **kw))
    path = edge_weight_grad(GraphPath(4), u0=np.arange(4.0), dj_du_n=np.ones(4) - np.arange(4.0), t=0.5, n_steps=2,
                            rho_bar=4.0, params="all_edges")
    assert path.shape == (3,)
    np.testing.assert_array_equal(path, edge_weight_grad(GraphPath(4), u0=np.arange(4.0),
                                                         dj_du_n=np.ones(4) - np.arange(4.0), t=0.5, n_steps=2,
                                                         rho_bar=4.0, params=[(0, 1), (1, 2), (2, 3)]))


def test_swapped_and_repeated_pairs_are_identical_and_zero_sensitivity_gives_zeros(problem):
    weights, u0, dj = problem
    g = graph_of(weights)
    kw = dict(t=1.3, n_steps=11, rho_bar=RHO)
    grad = edge_weight_grad(g, u0=u0, dj_du_n=dj, params=[(1, 4), (4, 1), (1, 4), (2, 6), (6, 2)], **kw)
    assert grad[0] == grad[1] == grad[2] and grad[3] == grad[4]
    zero = edge_weight_grad(g, u0=u0, dj_du_n=np.zeros(N), params="all_edges", **kw)
    assert np.all(zero == 0.0) and not np.any(np.signbit(zero))
    # t = 0: no time to act on, zero gradient; an empty list gives an empty array.
    np.testing.assert_array_equal(edge_weight_grad(g, u0=u0, dj_du_n=dj, t=0.0, n_steps=3, rho_bar=RHO,
                                                   params="all_edges"), np.zeros(8))
    assert edge_weight_grad(g, u0=u0, dj_du_n=dj, params=[], **kw).shape == (0,)


@pytest.mark.parametrize("n_cols", [1, 3, 64])
def test_batched_equals_column_ordered_sum_bit_for_bit(problem, n_cols):
    weights, _, _ = problem
    g = graph_of(weights)
    rng = np.random.default_rng(n_cols)
    u0 = rng.standard_normal((N, n_cols))
    dj = rng.standard_normal((N, n_cols))
    kw = dict(t=1.1, n_steps=9, rho_bar=RHO, params="all_edges")
    expected = np.zeros(len(EDGES))
    for c in range(n_cols):
        expected = edge_weight_grad(g, u0=u0[:, c], dj_du_n=dj[:, c], **kw) + expected
    got = edge_weight_grad_batched(g, u0_cols=u0, dj_du_n_cols=dj, **kw)
    np.testing.assert_array_equal(got, expected)
    # Column layout does not matter.
    np.testing.assert_array_equal(
        edge_weight_grad_batched(g, u0_cols=np.asfortranarray(u0), dj_du_n_cols=dj[:, ::-1][:, ::-1], **kw), got)


def test_radius_and_step_errors_reach_python(problem):
    weights, u0, dj = problem
    g = graph_of(weights)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] Magnus convergence radius violated: tau = 1\.000e1 "
                                            r"times the bound on the spectral radius 1\.000e0 .* "
                                            r"\(tau <= 1\.570e0 passes"):
        edge_weight_grad(g, u0=u0, dj_du_n=dj, t=10.0, n_steps=1, rho_bar=1.0, params=[(0, 1)])
    # The radius is reported before a bad pair: pairs are checked after the forward sweep.
    with pytest.raises(QuorvaneError, match=r"convergence radius"):
        edge_weight_grad_batched(g, u0_cols=np.ones((N, 2)), dj_du_n_cols=np.ones((N, 2)), t=10.0, n_steps=1,
                                 rho_bar=1.0, params=[(0, 0)])
    bad = u0.copy()
    bad[2] = np.nan
    raises("NanInf", "all values must be finite (no NaN/Inf): NaN", edge_weight_grad, g, u0=bad, dj_du_n=dj,
           t=1.0, n_steps=4, rho_bar=RHO, params=[(0, 1)])


SINGLE = dict(u0=np.ones(N), dj_du_n=np.ones(N), t=1.0, n_steps=4, rho_bar=RHO)
PARAMS_TAKE = 'params must be a list of (int, int) node pairs or "all_edges"'


@pytest.mark.parametrize("overrides, kind, text", [
    (dict(t=-1.0), "OutOfDomain", "t must be finite and >= 0"),
    (dict(t=float("nan")), "OutOfDomain", "t must be finite and >= 0"),
    (dict(t=float("inf"), n_steps=0), "OutOfDomain", "t must be finite and >= 0"),
    (dict(n_steps=0, rho_bar=-1.0), "OutOfDomain", "n_steps must be >= 1"),
    (dict(rho_bar=0.0), "OutOfDomain", "rho_bar must be finite and > 0"),
    (dict(rho_bar=float("inf")), "OutOfDomain", "rho_bar must be finite and > 0"),
    (dict(a=0, params="bad"), "OutOfDomain",
     "edge_weight_grad: a != None (varcoef path not yet implemented; pass a=None)"),
    (dict(graph="lap"), "OutOfDomain", "graph must be a Graph or GraphPath"),
    (dict(graph=None), "OutOfDomain", "provide either graph= or laplacian="),
    (dict(u0=np.ones(N + 1)), "GridMismatch", "u0 has 8 values; the graph has 7 nodes"),
    (dict(dj_du_n=[1.0] * 3), "GridMismatch", "dj_du_n has 3 values; the graph has 7 nodes"),
    (dict(params="all-edges"), "OutOfDomain", 'params string must be "all_edges"'),
    (dict(params="ALL_EDGES"), "OutOfDomain", 'params string must be "all_edges"'),
    (dict(params=[[0, 1]]), "OutOfDomain", PARAMS_TAKE),
    (dict(params=[(0, 1, 2)]), "OutOfDomain", PARAMS_TAKE),
    (dict(params=3), "OutOfDomain", PARAMS_TAKE),
    (dict(params=[(0, 1.5)]), "OutOfDomain", PARAMS_TAKE),
    # A negative node is named as given.
    (dict(params=[(0, 1), (0, -1)]), "OutOfDomain", "params[1] = (0, -1) names node -1; the graph has N = 7 nodes"),
    # A pair is refused naming its entry and the node.
    (dict(params=[(0, 1), (0, 0)]), "OutOfDomain", "params[1] = (0, 0) names node 0 twice; a pair takes two different nodes"),
    (dict(params=[(0, N)]), "OutOfDomain", "params[0] = (0, 7) names node 7; the graph has N = 7 nodes"),
    (dict(params=[(N + 2, 1), (3, 3)]), "OutOfDomain", "params[0] = (9, 1) names node 9; the graph has N = 7 nodes"),
])
def test_edge_weight_grad_argument_errors(problem, overrides, kind, text):
    weights, _, _ = problem
    kw = dict(SINGLE, params=[(0, 1)], graph=graph_of(weights))
    kw.update(overrides)
    if kw["graph"] == "lap":
        kw["graph"] = Laplacian.combinatorial(graph_of(weights))
    raises(kind, text, edge_weight_grad, **kw)


BATCHED = dict(t=1.0, n_steps=4, rho_bar=RHO)


@pytest.mark.parametrize("u0_shape, dj_shape, overrides, kind, text", [
    ((N, 2), (N, 2), dict(t=-0.5), "OutOfDomain", "t must be finite and >= 0"),
    ((N, 2), (N, 2), dict(a=1.0), "OutOfDomain", "edge_weight_grad_batched: a != None (varcoef path not yet implemented)"),
    ((N, 2), (N, 2), dict(a=1.0, rho_bar=-2.0), "OutOfDomain", "rho_bar must be finite and > 0"),
    ((5, 2), (N, 2), {}, "GridMismatch", "u0_cols has 5 rows; the graph has N = 7 nodes"),
    ((N, 2), (1, 2), {}, "GridMismatch", "dj_du_n_cols has 1 row; the graph has N = 7 nodes"),
    ((N, 0), (N, 0), {}, "OutOfDomain", "u0_cols has no columns; it needs at least 1"),
    ((N, 2), (N, 3), dict(params="nope"), "OutOfDomain",
     "dj_du_n_cols has shape (7, 3); it must have u0_cols's shape (7, 2)"),
    ((N, 2), (N, 2), dict(params="nope"), "OutOfDomain", 'params string must be "all_edges"'),
    ((N, 2), (N, 2), dict(params=[(3, 3)]), "OutOfDomain",
     "params[0] = (3, 3) names node 3 twice; a pair takes two different nodes"),
])
def test_edge_weight_grad_batched_argument_errors(problem, u0_shape, dj_shape, overrides, kind, text):
    weights, _, _ = problem
    kw = dict(BATCHED, params=[(0, 1)])
    kw.update(overrides)
    raises(kind, text, edge_weight_grad_batched, graph_of(weights), u0_cols=np.ones(u0_shape),
           dj_du_n_cols=np.ones(dj_shape), **kw)


def test_conversion_errors(problem):
    weights, _, _ = problem
    g = graph_of(weights)
    with pytest.raises(TypeError, match="argument 'u0_cols'"):
        edge_weight_grad_batched(g, u0_cols=np.ones(N), dj_du_n_cols=np.ones((N, 1)), params="all_edges", **BATCHED)
    with pytest.raises(TypeError, match="argument 'n_steps'"):
        edge_weight_grad(g, **dict(SINGLE, n_steps=1.5), params=[(0, 1)])
    with pytest.raises(OverflowError):
        edge_weight_grad(g, **dict(SINGLE, n_steps=2**32), params=[(0, 1)])
    for name in ("u0", "dj_du_n"):
        with pytest.raises(TypeError, match=f"^{name} must be a numpy.ndarray"):
            edge_weight_grad(g, **dict(SINGLE, **{name: "abc"}), params=[(0, 1)])
    with pytest.raises(TypeError):
        edge_weight_grad(g, None, np.ones(N), np.ones(N), 1.0, 4, RHO, [(0, 1)])  # keyword-only
