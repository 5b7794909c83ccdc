"""Heat2D and Heat3D: construction checks, the evolve checks in their order, the splitting
against the tensor product of 1-D Heat1D steps, constants, and concurrent use of one instance."""
import threading

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from grid_lines import along_lines
from quorvane import Heat1D, Heat2D, Heat2DVarA, Heat3D, Heat3DVarA, QuorvaneError

BOUNDARIES = ("reflect", "zero", "periodic", "linear")
VALID_BOUNDARIES = '"reflect", "periodic", "zero", "linear"'


def text(excinfo):
    return str(excinfo.value)


# ---- the splitting is the tensor product of 1-D steps ------------------------------------


def lines_1d(arr, axis, lo, hi, t, steps, boundary):
    """Heat1D on every line of `arr` along `axis`: `steps` steps of size t / steps."""
    def step(line, _idx):
        h = Heat1D(lo, hi, line.size, line, boundary=boundary)
        h.evolve(t, steps)
        return h.values()

    return along_lines(arr, axis, step)


# In exact arithmetic the lifts along different axes commute, so n Strang steps equal 2n half
# steps along x (and y in 3-D) followed by n full steps along the last axis.  The two orders
# differ only by rounding: about 1e-16 per operation over a few hundred operations on O(1) data.
TOL = 1e-13


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("ny", [31, 32], ids=["sequential", "threaded"])
def test_heat2d_is_the_tensor_product_of_heat1d_steps(boundary, ny):
    nx, tau, n = 9, 2e-3, 3
    rng = np.random.default_rng(ny)
    u0 = rng.uniform(-1.0, 1.0, nx * ny)
    got = Heat2D(-1.0, 2.0, nx, 0.0, 1.5, ny, boundary=boundary).evolve(u0, tau, n)
    grid = u0.reshape(ny, nx)  # [j, i], x fastest
    ref = lines_1d(grid, 1, -1.0, 2.0, n * tau, 2 * n, boundary)
    ref = lines_1d(ref, 0, 0.0, 1.5, n * tau, n, boundary)
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=TOL)


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("shape", [(5, 6, 7), (32, 4, 8)], ids=["sequential", "threaded"])
def test_heat3d_is_the_tensor_product_of_heat1d_steps(boundary, shape):
    nx, ny, nz = shape
    tau, n = 2e-3, 2
    rng = np.random.default_rng(nx)
    u0 = rng.uniform(-1.0, 1.0, nx * ny * nz)
    got = Heat3D(-1.0, 2.0, nx, 0.0, 1.5, ny, -0.5, 0.5, nz, boundary=boundary).evolve(u0, tau, n)
    grid = u0.reshape(nz, ny, nx)
    ref = lines_1d(grid, 2, -1.0, 2.0, n * tau, 2 * n, boundary)
    ref = lines_1d(ref, 1, 0.0, 1.5, n * tau, 2 * n, boundary)
    ref = lines_1d(ref, 0, -0.5, 0.5, n * tau, n, boundary)
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=TOL)


def make(cls, boundary="reflect", n=(8, 9, 10)):
    if cls is Heat2D:
        return Heat2D(0.0, 1.0, n[0], 0.0, 2.0, n[1], boundary=boundary), n[0] * n[1]
    return Heat3D(0.0, 1.0, n[0], 0.0, 2.0, n[1], -1.0, 0.0, n[2], boundary=boundary), n[0] * n[1] * n[2]


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
@pytest.mark.parametrize("boundary", ["reflect", "periodic", "linear"])
def test_constants_are_kept(cls, boundary):
    h, size = make(cls, boundary)
    out = h.evolve(np.full(size, 2.5), 0.01, 5)
    # Every 1-D step has weights that sum to one; only rounding remains.
    np.testing.assert_allclose(out, 2.5, rtol=0, atol=1e-13)


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
def test_constants_decay_at_the_edges_under_zero(cls):
    h, size = make(cls, "zero")
    out = h.evolve(np.ones(size), 0.01, 5)
    assert out.max() <= 1.0 + 1e-14
    assert out[0] < 0.9  # a corner node loses mass to the zero exterior


# ---- construction ----------------------------------------------------------------------------

H2 = (0.0, 1.0, 8, 0.0, 1.0, 8)
H3 = (0.0, 1.0, 8, 0.0, 1.0, 8, 0.0, 1.0, 8)


def with_(base, **changes):
    names = ["xmin", "xmax", "nx", "ymin", "ymax", "ny", "zmin", "zmax", "nz"]
    args = list(base)
    for k, v in changes.items():
        args[names.index(k)] = v
    return tuple(args)


@pytest.mark.parametrize(
    "cls, args, kwargs, expected",
    [
        (Heat2D, with_(H2, nx=3), {}, "[GridMismatch] nx = 3; every axis needs at least 4 nodes"),
        (Heat2D, with_(H2, ny=3), {}, "[GridMismatch] ny = 3; every axis needs at least 4 nodes"),
        (Heat2D, with_(H2, ymin=1.0), {}, "[GridMismatch] xmin must be < xmax"),
        (Heat2D, with_(H2, ymin=np.nan), {}, "[NanInf] xmin must be finite: NaN"),
        (Heat2D, with_(H2, ymax=-np.inf), {}, "[NanInf] xmax must be finite: -inf"),
        (Heat2D, with_(H2, xmin=2.0, ymin=np.nan), {}, "[GridMismatch] xmin must be < xmax"),  # x first
        (Heat2D, with_(H2, nx=3), {"boundary": "mirror"},
         f'[OutOfDomain] unknown boundary policy "mirror"; valid options are: {VALID_BOUNDARIES}'),
        (Heat3D, with_(H3, nx=4, ny=4, nz=3), {}, "[GridMismatch] nz = 3; every axis needs at least 4 nodes"),
        (Heat3D, with_(H3, zmin=2.0), {}, "[GridMismatch] xmin must be < xmax"),
        (Heat3D, with_(H3, zmax=np.inf), {}, "[NanInf] xmax must be finite: inf"),
        (Heat3D, with_(H3, ny=2, zmin=np.nan), {}, "[GridMismatch] ny = 2; every axis needs at least 4 nodes"),
        (Heat3D, with_(H3, xmax=np.nan, nz=0), {}, "[NanInf] xmax must be finite: NaN"),
        (Heat3D, with_(H3, xmin=5.0), {"boundary": "Mirror"},
         f'[OutOfDomain] unknown boundary policy "mirror"; valid options are: {VALID_BOUNDARIES}'),
    ],
)
def test_constructor_checks_in_order(cls, args, kwargs, expected):
    with pytest.raises(QuorvaneError) as e:
        cls(*args, **kwargs)
    assert text(e) == expected


@pytest.mark.parametrize(
    "cls, args, kwargs, name",
    [
        (Heat2D, with_(H2, nx="8"), {}, "nx"),
        (Heat2D, with_(H2, ymax="1"), {}, "ymax"),
        (Heat2D, H2, {"boundary": 1}, "boundary"),
        (Heat3D, with_(H3, nz=8.0), {}, "nz"),
    ],
)
def test_constructor_argument_errors_name_the_argument(cls, args, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        cls(*args, **kwargs)


def test_smallest_grids_and_case_insensitive_boundary_are_accepted():
    Heat2D(0.0, 1.0, 4, 0.0, 1.0, 8)
    Heat2D(0.0, 1.0, 8, 0.0, 1.0, 8, boundary="Periodic")
    Heat3D(0.0, 1.0, 4, 0.0, 1.0, 4, 0.0, 1.0, 4, boundary="LINEAR")
    with pytest.raises(TypeError):
        Heat2D(0.0, 1.0, 8, 0.0, 1.0, 8, "reflect")  # boundary is keyword-only


def test_entries():
    for cls in (Heat2D, Heat3D):
        own = {k for k in vars(cls) if not k.startswith("__")}
        assert own == {"evolve", "evolve_into"}
        assert "__len__" not in vars(cls)
        h, _ = make(cls)
        assert repr(h).startswith(f"<builtins.{cls.__name__} object at ")


# ---- evolve checks ------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
@pytest.mark.parametrize(
    "u0, tau, n_steps, expected",
    [
        (None, -1.0, 0, "[OutOfDomain] n_steps must be >= 1"),
        ("abc", 0.1, 0, "[OutOfDomain] n_steps must be >= 1"),
        (None, 0.0, 1, "[OutOfDomain] tau must be finite and > 0"),
        (None, -0.0, 1, "[OutOfDomain] tau must be finite and > 0"),
        (None, -1e-3, 1, "[OutOfDomain] tau must be finite and > 0"),
        (None, np.nan, 1, "[OutOfDomain] tau must be finite and > 0"),
        (None, np.inf, 1, "[OutOfDomain] tau must be finite and > 0"),
        ("abc", -np.inf, 2, "[OutOfDomain] tau must be finite and > 0"),
    ],
)
def test_step_arguments_are_checked_before_u0(cls, u0, tau, n_steps, expected):
    h, size = make(cls)
    with pytest.raises(QuorvaneError) as e:
        h.evolve(np.zeros(size) if u0 is None else u0, tau, n_steps)
    assert text(e) == expected
    buf = np.arange(size, dtype=float)
    with pytest.raises(QuorvaneError) as e:
        h.evolve_into(buf, tau, n_steps)
    assert text(e) == expected
    np.testing.assert_array_equal(buf, np.arange(size, dtype=float))


def u0_type_error(cls, size):
    grid = "8 x 9" if cls is Heat2D else "8 x 9 x 10"
    return f"u0 must be a numpy.ndarray[float64] or a sequence of {size} floats (the grid has {grid} = {size} nodes)"


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
@pytest.mark.parametrize("u0, given", [("abc", "; got str"), (None, "; got NoneType"), (3.0, "; got float"),
                                       ([1.0, "x"], ""), ("strings2d", "")],
                         ids=["str", "None", "float", "item", "strings2d"])
def test_u0_that_is_not_a_sequence_of_floats_is_a_type_error(cls, u0, given):
    h, size = make(cls)
    if isinstance(u0, str) and u0 == "strings2d":
        u0 = np.full((size // 8, 8), "x")
    with pytest.raises(TypeError) as e:
        h.evolve(u0, 0.1, 1)
    assert text(e) == u0_type_error(cls, size) + given


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
def test_u0_of_another_shape_is_a_grid_mismatch_naming_both_shapes(cls):
    h, size = make(cls)
    with pytest.raises(QuorvaneError) as e:
        h.evolve(np.zeros((size // 8, 8)), 0.1, 1)
    assert text(e).startswith(f"[GridMismatch] u0 has shape ({size // 8}, 8), expected (")
    assert text(e).endswith(f") or flat length {size}")


@pytest.mark.parametrize(
    "h, u0, expected",
    [
        (Heat2D(0, 1, 8, 0, 1, 8), np.zeros(63), "[GridMismatch] u0 has 63 values; the grid has 8 x 8 = 64 nodes"),
        (Heat2D(0, 1, 8, 0, 1, 8), [], "[GridMismatch] u0 has 0 values; the grid has 8 x 8 = 64 nodes"),
        (Heat3D(0, 1, 4, 0, 1, 4, 0, 1, 4), np.zeros(63),
         "[GridMismatch] u0 has 63 values; the grid has 4 x 4 x 4 = 64 nodes"),
        # Extents whose product passes 64 bits are reported to 17 significant digits of the
        # exact product, never wrapped onto a match (2**64 wraps to 0).
        (Heat2D(0, 1, 2**32, 0, 1, 2**32), [],
         "[GridMismatch] u0 has 0 values; the grid has 4294967296 x 4294967296 = 1.8446744073709552e19 nodes"),
        (Heat3D(0, 1, 2**40, 0, 1, 2**40, 0, 1, 2**40), [0.0],
         "[GridMismatch] u0 has 1 value; the grid has 1099511627776 x 1099511627776 x 1099511627776 = "
         "1.3292279957849159e36 nodes"),
        (Heat2D(0, 1, 8, 0, 1, 8), np.r_[np.ones(10), np.nan, np.inf, np.ones(52)],
         "[NanInf] all values must be finite (no NaN/Inf): NaN"),
        (Heat3D(0, 1, 4, 0, 1, 4, 0, 1, 4), np.r_[np.ones(5), -np.inf, np.ones(58)],
         "[NanInf] all values must be finite (no NaN/Inf): -inf"),
    ],
    ids=["short", "empty", "short3d", "product2d", "product3d", "nan", "inf3d"],
)
def test_u0_length_then_values(h, u0, expected):
    with pytest.raises(QuorvaneError) as e:
        h.evolve(u0, 0.01, 1)
    assert text(e) == expected


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
def test_a_result_that_overflows_is_refused(cls):
    h, size = make(cls)
    # Finite, but the differences of neighbours of opposite sign overflow (a constant state stays).
    u0 = np.where(np.arange(size) % 2 == 0, 1e308, -1e308)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): (NaN|-?inf)$"):
        h.evolve(u0, 0.01, 1)
    buf = u0.copy()
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\]"):
        h.evolve_into(buf, 0.01, 1)
    np.testing.assert_array_equal(buf, u0)


@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
def test_u0_forms_agree_and_the_result_is_a_new_array(cls):
    h, size = make(cls)
    ints = np.arange(size, dtype=np.int64) % 7
    floats = ints.astype(float)
    keep = floats.copy()
    a = h.evolve(floats, 1e-3, 2)
    assert a.dtype == np.float64 and a.shape == (size,) and a.flags.c_contiguous
    assert not np.shares_memory(a, floats)
    np.testing.assert_array_equal(floats, keep)
    np.testing.assert_array_equal(h.evolve(list(floats), 1e-3, 2), a)
    np.testing.assert_array_equal(h.evolve(tuple(floats), 1e-3, 2), a)
    np.testing.assert_array_equal(h.evolve(ints, 1e-3, 2), a)
    # A positive subnormal step is accepted.
    np.testing.assert_allclose(h.evolve(floats, 5e-324, 1), floats, rtol=0, atol=1e-12)


def test_two_threads_evolve_with_one_instance_at_once():
    h = Heat2D(0.0, 1.0, 48, 0.0, 1.0, 64)
    rng = np.random.default_rng(3)
    inputs = [rng.uniform(size=48 * 64) for _ in range(4)]
    expected = [h.evolve(u, 1e-3, 6) for u in inputs]
    results = [None] * 4
    errors = []
    barrier = threading.Barrier(4)

    def run(k):
        try:
            barrier.wait()
            for _ in range(3):
                results[k] = h.evolve(inputs[k], 1e-3, 6)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for got, want in zip(results, expected, strict=True):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("method", ["evolve", "evolve_into"])
@pytest.mark.parametrize("cls", [Heat2D, Heat3D])
def test_ctrl_c_stops_a_long_run_between_steps(cls, method):
    # Without the interrupt the call would run for hours; the SIGINT seen at a poll between two
    # steps raises there.  The caller's buffer is unchanged.
    h, size = make(cls, n=(40, 40, 40))
    u0 = np.random.default_rng(1).uniform(size=size)
    buf = u0.copy()

    def call():
        if method == "evolve":
            h.evolve(u0, 1e-6, 10**9)
        else:
            h.evolve_into(buf, 1e-6, 10**9)

    assert_prompt_interrupt(call)
    np.testing.assert_array_equal(buf, u0)


def _instances(n2, n3):
    """(id, a maker of a fresh instance, state size) of every class: the 2-D ones on an n2 grid,
    the 3-D ones on an n3 grid (no axis of n3 longer than n2's x axis)."""
    (nx, ny), (mx, my, mz) = n2, n3
    x = np.linspace(0.0, 1.0, nx)
    return [
        ("Heat2D", lambda: Heat2D(0, 1, nx, 0, 1, ny), nx * ny),
        ("Heat3D", lambda: Heat3D(0, 1, mx, 0, 1, my, 0, 1, mz), mx * my * mz),
        ("Heat2DVarA", lambda: Heat2DVarA(0, 1, nx, 0, 1, ny, 1 + 0.5 * np.sin(3 * x), 1 + 0.5 * np.cos(3 * x[:ny])),
         nx * ny),
        ("with_grid_arrays", lambda: Heat2DVarA.with_grid_arrays(
            0, 1, nx, 0, 1, ny, np.random.default_rng(1).uniform(0.5, 2, nx * ny),
            np.random.default_rng(2).uniform(0.5, 2, nx * ny)), nx * ny),
        ("Heat3DVarA", lambda: Heat3DVarA(0, 1, mx, 0, 1, my, 0, 1, mz, 1 + x[:mx], 2 - x[:my], 1 + x[:mz]),
         mx * my * mz),
    ]


SMALL = _instances((40, 36), (33, 6, 7))
# States of more than 1 MiB, whose memory is kept for reuse once their array is dropped.
LARGE = _instances((420, 400), (60, 56, 48))


@pytest.mark.parametrize("name, make, size", SMALL, ids=[i[0] for i in SMALL])
def test_calls_on_one_instance_give_what_fresh_instances_give(name, make, size):
    # An instance keeps its work arrays (and weight tables) between calls: a call after others
    # with other step sizes, step counts, states, a refused state and evolve_into gives the bits
    # a fresh instance gives.
    rng = np.random.default_rng(3)
    states = [rng.uniform(-1, 1, size) for _ in range(3)]
    calls = [(states[0], 1e-4, 1), (states[1], 3e-4, 4), (states[0], 1e-4, 2), (states[2], 2e-4, 3),
             (states[1], 3e-4, 1)]
    used = make()
    bad = states[0].copy()
    bad[size // 2] = np.nan
    for k, (u0, tau, n) in enumerate(calls):
        got = used.evolve(u0, tau, n)
        np.testing.assert_array_equal(got, make().evolve(u0, tau, n))
        if hasattr(used, "evolve_into"):
            buf = u0.copy()
            used.evolve_into(buf, tau, n)
            np.testing.assert_array_equal(buf, got)
        if k == 1:
            with pytest.raises(QuorvaneError, match="NanInf"):
                used.evolve(bad, tau, n)
            with pytest.raises(QuorvaneError, match="NanInf"):
                used.evolve(list(bad), tau, n)


@pytest.mark.parametrize("name, make, size", LARGE, ids=[i[0] for i in LARGE])
def test_a_frame_loop_gives_the_bits_of_one_call_and_kept_frames_stay_intact(name, make, size):
    # u = h.evolve(u, tau, 1) frame by frame: the memory of a dropped frame serves a later one of
    # the same instance, never one still held.  Every frame is the state after as many steps of
    # one call, bit for bit, and owns its memory like any array.
    h = make()
    u0 = np.random.default_rng(5).uniform(-1, 1, size)
    tau = 2e-5
    u, kept = u0, []
    for k in range(1, 7):
        u = h.evolve(u, tau, 1)
        assert u.flags.owndata and not np.shares_memory(u, u0)
        if k % 3 == 0:
            kept.append((k, u, u.copy()))
    for k, frame, snapshot in kept:
        np.testing.assert_array_equal(frame, snapshot)
        np.testing.assert_array_equal(frame, h.evolve(u0, tau, k))
    np.testing.assert_array_equal(u, h.evolve(u0, tau, 6))
    # The frames outlive the instance whose memory they hold.
    del h
    for k, frame, snapshot in kept:
        np.testing.assert_array_equal(frame + 0.0, snapshot)
