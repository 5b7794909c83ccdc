"""Heat1D: construction, the evolve loop, coefficients, chunked and single-precision evolution,
borrowing across threads, and the parallel threshold seen from Python."""
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from quorvane import Heat1D, QuorvaneError


def cosine(n):
    x = np.linspace(0.0, 1.0, n)
    return x, np.cos(np.pi * x)


def error_text(excinfo):
    return str(excinfo.value)


# ---- accuracy ------------------------------------------------------------------------


def test_cosine_mode_decays_at_second_order_in_time():
    # cos(pi x) is an eigenfunction of u_xx with reflecting ends: u(t) = exp(-pi^2 t) cos(pi x).
    # At n = 801 the spatial error is far below the time error (the errors do not change from
    # n = 401 to 1601), so the error falls by about 2^2 = 4 per doubling of n_steps.
    x, u = cosine(801)
    exact = np.exp(-np.pi**2 * 0.5) * u
    errs = []
    for steps in (20, 40, 80):
        h = Heat1D(0.0, 1.0, 801, u)
        h.evolve(0.5, steps)
        errs.append(np.max(np.abs(h.values() - exact)))
    assert errs[0] < 1e-4
    for coarse, fine in zip(errs, errs[1:]):
        assert 3.6 < coarse / fine < 4.6


# ---- construction -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0.0, 1.0, 3, [1.0, 2.0, 3.0]), {}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 4, [1.0, 2.0, 3.0]), {}, "[GridMismatch] u0 has 3 values; the grid has n = 4 nodes"),
        ((-np.inf, 1.0, 4, [np.nan, 1.0, 1.0, 1.0]), {}, "[NanInf] u0 contains NaN or Inf: NaN"),
        ((0.0, np.inf, 4, [1.0] * 4), {}, "[NanInf] xmax must be finite: inf"),
        ((0.0, 1.0, 4, [1.0] * 4), {"dtype": "F64"},
         '[OutOfDomain] dtype \'F64\' is not supported; accepted values: "f64" (default), "f32". '
         "fp16 is explicitly REJECTED (dep-budget violation)."),
        ((0.0, 1.0, 4, "abcd"), {"boundary": " reflect"},
         '[OutOfDomain] unknown boundary policy " reflect"; valid options are: "reflect", "periodic", "zero", '
         '"linear"'),
        # boundary is reported before dtype.
        ((0.0, 1.0, 4, [1.0] * 4), {"boundary": "x", "dtype": "f16"},
         '[OutOfDomain] unknown boundary policy "x"; valid options are: "reflect", "periodic", "zero", "linear"'),
    ],
    ids=["n3", "short_u0", "u0_first", "inf_xmax", "dtype_caps", "boundary_blank", "boundary_before_dtype"],
)
def test_construction_errors(args, kwargs, expected):
    with pytest.raises(QuorvaneError) as e:
        Heat1D(*args, **kwargs)
    assert error_text(e) == expected


def test_u0_conversion():
    h = Heat1D(0.0, 3.0, 4, [1, 2, 3, 4], boundary="PERIODIC")
    np.testing.assert_array_equal(h.values(), [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n = 4 floats \(one "
                                        r"per node\); got str$"):
        Heat1D(0.0, 1.0, 4, "abcd")
    with pytest.raises(TypeError, match="xmin"):
        Heat1D("a", 1.0, 4, [0.0] * 4)


@pytest.mark.parametrize("shape", [(4, 1), (1, 4), (2, 2)], ids=["column", "row", "square"])
def test_arrays_that_are_not_one_dimensional_are_refused(shape):
    # Four values in any 2-D shape: none of them may be read as the four node values.
    # The texts name the shape, not a type the array already has.
    u = np.arange(4.0).reshape(shape)
    shown = re.escape(str(shape))
    takes = r"numpy.ndarray\[float64\] or a sequence of n = 4 floats \(one per node\)"
    with pytest.raises(TypeError, match=rf"^u0 must be a {takes} "
                                        rf"\(got an array of shape {shown}, which is not one-dimensional\)$"):
        Heat1D(0.0, 1.0, 4, u)
    with pytest.raises(QuorvaneError, match=rf"^\[GridMismatch\] a must be a {takes} "
                                            rf"\(got an array of shape {shown}, which is not one-dimensional\)$"):
        Heat1D.with_a_array(0.0, 1.0, 4, np.ones(4).reshape(shape), np.zeros(4))


# ---- evolve -------------------------------------------------------------------------------


def test_overflowing_values_fail_the_evolve_and_stay():
    # 1.5e308 + 1.5e308 overflows inside the rule (and inf - inf follows): the step's result
    # is not finite, so the evolve fails and the state keeps its finite values.
    h = Heat1D(0.0, 1.0, 8, np.full(8, 1.5e308))
    with pytest.raises(QuorvaneError) as e:
        h.evolve(1e-3, 1)
    assert error_text(e) == "[NanInf] the result is not finite (overflow from finite input): NaN"
    np.testing.assert_array_equal(h.values(), np.full(8, 1.5e308))


@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
def test_evolve_zero_time_keeps_values(boundary):
    _, u = cosine(33)
    h = Heat1D(0.0, 1.0, 33, u, boundary=boundary)
    h.evolve(0.0, 7)
    np.testing.assert_allclose(h.values(), u, rtol=0, atol=1e-15)


# ---- variable coefficients ---------------------------------------------------------------------


def test_with_a_array_unit_coefficient_matches_plain():
    _, u = cosine(65)
    plain = Heat1D(0.0, 1.0, 65, u)
    sampled = Heat1D.with_a_array(0.0, 1.0, 65, np.ones(65), u)
    plain.evolve(0.05, 30)
    sampled.evolve(0.05, 30)
    np.testing.assert_allclose(sampled.values(), plain.values(), rtol=0, atol=1e-14)


def test_with_a_array_and_with_a_function_agree_for_a_smooth_coefficient():
    # The same a(x) = 1 + 0.5 sin(2 pi x), once exactly (callables) and once as Catmull-Rom
    # tables of its node samples.  Inside the grid the tables reproduce a to O(h^3); the rule
    # also evaluates a a few sqrt(tau) beyond the ends, where the tables hold the end value and
    # the callables continue the sine.  That difference (about 8e-5 here, independent of n)
    # bounds the agreement.
    n = 201
    x, u = cosine(n)
    a = lambda s: 1.0 + 0.5 * np.sin(2 * np.pi * s)
    ap = lambda s: np.pi * np.cos(2 * np.pi * s)
    app = lambda s: -2 * np.pi**2 * np.sin(2 * np.pi * s)
    f = Heat1D.with_a_function(0.0, 1.0, n, a, ap, app, 1.5, u)
    s = Heat1D.with_a_array(0.0, 1.0, n, a(x), u, a_prime=ap(x), a_double_prime=app(x))
    f.evolve(0.02, 60)  # 20 steps lie outside the stability region (refused)
    s.evolve(0.02, 60)
    assert np.max(np.abs(f.values() - s.values())) < 2e-4
    # And the coefficient mattered: unit diffusion gives something else.
    plain = Heat1D(0.0, 1.0, n, u)
    plain.evolve(0.02, 60)
    assert np.max(np.abs(plain.values() - s.values())) > 1e-3


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"n": 3, "a": np.ones(3), "u0": np.zeros(3)}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ({"a": np.r_[1.0, np.inf, 1.0, 1.0]}, "[NanInf] a contains NaN or Inf"),
        ({"a_prime": np.zeros(5)}, "[GridMismatch] a_prime has 5 values; the grid has n = 4 nodes"),
        # Too few samples of a for the differences on a valid grid; a grid of two
        # nodes is refused by the grid checks before any difference is formed.
        ({"a": np.ones(2)}, "[GridMismatch] a needs at least 3 samples for finite-difference derivatives, got 2"),
        ({"n": 2, "a": np.ones(2), "u0": np.zeros(2)}, "[GridMismatch] n = 2; the grid needs at least 4 nodes"),
        # a_prime is converted before a difference of a is formed.
        ({"n": 2, "a": np.ones(2), "u0": np.zeros(2), "a_prime": "x"},
         "[GridMismatch] a_prime must be a numpy.ndarray[float64] or a sequence of n = 2 floats (one per node); got str"),
        # Non-finite derivative tables fail here, not as a NaN state later.
        ({"a_prime": np.array([0.0, np.nan, 0.0, 0.0])}, "[NanInf] a_prime contains NaN or Inf"),
        ({"a_double_prime": np.array([0.0, 0.0, 0.0, -np.inf])}, "[NanInf] a_double_prime contains NaN or Inf"),
        # Finite samples of a whose differences overflow.
        ({"a": np.array([1e308, -1e308, 1e308, -1e308])}, "[NanInf] a_prime contains NaN or Inf"),
    ],
    ids=["n3", "inf_a", "long_a_prime", "two_samples", "two_nodes", "bad_a_prime_first", "nan_a_prime", "inf_a_double_prime",
         "overflowing_differences"],
)
def test_with_a_array_errors(kwargs, expected):
    args = {"n": 4, "a": np.ones(4), "u0": np.zeros(4)}
    args.update(kwargs)
    n, a, u0 = args.pop("n"), args.pop("a"), args.pop("u0")
    with pytest.raises(QuorvaneError) as e:
        Heat1D.with_a_array(0.0, 1.0, n, a, u0, **args)
    assert error_text(e) == expected


def raises_right_of_half(x):
    if x > 0.5:
        raise KeyError("coefficient undefined")
    return 1.0


@pytest.mark.parametrize(
    "a, exc, match",
    [
        (raises_right_of_half, KeyError, "coefficient undefined"),
        (lambda x: "3", TypeError, "must be real number"),
        (lambda x: -1.0, QuorvaneError, r"^\[OutOfDomain\] a\(x\) must be finite and >= 0; it is not at x = 0$"),
    ],
    ids=["raises", "not_a_float", "negative"],
)
def test_failing_coefficient_callable_fails_evolve_and_keeps_state(a, exc, match):
    _, u = cosine(16)
    h = Heat1D.with_a_function(0.0, 1.0, 16, a, lambda x: 0.0, lambda x: 0.0, -1.0, u)
    with pytest.raises(exc, match=match):
        h.evolve(0.01, 3)
    np.testing.assert_array_equal(h.values(), u)
    # The instance stays usable: a later failure is reported the same way.
    with pytest.raises(exc, match=match):
        h.evolve(0.01, 3)


def test_callable_raising_on_worker_threads_reaches_the_caller():
    # Big enough for the parallel driver: the callable runs on worker threads.
    n = 20000
    x = np.linspace(0.0, 1.0, n)
    h = Heat1D.with_a_function(0.0, 1.0, n, raises_right_of_half, lambda x: 0.0, lambda x: 0.0, 1.0, x)
    with pytest.raises(KeyError):
        h.evolve(1e-6, 1)
    np.testing.assert_array_equal(h.values(), x)


class RightRaiser:
    """a(x) for a grid big enough for the parallel driver.  Mode "both": negative (a core
    error) left of 0.25 and a ValueError right of 0.75.  A step reports the failure of the
    leftmost failing node, whichever the workers meet first, so the core error wins the step
    while a worker's callable has raised too.  Mode "raise": a RuntimeError everywhere."""

    def __init__(self):
        self.mode = "both"
        self.raised = False

    def __call__(self, x):
        if self.mode == "raise":
            raise RuntimeError("second call")
        if x < 0.25:
            return -1.0
        if x > 0.75:
            self.raised = True
            raise ValueError("stale")
        return 1.0


@pytest.mark.parametrize("method", ["evolve", "evolve_chunked"])
def test_each_failing_call_raises_its_own_error(method):
    n = 8193
    u = np.zeros(n)
    a = RightRaiser()
    h = Heat1D.with_a_function(0.0, 1.0, n, a, lambda x: 0.0, lambda x: 0.0, 1.0, u)
    run = (lambda: h.evolve(1e-6, 1)) if method == "evolve" else (lambda: h.evolve_chunked(1e-6, 1, 1))
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] a\(x\) must be finite and >= 0"):
        run()
    assert a.raised  # the callable right of 0.75 did run and raise during that call
    a.mode = "raise"
    with pytest.raises(RuntimeError, match="^second call$"):
        run()
    np.testing.assert_array_equal(h.values(), u)


class Coefficient:
    """a(x) = 1 as a callable object that can refer back to the state using it."""

    def __call__(self, x):
        return 1.0


def test_cycle_through_a_coefficient_callable_is_collected():
    import gc
    import weakref

    _, u = cosine(16)
    a = Coefficient()
    h = Heat1D.with_a_function(0.0, 1.0, 16, a, lambda x: 0.0, lambda x: 0.0, 1.0, u)
    assert a in gc.get_referents(h)  # the instance reports the callables it holds
    a.state = h  # a -> h -> kernel -> a
    h.evolve(0.01, 2)
    gone = weakref.ref(a)
    del a, h
    gc.collect()
    assert gone() is None


def test_collection_does_not_disturb_a_state_in_use():
    import gc

    _, u = cosine(16)
    a = Coefficient()
    h = Heat1D.with_a_function(0.0, 1.0, 16, a, lambda x: 0.0, lambda x: (gc.collect(), 0.0)[1], 1.0, u)
    a.state = h
    h.evolve(0.01, 2)  # collections while the steps run leave the reachable cycle alone
    reference = Heat1D(0.0, 1.0, 16, u)
    reference.evolve(0.01, 2)
    np.testing.assert_allclose(h.values(), reference.values(), rtol=0, atol=1e-14)


# ---- chunked evolution ---------------------------------------------------------------------------


def test_evolve_chunked_reports_progress_and_equals_evolve():
    _, u = cosine(50)
    calls = []
    c = Heat1D(0.0, 1.0, 50, u)
    c.evolve_chunked(0.1, 10, 3, lambda done, total: calls.append((done, total)))
    assert calls == [(3, 10), (6, 10), (9, 10), (10, 10)]
    e = Heat1D(0.0, 1.0, 50, u)
    e.evolve(0.1, 10)
    np.testing.assert_array_equal(c.values(), e.values())
    calls.clear()
    c.evolve_chunked(0.1, 4, 100, progress=lambda d, t: calls.append((d, t)))
    assert calls == [(4, 4)]


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.1, 0, 0), "[OutOfDomain] total_steps must be >= 1"),
        ((-1.0, 5, 0), "[OutOfDomain] t must be finite and >= 0"),
        ((1.0, 5, 0), "[OutOfDomain] chunk_steps must be >= 1"),
    ],
)
def test_evolve_chunked_argument_checks(args, expected):
    h = Heat1D(0.0, 1.0, 8, np.zeros(8))
    with pytest.raises(QuorvaneError) as e:
        h.evolve_chunked(*args)
    assert error_text(e) == expected


def test_evolve_chunked_progress_exception_leaves_state():
    _, u = cosine(20)
    h = Heat1D(0.0, 1.0, 20, u)

    def progress(done, total):
        if done > 2:
            raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        h.evolve_chunked(0.1, 10, 2, progress)
    np.testing.assert_array_equal(h.values(), u)


def test_progress_touching_the_instance_gets_the_borrow_error():
    h = Heat1D(0.0, 1.0, 8, np.ones(8))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        h.evolve_chunked(0.1, 4, 2, lambda d, t: h.values())


# ---- single precision ---------------------------------------------------------------------------------


@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
def test_f32_matches_f64_under_the_same_boundary(boundary):
    # Same scheme in float: agreement to float rounding accumulated over the steps.  A zero
    # boundary drains mass near the ends, so using reflection there would differ by ~1e-2.
    n = 64
    x = np.linspace(0.0, 1.0, n)
    u = np.exp(-((x - 0.2) ** 2) / 0.01)
    d = Heat1D(0.0, 1.0, n, u, boundary=boundary)
    f = Heat1D(0.0, 1.0, n, u, boundary=boundary, dtype="f32")
    d.evolve(0.01, 20)
    f.evolve(0.01, 20)
    assert np.max(np.abs(f.values() - d.values())) < 1e-5
    if boundary != "reflect":
        r = Heat1D(0.0, 1.0, n, u)
        r.evolve(0.01, 20)
        assert np.max(np.abs(f.values() - r.values())) > 1e-3
    assert not np.array_equal(f.values(), d.values())


def test_f32_range_errors_leave_state():
    u0 = np.full(8, 1e39)
    h = Heat1D(1.0, 2.0, 8, u0, dtype="f32")
    with pytest.raises(QuorvaneError) as e:
        h.evolve(0.1, 2)
    assert error_text(e) == "[NanInf] all values must be finite (no NaN/Inf): inf"
    np.testing.assert_array_equal(h.values(), u0)


@pytest.mark.parametrize(
    "xmin, xmax, n, expected",
    [
        (1e5, 1e5 + 1e-4, 5, '[GridMismatch] xmin and xmax coincide in single precision (dtype "f32" needs '
                             'xmin < xmax once rounded to float)'),
        (1.0, 1.0 + 1e-12, 8, '[GridMismatch] xmin and xmax coincide in single precision (dtype "f32" needs '
                              'xmin < xmax once rounded to float)'),
        (0.0, 1e39, 8, '[GridMismatch] xmin and xmax must lie within the single-precision range (dtype "f32")'),
        # the float ends 3 ulps apart (ulp 2^-7 at 1e5): nodes 0.75 ulp apart
        (1e5, 1e5 + 0.0234375, 5, "[GridMismatch] grid nodes xmin + i*h coincide in single precision: the "
                                  "spacing is below the rounding of the coordinates, h = 0.005859375"),
    ],
    ids=["ends-coincide", "ends-coincide-near-1", "beyond-float-range", "nodes-coincide"],
)
def test_f32_grid_that_single_precision_cannot_hold_is_refused_at_construction(xmin, xmax, n, expected):
    # These grids are fine in double precision: the f64 state accepts them.
    Heat1D(xmin, xmax, n, np.zeros(n))
    with pytest.raises(QuorvaneError) as e:
        Heat1D(xmin, xmax, n, np.zeros(n), dtype="f32")
    assert error_text(e) == expected


def test_f32_grid_whose_float_nodes_are_distinct_evolves():
    # Ends 4 ulps apart in float: every node a float, the steps as on [0, 4 ulps].
    u = np.cos(np.linspace(0.0, np.pi, 5))
    far = Heat1D(1e5, 1e5 + 0.03125, 5, u, dtype="f32")
    near = Heat1D(0.0, 0.03125, 5, u, dtype="f32")
    for s in (far, near):
        s.evolve(1e-4, 4)
    np.testing.assert_array_equal(far.values(), near.values())


def test_evolve_chunked_on_f32_instance_computes_in_double():
    _, u = cosine(40)
    f = Heat1D(0.0, 1.0, 40, u, dtype="f32")
    d = Heat1D(0.0, 1.0, 40, u)
    f.evolve_chunked(0.1, 10, 4)
    d.evolve(0.1, 10)
    np.testing.assert_array_equal(f.values(), d.values())


# ---- borrowing across threads --------------------------------------------------------------------------


def test_second_thread_gets_borrow_errors_while_evolve_runs():
    started = threading.Event()
    checked = threading.Event()

    def held_a(x):
        # The first evaluation holds the evolve, and so its borrow, until the checks are done.
        started.set()
        checked.wait()
        return 1.0

    h = Heat1D.with_a_function(0.0, 1.0, 32, held_a, lambda x: 0.0, lambda x: 0.0, 1.0, np.ones(32))
    errors = []
    worker = threading.Thread(target=lambda: errors.append(h.evolve(0.01, 10)))
    worker.start()
    started.wait()
    try:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            h.values()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            len(h)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            h.evolve(0.01, 1)
    finally:
        checked.set()
    worker.join()
    assert errors == [None]
    np.testing.assert_allclose(h.values(), 1.0, rtol=0, atol=1e-14)


# ---- parallel threshold -------------------------------------------------------------------------------------

THRESHOLD_SCRIPT = r"""
import os, sys
import numpy as np
from quorvane import Heat1D
n = int(sys.argv[1])
x = np.linspace(0.0, 1.0, n)
# A variable coefficient: the weights of its steps are built node by node by the
# parallel driver the threshold governs (the steps themselves, like constant-coefficient
# ones, run as a stencil with a larger minimum of nodes per worker of their own).  The
# step, 4 h^2, lies inside the stability region at every n.
h = Heat1D.with_a_array(0.0, 1.0, n, 1.0 + 0.5 * x, np.exp(-((x - 0.3) ** 2) / 0.01))
before = len(os.listdir("/proc/self/task"))
h.evolve(4.0 / (n - 1) ** 2, 2)
after = len(os.listdir("/proc/self/task"))
sys.stdout.write(("parallel" if after > before else "inline") + " " + h.values().tobytes().hex())
"""


def run_with_threshold(value, n):
    env = dict(os.environ)
    env.pop("KESTRIN_PARALLEL_THRESHOLD", None)
    if value is not None:
        env["KESTRIN_PARALLEL_THRESHOLD"] = value
    out = subprocess.run([sys.executable, "-c", THRESHOLD_SCRIPT, str(n)], env=env, capture_output=True,
                         text=True, check=True).stdout
    mode, data = out.split()
    return mode, data


needs_threads = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")


@needs_threads
@pytest.mark.parametrize(
    "value, mode",
    [
        # n = 3000: the default 2048 leaves one worker (inline); 64 gives many.
        (None, "inline"),
        ("64", "parallel"),
        ("+100", "parallel"),
        ("0", "parallel"),  # clamped up to 64
        ("-5", "inline"),  # invalid: default
        (" 64", "inline"),
        ("", "inline"),
        ("99999999999999999999999", "inline"),  # does not fit in 64 bits
    ],
)
def test_threshold_parsing_and_lower_clamp(value, mode):
    got, data = run_with_threshold(value, 3000)
    assert got == mode
    _, reference = run_with_threshold("1000000", 3000)
    assert data == reference  # bit-identical whatever the split


@needs_threads
def test_threshold_upper_clamp():
    # 5e6 is clamped to 1e6: 2e6 nodes then make two workers.
    got, data = run_with_threshold("5000000", 2_000_000)
    assert got == "parallel"
    _, serial = run_with_threshold("99999999999999999999999", 2_000_000)
    assert data == serial
