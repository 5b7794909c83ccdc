"""EvolverHeat1DUnitV3 (evolution into caller buffers) and its GrowthV3 record."""
import math
import threading

import numpy as np
import pytest

import quorvane
from quorvane import EvolverHeat1DUnitV3, GrowthV3, QuorvaneError



def cosine_problem(n):
    """Two reflecting-boundary cosine modes on [0, 1] and their exact heat flow."""
    x = np.linspace(0.0, 1.0, n)
    u0 = np.cos(np.pi * x) + 0.5 * np.cos(3 * np.pi * x)

    def exact(t):
        return np.exp(-np.pi**2 * t) * np.cos(np.pi * x) + 0.5 * np.exp(-9 * np.pi**2 * t) * np.cos(3 * np.pi * x)

    return u0, exact


def test_evolve_into_fills_buffer_state_and_matches_heat_flow():
    u0, exact = cosine_problem(257)
    ev = EvolverHeat1DUnitV3(0.0, 1.0, 257, u0, 200)
    buf = np.full(257, np.nan)
    assert ev.evolve_into(0.05, buf) is None
    # The written array is the caller's own object and agrees with the state.
    np.testing.assert_array_equal(buf, ev.values())
    # tau = 2.5e-4 and h = 1/256: the Chernoff error (second order in tau)
    # and the septic interpolation error are both below 1e-6 here.
    np.testing.assert_allclose(buf, exact(0.05), rtol=0, atol=1e-6)
    assert (ev.size(), len(ev), ev.n_chernoff()) == (257, 257, 200)

    # A second call continues from the stored state.
    buf2 = np.empty(257)
    ev.evolve_into(0.05, buf2)
    np.testing.assert_allclose(buf2, exact(0.1), rtol=0, atol=2e-6)


def test_chernoff_error_is_second_order_in_the_step_count():
    # On a fine grid the time error dominates; doubling n_chernoff divides it by ~4.
    n = 513
    u0, exact = cosine_problem(n)
    errors = []
    for n_chernoff in (10, 20, 40):
        buf = np.empty(n)
        EvolverHeat1DUnitV3(0.0, 1.0, n, u0, n_chernoff).evolve_into(0.05, buf)
        errors.append(np.abs(buf - exact(0.05)).max())
    ratios = [errors[k] / errors[k + 1] for k in range(2)]
    assert all(3.5 < r < 5.0 for r in ratios), ratios


def test_evolve_into_zero_time_and_negative_zero_keep_values():
    rng = np.random.default_rng(7)
    u0 = rng.standard_normal(32)
    ev = EvolverHeat1DUnitV3(-1.0, 2.0, 32, u0, 3)
    buf = np.empty(32)
    ev.evolve_into(-0.0, buf)
    # The five-node weights sum to 1, so tau = 0 reproduces the nodes up to the
    # rounding of the recomputed node positions fed to the sampler (~1e-14 here).
    np.testing.assert_allclose(buf, u0, rtol=0, atol=1e-12)


def test_u0_may_be_any_sequence_of_numbers():
    ev = EvolverHeat1DUnitV3(0.0, 1.0, 4, (1, 2, 3.5, 4), 1)
    np.testing.assert_array_equal(ev.values(), [1.0, 2.0, 3.5, 4.0])
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n_grid = 3 floats "
                                        r"\(one per node\); got str$"):
        EvolverHeat1DUnitV3(0.0, 1.0, 3, "abc", 1)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 1.0, 8, [0.0] * 8, 0), "[OutOfDomain] n_chernoff must be >= 1"),
        ((0.0, 1.0, 3, [0.0] * 3, 1), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 8, [0.0] * 9, 1), "[GridMismatch] u0 has 9 values; the grid has n_grid = 8 nodes"),
        ((1.0, 1.0, 8, [0.0] * 8, 1), "[GridMismatch] xmin must be < xmax"),
        ((0.0, math.inf, 8, [0.0] * 8, 1), "[NanInf] xmax must be finite: inf"),
        # u0 is checked first, the grid next, the step count before the length.
        ((-math.inf, 1.0, 3, [0.0, math.nan, 1.0], 0), "[NanInf] u0 contains NaN or Inf: NaN"),
        ((0.0, 1.0, 3, [0.0] * 5, 0), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 8, [0.0] * 5, 0), "[OutOfDomain] n_chernoff must be >= 1"),
    ],
    ids=["n-chernoff-0", "n-grid-3", "u0-long", "empty-domain", "inf-end", "u0-first", "grid-before-steps",
         "steps-before-length"],
)
def test_constructor_errors_in_order(args, message):
    with pytest.raises(QuorvaneError) as info:
        EvolverHeat1DUnitV3(*args)
    assert info.value.args == (message,)


def _evolver():
    rng = np.random.default_rng(11)
    u0 = rng.standard_normal(16)
    return EvolverHeat1DUnitV3(0.0, 1.0, 16, u0, 4), u0


@pytest.mark.parametrize(
    "t, make_buf, message",
    [
        (-1.0, lambda: np.zeros(3)[::2], "[OutOfDomain] t must be finite and >= 0"),
        (math.nan, lambda: np.zeros(16), "[OutOfDomain] t must be finite and >= 0"),
        (math.inf, lambda: np.zeros(16), "[OutOfDomain] t must be finite and >= 0"),
        (0.1, lambda: np.zeros(32)[::2],
         "[GridMismatch] buf not contiguous: The given array is not contiguous or is misaligned."),
        (0.1, lambda: np.zeros(15), "[GridMismatch] buf length 15 != n_grid 16"),
        (0.1, lambda: np.zeros(0), "[GridMismatch] buf length 0 != n_grid 16"),
        (0.1, lambda: np.zeros(0)[::2], "[GridMismatch] buf length 0 != n_grid 16"),
    ],
    ids=["t-before-buf-shape", "t-nan", "t-inf", "stride-2", "short", "empty", "empty-strided"],
)
def test_evolve_into_refusals_leave_state_and_buffer_alone(t, make_buf, message):
    ev, u0 = _evolver()
    buf = make_buf()
    before = buf.copy()
    with pytest.raises(QuorvaneError) as info:
        ev.evolve_into(t, buf)
    assert info.value.args == (message,)
    np.testing.assert_array_equal(buf, before)
    np.testing.assert_array_equal(ev.values(), u0)


@pytest.mark.parametrize(
    "buf",
    [np.zeros(16, dtype=np.float32), np.zeros((4, 4)), [0.0] * 16, np.zeros(16, dtype=np.int64)],
    ids=["float32", "2-d", "list", "int64"],
)
def test_buf_of_wrong_type_is_an_argument_error(buf):
    ev, _ = _evolver()
    with pytest.raises(TypeError, match=r"^argument 'buf': "):
        ev.evolve_into(0.1, buf)


def test_fortran_ordered_buffer_is_accepted():
    ev, _ = _evolver()
    buf = np.asfortranarray(np.zeros(16))
    ev.evolve_into(0.01, buf)
    np.testing.assert_array_equal(buf, ev.values())


def test_read_only_buffer_is_an_argument_error():
    ev, u0 = _evolver()
    buf = np.zeros(16)
    buf.flags.writeable = False
    with pytest.raises(TypeError, match="^argument 'buf': array is not writeable$"):
        ev.evolve_into(0.1, buf)
    np.testing.assert_array_equal(ev.values(), u0)
    np.testing.assert_array_equal(buf, np.zeros(16))
    # The refused registration leaves nothing behind: a writable buffer works next.
    ok = np.zeros(16)
    ev.evolve_into(0.1, ok)
    np.testing.assert_array_equal(ok, ev.values())


def test_buffer_held_by_a_running_call_is_refused_and_receiver_is_exclusive():
    n = 1 << 17
    u0 = np.cos(np.linspace(0.0, np.pi, n))
    busy = EvolverHeat1DUnitV3(0.0, 1.0, n, u0, 50)
    other = EvolverHeat1DUnitV3(0.0, 1.0, n, u0, 1)
    buf = np.zeros(n)
    worker = threading.Thread(target=busy.evolve_into, args=(1e-3, buf))
    worker.start()
    seen_running = False
    try:
        # The worker takes the receiver and registers buf before it releases the
        # interpreter lock, so once the receiver shows as borrowed, buf is held.
        while worker.is_alive() and not seen_running:
            try:
                busy.size()
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
                seen_running = True
        if seen_running:
            # A plain user mistake: caught by `except Exception`, as a TypeError naming buf.
            with pytest.raises(TypeError, match="^argument 'buf': array is already borrowed$"):
                other.evolve_into(1e-3, buf)
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                busy.evolve_into(1e-3, np.zeros(n))
            with pytest.raises(TypeError, match="^argument 'buf': array is already borrowed$"):
                other.evolve_into(1e-3, buf[: n // 2].view())
    finally:
        worker.join()
    assert seen_running, "the running call finished before it could be observed"
    np.testing.assert_array_equal(buf, busy.values())
    # After the call the buffer is free again.
    other.evolve_into(0.0, buf)


def test_growth_record():
    ev, _ = _evolver()
    g1, g2 = ev.growth(), ev.growth()
    assert type(g1) is GrowthV3 and g1 is not g2
    assert (g1.multiplier, g1.omega) == (1.0, 0.0)
    assert isinstance(g1.multiplier, float) and isinstance(g1.omega, float)
    assert repr(g1) == "GrowthV3(multiplier=1, omega=0)"
    with pytest.raises(AttributeError):
        g1.multiplier = 2.0
    with pytest.raises(AttributeError):
        g1.extra = 1
    with pytest.raises(TypeError):
        GrowthV3()
    with pytest.raises(TypeError):
        type("Sub", (GrowthV3,), {})


def test_class_surface_and_docstrings():
    assert EvolverHeat1DUnitV3.__module__ == "builtins" and GrowthV3.__module__ == "builtins"
    assert "Attributes\n----------" in GrowthV3.__doc__
    assert GrowthV3.multiplier.__doc__ == "M in `‖S(τ)‖ ≤ M · exp(ω · τ)`."
    assert GrowthV3.omega.__doc__ == "ω in `‖S(τ)‖ ≤ M · exp(ω · τ)`."
    names = quorvane.__all__
    assert names.index("GrowthV3") + 1 == names.index("EvolverHeat1DUnitV3")


def test_values_is_a_fresh_copy():
    ev, u0 = _evolver()
    v = ev.values()
    v[:] = 0.0
    np.testing.assert_array_equal(ev.values(), u0)
    assert ev.values() is not ev.values()


@pytest.mark.parametrize("n_chernoff", [1, 2, 37])
def test_evolve_into_equals_heat1d_evolve_bit_for_bit(n_chernoff):
    # Same kernel, boundary and loop: the caller's buffer must hold exactly the
    # values Heat1D.evolve(t, n_chernoff) gives (odd and even step counts).
    rng = np.random.default_rng(n_chernoff)
    u0 = rng.standard_normal(50)
    ev = EvolverHeat1DUnitV3(-2.0, 3.0, 50, u0, n_chernoff)
    heat = quorvane.Heat1D(-2.0, 3.0, 50, u0)
    for t in (0.3, 0.05):
        buf = np.empty(50)
        ev.evolve_into(t, buf)
        heat.evolve(t, n_chernoff)
        np.testing.assert_array_equal(buf, heat.values())
