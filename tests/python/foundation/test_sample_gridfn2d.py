"""sample_gridfn2d: bilinear sampling and the argument errors of module functions."""
import math

import numpy as np
import pytest

import quorvane
from quorvane import QuorvaneError

NAME = "sample_gridfn2d()"
# 4 x 4 grid over [0, 3] x [0, 3], values[i + 4 j] = i + 10 j.
GRID = [float(i + 10 * j) for j in range(4) for i in range(4)]


def sample(cx, cy, values=GRID):
    return quorvane.sample_gridfn2d(values, 0.0, 3.0, 4, 0.0, 3.0, 4, cx, cy)


@pytest.mark.parametrize(
    "cx, cy, expected",
    [(1.5, 1.0, 11.5), (3.0, 3.0, 33.0), (-5.0, 3.0, 30.0), (3.5, 0.5, 8.0), (0.0, 0.0, 0.0), (2.25, 1.75, 19.75)],
    ids=["interior", "last-node", "clamped-left", "clamped-right-half-row", "first-node", "generic"],
)
def test_values_on_reference_grid(cx, cy, expected):
    assert sample(cx, cy) == expected


def test_reproduces_random_bilinear_field_and_clamps():
    # A bilinear field f = a + b x + c y + d x y is reproduced exactly (up to
    # rounding) by bilinear interpolation; outside, the clamped point is used.
    rng = np.random.default_rng(20240611)
    nx, ny = 7, 5
    a, b, c, d = rng.normal(size=4)
    xs = np.linspace(-1.0, 2.0, nx)
    ys = np.linspace(0.5, 4.5, ny)
    X, Y = np.meshgrid(xs, ys, indexing="ij")
    F = a + b * X + c * Y + d * X * Y
    flat = F.ravel(order="F")  # x fastest
    for cx, cy in rng.uniform([-3.0, -1.0], [4.0, 6.0], size=(50, 2)):
        got = quorvane.sample_gridfn2d(flat, -1.0, 2.0, nx, 0.5, 4.5, ny, cx, cy)
        px, py = min(max(cx, -1.0), 2.0), min(max(cy, 0.5), 4.5)
        # Values are O(10); a few roundings of the weights and products.
        assert got == pytest.approx(a + b * px + c * py + d * px * py, abs=1e-12)


def test_nan_coordinate_gives_nan_and_values_are_not_checked():
    assert math.isnan(sample(math.nan, 1.0))
    assert math.isnan(sample(1.0, math.nan))
    values = list(GRID)
    values[15] = math.nan
    assert sample(0.0, 0.0, values) == 0.0  # cell away from the NaN node
    assert math.isnan(sample(3.0, 3.0, values))


@pytest.mark.parametrize(
    "values",
    [GRID, tuple(GRID), np.array(GRID), np.array(GRID, dtype=np.float32), np.arange(16).reshape(4, 4)[:, 0].repeat(4)],
    ids=["list", "tuple", "float64", "float32", "int-array"],
)
def test_values_accept_any_numeric_sequence(values):
    expected = float(np.asarray(values, dtype=np.float64)[5])
    assert sample(1.0, 1.0, values) == expected


def test_noncontiguous_float64_array_matches_contiguous():
    base = np.zeros(32)
    base[::2] = GRID
    strided = base[::2]
    assert not strided.flags.c_contiguous
    assert sample(2.25, 1.75, strided) == sample(2.25, 1.75, np.array(GRID))


@pytest.mark.parametrize("values, given", [("abcdefghijklmnop", "; got str"), (3.0, "; got float"),
                                           ({"a": 1}, "; got dict"), ([1.0] * 15 + ["x"], ""), (None, "; got NoneType")],
                         ids=["str", "float", "dict", "bad-item", "none"])
def test_values_not_convertible(values, given):
    with pytest.raises(TypeError) as info:
        sample(0.0, 0.0, values)
    assert str(info.value) == ("values must be a numpy.ndarray[float64] or a sequence of 16 floats (the grid has 4 x 4 = "
                               "16 nodes)" + given)
    assert not isinstance(info.value, QuorvaneError)


def test_length_checked_before_axes_and_product_printed():
    with pytest.raises(QuorvaneError) as info:
        sample(0.0, 0.0, GRID[:15])
    assert info.value.args == ("[GridMismatch] values has 15 values; the grid has 4 x 4 = 16 nodes",)
    with pytest.raises(QuorvaneError) as info:
        quorvane.sample_gridfn2d(GRID, math.nan, 3.0, 2, 0.0, 3.0, 8, 0.0, 0.0)
    assert info.value.args == ("[NanInf] xmin must be finite: NaN",)
    # A product beyond 64 bits is computed exactly instead of wrapping, and printed to 17
    # significant digits (2**65 = 36893488147419103232).
    big = 2**63
    with pytest.raises(QuorvaneError) as info:
        quorvane.sample_gridfn2d(GRID, 0.0, 3.0, big, 0.0, 3.0, 4, 0.0, 0.0)
    assert info.value.args == ("[GridMismatch] values has 16 values; the grid has 9.2233720368547758e18 x 4 = 3.6893488147419103e19 nodes",)


def test_too_few_nodes_per_axis():
    with pytest.raises(QuorvaneError) as info:
        quorvane.sample_gridfn2d([0.0] * 8, 0.0, 3.0, 2, 0.0, 3.0, 4, 0.0, 0.0)
    assert info.value.args == ("[GridMismatch] nx = 2; every axis needs at least 4 nodes",)


# ---- argument errors of the binding layer -------------------------------------------

ARGS9 = (GRID, 0.0, 3.0, 4, 0.0, 3.0, 4, 1.0, 1.0)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (ARGS9 + (1,), {}, f"{NAME} takes 9 positional arguments but 10 were given"),
        (ARGS9, {"zz": 1}, f"{NAME} got an unexpected keyword argument 'zz'"),
        (ARGS9, {"values": GRID}, f"{NAME} got multiple values for argument 'values'"),
        (ARGS9[:8], {}, f"{NAME} missing 1 required positional argument: 'cy'"),
        (ARGS9[:7], {}, f"{NAME} missing 2 required positional arguments: 'cx' and 'cy'"),
        (ARGS9[:6], {}, f"{NAME} missing 3 required positional arguments: 'ny', 'cx', and 'cy'"),
        (ARGS9[:7], {"cy": 1.0}, f"{NAME} missing 1 required positional argument: 'cx'"),
    ],
    ids=["too-many", "unexpected-kw", "multiple-values", "missing-1", "missing-2", "missing-3", "kw-fills-one"],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        quorvane.sample_gridfn2d(*args, **kwargs)
    assert str(info.value) == message


def test_keywords_in_any_order():
    kwargs = dict(cy=1.0, cx=1.5, ny=4, x1max=3.0, x1min=0.0, nx=4, x0max=3.0, x0min=0.0, values=GRID)
    assert quorvane.sample_gridfn2d(**kwargs) == 11.5


@pytest.mark.parametrize(
    "position, bad, message",
    [
        (1, "a", "argument 'x0min': must be real number, not str"),
        (7, None, "argument 'cx': must be real number, not NoneType"),
        (3, 4.0, "argument 'nx': 'float' object cannot be interpreted as an integer"),
        (6, "4", "argument 'ny': 'str' object cannot be interpreted as an integer"),
    ],
    ids=["float-from-str", "float-from-none", "usize-from-float", "usize-from-str"],
)
def test_conversion_type_errors_name_the_argument(position, bad, message):
    args = list(ARGS9)
    args[position] = bad
    with pytest.raises(TypeError) as info:
        quorvane.sample_gridfn2d(*args)
    assert str(info.value) == message


def test_scalars_converted_in_signature_order_before_values():
    # Both nx and cx are bad: nx comes first; values is converted last.
    with pytest.raises(TypeError, match="^argument 'nx'"):
        quorvane.sample_gridfn2d("not-values", 0.0, 3.0, 4.5, 0.0, 3.0, 4, "x", 1.0)
    with pytest.raises(TypeError, match="^argument 'cy'"):
        quorvane.sample_gridfn2d("not-values", 0.0, 3.0, 4, 0.0, 3.0, 4, 1.0, "y")


def test_negative_node_count_is_overflow_not_type_error():
    args = list(ARGS9)
    args[3] = -4
    with pytest.raises(OverflowError):
        quorvane.sample_gridfn2d(*args)


def test_objects_with_float_and_index_conversions_accepted():
    class Half:
        def __float__(self):
            return 1.5

    class Four:
        def __index__(self):
            return 4

    assert quorvane.sample_gridfn2d(GRID, 0.0, 3.0, Four(), 0.0, 3.0, np.int64(4), Half(), np.float32(1.0)) == 11.5
