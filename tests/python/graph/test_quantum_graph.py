"""QuantumGraph and QuantumGraphHeat: factories, counts and reprs, argument
checks in their order, state handling on failure, borrowing across threads,
and the heat flow against closed-form Kirchhoff eigenmodes."""

import math
import re
import threading

import numpy as np
import pytest
import scipy.optimize

from ctrl_c import assert_prompt_interrupt
from quorvane import QuantumGraph, QuantumGraphHeat, QuorvaneError


def raises_exact(kind, text, fn, *args):
    with pytest.raises(QuorvaneError) as e:
        fn(*args)
    assert str(e.value) == f"[{kind}] {text}"


# ---- QuantumGraph ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, n_vertices, n_edges, text",
    [
        (lambda: QuantumGraph.path(3), 4, 3, "QuantumGraph(n_vertices=4, n_edges=3, total_arc_length=3.0000)"),
        (lambda: QuantumGraph.star(4, 2.0, 8), 5, 4, "QuantumGraph(n_vertices=5, n_edges=4, total_arc_length=8.0000)"),
        (lambda: QuantumGraph.from_edges([0, 2, 0.123456, 2, 5, 1e-9]), 6, 2,
         "QuantumGraph(n_vertices=6, n_edges=2, total_arc_length=0.1235)"),
        (lambda: QuantumGraph.from_edges(np.array([1.0, 0.0, 1.0, -0.0, 2.0, 1.0])), 3, 2,
         "QuantumGraph(n_vertices=3, n_edges=2, total_arc_length=2.0000)"),
        (lambda: QuantumGraph.from_edges([3, 3, 1.0], n_grid=8), 4, 1,
         "QuantumGraph(n_vertices=4, n_edges=1, total_arc_length=1.0000)"),
        (lambda: QuantumGraph.from_edges([0, 4e9, 1.0]), 4000000001, 1,
         "QuantumGraph(n_vertices=4000000001, n_edges=1, total_arc_length=1.0000)"),
    ],
    ids=["path", "star", "sparse_labels", "float_labels", "loop", "label_4e9"],
)
def test_factories_counts_and_repr(make, n_vertices, n_edges, text):
    g = make()
    assert (g.n_vertices, g.n_edges) == (n_vertices, n_edges)
    assert repr(g) == text


def test_total_arc_length_is_the_left_to_right_sum():
    g = QuantumGraph.from_edges([0, 1, 1.0, 1, 2, 1e-16, 2, 3, 1e-16], n_grid=4)
    assert g.total_arc_length == 1.0
    assert QuantumGraph.star(4, 2.0, 8).total_arc_length == 8.0


@pytest.mark.parametrize(
    "fn, args, kind, text",
    [
        (QuantumGraph.path, (0,), "OutOfDomain", "path graph requires n_edges >= 1"),
        (QuantumGraph.star, (0,), "OutOfDomain", "star graph requires n_arms >= 1"),
        (QuantumGraph.path, (2, 1.0, 3), "GridMismatch",
         "an edge needs at least 4 grid points (Catmull-Rom stencil); n_grid = 3"),
        (QuantumGraph.star, (3, -1.0, 3), "GridMismatch",
         "an edge needs at least 4 grid points (Catmull-Rom stencil); n_grid = 3"),
        (QuantumGraph.star, (3, -1.0), "OutOfDomain", "all edge lengths must be finite and positive"),
        (QuantumGraph.path, (3, math.nan), "OutOfDomain", "all edge lengths must be finite and positive"),
        (QuantumGraph.path, (2**40,), "OutOfDomain", "vertex index must be < 4294967296"),
        (QuantumGraph.from_edges, ([0.0, 1.0, 1.0, 1.0],), "OutOfDomain", "edges array length must be divisible by 3"),
        (QuantumGraph.from_edges, ([],), "OutOfDomain", "graph must have at least 1 edge"),
        (QuantumGraph.from_edges, ([0, 1, 1.0, 1, 2, 0.0],), "OutOfDomain", "all edge lengths must be finite and positive"),
        (QuantumGraph.from_edges, ([0, 1e30, 1.0],), "OutOfDomain", "vertex index must be < 4294967296"),
        (QuantumGraph.from_edges, ([0, 2**32, 1.0],), "OutOfDomain", "vertex index must be < 4294967296"),
        (QuantumGraph.from_edges, ([0, 1, 5e-324],), "GridMismatch", "grid spacing must be finite and > 0"),
        # A label that is no whole number >= 0 would name some vertex once truncated.
        (QuantumGraph.from_edges, ([0, 1, 1.0, 1.9, 0, 1.0],), "OutOfDomain",
         "edges row 1: va = 1.9 is not a vertex label (a whole number >= 0)"),
        (QuantumGraph.from_edges, (np.array([0, 1, 1.0, 1, -3, 1.0]),), "OutOfDomain",
         "edges row 1: vb = -3 is not a vertex label (a whole number >= 0)"),
        (QuantumGraph.from_edges, ([math.nan, 1, 1.0],), "OutOfDomain",
         "edges row 0: va = NaN is not a vertex label (a whole number >= 0)"),
        (QuantumGraph.from_edges, ([0, math.inf, 1.0],), "OutOfDomain",
         "edges row 0: vb = inf is not a vertex label (a whole number >= 0)"),
        (QuantumGraph.from_edges, ([0.5, 1, 1.0], 3), "OutOfDomain",
         "edges row 0: va = 0.5 is not a vertex label (a whole number >= 0)"),
    ],
    ids=["path0", "star0", "grid3", "grid_before_length", "negative_length", "nan_length", "path_label_bound",
         "not_triplets", "empty", "zero_length", "label_1e30", "label_2_32", "subnormal_length",
         "fractional_label", "negative_label", "nan_label", "inf_label", "label_before_grid"],
)
def test_factory_errors(fn, args, kind, text):
    raises_exact(kind, text, fn, *args)


@pytest.mark.parametrize("edges, given", [
    (None, "; got NoneType"), ("0 1 1", "; got str"),
    (np.zeros((2, 3)), " (got an array of shape (2, 3), which is not one-dimensional)"), ([0, 1, "x"], "")],
    ids=["none", "str", "2d", "mixed"])
def test_from_edges_type_error(edges, given):
    # The triplets are flat: a 2-D array is refused by its shape, which the text names; an object that is no
    # sequence by its type.
    with pytest.raises(TypeError) as e:
        QuantumGraph.from_edges(edges)
    assert str(e.value) == "edges must be a float64 array of triplets [va, vb, length, ...]" + given


def test_from_edges_converts_n_grid_before_edges():
    with pytest.raises(TypeError, match="n_grid"):
        QuantumGraph.from_edges(None, n_grid="8")
    with pytest.raises(TypeError, match="edge_length"):
        QuantumGraph.path(2, "x")


def test_quantum_graph_has_no_constructor():
    with pytest.raises(TypeError):
        QuantumGraph()


# ---- QuantumGraphHeat: state handling ---------------------------------------------------------


def test_fresh_instance():
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, 8))
    assert len(h) == 24
    np.testing.assert_array_equal(h.values(), np.zeros(24))
    assert repr(h) == "QuantumGraphHeat(n_edges=3, n_per_edge=8)"
    with pytest.raises(TypeError, match="qgraph"):
        QuantumGraphHeat(object())


def test_set_state_round_trip_and_values_is_a_copy():
    h = QuantumGraphHeat(QuantumGraph.path(2, 1.0, 5))
    u = np.arange(10.0)
    h.set_state(list(u))
    v = h.values()
    np.testing.assert_array_equal(v, u)
    v[:] = -1.0
    np.testing.assert_array_equal(h.values(), u)


@pytest.mark.parametrize(
    "u0, kind, text",
    [
        (np.ones(23), "GridMismatch", "u0 length 23, expected 24"),
        (np.r_[np.ones(23), np.nan], "NanInf", "u0 contains NaN or Inf"),
        (np.r_[-np.inf, np.ones(23)], "NanInf", "u0 contains NaN or Inf"),
    ],
    ids=["length", "nan", "inf"],
)
def test_failed_set_state_keeps_the_state(u0, kind, text):
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, 8))
    before = np.linspace(0.0, 1.0, 24)
    h.set_state(before)
    raises_exact(kind, text, h.set_state, u0)
    np.testing.assert_array_equal(h.values(), before)
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of 24 floats \(the state "
                                        r"has 24 values\) \(got an array of shape \(3, 8\), which is not one-dimensional\)$"):
        h.set_state(np.zeros((3, 8)))
    np.testing.assert_array_equal(h.values(), before)


@pytest.mark.parametrize(
    "args, text",
    [
        ((-1.0, 0), "n_steps must be >= 1"),
        ((math.nan, 0), "n_steps must be >= 1"),
        ((-1.0,), "t must be finite and >= 0"),
        ((math.nan,), "t must be finite and >= 0"),
        ((math.inf, 5), "t must be finite and >= 0"),
    ],
    ids=["steps_before_t", "steps_before_nan_t", "negative_t", "nan_t", "inf_t"],
)
def test_failed_evolve_keeps_the_state(args, text):
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, 8))
    before = np.linspace(0.0, 1.0, 24)
    h.set_state(before)
    raises_exact("OutOfDomain", text, h.evolve, *args)
    np.testing.assert_array_equal(h.values(), before)


def test_evolve_argument_errors_name_the_parameter():
    h = QuantumGraphHeat(QuantumGraph.path(2, 1.0, 8))
    with pytest.raises(TypeError, match="'t'"):
        h.evolve("0.1")
    with pytest.raises(TypeError, match="'n_steps'"):
        h.evolve(0.1, 2.5)
    with pytest.raises(OverflowError):
        h.evolve(0.1, -1)


def test_evolve_zero_time_joins_every_vertex_of_degree_two_or_more():
    # A star (hub of degree 3), a path (combined), an edge list with a loop.
    graphs = [QuantumGraph.star(3, 1.0, 16), QuantumGraph.path(3, 1.0, 16),
              QuantumGraph.from_edges([5, 5, 1.0, 5, 9, 2.0, 9, 2, 1.0], n_grid=16)]
    for g in graphs:
        h = QuantumGraphHeat(g)
        rng = np.random.default_rng(7)
        u = rng.standard_normal(len(h))
        h.set_state(u)
        h.evolve(-0.0)
        v = h.values().reshape(g.n_edges, 16)
        # Interior nodes keep their values as sampled: the node recomputed as i*h
        # may be an ulp off, which rough data magnifies through its large slopes.
        np.testing.assert_allclose(v[:, 1:-1], u.reshape(g.n_edges, 16)[:, 1:-1], rtol=0, atol=1e-11)
    # Star: the hub is the first value of every arm; path: end of e == start of e + 1.
    h = QuantumGraphHeat(graphs[0]); h.set_state(np.arange(48.0)); h.evolve(0.0)
    v = h.values().reshape(3, 16)
    assert v[0, 0] == v[1, 0] == v[2, 0]
    assert v[0, 0] == pytest.approx((0.0 + 16.0 + 32.0) / 3, abs=1e-13)
    h = QuantumGraphHeat(graphs[2]); h.set_state(np.arange(48.0)); h.evolve(0.0)
    v = h.values().reshape(3, 16)
    # Vertex 5: both ends of the loop (spacing 1/15) and the start of edge 1 (2/15);
    # vertex 9: the end of edge 1 and the start of edge 2 (1/15).  Each end counts with
    # its share h/2 of its edge's trapezoid mass.
    assert v[0, 0] == v[0, -1] == v[1, 0] == pytest.approx((0.0 + 15.0 + 2 * 16.0) / 4, abs=1e-13)
    assert v[1, -1] == v[2, 0] == pytest.approx((2 * 31.0 + 32.0) / 3, abs=1e-13)


def test_single_loop_ends_take_their_mean():
    h = QuantumGraphHeat(QuantumGraph.from_edges([3, 3, 1.0], n_grid=8))
    h.set_state(np.linspace(2.0, 6.0, 8))
    h.evolve(0.0, 1)
    v = h.values()
    assert v[0] == v[-1] == 4.0


def test_label_near_the_bound_builds_and_evolves_at_once():
    # Three records for vertices 0, 4e9 and 4294967295, whatever the labels.
    g = QuantumGraph.from_edges([0, 4e9, 1.0, 4e9, 4294967295, 1.0], n_grid=16)
    assert g.n_vertices == 4294967296
    h = QuantumGraphHeat(g)
    h.set_state(np.ones(32))
    h.evolve(0.1, 10)
    np.testing.assert_allclose(h.values(), 1.0, rtol=0, atol=1e-14)


def test_instances_share_a_graph_and_keep_it_alive():
    g = QuantumGraph.path(2, 1.0, 8)
    a, b = QuantumGraphHeat(g), QuantumGraphHeat(g)
    del g
    a.set_state(np.ones(16))
    a.evolve(0.1, 3)
    np.testing.assert_array_equal(b.values(), np.zeros(16))
    np.testing.assert_allclose(a.values(), 1.0, rtol=0, atol=1e-14)


def test_second_thread_gets_the_borrow_error_during_evolve():
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, 4000))
    h.set_state(np.ones(len(h)))
    done = []
    worker = threading.Thread(target=lambda: done.append(h.evolve(0.01, 200)))
    worker.start()
    seen = None
    while worker.is_alive() and seen is None:
        try:
            h.values()
        except RuntimeError as e:
            seen = str(e)
    worker.join()
    assert seen == "Already mutably borrowed"
    assert done == [None]
    np.testing.assert_allclose(h.values(), 1.0, rtol=0, atol=1e-13)


# ---- heat flow ------------------------------------------------------------------------------------


def test_star_arms_stay_identical_and_follow_their_cosine_mode():
    # cos(pi x) on every arm has zero slope at the hub and the leaves: a Kirchhoff
    # eigenmode of 1/2 d2/dx2 with eigenvalue -pi^2/2.  The arms get the same data
    # and the same arithmetic, so they agree bit for bit.
    n, t = 64, 0.2
    x = np.linspace(0.0, 1.0, n)
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, n))
    h.set_state(np.tile(np.cos(np.pi * x), 3))
    h.evolve(t, 400)
    v = h.values().reshape(3, n)
    np.testing.assert_array_equal(v[0], v[1])
    np.testing.assert_array_equal(v[0], v[2])
    np.testing.assert_allclose(v[0], math.exp(-np.pi**2 * t / 2) * np.cos(np.pi * x), rtol=0, atol=1e-3)


def test_path_follows_its_cosine_mode_and_joins_exactly():
    # cos(pi X / 3) over X in [0, 3] is the first Neumann mode of the 3-edge path:
    # eigenvalue -pi^2/18.
    n, t = 32, 0.5
    X = np.concatenate([e + np.linspace(0.0, 1.0, n) for e in range(3)])
    h = QuantumGraphHeat(QuantumGraph.path(3, 1.0, n))
    h.set_state(np.cos(np.pi * X / 3))
    h.evolve(t, 200)
    v = h.values()
    np.testing.assert_allclose(v, math.exp(-np.pi**2 * t / 18) * np.cos(np.pi * X / 3), rtol=0, atol=2e-3)
    for e in range(2):
        assert v[e * n + n - 1] == v[(e + 1) * n]


@pytest.mark.parametrize("sqrt_tau, tol", [(0.25, 1e-9), (0.5, 2e-9)])
def test_path_damps_modes_whose_wavelength_exceeds_the_step(sqrt_tau, tol):
    # Neumann modes cos(k pi X / 3), k = 0 ... 6, on the 3-edge path decay like
    # exp(-(k pi / 3)^2 t / 2); with sqrt(tau) at most half the shortest wavelength (1)
    # every mode follows its rate to t = 36.
    n, t = 33, 36.0
    X = np.concatenate([e + np.linspace(0.0, 1.0, n) for e in range(3)])
    modes = [np.cos(k * np.pi * X / 3) for k in range(7)]
    h = QuantumGraphHeat(QuantumGraph.path(3, 1.0, n))
    h.set_state(sum(modes))
    h.evolve(t, round(t / sqrt_tau**2))
    exact = sum(math.exp(-((k * np.pi / 3) ** 2) * t / 2) * m for k, m in enumerate(modes))
    np.testing.assert_allclose(h.values(), exact, rtol=0, atol=tol)


@pytest.mark.parametrize(
    "g",
    [QuantumGraph.path(3, 1.0, 16), QuantumGraph.star(5, 0.7, 16),
     QuantumGraph.from_edges([0, 1, 1.0, 1, 2, 2.0, 2, 0, 1.0, 0, 0, 0.5], n_grid=16)],
    ids=["path", "star", "cycle_with_loop"],
)
def test_constants_stay_constant(g):
    h = QuantumGraphHeat(g)
    h.set_state(np.full(len(h), 3.25))
    h.evolve(0.3, 40)
    np.testing.assert_allclose(h.values(), 3.25, rtol=0, atol=1e-13)


def test_star_conserves_mass():
    # A bump on one arm spreads over the hub into the others; the total trapezoid
    # mass moves only by rounding (about 1e-15 seen).
    n = 101
    x = np.linspace(0.0, 1.0, n)
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, n))
    u = np.concatenate([np.exp(-40 * (x - 0.3) ** 2), np.zeros(n), np.zeros(n)])
    h.set_state(u)
    w = np.full(n, 1.0 / (n - 1)); w[0] = w[-1] = 0.5 / (n - 1)
    mass = lambda v: float(np.sum(v.reshape(3, n) * w))
    m0 = mass(u)
    h.evolve(0.1, 2000)
    v = h.values().reshape(3, n)
    assert v[1].max() > 1e-2 and v[2].max() > 1e-2  # heat has crossed the hub
    assert mass(h.values()) == pytest.approx(m0, rel=1e-12)


# Exact Kirchhoff eigenmodes of 1/2 d2/dx2 on a metric graph given as triplets: on
# edge e, u_e(x) = a_e cos(w x) + b_e sin(w x); every vertex asks for equal end values
# and zero total slope into its edges (a leaf: zero slope), a linear system M(w) c = 0
# whose determinant vanishes at the eigenvalues -w^2/2.


def kirchhoff_matrix(edges, w):
    n_edges = len(edges) // 3
    ends = {}
    for e in range(n_edges):
        ends.setdefault(edges[3 * e], []).append((e, False))
        ends.setdefault(edges[3 * e + 1], []).append((e, True))

    def value(e, at_end):
        r = np.zeros(2 * n_edges)
        wl = w * edges[3 * e + 2]
        r[2 * e: 2 * e + 2] = (math.cos(wl), math.sin(wl)) if at_end else (1.0, 0.0)
        return r

    def slope(e, at_end):  # derivative into the edge, over w
        r = np.zeros(2 * n_edges)
        wl = w * edges[3 * e + 2]
        r[2 * e: 2 * e + 2] = (math.sin(wl), -math.cos(wl)) if at_end else (0.0, 1.0)
        return r

    rows = []
    for es in ends.values():
        rows += [value(*en) - value(*es[0]) for en in es[1:]]
        rows.append(sum(slope(*en) for en in es))
    return np.array(rows)


def first_kirchhoff_mode(edges):
    """(w, mode(e, x)) of the smallest w > 0 where det M(w) changes sign (a simple
    eigenvalue), the mode scaled to max |u| = 1."""
    det = lambda w: np.linalg.det(kirchhoff_matrix(edges, w))
    ws = np.linspace(1e-3, 10.0, 2000)
    d = [det(w) for w in ws]
    k = next(i for i in range(len(ws) - 1) if d[i] * d[i + 1] < 0)
    w = scipy.optimize.brentq(det, ws[k], ws[k + 1], xtol=1e-15)
    c = np.linalg.svd(kirchhoff_matrix(edges, w))[2][-1]
    assert np.abs(kirchhoff_matrix(edges, w) @ c).max() < 1e-12
    lengths = edges[2::3]
    scale = max(np.abs(c[2 * e] * np.cos(w * x) + c[2 * e + 1] * np.sin(w * x)).max()
                for e, x in enumerate(np.linspace(0.0, l, 400) for l in lengths))
    return w, lambda e, x: (c[2 * e] * np.cos(w * x) + c[2 * e + 1] * np.sin(w * x)) / scale


def test_kirchhoff_mode_helper_finds_the_path_mode():
    # Two edges of lengths 1 and 1.7 form a path of length 2.7: w = pi/2.7.
    w, mode = first_kirchhoff_mode([0, 1, 1.0, 1, 2, 1.7])
    assert w == pytest.approx(math.pi / 2.7, rel=1e-13)
    x = np.linspace(0.0, 1.0, 9)
    ratio = np.concatenate([mode(0, x) / np.cos(w * x), mode(1, 1.7 * x) / np.cos(w * (1.0 + 1.7 * x))])
    np.testing.assert_allclose(ratio, ratio[0], rtol=1e-12)


def cycle_mode(lengths, reversed_edges):
    # On a cycle of total length L, cos(2 pi X / L + 0.4) in the arc coordinate X
    # (X runs along the cycle; a reversed edge is walked from its end).
    L = sum(lengths)
    starts = np.concatenate([[0.0], np.cumsum(lengths)[:-1]])
    w = 2 * math.pi / L

    def mode(e, x):
        X = starts[e] + (lengths[e] - x if e in reversed_edges else x)
        return np.cos(w * X + 0.4)
    return w, mode


def star_antisymmetric_mode():
    # Three unit arms from the hub, A cos(pi (1 - x)/2) with A = 1, -1, 0: zero at
    # the hub, slopes summing to zero there, zero slope at the leaves.
    return math.pi / 2, lambda e, x: (1.0, -1.0, 0.0)[e] * np.cos(math.pi * (1.0 - x) / 2)


MODE_CASES = {
    # The edge spacings differ at the vertex (an equal-weight mean would keep an error of
    # 0.09 at any grid and step count).
    "path_1_1.7": ([0, 1, 1.0, 1, 2, 1.7], None),
    # Lengths 1, 3, 2 with the middle edge reversed.
    "path_ratio_3_reversed": ([0, 1, 1.0, 2, 1, 3.0, 2, 3, 2.0], None),
    # Equal lengths, the second edge reversed (reflecting edge steps would give 0.46 at 100 steps).
    "path_equal_reversed": ([0, 1, 1.0, 2, 1, 1.0], None),
    # Arms 1, 2, 3 meeting at vertex 0, the second arm ending there.
    "star_ratio_3_mixed": ([0, 1, 1.0, 2, 0, 2.0, 0, 3, 3.0], None),
    # Equal arms, unequal slopes at the hub (the resonant case at 100 steps: 0.46).
    "star_equal_antisymmetric": ([0, 1, 1.0, 0, 2, 1.0, 0, 3, 1.0], star_antisymmetric_mode),
    "triangle_ratio_3_mixed": ([0, 1, 1.0, 2, 1, 2.0, 2, 0, 3.0], lambda: cycle_mode([1.0, 2.0, 3.0], {1})),
    # Equal sides, every edge in turn: one periodic combined grid.
    "triangle_equal": ([0, 1, 1.0, 1, 2, 1.0, 2, 0, 1.0], lambda: cycle_mode([1.0, 1.0, 1.0], set())),
    # A triangle with a tail whose far end carries a loop: vertices of degree 3 and 2
    # joining three spacings, and a loop's two ends.
    "lollipop_with_loop": ([0, 1, 1.0, 2, 1, 0.6, 2, 0, 1.4, 0, 3, 2.0, 4, 3, 1.2, 4, 4, 0.7], None),
}


@pytest.mark.parametrize("name", list(MODE_CASES))
def test_heat_flow_converges_to_the_kirchhoff_mode(name):
    # Refining the grid twice and the step four times (tau ~ h^2) divides the error
    # by about 4 (second order in h); seen for every case: 1e-5 .. 1e-4 at 33 points
    # and 100 steps.
    edges, closed_form = MODE_CASES[name]
    w, mode = closed_form() if closed_form else first_kirchhoff_mode(edges)
    n_edges, t = len(edges) // 3, 0.2
    errors = []
    for n, steps in [(33, 100), (65, 400), (129, 1600)]:
        h = QuantumGraphHeat(QuantumGraph.from_edges(edges, n_grid=n))
        xs = [np.linspace(0.0, edges[3 * e + 2], n) for e in range(n_edges)]
        h.set_state(np.concatenate([mode(e, x) for e, x in enumerate(xs)]))
        h.evolve(t, steps)
        v = h.values().reshape(n_edges, n)
        decay = math.exp(-w * w * t / 2)
        errors.append(max(np.abs(v[e] - decay * mode(e, x)).max() for e, x in enumerate(xs)))
    assert errors[0] < 2e-4, errors
    assert errors[1] < 0.35 * errors[0] and errors[2] < 0.35 * errors[1], errors


def test_equal_spacings_give_the_combined_chain_in_any_orientation():
    # The 3-edge path in turn runs on one combined grid; with its middle edge reversed
    # every vertex continues the samples into the next edge instead, which is the same
    # grid while the step's reach stays within an edge.  Likewise the triangle's
    # periodic grid against a reversed side.
    n = 33
    X = np.concatenate([e + np.linspace(0.0, 1.0, n) for e in range(3)])
    cases = [([0, 1, 1.0, 1, 2, 1.0, 2, 3, 1.0], [0, 1, 1.0, 2, 1, 1.0, 2, 3, 1.0],
              np.cos(np.pi * X / 3) + 0.3 * np.sin(5 * X)),
             ([0, 1, 1.0, 1, 2, 1.0, 2, 0, 1.0], [0, 1, 1.0, 2, 1, 1.0, 2, 0, 1.0],
              np.cos(2 * np.pi * X / 3) + 0.2 * np.sin(4 * np.pi * X / 3))]
    for forward, flipped, u in cases:
        for steps in [3, 20, 400]:  # reach sqrt(tau)/h from 10 nodes down to 0.9
            a = QuantumGraphHeat(QuantumGraph.from_edges(forward, n_grid=n))
            a.set_state(u)
            a.evolve(0.3, steps)
            b = QuantumGraphHeat(QuantumGraph.from_edges(flipped, n_grid=n))
            ub = u.reshape(3, n).copy()
            ub[1] = ub[1][::-1]
            b.set_state(ub.ravel())
            b.evolve(0.3, steps)
            vb = b.values().reshape(3, n)
            vb[1] = vb[1][::-1]
            np.testing.assert_allclose(vb.ravel(), a.values(), rtol=0, atol=1e-13)


@pytest.mark.parametrize(
    "edges, t",
    [([0, 1, 1.0, 1, 2, 1.7], 5.0),  # the equal-weight mean moved 2.700 to 2.876 here
     ([0, 1, 1.0, 2, 0, 2.0, 0, 3, 3.0], 1.0),
     ([0, 1, 1.0, 2, 1, 0.6, 2, 0, 1.4, 0, 3, 2.0, 4, 3, 1.2, 4, 4, 0.7], 1.0),
     ([0, 1, 1.0, 1, 2, 1.0, 2, 3, 1.0], 1.0)],
    ids=["path_1_1.7", "star_ratio_3", "lollipop_with_loop", "equal_path"],
)
def test_mass_is_kept_over_ten_thousand_steps(edges, t):
    # Positive data with jumps at the vertices: the first step joins them by the
    # mass-weighted mean, every later one moves heat across them.
    n, n_edges = 48, len(edges) // 3
    rng = np.random.default_rng(3)
    xs = [np.linspace(0.0, edges[3 * e + 2], n) for e in range(n_edges)]
    u = np.concatenate([1.0 + rng.uniform() * np.cos(3 * x + e) for e, x in enumerate(xs)])
    weights = np.concatenate([np.r_[0.5, np.ones(n - 2), 0.5] * edges[3 * e + 2] / (n - 1) for e in range(n_edges)])
    h = QuantumGraphHeat(QuantumGraph.from_edges(edges, n_grid=n))
    h.set_state(u)
    h.evolve(t, 10_000)
    v = h.values()
    assert np.ptp(v) < 0.5 * np.ptp(u)  # heat has moved
    assert float(weights @ v) == pytest.approx(float(weights @ u), rel=1e-12, abs=0)


# ---- the step limit ---------------------------------------------------------------------------

SHORT_BRIDGE = [0, 1, 1.0, 0, 2, 1.3, 0, 3, 0.01, 3, 4, 1.1, 3, 5, 1.6]
LOLLIPOP = [0, 1, 1.0, 2, 1, 0.6, 2, 0, 1.4, 0, 3, 2.0, 4, 3, 1.2, 4, 4, 0.7]


def shortest(x):
    """A number as the error messages print it: shortest round-trip digits, positional without a
    trailing .0, or in exponent form where positional would write a run of more than 17 digits."""
    plain = np.format_float_positional(float(x), unique=True, trim="-")
    if max(len(run) for run in re.findall(r"\d+", plain)) <= 17:
        return plain
    return np.format_float_scientific(float(x), unique=True, trim="-", exp_digits=1).replace("e+", "e")


def cosine_data(edges, n):
    return np.concatenate([1.0 + np.cos(3.0 * np.linspace(0.0, length, n)) for length in edges[2::3]])


def trapezoid_mass(edges, n, v):
    w = np.concatenate([np.r_[0.5, np.ones(n - 2), 0.5] * length / (n - 1) for length in edges[2::3]])
    return float(w @ v)


@pytest.mark.parametrize(
    "edges, args, sqrt_tau, length, edge, need",
    [
        # Arms 1, 0.01 and 2.5: the default 100 steps to t = 100 would give +-5e20 with the mass
        # off by 8e2.
        ([0, 1, 1.0, 0, 2, 0.01, 0, 3, 2.5], (100.0,), 1.0, 0.01, 1, 1000000),
        # Arms 1, 1.7 and 2.5 to t = 1e6 in 100 steps: values in [-13.4, 152] would come out
        # (exact 1.0098).
        ([0, 1, 1.0, 0, 2, 1.7, 0, 3, 2.5], (1e6, 100), 100.0, 1.0, 0, 1000000),
        # A 0.01 edge between two vertices of degree 3 (errors 3e-2 to 0.5 at 2 to 4 of its
        # lengths, growth from about 8).
        (SHORT_BRIDGE, (0.01055, 100), math.sqrt(0.01055 / 100), 0.01, 2, 106),
        # The shortest edge at a junction is the 0.6 side of the triangle, not the 0.7 loop.
        (LOLLIPOP, (1.0, 2), math.sqrt(0.5), 0.6, 1, 3),
    ],
    ids=["short_arm", "long_time", "short_bridge", "lollipop"],
)
def test_steps_beyond_the_shortest_edge_at_a_vertex_are_refused(edges, args, sqrt_tau, length, edge, need):
    n = 65
    h = QuantumGraphHeat(QuantumGraph.from_edges(edges, n_grid=n))
    u0 = cosine_data(edges, n)
    h.set_state(u0)
    text = (f"QuantumGraphHeat: sqrt(tau) = {shortest(sqrt_tau)} exceeds {shortest(length)}, the length of edge "
            f"{edge} (the shortest edge at a vertex of degree >= 2), beyond which the step's samples would fold "
            f"back; use more steps (n_steps >= {need})")
    raises_exact("CflViolated", text, h.evolve, *args)
    np.testing.assert_array_equal(h.values(), u0)
    if need < 1000:  # the named count passes (the others take 1e6 steps)
        h.evolve(args[0], need)
        assert trapezoid_mass(edges, n, h.values()) == pytest.approx(trapezoid_mass(edges, n, u0), rel=1e-13)
        assert np.abs(h.values()).max() <= np.abs(u0).max()


@pytest.mark.parametrize("length, t, advice", [
    # t / length^2 beyond the doubles, or beyond 2^63 steps: no count is named
    (1e-318, 1.0, "no n_steps below 2^63 passes for this t"),
    (1e-5, 1e300, "no n_steps below 2^63 passes for this t"),
    # a count beyond 2^53, where counts move by one unit in the last place (999999999999999744),
    # named by the 17-digit number just above it
    (1e-9, 1.0, "use more steps (n_steps >= 9.9999999999999975e17)"),
])
def test_tiny_edges_never_ask_for_an_infinite_count(length, t, advice):
    h = QuantumGraphHeat(QuantumGraph.from_edges([0, 1, 1.0, 1, 2, length, 1, 3, 1.0], n_grid=8))
    h.set_state(np.ones(len(h)))
    with pytest.raises(QuorvaneError) as e:
        h.evolve(t, 10)
    assert str(e.value).startswith("[CflViolated] QuantumGraphHeat: sqrt(tau) = ")
    assert str(e.value).endswith(f", the length of edge 1 (the shortest edge at a vertex of degree >= 2), beyond "
                                 f"which the step's samples would fold back; {advice}")
    np.testing.assert_array_equal(h.values(), 1.0)


def test_graphs_without_the_limit_take_any_step():
    # Equal edges in turn run on one grid over the whole path, which reflects only at its two
    # leaves; an edge that meets no vertex of degree >= 2 is a plain interval.  Steps far
    # longer than an edge are taken there, bounded and keeping the mass.
    n = 33
    for edges in ([0, 1, 1.0, 1, 2, 1.0, 2, 3, 1.0], [0, 1, 0.01, 2, 3, 1.0, 3, 4, 1.0, 3, 5, 1.5]):
        h = QuantumGraphHeat(QuantumGraph.from_edges(edges, n_grid=n))
        u0 = cosine_data(edges, n)
        if len(edges) > 9:
            u0[n:] = 1.0  # continuous at the star's hub
            h.set_state(u0)
            h.evolve(1.0)  # sqrt(tau) = 0.1: ten times the lone edge, within the star's arms
        else:
            h.set_state(u0)
            h.evolve(100.0, 4)  # sqrt(tau) = 5 on a path of length 3
        v = h.values()
        assert trapezoid_mass(edges, n, v) == pytest.approx(trapezoid_mass(edges, n, u0), rel=1e-13)
        assert u0.min() - 1e-12 <= v.min() and v.max() <= u0.max() + 1e-12


@pytest.mark.parametrize("edges", [[0, 1, 1.0, 1, 2, 0.01, 2, 3, 1.5], SHORT_BRIDGE], ids=["path", "short_bridge"])
def test_steps_at_the_limit_follow_the_kirchhoff_mode(edges):
    # A 0.01 edge between two vertices: at sqrt(tau) = 0.01 the error against the exact mode
    # (1.4e-3 and 8.3e-4, 65 points per edge) is the grid's, no larger than with half the
    # reach (1.6e-3, 9.0e-4); the mass is kept.
    w, mode = first_kirchhoff_mode(edges)
    n, t = 65, 0.05
    xs = [np.linspace(0.0, length, n) for length in edges[2::3]]
    u0 = 1.0 + np.concatenate([mode(e, x) for e, x in enumerate(xs)])
    exact = 1.0 + math.exp(-w * w * t / 2) * (u0 - 1.0)
    errors = []
    for steps in (500, 2000):
        h = QuantumGraphHeat(QuantumGraph.from_edges(edges, n_grid=n))
        h.set_state(u0)
        h.evolve(t, steps)
        errors.append(np.abs(h.values() - exact).max())
        assert trapezoid_mass(edges, n, h.values()) == pytest.approx(trapezoid_mass(edges, n, u0), rel=1e-12)
    assert errors[0] < 2e-3 and errors[0] <= 1.05 * errors[1], errors


def test_sigint_stops_evolve_and_keeps_the_state():
    # 10^6 steps on 3 x 2000 points run for minutes when not interrupted.
    h = QuantumGraphHeat(QuantumGraph.star(3, 1.0, 2000))
    before = np.linspace(0.0, 1.0, len(h))
    h.set_state(before)
    assert_prompt_interrupt(lambda: h.evolve(1.0, 10**6))
    np.testing.assert_array_equal(h.values(), before)
