"""Variable-coefficient Magnus steps: VarCoefMagnusGraph for du/dt = -sqrt(a(t)) L(t) sqrt(a(t)) u.

References: MagnusGraphHeat for a = 1 (the same step up to one unit in the commutator
constant), a tight scipy.integrate.solve_ivp (DOP853) solution for the convergence order,
and numpy maxima for compute_rho_bar."""
import numpy as np
import pytest
import scipy.integrate as si

from quorvane import Graph, MagnusGraphHeat, QuorvaneError, VarCoefMagnusGraph
from magnus_reference import C1, C2, Boom, Recorder, boom, raises, ring_csr, ring_graph, ring_laplacian

N = 10
F0 = np.cos(1.3 * np.arange(N)) + 0.25


def weights(n, t):
    """a_i(t) = 1 + 0.4 sin(2t + i): positive, oscillating, max below 1.4."""
    return 1.0 + 0.4 * np.sin(2.0 * t + np.arange(n))


def kernel(lap=None, a=None, n=N, rho=6.0, a_sup=np.sqrt(1.4), **kw):
    return VarCoefMagnusGraph(n, lap_at_t=lap or (lambda t: ring_laplacian(n, t)),
                              a_at_t=a or (lambda t: weights(n, t)), rho_bar_max=rho, a_sup_max=a_sup, **kw)


class Log:
    """Records ('L', t) and ('a', t) calls of a pair of callables in call order."""

    def __init__(self, n):
        self.calls = []
        self.n = n

    def lap(self, t):
        self.calls.append(("L", t))
        return ring_laplacian(self.n, t)

    def a(self, t):
        self.calls.append(("a", t))
        return weights(self.n, t)


# ---- accuracy --------------------------------------------------------------------------------------

def test_unit_coefficients_agree_with_magnus_graph_heat():
    ones = kernel(a=lambda t: np.ones(N), a_sup=1.0)
    plain = MagnusGraphHeat(ring_graph(N, 0.0), lap_at_t=lambda t: ring_laplacian(N, t), rho_bar_max=6.0)
    got, want = ones.evolve(1.3, 20, F0), plain.evolve(1.3, 20, F0)
    # Only the commutator constants differ, by one unit in the last place.
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)


def test_error_falls_by_sixteen_per_halving_of_tau():
    def rhs(t, u):
        s = np.sqrt(weights(N, t))
        return -(s * (ring_csr(N, t) @ (s * u)))

    ref = si.solve_ivp(rhs, (0.0, 1.0), F0, method="DOP853", rtol=1e-13, atol=1e-15).y[:, -1]
    k = kernel()
    errs = [np.abs(k.evolve(1.0, m, F0) - ref).max() for m in (16, 32, 64, 128)]
    ratios = [errs[i] / errs[i + 1] for i in range(3)]
    assert errs[-1] > 1e-11  # well above the reference's own error
    for r in ratios:
        assert 14.0 < r < 19.0, (errs, ratios)


def test_time_independent_problem_is_power_of_taylor_polynomial():
    lap = ring_csr(N, 0.3).toarray()
    a = weights(N, 0.3)
    s = np.diag(np.sqrt(a))
    m = -0.05 * (s @ lap @ s)
    step = np.eye(N)
    term = np.eye(N)
    for j in range(1, 5):
        term = term @ m / j
        step = step + term
    want = np.linalg.matrix_power(step, 8) @ F0
    got = kernel(lap=lambda t: ring_laplacian(N, 0.3), a=lambda t: a).evolve(0.4, 8, F0)
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-14)


# ---- sample times, start time, batched lock step -----------------------------------------------

def test_evolve_samples_laplacians_then_coefficients_at_shifted_gauss_points():
    log = Log(N)
    k = kernel(lap=log.lap, a=log.a)
    k.evolve(0.6, 4, F0, t_start=2.5)
    tau = 0.6 / 4
    want = []
    for j in range(4):
        t_k = float(j) * tau + 2.5
        times = (C1 * tau + t_k, t_k + C2 * tau)
        want += [("L", times[0]), ("L", times[1]), ("a", times[0]), ("a", times[1])]
    assert log.calls == want


def test_stitched_evolutions_equal_one_evolution():
    # tau = 1/16 and every start time are exact in binary: both runs use the same samples.
    k = kernel()
    half = k.evolve(0.5, 8, F0)
    stitched = k.evolve(0.5, 8, half, t_start=0.5)
    assert np.array_equal(stitched, k.evolve(1.0, 16, F0))


def test_zero_time_returns_f0_after_four_samples_per_step():
    log = Log(N)
    out = kernel(lap=log.lap, a=log.a).evolve(0.0, 3, F0, t_start=-1.0)
    assert np.array_equal(out, F0)
    assert log.calls == [(w, -1.0) for _ in range(3) for w in "LLaa"]


@pytest.mark.parametrize("columns", [1, 3, 9])
def test_batched_columns_equal_evolve_bit_for_bit_with_the_same_samples(columns):
    f0 = np.sin(0.37 * np.arange(N * columns)).reshape(N, columns, order="F")
    single_log = Log(N)
    single = kernel(lap=single_log.lap, a=single_log.a)
    want = np.column_stack([single.evolve(0.9, 6, f0[:, c].copy()) for c in range(columns)])
    log = Log(N)
    got = kernel(lap=log.lap, a=log.a).evolve_batched(0.9, 6, f0)
    assert got.shape == (N, columns)
    assert np.array_equal(got, want)
    assert log.calls == single_log.calls[: 4 * 6]


# ---- compute_rho_bar --------------------------------------------------------------------------------

def test_compute_rho_bar_takes_maxima_over_the_sample_points():
    lap_rec = Recorder(lambda t: ring_laplacian(N, t))
    a_rec = Recorder(lambda t: weights(N, t))
    rho, a_sup = VarCoefMagnusGraph.compute_rho_bar(lap_rec, a_rec, 0.2, 1.4, N, n_samples=7)
    times = [(i / 7) * (1.4 - 0.2) + 0.2 for i in range(7)]
    assert lap_rec.times == times and a_rec.times == times
    gersh = [np.abs(ring_csr(N, t).toarray()).sum(axis=1).max() for t in times]
    assert rho == pytest.approx(max(gersh), rel=1e-15)
    assert a_sup == np.sqrt(max(weights(N, t).max() for t in times))
    # The pair is accepted by the constructor as it stands.
    VarCoefMagnusGraph(N, lap_at_t=len, a_at_t=len, rho_bar_max=rho, a_sup_max=a_sup)


def test_compute_rho_bar_single_sample_and_nan_entries():
    lap_rec = Recorder(lambda t: Graph.path(3))
    rho, a_sup = VarCoefMagnusGraph.compute_rho_bar(lap_rec, lambda t: [np.nan, 2.25, 1.0], 5.0, -3.0, 3,
                                                     n_samples=1)
    assert lap_rec.times == [5.0]
    assert (rho, a_sup) == (4.0, 1.5)  # path graph: degree-2 row, |−1| + 2 + |−1|


@pytest.mark.parametrize("which", ["lap_at_t", "a_at_t"])
def test_compute_rho_bar_passes_on_the_callables_exceptions(which):
    lap = boom if which == "lap_at_t" else (lambda t: Graph.path(4))
    a = boom if which == "a_at_t" else (lambda t: np.ones(4))
    with pytest.raises(Boom, match="nothing at 0.0"):
        VarCoefMagnusGraph.compute_rho_bar(lap, a, 0.0, 1.0, 4)


def test_compute_rho_bar_checks_samples_and_arguments():
    raises("OutOfDomain", "a_at_t returned 1 value; it must return one per node, 4",
           VarCoefMagnusGraph.compute_rho_bar, lambda t: Graph.path(4), lambda t: [1.0], 0.0, 1.0, 4)
    raises("OutOfDomain", "lap_at_t returned a Laplacian of 5 nodes; the graph has 4",
           VarCoefMagnusGraph.compute_rho_bar, lambda t: Graph.path(5), lambda t: np.ones(4), 0.0, 1.0, 4)
    raises("OutOfDomain", "n_nodes must be >= 1", VarCoefMagnusGraph.compute_rho_bar, len, len, 0.0, 1.0, 0)
    raises("OutOfDomain", "n_samples must be >= 1", VarCoefMagnusGraph.compute_rho_bar, len, len, 0.0, 1.0, 3,
           n_samples=0)


# ---- callbacks and samples --------------------------------------------------------------------------

def evolve_call(method, k, n=N):
    if method == "evolve":
        return lambda: k.evolve(1.0, 8, np.ones(n))
    return lambda: k.evolve_batched(1.0, 8, np.ones((n, 2)))


@pytest.mark.parametrize("method", ["evolve", "evolve_batched"])
@pytest.mark.parametrize("which", ["lap_at_t", "a_at_t"])
def test_raising_callable_fails_the_call_with_its_own_exception(method, which):
    k = kernel(lap=boom if which == "lap_at_t" else None, a=boom if which == "a_at_t" else None)
    with pytest.raises(Boom):
        evolve_call(method, k)()


@pytest.mark.parametrize("method", ["evolve", "evolve_batched"])
@pytest.mark.parametrize("result, name", [("abc", "str"), (None, "NoneType"), (3.0, "float")])
def test_coefficients_that_are_not_float_sequences_are_a_type_error(method, result, name):
    k = kernel(a=lambda t: result)
    with pytest.raises(TypeError) as e:
        evolve_call(method, k)()
    assert str(e.value) == f"a_at_t must return a sequence of floats, not {name}"


@pytest.mark.parametrize("method", ["evolve", "evolve_batched"])
@pytest.mark.parametrize("a, kind, text", [
    (np.ones(N - 1), "OutOfDomain", f"a_at_t returned {N - 1} values; it must return one per node, {N}"),
    (np.r_[np.ones(N - 1), 0.0], "OutOfDomain", "a_at_t returned a weight 0; every weight must be finite and > 0"),
    (np.r_[-2.0, np.ones(N - 1)], "OutOfDomain", "a_at_t returned a weight -2; every weight must be finite and > 0"),
    (np.r_[np.ones(N - 1), np.nan], "NanInf", "a_at_t returned a weight NaN; every weight must be finite and > 0"),
], ids=["short", "zero", "negative", "nan"])
def test_coefficient_checks(method, a, kind, text):
    raises(kind, text, evolve_call(method, kernel(a=lambda t: a)))


def test_laplacian_with_another_node_count_is_refused():
    k = kernel(lap=lambda t: Graph.path(N + 1))
    for method in ("evolve", "evolve_batched"):
        raises("OutOfDomain", f"lap_at_t returned a Laplacian of {N + 1} nodes; the graph has {N}",
               evolve_call(method, k))


def test_radius_violation_reports_scaled_bound_before_any_sample():
    log = Log(3)
    k = VarCoefMagnusGraph(3, lap_at_t=log.lap, a_at_t=log.a, rho_bar_max=2.0, a_sup_max=1.5)
    text = ("Magnus convergence radius violated: tau = 5.000e-1 times the bound on the spectral radius 4.500e0 is "
            "2.250e0 >= pi/2 (tau <= 3.490e-1 passes: more steps, or a tighter bound)")
    raises("OutOfDomain", text, k.evolve, 1.0, 2, np.ones(3))
    raises("OutOfDomain", text, k.evolve_batched, 1.0, 2, np.ones((3, 2)))
    assert log.calls == []
    free = VarCoefMagnusGraph(3, lap_at_t=lambda t: Graph.path(3),
                              a_at_t=lambda t: np.ones(3), rho_bar_max=2.0, a_sup_max=1.5,
                              convergence_check=False)
    assert np.isfinite(free.evolve(1.0, 2, np.ones(3))).all()


# ---- construction and arguments ---------------------------------------------------------------------

@pytest.mark.parametrize("n, rho, a_sup, text", [
    (0, float("nan"), 0.0, "n_nodes must be >= 1"),
    (3, 0.0, float("nan"), "rho_bar_max must be finite and > 0"),
    (3, float("inf"), 1.0, "rho_bar_max must be finite and > 0"),
    (3, 1.0, 0.0, "a_sup_max must be > 0 and finite"),
    (3, 1.0, float("inf"), "a_sup_max must be > 0 and finite"),
], ids=["nodes-first", "rho-before-a", "rho-inf", "a-zero", "a-inf"])
def test_construction_checks_in_order(n, rho, a_sup, text):
    raises("OutOfDomain", text, VarCoefMagnusGraph, n, lap_at_t=len, a_at_t=len, rho_bar_max=rho, a_sup_max=a_sup)


def test_argument_checks():
    k = kernel()
    raises("OutOfDomain", "t_final must be finite and >= 0", k.evolve, float("nan"), 1, F0)
    raises("OutOfDomain", "n_steps must be >= 1", k.evolve, 1.0, 0, F0, t_start=float("nan"))
    raises("OutOfDomain", "t_start must be finite", k.evolve, 1.0, 1, F0, t_start=float("inf"))
    raises("GridMismatch", f"f0 has 3 values; the graph has {N} nodes", k.evolve, 1.0, 1, [1.0, 2.0, 3.0])
    raises("GridMismatch", f"f0 has 3 rows; the graph has N = {N} nodes", k.evolve_batched, 1.0, 1, np.ones((3, 2)))
    with pytest.raises(OverflowError):
        VarCoefMagnusGraph(-1, lap_at_t=len, a_at_t=len, rho_bar_max=1.0, a_sup_max=1.0)
    with pytest.raises(TypeError, match="positional"):
        k.evolve(1.0, 1, F0, 0.5)  # t_start is keyword-only
    assert k.n_nodes == N


@pytest.mark.parametrize("method", ["evolve", "evolve_batched"])
def test_overflowing_evolution_fails_with_nan_inf(method):
    k = kernel(convergence_check=False)
    big = np.full(N, 1e300) * np.sign(F0)
    arg = big if method == "evolve" else big[:, None]
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite input\)"):
        getattr(k, method)(1e3, 1, arg)
