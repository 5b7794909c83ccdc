"""ResolventJump2DV8 and ResolventJump3DV8: one large unit-diffusion step on a tensor grid by
contour quadrature of resolvents solved in the axis eigenbases, checked against dense expm of the Kronecker-sum
operator, the 1-D jump, and the Fortran-order layout rules."""
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy.linalg import expm

from ctrl_c import assert_prompt_interrupt
from heat_reference import contour_constant_factor, zero_flux_laplacian
from quorvane import QuorvaneError, ResolventJump2DV8, ResolventJump3DV8, ResolventJumpV8

NAN = float("nan")
INF = float("inf")


def kronecker_operator(axes):
    """Sum over the axes of the 1-D operators, acting on flat vectors with axis 0 fastest."""
    sizes = [n for (_, _, n) in axes]
    total = np.zeros((int(np.prod(sizes)),) * 2)
    for d, (lo, hi, n) in enumerate(axes):
        term = np.ones((1, 1))
        for e in reversed(range(len(axes))):  # the last axis is the slowest: outermost factor
            term = np.kron(term, zero_flux_laplacian(lo, hi, n) if e == d else np.eye(sizes[e]))
        total += term
    return total


def make(axes, m):
    args = [v for axis in axes for v in axis] + [m]
    return (ResolventJump2DV8 if len(axes) == 2 else ResolventJump3DV8)(*args)


def data(shape, seed=3):
    # Smooth plus a random part, so no symmetry hides a transposed layout.
    rng = np.random.default_rng(seed)
    grids = np.meshgrid(*[np.linspace(0.0, 1.0, n) for n in shape], indexing="ij")
    return np.cos(2.0 * grids[0]) * (1.0 + grids[1]) + 0.3 * rng.standard_normal(shape)


def raises(call, text, exc=QuorvaneError):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == text


GRIDS = [
    [(0.0, 1.0, 7), (-1.0, 2.0, 5)],
    [(0.0, 2.0, 4), (0.0, 1.0, 9)],
    [(0.0, 1.0, 4), (-0.5, 0.5, 5), (1.0, 4.0, 6)],
    [(-1.0, 1.0, 6), (0.0, 1.0, 4), (0.0, 0.5, 4)],
]
# What g takes on each grid, the refusal of anything that is no values.
G_TAKES = [f"g must be a numpy.ndarray[float64] or a sequence of {np.prod([a[2] for a in axes])} floats (the grid has "
           f"{' x '.join(str(a[2]) for a in axes)} = {np.prod([a[2] for a in axes])} nodes)" for axes in GRIDS]


@pytest.mark.parametrize("axes", GRIDS, ids=["2d_7x5", "2d_4x9", "3d_4x5x6", "3d_6x4x4"])
@pytest.mark.parametrize("t", [2e-3, 0.15, 3.0])
def test_jump_matches_dense_expm_of_the_kronecker_sum(axes, t):
    # M = 32: the quadrature error is far below rounding; tolerance 1e-10 of the data.
    shape = tuple(n for (_, _, n) in axes)
    g = data(shape)
    exact = (expm(t * kronecker_operator(axes)) @ g.ravel(order="F")).reshape(shape, order="F")
    got = make(axes, 32).jump(t, g)
    assert got.shape == shape and got.dtype == np.float64 and got.flags.f_contiguous
    assert np.max(np.abs(got - exact)) <= 1e-10 * np.max(np.abs(g))


@pytest.mark.parametrize("axes", [GRIDS[0], GRIDS[2]], ids=["2d", "3d"])
@pytest.mark.parametrize("m", [6, 16])
def test_constant_comes_back_times_the_node_factor(axes, m):
    shape = tuple(n for (_, _, n) in axes)
    got = make(axes, m).jump(0.4, np.full(shape, 2.0))
    np.testing.assert_allclose(got, 2.0 * contour_constant_factor(m), rtol=1e-13, atol=0)


@pytest.mark.parametrize("axes", [GRIDS[0], GRIDS[2]], ids=["2d", "3d"])
def test_large_time_reaches_the_mean(axes):
    # t/h^2 ~ 1e13: only the mean survives, times the node factor, to rounding.
    shape = tuple(n for (_, _, n) in axes)
    g = data(shape)
    np.testing.assert_allclose(make(axes, 16).jump(1e12, g), contour_constant_factor(16) * np.mean(g), rtol=1e-12,
                               atol=0)


@pytest.mark.parametrize("axes", [GRIDS[1], GRIDS[3]], ids=["2d", "3d"])
def test_data_along_x_give_the_1d_jump_on_every_line(axes):
    # A annihilates the y (and z) directions of an x-only function, so every line is
    # the 1-D jump with the x axis; only the solvers' rounding differs.
    shape = tuple(n for (_, _, n) in axes)
    x = np.linspace(axes[0][0], axes[0][1], shape[0])
    line = np.sin(4.0 * x) + x
    g = np.broadcast_to(line.reshape((-1,) + (1,) * (len(shape) - 1)), shape).copy()
    one_d = ResolventJumpV8(axes[0][0], axes[0][1], shape[0], 20).jump(0.05, line)
    got = make(axes, 20).jump(0.05, g)
    expected = np.broadcast_to(one_d.reshape((-1,) + (1,) * (len(shape) - 1)), shape)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)


def test_grid_scaling():
    # Spacings multiplied by c and time by c^2 give the same values.
    c, t = 2.5, 0.03
    g = data((6, 5))
    base = ResolventJump2DV8(0.0, 1.0, 6, 0.0, 2.0, 5, 16).jump(t, g)
    scaled = ResolventJump2DV8(1.0, 1.0 + c, 6, -3.0, -3.0 + 2.0 * c, 5, 16).jump(t * c * c, g)
    np.testing.assert_allclose(scaled, base, rtol=0, atol=1e-12)


@pytest.mark.parametrize("axes", [GRIDS[0], GRIDS[2]], ids=["2d", "3d"])
def test_fortran_layout_rules(axes):
    shape = tuple(n for (_, _, n) in axes)
    g = data(shape)
    j = make(axes, 12)
    from_array = j.jump(0.1, g)
    # The array and its Fortran ravel (x fastest) are the same input; so is a list.
    np.testing.assert_array_equal(j.jump(0.1, g.ravel(order="F")), from_array)
    np.testing.assert_array_equal(j.jump(0.1, list(g.ravel(order="F"))), from_array)
    # A C-order ravel of the full length is taken as it stands, as x-fastest values.
    c_flat = g.ravel(order="C")
    from_c = j.jump(0.1, c_flat)
    np.testing.assert_array_equal(from_c, j.jump(0.1, c_flat.reshape(shape, order="F")))
    assert not np.allclose(from_c, from_array)
    # Element [i, j(, k)] is node (i, j(, k)): compare with the flat x-fastest result.
    flat = j.jump(0.1, g.ravel(order="F"))
    np.testing.assert_array_equal(flat.ravel(order="F"), from_array.ravel(order="F"))


def test_nan_in_g_gives_nan_not_an_error():
    g = data((7, 5))
    g[3, 2] = NAN
    got = make(GRIDS[0], 8).jump(0.2, g)
    assert np.isnan(got).any()


@pytest.mark.parametrize(
    "g, exc, text",
    [
        (np.ones(34), QuorvaneError, "[GridMismatch] g flat length does not match grid size"),
        ([1.0] * 36, QuorvaneError, "[GridMismatch] g flat length does not match grid size"),
        (np.ones((5, 7)), QuorvaneError, "[GridMismatch] g has shape (5, 7), expected (7, 5) or flat length 35"),
        (np.ones((6, 5)), QuorvaneError, "[GridMismatch] g has shape (6, 5), expected (7, 5) or flat length 35"),
        (np.array([["a"] * 5] * 7), TypeError, G_TAKES[0]),
        (5.0, TypeError, G_TAKES[0]),
    ],
    ids=["flat_short_array_no_ravel_retry", "flat_long_list", "transposed_shape_same_size", "wrong_shape",
         "strings", "no_ravel"],
)
def test_g_conversion(g, exc, text):
    j = make(GRIDS[0], 8)
    with pytest.raises(exc) as e:
        j.jump(0.1, g)
    assert str(e.value) == text


@pytest.mark.parametrize("axes", [GRIDS[0], GRIDS[2]], ids=["2d", "3d"])
@pytest.mark.parametrize("g", ["abc", None, {"g": 1.0}, (x for x in range(35))], ids=["str", "None", "dict", "generator"])
def test_a_state_that_is_no_values_is_a_type_error_naming_g(axes, g):
    raises(lambda: make(axes, 8).jump(0.1, g), G_TAKES[GRIDS.index(axes)], TypeError)


@pytest.mark.parametrize("t", [0.0, -0.0, -2.0, NAN, INF, -INF])
def test_bad_time_is_refused_before_g(t):
    raises(lambda: make(GRIDS[2], 8).jump(t, "not numbers"), "[OutOfDomain] t must be finite and > 0")


@pytest.mark.parametrize("t", [5e-324, 1e-310])
def test_a_time_whose_contour_overflows_is_refused_naming_a_time_that_passes(t):
    with pytest.raises(QuorvaneError) as e:
        make(GRIDS[0], 16).jump(t, data((7, 5)))
    shown = re.fullmatch(rf"\[NanInf\] t = {t!r} is too small for m_nodes = 16: the contour's points overflow; "
                         r"t >= (\S+) passes", str(e.value))
    assert shown, str(e.value)
    assert np.isfinite(make(GRIDS[0], 16).jump(float(shown.group(1)), data((7, 5)))).all()


def ctor_cases(d):
    good = [(0.0, 1.0, 5)] * d
    def with_axis(k, axis, m=8):
        axes = list(good)
        axes[k] = axis
        return [v for a in axes for v in a] + [m]
    last = d - 1
    return [
        (with_axis(last, (NAN, 1.0, 5)), "[NanInf] xmin must be finite: NaN"),
        (with_axis(1, (0.0, -INF, 5)), "[NanInf] xmax must be finite: -inf"),
        (with_axis(last, (1.0, 1.0, 5)), "[GridMismatch] xmin must be < xmax"),
        (with_axis(1, (0.0, 1.0, 3)), "[GridMismatch] ny = 3; every axis needs at least 4 nodes"),
        # The x axis is checked before the later ones.
        ([0.0, 1.0, 2] + with_axis(1, (NAN, 1.0, 5))[3:], "[GridMismatch] nx = 2; every axis needs at least 4 nodes"),
        (with_axis(0, (0.0, 1.0, 5), 5), "[OutOfDomain] m_nodes = 5; the contour rule needs at least 6 nodes"),
        (with_axis(0, (0.0, 1.0, 5), 129), "[OutOfDomain] m_nodes = 129; the contour rule takes at most 128 nodes"),
        (with_axis(0, (0.0, 1.0, 3), 129), "[GridMismatch] nx = 3; every axis needs at least 4 nodes"),
    ]


@pytest.mark.parametrize(
    "cls, args, text",
    [(ResolventJump2DV8, a, t) for a, t in ctor_cases(2)] + [(ResolventJump3DV8, a, t) for a, t in ctor_cases(3)],
)
def test_constructor_errors(cls, args, text):
    raises(lambda: cls(*args), text)


def test_a_grid_too_large_for_a_banded_solve_is_jumped():
    # 50 x 50 x 22 nodes would need a band of 2.75e8 complex entries (4.4 GB); the axis
    # eigenbases take 2 * (50^2 + 50^2 + 22^2) doubles.  Data varying along z only
    # give the 1-D jump with the z axis on every line.
    z = np.linspace(-1.0, 1.0, 22)
    line = np.cos(3.0 * z) + z
    g = np.broadcast_to(line, (50, 50, 22)).copy()
    got = ResolventJump3DV8(0.0, 1.0, 50, 0.0, 2.0, 50, -1.0, 1.0, 22, 8).jump(0.05, g)
    one_d = ResolventJumpV8(-1.0, 1.0, 22, 8).jump(0.05, line)
    np.testing.assert_allclose(got, np.broadcast_to(one_d, got.shape), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "cls, shape, nodes",
    [
        # n_x^2 doubles overflow 64 bits although nx * ny would fit.
        (ResolventJump2DV8, (2**31, 4), "8589934592"),
        (ResolventJump2DV8, (2**32, 2**32), "1.8446744073709552e19"),
        (ResolventJump3DV8, (2**40, 2**40, 2**40), "1.329227995784916e36"),
    ],
    ids=["2d_axis_square", "2d_nodes", "3d_nodes"],
)
def test_unaddressable_grids_are_refused_at_construction(cls, shape, nodes):
    raises(lambda: cls(*[v for n in shape for v in (0.0, 1.0, n)], 8),
           f"[OutOfDomain] the grid's {nodes} nodes need work arrays beyond the address space")


def test_accessors_and_keywords():
    j = ResolventJump3DV8(xmin=0.0, xmax=1.0, nx=4, ymin=0.0, ymax=1.0, ny=5, zmin=0.0, zmax=1.0, nz=6, m_nodes=7)
    assert j.shape() == (4, 5, 6) and j.m_nodes() == 7
    assert isinstance(j.shape()[0], int)
    k = ResolventJump2DV8(0.0, 1.0, 4, 0.0, 1.0, 5, 9)
    assert k.shape() == (4, 5) and k.m_nodes() == 9
    g = data((4, 5))
    np.testing.assert_array_equal(k.jump(g=g, t=0.3), k.jump(0.3, g))
    with pytest.raises(TypeError, match="argument 'nx'"):
        ResolventJump2DV8(0.0, 1.0, "4", 0.0, 1.0, 5, 9)
    assert not hasattr(k, "__len__")


def test_concurrent_jumps_on_one_instance_agree_with_a_serial_jump():
    j = make(GRIDS[2], 16)
    inputs = [data((4, 5, 6), seed=s) for s in range(6)]
    serial = [j.jump(0.2, g) for g in inputs]
    with ThreadPoolExecutor(max_workers=6) as pool:
        threaded = list(pool.map(lambda g: j.jump(0.2, g), inputs))
    for a, b in zip(serial, threaded):
        np.testing.assert_array_equal(a, b)


def test_long_jump_stops_on_ctrl_c():
    # 200^3 nodes: six axis transforms of 1.6e9 multiply-adds each and 1e9 node quotients,
    # polled between batches of lines.
    j = ResolventJump3DV8(0.0, 1.0, 200, 0.0, 1.0, 200, 0.0, 1.0, 200, 128)
    g = np.ones((200, 200, 200))
    assert_prompt_interrupt(lambda: j.jump(1.0, g))


def test_long_construction_stops_on_ctrl_c():
    # Diagonalising a 3000-node axis costs about 1.6e11 operations, polled between QL sweeps.
    assert_prompt_interrupt(lambda: ResolventJump2DV8(0.0, 1.0, 3000, 0.0, 1.0, 4, 8))
