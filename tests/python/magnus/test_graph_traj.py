"""GraphTraj: the one-segment fixed-topology trajectory record."""
import numpy as np
import pytest

from quorvane import Graph, GraphPath, GraphTraj, Laplacian, QuorvaneError


def test_reports_nodes_horizon_and_one_segment():
    traj = GraphTraj(Graph.path(5), 1.0)
    assert (traj.n_nodes, traj.t_horizon, traj.n_segments) == (5, 1.0, 1)
    assert repr(traj) == "GraphTraj(n_nodes=5, t_horizon=1.0000, n_segments=1)"
    g = Graph.from_edges(4, np.array([(0, 1, 2.0), (2, 3, 0.5)]))
    traj = GraphTraj(graph=g, t_horizon=2.5)
    assert repr(traj) == "GraphTraj(n_nodes=4, t_horizon=2.5000, n_segments=1)"
    assert traj.t_horizon == 2.5 and traj.n_nodes == 4


@pytest.mark.parametrize("t, text", [(5e-324, "0.0000"), (0.00005, "0.0001"), (123.456789, "123.4568"),
                                     (1e20, "100000000000000000000.0000")])
def test_repr_prints_four_decimals(t, text):
    traj = GraphTraj(Graph.path(2), t)
    assert traj.t_horizon == t
    assert repr(traj) == f"GraphTraj(n_nodes=2, t_horizon={text}, n_segments=1)"


def test_graph_without_edges_is_accepted():
    assert GraphTraj(Graph.from_edges(3, []), 1.0).n_nodes == 3


@pytest.mark.parametrize("t", [0.0, -0.0, -1.0, float("nan"), float("inf"), float("-inf")])
def test_horizon_must_be_finite_and_positive(t):
    with pytest.raises(QuorvaneError) as e:
        GraphTraj(Graph.path(3), t)
    assert str(e.value) == "[OutOfDomain] t_horizon must be finite and > 0"


def test_conversion_errors():
    for not_a_graph in (GraphPath(3), Laplacian.combinatorial(Graph.path(3)), None):
        with pytest.raises(TypeError, match="argument 'graph'"):
            GraphTraj(not_a_graph, 1.0)
    # The graph is accepted first, then t_horizon fails its conversion.
    with pytest.raises(TypeError, match="argument 't_horizon'"):
        GraphTraj(Graph.path(3), "one")
    with pytest.raises(TypeError):
        GraphTraj(Graph.path(3))
    traj = GraphTraj(Graph.path(3), 1.0)
    with pytest.raises(AttributeError):
        traj.t_horizon = 2.0
