"""Time-dependent graph heat by Magnus steps: MagnusGraphHeat (order 4, f64 and f32) and
MagnusGraphHeat6 (order 6).

References: dense Taylor polynomials of the time-independent step, and a tight
scipy.integrate.solve_ivp (DOP853) solution of du/dt = -L(t) u for the convergence orders."""
import gc
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

from ctrl_c import assert_prompt_interrupt
from magnus_reference import (C1, C2, C6, Recorder, raises, reference, ring_csr, ring_graph, ring_laplacian,
                              taylor_power)
from quorvane import Graph, GraphPath, Laplacian, MagnusGraphHeat, MagnusGraphHeat6, QuorvaneError

# (class, Taylor degree, node fractions of a step, name of its core kernel)
ORDERS = [(MagnusGraphHeat, 4, (C1, C2), "MagnusGraphHeatChernoff"),
          (MagnusGraphHeat6, 6, C6, "MagnusGraphHeat6thChernoff")]

BOTH = pytest.mark.parametrize("cls, degree, nodes, kernel", ORDERS, ids=["order4", "order6"])

F0 = np.cos(1.3 * np.arange(12)) + 0.25


# ---- time-independent operators ----------------------------------------------------------------

@BOTH
@pytest.mark.parametrize("kind", ["graph", "graph_path", "laplacian"])
def test_time_independent_operator_is_power_of_taylor_polynomial(kind, cls, degree, nodes, kernel):
    n = 12
    g = ring_graph(n, 0.4)
    results = {"graph": g, "graph_path": GraphPath(n), "laplacian": ring_laplacian(n, 0.4)}
    dense = (np.diag(np.ones(n) * 2) - np.eye(n, k=1) - np.eye(n, k=-1)) if kind == "graph_path" else None
    if kind == "graph_path":
        dense[0, 0] = dense[-1, -1] = 1.0
    else:
        dense = ring_csr(n, 0.4).toarray()
    h = cls(g, lap_at_t=lambda t: results[kind], rho_bar_max=8.0)
    got = h.evolve(1.2, 9, F0)
    want = taylor_power(dense, 1.2 / 9, 9, F0, degree)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * np.abs(F0).max())
    assert abs(got.sum() - F0.sum()) < 1e-12


@BOTH
def test_zero_time_returns_f0_exactly_after_all_samples(cls, degree, nodes, kernel):
    rec = Recorder(lambda t: ring_laplacian(12, t))
    h = cls(laplacian=ring_laplacian(12, 0.0), lap_at_t=rec, rho_bar_max=8.0)
    f0 = F0.copy()
    f0[3] = -0.0
    out = h.evolve(0.0, 5, f0)
    assert np.array_equal(out, f0)
    assert rec.times == [0.0] * (5 * len(nodes))


@BOTH
def test_one_node_graph_is_left_unchanged(cls, degree, nodes, kernel):
    h = cls(Graph.path(1), lap_at_t=lambda t: GraphPath(1), rho_bar_max=1.0)
    assert h.evolve(3.0, 4, [2.5]).tolist() == [2.5]


# ---- convergence with non-commuting samples ---------------------------------------------------

@pytest.mark.parametrize("cls, steps, low, high", [
    (MagnusGraphHeat, (16, 32, 64, 128), 14.0, 19.0),   # about 16 = 2**4
    (MagnusGraphHeat6, (16, 32, 64), 55.0, 80.0),       # about 64 = 2**6
], ids=["order4", "order6"])
def test_error_falls_at_the_order_per_halving_of_tau(cls, steps, low, high):
    n, t_final = 10, 1.0
    ref = reference(n, t_final, F0[:n])
    h = cls(ring_graph(n, 0.0), lap_at_t=lambda t: ring_laplacian(n, t), rho_bar_max=6.0)
    errs = [np.abs(h.evolve(t_final, k, F0[:n]) - ref).max() for k in steps]
    ratios = [errs[i] / errs[i + 1] for i in range(len(errs) - 1)]
    assert errs[-1] > 1e-13  # still above the reference's own error (about 3e-15)
    for r in ratios:
        assert low < r < high, (errs, ratios)


# ---- sample times and the batched lock step ---------------------------------------------------

@BOTH
def test_evolve_samples_at_gauss_points_of_each_step(cls, degree, nodes, kernel):
    rec = Recorder(lambda t: ring_graph(12, t))
    h = cls(ring_graph(12, 0.0), lap_at_t=rec, rho_bar_max=6.0)
    h.evolve(0.7, 3, F0)
    tau = 0.7 / 3
    want = [c * tau + float(k) * tau for k in range(3) for c in nodes]
    assert rec.times == want


@BOTH
@pytest.mark.parametrize("columns", [1, 3, 16])
def test_batched_columns_equal_evolve_bit_for_bit_with_the_same_samples(columns, cls, degree, nodes, kernel):
    n = 12
    f0 = np.sin(0.37 * np.arange(n * columns)).reshape(n, columns, order="F")
    rec_single = Recorder(lambda t: ring_laplacian(n, t))
    single = cls(ring_graph(n, 0.0), lap_at_t=rec_single, rho_bar_max=6.0)
    want = np.column_stack([single.evolve(0.9, 6, f0[:, c].copy()) for c in range(columns)])
    rec = Recorder(lambda t: ring_laplacian(n, t))
    batched = cls(ring_graph(n, 0.0), lap_at_t=rec, rho_bar_max=6.0)
    got = batched.evolve_batched(0.9, 6, f0)
    assert got.dtype == np.float64 and got.shape == (n, columns)
    assert np.array_equal(got, want)
    assert len(rec.times) == 6 * len(nodes)
    assert rec.times == rec_single.times[: len(rec.times)]


# ---- single precision ---------------------------------------------------------------------------

def test_f32_returns_float32_close_to_f64():
    n = 12
    lap = lambda t: ring_laplacian(n, t)
    h64 = MagnusGraphHeat(ring_graph(n, 0.0), lap_at_t=lap, rho_bar_max=6.0)
    h32 = MagnusGraphHeat(ring_graph(n, 0.0), lap_at_t=lap, rho_bar_max=6.0, dtype="f32")
    a, b = h64.evolve(1.0, 20, F0), h32.evolve(1.0, 20, F0)
    assert b.dtype == np.float32
    assert np.abs(a - b).max() < 1e-5
    assert h32.evolve(0.0, 3, F0).tolist() == F0.astype(np.float32).tolist()


def csr_laplacian(m):
    m = sp.csr_matrix(m)
    m.sort_indices()
    return Laplacian.from_csr(m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.astype(np.float64),
                              m.shape[0])


F32_SAMPLES = {
    # Each entry: lap_at_t(t) for a 7-node path whose weights vary in time.
    "graph": lambda t: path_graph(t),
    "combinatorial": lambda t: Laplacian.combinatorial(path_graph(t)),
    # Rebuilt from their off-diagonal entries, these would come out 0.30 and 0.65 away from f64.
    "normalized": lambda t: Laplacian.normalized(path_graph(t)),
    "from_csr_shifted": lambda t: csr_laplacian(Laplacian.combinatorial(path_graph(t)).to_dense() + 0.5 * np.eye(7)),
    "from_csr_general": lambda t: csr_laplacian(np.diag(np.linspace(1.0, 2.0, 7) + t) - 0.3 * np.eye(7, k=2)
                                                - 0.3 * np.eye(7, k=-2)),
    # A weight below the float32 range rounds to 0 like any other value.
    "tiny_weight": lambda t: Graph.from_edges(7, np.array([(i, i + 1, 1e-50 if i == 2 else 1.0) for i in range(6)])),
}


def path_graph(t):
    return Graph.from_edges(7, np.array([(i, i + 1, 1.0 + 0.4 * np.sin(2.0 * t + i)) for i in range(6)]))


@pytest.mark.parametrize("kind", list(F32_SAMPLES))
def test_f32_evolves_the_sample_narrowed_as_it_is(kind):
    # f32 agrees with f64 to float32 rounding for every sample kind: the sample's own
    # values are narrowed, whatever operator they hold.
    lap = F32_SAMPLES[kind]
    f0 = np.cos(1.3 * np.arange(7)) + 0.25
    h64 = MagnusGraphHeat(Graph.path(7), lap_at_t=lap, rho_bar_max=6.0)
    h32 = MagnusGraphHeat(Graph.path(7), lap_at_t=lap, rho_bar_max=6.0, dtype="f32")
    a, b = h64.evolve(1.0, 20, f0), h32.evolve(1.0, 20, f0)
    assert b.dtype == np.float32
    assert np.abs(a - b).max() < 1e-5
    assert np.abs(a - f0).max() > 1e-2  # the operator has acted


def test_f32_sample_beyond_the_float32_range_is_refused():
    # The first such value in storage order is the off-diagonal -1e39.
    huge = Graph.from_edges(3, np.array([[0, 1, 1e39], [1, 2, 1.0]]))
    h = MagnusGraphHeat(Graph.path(3), lap_at_t=lambda t: huge, rho_bar_max=1.0, dtype="f32",
                        convergence_check=False)
    raises("NanInf", "lap_at_t(t) has a value that is not finite in float32: -inf", h.evolve, 1.0, 2, [1.0, 0, 0])


def test_f32_edgeless_sample_is_the_zero_operator():
    n = 5
    empty = Graph.from_edges(n, np.zeros((0, 3)))
    h = MagnusGraphHeat(Graph.path(n), lap_at_t=lambda t: empty, rho_bar_max=4.0, dtype="f32")
    assert h.evolve(1.0, 3, F0[:n]).tolist() == F0[:n].astype(np.float32).tolist()


# ---- callbacks ----------------------------------------------------------------------------------

class Boom(Exception):
    pass


@BOTH
@pytest.mark.parametrize("method", ["evolve", "evolve_batched"])
def test_raising_callback_fails_the_call_with_its_own_exception(method, cls, degree, nodes, kernel):
    calls = []

    def lap(t):
        calls.append(t)
        if len(calls) == 3:
            raise Boom("no operator at %r" % t)
        return ring_graph(8, t)

    h = cls(ring_graph(8, 0.0), lap_at_t=lap, rho_bar_max=6.0)
    arg = F0[:8] if method == "evolve" else np.tile(F0[:8, None], (1, 3))
    with pytest.raises(Boom, match="no operator"):
        getattr(h, method)(1.0, 4, arg)
    assert len(calls) == 3


@BOTH
@pytest.mark.parametrize("result, name", [(None, "NoneType"), (np.eye(3), "ndarray"), ("L", "str")])
def test_wrong_result_type_is_a_type_error(result, name, cls, degree, nodes, kernel):
    h = cls(Graph.path(3), lap_at_t=lambda t: result, rho_bar_max=1.0)
    with pytest.raises(TypeError) as e:
        h.evolve(1.0, 2, [1.0, 0.0, 0.0])
    assert str(e.value) == f"lap_at_t must return a Graph, GraphPath or Laplacian, not {name}"


@pytest.mark.parametrize("cls, kwargs", [
    (MagnusGraphHeat, {}),
    (MagnusGraphHeat, {"dtype": "f32"}),
    (MagnusGraphHeat6, {}),
], ids=["order4", "order4-f32", "order6"])
def test_sample_with_another_node_count_is_refused(cls, kwargs):
    h = cls(Graph.path(4), lap_at_t=lambda t: Graph.path(7), rho_bar_max=1.0, **kwargs)
    text = "lap_at_t returned a Laplacian of 7 nodes; the graph has 4"
    raises("OutOfDomain", text, h.evolve, 1.0, 2, [1.0, 0, 0, 0])
    if not kwargs:
        raises("OutOfDomain", text, h.evolve_batched, 1.0, 2, np.ones((4, 2)))


def test_non_callable_lap_at_t_fails_at_evolve():
    h = MagnusGraphHeat(Graph.path(3), lap_at_t=42, rho_bar_max=1.0)
    with pytest.raises(TypeError, match="not callable"):
        h.evolve(1.0, 1, [1.0, 0, 0])


# ---- construction and argument errors -----------------------------------------------------------

@BOTH
@pytest.mark.parametrize("rho", [0.0, -1.0, float("nan"), float("inf")])
def test_bad_rho_bar_max_fails_at_construction(rho, cls, degree, nodes, kernel):
    raises("OutOfDomain", "rho_bar_max must be finite and > 0", cls, Graph.path(3), lap_at_t=len, rho_bar_max=rho)
    # the bound is checked before the presence of a graph
    raises("OutOfDomain", "rho_bar_max must be finite and > 0", cls, lap_at_t=len, rho_bar_max=rho)


def test_construction_errors():
    for cls in (MagnusGraphHeat, MagnusGraphHeat6):
        raises("OutOfDomain", "provide either graph= or laplacian=", cls, lap_at_t=len, rho_bar_max=1.0)
        with pytest.raises(TypeError, match="laplacian"):
            cls(laplacian=Graph.path(3), lap_at_t=len, rho_bar_max=1.0)
    for graph in (GraphPath(3), Laplacian.combinatorial(Graph.path(3))):
        with pytest.raises(TypeError, match="graph"):
            MagnusGraphHeat6(graph, lap_at_t=len, rho_bar_max=1.0)
    raises("OutOfDomain", "graph must be a Graph or GraphPath", MagnusGraphHeat, Laplacian.combinatorial(
        Graph.path(3)), lap_at_t=len, rho_bar_max=1.0)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] .*dtype"):
        MagnusGraphHeat(Graph.path(3), lap_at_t=len, rho_bar_max=1.0, dtype="f16")


@BOTH
def test_radius_violation_fails_before_any_sample_in_both_methods(cls, degree, nodes, kernel):
    rec = Recorder(lambda t: Graph.path(3))
    h = cls(Graph.path(3), lap_at_t=rec, rho_bar_max=2.0)
    text = ("Magnus convergence radius violated: tau = 1.000e0 times the bound on the spectral radius 2.000e0 is "
            "2.000e0 >= pi/2 (tau <= 7.853e-1 passes: more steps, or a tighter bound)")
    raises("OutOfDomain", text, h.evolve, 2.0, 2, [1.0, 0, 0])
    raises("OutOfDomain", text, h.evolve_batched, 2.0, 2, np.ones((3, 2)))
    assert rec.times == []
    if cls is MagnusGraphHeat:
        h32 = cls(Graph.path(3), lap_at_t=rec, rho_bar_max=2.0, dtype="f32")
        raises("OutOfDomain", text, h32.evolve, 2.0, 2, [1.0, 0, 0])
        assert rec.times == []
    unchecked = cls(Graph.path(3), lap_at_t=rec, rho_bar_max=2.0, convergence_check=False)
    assert np.isfinite(unchecked.evolve(2.0, 2, [1.0, 0, 0])).all()


def test_f32_bound_outside_float32_range():
    big = MagnusGraphHeat(Graph.path(3), lap_at_t=len, rho_bar_max=1e39, dtype="f32")
    raises("NanInf", "rho_bar_max must be finite and > 0: inf", big.evolve, 1.0, 1,
           [1.0, 0, 0])
    small = MagnusGraphHeat(Graph.path(3), lap_at_t=len, rho_bar_max=1e-50, dtype="f32")
    raises("OutOfDomain", "rho_bar_max must be finite and > 0", small.evolve, 1.0, 1,
           [1.0, 0, 0])


@BOTH
def test_argument_checks(cls, degree, nodes, kernel):
    h = cls(Graph.path(3), lap_at_t=lambda t: Graph.path(3), rho_bar_max=1.0)
    raises("OutOfDomain", "t_final must be finite and >= 0", h.evolve, -1.0, 1, [1.0, 0, 0])
    raises("OutOfDomain", "n_steps must be >= 1", h.evolve, 1.0, 0, [1.0, 0, 0])
    raises("GridMismatch", "f0 has 2 values; the graph has 3 nodes", h.evolve, 1.0, 1, [1.0, 0])
    raises("GridMismatch", "f0 has 2 rows; the graph has N = 3 nodes", h.evolve_batched, 1.0, 1, np.ones((2, 2)))
    raises("OutOfDomain", "f0 has no columns; it needs at least 1", h.evolve_batched, 1.0, 1, np.ones((3, 0)))
    with pytest.raises(OverflowError):
        h.evolve(1.0, -1, [1.0, 0, 0])
    with pytest.raises(OverflowError):
        h.evolve_batched(1.0, 2**32, np.ones((3, 1)))
    # t_final is checked before f0 is converted
    raises("OutOfDomain", "t_final must be finite and >= 0", h.evolve, float("nan"), 1, "not a signal")


def test_f32_batched_is_refused_before_other_checks():
    h32 = MagnusGraphHeat(Graph.path(3), lap_at_t=len, rho_bar_max=1.0, dtype="f32")
    # refused before the t_final and shape checks
    raises("OutOfDomain", "evolve_batched requires dtype=\"f64\"; use evolve() per channel for f32",
           h32.evolve_batched, -1.0, 0, np.ones((2, 2)))


@BOTH
def test_non_finite_f0_is_refused(cls, degree, nodes, kernel):
    h = cls(Graph.path(3), lap_at_t=lambda t: Graph.path(3), rho_bar_max=1.0)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] all values must be finite"):
        h.evolve(1.0, 2, [1.0, float("nan"), 0])


# ---- lifetime and interrupts --------------------------------------------------------------------

@BOTH
def test_cycle_through_the_callable_is_collected(cls, degree, nodes, kernel):
    class Lap:
        def __call__(self, t):
            return Graph.path(3)

    lap = Lap()
    h = cls(Graph.path(3), lap_at_t=lap, rho_bar_max=1.0)
    lap.owner = h
    alive = weakref.ref(lap)
    del lap, h
    gc.collect()
    assert alive() is None


# 10^9 steps on 20000 nodes: hours without the interrupt.
@pytest.mark.parametrize("call", [
    lambda: MagnusGraphHeat(Graph.path(20000), lap_at_t=lambda t: Graph.path(20000), rho_bar_max=4.0)
    .evolve(1.0, 10**9, np.ones(20000)),
    lambda: MagnusGraphHeat(Graph.path(20000), lap_at_t=lambda t: Graph.path(20000), rho_bar_max=4.0, dtype="f32")
    .evolve(1.0, 10**9, np.ones(20000)),
    lambda: MagnusGraphHeat6(Graph.path(20000), lap_at_t=lambda t: Graph.path(20000), rho_bar_max=4.0)
    .evolve_batched(1.0, 10**9, np.ones((20000, 4))),
], ids=["order4", "order4-f32", "order6-batched"])
def test_sigint_stops_an_evolution(call):
    assert_prompt_interrupt(call)
