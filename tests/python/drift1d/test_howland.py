"""Howland1D: the unit heat flow through the Howland lift in time."""
import math

import numpy as np
import pytest

from quorvane import Heat1D, Howland1D, QuorvaneError


def bump(n):
    x = np.linspace(-1.0, 2.0, n)
    return np.exp(-3.0 * (x - 0.3) ** 2) + 0.1 * x


# n_t = N + 1 slices and horizon T step exactly like Heat1D.evolve(T, N): the
# same unit-diffusion rule with the same step T/N, N times.
@pytest.mark.parametrize("n_t", [2, 3, 11, 101])
@pytest.mark.parametrize("boundary", ["reflect", "periodic", "zero"])
def test_lift_equals_heat1d(n_t, boundary):
    u0 = bump(30)
    h = Howland1D(-1.0, 2.0, 30, u0, n_t=n_t, t_horizon=0.37, boundary=boundary)
    ref = Heat1D(-1.0, 2.0, 30, u0, boundary=boundary)
    np.testing.assert_array_equal(h.values(), u0)  # every slice starts as u0
    h.evolve()
    ref.evolve(0.37, n_t - 1)
    np.testing.assert_array_equal(h.values(), ref.values())
    # Only slice 0 reached the last slot; the others were emptied, so the next
    # evolve shifts out zeros.
    h.evolve()
    np.testing.assert_array_equal(h.values(), np.zeros(30))
    h.evolve()
    np.testing.assert_array_equal(h.values(), np.zeros(30))


def test_accessors():
    h = Howland1D(0.0, 1.0, 9, [1.0] * 9)
    assert (len(h), h.n_t(), h.t_horizon(), h.delta_s(), h.order()) == (9, 11, 0.1, 0.1 / 10, 1)
    h2 = Howland1D(0.0, 1.0, 9, [1.0] * 9, n_t=5, t_horizon=2.0)
    assert (h2.n_t(), h2.t_horizon(), h2.delta_s()) == (5, 2.0, 0.5)
    v = h2.values()
    v[:] = 7.0
    np.testing.assert_array_equal(h2.values(), np.ones(9))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0.0, 1.0, 8, [0.0] * 8), {"n_t": 1}, "[OutOfDomain] n_t = 1; it must be >= 2"),
        ((0.0, 1.0, 8, [0.0] * 8), {"t_horizon": 0.0}, "[OutOfDomain] t_horizon = 0; it must be finite and > 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"t_horizon": math.nan}, "[NanInf] t_horizon = NaN; it must be finite and > 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"t_horizon": -math.inf},
         "[NanInf] t_horizon = -inf; it must be finite and > 0"),
        # n_t before t_horizon, both after the grid, the length last.
        ((0.0, 1.0, 8, [0.0] * 9), {"n_t": 0, "t_horizon": -1.0}, "[OutOfDomain] n_t = 0; it must be >= 2"),
        ((0.0, 0.0, 8, [0.0] * 8), {"n_t": 0}, "[GridMismatch] xmin must be < xmax"),
        ((0.0, 1.0, 8, [0.0] * 9), {}, "[GridMismatch] u0 has 9 values; the grid has n = 8 nodes"),
        ((0.0, 1.0, 4, [0.0, math.inf, 0.0, 0.0]), {"n_t": 0}, "[NanInf] u0 contains NaN or Inf: inf"),
    ],
    ids=["n_t-1", "horizon-0", "horizon-nan", "horizon-minus-inf", "n_t-first", "grid-first", "length",
         "u0-first"],
)
def test_construction_errors(args, kwargs, message):
    with pytest.raises(QuorvaneError) as info:
        Howland1D(*args, **kwargs)
    assert info.value.args == (message,)


def test_keyword_and_conversion_errors():
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] unknown boundary policy"):
        Howland1D(0.0, 1.0, 8, "not an array", boundary="sideways")
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n = 8 floats \(one "
                                        r"per node\); got str$"):
        Howland1D(0.0, 1.0, 8, "not an array")
    with pytest.raises(TypeError):
        Howland1D(0.0, 1.0, 8, [0.0] * 8, 11)  # n_t is keyword-only
    h = Howland1D(0.0, 1.0, 8, [0.0] * 8, n_t=2, t_horizon=5e-324)  # a positive subnormal passes
    assert h.delta_s() == 5e-324
