"""Masked arrays (numpy.ma) as arguments: one rule for every array converter.

A masked array's memory still holds values under its mask.  Read as a plain array, those
hidden values would be used as data; read item by item, a masked item would become NaN (with
NumPy's warning), which some arguments would refuse and others (sample_gridfn2d's values) take.
The rule: a masked array with a masked entry is refused with a TypeError that names the
argument; one without (no mask, or a mask of all False) is read as its data.
"""
import re

import numpy as np
import pytest

import quorvane as q

MASKED = r"\(masked entries are refused: pass a\.filled\(value\) with the values meant for them\)$"

X8 = np.linspace(0.0, 1.0, 8)
U8 = np.sin(np.pi * X8)
GRID = np.add.outer(np.linspace(1.0, 2.0, 8), np.linspace(0.0, 0.5, 6))  # (nx, ny) = (8, 6), all > 0
CUBE = np.random.default_rng(3).uniform(1.0, 2.0, (6, 5, 4))
EYE3 = (np.array([0, 1, 2, 3]), np.array([0, 1, 2], dtype=np.int32), np.array([1.0, 2.0, 3.0]))


def sym(indptr=EYE3[0], indices=EYE3[1], data=EYE3[2]):
    return q.SymmetricOperator.from_csr(indptr, indices, data, 3)


def evolve_into(buf):
    q.Heat2D(0, 1, 8, 0, 1, 6).evolve_into(buf, 1e-3, 2)
    return np.array(buf)


# Each case: the argument's plain value, the call that reads it (returning numbers to compare)
# and how the refusal's text starts.  Each plain value is valid, so a masked copy whose hidden
# entry also holds a valid number would be read silently if the mask were ignored.
CASES = {
    # flat float sequences, item by item or in bulk
    "Heat1D u0": (U8, lambda a: q.Heat1D(0, 1, 8, a).values(), "u0 must be"),
    "Heat1D.with_a_array a": (np.ones(8), lambda a: q.Heat1D.with_a_array(0, 1, 8, a, U8).values(), "a must be"),
    "sample_gridfn2d values": (np.arange(48.0), lambda a: q.sample_gridfn2d(a, 0, 1, 8, 0, 1, 6, 0.5, 0.5),
                               "values must be"),
    "TtState slices": (U8 + 1.0, lambda a: q.TtState([a, np.ones(5)]).inner_separable([np.ones(8), np.ones(5)]),
                       "TtState"),
    "SchrodingerComplex1D psi0": (np.exp(1j * np.linspace(0.0, 3.0, 16)),
                                  lambda a: q.SchrodingerComplex1D(0, 1, 16, a).values(), "psi0.real must be"),
    # named arrays of a given length (per-axis coefficients)
    "Heat2DVarA a_x": (np.linspace(1.0, 2.0, 8),
                       lambda a: q.Heat2DVarA(0, 1, 8, 0, 1, 6, a, np.ones(6)).evolve(GRID.ravel("F"), 1e-3, 2),
                       "a_x must be"),
    "Heat3DVarA a_z": (np.linspace(1.0, 2.0, 4),
                       lambda a: q.Heat3DVarA(0, 1, 6, 0, 1, 5, 0, 1, 4, np.ones(6), np.ones(5), a).evolve(
                           CUBE.ravel("F"), 1e-3, 2), "a_z must be"),
    # grid states and coefficients, shaped and flat
    "Heat2D u0 shaped": (GRID, lambda a: q.Heat2D(0, 1, 8, 0, 1, 6).evolve(a, 1e-3, 2), "u0 is a masked array"),
    "Heat2D u0 flat": (GRID.ravel("F"), lambda a: q.Heat2D(0, 1, 8, 0, 1, 6).evolve(a, 1e-3, 2), "u0 must be"),
    "Heat3D u0 shaped": (CUBE, lambda a: q.Heat3D(0, 1, 6, 0, 1, 5, 0, 1, 4).evolve(a, 1e-3, 2),
                         "u0 is a masked array"),
    "with_grid_arrays a_x shaped": (GRID, lambda a: q.Heat2DVarA.with_grid_arrays(
        0, 1, 8, 0, 1, 6, a, np.ones((8, 6))).evolve(GRID, 1e-3, 2), "a_x is a masked array"),
    "with_grid_arrays a_x flat": (GRID.ravel("F"), lambda a: q.Heat2DVarA.with_grid_arrays(
        0, 1, 8, 0, 1, 6, a, np.ones(48)).evolve(GRID, 1e-3, 2),
        "a_x must be a numpy.ndarray[float64] or a sequence of 48 floats (the grid has 8 x 6 = 48 nodes)"),
    "ResolventJump2DV8 g": (GRID, lambda a: q.ResolventJump2DV8(0, 1, 8, 0, 1, 6, 8).jump(0.1, a),
                            "g is a masked array"),
    "ResolventJump2DV8 g flat": (GRID.ravel("F"), lambda a: q.ResolventJump2DV8(0, 1, 8, 0, 1, 6, 8).jump(0.1, a),
                                 "g must be"),
    # float64 views held for the call (1-D, 2-D, writable)
    "SymmetricOperator data": (EYE3[2], lambda a: sym(data=a).evolve_batched(0.5, np.ones((3, 1))),
                               "argument 'data': got a masked array"),
    "SymmetricOperator v_nc": (np.ones((3, 2)), lambda a: sym().evolve_batched(0.5, a),
                               "argument 'v_nc': got a masked array"),
    "MassKOperator v": (np.ones(3), lambda a: q.MassKOperator.from_k_and_mass(sym(), np.eye(3).ravel()).evolve(0.5, a),
                        "argument 'v': got a masked array"),
    "Heat2D.evolve_into buf": (GRID.ravel("F"), evolve_into, "argument 'buf': got a masked array"),
    # index arrays and index sequences
    "SymmetricOperator indices": (EYE3[1], lambda a: sym(indices=a).evolve_batched(0.5, np.ones((3, 1))),
                                  "argument 'indices': got a masked array"),
    "GeneralOperator indptr": (EYE3[0], lambda a: q.GeneralOperator.from_csr(3, a, *EYE3[1:]).evolve_batched(
        0.5, np.ones((3, 1))), "argument 'indptr': got a masked array"),
    # graph edges: (M, 3) array, flat, and metric-graph triplets
    "Graph.from_edges (M, 3)": (np.array([[0, 1, 1.0], [1, 2, 2.0]]),
                                lambda a: q.Laplacian.combinatorial(q.Graph.from_edges(3, a)).to_dense(),
                                "edges must be"),
    "Graph.from_edges flat": (np.array([0, 1, 1.0, 1, 2, 2.0]),
                              lambda a: q.Laplacian.combinatorial(q.Graph.from_edges(3, a)).to_dense(), "edges must be"),
    "QuantumGraph.from_edges": (np.array([0, 1, 1.0, 1, 2, 2.0]),
                                lambda a: q.QuantumGraph.from_edges(a).total_arc_length, "edges must be"),
}


def masked_copy(plain):
    """plain with its middle entry masked; under the mask a different valid number of its dtype."""
    a = np.ma.array(plain.copy(), mask=np.zeros(plain.shape, bool))
    k = tuple(s // 2 for s in plain.shape)
    a.data[k] = plain.flat[0]  # a value of the array itself: valid wherever the argument's checks look
    a.mask[k] = True
    return a


@pytest.mark.parametrize("name", list(CASES))
def test_a_masked_entry_is_refused_by_name(name):
    plain, call, start = CASES[name]
    with pytest.raises(TypeError) as info:
        call(masked_copy(plain))  # -W error: NumPy's masked-element warning would fail the test too
    text = str(info.value)
    assert text.startswith(start), text
    assert re.search(MASKED, text), text


@pytest.mark.parametrize("name", list(CASES))
def test_a_masked_array_without_masked_entries_reads_as_its_data(name):
    plain, call, _ = CASES[name]
    expected = np.asarray(call(plain.copy()))
    for masked in (np.ma.array(plain.copy()), np.ma.array(plain.copy(), mask=np.zeros(plain.shape, bool))):
        got = np.asarray(call(masked))
        assert got.tobytes() == expected.tobytes(), name


def test_a_masked_buffer_without_masked_entries_is_written_in_place():
    buf = np.ma.array(GRID.ravel("F").copy(), mask=np.zeros(48, bool))
    expected = q.Heat2D(0, 1, 8, 0, 1, 6).evolve(GRID.ravel("F"), 1e-3, 2)
    q.Heat2D(0, 1, 8, 0, 1, 6).evolve_into(buf, 1e-3, 2)
    assert buf.data.tobytes() == expected.tobytes() and not buf.mask.any()


def test_a_refused_buffer_is_left_as_it_was():
    buf = masked_copy(GRID.ravel("F"))
    before = buf.data.copy()
    with pytest.raises(TypeError, match=MASKED):
        q.Heat2D(0, 1, 8, 0, 1, 6).evolve_into(buf, 1e-3, 2)
    assert buf.data.tobytes() == before.tobytes()
