"""Graph argument and batched-array helpers through `_quorvane_graph_hooks`.

The hooks module carries its own copies of Graph, GraphPath and Laplacian; the
helpers recognise instances of those copies, so the arguments are built there.
"""
import numpy as np
import pytest

h = pytest.importorskip("_quorvane_graph_hooks")


def raises(kind, text, fn, *args, **kwargs):
    with pytest.raises(h.QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == f"[{kind}] {text}"


def dense(lap):
    return lap.to_dense()


def layouts():
    base = np.arange(1.0, 1.0 + 5 * 3).reshape(5, 3) * np.array([1.0, -0.5, 2.0])
    wide = np.zeros((10, 7))
    wide[::2, ::2][:, :3] = base
    yield "c_order", base
    yield "fortran", np.asfortranarray(base)
    yield "transposed_view", np.ascontiguousarray(base.T).T
    yield "strided", wide[::2, ::2][:, :3]
    yield "negative_strides", np.ascontiguousarray(base[::-1, ::-1])[::-1, ::-1]
    yield "single_column", base[:, 1:2]


@pytest.mark.parametrize("name, a", list(layouts()), ids=[n for n, _ in layouts()])
def test_gather_and_scatter_columns_on_any_layout(name, a):
    block, back = h.gather_scatter(a)
    # Column c occupies block[c*N : (c+1)*N].
    np.testing.assert_array_equal(block, np.ascontiguousarray(a).T.ravel())
    np.testing.assert_array_equal(back, a)
    assert back.flags.c_contiguous and back.flags.owndata and back.dtype == np.float64


# Each refusal names the argument, its shape or length, and the N that passes.
SHAPE_REFUSALS = [
    (np.zeros(4), "nodes", "GridMismatch", "f0 must be 2-D, of shape (N, C) with N = 4; it is 1-D"),
    (np.zeros((5, 2, 1)), "nodes", "GridMismatch", "f0 must be 2-D, of shape (N, C) with N = 4; it is 3-D"),
    (np.zeros((5, 2)), "nodes", "GridMismatch", "f0 has 5 rows; the graph has N = 4 nodes"),
    (np.zeros((1, 2)), "operator", "GridMismatch", "f0 has 1 row; the operator has N = 4 rows"),
    (np.zeros((4, 0)), "nodes", "OutOfDomain", "f0 has no columns; it needs at least 1"),
]


@pytest.mark.parametrize("a, rows, kind, text", SHAPE_REFUSALS)
def test_shape_refusals(a, rows, kind, text):
    raises(kind, text, h.check_f0_2d, a, 4, "f0", rows)


def test_shape_checks():
    assert h.check_f0_2d(np.zeros((4, 3)), 4, "f0", "nodes") == (4, 3)
    raises("GridMismatch", "lambda_n has 3 values; the graph has 4 nodes", h.check_f0_len, 3, 4, "lambda_n")
    raises("GridMismatch", "f0 has 1 value; the graph has 4 nodes", h.check_f0_len, 1, 4, "f0")
    raises("GridMismatch", "f0 has 2 values; the graph has 1 node", h.check_f0_len, 2, 1, "f0")
    assert h.check_f0_len(4, 4, "f0") is None
    with pytest.raises(TypeError, match="argument 'a'"):
        h.gather_scatter(np.zeros((3, 2), dtype=np.float32))


def test_graph_argument_of_the_first_order_heat_class():
    g = h.Graph.path(4)
    graph, lap, same_graph, same_lap = h.graph_arg(g)
    assert same_graph and not same_lap and lap.is_combinatorial
    np.testing.assert_array_equal(dense(lap), dense(h.Laplacian.combinatorial(g)))
    _, lap_p, same_graph_p, _ = h.graph_arg(h.GraphPath(4))
    assert same_graph_p and lap_p.is_combinatorial
    given = h.Laplacian.normalized(h.Graph.cycle(5))
    graph, lap, same_graph, same_lap = h.graph_arg(given)
    assert same_lap and not same_graph and graph.n_nodes == 5 and graph.n_directed_edges == 8
    raises("OutOfDomain", "graph must be a GraphPath, Graph, or Laplacian", h.graph_arg, np.eye(3))


@pytest.mark.parametrize("n", [0, 5])
def test_placeholder_graph_has_exactly_the_laplacians_node_count(n):
    lap = h.Laplacian.from_csr(np.arange(n + 1, dtype=np.int64), np.arange(n, dtype=np.int32), np.ones(n), n)
    for graph in (h.resolve_base(laplacian=lap), h.resolve_pair(laplacian=lap)[0], h.graph_arg(lap)[0]):
        assert graph.n_nodes == n
        assert graph.n_directed_edges == max(2 * (n - 1), 0)


def test_resolution_precedence():
    g = h.Graph.path(3)
    lap = h.Laplacian.normalized(h.Graph.cycle(6))
    # laplacian= wins for the higher-order heat classes ...
    graph, chosen = h.resolve_pair(laplacian=lap, graph=g)
    assert graph.n_nodes == 6 and chosen.is_normalized
    graph, chosen = h.resolve_pair(graph=g)
    assert graph.n_nodes == 3 and chosen.is_combinatorial
    raises("OutOfDomain", "provide either graph= or laplacian=", h.resolve_pair)
    # ... graph= wins for the time-dependent classes.
    assert h.resolve_base(graph=g, laplacian=lap).n_nodes == 3
    assert h.resolve_base(graph=h.GraphPath(4)).n_nodes == 4
    raises("OutOfDomain", "graph must be a Graph or GraphPath", h.resolve_base, graph=lap, laplacian=lap)
    raises("OutOfDomain", "provide either graph= or laplacian=", h.resolve_base)
    raises("OutOfDomain", "provide either graph= or laplacian=", h.resolve_base, graph=None)


def test_callback_values_become_laplacians_or_a_type_error():
    lap = h.Laplacian.normalized(h.Graph.cycle(4))
    assert h.lap_from_py(lap).is_normalized
    for graph in (h.Graph.path(3), h.GraphPath(3)):
        np.testing.assert_array_equal(dense(h.lap_from_py(graph)), [[1, -1, 0], [-1, 2, -1], [0, -1, 1]])
    for value, name in ((None, "NoneType"), (1.5, "float"), (np.eye(3), "ndarray")):
        with pytest.raises(TypeError) as e:
            h.lap_from_py(value)
        assert str(e.value) == f"lap_at_t must return a Graph, GraphPath or Laplacian, not {name}"
    # An instance that cannot be borrowed is refused like any other value.
    with pytest.raises(TypeError, match="not Laplacian$"):
        h.hold_exclusive(lap, lambda: h.lap_from_py(lap))


def test_engine_cost_counted_by_a_wrapping_operator():
    # rho = 4 on a path; t = 100 is one Chebyshev sub-step of alpha = 200 (degree 92 at
    # tol 1e-10: the first-term rule's 91 leaves a tail of 1.3 tol), t = 200 two of them at
    # tol / 2 each (degree 94); Lanczos at rho*t = 20 makes 19 sub-steps of 18.
    lap = h.Laplacian.combinatorial(h.Graph.path(50))
    v = np.linspace(-1.0, 1.0, 50)
    assert h.count_applications(lap, v, 100.0)[1] == 92
    assert h.count_applications(lap, v, 200.0)[1] == 2 * 94
    assert h.count_applications(lap, v, 5.0, path="lanczos")[1] == 18 * 19
    # The implicit path reads the stored diagonal: no applications for the preconditioner.
    y, count = h.count_applications(lap, v, 0.0, path="implicit", n_steps=7)
    np.testing.assert_array_equal(y, v)
    assert count == 7  # one residual product per sub-step, already converged
