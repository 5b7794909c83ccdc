"""Set-up calls of quorvane whose work grows with the size of their input (graph factories,
Laplacian and operator assembly, coefficient tables, the constructors that read their arrays
in compute phases), the queries that walk a whole array given to them (Gamma of a value
field, moments of a measure, a transposed product), and the evolutions and gradients whose
passes around their steps do (the columns of a batched call gathered and scattered, a graph
narrowed to single precision, a store of presampled Laplacians), each prepared at a given
number of items: the table of the tests in module/test_setup_interrupts.py and of
bench/responsiveness.py.

Each prepare(items) builds the inputs (before the call: the arguments are converted with the
interpreter lock held) and returns (call, check); check(result) confirms that the call did the
whole work (the right dimensions).  A call on a 2-D or 3-D grid takes the side whose square or
cube is `items`."""
import math

import numpy as np
import pytest
import scipy.sparse as sp

import quorvane as qv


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


def graph_factory(n, factory):
    return (lambda: factory(n)), n_of(n, "n_nodes")


def quantum_graph(edges, build):
    """build() of a metric graph of `edges` edges with eight grid nodes each."""

    def check(g):
        assert (g.n_edges, g.n_vertices) == (edges, edges + 1)

    return build, check


def quantum_path(edges):
    return quantum_graph(edges, lambda: qv.QuantumGraph.path(edges, n_grid=8))


def quantum_from_edges(edges):
    """The path of quantum_path given as a flat array of triplets (va, vb, length)."""
    t = np.empty(3 * edges)
    t[0::3] = np.arange(edges)
    t[1::3] = np.arange(1, edges + 1)
    t[2::3] = 1.0
    return quantum_graph(edges, lambda: qv.QuantumGraph.from_edges(t, n_grid=8))


def laplacian_of_graph(n, factory):
    g = qv.Graph.path(n)
    return (lambda: factory(g)), n_of(n, "n_nodes")


def normalized_overflow(n):
    """The normalized Laplacian of the path whose weights, 1e308 each, overflow the degrees of
    its inner nodes: the degrees are summed again from scaled weights."""
    e = path_edges(n)
    e[:, 2] = 1e308
    g = qv.Graph.from_edges(n, e)
    return (lambda: qv.Laplacian.normalized(g)), n_of(n, "n_nodes")


def laplacian_array(n, name):
    """The stored array `name` of the path's combinatorial Laplacian (a new array)."""
    lap = qv.Laplacian.combinatorial(qv.Graph.path(n))
    sizes = {"row_ptr": n + 1, "col_idx": 3 * n - 2, "vals": 3 * n - 2}

    def check(a):
        assert a.shape == (sizes[name],)

    return getattr(lap, name), check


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


def var_coef_graph_heat(n):
    a = np.ones(n)  # built before the timed call
    return graph_heat(n, lambda g: qv.VarCoefGraphHeat(g, a, rho_bar=4.0))


def graph_krylov(lap):
    return (lambda: qv.GraphKrylov(lap)), n_of(lap.n_nodes, "n_nodes")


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


def state_1d(make, n):
    """make(u0) over n nodes; checks that the state holds all of them."""
    u0 = np.cos(np.linspace(0.0, 3.0, n))

    def check(s):
        assert (len(s) if hasattr(type(s), "__len__") else s.size()) == n

    return (lambda: make(u0)), check


def coefficient_arrays(make, n, arrays):
    """make(*arrays, u0) with `arrays` coefficient samples over n nodes."""
    x = np.linspace(0.0, 1.0, n)
    coeffs = [1.0 + 0.5 * np.sin(x)] * arrays
    u0 = np.cos(x)

    def check(s):
        assert len(s) == n

    return (lambda: make(*coeffs, u0)), check


def wave(make, n):
    """make(v, psi0) with a complex128 psi0 over n nodes (its parts are strided views)."""
    x = np.linspace(0.0, 1.0, n)
    psi0 = np.exp(-x * x) * np.exp(1j * x)
    v = x * x

    def check(s):
        assert s.values().shape == (n,)

    return (lambda: make(v, psi0)), check


def grid_2d(make, side, arrays):
    """make(*arrays) with `arrays` flat arrays of side^2 values (the first scaled to 0.5 at most:
    a coupling within the ellipticity bound)."""
    g = np.cos(np.arange(side * side) * 1e-3)
    inputs = [0.5 * g] + [g] * (arrays - 1)
    return (lambda: make(*inputs)), n_of(side * side, "__len__")


def nonseparable_grid_u0(side):
    """NonSeparable2D with u0 given as a C-ordered (nx, ny) array, read by index."""
    u0 = np.cos(np.arange(side * side) * 1e-3).reshape(side, side)
    return (lambda: qv.NonSeparable2D(0.0, 1.0, side, 0.0, 1.0, side, u0, c=0.5)), n_of(side * side, "__len__")


def matrix_diffusion(side):
    u0 = np.ones(2 * side * side)

    def check(s):
        assert s.values().shape == (2 * side * side,)

    return (lambda: qv.MatrixDiffusion2D(0.0, 1.0, side, 0.0, 1.0, side, u0)), check


def anisotropic(side, dim):
    n = [side] * dim
    a = np.tile(np.eye(dim).ravel(), side**dim)
    cls = qv.AnisotropicShiftND2 if dim == 2 else qv.AnisotropicShiftND3
    bounds = [0.0, 1.0] * dim
    return (lambda: cls(*n, *bounds, a)), n_of(side**dim, "__len__")


def tt_slices(d, n):
    slices = [np.linspace(1.0, 2.0, n)] * d
    return (lambda: qv.TtState(slices)), n_of(d, "ndim")


def varcoef_tt(d, n):
    a, b = [np.linspace(1.0, 2.0, n)] * d, [np.zeros(n)] * d
    return (lambda: qv.VarCoefTtEvolver(a, b, [[]] * d, [(0.0, 1.0)] * d, 1e-12)), n_of(d, "ndim")


def measure_state(n):
    positions, weights = np.linspace(-1.0, 1.0, n), np.full(n, 1.0 / n)
    return (lambda: qv.MeasureState(positions, weights, 1)), n_of(n, "n_diracs")


def from_k_array(n):
    k = np.linspace(1.0, 2.0, n)
    return (lambda: qv.ConservativeDiffusionChernoff.from_k_array(n, 0.0, 1.0, k)), n_of(n, "n")


def inactive_gamma(n):
    g = qv.ObstacleGammaV8(0.0, 1.0, n, level=-1.0)
    v = np.cos(np.linspace(0.0, 1.0, n))

    def check(result):
        assert result[2] == n - 2  # v > g everywhere: every node but the two ends is defined

    return (lambda: g.inactive_gamma(v)), check


def fokker_planck_moment(n):
    fp = qv.AdjointFokkerPlanckV8(1.0, 0.0, 0.0)
    x = np.linspace(-1.0, 1.0, n)
    w = np.full(n, 1.0 / n)

    def check(m):
        assert m == pytest.approx(float(np.dot(w, x * x)), rel=1e-12)

    return (lambda: fp.second_moment(x, w)), check


def apply_transpose(n):
    op = general_operator(n)[0]()
    v = np.ones(n)

    def check(y):
        # The rows of tridiag(-1, 2, -1) sum to 0 inside and to 1 at the two ends.
        assert y.shape == (n,) and y[0] == 1.0 and y[n // 2] == 0.0

    return (lambda: op.apply_transpose(v)), check


def two_columns(items):
    """A C-ordered block of items // 2 rows and two columns, column k holding the constant k + 1."""
    return np.ones((items // 2, 2)) * np.array([1.0, 2.0])


def keeps_constants(f0, rtol):
    """Checks a result of f0's shape whose columns keep their constants (an operator that
    annihilates them): exactly for rtol = 0, else to rtol."""

    def check(out):
        assert out.shape == f0.shape
        np.testing.assert_allclose(out, f0, rtol=rtol, atol=0)

    return check


def graph_heat_batched(items):
    """One step of GraphHeat on the path: the Laplacian's rows sum to zero, so f - tau L f keeps
    every column's constant exactly."""
    f0 = two_columns(items)
    h = qv.GraphHeat(qv.Graph.path(len(f0)), rho_bar=4.0)
    return (lambda: h.evolve_batched(0.1, 1, f0)), keeps_constants(f0, 0)


def graph_krylov_batched(items):
    """exp(-t L) of the path's Laplacian by Chebyshev (tolerance 1e-10) keeps constants."""
    f0 = two_columns(items)
    k = qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(len(f0))))
    return (lambda: k.evolve_batched(0.01, f0)), keeps_constants(f0, 1e-9)


def magnus_batched(items):
    """One Magnus step with lap_at_t the path's Laplacian at every time: exp(-tau L) by its
    Krylov action keeps constants."""
    f0 = two_columns(items)
    g = qv.Graph.path(len(f0))
    lap = qv.Laplacian.combinatorial(g)
    m = qv.MagnusGraphHeat(g, lap_at_t=lambda t: lap, rho_bar_max=4.0)
    return (lambda: m.evolve_batched(0.1, 1, f0)), keeps_constants(f0, 1e-9)


def scaled_columns(f0):
    """Checks a result of f0's shape of a linear map: its second column is twice its first, as
    f0's is (a factor 2 is exact)."""

    def check(out):
        assert out.shape == f0.shape
        np.testing.assert_allclose(out[:, 1], 2.0 * out[:, 0], rtol=1e-12, atol=0)

    return check


def general_operator_batched(items):
    f0 = two_columns(items)
    op = general_operator(len(f0))[0]()
    return (lambda: op.evolve_batched(0.01, f0)), scaled_columns(f0)


def mass_lumped(items):
    """exp(-t D^-1 K) of tridiag(-1, 2, -1) with unit masses."""
    f0 = two_columns(items)
    op = symmetric_operator(len(f0))[0]()
    m = np.ones(len(f0))
    return (lambda: qv.mass_lumped_evolve(op, m, 0.01, f0)), scaled_columns(f0)


def var_coef_magnus_batched(items):
    """One step of VarCoefMagnusGraph with the path's Laplacian and unit weights at every time:
    its exponential keeps constants."""
    f0 = two_columns(items)
    n = len(f0)
    lap = qv.Laplacian.combinatorial(qv.Graph.path(n))
    ones = np.ones(n)
    m = qv.VarCoefMagnusGraph(n, lap_at_t=lambda t: lap, a_at_t=lambda t: ones, rho_bar_max=4.0, a_sup_max=1.0)
    return (lambda: m.evolve_batched(0.1, 1, f0)), keeps_constants(f0, 1e-9)


def presampled_batched(items):
    """The costate sweep of one presampled step of the path's Laplacian (a Magnus step
    backwards): it keeps constants."""
    f0 = two_columns(items)
    g = qv.Graph.path(len(f0))
    lap = qv.Laplacian.combinatorial(g)
    p = qv.GraphAdjointPresampled.from_presampled(g, lambda t: lap, 4.0, 1, 0.1)
    return (lambda: p.evolve_state_adjoint_batched(f0)), keeps_constants(f0, 1e-9)


def from_presampled(n, kernel):
    """The store of one step of samples of the path's Laplacian (and, for the variable-coefficient
    kernel, of unit weights)."""
    g = qv.Graph.path(n)
    lap = qv.Laplacian.combinatorial(g)
    ones = np.ones(n)
    a = (lambda t: ones) if kernel == "varcoef_magnus_graph" else None
    return (lambda: qv.GraphAdjointPresampled.from_presampled(g, lambda t: lap, 4.0, 1, 0.1, a=a, kernel=kernel),
            n_of(n, "n_nodes"))


def evolve_f32(n, make):
    """One single-precision step of make(path graph) from the constant 1 (kept exactly: the
    Laplacian's rows sum to zero)."""
    h = make(qv.Graph.path(n))
    f0 = np.ones(n)

    def check(out):
        assert out.dtype == np.float32
        np.testing.assert_array_equal(out, np.ones(n, dtype=np.float32))

    return (lambda: h.evolve(0.1, 1, f0)), check


def gradient_of(count):
    """Checks a gradient of `count` finite entries."""

    def check(grad):
        assert grad.shape == (count,) and np.all(np.isfinite(grad))

    return check


def graph_frechet(items):
    """The gradient of <dj, exp(-t L) u0> in the weights of the path's first two edges."""
    u0 = two_columns(items)
    gk = qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(len(u0))))
    return (lambda: qv.graph_expmv_frechet(gk, u0, u0, t=0.01, params=[(0, 1), (1, 2)])), gradient_of(2)


def symmetric_frechet(items):
    """The same of tridiag(-1, 2, -1) in two of its entries."""
    u0 = two_columns(items)
    op = symmetric_operator(len(u0))[0]()
    return (lambda: qv.symmetric_op_expmv_frechet(op, u0, u0, t=0.01, entries=[(0, 0), (0, 1)])), gradient_of(2)


def edge_grad_batched(items):
    """The adjoint gradient of one step on the path in the weights of its first two edges."""
    u0 = two_columns(items)
    g = qv.Graph.path(len(u0))
    return (lambda: qv.edge_weight_grad_batched(g, u0_cols=u0, dj_du_n_cols=u0, t=0.1, n_steps=1, rho_bar=4.0,
                                                params=[(0, 1), (1, 2)])), gradient_of(2)


def square(items):
    return math.isqrt(items)


def cube(items):
    side = round(items ** (1 / 3))
    return side - 1 if side**3 > items else side


# name: (prepare, items).  At these item counts each call takes 0.13 to 2 s on the development
# machine (most of them 0.3 s or more) with inputs and result below 2 GB; to_dense fills
# 1.96*10^8 zeros (1.6 GB) and writes 4.2*10^4 of them: its time is the system clearing the
# pages it touches.  The constructors below "Heat2DVarA.with_grid_arrays" read their arrays,
# check them and build their state in compute phases; one call stands for each way of doing so
# (the 1-D state classes share a few frames).
SETUP_CALLS = {
    "Graph.path": (lambda n: graph_factory(n, qv.Graph.path), 20_000_000),
    "Graph.cycle": (lambda n: graph_factory(n, qv.Graph.cycle), 20_000_000),
    "Graph.from_edges": (from_edges, 10_000_000),
    "Laplacian.combinatorial": (lambda n: laplacian_of_graph(n, qv.Laplacian.combinatorial), 10_000_000),
    "Laplacian.normalized": (lambda n: laplacian_of_graph(n, qv.Laplacian.normalized), 10_000_000),
    "Laplacian.normalized(overflow)": (normalized_overflow, 10_000_000),
    # The getters copy a stored array into a new one (20 to 70 ms at this size).
    "Laplacian.row_ptr": (lambda n: laplacian_array(n, "row_ptr"), 10_000_000),
    "Laplacian.col_idx": (lambda n: laplacian_array(n, "col_idx"), 10_000_000),
    "Laplacian.vals": (lambda n: laplacian_array(n, "vals"), 10_000_000),
    "Laplacian.from_csr": (laplacian_from_csr, 10_000_000),
    # Its items are the n^2 entries of the dense matrix.
    "Laplacian.to_dense": (lambda n: to_dense(square(n)), 14_000**2),
    "StrangGraph.from_path": (lambda n: strang(n, qv.StrangGraph.from_path, qv.Graph.path), 2_000_000),
    "StrangGraph.from_cycle": (lambda n: strang(n, qv.StrangGraph.from_cycle, qv.Graph.cycle), 2_000_000),
    "GraphHeat(graph)": (lambda n: graph_heat(n, lambda g: qv.GraphHeat(g, rho_bar=4.0)), 10_000_000),
    "GraphHeat4th(graph)": (lambda n: graph_heat(n, lambda g: qv.GraphHeat4th(graph=g, rho_bar=4.0)), 10_000_000),
    "VarCoefGraphHeat": (var_coef_graph_heat, 10_000_000),
    "GraphKrylov": (lambda n: graph_krylov(qv.Laplacian.combinatorial(qv.Graph.path(n))), 10_000_000),
    # A matrix of any sign pattern: the spectral floor walks its rows.
    "GraphKrylov(from_csr)": (lambda n: graph_krylov(laplacian_from_csr(n)[0]()), 10_000_000),
    # Eight grid nodes per edge.
    "QuantumGraph.path": (lambda n: quantum_path(n // 8), 8_000_000),
    "QuantumGraph.from_edges": (lambda n: quantum_from_edges(n // 8), 8_000_000),
    "QuantumGraphHeat": (lambda n: quantum_graph_heat(n // 8), 8_000_000),
    "SymmetricOperator.from_csr": (symmetric_operator, 4_000_000),
    "GeneralOperator.from_csr": (general_operator, 4_000_000),
    "ConservativeDiffusionChernoff.to_symmetric_operator": (to_symmetric_operator, 4_000_000),
    "assemble_conservative_csr_1d": (assemble_conservative, 4_000_000),
    "Heat2DVarA.with_grid_arrays": (lambda n: with_grid_arrays(square(n)), 3000**2),
    "Heat1D": (lambda n: state_1d(lambda u0: qv.Heat1D(0.0, 1.0, len(u0), u0), n), 30_000_000),
    "Heat1DZeta4": (lambda n: state_1d(lambda u0: qv.Heat1DZeta4(0.0, 1.0, len(u0), u0), n), 30_000_000),
    "Reflected1D": (lambda n: state_1d(lambda u0: qv.Reflected1D(0.0, 1.0, len(u0), u0), n), 30_000_000),
    "Killing2nd1D": (lambda n: state_1d(lambda u0: qv.Killing2nd1D(0.0, 1.0, len(u0), u0, 0.5), n), 30_000_000),
    "Subordinated1D": (lambda n: state_1d(lambda u0: qv.Subordinated1D(0.0, 1.0, len(u0), u0), n), 30_000_000),
    "DriftReaction1D": (lambda n: state_1d(lambda u0: qv.DriftReaction1D(0.0, 1.0, len(u0), u0), n), 30_000_000),
    "AdaptivePI": (lambda n: state_1d(lambda u0: qv.AdaptivePI(0.0, 1.0, len(u0), u0), n), 30_000_000),
    "Howland1D": (lambda n: state_1d(lambda u0: qv.Howland1D(0.0, 1.0, len(u0), u0), n), 20_000_000),
    "ObstacleChernoff(obstacle_array)": (lambda n: state_1d(
        lambda u0: qv.ObstacleChernoff(0.0, 1.0, len(u0), u0, obstacle_array=u0 - 1.0), n), 15_000_000),
    "EvolverHeat1DUnitV3": (lambda n: state_1d(
        lambda u0: qv.EvolverHeat1DUnitV3(0.0, 1.0, len(u0), u0, 10), n), 30_000_000),
    "WentzellV8": (lambda n: state_1d(
        lambda u0: qv.WentzellV8(0.0, 1.0, len(u0), u0, 4, 0.0, [1.0] * 4), n), 30_000_000),
    "Heat1D.with_a_array": (lambda n: coefficient_arrays(
        lambda a, u0: qv.Heat1D.with_a_array(0.0, 1.0, len(u0), a, u0), n, 1), 20_000_000),
    # The kernels that take their tables as closures.
    "Heat1D4th.with_a_array": (lambda n: coefficient_arrays(
        lambda a, u0: qv.Heat1D4th.with_a_array(0.0, 1.0, len(u0), a, u0), n, 1), 10_000_000),
    "Shift1D.with_arrays": (lambda n: coefficient_arrays(
        lambda a, b, c, u0: qv.Shift1D.with_arrays(0.0, 1.0, len(u0), a, b, c, 2.0, u0), n, 3), 10_000_000),
    "DriftReaction1D.with_arrays": (lambda n: coefficient_arrays(
        lambda b, c, u0: qv.DriftReaction1D.with_arrays(0.0, 1.0, len(u0), b, c, 2.0, u0), n, 2), 10_000_000),
    "AdaptivePI.with_arrays": (lambda n: coefficient_arrays(
        lambda a, b, c, u0: qv.AdaptivePI.with_arrays(0.0, 1.0, len(u0), a, b, c, 2.0, u0), n, 3), 10_000_000),
    "Schrodinger1D": (lambda n: wave(lambda v, psi0: qv.Schrodinger1D(0.0, 1.0, len(v), psi0), n), 10_000_000),
    "Schrodinger1D.with_potential": (lambda n: wave(
        lambda v, psi0: qv.Schrodinger1D.with_potential(0.0, 1.0, len(v), v, psi0), n), 10_000_000),
    "SchrodingerComplex1D": (lambda n: wave(
        lambda v, psi0: qv.SchrodingerComplex1D(0.0, 1.0, len(v), psi0), n), 10_000_000),
    "SchrodingerComplex1D.with_potential": (lambda n: wave(
        lambda v, psi0: qv.SchrodingerComplex1D.with_potential(0.0, 1.0, len(v), v, psi0), n), 10_000_000),
    "MatrixDiffusion2D": (lambda n: matrix_diffusion(square(n)), 4000**2),
    "NonSeparable2D.with_beta_array": (lambda n: grid_2d(
        lambda b, u0: qv.NonSeparable2D.with_beta_array(0.0, 1.0, square(n), 0.0, 1.0, square(n), b, u0),
        square(n), 2), 4000**2),
    "NonSeparable2DAniso": (lambda n: grid_2d(
        lambda b, u0: qv.NonSeparable2DAniso(0.0, 1.0, square(n), 0.0, 1.0, square(n), b, u0), square(n), 2),
        4000**2),
    "NonSeparable2D(2-D u0)": (lambda n: nonseparable_grid_u0(square(n)), 4000**2),
    "Manifold2D": (lambda n: grid_2d(
        lambda u0: qv.Manifold2D(0.0, 1.0, square(n), 0.0, 1.0, square(n), u0), square(n), 1), 6000**2),
    "AnisotropicShiftND2": (lambda n: anisotropic(square(n), 2), 3000**2),
    "AnisotropicShiftND3": (lambda n: anisotropic(cube(n), 3), 180**3),
    "TtState": (lambda n: tt_slices(4, n), 10_000_000),
    "VarCoefTtEvolver": (lambda n: varcoef_tt(3, n), 10_000_000),
    "MeasureState": (measure_state, 20_000_000),
    "ConservativeDiffusionChernoff.from_k_array": (from_k_array, 40_000_000),
    "ObstacleGammaV8.inactive_gamma": (inactive_gamma, 10_000_000),
    "AdjointFokkerPlanckV8.second_moment": (fokker_planck_moment, 30_000_000),
    "GeneralOperator.apply_transpose": (apply_transpose, 10_000_000),
    # Batched evolutions of one step (its items are the entries of the [N, 2] block): the block
    # gathered into columns, the result block's zeros and the result's copy into a new array
    # cost as much as the step.
    "GraphHeat.evolve_batched": (graph_heat_batched, 20_000_000),
    "GraphKrylov.evolve_batched": (graph_krylov_batched, 10_000_000),
    "MagnusGraphHeat.evolve_batched": (magnus_batched, 4_000_000),
    "GeneralOperator.evolve_batched": (general_operator_batched, 10_000_000),
    "mass_lumped_evolve": (mass_lumped, 4_000_000),
    "VarCoefMagnusGraph.evolve_batched": (var_coef_magnus_batched, 4_000_000),
    "GraphAdjointPresampled.evolve_state_adjoint_batched": (presampled_batched, 4_000_000),
    "GraphAdjointPresampled.from_presampled": (lambda n: from_presampled(n, "magnus_graph"), 4_000_000),
    "GraphAdjointPresampled.from_presampled(varcoef)": (
        lambda n: from_presampled(n, "varcoef_magnus_graph"), 4_000_000),
    # The single-precision evolutions narrow the graph (and the coefficients) at each call.
    "GraphHeat.evolve(f32)": (lambda n: evolve_f32(n, lambda g: qv.GraphHeat(g, rho_bar=4.0, dtype="f32")),
                              10_000_000),
    "VarCoefGraphHeat.evolve(f32)": (lambda n: evolve_f32(
        n, lambda g: qv.VarCoefGraphHeat(g, np.ones(n), rho_bar=4.0, dtype="f32")), 10_000_000),
    "MagnusGraphHeat.evolve(f32)": (lambda n: evolve_f32(
        n, lambda g: qv.MagnusGraphHeat(g, lap_at_t=lambda t, lap=qv.Laplacian.combinatorial(g): lap,
                                        rho_bar_max=4.0, dtype="f32")), 4_000_000),
    # The gradients read two [N, 2] blocks.
    "graph_expmv_frechet": (graph_frechet, 4_000_000),
    "symmetric_op_expmv_frechet": (symmetric_frechet, 4_000_000),
    "edge_weight_grad_batched": (edge_grad_batched, 4_000_000),
}
