"""Complex numbers where real ones are taken.

NumPy's float conversion of a complex value keeps the real part with a
ComplexWarning; the converters refuse such values instead, with a TypeError
that names the argument, even when every imaginary part is zero.
"""
import re

import numpy as np
import pytest

import quorvane as q

X = np.linspace(0.0, 1.0, 20)
U = np.sin(np.pi * X)
EYE = (np.array([0, 1, 2]), np.array([0, 1], dtype=np.int32))
REFUSED = r"\(complex values are refused: pass the real part, \.real\)$"

CASES = {
    # scalars
    "Heat1D.evolve t complex": (lambda: q.Heat1D(0, 1, 20, U).evolve(0.01 + 0j, 2), "argument 't': "),
    "Heat1D.evolve t complex128": (lambda: q.Heat1D(0, 1, 20, U).evolve(np.complex128(0.01), 2), "argument 't': "),
    "Heat2D.evolve tau complex64": (lambda: q.Heat2D(0, 1, 6, 0, 1, 5).evolve(np.zeros(30), np.complex64(1e-3), 1),
                                    "argument 'tau': "),
    "Heat2D.evolve tau 0-d array": (lambda: q.Heat2D(0, 1, 6, 0, 1, 5).evolve(np.zeros(30), np.array(1e-3 + 0j), 1),
                                    "argument 'tau': "),
    # arrays and sequences
    "Heat1D u0": (lambda: q.Heat1D(0, 1, 20, U + 0j), "u0 "),
    "Heat1D u0 list item": (lambda: q.Heat1D(0, 1, 20, list(U[:-1]) + [1j]), "u0 "),
    "Heat2D u0 flat": (lambda: q.Heat2D(0, 1, 6, 0, 1, 5).evolve(np.zeros(30, complex), 1e-3, 1), "u0 "),
    "Heat2D u0 shaped": (lambda: q.Heat2D(0, 1, 6, 0, 1, 5).evolve(np.zeros((6, 5), np.complex64), 1e-3, 1), "u0 "),
    "NonSeparable2D u0": (lambda: q.NonSeparable2D(0, 1, 6, 0, 1, 5, np.zeros(30, complex)), "u0 "),
    "AnisotropicShiftND2 a_values": (
        lambda: q.AnisotropicShiftND2(6, 5, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1], 30) + 0j), "a_values "),
    "ResolventJump2DV8 g": (lambda: q.ResolventJump2DV8(0, 1, 6, 0, 1, 5, 8).jump(0.1, np.zeros(30, complex)), "g "),
    "ObstacleNDV8 v": (lambda: q.ObstacleNDV8(0, 1, 6, 0, 1, 5, 0.0).apply(0.1, np.zeros(30, complex)), "v "),
    "GeneralOperator data": (lambda: q.GeneralOperator.from_csr(2, [0, 1, 2], [0, 1], np.ones(2, complex)),
                             "argument 'data': "),
    "SymmetricOperator data": (lambda: q.SymmetricOperator.from_csr(*EYE, np.ones(2, complex), 2),
                               "argument 'data': "),
    # a coefficient callable's result
    "Heat1D a(x) result": (
        lambda: q.Heat1D.with_a_function(0, 1, 20, lambda x: np.complex128(1.0), lambda x: 0.0, lambda x: 0.0,
                                         2.0, U).evolve(0.01, 2), "must be a real number, not complex128 "),
}


@pytest.mark.parametrize("name", list(CASES))
def test_complex_values_with_zero_imaginary_part_are_refused_by_name(name):
    call, start = CASES[name]
    with pytest.raises(TypeError) as info:
        call()  # -W error: a ComplexWarning on the way would fail the test as well
    text = str(info.value)
    assert text.startswith(start), text
    if name != "SymmetricOperator data":  # the typed array view names the dtype instead
        assert re.search(REFUSED, text), text
    else:
        assert text.endswith("got dtype complex128"), text


def test_real_inputs_of_every_kind_still_pass():
    # Real NumPy scalars and arrays of other real dtypes convert to float64.
    a = q.Heat1D(0, 1, 20, U.astype(np.float32))
    a.evolve(np.float32(0.01), 2)
    b = q.Heat1D(0, 1, 20, U.astype(np.float32).astype(float))
    b.evolve(float(np.float32(0.01)), 2)
    assert np.abs(a.values() - U).max() > 1e-3  # the state moved
    np.testing.assert_array_equal(a.values(), b.values())
