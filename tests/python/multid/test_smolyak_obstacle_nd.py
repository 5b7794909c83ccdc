"""SmolyakD6V8 and ObstacleNDV8: steps against independent numpy models, exactness on
quadratics, step composition, overflow and NaN handling, and the argument checks in their
order."""
import itertools
import math

import numpy as np
import pytest

from ctrl_c import run_python
from quorvane import AnisotropicShiftND2, ObstacleNDV8, QuorvaneError, SmolyakD6V8
from refusals import named_step
from shift_model import flat_to_grid, sample


# ---- a model of the sparse grid ------------------------------------------------------------------


def smolyak_nodes():
    """Level-9 Smolyak combination of Gauss-Hermite rules of 1, 3, 5, 7 points in six
    dimensions, equal nodes merged (coordinates rounded to 14 decimals)."""
    rules = {h: np.polynomial.hermite.hermgauss(2 * h - 1) for h in range(1, 6)}
    merged = {}
    for hs in itertools.product(range(1, 6), repeat=6):
        total = sum(hs)
        if not 4 <= total <= 9:
            continue
        coef = (-1) ** (9 - total) * math.comb(5, 9 - total)
        for pts in itertools.product(*[range(2 * h - 1) for h in hs]):
            x = tuple(round(float(rules[h][0][p]), 14) + 0.0 for h, p in zip(hs, pts))
            w = coef * np.prod([rules[h][1][p] for h, p in zip(hs, pts)])
            merged[x] = merged.get(x, 0.0) + w
    items = [(x, w) for x, w in merged.items() if abs(w) > 1e-15]
    return np.array([x for x, _ in items]), np.array([w for _, w in items])


NODES, WEIGHTS = smolyak_nodes()


def smolyak_model_at(u6, lo, hi, idx, tau):
    n = u6.shape[0]
    x = lo + np.array(idx) * (hi - lo) / (n - 1)
    s = 2 * np.sqrt(tau)
    total = sum(w * sample(u6, [lo] * 6, [hi] * 6, "reflect", x + s * xi) for xi, w in zip(NODES, WEIGHTS))
    return total / np.pi**3


def test_model_node_set_has_the_sparse_grid_counts():
    # The model is built independently of the library; these counts pin it to the same set.
    assert len(NODES) == 533 and (WEIGHTS < 0).sum() == 84
    assert abs(WEIGHTS.sum() - np.pi**3) < 1e-12


def test_smolyak_queries():
    s = SmolyakD6V8(-1.0, 2.0, 4)
    assert s.n_nodes() == 533 and s.level() == 9 and s.size() == 4096
    for n in (5, 1625, 1626, 2**32 + 3):
        assert SmolyakD6V8(0.0, 1.0, n).size() == n**6
    assert not hasattr(s, "__len__") and "SmolyakD6V8 object at" in repr(s)


def test_one_smolyak_step_matches_the_model_at_corner_face_and_interior_points():
    n, lo, hi, tau = 5, -1.0, 1.0, 0.01
    rng = np.random.default_rng(11)
    u = rng.uniform(-1.0, 1.0, n**6)
    out = flat_to_grid(SmolyakD6V8(lo, hi, n).apply(tau, u), (n,) * 6)
    u6 = flat_to_grid(u, (n,) * 6)
    for idx in [(0,) * 6, (4, 0, 4, 0, 4, 0), (2, 0, 1, 3, 2, 2), (1, 2, 3, 1, 2, 3), (2,) * 6]:
        assert abs(out[idx] - smolyak_model_at(u6, lo, hi, idx, tau)) < 1e-12, idx


def test_steps_compose_bit_for_bit_and_constants_stay():
    s = SmolyakD6V8(0.0, 1.0, 4)  # h = 1/3: steps up to 0.01102 are admitted
    u = np.random.default_rng(12).uniform(size=4096)
    two = s.apply(0.011, u, n_steps=2)
    assert two.tobytes() == s.apply(0.011, s.apply(0.011, u)).tobytes()
    np.testing.assert_allclose(s.apply(0.011, np.full(4096, 3.0), 5), 3.0, rtol=1e-13)
    np.testing.assert_allclose(s.apply(-0.0, u), u, rtol=0, atol=1e-14)


def test_sum_of_squares_advances_by_12_tau_where_reflection_is_exact():
    """On [0, 3] with h = 1, x^2 is even about the lower face, so the reflected taps of the
    points with every coordinate in {0, 1} are exact; E|x + 2 sqrt(tau) xi|^2 = |x|^2 + 12 tau."""
    tau = 1e-3
    grid = np.stack(np.meshgrid(*[np.arange(4.0)] * 6, indexing="ij"), axis=-1)
    u = (grid**2).sum(axis=-1)
    out = flat_to_grid(SmolyakD6V8(0.0, 3.0, 4).apply(tau, u.ravel(order="F")), (4,) * 6)
    inner = (slice(0, 2),) * 6
    np.testing.assert_allclose(out[inner], u[inner] + 12 * tau, rtol=0, atol=1e-12)


@pytest.mark.parametrize("bad, shown", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_smolyak_refuses_non_finite_data_before_any_step(bad, shown):
    # The refusal comes before anything is built or stepped: before the step-ratio check
    # (tau = 1 is far beyond the band) and before 10**15 steps that could never end.
    s = SmolyakD6V8(0.0, 1.0, 4)
    u = np.ones(4096)
    u[4095] = bad
    u[7] = np.nan  # the first non-finite value is named
    expected = r"^\[NanInf\] all values must be finite \(no NaN/Inf\): NaN$"
    for tau, n_steps in [(0.01, 1), (1.0, 1), (0.01, 10**15)]:
        with pytest.raises(QuorvaneError, match=expected):
            s.apply(tau, u, n_steps)
    u[7] = 1.0
    with pytest.raises(QuorvaneError, match=rf"^\[NanInf\] all values must be finite \(no NaN/Inf\): {shown}$"):
        s.apply(0.01, u, 10**15)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]"):
        s.apply(1.0, np.ones(4096))


def test_smolyak_overflow_fails():
    s = SmolyakD6V8(0.0, 1.0, 4)
    # The weighted sum overflows (its negative weights meet +inf with -inf: NaN).
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): (NaN|inf)$"):
        s.apply(0.01, np.full(4096, 1e308))


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0.0, 1.0, 3), QuorvaneError, r"^\[GridMismatch\] n_per_axis must be >= 4$"),
        ((1.0, 1.0, 4), QuorvaneError, r"^\[GridMismatch\] domain_lo must be < domain_hi$"),
        ((np.nan, -1.0, 3), QuorvaneError, r"^\[OutOfDomain\] domain bounds must be finite$"),
        ((0.0, np.inf, 4), QuorvaneError, r"^\[OutOfDomain\] domain bounds must be finite$"),
        ((0.0, 1.0, -1), OverflowError, None),
        (("a", 1.0, 4), TypeError, "domain_lo"),
    ],
)
def test_smolyak_constructor_checks(args, error, message):
    with pytest.raises(error, match=message):
        SmolyakD6V8(*args)


@pytest.mark.parametrize(
    "n, tau, u0, n_steps, error, message",
    [
        (4, 0.1, np.zeros(4095), 1, QuorvaneError, r"^\[GridMismatch\] len\(u0\)=4095 != n_per_axis\^6=4096$"),
        # 1626**6 = 18480905552168525376, to 17 significant digits
        (1626, 0.1, [0.0], 1, QuorvaneError, r"^\[GridMismatch\] len\(u0\)=1 != n_per_axis\^6=1\.8480905552168525e19$"),
        (4, np.inf, "abc", 0, QuorvaneError, r"^\[OutOfDomain\] tau must be finite and >= 0$"),
        (4, -1e-300, "abc", 1, QuorvaneError, r"^\[OutOfDomain\] tau must be finite and >= 0$"),
        (4, 0.1, "abc", 0, QuorvaneError, r"^\[OutOfDomain\] n_steps must be >= 1$"),
        (4, 0.1, "x" * 4096, 1, TypeError,
         r"^u0 must be a numpy.ndarray\[float64\] or a sequence of 4096 floats \(one per node\); got str$"),
        (4, 0.1, np.zeros((64, 64)), 1, TypeError,
         r"^u0 must be a numpy.ndarray\[float64\] or a sequence of 4096 floats \(one per node\) \(got an array of shape "
         r"\(64, 64\), which is not "
         r"one-dimensional\)$"),
    ],
)
def test_smolyak_apply_checks(n, tau, u0, n_steps, error, message):
    with pytest.raises(error, match=message):
        SmolyakD6V8(0.0, 1.0, n).apply(tau, u0, n_steps)


def test_smolyak_accepts_lists_tuples_and_int_arrays_alike():
    s = SmolyakD6V8(0.0, 1.0, 4)
    ints = np.arange(4096) % 7
    ref = s.apply(0.01, ints.astype(float))
    for form in (tuple(int(v) for v in ints), ints):
        assert s.apply(0.01, form).tobytes() == ref.tobytes()


# ---- the stability band ----------------------------------------------------------------------
# With r = 2 sqrt(tau)/h every eigenvalue of the step lies in [-1, 1] up to r = 0.6586 (the core
# suite measures it); beyond, the sawtooth mode grows (by 1.98 per step at tau = h^2/4), and
# apply refuses every step with r > 0.63.


def band_refusal(tau, h, named):
    return (f"[CflViolated] CFL violated for Smolyak sparse-grid step: tau = {tau:.3e}, "
            f"dx\u00b2 = {h * h:.3e}, \u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx "
            f"<= 0.63; tau <= {named} passes)").replace("e-0", "e-").replace("e+0", "e")


def test_smolyak_steps_beyond_the_band_are_refused_and_u0_kept():
    # 256 steps of 4/256 = h^2/4 on n_per_axis = 5, where the exact value is 7e-18 and steps that
    # long grow the data (to 6.8e56).
    x = np.linspace(0.0, 1.0, 5)
    u0 = np.tile(np.cos(np.pi * x), 5**5)
    before = u0.copy()
    with pytest.raises(QuorvaneError) as e:
        SmolyakD6V8(0.0, 1.0, 5).apply(4 / 256, u0, 256)
    assert str(e.value) == band_refusal(4 / 256, 0.25, "6.201e-3")
    np.testing.assert_array_equal(u0, before)


@pytest.mark.parametrize("ratio", [0.0993, 0.125, 0.25, 1.5, 4.0])  # tau / h^2
@pytest.mark.parametrize("n, lo, hi", [(4, 0.0, 1.0), (5, -1.0, 1.0), (6, 0.0, 3.0)])
def test_smolyak_refusal_names_a_step_that_passes(n, lo, hi, ratio):
    s = SmolyakD6V8(lo, hi, n)
    h = (hi - lo) / (n - 1)
    u = np.random.default_rng(n).uniform(-1.0, 1.0, n**6)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] CFL violated for Smolyak") as e:
        s.apply(ratio * h * h, u)
    named = named_step(e.value)
    assert 0.0992 * h * h * (1 - 1e-3) < named <= 0.25 * 0.63**2 * h * h
    assert np.isfinite(s.apply(named, u)).all()
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]"):
        s.apply(named * 1.001, u)


def test_smolyak_random_data_stay_bounded_at_the_band_limit():
    # At h^2/4 the same data would grow by 1e7 in 32 steps.
    s = SmolyakD6V8(0.0, 1.0, 4)
    u = np.random.default_rng(5).uniform(-1.0, 1.0, 4096)
    out = s.apply(0.25 * 0.63**2 / 9, u, 200)
    assert np.abs(out).max() <= np.abs(u).max()


def test_smolyak_inside_the_band_converges_and_decays_to_the_heat_flow():
    # cos(pi x0) on [0, 1]^6 (Reflect faces: a Neumann mode) decays as exp(-pi^2 t); at the
    # largest admitted steps the error falls from n_per_axis = 4 to 5 (2.8e-2 and 1.7e-2 at
    # t = 0.2, measured), and over t = 2 the state decays with the exact solution (2.7e-9).
    def run(n, t):
        x = np.linspace(0.0, 1.0, n)
        k = math.ceil(t / (0.25 * 0.63**2 / (n - 1) ** 2))
        out = SmolyakD6V8(0.0, 1.0, n).apply(t / k, np.tile(np.cos(np.pi * x), n**5), k)
        return np.abs(out - math.exp(-math.pi**2 * t) * np.tile(np.cos(np.pi * x), n**5)).max()

    err4, err5 = run(4, 0.2), run(5, 0.2)
    assert err4 < 0.03 and err5 < 0.7 * err4
    assert run(4, 2.0) < 3e-9


SMOLYAK_CTRL_C = r"""
import numpy as np
from ctrl_c import assert_prompt_interrupt
from quorvane import SmolyakD6V8
u = np.random.default_rng(3).uniform(size=12**6)
before = u.copy()
step = SmolyakD6V8(-1.0, 1.0, 12)
# One step of 12^6 points: about 30 s of CPU time.
assert_prompt_interrupt(lambda: step.apply(1e-3, u))
print("input kept", bool((u == before).all()), flush=True)
after = SmolyakD6V8(0.0, 1.0, 4).apply(0.01, np.full(4096, 2.0))
print("steps after", bool(np.allclose(after, 2.0, rtol=1e-13, atol=0)), flush=True)
"""


def test_ctrl_c_stops_a_single_long_smolyak_step():
    """SIGINT seen at a poll in the middle of one step raises KeyboardInterrupt there; the
    input is kept and the class steps normally afterwards.  In a child process whose timeout ends it
    should the step not stop."""
    run = run_python(SMOLYAK_CTRL_C, timeout=100)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == ["input kept True", "steps after True"]


# ---- ObstacleNDV8 --------------------------------------------------------------------------------


def unit_step(nx, ny, bounds, v, tau):
    h = AnisotropicShiftND2(nx, ny, bounds[0], bounds[1], bounds[2], bounds[3], np.tile([1.0, 0, 0, 1.0], nx * ny))
    h.set_state(v)
    h.evolve(tau, 1)
    return h.values()


def test_obstacle_step_is_the_unit_step_followed_by_the_projection():
    nx, ny, bounds = 9, 7, (0.0, 1.0, -1.0, 0.5)
    v = np.random.default_rng(13).uniform(-1.0, 1.0, nx * ny)
    o = ObstacleNDV8(bounds[0], bounds[1], nx, bounds[2], bounds[3], ny, 0.1)
    out = o.apply(0.01, v)
    assert out.tobytes() == np.maximum(unit_step(nx, ny, bounds, v, 0.01), 0.1).tobytes()
    assert out.min() >= 0.1 and (out == 0.1).any() and (out > 0.1).any()
    # Against the independent model of the step (identity tensor, no drift or reaction).
    from shift_model import step
    model = step(flat_to_grid(v, (nx, ny)), (0.0, -1.0), (1.0, 0.5), "reflect", np.broadcast_to(np.eye(2), (nx, ny, 2, 2)),
                 np.zeros((nx, ny, 2)), np.zeros((nx, ny)), 0.01)
    np.testing.assert_allclose(flat_to_grid(out, (nx, ny)), np.maximum(model, 0.1), rtol=0, atol=1e-12)


def test_obstacle_quadratic_advances_by_4_tau_in_the_interior():
    n, tau = 21, 1e-3
    x = np.linspace(0.0, 1.0, n)
    X, Y = np.meshgrid(x, x, indexing="ij")
    u = X**2 + Y**2
    out = flat_to_grid(ObstacleNDV8(0, 1, n, 0, 1, n, -5.0).apply(tau, u), (n, n))
    # Samples reach 2*sqrt(tau)*2.02 < 0.13 (2.6 cells) from the node, taps one cell more.
    inner = (slice(5, -5), slice(5, -5))
    np.testing.assert_allclose(out[inner], u[inner] + 4 * tau, rtol=0, atol=1e-13)


def test_obstacle_constants_and_value_forms():
    o = ObstacleNDV8(0, 1, 5, 0, 2, 6, 0.5)
    np.testing.assert_allclose(o.apply(0.3, np.full(30, 2.0)), 2.0, rtol=1e-14)
    np.testing.assert_array_equal(o.apply(0.3, np.full(30, -4.0)), np.full(30, 0.5))
    U = np.random.default_rng(14).uniform(size=(5, 6))
    flat = o.apply(0.02, U.ravel(order="F"))
    assert o.apply(0.02, U).tobytes() == flat.tobytes()  # (nx, ny) through ravel(order="F")
    assert o.apply(0.02, list(U.ravel(order="F"))).tobytes() == flat.tobytes()
    # The transposed shape holds as many values but is refused rather than read in another layout.
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] v has shape \(6, 5\), expected \(5, 6\)"):
        o.apply(0.02, U.T)
    v = np.ones(30)
    v[7] = np.nan
    out = o.apply(0.01, v)
    assert np.isnan(out[7]) and np.isfinite(out[-1])
    assert o.shape() == (5, 6) and len(ObstacleNDV8(0, 1, 7, 0, 1, 9, 0.0).apply(0.1, np.zeros(63))) == 63
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): inf$"):
        o.apply(0.01, np.full(30, 1e308))  # the weighted sum reaches pi * 1e308


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((np.nan, 1, 5, 0, 1, 5, 0), QuorvaneError, r"^\[NanInf\] xmin and xmax must be finite$"),
        ((1, 1, 5, 0, 1, 5, 0), QuorvaneError, r"^\[OutOfDomain\] xmin must be < xmax$"),
        ((0, 1, 5, 0, np.inf, 5, 0), QuorvaneError, r"^\[NanInf\] ymin and ymax must be finite$"),
        ((0, 1, 5, 2, 1, 5, 0), QuorvaneError, r"^\[OutOfDomain\] ymin must be < ymax$"),
        ((0, 1, 3, 0, 1, 5, np.nan), QuorvaneError, r"^\[NanInf\] level must be finite$"),
        ((0, 1, 3, 0, 1, 5, 0), QuorvaneError, r"^\[GridMismatch\] nx = 3; every axis needs at least 4 nodes$"),
        ((0, 1, 5, 0, 1, 2, 0), QuorvaneError, r"^\[GridMismatch\] ny = 2; every axis needs at least 4 nodes$"),
        ((0, 1, "5", 0, 1, 5, 0), TypeError, "nx"),
    ],
)
def test_obstacle_constructor_checks(args, error, message):
    with pytest.raises(error, match=message):
        ObstacleNDV8(*args)


@pytest.mark.parametrize("shape", [(4, 4), (4, 5), (5, 4), (4, 6), (6, 4)])
def test_obstacle_small_grids_construct_and_refuse_every_apply(shape):
    o = ObstacleNDV8(0, 1, shape[0], 0, 1, shape[1], 0.0)
    for _ in range(2):
        with pytest.raises(QuorvaneError, match=rf"^\[GridMismatch\] the grid has {shape[0]} x {shape[1]} = "
                                                rf"{shape[0] * shape[1]} nodes; the step needs at least 25$"):
            o.apply(0.1, np.zeros(shape[0] * shape[1]))
    ObstacleNDV8(0, 1, 4, 0, 1, 7, 0.0).apply(0.1, np.zeros(28))


V_TAKES = r"^v must be a numpy.ndarray\[float64\] or a sequence of 30 floats \(the grid has 5 x 6 = 30 nodes\)$"


class NoRavel:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise TypeError("no items")


class BadRavel:
    def ravel(self, order):
        raise ValueError(f"cannot ravel in {order}")


@pytest.mark.parametrize(
    "tau, v, error, message",
    [
        (0.0, "x", QuorvaneError, r"^\[OutOfDomain\] tau must be finite and > 0$"),
        (-0.0, None, QuorvaneError, r"^\[OutOfDomain\] tau must be finite and > 0$"),
        (-1.0, None, QuorvaneError, r"^\[OutOfDomain\] tau must be finite and > 0$"),
        (np.nan, None, QuorvaneError, r"^\[OutOfDomain\] tau must be finite and > 0$"),
        (-np.inf, None, QuorvaneError, r"^\[OutOfDomain\] tau must be finite and > 0$"),
        (0.1, np.zeros(29), QuorvaneError, r"^\[GridMismatch\] v flat length does not match grid size$"),
        (0.1, np.zeros((5, 7)), QuorvaneError,
         r"^\[GridMismatch\] v has shape \(5, 7\), expected \(5, 6\) or flat length 30$"),
        (0.1, [[0.0] * 6] * 5, TypeError, V_TAKES),
        (0.1, NoRavel(), TypeError, V_TAKES),
        (0.1, "abc", TypeError, V_TAKES),
        (0.1, None, TypeError, V_TAKES),
        (0.1, {"v": 1.0}, TypeError, V_TAKES),
        (0.1, (x for x in range(30)), TypeError, V_TAKES),
        (0.1, BadRavel(), ValueError, "^cannot ravel in F$"),
        (0.1, np.array([["a"] * 6] * 5), TypeError, V_TAKES),
        ("t", None, TypeError, "tau"),
    ],
)
def test_obstacle_apply_checks(tau, v, error, message):
    o = ObstacleNDV8(0, 1, 5, 0, 1, 6, 0.0)
    with pytest.raises(error, match=message):
        o.apply(tau, v)


def test_obstacle_apply_tiny_positive_tau_passes():
    o = ObstacleNDV8(0, 1, 5, 0, 1, 6, 0.0)
    out = o.apply(5e-324, np.arange(30.0))
    np.testing.assert_allclose(out, np.arange(30.0), rtol=0, atol=1e-13)
