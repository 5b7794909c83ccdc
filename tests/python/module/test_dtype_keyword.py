"""The dtype keyword takes NumPy's float types wherever it takes the strings "f64" and "f32":
numpy.float64 / numpy.float32, their numpy.dtype objects (any byte order) and the aliases
numpy.double / numpy.single select exactly what the strings select; other NumPy types are
refused with the keyword's message, other objects with the argument TypeError."""
import re

import numpy as np
import pytest

import quorvane as qv
from quorvane import QuorvaneError

N = 12
U0 = np.cos(1.3 * np.arange(N)) + 0.25


def heat1d(**kw):
    h = qv.Heat1D(0.0, 1.0, N, U0, **kw)
    h.evolve(0.01, 5)
    return h.values()


def path_laplacian(t):
    return qv.Laplacian.combinatorial(qv.Graph.path(N))


CLASSES = {
    "Heat1D": heat1d,
    "GraphHeat": lambda **kw: qv.GraphHeat(qv.Graph.path(N), rho_bar=4.0, **kw).evolve(0.5, 10, U0),
    "VarCoefGraphHeat": lambda **kw: qv.VarCoefGraphHeat(qv.Graph.path(N), np.linspace(1.0, 2.0, N), rho_bar=1.0,
                                                         **kw).evolve(0.5, 10, U0),
    "MagnusGraphHeat": lambda **kw: qv.MagnusGraphHeat(qv.Graph.path(N), lap_at_t=path_laplacian, rho_bar_max=4.0,
                                                       **kw).evolve(0.5, 10, U0),
}

F64 = [np.float64, np.double, np.dtype(np.float64), np.dtype("float64"), np.dtype(">f8")]
F32 = [np.float32, np.single, np.dtype(np.float32), np.dtype("float32"), np.dtype(">f4")]


@pytest.mark.parametrize("name", CLASSES)
def test_numpy_float_types_select_what_the_strings_select(name):
    run = CLASSES[name]
    f64, f32 = run(dtype="f64"), run(dtype="f32")
    np.testing.assert_array_equal(run(), f64)
    # The two precisions give different values, so equal values show which one ran.
    assert not np.array_equal(f64, f32)
    for spelling in F64:
        got = run(dtype=spelling)
        assert got.dtype == f64.dtype
        np.testing.assert_array_equal(got, f64)
    for spelling in F32:
        got = run(dtype=spelling)
        assert got.dtype == f32.dtype
        np.testing.assert_array_equal(got, f32)


ACCEPTED = '; accepted values: "f64" (default), "f32". fp16 is explicitly REJECTED (dep-budget violation).'
REFUSED = [
    (np.float16, QuorvaneError, "[OutOfDomain] dtype 'float16' is not supported" + ACCEPTED),
    (np.dtype("int32"), QuorvaneError, "[OutOfDomain] dtype 'int32' is not supported" + ACCEPTED),
    (np.complex128, QuorvaneError, "[OutOfDomain] dtype 'complex128' is not supported" + ACCEPTED),
    ("float64", QuorvaneError, "[OutOfDomain] dtype 'float64' is not supported" + ACCEPTED),
    (float, TypeError, "argument 'dtype': must be str, numpy.dtype or a NumPy scalar type, not type"),
    (np.float64(1.0), TypeError, "argument 'dtype': must be str, numpy.dtype or a NumPy scalar type, not float64"),
    (None, TypeError, "argument 'dtype': must be str, numpy.dtype or a NumPy scalar type, not NoneType"),
]


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("dtype, exc, message", REFUSED, ids=[repr(r[0]) for r in REFUSED])
def test_other_types_are_refused(name, dtype, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        CLASSES[name](dtype=dtype)
