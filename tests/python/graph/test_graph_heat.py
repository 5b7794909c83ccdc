"""Graph heat flows: GraphHeat, GraphHeat4th, GraphHeat6 (Taylor steps of orders 1, 4, 6),
VarCoefGraphHeat (node conductivities, order 2) and StrangGraph (bipartite Strang split).

References: dense scipy.linalg.expm for convergence orders, and a pure-Python replay of the
steps' arithmetic (same term order, constants and storage-order products) for bit equality."""
import numpy as np
import pytest
import scipy.linalg as sl

from quorvane import (Graph, GraphHeat, GraphHeat4th, GraphHeat6, GraphPath, Laplacian, QuorvaneError,
                      StrangGraph, VarCoefGraphHeat)


def raises(kind, text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == f"[{kind}] {text}"


def weighted_graph(n, seed):
    rng = np.random.default_rng(seed)
    rows = [(i, i + 1, rng.uniform(0.3, 1.5)) for i in range(n - 1)]
    rows += [(i, j, rng.uniform(0.3, 1.5)) for i in range(n) for j in range(i + 2, n) if rng.random() < 0.2]
    return Graph.from_edges(n, np.array(rows))


def observed_orders(run, ref, steps):
    errs = [np.abs(run(k) - ref).max() for k in steps]
    return [np.log2(errs[i] / errs[i + 1]) for i in range(len(errs) - 1)]


# ---- convergence against dense exponentials ----------------------------------------------------

@pytest.mark.parametrize("cls, order, steps", [
    (GraphHeat, 1, (200, 400, 800)),
    (GraphHeat4th, 4, (32, 64, 128)),
    (GraphHeat6, 6, (16, 32, 64)),
], ids=["GraphHeat", "GraphHeat4th", "GraphHeat6"])
def test_taylor_steps_converge_at_their_order(cls, order, steps):
    g = weighted_graph(16, 1)
    lap = Laplacian.combinatorial(g)
    f0 = np.random.default_rng(2).standard_normal(16)
    ref = sl.expm(-1.0 * lap.to_dense()) @ f0
    h = cls(graph=g, rho_bar=lap.spectral_bound)
    p = observed_orders(lambda k: h.evolve(1.0, k, f0), ref, steps)
    # Halving tau divides the error by 2^order (up to the next term of the expansion).
    assert all(abs(q - order) < 0.3 for q in p), p


def test_var_coef_converges_at_order_two_to_the_scaled_flow():
    g = weighted_graph(14, 3)
    rng = np.random.default_rng(4)
    a = rng.uniform(0.3, 2.0, 14)
    f0 = rng.standard_normal(14)
    s = np.diag(np.sqrt(a))
    ref = sl.expm(-0.8 * s @ Laplacian.combinatorial(g).to_dense() @ s) @ f0
    v = VarCoefGraphHeat(g, a, rho_bar=Laplacian.combinatorial(g).spectral_bound)
    p = observed_orders(lambda k: v.evolve(0.8, k, f0), ref, (100, 200, 400))
    assert all(abs(q - 2) < 0.15 for q in p), p


@pytest.mark.parametrize("factory, graph", [
    ("from_path", Graph.from_edges(9, np.array([(i, i + 1, 0.25 + i) for i in range(8)]))),
    ("from_cycle", Graph.from_edges(10, np.array([(i, (i + 1) % 10, 3.0 - 0.2 * i) for i in range(10)]))),
], ids=["weighted path", "weighted even cycle"])
def test_strang_converges_to_the_unit_weight_flow_and_keeps_the_sum(factory, graph):
    n = graph.n_nodes
    unit = Graph.path(n) if factory == "from_path" else Graph.cycle(n)
    f0 = np.random.default_rng(5).standard_normal(n)
    ref = sl.expm(-1.5 * Laplacian.combinatorial(unit).to_dense()) @ f0
    s = getattr(StrangGraph, factory)(graph)
    p = observed_orders(lambda k: s.evolve(1.5, k, f0), ref, (20, 40, 80))
    assert all(abs(q - 2) < 0.15 for q in p), p
    # Each sub-step is a polynomial in a combinatorial Laplacian (columns sum to 0).
    assert abs(s.evolve(1.5, 7, f0).sum() - f0.sum()) < 1e-13


def test_strang_colours_the_cycle_by_edge_order():
    # Cycle of 4: edges numbered (0,1), (0,3), (1,2), (2,3) -> A = {(0,1), (1,2)}, B = {(0,3), (2,3)}.
    def lap(edges):
        m = np.zeros((4, 4))
        for u, v in edges:
            m[u, u] += 1; m[v, v] += 1; m[u, v] -= 1; m[v, u] -= 1
        return m
    la, lb = lap([(0, 1), (1, 2)]), lap([(0, 3), (2, 3)])
    t2 = lambda m, s: np.eye(4) - s * m + 0.5 * s * s * m @ m
    f0 = np.array([1.0, -2.0, 0.5, 3.0])
    tau = 0.3
    one_step = t2(la, tau / 2) @ t2(lb, tau) @ t2(la, tau / 2) @ f0
    np.testing.assert_allclose(StrangGraph.from_cycle(Graph.cycle(4)).evolve(tau, 1, f0), one_step, rtol=0, atol=1e-15)


# ---- the Strang split's step limit ------------------------------------------------------------

def shortest(x):
    """A number as the error messages print it (shortest round-trip digits, no trailing .0)."""
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


def strang_cfl(tau, limit, rho_a, rho_b, n_steps):
    return (f"StrangGraph: tau = {shortest(tau)} exceeds the stability limit {shortest(limit)} of the order-2 "
            f"sub-steps (tau/2 * rho_A <= 2 and tau * rho_B <= 2, rho_A = {shortest(rho_a)}, "
            f"rho_B = {shortest(rho_b)}); use more steps (n_steps >= {n_steps})")


def test_strang_steps_of_twice_the_limit_are_refused():
    # Eight steps to t = 16 on a path of 40 (tau = 2, twice the limit): each B sub-step would
    # multiply the top mode by 1 - 2 tau + 2 tau^2 = 5, to 1.5e4 for data of size 1.
    f0 = np.random.default_rng(7).standard_normal(40)
    keep = f0.copy()
    s = StrangGraph.from_path(Graph.path(40))
    raises("CflViolated", strang_cfl(2.0, 1.0, 2.0, 2.0, 16), s.evolve, 16.0, 8, f0)
    np.testing.assert_array_equal(f0, keep)
    ref = sl.expm(-16.0 * Laplacian.combinatorial(Graph.path(40)).to_dense()) @ f0
    assert np.abs(s.evolve(16.0, 32, f0) - ref).max() < 0.02 * np.abs(f0).max()


@pytest.mark.parametrize("t, n_steps, advice", [
    (1e200, 1, "no n_steps below 2^32 passes for this t_final"),  # the count search ends here too
    (2.0**32, 1, "no n_steps below 2^32 passes for this t_final"),
    (2.0**32 - 1, 1, "use more steps (n_steps >= 4294967295)"),
])
def test_strang_refusal_at_huge_times_names_a_count_or_none(t, n_steps, advice):
    f0 = np.ones(5)
    with pytest.raises(QuorvaneError) as e:
        StrangGraph.from_path(Graph.path(5)).evolve(t, n_steps, f0)
    assert str(e.value).startswith("[CflViolated] StrangGraph: tau = ")
    assert str(e.value).endswith("rho_A = 2, rho_B = 2); " + advice)
    np.testing.assert_array_equal(f0, 1.0)


def dense_graph():
    # Weights are ignored by the split; the class bounds (4) are not eigenvalues here.
    return Graph.from_edges(9, np.array([(i, j, 0.5 + i) for i in range(9) for j in range(i + 1, 9)
                                         if j == i + 1 or (7 * i + 3 * j) % 5 == 0]))


@pytest.mark.parametrize("factory, graph, rho_a, rho_b", [
    ("from_path", Graph.path(30), 2.0, 2.0),
    ("from_cycle", Graph.cycle(30), 3.0, 3.0),
    ("from_path", Graph.from_edges(8, np.array([(0, i, 1.0) for i in range(1, 8)])), 5.0, 4.0),
    ("from_path", dense_graph(), 4.0, 4.0),
], ids=["path", "even cycle", "star", "dense"])
def test_strang_step_limit_is_the_class_bound(factory, graph, rho_a, rho_b):
    s = getattr(StrangGraph, factory)(graph)
    limit = min(4.0 / rho_a, 2.0 / rho_b)
    f0 = np.random.default_rng(8).standard_normal(graph.n_nodes)
    # 5 % beyond the limit in ten steps: eleven pass.
    t = 10.5 * limit
    raises("CflViolated", strang_cfl(t / 10, limit, rho_a, rho_b, 11), s.evolve, t, 10, f0)
    # Up to the limit every sub-step is a symmetric contraction: the 2-norm never grows, even
    # over many steps at the limit itself.
    for t, steps in ((10.5 * limit, 11), (200 * limit, 200)):
        out = s.evolve(t, steps, f0)
        assert np.linalg.norm(out) <= np.linalg.norm(f0) * (1 + 1e-12)


@pytest.mark.parametrize("t, bound", [(3.0, 6e-2), (18.0, 2.5e-2), (90.0, 1.2e-2)])
def test_strang_is_accurate_at_half_the_limit(t, bound):
    # The docstring's advice (tau <= tau_max / 2): measured 5.0e-2, 1.9e-2 and 8.8e-3 of max|f0|
    # at t = 3, 18, 90 on a path of 40 (tau_max = 1), against the exact unit-weight flow.
    n = 40
    s = StrangGraph.from_path(Graph.path(n))
    e = sl.expm(-t * Laplacian.combinatorial(Graph.path(n)).to_dense())
    for f0 in (np.random.default_rng(1).standard_normal(n), (-1.0) ** np.arange(n), np.eye(n)[0]):
        err = np.abs(s.evolve(t, int(2 * t), f0) - e @ f0).max()
        assert err <= bound * np.abs(f0).max(), err


# ---- the steps' arithmetic, replayed ----------------------------------------------------------

def matvec(lap, x, fl=float):
    """y = L x row by row in storage order, each product rounded, summed from +0."""
    rp, ci, va = lap.row_ptr(), lap.col_idx(), [fl(v) for v in lap.vals()]
    y = []
    for i in range(len(rp) - 1):
        acc = fl(0.0)
        for j in range(rp[i], rp[i + 1]):
            acc = acc + va[j] * x[ci[j]]
        y.append(acc)
    return y


def taylor_step(lap, tau, src, order, fl=float):
    tau = fl(tau)
    tau2 = tau * tau
    coefs = [tau, fl(0.5) * tau2, tau * tau2 / fl(6), tau2 * tau2 / fl(24),
             tau * (tau2 * tau2) / fl(120), (tau * tau2) * (tau * tau2) / fl(720)]
    dst, x = list(src), list(src)
    for k in range(order):
        x = matvec(lap, x, fl)
        c = coefs[k]
        dst = [d - xi * c if k % 2 == 0 else d + xi * c for d, xi in zip(dst, x)]
    return dst


def replay(step, n_steps, f0):
    u = list(f0)
    for _ in range(n_steps):
        u = step(u)
    return np.array(u)


@pytest.mark.parametrize("cls, order", [(GraphHeat, 1), (GraphHeat4th, 4), (GraphHeat6, 6)],
                         ids=["GraphHeat", "GraphHeat4th", "GraphHeat6"])
def test_evolve_is_the_taylor_arithmetic_bit_for_bit(cls, order):
    g = weighted_graph(7, 6)
    lap = Laplacian.combinatorial(g)
    f0 = np.random.default_rng(7).standard_normal(7)
    want = replay(lambda u: taylor_step(lap, 0.7 / 3, u, order), 3, [float(v) for v in f0])
    np.testing.assert_array_equal(cls(graph=g, rho_bar=1.0).evolve(0.7, 3, f0), want)
    np.testing.assert_array_equal(cls(laplacian=lap, rho_bar=1.0).evolve(0.7, 3, f0), want)


def test_single_precision_is_float_arithmetic_on_the_right_operator():
    f32 = np.float32
    g = weighted_graph(6, 8)
    f0 = np.random.default_rng(9).standard_normal(6)
    tau = f32(0.9) / f32(4)
    # From a graph: the Laplacian of the graph's float32 copy (weights rounded, degrees
    # summed in float32 in row order, diagonal last in each row).
    lap = Laplacian.combinatorial(g)

    class Lap32:
        rp, ci = lap.row_ptr(), lap.col_idx()
        v = [f32(x) for x in lap.vals()]
        for i in range(len(rp) - 1):
            d = f32(0)
            for j in range(rp[i], rp[i + 1] - 1):
                d = d + (-v[j])
            v[rp[i + 1] - 1] = d
        row_ptr, col_idx, vals = (lambda s: s.rp), (lambda s: s.ci), (lambda s: s.v)

    lap32 = Lap32()
    want = replay(lambda u: taylor_step(lap32, tau, u, 1, f32), 4, [f32(v) for v in f0])
    out = GraphHeat(g, rho_bar=1.0, dtype="f32").evolve(0.9, 4, f0)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, want.astype(np.float32))
    # A supplied Laplacian (here a normalized one, which no graph of the placeholder kind
    # reproduces) is rounded entry by entry and evolved itself.
    norm = Laplacian.normalized(g)
    want = replay(lambda u: taylor_step(norm, tau, u, 1, f32), 4, [f32(v) for v in f0])
    for kwargs in ({"laplacian": norm}, {"graph": norm}):
        out = GraphHeat(rho_bar=1.0, dtype="f32", **kwargs).evolve(0.9, 4, f0)
        np.testing.assert_array_equal(out, want.astype(np.float32))
    f64 = GraphHeat(laplacian=norm, rho_bar=1.0).evolve(0.9, 4, f0)
    assert np.abs(out - f64).max() < 1e-5


def test_var_coef_is_the_scaled_arithmetic_bit_for_bit():
    g = weighted_graph(6, 10)
    lap = Laplacian.combinatorial(g)
    rng = np.random.default_rng(11)
    a = rng.uniform(0.5, 1.5, 6)
    sq = [float(np.sqrt(v)) for v in a]
    tau = 0.3 / 2

    def step(u):
        w3 = [s * y for s, y in zip(sq, matvec(lap, [s * x for s, x in zip(sq, u)]))]
        w4 = [s * y for s, y in zip(sq, matvec(lap, [s * x for s, x in zip(sq, w3)]))]
        c = (tau * tau) * 0.5
        return [w * c + (x - y * tau) for x, y, w in zip(u, w3, w4)]

    f0 = rng.standard_normal(6)
    np.testing.assert_array_equal(VarCoefGraphHeat(g, a, rho_bar=1.0).evolve(0.3, 2, f0),
                                  replay(step, 2, [float(v) for v in f0]))


# ---- identities --------------------------------------------------------------------------------

def taylor_instances(g):
    lap = Laplacian.combinatorial(g)
    return [GraphHeat(g, rho_bar=1.0), GraphHeat(laplacian=lap, rho_bar=1.0), GraphHeat4th(lap, rho_bar=1.0),
            GraphHeat6(graph=g, rho_bar=1.0)]


def test_combinatorial_kernels_keep_constants_exactly():
    # Dyadic weights and values: every product and degree is exact, so L c = 0 exactly and
    # every Taylor term vanishes.
    rng = np.random.default_rng(12)
    g = Graph.from_edges(20, np.array([(i, j, rng.choice([0.25, 0.5, 1.0, 2.0, 3.0])) for i in range(20)
                                       for j in range(i + 1, 20) if j == i + 1 or rng.random() < 0.2]))
    c = np.full(20, -1.5)
    for h in taylor_instances(g):
        np.testing.assert_array_equal(h.evolve(2.0, 5, c), c)
    # The Strang split's step limit on this graph is 0.2 (its classes have d_u + d_v up to 10).
    np.testing.assert_array_equal(StrangGraph.from_path(g).evolve(2.0, 10, c), c)


def block_layouts(n, c):
    base = np.random.default_rng(13).standard_normal((n, c))
    wide = np.random.default_rng(14).standard_normal((n * 2, c * 3))
    wide[::2, ::3] = base
    return {"C": base, "F": np.asfortranarray(base), "strided": wide[::2, ::3], "reversed": base[::-1, ::-1].copy()[::-1, ::-1]}


@pytest.mark.parametrize("c", [1, 3, 37])
def test_batched_equals_per_column_evolve_bit_for_bit(c):
    n = 15
    g = weighted_graph(n, 15)
    a = np.random.default_rng(16).uniform(0.5, 1.5, n)
    instances = taylor_instances(g) + [VarCoefGraphHeat(g, a, rho_bar=1.0)]
    for name, f in block_layouts(n, c).items():
        for h in instances:
            out = h.evolve_batched(0.4, 3, f)
            assert out.shape == (n, c) and out.flags.c_contiguous
            want = np.stack([h.evolve(0.4, 3, f[:, j]) for j in range(c)], axis=1)
            np.testing.assert_array_equal(out, want, err_msg=f"{type(h).__name__} {name}")


# ---- step-size test of the conductivity kernel ---------------------------------------------------

VAR_COEF_CFL = ("CFL violated for VarCoefGraphHeat steps (tau\u00b7rho_bar\u00b7max(a)\u00b2 <= 1/2 and "
                "tau\u00b7rho_a <= 2, rho_a the largest absolute row sum of A^1/2 L A^1/2): tau = {} (tau <= {} passes)")


def passing_tau(h, t):
    """The longest passing step the refusal of a one-step evolve to t names (on the path of 4),
    checked: it passes, and a step 0.1 % longer is refused."""
    f0 = np.ones(4)
    with pytest.raises(QuorvaneError) as e:
        h.evolve(t, 1, f0)
    text = str(e.value)
    assert text.startswith("[CflViolated] CFL violated for VarCoefGraphHeat steps (")
    passing = float(text.rsplit("tau <= ", 1)[1].split(" passes")[0])
    assert np.isfinite(h.evolve(passing, 1, f0)).all()
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]"):
        h.evolve(passing * 1.001, 1, f0)
    return passing


def test_var_coef_step_size_tests():
    g = Graph.path(4)
    ones = VarCoefGraphHeat(g, np.ones(4), rho_bar=4.0)
    # tau * rho_bar * max(a)^2 = 4 > 1/2 with one step; 8 steps give exactly 1/2.
    raises("CflViolated", VAR_COEF_CFL.format("1.000e0", "1.250e-1"), ones.evolve, 1.0, 1, [1.0, 0, 0, 0])
    assert np.isfinite(ones.evolve(1.0, 8, [1.0, 0, 0, 0])).all()
    # tau = 0.05, rho_bar = 8, max(a) = 1.5: 0.05 * 8 * 1.5^2 = 0.9 > 1/2, though the
    # conductivities times the path's row sums (at most 4.3) stay far below 1 / tau.
    wide = VarCoefGraphHeat(g, np.array([1.5, 1.0, 1.0, 1.0]), rho_bar=8.0)
    raises("CflViolated", VAR_COEF_CFL.format("5.000e-2", "2.777e-2"), wide.evolve, 0.05, 1, [1.0, 0, 0, 0])
    assert passing_tau(wide, 0.05) == 2.777e-2
    # Small conductivities pass the first bound up to tau = 1250 while the step is unstable beyond
    # tau ~ 59: the second (tau times the row-sum bound of A^1/2 L A^1/2 <= 2) refuses it, and
    # names a step near 2 / rho_a = 2 / (4 * 0.01) = 50 that passes both.
    small = VarCoefGraphHeat(g, np.full(4, 0.01), rho_bar=4.0)
    assert 49.9 <= passing_tau(small, 100.0) <= 50.0
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] CFL violated for VarCoefGraphHeat steps .*: "
                                            r"tau = 1\.000e3 \(tau <= "):
        small.evolve_batched(1000.0, 1, np.ones((4, 2)))
    f0 = np.array([1.0, -1.0, 2.0, 0.5])
    out = small.evolve(49.0 * 50, 50, f0)
    assert np.linalg.norm(out) <= np.linalg.norm(f0)


@pytest.mark.parametrize("cls, limit, t_over", [(GraphHeat, 2.0, 2.2), (GraphHeat4th, 2.785, 2.8),
                                                 (GraphHeat6, 3.553, 3.6)],
                         ids=["GraphHeat", "GraphHeat4th", "GraphHeat6"])
def test_steps_beyond_the_stability_limit_are_refused(cls, limit, t_over):
    # rho_bar = 4 (the path's Gershgorin bound) and 4 steps: tau * rho_bar = t.
    g = Graph.path(4)
    h = cls(graph=g, rho_bar=4.0)
    f0 = np.array([1.0, -2.0, 0.5, 3.0])
    name = cls.__name__
    text = (f"{name}: tau * rho_bar = {t_over:g} exceeds the stability limit {limit:g} "
            f"(tau = {t_over / 4:g}, rho_bar = 4); use more steps")
    raises("CflViolated", text, h.evolve, t_over, 4, f0)
    raises("CflViolated", text, h.evolve_batched, t_over, 4, np.tile(f0[:, None], (1, 3)))
    # At the limit the steps are taken, and the exact flow (a contraction) is followed
    # the more closely the more steps.
    ref = sl.expm(-limit * Laplacian.combinatorial(g).to_dense()) @ f0
    assert np.abs(h.evolve(limit, 4, f0) - ref).max() < np.abs(f0).max()
    assert np.abs(h.evolve(limit, 64, f0) - ref).max() < 1e-2


def test_the_bound_is_the_callers():
    # Ten steps of tau = 0.1 with rho_bar = 38 are refused (tau * rho_bar = 3.8 would give an
    # error of 3.3); a rho_bar below the operator's spectral radius
    # (here 1 against 28.5) lets the same steps through, as the docstrings say: the mode
    # (1, -2, 1) of eigenvalue 28.5 grows by (1 - 2.85)^10, about 470.
    g = Graph.from_edges(3, np.array([(0, 1, 9.5), (1, 2, 9.5)]))
    lap = Laplacian.combinatorial(g)
    f0 = np.array([1.0, -2.0, 1.0])
    assert lap.spectral_bound == 38.0
    raises("CflViolated", f"GraphHeat: tau * rho_bar = {0.1 * 38.0!r} exceeds the stability limit 2 (tau = 0.1, "
           "rho_bar = 38); use more steps", GraphHeat(g, rho_bar=lap.spectral_bound).evolve, 1.0, 10, f0)
    grown = GraphHeat(g, rho_bar=1.0).evolve(1.0, 10, f0)
    np.testing.assert_allclose(grown, 1.85**10 * f0, rtol=1e-12)


# ---- errors --------------------------------------------------------------------------------------

def test_constructor_errors_in_order():
    g, lap = Graph.path(4), Laplacian.combinatorial(Graph.path(4))
    for bad in (0.0, -0.0, -1.0, np.nan, np.inf):
        raises("OutOfDomain", "rho_bar must be finite and > 0", GraphHeat, g, rho_bar=bad, dtype="F32")
        raises("OutOfDomain", "rho_bar must be finite and > 0", GraphHeat4th, rho_bar=bad)
        raises("OutOfDomain", "rho_bar must be finite and > 0", VarCoefGraphHeat, g, [0.0] * 4, rho_bar=bad,
               dtype="x")
    for cls in (GraphHeat, VarCoefGraphHeat):
        with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] dtype 'F64' is not supported"):
            cls(g, [1.0] * 4, rho_bar=1.0, dtype="F64") if cls is VarCoefGraphHeat else cls(g, rho_bar=1.0, dtype="F64")
    raises("OutOfDomain", "GraphHeat requires graph= or laplacian=", GraphHeat, rho_bar=1.0)
    raises("OutOfDomain", "graph must be a GraphPath, Graph, or Laplacian", GraphHeat, 5, rho_bar=1.0)
    assert GraphHeat(5, lap, rho_bar=1.0).evolve(0.0, 1, [1, 2, 3, 4]).tolist() == [1, 2, 3, 4]
    for cls in (GraphHeat4th, GraphHeat6):
        raises("OutOfDomain", "provide either graph= or laplacian=", cls, rho_bar=1.0)
        with pytest.raises(TypeError, match="argument 'graph'"):
            cls(graph=GraphPath(4), rho_bar=1.0)
        with pytest.raises(TypeError, match="argument 'laplacian'"):
            cls(g, rho_bar=1.0)
    with pytest.raises(TypeError, match="argument 'graph'"):
        VarCoefGraphHeat(GraphPath(4), [1.0] * 4, rho_bar=1.0)
    with pytest.raises(TypeError, match="argument 'dtype'"):
        GraphHeat(g, rho_bar=1.0, dtype=32)
    # The refusals of a name the node where it fails, or both lengths; the length comes first.
    for a, node in (([1.0, 0.0, 1.0, 1.0], 1), ([1.0, 1.0, 1.0, -2.0], 3), ([1.0, 1.0, np.nan, 1.0], 2),
                    ([np.inf] * 4, 0)):
        raises("OutOfDomain", f"a must be finite and > 0 at every node; it is not at node {node}", VarCoefGraphHeat,
               g, a, rho_bar=1.0)
    raises("OutOfDomain", "a has 3 values; the graph has 4 nodes", VarCoefGraphHeat, g, [-1.0] * 3, rho_bar=1.0)
    raises("OutOfDomain", "a has 1 value; the graph has 4 nodes", VarCoefGraphHeat, g, [1.0], rho_bar=1.0)
    raises("OutOfDomain", "a must be at least 1e-12 * max(a) at every node; it is not at node 2", VarCoefGraphHeat,
           g, [1.0, 1.0, 1e-13, 1.0], rho_bar=1.0)
    VarCoefGraphHeat(g, [1.0, 1e-12, 1.0, 1.0], rho_bar=1.0)
    with pytest.raises(TypeError, match="^a must be a numpy.ndarray"):
        VarCoefGraphHeat(g, "1234", rho_bar=1.0)


def evolving_instances():
    g = Graph.path(4)
    return [GraphHeat(g, rho_bar=1.0), GraphHeat4th(graph=g, rho_bar=1.0), GraphHeat6(graph=g, rho_bar=1.0),
            VarCoefGraphHeat(g, np.ones(4), rho_bar=1.0), StrangGraph.from_path(g)]


@pytest.mark.parametrize("h", evolving_instances(), ids=lambda h: type(h).__name__)
def test_evolve_argument_errors_in_order(h):
    strang = isinstance(h, StrangGraph)
    for t in (-1e-300, np.nan, np.inf):
        raises("OutOfDomain", "t_final must be finite and >= 0", h.evolve, t, 0, "not a signal")
    raises("OutOfDomain", "n_steps must be >= 1", h.evolve, 1.0, 0, "not a signal")
    for n in (-1, 2**32):
        with pytest.raises(OverflowError):
            h.evolve(1.0, n, np.zeros(4))
    with pytest.raises(TypeError, match="argument 'n_steps'"):
        h.evolve(1.0, 1.5, np.zeros(4))
    with pytest.raises(TypeError, match="argument 't_final'"):
        h.evolve("1", 1, np.zeros(4))
    text = "f0 must be a numpy.ndarray[float64] or a sequence of 4 floats (one per node)"
    for f0, given in (("1234", "; got str"), ({1: 2}, "; got dict"), ([1.0, "x", 2.0, 3.0], ""),
                      (np.zeros((4, 1)), " (got an array of shape (4, 1), which is not one-dimensional)")):
        with pytest.raises(TypeError) as e:
            h.evolve(1.0, 1, f0)
        assert str(e.value) == text + given
    raises("GridMismatch", "f0 length 5, expected 4" if strang else "f0 has 5 values; the graph has 4 nodes",
           h.evolve, 1.0, 1, np.zeros(5))
    f0 = np.array([1.0, -0.0, 2.5, 3.0])
    for t in (0.0, -0.0):
        np.testing.assert_array_equal(h.evolve(t, 3, f0), f0)
    raises("NanInf", "all values must be finite (no NaN/Inf): NaN", h.evolve, 1.0, 2, [1.0, np.nan, 0.0, 0.0])


@pytest.mark.parametrize("h", [h for h in evolving_instances() if not isinstance(h, StrangGraph)],
                         ids=lambda h: type(h).__name__)
def test_evolve_batched_argument_errors_in_order(h):
    var_coef = isinstance(h, VarCoefGraphHeat)
    raises("OutOfDomain", "t_final must be finite and >= 0", h.evolve_batched, np.nan, 0, np.zeros((3, 0)))
    raises("OutOfDomain", "n_steps must be >= 1", h.evolve_batched, 1.0, 0, np.zeros((3, 0)))
    for f0 in ([[1.0]] * 4, np.zeros((4, 2), dtype=np.float32)):
        with pytest.raises(TypeError, match="argument 'f0'"):
            h.evolve_batched(1.0, 1, f0)
    if var_coef:
        with pytest.raises(TypeError, match="argument 'f0'"):
            h.evolve_batched(1.0, 1, np.zeros(4))
    else:
        two_d = "f0 must be 2-D, of shape (N, C) with N = 4; it is "
        raises("GridMismatch", two_d + "1-D", h.evolve_batched, 1.0, 1, np.zeros(4))
        raises("GridMismatch", two_d + "3-D", h.evolve_batched, 1.0, 1, np.zeros((4, 1, 1)))
    raises("GridMismatch", "f0 has 5 rows; the graph has N = 4 nodes", h.evolve_batched, 1.0, 1, np.zeros((5, 2)))
    raises("OutOfDomain", "f0 has no columns; it needs at least 1", h.evolve_batched, 1.0, 1, np.zeros((4, 0)))
    f = np.ones((4, 3))
    f[2, 1] = np.inf
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] all values must be finite \(no NaN/Inf\): "):
        h.evolve_batched(0.1, 1, f)


def test_single_precision_instances():
    g = Graph.path(4)
    msg = 'evolve_batched requires dtype="f64"; use evolve() per channel for f32'
    for h in (GraphHeat(g, rho_bar=1.0, dtype="f32"), VarCoefGraphHeat(g, np.ones(4), rho_bar=1.0, dtype="f32")):
        raises("OutOfDomain", msg, h.evolve_batched, np.nan, 0, np.ones((4, 2)))
        raises("NanInf", "t must be finite and >= 0: inf", h.evolve, 1e39, 1000, np.ones(4))
        f0 = np.array([1.0, 0.1, 0.2, 0.3])
        np.testing.assert_array_equal(h.evolve(0.0, 1, f0), f0.astype(np.float32))
        out = h.evolve(0.5, 40, f0)
        assert out.dtype == np.float32
    # Conductivities and rho_bar are narrowed before the kernel checks them.
    raises("NanInf", "a must be finite at every node: inf",
           VarCoefGraphHeat(g, [1e39] * 4, rho_bar=1.0, dtype="f32").evolve, 1.0, 1, np.ones(4))
    raises("NanInf", "rho_bar must be finite and > 0: inf",
           VarCoefGraphHeat(g, [1.0] * 4, rho_bar=1e39, dtype="f32").evolve, 1.0, 1, np.ones(4))


def test_zero_node_operators():
    lap = Laplacian.from_csr(np.array([0], np.int64), np.array([], np.int32), np.array([]), 0)
    for h in (GraphHeat(lap, rho_bar=1.0), GraphHeat(laplacian=lap, rho_bar=1.0),
              GraphHeat4th(lap, rho_bar=1.0), GraphHeat6(lap, rho_bar=1.0)):
        out = h.evolve(1.0, 3, [])
        assert out.shape == (0,)
        raises("GridMismatch", "f0 has 1 value; the graph has 0 nodes", h.evolve, 1.0, 3, [1.0])
        raises("OutOfDomain", "the block has N = 0 rows; an evolution needs at least 1", h.evolve_batched, 1.0, 3, np.zeros((0, 2)))
    assert GraphHeat(laplacian=lap, rho_bar=1.0, dtype="f32").evolve(1.0, 3, []).dtype == np.float32


def test_strang_factories():
    raises("OutOfDomain", "graph has 1 node; from_path needs at least 2", StrangGraph.from_path, Graph.path(1))
    raises("OutOfDomain", "graph has 3 nodes; from_cycle needs at least 4", StrangGraph.from_cycle, Graph.cycle(3))
    raises("OutOfDomain", "graph has 5 nodes; from_cycle needs an even count (an odd cycle has no two-colouring)",
           StrangGraph.from_cycle, Graph.cycle(5))
    with pytest.raises(TypeError, match="argument 'graph'"):
        StrangGraph.from_path(GraphPath(4))
    with pytest.raises(TypeError):
        StrangGraph()
    # Two nodes: B is empty, so a step is the order-2 step of the single edge (A(tau/2) twice).
    tau, f0 = 0.4, np.array([1.0, 0.0])
    l = np.array([[1.0, -1.0], [-1.0, 1.0]])
    half = np.eye(2) - tau / 2 * l + 0.5 * (tau / 2) ** 2 * l @ l
    np.testing.assert_allclose(StrangGraph.from_path(Graph.path(2)).evolve(tau, 1, f0), half @ half @ f0,
                               rtol=0, atol=1e-16)
    # No edges: both Laplacians are zero.
    f0 = np.array([1.0, -2.0, 3.0])
    np.testing.assert_array_equal(StrangGraph.from_path(Graph.from_edges(3, [])).evolve(5.0, 3, f0), f0)


def test_docstrings_accessors_and_repr():
    assert StrangGraph.__doc__.startswith("Palindromic Strang split for graph heat Chernoff kernels")
    assert "weights are not used" in StrangGraph.__doc__
    assert GraphHeat6(graph=Graph.cycle(7), rho_bar=1.0).n_nodes == 7
    s = StrangGraph.from_cycle(Graph.cycle(6))
    assert (s.order(), s.n_nodes, repr(s)) == (2, 6, "StrangGraph(n_nodes=6, order=2)")
