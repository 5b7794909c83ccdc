"""QuorvaneError and the conversion of failures into it, through real errors."""
import math
import pickle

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


def test_raised_error_has_single_argument_and_its_kind():
    with pytest.raises(QuorvaneError) as info:
        sample(x0min=1.0, x0max=1.0)
    err = info.value
    assert isinstance(err, Exception)
    assert err.args == ("[GridMismatch] xmin must be < xmax",)
    assert str(err) == err.args[0]
    assert err.kind == "GridMismatch"


# One real failure of each kind.  No step of the module reports an
# under-resolved grid, and a panic in a compute phase cannot be provoked
# through the module, so those two come from the test hooks (the same
# conversion, on the hooks' own QuorvaneError class).
def _hooks():
    return pytest.importorskip("_quorvane_testhooks")


KIND_CALLS = [
    ("GridMismatch", lambda: sample(x0min=1.0, x0max=1.0)),
    ("NanInf", lambda: sample(x0min=math.inf)),
    ("OutOfDomain", lambda: quorvane.Heat1D(0.0, 1.0, 8, [0.0] * 8).evolve(-1.0)),
    ("BoundaryFailure", lambda: _hooks().grid_underresolved_in_compute()),
    ("CflViolated", lambda: quorvane.TruncatedExp4th1D(0.0, 1.0, 16, [0.0] * 16).evolve(1.0, 1)),
    ("ConvergenceFailed",
     lambda: quorvane.AdaptivePI(0.0, 1.0, 16, [1.0] * 16, tol_abs=1e-300, tol_rel=0.0).evolve(1e-320)),
    ("Unsupported", lambda: quorvane.Manifold2D(0, 1, 4, 0, 1, 4, [0.0] * 16, manifold="Torus")),
    ("Panic", lambda: _hooks().throw_in_compute("panic")),
]


def test_kind_calls_cover_every_documented_kind():
    documented = EXPECTED_DOC.split("names:\n")[1].replace("`", "").replace(",", " ").replace(".", " ").split()
    assert [kind for kind, _ in KIND_CALLS] == documented


@pytest.mark.parametrize("kind, call", KIND_CALLS, ids=[k for k, _ in KIND_CALLS])
def test_every_raised_error_has_the_kind_of_its_message(kind, call):
    with pytest.raises(Exception) as info:
        call()
    err = info.value
    assert type(err).__name__ == "QuorvaneError"
    assert len(err.args) == 1 and str(err) == err.args[0]
    assert err.args[0].startswith(f"[{kind}] ")
    assert err.kind == kind


@pytest.mark.parametrize(
    "args, kind",
    [
        *[((f"[{k}] made in Python",), k) for k, _ in KIND_CALLS],
        (("[CflViolated]",), "CflViolated"),
        (("[SomethingElse] text",), "SomethingElse"),
        (("no prefix",), None),
        (("",), None),
        (("[] empty",), None),
        (("[two words] text",), None),
        (("[unclosed text",), None),
        ((" [NanInf] leading blank",), None),
        (("x [NanInf] inside",), None),
        ((3,), None),
        ((), None),
        (("[NanInf] first", "[Panic] second"), "NanInf"),
    ],
)
def test_kind_of_an_error_made_in_python(args, kind):
    err = QuorvaneError(*args)
    assert err.kind == kind
    assert err.args == args
    assert str(err) == str(Exception(*args))


def test_kind_follows_the_message_and_cannot_be_assigned():
    err = QuorvaneError("[NanInf] x")
    err.args = ("[OutOfDomain] y",)
    assert err.kind == "OutOfDomain"
    with pytest.raises(AttributeError):
        err.kind = "Panic"
    assert pickle.loads(pickle.dumps(err)).kind == "OutOfDomain"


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
        ({"ny": 3, "values": V16[:12]}, "[GridMismatch] ny = 3; every axis needs at least 4 nodes"),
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
        assert e.args == ("[GridMismatch] nx = 2; every axis needs at least 4 nodes",)
    else:
        pytest.fail("no error raised")
