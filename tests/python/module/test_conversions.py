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
