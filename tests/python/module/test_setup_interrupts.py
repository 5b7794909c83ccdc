"""Set-up calls whose work grows with the size of their input (graph factories, Laplacian and
operator assembly, coefficient tables) run that work with the interpreter lock released and
poll for Ctrl-C as the steps do: a Python thread that wakes every millisecond is never kept
waiting for 0.1 s while the call runs, and SIGINT stops the call within half a second.  The
arguments are converted with the lock held, so the arrays are built before the call.

Each case prepares its inputs and returns (call, check): check(result) confirms the call did
the whole work (the right dimensions), so the timings are not those of an early refusal."""
import numpy as np
import pytest
import scipy.sparse as sp

import quorvane as qv
from ctrl_c import assert_prompt_interrupt
from ticker import longest_gap_during

# How long the ticker may wait: a call that holds the lock for its whole run (at least 0.3 s
# at the sizes below) keeps it waiting that long every time.
GAP_BOUND = 0.1


def path_edges(n):
    """The edges (i, i + 1, 1.0) of the path on n nodes as an (n - 1, 3) array."""
    e = np.empty((n - 1, 3))
    e[:, 0] = np.arange(n - 1)
    e[:, 1] = np.arange(1, n)
    e[:, 2] = 1.0
    return e


def path_csr(n):
    """The three-point matrix tridiag(-1, 2, -1) on n nodes, with SciPy's int32 indices."""
    return sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n), format="csr")


def n_of(expected, attr):
    def check(result):
        value = getattr(result, attr)
        assert (value() if callable(value) else value) == expected

    return check


def from_edges(n):
    e = path_edges(n)
    return (lambda: qv.Graph.from_edges(n, e)), n_of(n, "n_nodes")


def laplacian_of_graph(n, factory):
    g = qv.Graph.path(n)
    return (lambda: factory(g)), n_of(n, "n_nodes")


def laplacian_from_csr(n):
    a = path_csr(n)
    return (lambda: qv.Laplacian.from_csr(a.indptr, a.indices, a.data, n)), n_of(n, "n_nodes")


def to_dense(n):
    lap = qv.Laplacian.combinatorial(qv.Graph.path(n))

    def check(d):
        assert d.shape == (n, n) and d[n - 1, n - 1] == 1.0

    return lap.to_dense, check


def strang(n, factory, graph):
    g = graph(n)
    return (lambda: factory(g)), n_of(n, "n_nodes")


def graph_heat(n, make):
    g = qv.Graph.path(n)
    f0 = np.ones((n, 1))

    def check(h):
        # The Laplacian was assembled: it keeps constants.
        np.testing.assert_array_equal(h.evolve_batched(0.1, 1, f0), f0)

    return (lambda: make(g)), check


def graph_krylov(n):
    lap = qv.Laplacian.combinatorial(qv.Graph.path(n))
    return (lambda: qv.GraphKrylov(lap)), n_of(n, "n_nodes")


def quantum_graph_heat(edges):
    q = qv.QuantumGraph.path(edges, n_grid=8)

    def check(h):
        assert len(h) == 8 * edges

    return (lambda: qv.QuantumGraphHeat(q)), check


def symmetric_operator(n):
    a = path_csr(n)
    return (lambda: qv.SymmetricOperator.from_csr(a.indptr, a.indices, a.data, n)), n_of(n, "n")


def general_operator(n):
    a = path_csr(n)
    return (lambda: qv.GeneralOperator.from_csr(n, a.indptr, a.indices, a.data)), n_of(n, "n")


def to_symmetric_operator(n):
    c = qv.ConservativeDiffusionChernoff.from_k_array(n, 0.0, 1.0, np.ones(n))
    return c.to_symmetric_operator, n_of(n, "n")


def assemble_conservative(n):
    k = np.ones(n)
    return (lambda: qv.assemble_conservative_csr_1d(n, 0.0, 1.0, k)), n_of(n, "n")


def with_grid_arrays(side):
    a = np.ones(side * side)
    return (lambda: qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, side, 0.0, 1.0, side, a, a)), n_of(side, "nx")


# Sizes at which each call takes 0.13 to 2 s on the development machine (most of them 0.3 s or
# more), so that one holding the lock throughout keeps the ticker waiting that long, with
# inputs and result below 2 GB.  to_dense fills 1.96*10^8 zeros (1.6 GB) and writes 4.2*10^4
# of them: its time is the system clearing the pages it touches.
GAP_CASES = {
    "Graph.from_edges": lambda: from_edges(10_000_000),
    "Laplacian.combinatorial": lambda: laplacian_of_graph(10_000_000, qv.Laplacian.combinatorial),
    "Laplacian.normalized": lambda: laplacian_of_graph(10_000_000, qv.Laplacian.normalized),
    "Laplacian.from_csr": lambda: laplacian_from_csr(10_000_000),
    "Laplacian.to_dense": lambda: to_dense(14_000),
    "StrangGraph.from_path": lambda: strang(2_000_000, qv.StrangGraph.from_path, qv.Graph.path),
    "StrangGraph.from_cycle": lambda: strang(2_000_000, qv.StrangGraph.from_cycle, qv.Graph.cycle),
    "GraphHeat(graph)": lambda: graph_heat(10_000_000, lambda g: qv.GraphHeat(g, rho_bar=4.0)),
    "GraphHeat4th(graph)": lambda: graph_heat(10_000_000, lambda g: qv.GraphHeat4th(graph=g, rho_bar=4.0)),
    "VarCoefGraphHeat": lambda: graph_heat(10_000_000, lambda g: qv.VarCoefGraphHeat(g, np.ones(10_000_000),
                                                                                     rho_bar=4.0)),
    "GraphKrylov": lambda: graph_krylov(10_000_000),
    "QuantumGraphHeat": lambda: quantum_graph_heat(1_000_000),
    "SymmetricOperator.from_csr": lambda: symmetric_operator(4_000_000),
    "GeneralOperator.from_csr": lambda: general_operator(4_000_000),
    "ConservativeDiffusionChernoff.to_symmetric_operator": lambda: to_symmetric_operator(4_000_000),
    "assemble_conservative_csr_1d": lambda: assemble_conservative(4_000_000),
    "Heat2DVarA.with_grid_arrays": lambda: with_grid_arrays(3000),
}


@pytest.mark.parametrize("prepare", GAP_CASES.values(), ids=GAP_CASES.keys())
def test_a_thread_waking_every_millisecond_is_never_kept_waiting(prepare):
    call, check = prepare()
    gap, result = longest_gap_during(call, settle=GAP_BOUND)
    check(result)
    assert gap < GAP_BOUND, f"a ticking thread waited {gap:.3f} s"


# Sizes at which each call runs for more than a second when not interrupted (so one that
# answered SIGINT only at its end would take more than 0.5 s to stop), below 2 GB.
CTRL_C_CASES = {
    "Graph.from_edges": lambda: from_edges(10_000_000),
    "StrangGraph.from_path": lambda: strang(5_000_000, qv.StrangGraph.from_path, qv.Graph.path),
    "SymmetricOperator.from_csr": lambda: symmetric_operator(15_000_000),
    "GeneralOperator.from_csr": lambda: general_operator(10_000_000),
    "ConservativeDiffusionChernoff.to_symmetric_operator": lambda: to_symmetric_operator(15_000_000),
    "assemble_conservative_csr_1d": lambda: assemble_conservative(10_000_000),
}


@pytest.mark.parametrize("prepare", CTRL_C_CASES.values(), ids=CTRL_C_CASES.keys())
def test_ctrl_c_stops_the_call(prepare):
    call, _ = prepare()
    assert_prompt_interrupt(call)
