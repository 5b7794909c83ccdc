"""Set-up calls whose work grows with the size of their input (graph factories, Laplacian and
operator assembly, coefficient tables), the queries that walk a whole array given to them
(Gamma of a value field, moments of a measure, a transposed product), and the passes around
the steps of evolutions and gradients (columns gathered and scattered, a graph narrowed, a
store of samples), run that work with the interpreter lock released and poll for Ctrl-C as the
steps do: every poll of the call comes with the lock released, one per stride of work
(WORK_UNITS_PER_POLL units) in every pass over the input, and a Ctrl-C seen at a poll stops the
call there.  The arguments are converted with
the lock held, so the arrays are built before the call.

The calls and their checks are those of setup_calls.py.  PASSES lists, for every call, the units
of work of each of its passes, so the polls its passes must make are known: at least one per
stride of each pass but its last.  The polls of a call that evolves between its steps and
inside an exponential's sub-steps do not shrink as its input grows, so the polls the call
gains from a size to twice that size are at least those its passes gain, a lower bound that
holds however often the call polls besides (no count of those to edit when a schedule
changes); a pass that lost its poll leaves the gain short by all the strides of that pass, more
than the bound's slack at the sizes tried.  Since every poll is seen
whatever the thread and whether or not it runs in a compute phase, a pass moved out of the
compute phase (run with the lock held) shows up either way: polled, its polls are held ones;
unpolled, the count falls short."""
import pytest

from ctrl_c import assert_prompt_interrupt
from polls import POLLED_ARRAY_BYTES, WORK_UNITS_PER_POLL, polls_during
from setup_calls import SETUP_CALLS, cube, square


N = 2**18

STRIDE = WORK_UNITS_PER_POLL


# ---- the passes of the shared building blocks ---------------------------------------------
#
# A pass that counts a row at a time counts one unit for the row and one per stored entry.

def pair_table(pairs):
    """Slots of the table of node pairs met, for `pairs` pairs: a power of two from 16 on, at
    most two thirds full."""
    slots = 16
    while slots - slots // 3 < pairs:
        slots *= 2
    return slots


def from_edges(nodes, edges):
    """A graph of `nodes` nodes from `edges` edges read already: the table of node pairs
    cleared, the edges checked, then the row pointers zeroed, the entries counted per row,
    summed, the entries cleared, the row cursors copied, the entries placed, the rows sorted,
    and the entries split into columns and weights."""
    entries = 2 * edges
    return [pair_table(edges), edges, nodes + 1, edges, nodes, entries, nodes, edges, nodes + entries, entries]


def narrowed_graph(nodes):
    """The path's single-precision copy: its edges listed a row at a time (a unit per row and
    per entry), then built as a graph."""
    return [nodes + path_entries(nodes)] + from_edges(nodes, nodes - 1)


def node_count_graph(nodes):
    """from_edges with no edges: its passes over the nodes.  The table of no pairs (16 slots)
    and the check of no edges share a count of work that never reaches a stride, so they make
    no poll and are left out."""
    return [p for p in from_edges(nodes, 0)[2:] if p > 0]


def laplacian(nodes, entries):
    """The Laplacian of a graph with `entries` stored entries: the degrees, the rows (each with
    its diagonal), the Gershgorin bound and the band over the Laplacian's rows."""
    rows = nodes + entries
    return [rows, rows, nodes + rows, nodes + rows]


def new_array(n, bytes_each):
    """A new array of n elements of bytes_each bytes handed to Python: filled in a compute
    phase, a unit per element, from POLLED_ARRAY_BYTES on (smaller ones are not polled)."""
    return [n] if n * bytes_each >= POLLED_ARRAY_BYTES else []


def csr_copy(n, nnz):
    """A CSR matrix's three arrays read in compute phases: row pointers, columns, values."""
    return [n + 1, nnz, nnz]


def csr_parts(n, nnz):
    """The structure checks of CSR arrays: row pointers monotone, columns in range, then the
    Gershgorin bound and the band over the rows."""
    return [n, nnz, n + nnz, n + nnz]


def symmetric_operator(n, nnz):
    """SymmetricOperator's checks of an assembled CSR matrix: every value finite, the structure,
    then the diagonal, whether each row is sorted, and every entry's partner."""
    return [nnz] + csr_parts(n, nnz) + [n + nnz] * 3


def gathered(items):
    """The columns of an [N, 2] block of N = items // 2 rows gathered into one block."""
    return [2 * (items // 2)]


def batched(items):
    """An [N, 2] block evolved: its columns gathered, the result block zeroed, and (after the
    evolution) the result copied into a new array."""
    entries = gathered(items)[0]
    return [entries, entries] + new_array(entries, 8)


def presampled(n):
    """The store of two samples of the path's Laplacian on n nodes."""
    entries = tridiagonal(n)
    return [n + 1, entries] + [n + 1, entries, entries] * 2


def tridiagonal(n):
    """Stored entries of tridiag(-1, 2, -1) on n nodes."""
    return 3 * n - 2


def path_entries(n):
    """Stored (directed) entries of the path graph on n nodes."""
    return 2 * (n - 1)


def strang(n, edges):
    """StrangGraph: the edges coloured into two halves while the rows are walked, each half's
    unit Laplacian (its triplets, its graph, its Laplacian), then each half's degree bound."""
    a, b = (edges + 1) // 2, edges // 2
    halves = []
    for h in (a, b):
        halves += [h] + from_edges(n, h) + laplacian(n, 2 * h)
    return [n + 2 * edges] + halves + [a, a, b, b]


def state_1d(n):
    """A 1-D state from u0: read, checked finite with the grid, checked again as the state."""
    return [n] * 3


def read_checked(n):
    """An array read in a compute phase, then scanned for NaN and Inf."""
    return [n, n]


def var_coef_graph_heat(n):
    """a read and checked positive; the kernel's checks (the largest a, then a against it), the
    Laplacian, sqrt(a) and the Gershgorin bound of the scaled rows."""
    entries = path_entries(n)
    return read_checked(n) + [n, n] + laplacian(n, entries) + [n, n + n + entries]


def metric_graph(items, triplets):
    """A metric graph of items // 8 edges: the triplets read and parsed when given (else the
    path's edges listed), the lengths and the vertex labels checked, a grid per edge, an
    incidence entry per edge end, and the ends gathered by vertex.  The edge loops poll once
    per 4096 edges: four units an edge."""
    edges = 4 * (items // 8)
    read = [3 * (items // 8)] if triplets else []
    return read + [edges] * 5 + [2 * edges]


def quantum_graph_heat(items):
    """The graph copied (its endpoints, lengths and grids, then the vertices with their edge
    ends), the vertices of two or more edge ends counted, the vertices with their edge ends,
    the edges' kernels and spacings, the test for a chain (vertices, edges) and its total
    length, then the zero state of eight nodes per edge."""
    edges = items // 8
    vertices = edges + 1
    copy = [edges, edges, edges, vertices + 2 * edges]
    return copy + [vertices, vertices + 2 * edges, edges, edges, vertices, edges, edges, 8 * edges]


def with_a_array(n):
    """u0 and a read, a' and a'' by differences (two ends each aside), max a, the three tables
    checked finite, then the state as a 1-D state's checks (u0 is not read twice)."""
    return [n, n, n - 4, n - 4, n] + [n] * 3 + [n, n]


def with_arrays(n, coefficients):
    """u0 read and checked, each coefficient array read and checked, then the state's checks."""
    return read_checked(n) + read_checked(n) * coefficients + [n, n]


def grid_2d(items, arrays):
    """Arrays of side^2 values read and checked (the first a coupling: also its largest
    magnitude, for the ellipticity check and for its bound)."""
    n = square(items) ** 2
    passes = read_checked(n) * arrays
    if arrays > 1:
        passes += [n, n]
    return passes


def anisotropic(items, dim):
    """The diffusion tensor at every node read and checked, then its factor at every node (no
    drift given: it is zero at every node, nothing to compare)."""
    side = square(items) if dim == 2 else cube(items)
    n = side**dim
    return read_checked(dim * dim * n) + [n]


# name: items -> the units of work of each pass, in order.
PASSES = {
    # The rows (one node each), then the weights.
    "Graph.path": lambda n: [n, path_entries(n)],
    "Graph.cycle": lambda n: [n, 2 * n],
    # The triplets read, then the graph.
    "Graph.from_edges": lambda n: [n - 1] + from_edges(n, n - 1),
    "Laplacian.combinatorial": lambda n: laplacian(n, path_entries(n)),
    "Laplacian.normalized": lambda n: laplacian(n, path_entries(n)),
    # The same, and the degrees summed again from scaled weights.
    "Laplacian.normalized(overflow)": lambda n: laplacian(n, path_entries(n)) + [n + path_entries(n)],
    # The stored array copied into a new one.
    "Laplacian.row_ptr": lambda n: new_array(n + 1, 8),
    "Laplacian.col_idx": lambda n: new_array(path_entries(n) + n, 8),
    "Laplacian.vals": lambda n: new_array(path_entries(n) + n, 8),
    "Laplacian.from_csr": lambda n: csr_copy(n, tridiagonal(n)) + [tridiagonal(n)] + csr_parts(n, tridiagonal(n)),
    # Every row writes its n zeros (their pages) and its entries.
    "Laplacian.to_dense": lambda n: [square(n) ** 2 + tridiagonal(square(n))],
    "StrangGraph.from_path": lambda n: strang(n, n - 1),
    "StrangGraph.from_cycle": lambda n: strang(n, n),
    "GraphHeat(graph)": lambda n: laplacian(n, path_entries(n)),
    "GraphHeat4th(graph)": lambda n: laplacian(n, path_entries(n)),
    "VarCoefGraphHeat": var_coef_graph_heat,
    # The graph of the node count (no edges): its row pointers, their sums, the row cursors
    # copied, its empty rows.
    "GraphKrylov": lambda n: node_count_graph(n),
    # The same after the spectral floor's walk over the rows of tridiag(-1, 2, -1).
    "GraphKrylov(from_csr)": lambda n: [n + tridiagonal(n)] + node_count_graph(n),
    "QuantumGraph.path": lambda n: metric_graph(n, False),
    "QuantumGraph.from_edges": lambda n: metric_graph(n, True),
    "QuantumGraphHeat": quantum_graph_heat,
    "SymmetricOperator.from_csr": lambda n: csr_copy(n, tridiagonal(n)) + symmetric_operator(n, tridiagonal(n)),
    # Row pointers, columns and values read; rows monotone, entries in range and finite, the
    # bounds over the rows, then the transpose (counts cleared, columns counted, summed, the row
    # pointers copied, columns and values cleared, entries placed), then the operator's own
    # copies of the three arrays.
    "GeneralOperator.from_csr": lambda n: (csr_copy(n, tridiagonal(n))
                                           + [n, tridiagonal(n), n + tridiagonal(n)]
                                           + [n + 1, tridiagonal(n), n, n + 1, tridiagonal(n), tridiagonal(n),
                                              n + tridiagonal(n)]
                                           + csr_copy(n, tridiagonal(n))),
    # Faces over dx, the rows (three units each), then the operator's checks.
    "ConservativeDiffusionChernoff.to_symmetric_operator": lambda n: (
        [n - 1, 3 * (n - 1)] + symmetric_operator(n, tridiagonal(n))),
    # k checked, the faces, the rows, then the operator's checks.
    "assemble_conservative_csr_1d": lambda n: [n, n - 1, 3 * (n - 1)] + symmetric_operator(n, tridiagonal(n)),
    # a_x and a_y read, then checked, then a kernel per row and one per column.
    "Heat2DVarA.with_grid_arrays": lambda n: [square(n) ** 2] * 6,
    "Heat1D": state_1d,
    "Heat1DZeta4": state_1d,
    "Reflected1D": state_1d,
    "Killing2nd1D": state_1d,
    "Subordinated1D": state_1d,
    "DriftReaction1D": state_1d,
    # u0 read, then checked as the state.
    "AdaptivePI": lambda n: [n, n],
    # The state's checks, then slice 0 copied.
    "Howland1D": lambda n: state_1d(n) + [n],
    # u0 read, checked, checked as the state; the obstacle read and checked.
    "ObstacleChernoff(obstacle_array)": lambda n: [n, n, n] + read_checked(n),
    "EvolverHeat1DUnitV3": state_1d,
    "WentzellV8": read_checked,
    "Heat1D.with_a_array": with_a_array,
    "Heat1D4th.with_a_array": with_a_array,
    "Shift1D.with_arrays": lambda n: with_arrays(n, 3),
    "DriftReaction1D.with_arrays": lambda n: with_arrays(n, 2),
    # u0 read and checked as the state, then a, b, c read and checked.
    "AdaptivePI.with_arrays": lambda n: [n, n] + read_checked(n) * 3,
    # psi0's parts read, checked, checked as the states.
    "Schrodinger1D": lambda n: [n, n, n, n, n, n],
    # psi0's parts read and checked; v read and checked, sampled at the nodes; the states.
    "Schrodinger1D.with_potential": lambda n: [n, n, n, n] + read_checked(n) + [n, n, n],
    # psi0's parts read, checked and paired.
    "SchrodingerComplex1D": lambda n: [n, n, n],
    # The same; v read and checked, the stepper's potential at the nodes.
    "SchrodingerComplex1D.with_potential": lambda n: [n, n, n] + read_checked(n) + [n],
    # u0 (two components per node) read and checked.
    "MatrixDiffusion2D": lambda n: read_checked(2 * square(n) ** 2),
    "NonSeparable2D.with_beta_array": lambda n: grid_2d(n, 2),
    "NonSeparable2DAniso": lambda n: grid_2d(n, 2),
    "NonSeparable2D(2-D u0)": lambda n: grid_2d(n, 1),
    "Manifold2D": lambda n: grid_2d(n, 1),
    "AnisotropicShiftND2": lambda n: anisotropic(n, 2),
    "AnisotropicShiftND3": lambda n: anisotropic(n, 3),
    # Four slices, each read and checked.
    "TtState": lambda n: read_checked(n) * 4,
    # a and b of three axes, each read and checked.
    "VarCoefTtEvolver": lambda n: read_checked(n) * 6,
    # Read the positions, read the weights, check them finite, pair them into atoms.
    "MeasureState": lambda n: [n] * 4,
    # k checked, the faces.
    "ConservativeDiffusionChernoff.from_k_array": lambda n: [n, n - 1],
    # Read v, check it finite, mark the nodes above the obstacle, keep whole stencils, Gamma,
    # then Gamma and the flags (a byte each) copied into new arrays.
    "ObstacleGammaV8.inactive_gamma": lambda n: [n] * 5 + new_array(n, 8) + new_array(n, 1),
    # Read the positions, read the weights, pair them into atoms, the sum.
    "AdjointFokkerPlanckV8.second_moment": lambda n: [n] * 4,
    # Read v, the result's zeros, the product (a unit per row and per entry), v and the result
    # scanned for NaN and Inf, the result's copy into a new array.
    "GeneralOperator.apply_transpose": lambda n: [n, n, n + tridiagonal(n), n, n] + new_array(n, 8),
    "GraphHeat.evolve_batched": batched,
    "GraphKrylov.evolve_batched": batched,
    "MagnusGraphHeat.evolve_batched": batched,
    "GeneralOperator.evolve_batched": batched,
    # m_diag checked; the congruent matrix's structure checked as from_csr's, the walk of its
    # Gershgorin lower bound, and the graph of its node count.
    "mass_lumped_evolve": lambda n: ([n // 2] + batched(n) + csr_parts(n // 2, tridiagonal(n // 2))
                                     + [n // 2 + tridiagonal(n // 2)] + node_count_graph(n // 2)),
    "VarCoefMagnusGraph.evolve_batched": batched,
    "GraphAdjointPresampled.evolve_state_adjoint_batched": batched,
    # The template's row pointers and columns copied, then each of the two samples checked
    # against them (row pointers, columns) and its values stored.
    "GraphAdjointPresampled.from_presampled": lambda n: presampled(n),
    # The same, and each sample's node weights stored.
    "GraphAdjointPresampled.from_presampled(varcoef)": lambda n: presampled(n) + [n, n],
    # The graph narrowed (its edges listed a row at a time, then built as a graph), f0 narrowed
    # (cleared, then written), and the result copied into a new array.
    "GraphHeat.evolve(f32)": lambda n: narrowed_graph(n) + [n, n] + new_array(n, 4),
    # The graph narrowed, a narrowed and the kernel's checks, f0 narrowed, the result's copy.
    "VarCoefGraphHeat.evolve(f32)": lambda n: (narrowed_graph(n) + [n, n] + var_coef_graph_heat(n)[2:] + [n, n]
                                               + new_array(n, 4)),
    "MagnusGraphHeat.evolve(f32)": lambda n: narrowed_graph(n) + [n, n] + new_array(n, 4),
    # u0's and dj's columns gathered (the gradient is short: its array is not polled).
    "graph_expmv_frechet": lambda n: gathered(n) * 2,
    # The same, then the walk of the operator's Gershgorin lower bound.
    "symmetric_op_expmv_frechet": lambda n: gathered(n) * 2 + [n // 2 + tridiagonal(n // 2)],
    "edge_weight_grad_batched": lambda n: gathered(n) * 2,
}


def items_for(passes):
    """The fewest items, from N up by doublings, at which the smallest pass of the call makes
    more polls than the count may fall short by (one per pass): there a pass that does not poll
    cannot hide."""
    items = N
    while min(passes(items)) < (len(passes(items)) + 2) * STRIDE:
        items *= 2
    return items


def fewest_gain(small, large):
    """The fewest polls gained by passes of `small` units each growing to `large`: a pass polls
    once per STRIDE units it has done, so it may end up to a stride short of its last poll."""
    assert len(small) == len(large), "the same passes at both sizes"
    return sum(b // STRIDE - a // STRIDE for a, b in zip(small, large)) - len(small)


CASES = [pytest.param(name, prepare, id=name) for name, (prepare, _) in SETUP_CALLS.items()]


def test_every_call_has_its_passes_listed():
    assert sorted(PASSES) == sorted(SETUP_CALLS)


@pytest.mark.parametrize("name, prepare", CASES)
def test_the_work_polls_with_the_lock_released(name, prepare):
    call, check = prepare(N)
    counts, result = polls_during(call)
    check(result)
    assert counts.released > 0 and counts.held == 0, counts


@pytest.mark.parametrize("name, prepare", CASES)
def test_every_pass_polls_at_its_stride(name, prepare):
    items = items_for(PASSES[name])
    work = []
    for size in (items, 2 * items):
        call, _ = prepare(size)
        work.append(polls_during(call)[0].work)
    fewest = fewest_gain(PASSES[name](items), PASSES[name](2 * items))
    assert work[1] - work[0] >= fewest, (items, fewest, work)


@pytest.mark.parametrize("name, prepare", CASES)
def test_ctrl_c_at_a_poll_stops_the_call_and_the_next_call_completes(name, prepare):
    call, check = prepare(N)
    assert_prompt_interrupt(call)
    # Nothing of the stopped call is left behind (a borrowed array, a half-built result).
    check(call())
