"""evolve_into of Heat2D and Heat3D: the zero-copy path, the logged copy path, refusals that
leave the buffer unchanged, and the buffer argument itself."""
import logging
import subprocess
import sys

import numpy as np
import pytest

from quorvane import Heat2D, Heat3D, QuorvaneError

LOGGER = "quorvane::zero_copy"


class Records(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def records():
    logger = logging.getLogger(LOGGER)
    handler = Records()
    old_level, old_propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.WARNING)
    logger.propagate = False  # keep the test output clean
    yield handler.records
    logger.removeHandler(handler)
    logger.setLevel(old_level)
    logger.propagate = old_propagate


# (class, instance, expected length N, warning text, the grid's extents as the length refusal
# writes them)
CASES = {
    "2d": (Heat2D(0.0, 1.0, 8, 0.0, 2.0, 9, boundary="periodic"), 72, "Heat2D::evolve_into falling back to copy mode",
           "8 x 9"),
    "2d-threaded": (Heat2D(0.0, 1.0, 6, 0.0, 2.0, 40), 240, "Heat2D::evolve_into falling back to copy mode",
                    "6 x 40"),
    "3d": (Heat3D(0.0, 1.0, 5, 0.0, 2.0, 4, -1.0, 0.0, 6, boundary="linear"), 120,
           "Heat3D::evolve_into falling back to copy mode", "5 x 4 x 6"),
    "3d-threaded": (Heat3D(0.0, 1.0, 32, 0.0, 2.0, 4, -1.0, 0.0, 8), 1024,
                    "Heat3D::evolve_into falling back to copy mode", "32 x 4 x 8"),
}
ids = list(CASES)


@pytest.fixture(params=ids)
def case(request):
    return CASES[request.param]


def state(n, seed=0):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, n)


def misaligned(values):
    """A writable float64 array of len(values) whose data start one byte past an 8-byte boundary."""
    raw = np.zeros(values.size * 8 + 16, dtype=np.uint8)
    start = (-raw.ctypes.data) % 8 + 1
    arr = raw[start:start + values.size * 8].view(np.float64)
    arr[:] = values
    assert not arr.flags.aligned and arr.flags.writeable and arr.strides == (8,)
    return arr


def assert_one_record(records, text, n):
    assert len(records) == 1
    r = records[0]
    assert r.levelno == logging.WARNING and r.name == LOGGER
    assert r.getMessage() == text
    assert r.expected_len == n and type(r.expected_len) is int


@pytest.mark.parametrize("n_steps", [1, 4])
def test_a_qualifying_buffer_gives_the_evolve_values_and_no_record(case, records, n_steps):
    h, n, _, _ = case
    u0 = state(n)
    buf = u0.copy()
    assert h.evolve_into(buf, 2e-3, n_steps) is None
    np.testing.assert_array_equal(buf, h.evolve(u0, 2e-3, n_steps))
    assert records == []


@pytest.mark.parametrize("n_steps", [1, 4])
def test_a_misaligned_buffer_is_logged_and_gets_the_same_values(case, records, n_steps):
    h, n, warning, _ = case
    u0 = state(n, 1)
    buf = misaligned(u0)
    h.evolve_into(buf, 2e-3, n_steps)
    assert_one_record(records, warning, n)
    aligned = u0.copy()
    h.evolve_into(aligned, 2e-3, n_steps)
    np.testing.assert_array_equal(buf, aligned)


def strided_views(n):
    base_rev = state(n, 2)
    base_every = state(2 * n, 3)
    return [("reversed", base_rev, base_rev[::-1]), ("every-second", base_every, base_every[::2])]


def test_strided_buffers_are_evolved_then_refused_unchanged(case, records):
    h, n, warning, _ = case
    for name, base, view in strided_views(n):
        records.clear()
        keep = base.copy()
        with pytest.raises(QuorvaneError) as e:
            h.evolve_into(view, 2e-3, 2)
        assert str(e.value) == "[OutOfDomain] destination buffer is not contiguous; cannot write back", name
        assert_one_record(records, warning, n)
        np.testing.assert_array_equal(base, keep)


@pytest.mark.parametrize("delta", [-1, 1, "empty"])
def test_wrong_lengths_are_logged_then_refused_unchanged(case, records, delta):
    # The refusal names buf, its length and the grid's.
    h, n, warning, label = case
    size = 0 if delta == "empty" else n + delta
    buf = state(size, 4) if size else np.zeros(0)
    keep = buf.copy()
    with pytest.raises(QuorvaneError) as e:
        h.evolve_into(buf, 2e-3, 1)
    assert str(e.value) == f"[GridMismatch] buf has {size} values; the grid has {label} = {n} nodes"
    assert_one_record(records, warning, n)
    np.testing.assert_array_equal(buf, keep)


def test_nan_is_refused_before_the_write_back_check(case, records):
    h, n, warning, _ = case
    qualifying = state(n, 5)
    qualifying[3] = np.nan
    keep = qualifying.copy()
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] all values must be finite \(no NaN/Inf\): NaN$"):
        h.evolve_into(qualifying, 2e-3, 1)
    assert records == []
    np.testing.assert_array_equal(qualifying, keep)

    base = state(n, 6)[::-1].copy()
    base[n - 1 - 3] = np.nan  # element 3 of the reversed view
    keep = base.copy()
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] all values must be finite \(no NaN/Inf\): NaN$"):
        h.evolve_into(base[::-1], 2e-3, 1)
    assert_one_record(records, warning, n)
    np.testing.assert_array_equal(base, keep)


# The copy path of both classes in a fresh interpreter, where logging has no
# handler of its own: without one nothing reaches stderr (logging's last-resort
# handler would print the record there); with one the record reaches it.
COPY_PATH_SCRIPT = """
import logging, sys
import numpy as np
from quorvane import Heat2D, Heat3D
if sys.argv[1] == "configured":
    logging.basicConfig(format="%(name)s: %(message)s")
for h, n in ((Heat2D(0.0, 1.0, 8, 0.0, 2.0, 9), 72), (Heat3D(0.0, 1.0, 5, 0.0, 2.0, 4, -1.0, 0.0, 6), 120)):
    every_second = np.linspace(-1.0, 1.0, 2 * n)[::2]
    try:
        h.evolve_into(every_second, 2e-3, 1)
    except Exception as e:
        print(e)
"""


def test_the_copy_path_prints_nothing_on_stderr_unless_logging_has_a_handler():
    run = subprocess.run([sys.executable, "-c", COPY_PATH_SCRIPT, "bare"], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    # Both calls took the copy path: the strided views are refused at the write-back.
    assert run.stdout.count("destination buffer is not contiguous") == 2
    run = subprocess.run([sys.executable, "-c", COPY_PATH_SCRIPT, "configured"], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == ["quorvane::zero_copy: Heat2D::evolve_into falling back to copy mode",
                                       "quorvane::zero_copy: Heat3D::evolve_into falling back to copy mode"]


@pytest.mark.parametrize("switch_off", ["level", "disabled"])
def test_nothing_is_recorded_when_the_logger_is_off(records, switch_off):
    h, n, _, _ = CASES["2d"]
    logger = logging.getLogger(LOGGER)
    if switch_off == "level":
        logger.setLevel(logging.ERROR)
    else:
        logger.disabled = True
    try:
        u0 = state(n, 7)
        buf = misaligned(u0)
        h.evolve_into(buf, 2e-3, 2)
        np.testing.assert_array_equal(buf, h.evolve(u0, 2e-3, 2))
    finally:
        logger.disabled = False
    assert records == []


def test_a_raising_log_handler_does_not_stop_the_evolution(records):
    h, n, _, _ = CASES["3d"]

    class Boom(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failed")

    logger = logging.getLogger(LOGGER)
    boom = Boom()
    logger.addHandler(boom)
    old_raise = logging.raiseExceptions
    logging.raiseExceptions = True
    try:
        logger.handlers.reverse()  # the raising handler first
        u0 = state(n, 8)
        buf = misaligned(u0)
        h.evolve_into(buf, 2e-3, 1)
    finally:
        logger.removeHandler(boom)
        logging.raiseExceptions = old_raise
    np.testing.assert_array_equal(buf, h.evolve(u0, 2e-3, 1))


# ---- the buffer argument -------------------------------------------------------------------


@pytest.mark.parametrize(
    "make_buf",
    [lambda n: list(np.zeros(n)), lambda n: np.zeros(n, dtype=np.float32), lambda n: np.zeros((n, 1))],
    ids=["list", "float32", "2d"],
)
def test_buf_must_be_a_one_dimensional_float64_array(make_buf):
    h, n, _, _ = CASES["2d"]
    with pytest.raises(TypeError, match="argument 'buf'"):
        h.evolve_into(make_buf(n), 2e-3, 1)


def test_buf_is_taken_before_tau_and_n_steps():
    h, _, _, _ = CASES["2d"]
    with pytest.raises(TypeError, match="argument 'buf'"):
        h.evolve_into([1.0], "x", 0)


def test_a_read_only_buf_is_an_argument_error_and_stays_unchanged():
    h, n, _, _ = CASES["2d"]
    buf = state(n, 9)
    keep = buf.copy()
    buf.flags.writeable = False
    with pytest.raises(TypeError) as e:
        h.evolve_into(buf, 2e-3, 1)
    assert str(e.value) == "argument 'buf': array is not writeable"
    np.testing.assert_array_equal(buf, keep)


def test_a_buf_in_use_by_another_call_is_an_argument_error(records):
    # The copy path logs while it holds the buffer; a handler that calls evolve_into on the
    # same buffer meets the borrow of the outer call.
    h, n, _, _ = CASES["2d"]
    seen = []

    class Reenter(logging.Handler):
        def emit(self, record):
            try:
                h.evolve_into(buf, 2e-3, 1)
            except BaseException as exc:  # noqa: BLE001 - inspected below
                seen.append(exc)

    logger = logging.getLogger(LOGGER)
    handler = Reenter()
    logger.addHandler(handler)
    try:
        u0 = state(n + 1, 10)
        buf = u0[::-1][:n]  # strided: the copy path, refused at write-back
        with pytest.raises(QuorvaneError, match="not contiguous"):
            h.evolve_into(buf, 2e-3, 1)
    finally:
        logger.removeHandler(handler)
    assert len(seen) == 1
    assert type(seen[0]) is TypeError
    assert str(seen[0]) == "argument 'buf': array is already borrowed"
