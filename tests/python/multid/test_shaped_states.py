"""States of the 2-D and 3-D classes given as (nx, ny[, nz]) arrays.

An array of the grid's shape is read by index (element [i, j(, k)] is the
value at (x_i, y_j(, z_k))) whatever its memory order, so it gives the same
result as its flat x-fastest ravel; any other multi-dimensional shape is
refused with both shapes in the message.
"""
import numpy as np
import pytest

import quorvane as q
from quorvane import QuorvaneError

NX, NY = 6, 5
N3 = (6, 5, 7)
A2 = np.tile([1.0, 0.0, 0.2, 0.8], NX * NY)  # (a11, a12, a21, a22) per node
A3 = np.tile([1.0, 0.0, 0.0, 0.1, 0.9, 0.0, 0.0, 0.2, 1.1], int(np.prod(N3)))


def _stateful_2d(make):
    def run(u):
        s = make(u)
        out = s.evolve(0.02, 4)  # the new state, or None where values() reads it
        return np.asarray(s.values() if out is None else out)
    return run


def _aniso(cls, shape, a):
    def run(u):
        s = cls(*shape, *[v for _ in shape for v in (0.0, 1.0)], a)
        s.set_state(u)
        s.evolve(0.01, 2)
        return np.asarray(s.values())
    return run


# name -> (grid shape, u -> flat result)
CASES = {
    "Heat2D": ((NX, NY), lambda u: q.Heat2D(0, 1, NX, 0, 2, NY).evolve(u, 1e-3, 3)),
    "Heat3D": (N3, lambda u: q.Heat3D(0, 1, N3[0], 0, 1, N3[1], 0, 1, N3[2]).evolve(u, 1e-3, 3)),
    "Heat2DVarA": ((NX, NY), lambda u: q.Heat2DVarA(0, 1, NX, 0, 2, NY, np.linspace(1, 2, NX),
                                                    np.linspace(0.5, 1, NY)).evolve(u, 1e-3, 3)),
    "Heat3DVarA": (N3, lambda u: q.Heat3DVarA(0, 1, N3[0], 0, 1, N3[1], 0, 1, N3[2], np.linspace(1, 2, N3[0]),
                                              np.linspace(0.5, 1, N3[1]), np.ones(N3[2])).evolve(u, 1e-3, 3)),
    "AnisotropicShiftND2": ((NX, NY), _aniso(q.AnisotropicShiftND2, (NX, NY), A2)),
    "AnisotropicShiftND3": (N3, _aniso(q.AnisotropicShiftND3, N3, A3)),
    "NonSeparable2D": ((NX, NY), _stateful_2d(lambda u: q.NonSeparable2D(0, 1, NX, 0, 2, NY, u, c=0.5))),
    "NonSeparable2DAniso": ((NX, NY), _stateful_2d(
        lambda u: q.NonSeparable2DAniso(0, 1, NX, 0, 2, NY, np.linspace(-0.5, 0.5, NX * NY), u))),
    "ResolventJump2DV8": ((NX, NY), lambda u: q.ResolventJump2DV8(0, 1, NX, 0, 2, NY, 8).jump(0.05, u)),
    "ResolventJump3DV8": (N3, lambda u: q.ResolventJump3DV8(0, 1, N3[0], 0, 1, N3[1], 0, 1, N3[2], 8).jump(0.05, u)),
    "ObstacleNDV8": ((NX, NY), lambda u: q.ObstacleNDV8(0, 1, NX, 0, 2, NY, 0.1).apply(1e-3, u)),
    "Manifold2D": ((NX, NY), _stateful_2d(lambda u: q.Manifold2D(0, 1, NX, 0, 2, NY, u))),
    "HypoellipticChernoffKolmogorov": ((NX, NY), _stateful_2d(
        lambda u: q.HypoellipticChernoffKolmogorov(-1, 1, NX, -1, 1, NY, u))),
}


def _field(shape):
    # Values that differ under any exchange of axes.
    idx = np.indices(shape, dtype=float)
    return np.cos(0.7 * idx[0] + 0.1) + 0.3 * idx[1] ** 2 + (0.05 * idx[2] ** 3 if len(shape) == 3 else 0.0)


def _layouts(u):
    big = np.zeros(tuple(2 * s for s in u.shape))
    view = big[tuple(slice(None, None, 2) for _ in u.shape)]
    view[...] = u
    return {"C": np.ascontiguousarray(u), "F": np.asfortranarray(u), "strided": view,
            "float32": u.astype(np.float32)}


@pytest.mark.parametrize("name", list(CASES))
def test_a_shaped_state_is_read_by_index_in_every_memory_order(name):
    shape, run = CASES[name]
    u = _field(shape)
    flat = run(u.ravel(order="F"))
    for layout, arr in _layouts(u).items():
        got = run(arr)
        if layout == "float32":
            np.testing.assert_array_equal(got, run(arr.astype(np.float64).ravel(order="F")), err_msg=layout)
        else:
            np.testing.assert_array_equal(got, flat, err_msg=layout)
    # The C-order ravel is another state (the axes swapped), so the reading is not by memory.
    assert not np.array_equal(run(u.ravel(order="C")), flat)


@pytest.mark.parametrize("name", list(CASES))
def test_other_shapes_are_refused_with_both_shapes(name):
    shape, run = CASES[name]
    n = int(np.prod(shape))
    expected = "(" + ", ".join(map(str, shape)) + ")"
    wrong = [shape[::-1], (n, 1), shape + (1,), (1,) + shape]
    for w in wrong:
        with pytest.raises(QuorvaneError) as info:
            run(np.zeros(w))
        text = str(info.value)
        assert text.startswith("[GridMismatch] ") and f"has shape ({', '.join(map(str, w))})" in text, text
        assert f"expected {expected} or flat length {n}" in text, text


def test_a_shaped_complex_state_is_a_type_error_naming_the_argument():
    with pytest.raises(TypeError, match=r"^u0 must be real, got a complex array \(complex values are refused"):
        q.Heat2D(0, 1, NX, 0, 2, NY).evolve(np.zeros((NX, NY), complex), 1e-3, 1)


@pytest.mark.parametrize("cls, shape", [(q.Heat2D, (NX, NY)), (q.Heat3D, N3)], ids=["2d", "3d"])
def test_evolve_into_takes_the_flat_view_of_a_fortran_array_and_refuses_a_shaped_buffer(cls, shape):
    h = cls(*[v for n in shape for v in (0.0, 1.0, n)])
    u = _field(shape)
    want = h.evolve(u, 1e-3, 3)
    buf = np.asfortranarray(u)
    h.evolve_into(buf.reshape(-1, order="F"), 1e-3, 3)  # a view: the evolution lands in buf
    np.testing.assert_array_equal(buf.ravel(order="F"), want)
    shaped = np.asfortranarray(u)
    with pytest.raises(TypeError, match=r"^argument 'buf': expected a 1-dimensional numpy.ndarray\[float64\]"):
        h.evolve_into(shaped, 1e-3, 3)
    np.testing.assert_array_equal(shaped, u)
