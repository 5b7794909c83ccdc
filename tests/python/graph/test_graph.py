"""Graph and GraphPath: the factories, their checks and the size accessors."""
import numpy as np
import pytest

from quorvane import Graph, GraphPath, Laplacian, QuorvaneError

MASK = (1 << 64) - 1


def splitmix_edges(n, p, seed):
    """Edge set of G(n, p): one SplitMix64 draw per pair (i < j) in lexicographic order."""
    s = seed
    edges = set()
    for i in range(n):
        for j in range(i + 1, n):
            s = (s + 0x9E3779B97F4A7C15) & MASK
            z = s
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            z ^= z >> 31
            if p > (z >> 11) * 2.0**-53:
                edges.add((i, j))
    return edges


def edge_set(g):
    """Undirected edges {(i, j): w} of a graph, read through its combinatorial Laplacian."""
    dense = Laplacian.combinatorial(g).to_dense()
    n = dense.shape[0]
    return {(i, j): -dense[i, j] for i in range(n) for j in range(i + 1, n) if dense[i, j] != 0}


def csr(g):
    lap = Laplacian.combinatorial(g)
    return lap.row_ptr().tolist(), lap.col_idx().tolist(), lap.vals().tolist()


ANY_LAYOUT = ("edges must be a real array: shape (M, 3) or flat 1-D of length 3*M, a record array of three numeric "
              "fields (u, v, w), or a sequence of (u, v, w)")


def raises(kind, text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == f"[{kind}] {text}"


@pytest.mark.parametrize("n, p, seed", [(17, 0.3, 42), (25, 0.5, 7), (9, 0.9, 2**64 - 1)])
def test_erdos_renyi_reproduces_the_splitmix_draws(n, p, seed):
    g = Graph.erdos_renyi(n, p, seed)
    assert set(edge_set(g)) == splitmix_edges(n, p, seed)
    assert g.n_directed_edges == 2 * len(splitmix_edges(n, p, seed))


def test_erdos_renyi_limits_default_seed_and_monotonicity():
    n = 20
    for p in (0.0, -1.0, float("nan")):
        assert Graph.erdos_renyi(n, p).n_directed_edges == 0
    for p in (1.0, 2.0):
        assert Graph.erdos_renyi(n, p, seed=3).n_directed_edges == n * (n - 1)
    assert csr(Graph.erdos_renyi(n, 0.4)) == csr(Graph.erdos_renyi(n, 0.4, seed=42))
    previous = set()
    for p in (0.1, 0.3, 0.5, 0.8):
        current = set(edge_set(Graph.erdos_renyi(n, p, seed=11)))
        assert previous <= current
        previous = current
    raises("OutOfDomain", "n_nodes must be >= 1", Graph.erdos_renyi, 0, 0.5)


def test_path_cycle_and_graph_path_sizes():
    g = Graph.path(1)
    assert (g.n_nodes, g.n_directed_edges, g.degree(0)) == (1, 0, 0)
    raises("OutOfDomain", "node = 1; the graph's nodes are 0 to 0", g.degree, 1)
    c = Graph.cycle(3)
    assert c.n_directed_edges == 6 and [c.degree(i) for i in range(3)] == [2, 2, 2]
    raises("OutOfDomain", "cycle requires n_nodes >= 3", Graph.cycle, 2)
    raises("OutOfDomain", "n_nodes must be >= 1", Graph.path, 0)
    gp = GraphPath(5)
    assert gp.n_nodes() == 5 and gp.n_directed_edges() == 8
    raises("OutOfDomain", "n_nodes must be >= 1", GraphPath, 0)
    with pytest.raises(OverflowError):
        Graph.path(-1)
    with pytest.raises(OverflowError):
        GraphPath(2**32)
    with pytest.raises(TypeError):
        Graph()


def test_edge_lists_in_any_layout_give_identical_graphs():
    rng = np.random.default_rng(4)
    n = 12
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n) if rng.random() < 0.4]
    w = rng.uniform(0.1, 3.0, len(pairs))
    base = np.array([(i, j, wk) for (i, j), wk in zip(pairs, w)])
    reference = csr(Graph.from_edges(n, base))

    shuffled = base[rng.permutation(len(base))]
    flip = rng.random(len(base)) < 0.5
    shuffled[flip, 0], shuffled[flip, 1] = shuffled[flip, 1], shuffled[flip, 0].copy()
    wide = np.zeros((len(base), 7))
    wide[:, ::3] = shuffled
    layouts = {
        "shuffled_flipped": shuffled,
        "fortran": np.asfortranarray(shuffled),
        "column_strided": wide[:, ::3],
        "reversed_rows": shuffled[::-1],
        "flat_array": shuffled.ravel(),
        "flat_list": shuffled.ravel().tolist(),
        "flat_tuple": tuple(shuffled.ravel().tolist()),
        # rows read as the (M, 3) array of their numbers
        "list_of_tuples": [tuple(row) for row in shuffled.tolist()],
        "tuple_of_lists": tuple(shuffled.tolist()),
        "list_of_row_arrays": list(shuffled),
    }
    for name, edges in layouts.items():
        assert csr(Graph.from_edges(n, edges)) == reference, name
    assert edge_set(Graph.from_edges(n, base)) == {p: wk for p, wk in zip(pairs, w)}


def typed_tables(base):
    """The (M, 3) float64 edge table `base` (whole indices, weights of a few binary digits) in
    other real dtypes and layouts that hold the same numbers."""
    u, v, w = base[:, 0], base[:, 1], base[:, 2]
    record = np.zeros(len(base), dtype=[("u", np.int64), ("v", np.int32), ("w", np.float64)])
    record["u"], record["v"], record["w"] = u, v, w
    swapped = np.zeros(len(base), dtype=[("a", ">u2"), ("b", "<i8"), ("c", ">f4")])
    swapped["a"], swapped["b"], swapped["c"] = u, v, w
    padded = np.zeros(len(base), dtype={"names": ["u", "v", "w"], "formats": [np.uint8, np.int16, np.float32],
                                        "offsets": [0, 4, 8], "itemsize": 16})
    padded["u"], padded["v"], padded["w"] = u, v, w
    # Fields named u, v and w are read by name, in whatever order the dtype lists them (read in
    # field order, the weights would be taken as node indices).
    named = np.zeros(len(base), dtype=[("w", np.float64), ("u", np.int64), ("v", np.int16)])
    named["u"], named["v"], named["w"] = u, v, w
    wide = np.zeros((len(base), 6), dtype=np.float32)
    wide[:, ::2] = base
    return {
        "float32": base.astype(np.float32),
        "float16": base.astype(np.float16),
        "longdouble": base.astype(np.longdouble),
        "big_endian": base.astype(">f8"),
        "float32_fortran": np.asfortranarray(base.astype(np.float32)),
        "float32_column_strided": wide[:, ::2],
        "float32_rows_reversed": base.astype(np.float32)[::-1],
        "record": record,
        "recarray": record.view(np.recarray),
        "record_swapped": swapped,
        "record_padded": padded,
        "record_named_out_of_order": named,
    }


def test_edge_tables_of_any_real_dtype_give_the_float64_graph():
    # Weights that are whole numbers or multiples of 1/4 up to 8: exact in every dtype used.
    rng = np.random.default_rng(9)
    n = 40
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n) if rng.random() < 0.2]
    w = rng.integers(1, 33, len(pairs)) / 4.0
    base = np.array([(i, j, wk) for (i, j), wk in zip(pairs, w)])
    reference = csr(Graph.from_edges(n, base))
    whole = np.array([(i, j, wk) for (i, j), wk in zip(pairs, rng.integers(1, 9, len(pairs)))], dtype=float)
    assert csr(Graph.from_edges(n, whole.astype(np.int64))) == csr(Graph.from_edges(n, whole))
    assert csr(Graph.from_edges(n, whole.astype(np.uint32))) == csr(Graph.from_edges(n, whole))
    reversed_reference = csr(Graph.from_edges(n, base[::-1]))
    for name, table in typed_tables(base).items():
        want = reversed_reference if name.endswith("reversed") else reference
        assert csr(Graph.from_edges(n, table)) == want, name


@pytest.mark.parametrize("make, shown", [
    (lambda rows: np.array(rows, dtype=np.int64), "-1"),
    (lambda rows: np.array(rows, dtype=np.float32), "-1"),
    (lambda rows: np.array([tuple(r) for r in rows], dtype=[("u", np.int64), ("v", np.int64), ("w", float)]), "-1"),
], ids=["int64", "float32", "record"])
def test_typed_tables_keep_the_index_rules(make, shown):
    # The index rules do not depend on the dtype: -1 names no node, whatever its type.
    raises("OutOfDomain", f"edges row 1: v = {shown} is not a node index (a whole number >= 0)",
           Graph.from_edges, 3, make([(0, 1, 1), (2, -1, 1), (1, 2, 5)]))
    raises("OutOfDomain", "edges row 0: u = 0.5 is not a node index (a whole number >= 0)",
           Graph.from_edges, 3, np.array([(0.5, 1, 1)], dtype=np.float32))
    raises("OutOfDomain", "edges row 0: (0, 1099511627776) names node 1099511627776; the graph has n_nodes = 3",
           Graph.from_edges, 3, np.array([(0, 2**40, 1)], dtype=np.int64))


def test_from_edges_whole_float_indices_and_isolated_nodes():
    # Whole numbers of any numeric type name their node; -0.0 is node 0.
    for u in (1, 1.0, np.float32(1.0), np.int64(1)):
        assert edge_set(Graph.from_edges(3, [u, 2, 1.0])) == {(1, 2): 1.0}
    assert edge_set(Graph.from_edges(3, np.array([[-0.0, 2.0, 1.0]]))) == {(0, 2): 1.0}
    # A whole index beyond the nodes, however large, keeps its own refusal.
    raises("OutOfDomain", "edges row 0: (0, 1099511627776) names node 1099511627776; the graph has n_nodes = 3",
           Graph.from_edges, 3, [0, 2.0**40, 1.0])
    raises("OutOfDomain", "edges row 0: (0, 1e300) names node 1e300; the graph has n_nodes = 3", Graph.from_edges, 3,
           [0, 1e300, 1.0])
    # Two indices beyond 32 bits are not one node.
    raises("OutOfDomain", "edges row 1: (8589934592, 4294967296) names node 8589934592; the graph has n_nodes = 3",
           Graph.from_edges, 3, [0, 1, 1.0, 2.0**33, 2.0**32, 1.0])
    g = Graph.from_edges(4, [])
    assert g.n_nodes == 4 and g.n_directed_edges == 0


EDGE_LAYOUTS = {
    "flat": lambda rows: [x for row in rows for x in row],
    "rows": lambda rows: [tuple(row) for row in rows],
    "array": lambda rows: np.array(rows, dtype=float),
    "array_fortran": lambda rows: np.asfortranarray(np.array(rows, dtype=float)),
}


@pytest.mark.parametrize("layout", EDGE_LAYOUTS)
@pytest.mark.parametrize(
    "bad, column, shown",
    [(1.9, "u", "1.9"), (0.5, "u", "0.5"), (-1.0, "u", "-1"), (float("nan"), "u", "NaN"),
     (float("inf"), "u", "inf"), (-float("inf"), "u", "-inf"), (-1e-300, "u", "-1e-300")],
    ids=["fraction", "below_one", "negative", "nan", "inf", "minus_inf", "tiny_negative"],
)
def test_from_edges_refuses_indices_that_name_no_node(layout, bad, column, shown):
    # Truncated, each of these would name some node (1.9 node 1, NaN and -1 node 0), so a
    # graph of the wrong edges would come back as success.  The row named is the first bad
    # one, in the second row here, for u and for v alike.
    for col, make in (("u", lambda x: (x, 2, 1.0)), ("v", lambda x: (2, x, 1.0))):
        rows = [(0, 1, 1.0), make(bad), (1, 2, 5.0)]
        raises("OutOfDomain", f"edges row 1: {col} = {shown} is not a node index (a whole number >= 0)",
               Graph.from_edges, 3, EDGE_LAYOUTS[layout](rows))


@pytest.mark.parametrize(
    "n, edges, kind, text",
    [
        (0, "not even looked at", "OutOfDomain", "n_nodes must be >= 1"),
        (3, [0, 1, 1.0, 1, 2], "OutOfDomain", "edges flat array length must be divisible by 3"),
        (3, [0, 0, 1.0], "OutOfDomain", "edges row 0 joins node 0 to itself; an edge joins two different nodes"),
        (3, [2, 2, 1.0, 0, 7, 1.0], "OutOfDomain",
         "edges row 0 joins node 2 to itself; an edge joins two different nodes"),
        (3, [0, 5, -1.0], "OutOfDomain", "edges row 0: (0, 5) names node 5; the graph has n_nodes = 3"),
        (3, [0, 1, 0.0], "OutOfDomain", "edges row 0: weight 0; a weight must be finite and > 0"),
        (3, [0, 1, -2.0], "OutOfDomain", "edges row 0: weight -2; a weight must be finite and > 0"),
        (3, [0, 1, float("nan")], "NanInf", "edges row 0: weight NaN; a weight must be finite and > 0"),
        (3, [0, 1, float("inf")], "NanInf", "edges row 0: weight inf; a weight must be finite and > 0"),
        (3, [0, 1, 2.0, 1, 0, 3.0], "OutOfDomain",
         "edges row 1: (1, 0) repeats an earlier edge; each edge is given once"),
    ],
    ids=["n0", "not_triplets", "self_loop", "self_loop_first", "index_before_weight", "zero_weight",
         "negative_weight", "nan_weight", "inf_weight", "reversed_duplicate"],
)
def test_from_edges_errors(n, edges, kind, text):
    raises(kind, text, Graph.from_edges, n, edges)
    if isinstance(edges, list) and len(edges) % 3 == 0:
        # The same triplets as rows meet the same refusal.
        raises(kind, text, Graph.from_edges, n, [tuple(edges[k:k + 3]) for k in range(0, len(edges), 3)])


@pytest.mark.parametrize(
    "edges, text",
    [
        (np.zeros((2, 4)), "edges array must have shape (M, 3), got (2, 4)"),
        ([(0, 1, 1.0), (1, 2)], "edges row 1 must be 3 numbers (u, v, w), got 2"),
        ([[0, 1, 1.0, 7.0]], "edges row 0 must be 3 numbers (u, v, w), got 4"),
        ([(0, 1, 1.0), "abc"], "edges row 1 must be 3 numbers (u, v, w)"),
        ([(0, 1, 1.0), 2.0, 1.0], "edges row 1 must be 3 numbers (u, v, w)"),
        ([(0, 1, "w")], "edges row 0 must be 3 numbers (u, v, w)"),
        ([0, (1, 2, 1.0), 1.0], ANY_LAYOUT),
        ("0 1 1.0", ANY_LAYOUT),
        (np.zeros((2, 4), dtype=np.int64), "edges array must have shape (M, 3), got (2, 4)"),
        (np.array([[0, 1, 1.0]], dtype=object), ANY_LAYOUT),
        (np.array([["0", "1", "1.0"]]), ANY_LAYOUT),
        (np.array([[0, 1, 1.0]], dtype=complex), ANY_LAYOUT + " (complex values are refused: pass the real part, .real)"),
        (np.array([(0, 1)], dtype=[("u", int), ("v", int)]),
         "edges record array must be 1-D with three numeric fields (u, v, w), got 2 fields and 1 dimensions"),
        (np.array([[(0, 1, 1.0)]], dtype=[("u", int), ("v", int), ("w", float)]),
         "edges record array must be 1-D with three numeric fields (u, v, w), got 3 fields and 2 dimensions"),
        (np.array([(0, 1, "a")], dtype=[("u", int), ("v", int), ("w", "U1")]),
         "edges record array field 2 is not numeric"),
        (np.array([(0, 1, 1.0)], dtype=[("u", int), ("v", int), ("w", complex)]),
         "edges record array field 2 is not numeric"),
        (5.0, ANY_LAYOUT),
        ((row for row in [(0, 1, 1.0)]), ANY_LAYOUT),
    ],
    ids=["wrong_width", "short_row", "long_row", "str_row", "number_after_a_row", "str_weight", "row_after_a_number", "str",
         "int64_wrong_width", "object_2d", "str_2d", "complex_2d", "record_two_fields", "record_2d", "record_str_field",
         "record_complex_field", "scalar", "generator"],
)
def test_from_edges_type_errors(edges, text):
    with pytest.raises(TypeError) as e:
        Graph.from_edges(3, edges)
    assert str(e.value) == text
