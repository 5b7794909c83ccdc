"""The Magnus maps, their costate sweeps and the edge-weight gradients are linear (the gradients
bilinear in u0 and dj) at every scale: scaled data give scaled results for scales from 1e-300
to 1e300, also on graphs whose weights make the products L1 L2 v of data near 1e300 overflow
or those of data near 1e-300 subnormal; a result beyond the double range is refused with the
overflow text."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import (Graph, GraphAdjoint, GraphAdjointPresampled, Laplacian, MagnusGraphHeat, MagnusGraphHeat6,
                      VarCoefMagnusGraph, edge_weight_grad, edge_weight_grad_batched)
from magnus_reference import raises
from scale_checks import (POWERS_OF_TWO, SCALES, assert_non_finite_input_refused, assert_scaled_exactly,
                          assert_scaled_to_rounding)

N = 12
RNG = np.random.default_rng(3)
F = RNG.standard_normal((N, 2))
DJ = RNG.standard_normal((N, 2))

PAIRS = [(0, 1), (3, 4), (2, 7)]


def paths(w):
    """Every path on a ring whose weights of about w oscillate in time (so that the samples do not
    commute), over t = 0.8 / w (tau * rho_bar = 0.6 in 8 steps).  For w = 1e12, L1 L2 v is about
    1e24 |v|, beyond the double range for data of 1e300; for w = 1e-12, L v of data of 1e-300 is
    subnormal, where it keeps only a few digits."""
    rho = 6.0 * w
    t = 0.8 / w

    def ring(time):
        weights = w * (1.0 + 0.5 * np.sin(3.0 * time * w + np.arange(N)))
        return Graph.from_edges(N, np.array([(min(i, (i + 1) % N), max(i, (i + 1) % N), weights[i])
                                             for i in range(N)]))

    def lap(time):
        return Laplacian.combinatorial(ring(time))

    def a_at(time):
        return 1.0 + 0.4 * np.sin(2.0 * time * w + np.arange(N))

    g0 = ring(0.0)
    # The variable-coefficient sweep tests tau * rho_bar**3 < pi/2 (rho_bar the bound of both L
    # and sqrt(a)): the largest rho_bar that 8 steps of t pass.
    rho_varcoef = 0.99 * (np.pi / 2 / (t / 8)) ** (1 / 3)

    def presampled(kernel):
        return GraphAdjointPresampled.from_presampled(g0, lap, rho, 8, t, kernel=kernel, a=a_at)

    def heat(cls):
        return cls(g0, lap_at_t=lap, rho_bar_max=rho)

    def varcoef():
        return VarCoefMagnusGraph(N, lap_at_t=lap, a_at_t=a_at, rho_bar_max=rho, a_sup_max=1.2)

    def grad(**kw):
        return edge_weight_grad(g0, t=t, n_steps=8, rho_bar=rho, params=PAIRS, **kw)

    def grad_batched(**kw):
        return edge_weight_grad_batched(g0, t=t, n_steps=8, rho_bar=rho, params=PAIRS, **kw)

    return {
        "MagnusGraphHeat.evolve": lambda f: heat(MagnusGraphHeat).evolve(t, 8, f[:, 0]),
        "MagnusGraphHeat.evolve_batched": lambda f: heat(MagnusGraphHeat).evolve_batched(t, 8, f),
        "MagnusGraphHeat6.evolve": lambda f: heat(MagnusGraphHeat6).evolve(t, 8, f[:, 0]),
        "MagnusGraphHeat6.evolve_batched": lambda f: heat(MagnusGraphHeat6).evolve_batched(t, 8, f),
        "VarCoefMagnusGraph.evolve": lambda f: varcoef().evolve(t / 2, 16, f[:, 0], t_start=t),
        "VarCoefMagnusGraph.evolve_batched": lambda f: varcoef().evolve_batched(t / 2, 16, f),
        "GraphAdjoint-magnus": lambda f: GraphAdjoint(g0, lap_at_t=lap, rho_bar=rho).evolve_state_adjoint(
            f[:, 0], t, 8),
        "GraphAdjoint-varcoef": lambda f: GraphAdjoint(g0, lap_at_t=lap, rho_bar=rho_varcoef, a=a_at,
                                                       kernel="varcoef_magnus_graph").evolve_state_adjoint(
            f[:, 0], t, 8),
        **{f"GraphAdjointPresampled-{k}": (lambda f, k=k: presampled(k).evolve_state_adjoint(f[:, 0]))
           for k in ("magnus_graph", "varcoef_magnus_graph")},
        **{f"GraphAdjointPresampled-{k}-batched": (lambda f, k=k: presampled(k).evolve_state_adjoint_batched(f))
           for k in ("magnus_graph", "varcoef_magnus_graph")},
        # The gradient is bilinear: scaling u0 scales it, and so does scaling dj.  A factor w on
        # the other argument keeps it (of size t w |u0| |dj|) normal for s = 1e-300.
        "edge_weight_grad-u0": lambda f: grad(u0=f[:, 0], dj_du_n=w * DJ[:, 0]),
        "edge_weight_grad-dj": lambda f: grad(u0=w * DJ[:, 0], dj_du_n=f[:, 0]),
        "edge_weight_grad_batched-u0": lambda f: grad_batched(u0_cols=f, dj_du_n_cols=w * DJ),
        "edge_weight_grad_batched-dj": lambda f: grad_batched(u0_cols=w * DJ, dj_du_n_cols=f),
    }


HEAVY = paths(1e12)
PATHS = {**{f"{name}-w1e12": fn for name, fn in HEAVY.items()},
         **{f"{name}-w1e-12": fn for name, fn in paths(1e-12).items()}}


@pytest.mark.parametrize("s", SCALES)
@pytest.mark.parametrize("path", list(PATHS))
def test_scaled_data_give_scaled_results(path, s):
    # Every step runs on the data brought to unit size by a power of two: what remains is the
    # rounding of s * f, carried through a well-conditioned map.
    assert_scaled_to_rounding(PATHS[path], F, s)


@pytest.mark.parametrize("s", POWERS_OF_TWO)
@pytest.mark.parametrize("path", list(PATHS))
def test_power_of_two_scales_change_no_bit(path, s):
    # f and s f reach the same unit-size vectors, so the results differ by the exact factor s.
    assert_scaled_exactly(PATHS[path], F, s)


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


NON_FINITE = {name: HEAVY[name] for name in HEAVY if not name.startswith("edge_weight_grad")}


@pytest.mark.parametrize("bad", [np.nan, np.inf])
@pytest.mark.parametrize("path", list(NON_FINITE))
def test_non_finite_input_is_refused_as_input(path, bad):
    assert_non_finite_input_refused(NON_FINITE[path], F, bad)
