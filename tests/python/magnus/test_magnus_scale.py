"""The Magnus maps, their costate sweeps and the edge-weight gradients are linear (the gradients
bilinear in u0 and dj) at every scale: scaled data give scaled results for scales from 1e-300
to 1e300, also on graphs whose weights make the products L1 L2 v of data near 1e300 overflow;
a result beyond the double range is refused with the overflow text."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import (Graph, GraphAdjoint, GraphAdjointPresampled, Laplacian, MagnusGraphHeat, MagnusGraphHeat6,
                      QuorvaneError, VarCoefMagnusGraph, edge_weight_grad, edge_weight_grad_batched)
from magnus_reference import raises

N = 12
RNG = np.random.default_rng(3)
F = RNG.standard_normal((N, 2))
DJ = RNG.standard_normal((N, 2))

# A ring whose weights of about 1e12 oscillate in time (so that the samples do not commute):
# L1 L2 v is about 1e24 |v|, beyond the double range for data of 1e300.
W = 1e12
RHO = 6.0 * W
T = 0.8 / W  # tau * RHO = 0.6 with 8 steps


def ring(t):
    w = W * (1.0 + 0.5 * np.sin(3.0 * t * W + np.arange(N)))
    return Graph.from_edges(N, np.array([(min(i, (i + 1) % N), max(i, (i + 1) % N), w[i]) for i in range(N)]))


def lap(t):
    return Laplacian.combinatorial(ring(t))


def a_at(t):
    return 1.0 + 0.4 * np.sin(2.0 * t * W + np.arange(N))


G0 = ring(0.0)
PAIRS = [(0, 1), (3, 4), (2, 7)]
# The variable-coefficient sweep tests tau * rho_bar**3 < pi/2 (rho_bar the bound of both L and
# sqrt(a)): the largest rho_bar that 8 steps of T pass.
RHO_VARCOEF = 0.99 * (np.pi / 2 / (T / 8)) ** (1 / 3)


def presampled(kernel, **kw):
    return GraphAdjointPresampled.from_presampled(G0, lap, RHO, 8, T, kernel=kernel, **kw)


PATHS = {
    "MagnusGraphHeat.evolve": lambda f: MagnusGraphHeat(G0, lap_at_t=lap, rho_bar_max=RHO).evolve(T, 8, f[:, 0]),
    "MagnusGraphHeat.evolve_batched": lambda f: MagnusGraphHeat(G0, lap_at_t=lap, rho_bar_max=RHO).evolve_batched(
        T, 8, f),
    "MagnusGraphHeat6.evolve": lambda f: MagnusGraphHeat6(G0, lap_at_t=lap, rho_bar_max=RHO).evolve(T, 8, f[:, 0]),
    "MagnusGraphHeat6.evolve_batched": lambda f: MagnusGraphHeat6(G0, lap_at_t=lap, rho_bar_max=RHO).evolve_batched(
        T, 8, f),
    "VarCoefMagnusGraph.evolve": lambda f: VarCoefMagnusGraph(
        N, lap_at_t=lap, a_at_t=a_at, rho_bar_max=RHO, a_sup_max=1.2).evolve(T / 2, 16, f[:, 0], t_start=T),
    "VarCoefMagnusGraph.evolve_batched": lambda f: VarCoefMagnusGraph(
        N, lap_at_t=lap, a_at_t=a_at, rho_bar_max=RHO, a_sup_max=1.2).evolve_batched(T / 2, 16, f),
    "GraphAdjoint-magnus": lambda f: GraphAdjoint(G0, lap_at_t=lap, rho_bar=RHO).evolve_state_adjoint(f[:, 0], T, 8),
    "GraphAdjoint-varcoef": lambda f: GraphAdjoint(G0, lap_at_t=lap, rho_bar=RHO_VARCOEF, a=a_at,
                                                   kernel="varcoef_magnus_graph").evolve_state_adjoint(f[:, 0], T, 8),
    **{f"GraphAdjointPresampled-{k}": (lambda f, k=k: presampled(k, a=a_at).evolve_state_adjoint(f[:, 0]))
       for k in ("magnus_graph", "varcoef_magnus_graph")},
    **{f"GraphAdjointPresampled-{k}-batched": (lambda f, k=k: presampled(k, a=a_at).evolve_state_adjoint_batched(f))
       for k in ("magnus_graph", "varcoef_magnus_graph")},
    # The gradient is bilinear: scaling u0 scales it, and so does scaling dj.  A factor W on the
    # other argument keeps it (of size t W |u0| |dj|) normal for s = 1e-300.
    "edge_weight_grad-u0": lambda f: edge_weight_grad(G0, u0=f[:, 0], dj_du_n=W * DJ[:, 0], t=T, n_steps=8,
                                                      rho_bar=RHO, params=PAIRS),
    "edge_weight_grad-dj": lambda f: edge_weight_grad(G0, u0=W * DJ[:, 0], dj_du_n=f[:, 0], t=T, n_steps=8,
                                                      rho_bar=RHO, params=PAIRS),
    "edge_weight_grad_batched-u0": lambda f: edge_weight_grad_batched(G0, u0_cols=f, dj_du_n_cols=W * DJ, t=T,
                                                                      n_steps=8, rho_bar=RHO, params=PAIRS),
    "edge_weight_grad_batched-dj": lambda f: edge_weight_grad_batched(G0, u0_cols=W * DJ, dj_du_n_cols=f, t=T,
                                                                      n_steps=8, rho_bar=RHO, params=PAIRS),
}


@pytest.mark.parametrize("s", [1e-300, 1e-150, 1e150, 1e300])
@pytest.mark.parametrize("path", list(PATHS))
def test_scaled_data_give_scaled_results(path, s):
    # Every step runs on the data brought to unit size by a power of two: what remains is the
    # rounding of s * f, carried through a well-conditioned map.
    evolve = PATHS[path]
    base = evolve(F)
    scaled = evolve(s * F)
    assert np.all(np.isfinite(scaled))
    assert np.linalg.norm(scaled / s - base) <= 1e-12 * np.linalg.norm(base)


@pytest.mark.parametrize("s", [2.0 ** -900, 2.0 ** 900])
@pytest.mark.parametrize("path", list(PATHS))
def test_power_of_two_scales_change_no_bit(path, s):
    # f and s f reach the same unit-size vectors, so the results differ by the exact factor s.
    evolve = PATHS[path]
    np.testing.assert_array_equal(evolve(s * F), s * evolve(F))


def test_float32_data_scale_within_the_float32_range():
    # Weights of 1e8 and data of 1e30: L1 L2 v is about 1e46, beyond float32.  The float32 result
    # carries the rounding of s * f to float32 (6e-8).
    g = Graph.from_edges(N, np.array([(i, i + 1, 1e8 * (1.0 + 0.1 * i)) for i in range(N - 1)]))
    heat = MagnusGraphHeat(g, lap_at_t=lambda t: g, rho_bar_max=5e8, dtype="f32")
    base = heat.evolve(1e-8, 8, F[:, 0]).astype(np.float64)
    for s in (1e-30, 1e30):
        got = heat.evolve(1e-8, 8, s * F[:, 0])
        assert got.dtype == np.float32 and np.all(np.isfinite(got))
        assert np.linalg.norm(got / s - base) <= 1e-6 * np.linalg.norm(base)


# A = [[0, 1], [1, 0]] has the eigenvalue -1 on [1, -1]: every Magnus step of the constant
# operator multiplies that mode by the Taylor polynomial of e^tau (the commutator vanishes).
SWAP_CSR = sp.csr_matrix(np.array([[0.0, 1.0], [1.0, 0.0]]))
SWAP = Laplacian.from_csr(SWAP_CSR.indptr.astype(np.int64), SWAP_CSR.indices.astype(np.int32), SWAP_CSR.data, 2)
MODE = np.array([1.0, -1.0])


def taylor(x, degree):
    return sum(x ** k / np.prod(np.arange(1, k + 1)) for k in range(degree + 1))


GROWING = {
    "MagnusGraphHeat": (lambda f: MagnusGraphHeat(laplacian=SWAP, lap_at_t=lambda t: SWAP, rho_bar_max=1.0)
                        .evolve(800.0, 1000, f), 4),
    "MagnusGraphHeat.evolve_batched": (
        lambda f: MagnusGraphHeat(laplacian=SWAP, lap_at_t=lambda t: SWAP, rho_bar_max=1.0)
        .evolve_batched(800.0, 1000, f[:, None])[:, 0], 4),
    "MagnusGraphHeat6": (lambda f: MagnusGraphHeat6(laplacian=SWAP, lap_at_t=lambda t: SWAP, rho_bar_max=1.0)
                         .evolve(800.0, 1000, f), 6),
    "VarCoefMagnusGraph": (lambda f: VarCoefMagnusGraph(2, lap_at_t=lambda t: SWAP, a_at_t=lambda t: np.ones(2),
                                                        rho_bar_max=1.0, a_sup_max=1.0).evolve(800.0, 1000, f), 4),
    "GraphAdjoint": (lambda f: GraphAdjoint(laplacian=SWAP, lap_at_t=lambda t: SWAP, rho_bar=1.0)
                     .evolve_state_adjoint(f, 800.0, 1000), 4),
    "GraphAdjointPresampled": (lambda f: GraphAdjointPresampled.from_presampled(
        Graph.path(2), lambda t: SWAP, 1.0, 1000, 800.0).evolve_state_adjoint(f), 4),
}


@pytest.mark.parametrize("path", list(GROWING))
def test_a_growing_mode_grows_until_its_result_leaves_the_double_range(path):
    # 1000 steps of tau = 0.8 multiply the mode by about e^798 = 1e346: from data of 1e-300 the
    # result, about 1e46, is returned; from data of 1 it is refused and the input is kept.
    evolve, degree = GROWING[path]
    growth = np.exp(1000 * np.log(taylor(0.8, degree)) + np.log(1e-300))
    np.testing.assert_allclose(evolve(1e-300 * MODE), growth * MODE, rtol=1e-11)
    given = MODE.copy()
    raises("NanInf", "the result is not finite (overflow from finite input): inf", evolve, given)
    np.testing.assert_array_equal(given, MODE)


def test_a_gradient_beyond_the_double_range_is_refused():
    # dJ/dw is bilinear in u0 and dj: of size 1e200 * 1e200 here.
    u0 = np.linspace(1.0, 2.0, N) * 1e200
    raises("NanInf", "the result is not finite (overflow from finite input): -inf", edge_weight_grad, Graph.cycle(N),
           u0=u0, dj_du_n=-u0[::-1].copy(), t=0.5, n_steps=4, rho_bar=4.0, params=[(0, 6)])


NON_FINITE = {name: PATHS[name] for name in PATHS if not name.startswith("edge_weight_grad")}


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("path", list(NON_FINITE))
def test_non_finite_input_is_refused_as_input(path, bad):
    f = F.copy()
    f[5, 0] = bad
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] all values must be finite \(no NaN/Inf\): (NaN|-?inf)$"):
        NON_FINITE[path](f)
