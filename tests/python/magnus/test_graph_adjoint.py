"""Costate sweeps through the fourth-order Magnus maps: GraphAdjoint (live callbacks) and
GraphAdjointPresampled (samples taken once).

References: the discrete adjoint identity <lambda, Phi(u0)> = <Phi^T(lambda), u0> against the
forward classes MagnusGraphHeat and VarCoefMagnusGraph, which sample at the same times, and
dense Taylor polynomials for a time-independent operator."""
import gc
import weakref

import numpy as np
import pytest

from quorvane import (Graph, GraphAdjoint, GraphAdjointPresampled, GraphPath, Laplacian, MagnusGraphHeat,
                      QuorvaneError, VarCoefMagnusGraph)
from magnus_reference import C1, C2, Boom, Recorder, boom, raises, ring_csr, ring_graph, ring_laplacian

N = 9
RNG = np.random.default_rng(29)
U0 = RNG.standard_normal(N)
LAM = RNG.standard_normal(N)


def weights(t):
    return 1.0 + 0.4 * np.sin(2.0 * t + np.arange(N))


def lap(t):
    return ring_laplacian(N, t)


def adjoint(kernel="magnus_graph", lap_at_t=lap, a=weights, rho_bar=6.0, **kw):
    return GraphAdjoint(ring_graph(N, 0.0), lap_at_t=lap_at_t, rho_bar=rho_bar, a=a, kernel=kernel, **kw)


def presampled(kernel="magnus_graph", lap_at_t=lap, a=weights, rho_bar=6.0, n_steps=20, t=0.8, **kw):
    return GraphAdjointPresampled.from_presampled(ring_graph(N, 0.0), lap_at_t, rho_bar, n_steps, t, a=a,
                                                  kernel=kernel, **kw)


def assert_adjoint_identity(forward_u, backward_lam):
    lhs, rhs = LAM @ forward_u, backward_lam @ U0
    # Both sides sum the same products in other orders: a few units of rounding.
    assert abs(lhs - rhs) <= 1e-14 * (np.abs(LAM) @ np.abs(forward_u))


# ---- the adjoint identity and the agreement of live and presampled sweeps --------------------------

def test_magnus_kernel_is_the_transpose_of_magnus_graph_heat():
    fwd = MagnusGraphHeat(ring_graph(N, 0.0), lap_at_t=lap, rho_bar_max=6.0).evolve(0.8, 20, U0)
    assert_adjoint_identity(fwd, adjoint().evolve_state_adjoint(LAM, 0.8, 20))
    assert_adjoint_identity(fwd, presampled().evolve_state_adjoint(LAM))


def test_varcoef_kernel_is_the_transpose_of_var_coef_magnus_graph():
    # rho_bar is both bounds of the sweep's radius test: 0.8/120 * 2.2**3 < pi/2.
    fwd = VarCoefMagnusGraph(N, lap_at_t=lap, a_at_t=weights, rho_bar_max=6.0, a_sup_max=1.2).evolve(0.8, 120, U0)
    live = adjoint("varcoef_magnus_graph", rho_bar=2.2).evolve_state_adjoint(LAM, 0.8, 120)
    assert_adjoint_identity(fwd, live)
    assert_adjoint_identity(fwd, presampled("varcoef_magnus_graph", n_steps=120).evolve_state_adjoint(LAM))


@pytest.mark.parametrize("kernel, rho", [("magnus_graph", 6.0), ("varcoef_magnus_graph", 2.2)])
def test_presampled_sweeps_equal_live_sweeps_bit_for_bit(kernel, rho):
    live = adjoint(kernel, rho_bar=rho).evolve_state_adjoint(LAM, 0.8, 120)
    stored = presampled(kernel, rho_bar=rho, n_steps=120)
    assert np.array_equal(stored.evolve_state_adjoint(LAM), live)
    assert np.array_equal(stored.evolve_state_adjoint(LAM, n_steps=None), live)


@pytest.mark.parametrize("kernel", ["magnus_graph", "varcoef_magnus_graph"])
def test_batched_presampled_sweep_equals_single_sweeps_side_by_side(kernel):
    stored = presampled(kernel)
    cols = RNG.standard_normal((N, 5))
    want = np.column_stack([stored.evolve_state_adjoint(cols[:, c].copy()) for c in range(5)])
    got = stored.evolve_state_adjoint_batched(np.asfortranarray(cols))
    assert got.shape == (N, 5) and got.flags.c_contiguous
    assert np.array_equal(got, want)
    assert np.array_equal(stored.evolve_state_adjoint_batched(cols[:, :1], n_steps=20), want[:, :1])


def test_time_independent_operator_gives_transposed_taylor_power():
    g = ring_graph(N, 0.4)
    l = ring_csr(N, 0.4).toarray()
    step = np.eye(N)
    term = np.eye(N)
    for j in range(1, 5):
        term = term @ (-0.05 * l) / j
        step = step + term
    want = np.linalg.matrix_power(step.T, 8) @ LAM
    got = GraphAdjoint(g, lap_at_t=lambda t: g, rho_bar=6.0).evolve_state_adjoint(LAM, 0.4, 8)
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14)


# ---- GraphAdjoint: sample times, defaults, edge cases --------------------------------------------

def test_sweep_samples_each_step_backwards_at_forward_times():
    rec_l = Recorder(lap)
    rec_a = Recorder(weights)
    adjoint("varcoef_magnus_graph", lap_at_t=rec_l, a=rec_a, rho_bar=2.0).evolve_state_adjoint(LAM, 0.3, 3)
    tau = 0.3 / 3
    want = [t for k in (2, 1, 0) for t in (C1 * tau + k * tau, k * tau + C2 * tau)]
    assert rec_l.times == want and rec_a.times == want


@pytest.mark.parametrize("kernel", ["magnus_graph", "varcoef_magnus_graph"])
def test_zero_time_returns_lambda_after_the_callbacks(kernel):
    rec = Recorder(lap)
    out = adjoint(kernel, lap_at_t=rec).evolve_state_adjoint(LAM, 0.0, 3)
    assert np.array_equal(out, LAM)
    assert rec.times == [0.0] * 6


def test_default_step_count_is_100():
    rec = Recorder(lap)
    adjoint(lap_at_t=rec).evolve_state_adjoint(LAM, 0.5)
    assert len(rec.times) == 200


def test_laplacian_alone_gives_the_node_count():
    k = GraphAdjoint(laplacian=Laplacian.combinatorial(Graph.path(5)), lap_at_t=lambda t: Graph.path(5), rho_bar=4.0)
    assert k.n_nodes() == 5
    assert k.evolve_state_adjoint(np.ones(5), 1.0, 8).shape == (5,)
    assert adjoint().n_nodes() == N


def test_radius_tests_of_the_two_kernels():
    rec = Recorder(lap)
    text = ("Magnus convergence radius violated: tau = 5.000e-1 times the bound on the spectral radius "
            "6.000e0 is 3.000e0 >= pi/2 (tau <= 2.617e-1 passes: more steps, or a tighter bound)")
    raises("OutOfDomain", text, adjoint(lap_at_t=rec).evolve_state_adjoint, LAM, 1.0, 2)
    assert rec.times == []
    assert np.isfinite(adjoint(convergence_check=False).evolve_state_adjoint(LAM, 1.0, 2)).all()
    # The variable-coefficient sweep tests tau * rho_bar**3 whatever convergence_check says.
    cube = ("Magnus convergence radius violated: tau = 2.000e-1 times the bound on the spectral radius "
            "8.000e0 is 1.600e0 >= pi/2 (tau <= 1.963e-1 passes: more steps, or a tighter bound)")
    raises("OutOfDomain", cube, adjoint("varcoef_magnus_graph", rho_bar=2.0, convergence_check=False)
           .evolve_state_adjoint, LAM, 0.2, 1)


@pytest.mark.parametrize("which", ["lap_at_t", "a"])
def test_raising_callbacks_fail_the_sweep_with_their_exception(which):
    k = adjoint("varcoef_magnus_graph", rho_bar=2.0, lap_at_t=boom if which == "lap_at_t" else lap,
                a=boom if which == "a" else weights)
    with pytest.raises(Boom):
        k.evolve_state_adjoint(LAM, 0.3, 3)


@pytest.mark.parametrize("a, error", [
    (lambda t: "ones", (TypeError, "a must return a sequence of floats, not str")),
    (lambda t: np.ones(N + 1), ("OutOfDomain", "VarCoef adjoint: a(t).len() != n_nodes")),
    (lambda t: np.r_[np.ones(N - 1), 0.0], ("OutOfDomain", "VarCoef adjoint: a(t) not positive/finite")),
    (lambda t: np.r_[-1.0, np.ones(N - 1)], ("NanInf", "VarCoef adjoint: a(t) not positive/finite: NaN")),
    (lambda t: np.r_[np.inf, np.ones(N - 1)], ("NanInf", "VarCoef adjoint: a(t) not positive/finite: inf")),
], ids=["type", "length", "zero", "negative", "infinite"])
def test_coefficient_errors_of_the_live_sweep(a, error):
    k = adjoint("varcoef_magnus_graph", rho_bar=2.0, a=a)
    if error[0] is TypeError:
        with pytest.raises(TypeError) as e:
            k.evolve_state_adjoint(LAM, 0.3, 3)
        assert str(e.value) == error[1]
    else:
        raises(error[0], error[1], k.evolve_state_adjoint, LAM, 0.3, 3)


@pytest.mark.parametrize("kernel", ["magnus_graph", "varcoef_magnus_graph"])
def test_laplacian_with_another_node_count_is_refused(kernel):
    raises("OutOfDomain", f"lap_at_t returned a Laplacian of {N + 2} nodes; the graph has {N}",
           adjoint(kernel, rho_bar=2.0, lap_at_t=lambda t: Graph.path(N + 2)).evolve_state_adjoint, LAM, 0.3, 3)


def test_graph_adjoint_argument_errors():
    raises("OutOfDomain", "rho_bar must be finite and > 0", GraphAdjoint, lap_at_t=len, rho_bar=-0.0)
    raises("OutOfDomain", "provide either graph= or laplacian=", GraphAdjoint, lap_at_t=len, rho_bar=1.0)
    raises("OutOfDomain", "graph must be a Graph or GraphPath", GraphAdjoint, 3, lap_at_t=len, rho_bar=1.0)
    raises("OutOfDomain", "unknown kernel 'Magnus_Graph'; expected magnus_graph|varcoef_magnus_graph",
           GraphAdjoint, GraphPath(4), lap_at_t=len, rho_bar=1.0, kernel="Magnus_Graph")
    raises("OutOfDomain", "varcoef_magnus_graph requires a= callback", GraphAdjoint, GraphPath(4), lap_at_t=len,
           rho_bar=1.0, kernel="varcoef_magnus_graph", a=None)
    k = adjoint()
    raises("OutOfDomain", "n_steps must be >= 1", k.evolve_state_adjoint, LAM, 1.0, 0)
    raises("OutOfDomain", "t must be finite and >= 0", k.evolve_state_adjoint, LAM, -1.0, 1)
    raises("GridMismatch", f"lambda_n has {N - 1} values; the graph has {N} nodes", k.evolve_state_adjoint, LAM[:-1],
           1.0, 8)
    with pytest.raises(OverflowError):
        k.evolve_state_adjoint(LAM, 1.0, -1)
    assert np.array_equal(adjoint().evolve_state_adjoint(LAM, -0.0, 2), LAM)


# ---- GraphAdjointPresampled: sampling at construction --------------------------------------------

def test_from_presampled_samples_template_then_steps_last_first():
    rec_l, rec_a = Recorder(lap), Recorder(weights)
    p = presampled("varcoef_magnus_graph", lap_at_t=rec_l, a=rec_a, n_steps=3, t=0.6)
    h = 0.6 / 3
    slots = [(k * h) + (c * h) for k in (2, 1, 0) for c in (C1, C2)]
    assert rec_l.times == [0.0] + slots
    assert rec_a.times == slots
    assert (p.n_nodes(), p.n_steps()) == (N, 3)


@pytest.mark.parametrize("kernel", ["magnus_graph", "varcoef_magnus_graph"])
def test_zero_horizon_returns_the_input(kernel):
    p = presampled(kernel, t=0.0, n_steps=4)
    assert np.array_equal(p.evolve_state_adjoint(LAM), LAM)
    cols = np.column_stack([LAM, 2 * LAM])
    assert np.array_equal(p.evolve_state_adjoint_batched(cols), cols)


def test_samples_are_kept_from_construction():
    scale = [1.0]
    p = presampled(lap_at_t=lambda t: Laplacian.from_csr(*csr_parts(scale[0] * ring_csr(N, t)), N))
    before = p.evolve_state_adjoint(LAM)
    scale[0] = 3.0
    assert np.array_equal(p.evolve_state_adjoint(LAM), before)


def csr_parts(m):
    m.sort_indices()
    return m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.astype(np.float64)


def test_radius_of_the_presampled_magnus_kernel():
    # h * rho_bar = 0.4 * 6 >= pi/2: construction and the batched sweep succeed.
    p = presampled(n_steps=2, t=0.8)
    raises("OutOfDomain", "Magnus convergence radius violated: tau = 4.000e-1 times the bound on the spectral "
           "radius 6.000e0 is 2.400e0 >= pi/2 (tau <= 2.617e-1 passes: more steps, or a tighter bound)",
           p.evolve_state_adjoint, LAM)
    assert np.isfinite(p.evolve_state_adjoint_batched(LAM[:, None])).all()
    # No radius test for the variable-coefficient kernel.
    assert np.isfinite(presampled("varcoef_magnus_graph", n_steps=2, t=0.8).evolve_state_adjoint(LAM)).all()


@pytest.mark.parametrize("bad, kind, text", [
    (0.0, "OutOfDomain", "VarCoef adjoint: a(t) not positive/finite"),
    (-1.0, "NanInf", "VarCoef adjoint: a(t) not positive/finite: NaN"),
])
def test_stored_coefficients_are_checked_by_the_sweeps(bad, kind, text):
    p = presampled("varcoef_magnus_graph", a=lambda t: np.r_[weights(t)[:-1], bad if t > 0.3 else 1.0])
    raises(kind, text, p.evolve_state_adjoint, LAM)
    raises(kind, text, p.evolve_state_adjoint_batched, np.ones((N, 2)))


def test_step_count_must_match_construction():
    p = presampled(n_steps=4)
    raises("OutOfDomain", "n_steps=5 != construction n_steps=4", p.evolve_state_adjoint, LAM, n_steps=5)
    raises("OutOfDomain", "n_steps=5 != construction n_steps=4", p.evolve_state_adjoint_batched,
           np.ones((N, 1)), 5)
    assert np.array_equal(p.evolve_state_adjoint(LAM, n_steps=4), p.evolve_state_adjoint(LAM))


def test_pattern_of_every_sample_is_compared_with_the_template():
    # Same entry count, other pattern: the ring at t = 0 and a path with a chord.
    ring = ring_laplacian(N, 0.0)
    other = Graph.from_edges(N, np.array([(i, i + 1, 1.0) for i in range(N - 1)] + [(0, 2, 1.0)]))
    assert len(Laplacian.combinatorial(other).col_idx()) == len(ring.col_idx())
    rec = Recorder(lambda t: ring if t == 0.0 else other)
    raises("OutOfDomain", "from_presampled: lap_at_t(t) sparsity pattern differs from lap_at_t(0.0)",
           GraphAdjointPresampled.from_presampled, ring_graph(N, 0.0), rec, 6.0, 3, 0.6)
    assert len(rec.times) == 2


def test_oversized_store_is_refused_before_the_first_step_sample():
    rec = Recorder(lap)
    raises("OutOfDomain", "from_presampled: the samples would need more than 4294967296 bytes",
           GraphAdjointPresampled.from_presampled, ring_graph(N, 0.0), rec, 6.0, 2**32 - 1, 1.0)
    assert rec.times == [0.0]


def test_template_node_count_must_match_the_graph():
    raises("OutOfDomain", "lap_at_t returned a Laplacian of 6 nodes; the graph has 4",
           GraphAdjointPresampled.from_presampled, Graph.path(4), lambda t: Graph.path(6), 1.0, 2, 1.0)
    raises("OutOfDomain", "lap_at_t returned a Laplacian of 6 nodes; the graph has 4",
           GraphAdjointPresampled.from_presampled, Graph.path(4), lambda t: Graph.path(6), 1.0, 2, 1.0,
           a=lambda t: np.ones(4), kernel="varcoef_magnus_graph")
    raises("OutOfDomain", "a returned 3 values; it must return one per node, 4",
           GraphAdjointPresampled.from_presampled, Graph.path(4), lambda t: Graph.path(4), 1.0, 2, 1.0,
           a=lambda t: np.ones(3), kernel="varcoef_magnus_graph")


def test_from_presampled_callback_errors():
    with pytest.raises(Boom, match="nothing at 0.0"):
        GraphAdjointPresampled.from_presampled(ring_graph(N, 0.0), boom, 6.0, 2, 1.0)
    with pytest.raises(Boom):
        presampled("varcoef_magnus_graph", a=boom)
    with pytest.raises(TypeError) as e:
        presampled("varcoef_magnus_graph", a=lambda t: {"a": 1})
    assert str(e.value) == "a must return a sequence of floats, not dict"
    with pytest.raises(TypeError) as e:
        presampled(lap_at_t=lambda t: np.eye(N))
    assert str(e.value) == "lap_at_t must return a Graph, GraphPath or Laplacian, not ndarray"


def test_from_presampled_argument_errors():
    rec = Recorder(lap)
    g = ring_graph(N, 0.0)
    f = GraphAdjointPresampled.from_presampled
    raises("OutOfDomain", "rho_bar must be finite and > 0", f, g, rec, float("nan"), 0, -1.0)
    raises("OutOfDomain", "n_steps must be >= 1", f, g, rec, 1.0, 0, -1.0)
    raises("OutOfDomain", "t_horizon must be finite and >= 0", f, g, rec, 1.0, 2, -1.0)
    raises("OutOfDomain", "graph must be a Graph or GraphPath", f, None, rec, 1.0, 2, 1.0)
    raises("OutOfDomain", "graph must be a Graph or GraphPath", f, Laplacian.combinatorial(g), rec, 1.0, 2, 1.0)
    assert rec.times == []
    raises("OutOfDomain", "varcoef_magnus_graph requires a= callback", f, g, rec, 1.0, 2, 1.0,
           kernel="varcoef_magnus_graph")
    rec.times.clear()
    raises("OutOfDomain", "unknown kernel 'adjoint'", f, g, rec, 1.0, 2, 1.0, kernel="adjoint")
    assert len(rec.times) == 5  # every sample is taken before the kernel string is read
    p = presampled()
    raises("GridMismatch", f"lambda_n has 2 values; the graph has {N} nodes", p.evolve_state_adjoint, [1.0, 2.0])
    raises("GridMismatch", f"lambda_cols must be 2-D, of shape (N, C) with N = {N}; it is 1-D",
           p.evolve_state_adjoint_batched, LAM)
    raises("OutOfDomain", "lambda_cols has no columns; it needs at least 1", p.evolve_state_adjoint_batched,
           np.ones((N, 0)))
    with pytest.raises(TypeError, match="lambda_cols"):
        p.evolve_state_adjoint_batched([[1.0]])
    with pytest.raises(TypeError):
        GraphAdjointPresampled()


NAN_INF = r"^\[NanInf\] the result is not finite \(overflow from finite input\)"


@pytest.mark.parametrize("kernel", ["magnus_graph", "varcoef_magnus_graph"])
def test_overflowing_costate_fails_with_nan_inf(kernel):
    # One step of tau = 1e3 without a radius test makes the Taylor polynomial ~1e14 times
    # larger: finite input, an infinite result.
    big = np.full(N, 1e300) * np.sign(LAM)
    p = presampled(kernel, n_steps=1, t=1e3, convergence_check=False)
    with pytest.raises(QuorvaneError, match=NAN_INF):
        p.evolve_state_adjoint(big)
    with pytest.raises(QuorvaneError, match=NAN_INF):
        p.evolve_state_adjoint_batched(big[:, None])
    if kernel == "magnus_graph":  # the live variable-coefficient sweep always tests the radius
        with pytest.raises(QuorvaneError, match=NAN_INF):
            adjoint(kernel, convergence_check=False).evolve_state_adjoint(big, 1e3, 1)


class Holder:
    """A callable that keeps a reference to the object it was handed to."""

    def __call__(self, t):
        return np.ones(N)


@pytest.mark.parametrize("make", [
    lambda f: VarCoefMagnusGraph(N, lap_at_t=lap, a_at_t=f, rho_bar_max=6.0, a_sup_max=1.0),
    lambda f: VarCoefMagnusGraph(N, lap_at_t=f, a_at_t=weights, rho_bar_max=6.0, a_sup_max=1.0),
    lambda f: adjoint("varcoef_magnus_graph", a=f),
    lambda f: adjoint(lap_at_t=f),
], ids=["VarCoefMagnusGraph-a_at_t", "VarCoefMagnusGraph-lap_at_t", "GraphAdjoint-a", "GraphAdjoint-lap_at_t"])
def test_cycle_through_a_callable_is_collected(make):
    f = Holder()
    f.owner = make(f)
    alive = weakref.ref(f)
    del f
    gc.collect()
    assert alive() is None
