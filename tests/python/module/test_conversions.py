"""Sequence conversions report a bad argument in their own words, but never hide an interrupt
or a lack of memory."""
import numpy as np
import pytest

import quorvane as qv


class Seq:
    """A sequence of four floats whose item 2 (or length, or float conversion) raises `exc`."""

    def __init__(self, exc, where="item"):
        self.exc, self.where = exc, where

    def __len__(self):
        if self.where == "len":
            raise self.exc
        return 4

    def __getitem__(self, i):
        if i >= 4:
            raise IndexError(i)
        if i == 2 and self.where == "item":
            raise self.exc
        return Raising(self.exc) if i == 2 and self.where == "float" else 1.0


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


CONVERTERS = [
    ("Heat1D u0", lambda s: qv.Heat1D(0.0, 1.0, 4, s)),
    ("with_a_array a", lambda s: qv.Heat1D.with_a_array(0.0, 1.0, 4, s, np.zeros(4))),
    ("with_a_array a_prime", lambda s: qv.Heat1D.with_a_array(0.0, 1.0, 4, np.ones(4), np.zeros(4), a_prime=s)),
    ("EvolverHeat1DUnitV3 u0", lambda s: qv.EvolverHeat1DUnitV3(0.0, 1.0, 4, s, 1)),
    ("PointEval.eval_at u0", lambda s: qv.PointEval(0.0, 1.0, 4).eval_at(0.1, s, 0.5)),
    ("sample_gridfn2d values", lambda s: qv.sample_gridfn2d(s, 0.0, 1.0, 2, 0.0, 1.0, 2, 0.5, 0.5)),
]


@pytest.mark.parametrize("where", ["item", "len", "float"])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("convert", [c[1] for c in CONVERTERS], ids=[c[0] for c in CONVERTERS])
def test_interrupts_and_memory_errors_propagate_as_themselves(convert, exc, where):
    with pytest.raises(exc) as info:
        convert(Seq(exc("from the sequence"), where))
    assert type(info.value) is exc
    assert info.value.args == ("from the sequence",)


@pytest.mark.parametrize("convert", [c[1] for c in CONVERTERS], ids=[c[0] for c in CONVERTERS])
def test_ordinary_failures_keep_the_converters_own_message(convert):
    # A ValueError while iterating is a bad argument, reported by the converter.
    with pytest.raises((TypeError, qv.QuorvaneError)) as info:
        convert(Seq(ValueError("bad item")))
    assert "bad item" not in str(info.value)


@pytest.mark.parametrize("convert", [c[1] for c in CONVERTERS], ids=[c[0] for c in CONVERTERS])
def test_a_length_no_array_can_hold_is_a_memory_error(convert):
    with pytest.raises(MemoryError):
        convert(range(2**62))


def _layouts():
    """Arrays of every real dtype the float conversion reads straight from memory, in
    native and swapped byte order, contiguous, strided, reversed and unaligned, with values
    where a careless cast differs from the interpreter's float(): integers beyond 2^53,
    the ends of each integer range, float16 subnormals, bool bytes other than 0 and 1."""
    rng = np.random.default_rng(3)
    f64 = rng.standard_normal(40) * 10.0 ** rng.integers(-300, 300, 40)
    f64[:4] = [-0.0, 5e-324, -1.7976931348623157e308, 2.2250738585072014e-308]
    halves = np.arange(0, 2**16, 331, dtype=np.uint16)
    cases = {
        "float64": f64,
        "float32": (rng.standard_normal(40) * 10.0 ** rng.integers(-44, 38, 40)).astype(np.float32),
        "float16": halves[(halves & 0x7C00) != 0x7C00].view(np.float16),
        "int64 near 2^53": np.arange(2**53 - 20, 2**53 + 20, dtype=np.int64),
        "uint64 near 2^64": np.arange(2**64 - 40 * 997, 2**64 - 1, 997, dtype=np.uint64),
        "bool bytes": np.array([0, 1, 2, 255, 0, 7], np.uint8).view(bool),
    }
    for t in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64):
        info = np.iinfo(t)
        cases[np.dtype(t).name] = rng.integers(info.min, info.max, 40, dtype=t, endpoint=True)
        cases[np.dtype(t).name][:2] = [info.min, info.max]
    arrays = {}
    for name, a in cases.items():
        arrays[name] = a
        arrays[name + " swapped"] = a.astype(a.dtype.newbyteorder())
        arrays[name + " strided"] = np.repeat(a, 3)[1::3]
        arrays[name + " reversed"] = a[::-1]
        arrays[name + " unaligned"] = np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1)
    arrays["real part of complex128"] = (f64 + 1j * f64[::-1]).real
    arrays["imag part of complex128"] = (f64 + 1j * f64[::-1]).imag
    return arrays


LAYOUTS = _layouts()


@pytest.mark.parametrize("array", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_an_array_of_any_real_dtype_and_layout_reads_as_the_floats_of_its_items(array):
    expected = np.array([float(x) for x in array])  # the interpreter's conversion, item by item
    got = qv.Heat1D(0.0, 1.0, len(array), array).values()
    assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("array", [
    np.array([1.0, 2.0, 3.0, 4.0], dtype=object),
    np.array([1.0, 2.0, 3.0, 4.0], dtype=np.longdouble) / 3,
], ids=["object", "longdouble"])
def test_arrays_of_other_numeric_dtypes_read_as_the_floats_of_their_items(array):
    expected = np.array([float(x) for x in array])
    assert qv.Heat1D(0.0, 1.0, len(array), array).values().tobytes() == expected.tobytes()


class Doubled(np.ndarray):
    """An ndarray subclass whose items read as twice the numbers in its memory."""

    def __getitem__(self, i):
        return 2.0 * np.asarray(self)[i]


def test_an_array_subclass_is_read_through_its_items():
    # Its memory is not what it says its items are; masked arrays have their own rule
    # (test_masked_arrays.py).
    array = np.arange(4.0).view(Doubled)
    assert qv.Heat1D(0.0, 1.0, 4, array).values().tolist() == [0.0, 2.0, 4.0, 6.0]


@pytest.mark.parametrize("array", [
    np.array([1, 2, 3, 4], "m8[s]"), np.array([1, 2, 3, 4], "M8[s]"), np.array(["1", "2", "3", "4"]),
], ids=["timedelta64", "datetime64", "str"])
def test_arrays_of_other_dtypes_stay_refused(array):
    with pytest.raises(TypeError, match=r"^u0 must be a numpy\.ndarray\[float64\] or a sequence of n = 4 floats \(one "
                                        r"per node\)$"):
        qv.Heat1D(0.0, 1.0, len(array), array)
