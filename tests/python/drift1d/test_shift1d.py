"""Shift1D: the shift rule against exact symbols, construction and evolve contracts,
with_arrays, evolve_batched and both schedules."""
import math
import threading

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from quorvane import AdaptivePI, QuorvaneError, Shift1D

def periodic_grid(n):
    # Period n*h = 2*pi: the grid's nodes are x_i = i*h, i < n.
    h = 2 * np.pi / n
    return h * np.arange(n), (n - 1) * h


def raises(kind_text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == kind_text


# ---- the rule against mathematics ---------------------------------------------------


@pytest.mark.parametrize("a, b, c", [(0.5, 0.0, 0.0), (0.3, 0.7, -0.4), (0.0, 1.3, 0.2), (1.2, -0.5, 0.5)])
def test_fourier_mode_follows_the_exact_symbol(a, b, c):
    # On a periodic grid e^{ikx} is an eigenvector of one step with eigenvalue
    # e^{tau c} (1/2 cos(2k sqrt(a tau)) + 1/2 e^{2ikb tau}), up to the septic Hermite
    # interpolation error of a k = 2 mode on 128 nodes (~1e-11 measured).
    n, k, t, steps = 128, 2, 0.3, 30
    x, xmax = periodic_grid(n)
    s = Shift1D(0.0, xmax, n, np.cos(k * x), a=a, b=b, c=c, boundary="periodic")
    s.evolve(t, steps)
    tau = t / steps
    lam = np.exp(tau * c) * (0.5 * np.cos(k * 2 * np.sqrt(a * tau)) + 0.5 * np.exp(2j * k * b * tau))
    np.testing.assert_allclose(s.values(), np.real(lam**steps * np.exp(1j * k * x)), rtol=0, atol=1e-9)


def test_default_coefficients_are_first_order_for_half_the_heat_equation():
    # Defaults a = 0.5, b = c = 0: u_t = 0.5 u_xx.  cos(pi x) with reflecting ends decays
    # like exp(-pi^2 t / 2); the time error halves when n_steps doubles.
    n, t = 201, 0.2
    x = np.linspace(0.0, 1.0, n)
    exact = np.exp(-0.5 * np.pi**2 * t) * np.cos(np.pi * x)
    errors = []
    for steps in (20, 40, 80):
        s = Shift1D(0.0, 1.0, n, np.cos(np.pi * x))
        s.evolve(t, steps)
        errors.append(np.abs(s.values() - exact).max())
    for coarse, fine in zip(errors, errors[1:]):
        assert 1.8 < coarse / fine < 2.2


def test_linear_data_move_by_the_drift_exactly():
    # The two diffusion samples of a linear profile average to the node value and the
    # drift sample adds 2 b tau slope: N steps add b t slope (boundary "linear" keeps the
    # profile linear beyond the ends).
    n, slope, b, t = 40, 1.7, 0.6, 0.5
    x = np.linspace(-1.0, 2.0, n)
    u = slope * x + 0.3
    s = Shift1D(-1.0, 2.0, n, u, a=0.8, b=b, boundary="linear")
    s.evolve(t, 25)
    np.testing.assert_allclose(s.values(), u + b * t * slope, rtol=0, atol=1e-12)


@pytest.mark.parametrize("boundary", ["reflect", "periodic", "zero", "linear"])
def test_reaction_alone_is_exact(boundary):
    # a = b = 0: every step multiplies by e^{tau c}, so the state is u e^{c t}.
    rng = np.random.default_rng(1)
    u = rng.standard_normal(32)
    s = Shift1D(0.0, 1.0, 32, u, a=0.0, b=0.0, c=-1.3, boundary=boundary)
    s.evolve(0.4, 16)
    np.testing.assert_allclose(s.values(), u * np.exp(-1.3 * 0.4), rtol=1e-13)


@pytest.mark.parametrize("coeffs, t", [((0.9, -2.0, 3.0), 0.0), ((0.0, 0.0, 0.0), 5.0)], ids=["t0", "abc0"])
def test_zero_time_and_zero_coefficients_keep_the_values(coeffs, t):
    # Every sample is then taken at the node itself, exact up to the rounding of
    # the node position.
    rng = np.random.default_rng(2)
    u = rng.standard_normal(20)
    a, b, c = coeffs
    s = Shift1D(0.0, 1.0, 20, u, a=a, b=b, c=c)
    s.evolve(t, 7)
    np.testing.assert_allclose(s.values(), u, rtol=1e-13, atol=1e-15)


def test_periodic_drift_wraps_around_and_zero_loses_mass():
    n = 64
    x, xmax = periodic_grid(n)
    bump = np.exp(-20 * (x - 0.3) ** 2)
    per = Shift1D(0.0, xmax, n, bump, a=0.0, b=1.0, boundary="periodic")
    zero = Shift1D(0.0, xmax, n, bump, a=0.0, b=1.0, boundary="zero")
    # The drift moves the profile towards smaller x by b t = 1 (through the left end).
    per.evolve(1.0, 200)
    zero.evolve(1.0, 200)
    assert per.values()[-10:].max() > 0.1
    assert np.abs(zero.values()[-10:]).max() < 1e-6


# ---- a decaying reaction at any step size ---------------------------------------------
#
# The reaction multiplies the averaged samples by e^{tau c}.  Added to them as tau c u
# instead, it would grow for tau |c| > 2 (3.3e11 in the first case, where the exact value is
# e^{-100}) and, with a drift, at any tau on grid modes whose average is near -u (6.0e17 at
# 16 steps and 3.3e57 at 256 in the periodic case).


def test_a_strong_decay_in_long_steps_is_exact_for_a_constant():
    s = Shift1D(0.0, 1.0, 33, np.ones(33), a=1.0, c=-1.0)
    s.evolve(100.0, 16)
    np.testing.assert_allclose(s.values(), math.exp(-100.0), rtol=1e-12)


@pytest.mark.parametrize("n_steps", [16, 256, 4096])
def test_a_drifting_periodic_state_decays_at_any_step(n_steps):
    # u_t = 0.7 u_xx + 0.3 u_x - 0.2 u to t = 1000: every non-constant mode has decayed by
    # e^{-0.7 (2 pi)^2 1000}, so u = e^{-200} mean(u0).  16 steps of 62.5 leave part of the
    # grid modes (0.13 e^{-200} measured); from 256 steps the result is the exact one.
    n = 33
    u0 = np.random.default_rng(3).uniform(-1.0, 1.0, n)
    s = Shift1D(0.0, 1.0, n, u0, a=0.7, b=0.3, c=-0.2, boundary="periodic")
    s.evolve(1000.0, n_steps)
    exact = math.exp(-200.0) * u0.mean()
    if n_steps == 16:
        assert np.max(np.abs(s.values() - exact)) <= 0.2 * math.exp(-200.0)
    else:
        np.testing.assert_allclose(s.values(), exact, rtol=1e-9)


@pytest.mark.parametrize("boundary", ["reflect", "periodic", "zero"])
@pytest.mark.parametrize("tau", [0.01, 1.0, 100.0])
def test_no_mode_grows_with_a_variable_decaying_reaction(boundary, tau):
    # One-step matrix (the step applied to unit vectors) of variable a >= 0, b and c <= 0:
    # its spectral radius is at most that of the same step with c = 0, which is 1.
    n = 17
    rng = np.random.default_rng(int(tau * 100))
    a, b, c = rng.uniform(0.0, 1.0, n), rng.uniform(-1.0, 1.0, n), -rng.uniform(0.0, 5.0, n)

    def radius(c):
        m = np.empty((n, n))
        for j in range(n):
            s = Shift1D.with_arrays(0.0, 1.0, n, a, b, c, 0.0, np.eye(n)[j], boundary=boundary)
            s.evolve(tau, 1)
            m[:, j] = s.values()
        return np.max(np.abs(np.linalg.eigvals(m)))

    assert radius(np.zeros(n)) <= 1.0 + 1e-12
    assert radius(c) <= 1.0 + 1e-12


# Every path steps with the same rule: the sampled-coefficient, batched and scheduled
# evolutions of the first case above (16 steps of 6.25, a = 1, c = -1) give e^{-100} too.
def _with_arrays(u0):
    s = Shift1D.with_arrays(0.0, 1.0, 33, np.ones(33), np.zeros(33), -np.ones(33), 1.0, u0)
    s.evolve(100.0, 16)
    return s.values()


def _batched(u0):
    return Shift1D(0.0, 1.0, 33, u0, a=1.0, c=-1.0).evolve_batched(100.0, np.stack([u0, 2 * u0], 1), 16)


def _time_schedule(u0):
    s = Shift1D(0.0, 1.0, 33, u0)
    s.evolve_with_time_schedule(100.0, 8, [1.0, 1.0], c=-1.0)
    return s.values()


def _coefficient_schedule(u0):
    s = Shift1D(0.0, 1.0, 33, u0)
    s.evolve_with_coefficient_schedule(100.0, 8, [1.0, np.ones(33)], c_schedule=[-1.0, -np.ones(33)])
    return s.values()


@pytest.mark.parametrize("run, scale", [(_with_arrays, 1.0), (_batched, np.array([1.0, 2.0])),
                                        (_time_schedule, 1.0), (_coefficient_schedule, 1.0)],
                         ids=["with_arrays", "evolve_batched", "time_schedule", "coefficient_schedule"])
def test_every_path_decays_with_the_same_step(run, scale):
    np.testing.assert_allclose(run(np.ones(33)), math.exp(-100.0) * np.broadcast_to(scale, (33,) + np.shape(scale)),
                               rtol=1e-12)


# ---- construction and evolve contracts ----------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((0.0, 1.0, 3, [1.0] * 3), {}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 4, [1.0, float("nan"), 1, 1]), {}, "[NanInf] u0 contains NaN or Inf: NaN"),
        ((0.0, 1.0, 4, [1.0] * 4), {"b": float("nan")}, "[NanInf] b must be finite: NaN"),
        ((0.0, 1.0, 4, [1.0] * 4), {"c": float("inf")}, "[NanInf] c must be finite: inf"),
        ((0.0, 1.0, 4, [1.0] * 4), {"b": -float("inf"), "c": float("nan")}, "[NanInf] b must be finite: -inf"),
        # The frame's checks, the length of u0 included, come before b and c.
        ((0.0, 1.0, 4, [1.0] * 3), {"b": float("nan")}, "[GridMismatch] u0 has 3 values; the grid has n = 4 nodes"),
        ((0.0, 1.0, 4, [1.0] * 4), {"boundary": "open"},
         '[OutOfDomain] unknown boundary policy "open"; valid options are: "reflect", "periodic", "zero", "linear"'),
    ],
    ids=["n3", "nan_u0", "nan_b", "inf_c", "b_before_c", "length_before_b", "boundary"],
)
def test_construction_errors(args, kwargs, text):
    raises(text, Shift1D, *args, **kwargs)


@pytest.mark.parametrize("a, text", [(-1.0, "[OutOfDomain] a must be >= 0: -1"),
                                     (-1e-310, "[OutOfDomain] a must be >= 0: -1e-310"),
                                     (float("nan"), "[NanInf] a must be finite: NaN"),
                                     (float("inf"), "[NanInf] a must be finite: inf")])
def test_bad_diffusion_is_refused_at_construction(a, text):
    # Checked in the order of the arguments: a before a non-finite b.
    raises(text, Shift1D, 0.0, 1.0, 16, np.linspace(0.0, 1.0, 16), a=a, b=float("nan"))


@pytest.mark.parametrize("a", [0.0, -0.0])
def test_zero_diffusion_is_accepted(a):
    s = Shift1D(0.0, 1.0, 8, np.ones(8), a=a, b=0.5)
    s.evolve(0.1, 3)
    np.testing.assert_allclose(s.values(), np.ones(8), rtol=1e-14)


@pytest.mark.parametrize(
    "t, n_steps, text",
    [(-1.0, 0, "n_steps must be >= 1"), (float("nan"), 3, "t must be finite and >= 0"), (-1e-300, 3, "t must be finite and >= 0")],
)
def test_evolve_argument_errors(t, n_steps, text):
    s = Shift1D(0.0, 1.0, 8, np.ones(8))
    raises(f"[OutOfDomain] {text}", s.evolve, t, n_steps)


def test_surface():
    s = Shift1D(0.0, 1.0, 9, np.ones(9))
    assert len(s) == 9
    assert not hasattr(s, "order")
    v = s.values()
    v[0] = 5.0
    assert s.values()[0] == 1.0


# ---- with_arrays ----------------------------------------------------------------------


def test_with_constant_arrays_matches_the_constructor():
    n = 50
    x = np.linspace(0.0, 2.0, n)
    u = np.sin(2 * x) + 0.2 * x
    const = Shift1D(0.0, 2.0, n, u, a=0.4, b=-0.3, c=0.25)
    arrays = Shift1D.with_arrays(0.0, 2.0, n, np.full(n, 0.4), np.full(n, -0.3), np.full(n, 0.25), 0.25, u)
    const.evolve(0.5, 40)
    arrays.evolve(0.5, 40)
    np.testing.assert_allclose(arrays.values(), const.values(), rtol=0, atol=1e-13)


def test_with_arrays_equals_a_one_segment_coefficient_schedule_bit_for_bit():
    rng = np.random.default_rng(3)
    n = 40
    a, b, c = rng.uniform(0.1, 0.6, n), rng.uniform(-1, 1, n), rng.uniform(-0.5, 0.5, n)
    u = rng.standard_normal(n)
    arrays = Shift1D.with_arrays(0.0, 1.0, n, a, b, c, 1.0, u, boundary="periodic")
    arrays.evolve(0.3, 17)
    sched = Shift1D(0.0, 1.0, n, u, boundary="periodic")
    sched.evolve_with_coefficient_schedule(0.3, 17, [a], b_schedule=[b], c_schedule=[c])
    np.testing.assert_array_equal(sched.values(), arrays.values())


def test_with_arrays_takes_lists_and_any_c_norm_bound():
    n = 8
    ref = Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 0.5), np.zeros(n), np.zeros(n), 0.0, np.arange(n) * 1.0)
    for bound in (-1.0, float("nan")):
        s = Shift1D.with_arrays(0.0, 1.0, n, [0.5] * n, [0.0] * n, [0.0] * n, bound, list(range(n)))
        s.evolve(0.1, 4)
        ref_copy = Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 0.5), np.zeros(n), np.zeros(n), 0.0, np.arange(n) * 1.0)
        ref_copy.evolve(0.1, 4)
        np.testing.assert_array_equal(s.values(), ref_copy.values())
    assert len(ref) == n


@pytest.mark.parametrize(
    "change, text",
    [
        ({"a": "abcd"}, "[GridMismatch] a must be a numpy.ndarray[float64] or a sequence of n = 8 floats (one per node); got str"),
        ({"a": np.ones(9)}, "[GridMismatch] a has 9 values; the grid has n = 8 nodes"),
        ({"c": [0.0] * 7 + [float("inf")]}, "[NanInf] c contains NaN or Inf"),
        # a before b, and u0's finiteness before any coefficient.
        ({"a": np.ones(9), "b": "x"}, "[GridMismatch] a has 9 values; the grid has n = 8 nodes"),
        ({"u0": [float("nan")] * 8, "a": "x"}, "[NanInf] u0 contains NaN or Inf: NaN"),
        # Coefficient lengths before the grid checks.
        ({"xmin": 2.0, "b": np.ones(3)}, "[GridMismatch] b has 3 values; the grid has n = 8 nodes"),
        ({"xmin": 2.0}, "[GridMismatch] xmin must be < xmax"),
        ({"u0": np.ones(7)}, "[GridMismatch] u0 has 7 values; the grid has n = 8 nodes"),
    ],
)
def test_with_arrays_errors(change, text):
    args = dict(xmin=0.0, xmax=1.0, n=8, a=np.ones(8), b=np.zeros(8), c=np.zeros(8), c_norm_bound=0.0, u0=np.ones(8))
    args.update(change)
    raises(text, Shift1D.with_arrays, **args)


@pytest.mark.parametrize("cls", [Shift1D, AdaptivePI], ids=lambda c: c.__name__)
@pytest.mark.parametrize("node, x", [(0, "0"), (32, "0.5"), (64, "1")], ids=["first", "inside", "last"])
def test_with_arrays_refuses_a_negative_diffusion_at_construction_naming_the_node(cls, node, x):
    # The steps read a only near the nodes they step, so a negative end node would be met by
    # some steps and not others; -1e308 beside 0.1 would be met between the nodes first.
    n = 65
    u0 = np.sin(np.pi * np.linspace(0.0, 1.0, n))
    for value, shown in ((-1e-3, "-0.001"), (-1e308, "-1e308")):
        a = np.full(n, 0.1)
        a[node] = value
        raises(f"[OutOfDomain] a must be >= 0 at every node; a[{node}] = {shown} at x = {x}",
               cls.with_arrays, 0.0, 1.0, n, a, np.zeros(n), np.zeros(n), 0.0, u0, boundary="linear")
    # Before the checks of b (its length here); after a's finiteness (a NaN at another node).
    raises(f"[OutOfDomain] a must be >= 0 at every node; a[{node}] = -1e308 at x = {x}",
           cls.with_arrays, 0.0, 1.0, n, a, np.zeros(n - 1), np.zeros(n), 0.0, u0)
    a[(node + 1) % n] = math.nan
    raises("[NanInf] a contains NaN or Inf", cls.with_arrays, 0.0, 1.0, n, a, np.zeros(n), np.zeros(n), 0.0, u0)

    def evolved(value):
        a = np.full(n, 0.1)
        a[node] = value
        s = cls.with_arrays(0.0, 1.0, n, a, np.zeros(n), np.zeros(n), 0.0, u0)
        if cls is AdaptivePI:
            return s.evolve(0.01)
        s.evolve(0.01, 10)
        return s.values()

    # -0.0 is not below 0: it steps as a = 0 does.
    np.testing.assert_array_equal(evolved(-0.0), evolved(0.0))


# ---- evolve_batched -------------------------------------------------------------------


def batched_reference(s_args, s_kwargs, cols, t, n_steps):
    out = np.empty_like(cols)
    for j in range(cols.shape[1]):
        s = Shift1D(*s_args[:3], np.ascontiguousarray(cols[:, j]), **s_kwargs)
        s.evolve(t, n_steps)
        out[:, j] = s.values()
    return out


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed", "many"])
def test_evolve_batched_equals_per_column_evolve_bit_for_bit(layout):
    rng = np.random.default_rng(4)
    n = 48
    kwargs = dict(a=0.35, b=0.4, c=-0.2, boundary="periodic")
    if layout == "many":
        cols = rng.standard_normal((n, 300))
    else:
        base = rng.standard_normal((n, 12))
        cols = {"C": base, "F": np.asfortranarray(base), "strided": base[:, ::3], "reversed": base[::-1, ::-2]}[layout]
    u = rng.standard_normal(n)
    s = Shift1D(0.0, 3.0, n, u, **kwargs)
    out = s.evolve_batched(0.7, cols, 13)
    assert out.shape == cols.shape and out.flags.c_contiguous
    np.testing.assert_array_equal(out, batched_reference((0.0, 3.0, n), kwargs, cols, 0.7, 13))
    np.testing.assert_array_equal(s.values(), u)


def test_evolve_batched_single_column_and_with_arrays_kernel():
    rng = np.random.default_rng(5)
    n = 30
    a, b, c = rng.uniform(0.1, 0.5, n), rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    u = rng.standard_normal(n)
    s = Shift1D.with_arrays(-1.0, 1.0, n, a, b, c, 1.0, u)
    out = s.evolve_batched(0.2, u[:, None], 9)
    s.evolve(0.2, 9)
    np.testing.assert_array_equal(out[:, 0], s.values())


@pytest.mark.parametrize("columns", [1, 2, 9])
def test_sigint_stops_evolve_batched_on_every_path(columns):
    # One column runs on the calling thread; several small columns run one run per worker, the
    # calling thread's run first.  10^9 steps per column: minutes when not interrupted.
    s = Shift1D(0.0, 1.0, 8, np.ones(8))
    assert_prompt_interrupt(lambda: s.evolve_batched(0.1, np.ones((8, columns)), 10**9))
    np.testing.assert_array_equal(s.values(), np.ones(8))


@pytest.mark.parametrize(
    "t, cols, n_steps, text",
    [
        (-1.0, np.ones((8, 2)), 0, "[OutOfDomain] n_steps must be >= 1"),
        (float("inf"), np.ones((8, 2)), 3, "[OutOfDomain] t must be finite and >= 0"),
        (0.1, np.ones((9, 2)), 3, "[GridMismatch] u0_nc has 9 rows; the grid has n = 8 nodes"),
        (0.1, np.ones((8, 0)), 3, "[GridMismatch] u0_nc must have at least 1 channel"),
        (0.1, np.where(np.eye(8, 3) > 0, np.nan, 1.0), 3, "[NanInf] u0_nc contains NaN or Inf"),
    ],
)
def test_evolve_batched_errors_leave_the_object_alone(t, cols, n_steps, text):
    u = np.arange(8.0)
    s = Shift1D(0.0, 1.0, 8, u)
    raises(text, s.evolve_batched, t, cols, n_steps)
    np.testing.assert_array_equal(s.values(), u)


@pytest.mark.parametrize("bad", [np.ones(8), np.ones((8, 2), dtype=np.float32), [[1.0] * 2] * 8, np.ones((8, 2, 1))])
def test_evolve_batched_needs_a_two_dimensional_float64_array(bad):
    s = Shift1D(0.0, 1.0, 8, np.ones(8))
    with pytest.raises(TypeError, match="u0_nc"):
        s.evolve_batched(0.1, bad)


def test_values_can_be_read_while_a_batch_runs():
    s = Shift1D(0.0, 1.0, 64, np.ones(64))
    cols = np.ones((64, 8))
    seen = []
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            seen.append(s.values()[0])

    th = threading.Thread(target=reader)
    th.start()
    try:
        for _ in range(20):
            s.evolve_batched(0.1, cols, 200)
    finally:
        stop.set()
        th.join()
    assert seen and all(v == 1.0 for v in seen)


# ---- schedules ------------------------------------------------------------------------


def test_one_segment_time_schedule_equals_evolve_bit_for_bit():
    rng = np.random.default_rng(6)
    u = rng.standard_normal(30)
    ref = Shift1D(0.0, 1.0, 30, u, a=0.7, b=0.2, c=-0.1)
    ref.evolve(0.4, 11)
    s = Shift1D(0.0, 1.0, 30, u)
    s.evolve_with_time_schedule(0.4, 11, [0.7], b=0.2, c=-0.1)
    np.testing.assert_array_equal(s.values(), ref.values())


def test_two_equal_segments_equal_one_evolve_up_to_rounding_of_tau():
    rng = np.random.default_rng(7)
    u = rng.standard_normal(30)
    ref = Shift1D(0.0, 1.0, 30, u)
    ref.evolve(0.3, 20)
    s = Shift1D(0.0, 1.0, 30, u)
    s.evolve_with_time_schedule(0.3, 10, np.array([0.5, 0.5]))
    np.testing.assert_allclose(s.values(), ref.values(), rtol=0, atol=1e-13)


def test_time_schedule_keeps_the_kernel_coefficient_schedule_replaces_it():
    rng = np.random.default_rng(8)
    u = rng.standard_normal(24)
    s = Shift1D(0.0, 1.0, 24, u, a=0.1, b=0.3)
    s.evolve_with_time_schedule(0.2, 5, [1.0, 0.2])
    after_time = s.values()
    s.evolve(0.1, 4)
    ref = Shift1D(0.0, 1.0, 24, after_time, a=0.1, b=0.3)
    ref.evolve(0.1, 4)
    np.testing.assert_array_equal(s.values(), ref.values())

    s.evolve_with_coefficient_schedule(0.2, 5, [1.0, 2.0])
    after_coef = s.values()
    s.evolve(0.1, 4)
    ref = Shift1D(0.0, 1.0, 24, after_coef, a=2.0, b=0.0, c=0.0)
    ref.evolve(0.1, 4)
    np.testing.assert_array_equal(s.values(), ref.values())


def test_kept_table_entry_stays_a_table():
    rng = np.random.default_rng(9)
    n = 20
    a_last, c_last = rng.uniform(0.1, 0.4, n), rng.uniform(-1, 1, n)
    u = rng.standard_normal(n)
    s = Shift1D(0.0, 1.0, n, u)
    s.evolve_with_coefficient_schedule(0.0, 1, [0.3, a_last], b_schedule=[0.0, 0.5], c_schedule=[c_last, c_last])
    s.evolve(0.2, 6)
    ref = Shift1D.with_arrays(0.0, 1.0, n, a_last, np.full(n, 0.5), c_last, 0.0, u)
    ref.evolve(0.2, 6)
    # t_final = 0 left the values as they were (up to rounding); the kept kernel is the last segment's.
    np.testing.assert_allclose(s.values(), ref.values(), rtol=0, atol=1e-13)


def test_coefficient_schedule_segments_run_in_order_with_mixed_entries():
    rng = np.random.default_rng(10)
    n = 32
    a_tab, b_tab = rng.uniform(0.1, 0.5, n), rng.uniform(-1, 1, n)
    u = rng.standard_normal(n)
    s = Shift1D(0.0, 2.0, n, u)
    s.evolve_with_coefficient_schedule(0.6, 7, [a_tab, 0.25], b_schedule=[0.4, b_tab], c_schedule=(0.1, -0.2))
    first = Shift1D.with_arrays(0.0, 2.0, n, a_tab, np.full(n, 0.4), np.full(n, 0.1), 0.0, u)
    first.evolve(0.3, 7)
    second = Shift1D.with_arrays(0.0, 2.0, n, np.full(n, 0.25), b_tab, np.full(n, -0.2), 0.0, first.values())
    second.evolve(0.3, 7)
    np.testing.assert_allclose(s.values(), second.values(), rtol=0, atol=1e-13)


def test_generators_work_like_lists():
    rng = np.random.default_rng(11)
    n = 16
    entries = [0.2, rng.uniform(0.1, 0.3, n), 0.4]
    u = rng.standard_normal(n)
    listed = Shift1D(0.0, 1.0, n, u)
    listed.evolve_with_coefficient_schedule(0.3, 4, entries, b_schedule=[0.1, 0.2, 0.3])
    gen = Shift1D(0.0, 1.0, n, u)
    gen.evolve_with_coefficient_schedule(0.3, 4, (e for e in entries), b_schedule=iter([0.1, 0.2, 0.3]))
    np.testing.assert_array_equal(gen.values(), listed.values())


def test_zero_time_schedules_keep_the_values():
    u = np.cos(np.linspace(0, 3, 12))
    s = Shift1D(0.0, 1.0, 12, u)
    s.evolve_with_time_schedule(0.0, 3, [0.4, 0.9], b=1.0, c=2.0)
    s.evolve_with_coefficient_schedule(0.0, 3, [0.4, 0.9], b_schedule=[1.0, 2.0])
    np.testing.assert_allclose(s.values(), u, rtol=1e-13, atol=1e-15)


N = 6
TIME_CASES = [
    ((1.0, 0, [0.5]), {}, "[OutOfDomain] n_steps_per_segment must be >= 1"),
    ((-1.0, 2, [0.5]), {}, "[OutOfDomain] t_final must be finite and >= 0"),
    ((1.0, 2, []), {"b": float("nan")}, "[OutOfDomain] a_schedule must be non-empty"),
    ((1.0, 2, [0.5]), {"b": float("nan"), "c": 1.0}, "[NanInf] b must be finite: NaN"),
    ((1.0, 2, [0.5]), {"c": float("inf")}, "[NanInf] c must be finite: inf"),
    ((1.0, 2, [0.5, -1.0]), {"b": float("nan")}, "[OutOfDomain] a_schedule[1] must be >= 0: -1"),
    ((1.0, 2, [0.5, float("nan")]), {}, "[NanInf] a_schedule[1] must be finite: NaN"),
]


@pytest.mark.parametrize("args, kwargs, text", TIME_CASES)
def test_time_schedule_errors_leave_the_state_unchanged(args, kwargs, text):
    u = np.linspace(-1.0, 1.0, N)
    s = Shift1D(0.0, 1.0, N, u)
    raises(text, s.evolve_with_time_schedule, *args, **kwargs)
    np.testing.assert_array_equal(s.values(), u)


def test_time_schedule_string_is_a_type_error_naming_a_schedule():
    s = Shift1D(0.0, 1.0, N, np.ones(N))
    with pytest.raises(TypeError, match=r"^a_schedule must be a numpy.ndarray\[float64\] or a sequence of floats; got str$"):
        s.evolve_with_time_schedule(1.0, 2, "0.5")


COEF_CASES = [
    ((1.0, 0, 5), {}, "[OutOfDomain] n_steps_per_segment must be >= 1"),
    ((float("nan"), 1, [0.5]), {}, "[OutOfDomain] t_final must be finite and >= 0"),
    ((1.0, 1, 5), {}, "[GridMismatch] a_schedule must be a sequence"),
    ((1.0, 1, []), {"b_schedule": 3}, "[OutOfDomain] a_schedule must be non-empty"),
    ((1.0, 1, [0.5, 0.5]), {"b_schedule": 3}, "[GridMismatch] b_schedule must be a sequence"),
    ((1.0, 1, [0.5, 0.5]), {"b_schedule": [0.0]}, "[GridMismatch] b_schedule has 1 segment; a_schedule has 2"),
    ((1.0, 1, [0.5, 0.5]), {"c_schedule": [0.0, 0.0, 0.0]}, "[GridMismatch] c_schedule has 3 segments; a_schedule has 2"),
    ((1.0, 1, [[0.5] * (N - 1)]), {}, f"[GridMismatch] a_schedule[0] has {N - 1} values; the grid has n = {N} nodes"),
    ((1.0, 1, [float("inf")]), {}, "[NanInf] a_schedule entry is NaN or Inf"),
    ((1.0, 1, [0.5]), {"c_schedule": [[0.0] * (N - 1) + [float("nan")]]}, "[NanInf] c_schedule entry contains NaN or Inf"),
    ((1.0, 1, ["x"]), {}, "[GridMismatch] a_schedule entries must be float or numpy.ndarray[float64]"),
    ((1.0, 1, [{}]), {}, "[GridMismatch] a_schedule entries must be float or numpy.ndarray[float64]"),
    # Every schedule is checked in full (a, then b, then c) before any step: a bad c is
    # reported though the first segment would run; a negative a before a bad c.
    ((1.0, 1, [0.5, 0.5]), {"c_schedule": [0.0, float("nan")]}, "[NanInf] c_schedule entry is NaN or Inf"),
    ((1.0, 2, [0.5, -1.0]), {"c_schedule": [0.0, float("nan")]}, "[OutOfDomain] a_schedule[1] must be >= 0: -1"),
    ((1.0, 2, [0.5, np.linspace(-0.5, 0.5, N)]), {},
     "[OutOfDomain] a_schedule[1] must be >= 0 at every node; a_schedule[1][0] = -0.5 at x = 0"),
]


@pytest.mark.parametrize("args, kwargs, text", COEF_CASES)
def test_coefficient_schedule_errors_leave_the_object_unchanged(args, kwargs, text):
    u = np.linspace(-1.0, 1.0, N)
    s = Shift1D(0.0, 1.0, N, u, a=0.25)
    raises(text, s.evolve_with_coefficient_schedule, *args, **kwargs)
    np.testing.assert_array_equal(s.values(), u)
    # The kernel is unchanged too: evolve still uses a = 0.25.
    s.evolve(0.1, 3)
    ref = Shift1D(0.0, 1.0, N, u, a=0.25)
    ref.evolve(0.1, 3)
    np.testing.assert_array_equal(s.values(), ref.values())


def test_generator_errors_pass_unchanged():
    def broken():
        yield 0.5
        raise KeyError("from the generator")

    s = Shift1D(0.0, 1.0, N, np.ones(N))
    with pytest.raises(KeyError, match="from the generator"):
        s.evolve_with_coefficient_schedule(1.0, 1, broken())


def test_concurrent_mutation_is_refused_while_a_schedule_runs():
    n = 4096
    s = Shift1D(0.0, 1.0, n, np.ones(n))
    errors = []

    def run():
        # Retried until it gets the object (the main thread's short evolves may hold it).
        while True:
            try:
                s.evolve_with_time_schedule(0.1, 400, [0.5] * 4)
                return
            except RuntimeError:
                continue

    th = threading.Thread(target=run)
    th.start()
    while th.is_alive() and not errors:
        try:
            s.evolve(0.1, 1)
        except RuntimeError as e:
            errors.append(str(e))
    th.join()
    assert errors == ["Already borrowed"]
