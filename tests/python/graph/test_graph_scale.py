"""Every graph solver is linear at every scale: the result for s*f is s times the result for f,
to rounding, for s from 1e-300 to 1e300, also on graphs whose weights make the products L f of
data near 1e300 overflow."""
import numpy as np
import pytest

from quorvane import (Graph, GraphHeat, GraphHeat4th, GraphHeat6, GraphKrylov, Laplacian, QuantumGraph,
                      QuantumGraphHeat, StrangGraph, VarCoefGraphHeat, graph_expmv_frechet)
from scale_checks import SCALES, assert_scaled_to_rounding, log_space_frechet

N = 30
RNG = np.random.default_rng(5)
F = RNG.standard_normal((N, 2))
DJ = RNG.standard_normal((N, 2))

# Weights of about 1e12 (and steps of about 1e-12): L f is about 4e312 for data of 1e300.
HEAVY = Graph.from_edges(N, np.array([(i, i + 1, w) for i, w in enumerate(RNG.uniform(0.5, 2.0, N - 1) * 1e12)]))
HEAVY_L = Laplacian.combinatorial(HEAVY)
RHO = HEAVY_L.spectral_bound
T = 1e-12


def quantum_heat(f):
    heat = QuantumGraphHeat(QuantumGraph.star(3, 1.0, N // 3))
    heat.set_state(np.ascontiguousarray(f[:, 0]))
    heat.evolve(0.05, 20)
    return heat.values()


PATHS = {
    **{f"GraphKrylov-{p}": (lambda f, p=p: GraphKrylov(HEAVY_L, path=p).evolve_batched(T, f)) for p in
       ("chebyshev", "lanczos")},
    **{cls.__name__: (lambda f, cls=cls: cls(laplacian=HEAVY_L, rho_bar=RHO).evolve_batched(T, 8, f)) for cls in
       (GraphHeat, GraphHeat4th, GraphHeat6)},
    "GraphHeat4th.evolve": lambda f: GraphHeat4th(laplacian=HEAVY_L, rho_bar=RHO).evolve(T, 8, f[:, 0]),
    "VarCoefGraphHeat": lambda f: VarCoefGraphHeat(HEAVY, np.linspace(1.0, 1.2, N), rho_bar=RHO).evolve_batched(
        T / 10, 40, f),
    "StrangGraph": lambda f: StrangGraph.from_path(Graph.path(N)).evolve(2.0, 4, f[:, 0]),
    "QuantumGraphHeat": quantum_heat,
    # dj of 1e12 makes the gradient (of size t |dj| |f|) about 1, so that s = 1e-300 leaves it normal.
    "graph_expmv_frechet": lambda f: graph_expmv_frechet(GraphKrylov(HEAVY_L), f, 1e12 * DJ, t=T,
                                                         params=[(0, 1), (7, 8)]),
}


@pytest.mark.parametrize("s", SCALES)
@pytest.mark.parametrize("path", list(PATHS))
def test_scaled_data_give_scaled_results(path, s):
    # A step whose products overflow runs again on the data brought to unit size by a power of
    # two (the Krylov engines do so in every sub-step): what remains is the rounding of s * f.
    assert_scaled_to_rounding(PATHS[path], F, s)


# tridiag(-1, 2.05, -1) on 16 nodes as a general symmetric matrix: its slowest mode decays at
# 0.084, so at t = 12000 the products y1 y2 of the unit-size exponentials of the Frechet
# quadrature lie near 1e-438, below the doubles, while the gradient of data of 1e150 and 1e300
# is a double.  With lambda_min / rho = 0.02 a Chebyshev sub-step shrinks the slowest mode by a
# factor no smaller than e^-8.3, so the error it adds stays small against the decayed result.
CHAIN = np.diag(np.full(16, 2.05)) - np.eye(16, k=1) - np.eye(16, k=-1)
CHAIN_ROWS, CHAIN_COLS = np.nonzero(CHAIN)
CHAIN_L = Laplacian.from_csr(np.searchsorted(CHAIN_ROWS, np.arange(17)), CHAIN_COLS.astype(np.int32),
                             CHAIN[CHAIN_ROWS, CHAIN_COLS], 16)
LOW = np.random.default_rng(6).uniform(0.5, 1.5, (16, 2))
EDGE_PAIRS = [(0, 1), (5, 9)]


def edge_derivative(i, j):
    e = np.zeros(16)
    e[i], e[j] = 1.0, -1.0
    return np.outer(e, e)


@pytest.mark.parametrize("s", SCALES[:1] + [1.0] + SCALES[2:])
def test_frechet_gradients_below_the_unit_doubles_are_kept(s):
    # Zeros for s = 1e-300 and 1, where the gradient is below the doubles too.  Measured within
    # 2.9e-9 of the reference (the Chebyshev actions at tol 1e-12 and the quadrature).
    t = 12000.0
    got = graph_expmv_frechet(GraphKrylov(CHAIN_L, tol=1e-12), s * LOW, LOW[::-1], t=t, params=EDGE_PAIRS)
    want = log_space_frechet(CHAIN, LOW, LOW[::-1], t, [edge_derivative(i, j) for i, j in EDGE_PAIRS], np.log(s))
    assert np.all(want != 0.0) if s > 1.0 else np.all(want == 0.0)
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=0.0)
