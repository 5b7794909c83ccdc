"""ObstacleChernoff and ObstacleGammaV8: the projection holds after every evolution, the
plain variants equal Heat1D and Strang1D bit for bit when the obstacle never binds, the
long-time limit of the obstacle problem, the construction and adjoint contracts, and the
inactive-set second difference."""
import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt, gaussian
from quorvane import Heat1D, ObstacleChernoff, ObstacleGammaV8, QuorvaneError, Strang1D


N = 64
X = np.linspace(0.0, 1.0, N)
U0 = np.sin(6.0 * X) + 0.2 * np.cos(17.0 * X * X)
FLOOR = 0.3 * np.cos(4.0 * X) - 0.1  # binds where U0 dips below it

# The four variants: (b, c) selects Diffusion or Strang, level or array the obstacle.
VARIANTS = [
    ("diffusion-level", {"level": 0.1}),
    ("diffusion-array", {"obstacle_array": FLOOR}),
    ("strang-level", {"b": 0.8, "c": -0.5, "level": 0.1}),
    ("strang-array", {"b": -0.4, "c": 0.3, "obstacle_array": FLOOR}),
]
IDS = [v[0] for v in VARIANTS]
KW = [v[1] for v in VARIANTS]


def floor_of(kw):
    return kw["obstacle_array"] if "obstacle_array" in kw else np.full(N, kw["level"])


@pytest.mark.parametrize("kw", KW, ids=IDS)
def test_every_value_stays_on_or_above_the_obstacle(kw):
    state = ObstacleChernoff(0.0, 1.0, N, U0, a=0.7, **kw)
    assert (U0 < floor_of(kw)).any()  # the projection has work to do
    for t, steps in [(0.01, 3), (0.2, 40), (0.0, 1)]:
        out = state.evolve(t, steps)
        assert (out >= floor_of(kw)).all()
        np.testing.assert_array_equal(out, state.values())
    assert state.order() == 1
    assert len(state) == N


def test_projection_holds_on_a_grid_the_step_splits_over_threads():
    n = 40001
    x = np.linspace(0.0, 1.0, n)
    state = ObstacleChernoff(0.0, 1.0, n, np.sin(40.0 * x), level=0.25)
    out = state.evolve(1e-4, 3)
    assert (out >= 0.25).all()
    assert (out > 0.5).any()


@pytest.mark.parametrize("kw", [{}, {"b": 0.3}, {"c": -1.0}], ids=["diffusion", "drift", "reaction"])
def test_a_level_above_the_data_gives_exactly_the_level(kw):
    state = ObstacleChernoff(0.0, 1.0, N, U0, level=5.0, **kw)
    assert np.all(state.evolve(0.05, 4) == 5.0)


@pytest.mark.parametrize("steps", [1, 2, 17])
@pytest.mark.parametrize("n", [N, 20001], ids=["serial", "threaded"])
def test_diffusion_variant_without_contact_is_heat1d(steps, n):
    # Zero drift and reaction, in any sign of zero, select the diffusion step; on the
    # large grid the steps are spread over worker threads.
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(6.0 * x) + 0.2 * np.cos(17.0 * x * x)
    for kw in ({}, {"b": 0.0, "c": -0.0}):
        state = ObstacleChernoff(0.0, 1.0, n, u0, level=-100.0, **kw)
        ref = Heat1D(0.0, 1.0, n, u0)
        ref.evolve(0.03, steps)
        np.testing.assert_array_equal(state.evolve(0.03, steps), ref.values())


@pytest.mark.parametrize("n", [N, 20001], ids=["serial", "threaded"])
def test_strang_variant_without_contact_is_strang1d(n):
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(6.0 * x) + 0.2 * np.cos(17.0 * x * x)
    state = ObstacleChernoff(0.0, 1.0, n, u0, b=0.7, level=-100.0)
    ref = Strang1D(0.0, 1.0, n, u0, b=0.7)
    ref.evolve(0.05, 9)
    np.testing.assert_array_equal(state.evolve(0.05, 9), ref.values())


def test_a_tiny_drift_selects_the_split_step():
    # b = 1e-300 moves nothing, yet it selects the Strang split, whose two half diffusion
    # steps differ from one full step.
    split = ObstacleChernoff(0.0, 1.0, N, U0, b=1e-300, level=-100.0).evolve(0.03, 5)
    plain = ObstacleChernoff(0.0, 1.0, N, U0, level=-100.0).evolve(0.03, 5)
    ref = Strang1D(0.0, 1.0, N, U0, b=1e-300)
    ref.evolve(0.03, 5)
    np.testing.assert_array_equal(split, ref.values())
    assert not np.array_equal(split, plain)


def test_diffusion_coefficient_scales_time():
    # Far below the data the obstacle never binds: cos(pi x) decays as exp(-a pi^2 t).
    n = 201
    x = np.linspace(0.0, 1.0, n)
    for a in (0.25, 2.0, 5e-324):
        out = ObstacleChernoff(0.0, 1.0, n, np.cos(np.pi * x), a=a, level=-10.0).evolve(0.05, 50)
        np.testing.assert_allclose(out, np.exp(-a * np.pi**2 * 0.05) * np.cos(np.pi * x), rtol=0, atol=2e-5)


def test_long_time_limit_is_the_top_of_the_obstacle():
    # With reflecting ends the stationary obstacle problem has u'' = 0 and u' = 0 off the
    # contact set, so u is the constant max g once the flow has pushed the data up to the
    # peak of a concave obstacle (max g = 0.5 at the node x = 0.5).
    n = 101
    x = np.linspace(0.0, 1.0, n)
    g = 0.5 - 4.0 * (x - 0.5) ** 2
    state = ObstacleChernoff(0.0, 1.0, n, np.maximum(g, 0.0), obstacle_array=g)
    for _ in range(4):
        out = state.evolve(1.0, 200)
    assert (out >= g).all()
    assert np.abs(out - 0.5).max() < 1e-3


def test_returned_array_is_a_copy():
    state = ObstacleChernoff(0.0, 1.0, N, U0, level=0.0)
    out = state.evolve(0.01, 2)
    out[:] = -7.0
    assert (state.values() >= 0.0).all()
    values = state.values()
    values[:] = -7.0
    assert (state.values() >= 0.0).all()


def test_evolve_checks_steps_before_time_and_keeps_the_state():
    state = ObstacleChernoff(0.0, 1.0, N, U0, level=0.0)
    before = state.values()
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] n_steps must be >= 1$"):
        state.evolve(float("nan"), 0)
    for t in (-1.0, float("nan"), float("inf")):
        with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] t must be finite and >= 0$"):
            state.evolve(t, 3)
    np.testing.assert_array_equal(state.values(), before)


def test_non_finite_result_is_refused_and_keeps_the_state():
    big = np.where(np.arange(N) % 2 == 0, 1.5e308, -1.5e308)
    state = ObstacleChernoff(0.0, 1.0, N, big, level=0.0)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): (NaN|inf|-inf)$"):
        state.evolve(1e-3, 1)
    np.testing.assert_array_equal(state.values(), big)


@pytest.mark.parametrize("kw", [{"level": 0.0}, {"b": 0.5, "level": 0.0}], ids=["diffusion", "strang"])
def test_sigint_stops_the_evolution_and_keeps_the_values(kw):
    m = 4001
    state = ObstacleChernoff(0.0, 1.0, m, gaussian(m), **kw)
    before = state.values()
    assert_prompt_interrupt(lambda: state.evolve(1.0, 10**6))
    np.testing.assert_array_equal(state.values(), before)


NAN, INF = float("nan"), float("inf")
# Each row breaks one check and every check after it (a, b, c, grid, length, obstacle),
# so the row's message shows that its check runs first.
CONSTRUCTION = [
    # a is one number: an array in its place is refused in our words, naming a.
    ((0.0, 1.0, N, "abc"), {"a": np.ones(N)}, TypeError, rf"argument 'a': must be real number, not ndarray of shape \({N},\)"),
    ((0.0, 1.0, N, "abc"), {"a": NAN}, TypeError,
     rf"u0 must be a numpy\.ndarray\[float64\] or a sequence of n = {N} floats \(one per node\); got str"),
    ((NAN, 1.0, 3, np.array([1.0, NAN])), {"a": 0.0}, QuorvaneError, r"\[NanInf\] u0 contains NaN or Inf: NaN"),
    ((NAN, 1.0, 3, U0[:3]), {"a": 0.0, "b": INF}, QuorvaneError, r"\[OutOfDomain\] a must be finite and > 0"),
    ((NAN, 1.0, 3, U0[:3]), {"a": -1.0}, QuorvaneError, r"\[OutOfDomain\] a must be finite and > 0"),
    ((NAN, 1.0, 3, U0[:3]), {"a": NAN}, QuorvaneError, r"\[OutOfDomain\] a must be finite and > 0"),
    ((NAN, 1.0, 3, U0[:3]), {"b": INF, "c": NAN}, QuorvaneError, r"\[OutOfDomain\] b must be finite"),
    ((NAN, 1.0, 3, U0[:3]), {"c": NAN}, QuorvaneError, r"\[OutOfDomain\] c must be finite"),
    ((NAN, INF, 3, U0[:3]), {}, QuorvaneError, r"\[NanInf\] xmin must be finite: NaN"),
    ((0.0, -INF, 3, U0[:3]), {}, QuorvaneError, r"\[NanInf\] xmax must be finite: -inf"),
    ((1.0, 1.0, 3, U0[:3]), {}, QuorvaneError, r"\[GridMismatch\] xmin must be < xmax"),
    ((0.0, 1.0, 3, U0[:3]), {}, QuorvaneError, r"\[GridMismatch\] n = 3; the grid needs at least 4 nodes"),
    ((0.0, 1.0, N, np.ones(N + 1)), {"level": NAN}, QuorvaneError,
     rf"\[GridMismatch\] u0 has {N + 1} values; the grid has n = {N} nodes"),
    ((0.0, 1.0, N, U0), {"obstacle_array": "abc"}, QuorvaneError,
     rf"\[OutOfDomain\] obstacle_array must be a numpy\.ndarray\[float64\] or a sequence of n = {N} floats \(one per "
     r"node\)$"),
    ((0.0, 1.0, N, U0), {"obstacle_array": np.full(N - 1, NAN)}, QuorvaneError,
     rf"\[OutOfDomain\] obstacle_array has {N - 1} values; the grid has n = {N} nodes"),
    ((0.0, 1.0, N, U0), {"obstacle_array": np.r_[np.zeros(N - 1), INF]}, QuorvaneError,
     r"\[NanInf\] obstacle_array contains NaN or Inf: inf"),
    ((0.0, 1.0, N, U0), {}, QuorvaneError, r"\[NanInf\] level must be finite: NaN"),
    ((0.0, 1.0, N, U0), {"level": -INF}, QuorvaneError, r"\[NanInf\] level must be finite: -inf"),
]


@pytest.mark.parametrize("args, kw, exc, message", CONSTRUCTION)
def test_construction_checks_in_order(args, kw, exc, message):
    with pytest.raises(exc, match="^" + message + "$"):
        ObstacleChernoff(*args, **kw)


def test_accepted_edge_parameters():
    # A positive subnormal a; a NaN level next to an array (the array wins, level unread);
    # any sequence of numbers as u0 and as the array.
    ObstacleChernoff(0.0, 1.0, N, list(U0), a=5e-324, level=0.0)
    state = ObstacleChernoff(0.0, 1.0, N, U0, level=NAN, obstacle_array=tuple(FLOOR))
    assert (state.evolve(0.0, 1) >= FLOOR).all()


ADJOINT_ERRORS = [
    ((U0[:-1], U0, -1.0), QuorvaneError, rf"\[GridMismatch\] w_fwd has {N - 1} values; the grid has n = {N} nodes"),
    ((U0, U0[:-1], NAN), QuorvaneError, rf"\[GridMismatch\] lam has {N - 1} values; the grid has n = {N} nodes"),
    ((U0, np.r_[U0, 0.0], 0.1), QuorvaneError, rf"\[GridMismatch\] lam has {N + 1} values; the grid has n = {N} nodes"),
    ((np.full(N, NAN), U0, 0.0), QuorvaneError, r"\[OutOfDomain\] tau must be finite and > 0"),
    ((U0, U0, -0.0), QuorvaneError, r"\[OutOfDomain\] tau must be finite and > 0"),
    ((U0, U0, INF), QuorvaneError, r"\[OutOfDomain\] tau must be finite and > 0"),
    ((U0, np.r_[U0[:-1], NAN], 0.1), QuorvaneError, r"\[NanInf\] all values must be finite \(no NaN/Inf\): NaN"),
    (("abc", U0, 0.1), TypeError,
     rf"w_fwd must be a numpy\.ndarray\[float64\] or a sequence of {N} floats \(one per node\); got str"),
    ((U0, None, 0.1), TypeError,
     rf"lam must be a numpy\.ndarray\[float64\] or a sequence of {N} floats \(one per node\); got NoneType"),
    ((U0, U0, 0.1), QuorvaneError,
     r"\[OutOfDomain\] unsupported operation: the adjoint step needs the transpose of the linear step, and this "
     r"step has none"),
]


@pytest.mark.parametrize("kw", KW, ids=IDS)
@pytest.mark.parametrize("args, exc, message", ADJOINT_ERRORS)
def test_active_set_adjoint_checks_then_reports_the_missing_transpose(kw, args, exc, message):
    state = ObstacleChernoff(0.0, 1.0, N, U0, **kw)
    before = state.values()
    with pytest.raises(exc, match="^" + message + "$"):
        state.evolve_active_set_adjoint(*args)
    np.testing.assert_array_equal(state.values(), before)


def test_docstrings():
    assert "not supported" in ObstacleChernoff.evolve_active_set_adjoint.__doc__
    assert "defined" in ObstacleGammaV8.__doc__


# ---- ObstacleGammaV8 -------------------------------------------------------------

def test_gamma_of_a_parabola_above_the_obstacle_is_two():
    n = 41
    x = np.linspace(-1.0, 2.0, n)
    g = ObstacleGammaV8(-1.0, 2.0, n, level=0.5)
    gamma, defined, count = g.inactive_gamma(x**2 + 1.0)
    assert gamma.dtype == np.float64 and defined.dtype == np.bool_
    assert gamma.shape == defined.shape == (n,)
    assert isinstance(count, int) and count == n - 2
    np.testing.assert_array_equal(defined, np.r_[False, np.ones(n - 2, bool), False])
    # Second differences of a quadratic are exact up to the rounding of x^2 + 1 (~1e-15)
    # divided by h^2 = 0.005625.
    np.testing.assert_allclose(gamma[1:-1], 2.0, rtol=0, atol=1e-11)
    assert gamma[0] == 0.0 and gamma[-1] == 0.0
    assert g.size() == n


@pytest.mark.parametrize("k", [1, 7, 18])
def test_a_contact_node_removes_itself_and_its_neighbours(k):
    n = 20
    x = np.linspace(0.0, 1.0, n)
    v = np.exp(x)
    floor = v - 0.5
    floor[k] = v[k]  # v equal to the obstacle at node k: active
    gamma, defined, count = ObstacleGammaV8(0.0, 1.0, n, obstacle_array=floor).inactive_gamma(v)
    off = {k - 1, k, k + 1, 0, n - 1}
    assert [i for i in range(n) if not defined[i]] == sorted(off)
    assert count == n - len(off)
    assert all(gamma[i] == 0.0 for i in off)
    h = 1.0 / (n - 1)
    np.testing.assert_allclose(gamma[defined], np.exp(x[defined]), rtol=h)


def test_array_obstacle_decides_node_by_node_and_level_is_ignored():
    n = 8
    v = np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0])
    floor = np.array([0.0, 0.0, 0.0, 3.5, 0.0, 0.0, 0.0, 0.0])  # node 3 stays inactive: 4 > 3.5
    floor[5] = 6.0  # v[5] == g[5]: active
    _, defined, count = ObstacleGammaV8(0.0, 1.0, n, level=NAN, obstacle_array=floor).inactive_gamma(v)
    np.testing.assert_array_equal(defined, [False, True, True, True, False, False, False, False])
    assert count == 3
    _, defined4, count4 = ObstacleGammaV8(0.0, 1.0, 4, level=0.0).inactive_gamma([1.0, 1.0, 1.0, 1.0])
    np.testing.assert_array_equal(defined4, [False, True, True, False])
    assert count4 == 2


GAMMA_NEW_ERRORS = [
    ((NAN, 1.0, 3), {}, QuorvaneError, r"\[NanInf\] domain_lo and domain_hi must be finite"),
    ((0.0, INF, 3), {}, QuorvaneError, r"\[NanInf\] domain_lo and domain_hi must be finite"),
    ((1.0, 1.0, 3), {}, QuorvaneError, r"\[OutOfDomain\] domain_lo must be < domain_hi"),
    ((0.0, 1.0, 3), {"obstacle_array": "x"}, QuorvaneError, r"\[OutOfDomain\] n_grid = 3; the grid needs at least 4 nodes"),
    ((0.0, 1.0, 5), {"obstacle_array": "x"}, TypeError,
     r"obstacle_array must be a numpy\.ndarray\[float64\] or a sequence of n_grid = 5 floats \(one per node\); got str"),
    ((0.0, 1.0, 5), {"obstacle_array": [NAN] * 4}, QuorvaneError,
     r"\[GridMismatch\] obstacle_array has 4 values; the grid has n_grid = 5 nodes"),
    ((0.0, 1.0, 5), {"obstacle_array": [0, 0, NAN, 0, 0]}, QuorvaneError,
     r"\[NanInf\] obstacle_array contains NaN or Inf: NaN"),
    ((0.0, 1.0, 5), {}, QuorvaneError, r"\[NanInf\] level must be finite"),
    ((0.0, 1.0, 5), {"level": INF}, QuorvaneError, r"\[NanInf\] level must be finite"),
]


@pytest.mark.parametrize("args, kw, exc, message", GAMMA_NEW_ERRORS)
def test_gamma_construction_checks_in_order(args, kw, exc, message):
    with pytest.raises(exc, match="^" + message + "$"):
        ObstacleGammaV8(*args, **kw)


@pytest.mark.parametrize("v, exc, message", [
    (np.ones(9), QuorvaneError, r"\[GridMismatch\] v has 9 values; the grid has n_grid = 10 nodes"),
    (np.r_[np.ones(9), np.inf], QuorvaneError, r"\[NanInf\] all values must be finite \(no NaN/Inf\): inf"),
    ("0123456789", TypeError, r"v must be a numpy\.ndarray\[float64\] or a sequence of 10 floats \(one per node\); got str"),
])
def test_inactive_gamma_refuses_bad_fields(v, exc, message):
    g = ObstacleGammaV8(0.0, 1.0, 10, level=0.0)
    with pytest.raises(exc, match="^" + message + "$"):
        g.inactive_gamma(v)
