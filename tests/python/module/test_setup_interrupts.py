"""Set-up calls whose work grows with the size of their input (graph factories, Laplacian and
operator assembly, coefficient tables), and the queries that walk a whole array given to them
(Gamma of a value field, moments of a measure, a transposed product), run that work with the
interpreter lock released and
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


def var_coef_graph_heat(n):
    a = np.ones(n)  # built before the timed call
    return graph_heat(n, lambda g: qv.VarCoefGraphHeat(g, a, rho_bar=4.0))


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


# Sizes at which each call takes 0.13 to 2 s on the development machine (most of them 0.3 s or
# more), so that one holding the lock throughout keeps the ticker waiting that long, with
# inputs and result below 2 GB.  to_dense fills 1.96*10^8 zeros (1.6 GB) and writes 4.2*10^4
# of them: its time is the system clearing the pages it touches.  The constructors below
# "Heat2DVarA.with_grid_arrays" read their arrays, check them and build their state in compute
# phases; one call stands for each way of doing so (the 1-D state classes share a few frames).
# At these sizes, reading and checking the arrays with the lock held keeps the ticker waiting
# 0.15 to 0.95 s.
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
    "VarCoefGraphHeat": lambda: var_coef_graph_heat(10_000_000),
    "GraphKrylov": lambda: graph_krylov(10_000_000),
    "QuantumGraphHeat": lambda: quantum_graph_heat(1_000_000),
    "SymmetricOperator.from_csr": lambda: symmetric_operator(4_000_000),
    "GeneralOperator.from_csr": lambda: general_operator(4_000_000),
    "ConservativeDiffusionChernoff.to_symmetric_operator": lambda: to_symmetric_operator(4_000_000),
    "assemble_conservative_csr_1d": lambda: assemble_conservative(4_000_000),
    "Heat2DVarA.with_grid_arrays": lambda: with_grid_arrays(3000),
    "Heat1D": lambda: state_1d(lambda u0: qv.Heat1D(0.0, 1.0, len(u0), u0), 30_000_000),
    "Heat1DZeta4": lambda: state_1d(lambda u0: qv.Heat1DZeta4(0.0, 1.0, len(u0), u0), 30_000_000),
    "Reflected1D": lambda: state_1d(lambda u0: qv.Reflected1D(0.0, 1.0, len(u0), u0), 30_000_000),
    "Killing2nd1D": lambda: state_1d(lambda u0: qv.Killing2nd1D(0.0, 1.0, len(u0), u0, 0.5), 30_000_000),
    "Subordinated1D": lambda: state_1d(lambda u0: qv.Subordinated1D(0.0, 1.0, len(u0), u0), 30_000_000),
    "DriftReaction1D": lambda: state_1d(lambda u0: qv.DriftReaction1D(0.0, 1.0, len(u0), u0), 30_000_000),
    "AdaptivePI": lambda: state_1d(lambda u0: qv.AdaptivePI(0.0, 1.0, len(u0), u0), 30_000_000),
    "Howland1D": lambda: state_1d(lambda u0: qv.Howland1D(0.0, 1.0, len(u0), u0), 20_000_000),
    "ObstacleChernoff(obstacle_array)": lambda: state_1d(
        lambda u0: qv.ObstacleChernoff(0.0, 1.0, len(u0), u0, obstacle_array=u0 - 1.0), 15_000_000),
    "EvolverHeat1DUnitV3": lambda: state_1d(lambda u0: qv.EvolverHeat1DUnitV3(0.0, 1.0, len(u0), u0, 10), 30_000_000),
    "WentzellV8": lambda: state_1d(lambda u0: qv.WentzellV8(0.0, 1.0, len(u0), u0, 4, 0.0, [1.0] * 4), 30_000_000),
    "Heat1D.with_a_array": lambda: coefficient_arrays(
        lambda a, u0: qv.Heat1D.with_a_array(0.0, 1.0, len(u0), a, u0), 20_000_000, 1),
    "Shift1D.with_arrays": lambda: coefficient_arrays(
        lambda a, b, c, u0: qv.Shift1D.with_arrays(0.0, 1.0, len(u0), a, b, c, 2.0, u0), 10_000_000, 3),
    "DriftReaction1D.with_arrays": lambda: coefficient_arrays(
        lambda b, c, u0: qv.DriftReaction1D.with_arrays(0.0, 1.0, len(u0), b, c, 2.0, u0), 10_000_000, 2),
    "AdaptivePI.with_arrays": lambda: coefficient_arrays(
        lambda a, b, c, u0: qv.AdaptivePI.with_arrays(0.0, 1.0, len(u0), a, b, c, 2.0, u0), 10_000_000, 3),
    "Schrodinger1D": lambda: wave(lambda v, psi0: qv.Schrodinger1D(0.0, 1.0, len(v), psi0), 10_000_000),
    "Schrodinger1D.with_potential": lambda: wave(
        lambda v, psi0: qv.Schrodinger1D.with_potential(0.0, 1.0, len(v), v, psi0), 10_000_000),
    "SchrodingerComplex1D": lambda: wave(lambda v, psi0: qv.SchrodingerComplex1D(0.0, 1.0, len(v), psi0), 10_000_000),
    "SchrodingerComplex1D.with_potential": lambda: wave(
        lambda v, psi0: qv.SchrodingerComplex1D.with_potential(0.0, 1.0, len(v), v, psi0), 10_000_000),
    "MatrixDiffusion2D": lambda: matrix_diffusion(4000),
    "NonSeparable2D.with_beta_array": lambda: grid_2d(
        lambda b, u0: qv.NonSeparable2D.with_beta_array(0.0, 1.0, 4000, 0.0, 1.0, 4000, b, u0), 4000, 2),
    "NonSeparable2DAniso": lambda: grid_2d(
        lambda b, u0: qv.NonSeparable2DAniso(0.0, 1.0, 4000, 0.0, 1.0, 4000, b, u0), 4000, 2),
    "NonSeparable2D(2-D u0)": lambda: nonseparable_grid_u0(4000),
    "Manifold2D": lambda: grid_2d(lambda u0: qv.Manifold2D(0.0, 1.0, 6000, 0.0, 1.0, 6000, u0), 6000, 1),
    "AnisotropicShiftND2": lambda: anisotropic(3000, 2),
    "AnisotropicShiftND3": lambda: anisotropic(180, 3),
    "TtState": lambda: tt_slices(4, 10_000_000),
    "VarCoefTtEvolver": lambda: varcoef_tt(3, 10_000_000),
    "MeasureState": lambda: measure_state(20_000_000),
    "ConservativeDiffusionChernoff.from_k_array": lambda: from_k_array(40_000_000),
    "ObstacleGammaV8.inactive_gamma": lambda: inactive_gamma(10_000_000),
    "AdjointFokkerPlanckV8.second_moment": lambda: fokker_planck_moment(30_000_000),
    "GeneralOperator.apply_transpose": lambda: apply_transpose(10_000_000),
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
    "Schrodinger1D.with_potential": lambda: wave(
        lambda v, psi0: qv.Schrodinger1D.with_potential(0.0, 1.0, len(v), v, psi0), 15_000_000),
    "SchrodingerComplex1D.with_potential": lambda: wave(
        lambda v, psi0: qv.SchrodingerComplex1D.with_potential(0.0, 1.0, len(v), v, psi0), 15_000_000),
}

# The wave-function constructors run for about 0.6 s: SIGINT is sent 0.1 s into the call, while
# psi0 is read (reading it with the lock held would keep the signal waiting for over a second).
CTRL_C_DELAYS = {"Schrodinger1D.with_potential": 0.1, "SchrodingerComplex1D.with_potential": 0.1}


@pytest.mark.parametrize("name", CTRL_C_CASES.keys())
def test_ctrl_c_stops_the_call(name):
    call, _ = CTRL_C_CASES[name]()
    assert_prompt_interrupt(call, delay=CTRL_C_DELAYS.get(name, 0.3))
