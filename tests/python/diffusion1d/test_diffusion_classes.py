"""The 1-D state classes on the shared frame (Heat1D4th, Heat1D6th, the zeta classes
Heat1DZeta4/6/8, the boundary, killed and subordinated classes), Heat1D6th and the zeta
ladders themselves, and the sampled-coefficient constructors of Heat1D4th and Heat1D6th."""
import math
import re

import numpy as np
import pytest

import quorvane
from heat_reference import conservative_cn
from quorvane import QuorvaneError

PI = math.pi
ZETA = [quorvane.Heat1DZeta4, quorvane.Heat1DZeta6, quorvane.Heat1DZeta8]
SAMPLED = [quorvane.Heat1D4th, quorvane.Heat1D6th]
ALL_CLASSES = [quorvane.Heat1D4th, quorvane.Heat1D6th, *ZETA, quorvane.Reflected1D, quorvane.Robin1D, quorvane.DirichletHeat2nd1D,
               quorvane.Killing1D, quorvane.Subordinated1D]
IDS = [c.__name__ for c in ALL_CLASSES]


def cosine(n, k=1):
    x = np.linspace(0.0, 1.0, n)
    return x, np.cos(k * PI * x)


# ---- the frame, as every class of this family shows it -----------------------

@pytest.mark.parametrize("cls", ALL_CLASSES, ids=IDS)
@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 1.0, 3, [0.0] * 3), "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((1.0, 1.0, 4, [0.0] * 4), "[GridMismatch] xmin must be < xmax"),
        ((1.0, 0.0, 4, [0.0] * 4), "[GridMismatch] xmin must be < xmax"),
        ((math.nan, 1.0, 3, [0.0, math.inf, 0.0]), "[NanInf] u0 contains NaN or Inf: inf"),
        ((math.nan, 1.0, 4, [0.0] * 4), "[NanInf] xmin must be finite: NaN"),
        ((0.0, math.inf, 4, [0.0] * 4), "[NanInf] xmax must be finite: inf"),
        ((0.0, 1.0, 4, [0.0] * 5), "[GridMismatch] u0 has 5 values; the grid has n = 4 nodes"),
        ((0.0, 1.0, 4, [0.0] * 3), "[GridMismatch] u0 has 3 values; the grid has n = 4 nodes"),
    ],
    ids=["n3", "empty-interval", "reversed-interval", "u0-first", "xmin-nan", "xmax-inf", "long-u0", "short-u0"],
)
def test_construction_errors(cls, args, message):
    with pytest.raises(QuorvaneError) as info:
        cls(*args)
    assert info.value.args == (message,)


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=IDS)
def test_boundary_keyword_is_parsed_before_u0(cls):
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] .*sideways"):
        cls(0.0, 1.0, 4, "not an array", boundary="sideways")
    with pytest.raises(TypeError, match=r"u0 must be a numpy.ndarray\[float64\] or a sequence of n = 4 floats \(one per "
                                        r"node\)"):
        cls(0.0, 1.0, 4, "not an array")


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=IDS)
def test_evolve_checks_and_state_protocol(cls):
    x, u0 = cosine(12)
    s = cls(0.0, 1.0, 12, u0)
    assert len(s) == 12
    for t, n_steps, message in [(-1.0, 0, "[OutOfDomain] n_steps must be >= 1"),
                                (math.nan, 5, "[OutOfDomain] t must be finite and >= 0"),
                                (math.inf, 5, "[OutOfDomain] t must be finite and >= 0"),
                                (-1e-300, 5, "[OutOfDomain] t must be finite and >= 0")]:
        with pytest.raises(QuorvaneError) as info:
            s.evolve(t, n_steps)
        assert info.value.args == (message,)
    with pytest.raises(TypeError, match="n_steps"):
        s.evolve(0.1, None)
    np.testing.assert_array_equal(s.values(), u0)
    if cls is quorvane.Heat1DZeta8:  # a zero step is below its lower step bound
        with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] "):
            s.evolve(-0.0, 3)
        s.evolve(0.04, 3)
    else:
        s.evolve(-0.0, 3)
    v = s.values()
    v[:] = 99.0
    assert not np.any(s.values() == 99.0)


# One call with n_steps = 2 equals two calls of one step each, bit for bit:
# the buffers the zeta rungs take from the call's pool on the first step and
# reuse on the second must not carry anything over.
@pytest.mark.parametrize("cls", ALL_CLASSES, ids=IDS)
def test_two_steps_in_one_call_equal_two_calls(cls):
    x = np.linspace(-1.0, 1.0, 40)
    u0 = np.exp(-4 * x * x) + 0.2 * x
    once = cls(-1.0, 1.0, 40, u0)
    once.evolve(0.009, 2)  # 2 sqrt(tau)/dx = 2.6, inside every zeta rung's step bounds
    twice = cls(-1.0, 1.0, 40, u0)
    twice.evolve(0.0045, 1)
    twice.evolve(0.0045, 1)
    np.testing.assert_array_equal(once.values(), twice.values())


# ---- Heat1D6th ----------------------------------------------------------------

def test_heat1d6th_unit_cosine_mode():
    n = 101
    x, u0 = cosine(n, 2)
    errs = []
    for n_steps in (20, 40):
        s = quorvane.Heat1D6th(0.0, 1.0, n, u0)
        s.evolve(0.02, n_steps)
        errs.append(np.max(np.abs(s.values() - math.exp(-4 * PI * PI * 0.02) * u0)))
    # With a constant coefficient the seven-node rule matches the heat
    # kernel's moments through the sixth, so the error falls at order 3 in
    # time (a five-node rule here would only give order 2).
    assert errs[1] < 2e-8
    assert 7.0 < errs[0] / errs[1] < 9.0
    assert not hasattr(quorvane.Heat1D6th(0.0, 1.0, n, u0), "order")


# ---- with_a_array ----------------------------------------------------------------

# A table of ones reproduces a = 1 exactly between nodes and its estimated
# derivatives are exactly 0, so the step is the unit step bit for bit.
@pytest.mark.parametrize("cls", SAMPLED, ids=lambda c: c.__name__)
def test_unit_table_steps_exactly_like_the_unit_constructor(cls):
    x, u0 = cosine(50, 3)
    plain = cls(0.0, 1.0, 50, u0, boundary="periodic")
    sampled = cls.with_a_array(0.0, 1.0, 50, np.ones(50), u0, boundary="periodic")
    plain.evolve(0.03, 7)
    sampled.evolve(0.03, 7)
    np.testing.assert_array_equal(sampled.values(), plain.values())


# u_t = (a u_x)_x with a = 1 + cos(pi x)/2 on [0, 2] (a' = 0 at both ends, so
# the reflecting ends are zero-flux walls), against Crank-Nicolson on a grid
# 40 times finer.  The Chernoff steps are second order in time here; the
# comparison skips the 20 nodes next to each end, where the sampled table of a
# is clamped and the derivative estimates are one-sided.
def _a(x):
    return 1.0 + 0.5 * np.cos(PI * x)


def _a_prime(x):
    return -0.5 * PI * np.sin(PI * x)


def _a_double_prime(x):
    return -0.5 * PI * PI * np.cos(PI * x)


def _u0(x):
    return np.exp(-30.0 * (x - 0.8) ** 2)


@pytest.fixture(scope="module")
def varcoef_reference():
    x, u = conservative_cn(_a, _u0, 0.0, 2.0, 8001, 0.04, 4000)
    return u[::40]


@pytest.mark.parametrize("cls", SAMPLED, ids=lambda c: c.__name__)
@pytest.mark.parametrize("derivatives", ["given", "estimated"])
def test_variable_coefficient_matches_conservative_reference(cls, derivatives, varcoef_reference):
    n = 201
    x = np.linspace(0.0, 2.0, n)
    kwargs = {"a_prime": _a_prime(x), "a_double_prime": _a_double_prime(x)} if derivatives == "given" else {}
    inner = slice(20, n - 20)
    errs = []
    # 40 steps and fewer lie outside the classes' stability region and are refused.
    for n_steps in (60, 120, 240):
        s = cls.with_a_array(0.0, 2.0, n, _a(x), _u0(x), **kwargs)
        s.evolve(0.04, n_steps)
        errs.append(np.max(np.abs(s.values() - varcoef_reference)[inner]))
    assert errs[-1] < 1.5e-5
    for coarse, fine in zip(errs, errs[1:]):
        assert 3.5 < coarse / fine < 4.6


@pytest.mark.parametrize("cls", SAMPLED, ids=lambda c: c.__name__)
def test_bound_is_carried_but_not_used(cls):
    x = np.linspace(0.0, 2.0, 30)
    results = []
    for bound in (None, -5.0, math.nan, 1e9):
        s = cls.with_a_array(0.0, 2.0, 30, _a(x), _u0(x), a_norm_bound=bound)
        s.evolve(0.01, 4)
        results.append(s.values())
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


# The coefficient arrays are converted before the grid is checked, and the
# grid is checked before any table is made from them: a's conversion, the
# derivatives' conversion, the grid, then a's length and values and the
# derivative lengths.
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0.0, 1.0, 10, np.ones(9), np.zeros(10)), {}, "[GridMismatch] a has 9 values; the grid has n = 10 nodes"),
        ((0.0, 1.0, 10, np.ones(10), np.zeros(10)), {"a_prime": np.zeros(11)},
         "[GridMismatch] a_prime has 11 values; the grid has n = 10 nodes"),
        ((0.0, 1.0, 10, np.ones(10), np.zeros(10)), {"a_double_prime": np.zeros(3)},
         "[GridMismatch] a_double_prime has 3 values; the grid has n = 10 nodes"),
        ((1.0, 0.0, 3, [1.0, math.nan, 1.0], [math.inf] * 3), {}, "[GridMismatch] xmin must be < xmax"),
        ((0.0, 1.0, 4, [1.0, math.nan, 1.0, 1.0], [math.inf] * 4), {},
         "[NanInf] a contains NaN or Inf"),
        ((0.0, 1.0, 4, np.ones(4), np.zeros(4)), {"a_prime": "abc"},
         "[GridMismatch] a_prime must be a numpy.ndarray[float64] or a sequence of n = 4 floats (one per node); got str"),
        ((0.0, 1.0, 3, np.ones(3), np.zeros(3)), {}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 4, "abc", np.zeros(4)), {}, "[GridMismatch] a must be a numpy.ndarray[float64] or a sequence of n = 4 floats (one per node); got str"),
        ((0.0, 1.0, 4, np.ones(4), np.zeros(4)), {"a_double_prime": object()},
         "[GridMismatch] a_double_prime must be a numpy.ndarray[float64] or a sequence of n = 4 floats (one per node); "
         "got object"),
        ((0.0, 1.0, 4, np.ones(4), np.zeros(4)), {"a_double_prime": [0.0, math.nan, 0.0, 0.0]},
         "[NanInf] a_double_prime contains NaN or Inf"),
    ],
    ids=["a-length", "a-prime-length", "a-double-prime-length", "grid-before-a-values", "a-nan-before-u0",
         "a-prime-type", "n3", "a-type", "a-double-prime-type", "a-double-prime-nan"],
)
@pytest.mark.parametrize("cls", SAMPLED, ids=lambda c: c.__name__)
def test_with_a_array_errors(cls, args, kwargs, message):
    with pytest.raises(QuorvaneError) as info:
        cls.with_a_array(*args, **kwargs)
    assert info.value.args == (message,)


# A degenerate grid is reported as such by every sampled-coefficient
# constructor, not as the overflow of the differences of a taken over its
# spacing ("[NanInf] a_prime contains NaN or Inf").
DEGENERATE_GRIDS = [
    ((1.0, 1.0), "[GridMismatch] xmin must be < xmax"),
    ((2.0, 1.0), "[GridMismatch] xmin must be < xmax"),
    ((0.0, math.nan), "[NanInf] xmax must be finite: NaN"),
    ((-1e308, 1e308), "[GridMismatch] grid spacing must be finite and > 0"),
]


@pytest.mark.parametrize("cls", [quorvane.Heat1D, *SAMPLED], ids=lambda c: c.__name__)
@pytest.mark.parametrize("bounds, message", DEGENERATE_GRIDS, ids=["equal", "reversed", "nan", "overflowing-spacing"])
def test_with_a_array_reports_a_degenerate_grid(cls, bounds, message):
    a = 1.0 + np.linspace(0.0, 1.0, 8) ** 2
    with pytest.raises(QuorvaneError) as info:
        cls.with_a_array(*bounds, 8, a, np.zeros(8))
    assert info.value.args == (message,)
    if cls is quorvane.Heat1D:
        one, zero = (lambda x: 1.0), (lambda x: 0.0)
        with pytest.raises(QuorvaneError) as info:
            cls.with_a_function(*bounds, 8, one, zero, zero, 1.0, np.zeros(8))
        assert info.value.args == (message,)


# Fewer than three samples leave no finite-difference stencil for the
# missing derivatives: the call fails cleanly instead of computing.
@pytest.mark.parametrize("cls", SAMPLED, ids=lambda c: c.__name__)
@pytest.mark.parametrize("m", [0, 1, 2])
def test_too_few_samples_without_derivatives_is_refused(cls, m):
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] "):
        cls.with_a_array(0.0, 1.0, m, np.ones(m), np.zeros(m))


def test_heat1d6th_nan_derivative_sample_is_refused():
    with pytest.raises(QuorvaneError) as info:
        quorvane.Heat1D6th.with_a_array(0.0, 1.0, 6, np.ones(6), np.zeros(6), a_prime=[0.0, math.nan, 0, 0, 0, 0])
    assert info.value.args == ("[NanInf] a_prime contains NaN or Inf",)


@pytest.mark.parametrize("cls", [quorvane.Heat1D] + SAMPLED, ids=lambda c: c.__name__)
# The end nodes, whose value the kernels read only where a step's samples
# reach them, and a node inside (x_k = k/64); a slight and a marked negative.
@pytest.mark.parametrize("node, x", [(0, "0"), (7, "0.109375"), (64, "1")], ids=["first", "inside", "last"])
@pytest.mark.parametrize("value", [-0.001, -0.1])
def test_a_negative_node_value_is_refused_at_construction_naming_the_node(cls, node, x, value):
    _, u0 = cosine(65)
    a = np.ones(65)
    a[node] = value
    with pytest.raises(QuorvaneError) as info:
        cls.with_a_array(0.0, 1.0, 65, a, u0)
    assert info.value.args == (f"[OutOfDomain] a must be >= 0 at every node; a[{node}] = {value!r} at x = {x}",)


@pytest.mark.parametrize("cls", [quorvane.Heat1D] + SAMPLED, ids=lambda c: c.__name__)
def test_the_sign_check_of_a_names_the_first_negative_node_after_the_finiteness_check(cls):
    _, u0 = cosine(8)
    a = np.array([1.0, 1.0, -0.5, 1.0, -2.0, 1.0, 1.0, 1.0])
    with pytest.raises(QuorvaneError) as info:
        cls.with_a_array(0.0, 1.0, 8, a, u0)
    assert info.value.args == ("[OutOfDomain] a must be >= 0 at every node; a[2] = -0.5 at x = 0.2857142857142857",)
    a[5] = math.nan
    with pytest.raises(QuorvaneError) as info:
        cls.with_a_array(0.0, 1.0, 8, a, u0)
    assert info.value.args == ("[NanInf] a contains NaN or Inf",)
    # -0.0 is not below 0: a zero coefficient at an end node evolves.
    a = np.ones(8)
    a[0] = -0.0
    s = cls.with_a_array(0.0, 1.0, 8, a, u0)
    s.evolve(1e-4, 10)
    assert np.isfinite(s.values()).all()


def test_heat1d6th_with_a_array():
    cls = quorvane.Heat1D6th
    x, u0 = cosine(8)
    assert type(cls.with_a_array(0.0, 1.0, 8, np.ones(8), u0)) is cls


# ---- the zeta classes ------------------------------------------------------------

# For u_t = u_xx the base step multiplies cos(kx) by e^{-z}(1 + z^3/30 +
# (13/840) z^4 + ...), z = k^2 tau.  Every rung cancels the z^3 term; the
# z^4 term survives, shrunk to -1/6 of the base's by zeta-4 and by further
# factors 1/15 and 1/9 by the next rungs.  So all three classes converge at
# order 3 in time, with the global error e^{-k^2 t} t k^8 tau^3 (13/840) r.
# This pins each class to its own rung.  The mode cos(4 pi x) on 41 nodes
# makes that term visible with steps inside the step bounds.  (Within its
# bound, zeta-8's error is the floor of its Chebyshev sampling, see below; the
# core suite pins its leading term with larger steps.)
@pytest.mark.parametrize("cls, reduction", [(quorvane.Heat1DZeta4, 1 / 6), (quorvane.Heat1DZeta6, 1 / 90)],
                         ids=["zeta4", "zeta6"])
def test_zeta_error_follows_the_extrapolated_leading_term(cls, reduction):
    n, t, k = 41, 0.02, 4 * PI
    x, u0 = cosine(n, 4)
    exact = math.exp(-k * k * t) * u0
    for n_steps in (20, 24):
        s = cls(0.0, 1.0, n, u0)
        s.evolve(t, n_steps)
        tau = t / n_steps
        leading = math.exp(-k * k * t) * t * k**8 * tau**3 * (13 / 840) * reduction
        assert np.max(np.abs(s.values() - exact)) == pytest.approx(leading, rel=0.2)


@pytest.mark.parametrize("cls, order", [(quorvane.Heat1DZeta4, 4), (quorvane.Heat1DZeta6, 6), (quorvane.Heat1DZeta8, 8)],
                         ids=["zeta4", "zeta6", "zeta8"])
def test_zeta_order(cls, order):
    s = cls(0.0, 1.0, 5, np.zeros(5))
    assert s.order() == order and type(s.order()) is int
    assert f"always {order}" in cls.order.__doc__


# A zero step reproduces the state through the grid's own interpolant
# (zeta-4, zeta-6).  Every base step of zeta-8 samples the degree-64
# Chebyshev interpolant of the state instead, whose round trip makes small
# steps grow (see below): zeta-8 refuses the zero step like every step below
# its lower bound, and keeps the state.
def test_a_zero_step_keeps_the_state_or_is_refused():
    x = np.linspace(0.0, 1.0, 41)
    u0 = np.exp(-40 * (x - 0.5) ** 2)
    for cls in (quorvane.Heat1DZeta4, quorvane.Heat1DZeta6):
        s = cls(0.0, 1.0, 41, u0)
        s.evolve(0.0, 1)
        assert np.max(np.abs(s.values() - u0)) < 1e-14
    s = quorvane.Heat1DZeta8(0.0, 1.0, 41, u0)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] CFL violated for zeta-8 rung: tau = 0\.000e0, .*>= 2\.5\)$"):
        s.evolve(0.0, 1)
    np.testing.assert_array_equal(s.values(), u0)


def _exp3(v):
    mantissa, exponent = f"{v:.3e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def _zeta_refusal(rung, tau, dx, relation, bound):
    return (f"[CflViolated] CFL violated for {rung} rung: tau = {_exp3(tau)}, dx\u00b2 = {_exp3(dx * dx)}, "
            f"\u2016a\u2016_\u221e = 1.000e0 (need 2\u00b7sqrt(tau\u00b7\u2016a\u2016_\u221e)/dx {relation} {bound})")


# Small zeta-8 steps grow through the Chebyshev sampling: on 65 nodes,
# r = 2 sqrt(tau)/dx = 0.1 for 1000 steps would reach values of 4e62.
# Steps below r = 2.5 are refused with the bound they miss and the state
# kept; at the bound long runs stay bounded, and a mode decays at its rate.
ZETA8_MIN_RATIO = 2.5


@pytest.mark.parametrize("r", [0.0, 0.1, 1.5, 2.49])
def test_zeta8_steps_below_the_lower_bound_are_refused(r):
    x, u0 = cosine(65)
    dx = x[1] - x[0]
    tau = (r * dx / 2) ** 2
    s = quorvane.Heat1DZeta8(0.0, 1.0, 65, u0)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(1000 * tau, 1000)
    assert info.value.args == (_zeta_refusal("zeta-8", tau, dx, ">=", f"{ZETA8_MIN_RATIO:g}"),)
    np.testing.assert_array_equal(s.values(), u0)


@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
def test_zeta8_long_runs_at_the_lower_bound_stay_bounded(boundary):
    n = 65
    x = np.linspace(0.0, 1.0, n)
    dx = x[1] - x[0]
    tau = (ZETA8_MIN_RATIO * dx / 2) ** 2 * (1 + 1e-9)
    u0 = np.random.default_rng(3).uniform(-1.0, 1.0, n)
    s = quorvane.Heat1DZeta8(0.0, 1.0, n, u0, boundary=boundary)
    s.evolve(2000 * tau, 2000)
    # Bounded by the data (with room for the linear policy, whose limit is the
    # linear function the data tend to); a growing mode would be far beyond.
    assert np.max(np.abs(s.values())) <= 2 * np.max(np.abs(u0))
    if boundary == "reflect":  # cos(pi x) decays as exp(-pi^2 t), to the sampling's accuracy
        m = quorvane.Heat1DZeta8(0.0, 1.0, n, np.cos(PI * x))
        m.evolve(200 * tau, 200)
        assert np.max(np.abs(m.values() - math.exp(-PI * PI * 200 * tau) * np.cos(PI * x))) < 1e-9


# Beyond its bound on 2 sqrt(tau)/dx a rung amplifies the highest grid
# frequency a little every step, so a long run ends far from the solution
# while every call reports success.  evolve refuses such steps, naming the
# bound, and leaves the state as it was; steps up to the bound stay stable over
# a long run.
@pytest.mark.parametrize("cls, rung, bound", [(quorvane.Heat1DZeta4, "zeta-4", "2.675"),
                                              (quorvane.Heat1DZeta6, "zeta-6", "3.743"),
                                              (quorvane.Heat1DZeta8, "zeta-8", "5")],
                         ids=["zeta4", "zeta6", "zeta8"])
def test_zeta_steps_beyond_the_bound_are_refused(cls, rung, bound):
    x = np.linspace(-10.0, 10.0, 801)
    dx = x[1] - x[0]
    u0 = np.exp(-x * x)
    s = cls(-10.0, 10.0, 801, u0)
    tau = (1.01 * float(bound) * dx / 2) ** 2
    with pytest.raises(QuorvaneError) as info:
        s.evolve(300 * tau, 300)
    assert info.value.args == (_zeta_refusal(rung, tau, dx, "<=", bound),)
    np.testing.assert_array_equal(s.values(), u0)


def test_zeta4_stays_accurate_over_a_long_run_at_its_bound():
    x = np.linspace(-10.0, 10.0, 801)
    dx = x[1] - x[0]
    tau = (2.675 * dx / 2) ** 2 * (1 - 1e-9)
    n_steps = 600
    t = n_steps * tau
    s = quorvane.Heat1DZeta4(-10.0, 10.0, 801, np.exp(-x * x))
    s.evolve(t, n_steps)
    exact = np.exp(-x * x / (1 + 4 * t)) / math.sqrt(1 + 4 * t)
    assert np.max(np.abs(s.values() - exact)) < 1e-8


# ---- docstrings ----------------------------------------------------------------

# Every class of this family documents its failures in a numpydoc Raises
# section that names QuorvaneError and then one kind per line, written
# kind='`Kind`' with one of the eight kinds.
KINDS = {"GridMismatch", "NanInf", "OutOfDomain", "BoundaryFailure", "CflViolated", "ConvergenceFailed",
         "Unsupported", "Panic"}
DOCUMENTED = [*ALL_CLASSES, quorvane.Heat1D4th, quorvane.DiffusionExpmv1D, quorvane.TruncatedExp1D,
              quorvane.TruncatedExp4th1D, quorvane.KilledDirichlet1D, quorvane.EvolverHeat1DUnitV3,
              quorvane.Killing2nd1D, quorvane.Howland1D, quorvane.WentzellV8]
FAILING_METHODS = {"evolve", "apply", "evolve_into", "with_a_array"}


def _raises_kind_lines(doc):
    head = "Raises\n------\nQuorvaneError\n"
    assert doc.count(head) == 1, doc
    section = doc.split(head, 1)[1].split("\n\n", 1)[0]
    return [line for line in section.splitlines() if "kind=" in line]


# Heat1DZeta8 keeps a one-line evolve text; its class text lists evolve's kinds.
SHORT_DOCS = {(quorvane.Heat1DZeta8, "evolve")}


@pytest.mark.parametrize("cls", DOCUMENTED, ids=lambda c: c.__name__)
def test_raises_sections_list_one_kind_per_line(cls):
    docs = {"class": cls.__doc__}
    docs.update({name: getattr(cls, name).__doc__ for name in FAILING_METHODS
                 if hasattr(cls, name) and (cls, name) not in SHORT_DOCS})
    for where, doc in docs.items():
        lines = _raises_kind_lines(doc)
        assert lines, where
        for line in lines:
            match = re.fullmatch(r"    kind='`(\w+)`'( .*)?", line)
            assert match and match.group(1) in KINDS, (where, line)
            assert line.count("kind=") == 1, (where, line)


# The methods each class lists, in the order of its method table.
METHOD_TABLES = [
    (quorvane.Heat1D6th, ["evolve", "values", "with_a_array"]),
    *[(cls, ["order", "evolve", "values"]) for cls in (
        *ZETA, quorvane.Reflected1D, quorvane.Robin1D, quorvane.DirichletHeat2nd1D, quorvane.DiffusionExpmv1D,
        quorvane.TruncatedExp1D, quorvane.TruncatedExp4th1D, quorvane.Killing1D, quorvane.Killing2nd1D,
        quorvane.Subordinated1D)],
    (quorvane.KilledDirichlet1D, ["apply", "size"]),
    (quorvane.EvolverHeat1DUnitV3, ["evolve_into", "growth", "size", "n_chernoff", "values"]),
]


@pytest.mark.parametrize("cls, methods", METHOD_TABLES, ids=lambda v: getattr(v, "__name__", ""))
def test_method_tables(cls, methods):
    assert [name for name in vars(cls) if not name.startswith("__")] == methods
