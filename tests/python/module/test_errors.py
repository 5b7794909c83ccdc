"""QuorvaneError and the conversion of failures into it, through real errors."""
import math

import pytest

import quorvane
from quorvane import QuorvaneError

EXPECTED_DOC = (
    "Exception raised by quorvane-py operations.\n\nAttributes\n----------\nkind : str\n"
    "    Discriminator string matching the C-ABI `QuorvaneStatus` names:\n"
    "    ``GridMismatch``, ``NanInf``, ``OutOfDomain``, ``BoundaryFailure``,\n"
    "    ``CflViolated``, ``ConvergenceFailed``, ``Unsupported``, ``Panic``.\n"
)

V16 = [float(i) for i in range(16)]


def sample(values=V16, x0min=0.0, x0max=3.0, nx=4, x1min=0.0, x1max=3.0, ny=4, cx=0.0, cy=0.0):
    return quorvane.sample_gridfn2d(values, x0min, x0max, nx, x1min, x1max, ny, cx, cy)


def test_exception_class_properties():
    assert QuorvaneError.__module__ == "quorvane"
    assert QuorvaneError.__name__ == "QuorvaneError"
    assert QuorvaneError.__bases__ == (Exception,)
    assert QuorvaneError.__doc__ == EXPECTED_DOC
    assert len(QuorvaneError.__doc__) == 290


def test_raised_error_has_single_argument_and_no_kind_attribute():
    with pytest.raises(QuorvaneError) as info:
        sample(x0min=1.0, x0max=1.0)
    err = info.value
    assert isinstance(err, Exception)
    assert err.args == ("[GridMismatch] xmin must be < xmax",)
    assert str(err) == err.args[0]
    assert not hasattr(err, "kind")


# Core-error conversion observed through the axis checks of sample_gridfn2d:
# non-finite values carry their value, grid words give GridMismatch.
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"x0min": math.inf}, "[NanInf] xmin must be finite: inf"),
        ({"x0min": -math.inf}, "[NanInf] xmin must be finite: -inf"),
        ({"x0max": math.nan}, "[NanInf] xmax must be finite: NaN"),
        ({"x1min": math.nan}, "[NanInf] xmin must be finite: NaN"),
        ({"x0min": 3.0}, "[GridMismatch] xmin must be < xmax"),
        ({"x1min": 5.0}, "[GridMismatch] xmin must be < xmax"),
        ({"ny": 3, "values": V16[:12]}, "[GridMismatch] n must be >= 4 (septic Hermite stencil)"),
    ],
    ids=["inf", "neg-inf", "nan-max", "y-axis-nan", "x-order", "y-order", "y-nodes"],
)
def test_core_errors_become_quorvane_errors(kwargs, message):
    with pytest.raises(QuorvaneError) as info:
        sample(**kwargs)
    assert info.value.args == (message,)


def test_x_axis_is_checked_before_y_axis():
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] xmax must be finite: inf$"):
        sample(x0max=math.inf, x1min=math.nan)


def test_quorvane_error_is_catchable_as_exception():
    try:
        sample(nx=2, values=V16[:8])
    except Exception as e:  # noqa: BLE001 - the point of the test
        assert type(e) is QuorvaneError
        assert e.args == ("[GridMismatch] n must be >= 4 (septic Hermite stencil)",)
    else:
        pytest.fail("no error raised")
