"""ReverseHeat1D: the squared misfit of the heat evolution and its derivative in the
diffusivity, by a checkpointed reverse sweep."""
import math
import re

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from quorvane import QuorvaneError, ReverseHeat1D
from reverse_heat_reference import misfit

XMIN, XMAX, N = -1.0, 2.0, 31
X = np.linspace(XMIN, XMAX, N)


CASES = {
    # Data and target well inside: the ends never see them.
    "interior": (np.exp(-((X - 0.5) / 0.15) ** 2), 0.6 * np.exp(-((X - 0.4) / 0.2) ** 2)),
    # Data and target that touch both ends.
    "ends": (np.cos(1.3 * X) + X**2, np.exp(-X)),
}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("n_steps", [1, 10, 37])
def test_gradient_matches_central_differences_of_the_misfit(case, n_steps):
    u0, target = CASES[case]
    theta, tau = 0.7, 0.004
    value, grad = ReverseHeat1D(theta, XMIN, XMAX, N, n_steps).value_and_grad(tau, u0, target)
    h = 1e-6 * theta
    j_up = ReverseHeat1D(theta + h, XMIN, XMAX, N, n_steps).value_and_grad(tau, u0, target)[0]
    j_dn = ReverseHeat1D(theta - h, XMIN, XMAX, N, n_steps).value_and_grad(tau, u0, target)[0]
    fd = (j_up - j_dn) / (2 * h)
    assert abs(grad) > 1e-3
    assert grad == pytest.approx(fd, rel=1e-6)
    # The misfit and its slope against a dense evolution built independently.
    assert value == pytest.approx(misfit(theta, tau, n_steps, u0, target, XMIN, XMAX), rel=1e-12)
    h_ref = 1e-5 * theta
    fd_ref = (misfit(theta + h_ref, tau, n_steps, u0, target, XMIN, XMAX)
              - misfit(theta - h_ref, tau, n_steps, u0, target, XMIN, XMAX)) / (2 * h_ref)
    assert grad == pytest.approx(fd_ref, rel=1e-6)


@pytest.mark.parametrize("x", [0.7, -3.0, 0.0, 1e300, -5e-324])
def test_kvec_with_one_entry_equals_the_scalar_method(x):
    u0, target = CASES["ends"]
    r = ReverseHeat1D(0.7, XMIN, XMAX, N, 10)
    value, grads = r.value_and_grad_kvec(0.004, [x], u0, target)
    assert isinstance(grads, list) and len(grads) == 1
    assert (value, grads[0]) == r.value_and_grad(0.004, u0, target)


def test_zero_data_give_zero_misfit_and_gradient():
    assert ReverseHeat1D(1.0, 0.0, 1.0, 8, 5).value_and_grad(0.01, np.zeros(8), [0] * 8) == (0.0, 0.0)


def test_accessors_and_argument_forms():
    r = ReverseHeat1D(theta=5e-324, xmin=0.0, xmax=1.0, n_grid=6, n_steps=4)
    assert (r.theta(), r.n_steps(), r.n_grid()) == (5e-324, 4, 6)
    assert isinstance(r.theta(), float) and isinstance(r.n_steps(), int)
    r = ReverseHeat1D(0.5, 0.0, 1.0, 6, 4)
    by_ints = r.value_and_grad(0.01, [1, 2, 3, 4, 5, 6], [0, 0, 0, 0, 0, 0])
    assert by_ints == r.value_and_grad(tau=0.01, u0=np.arange(1.0, 7.0), target=np.zeros(6))
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of 6 floats \(one per "
                                        r"node\); got str$"):
        r.value_and_grad(0.01, "abcdef", np.zeros(6))


@pytest.mark.parametrize(
    "args, text",
    [
        ((0.0, math.inf, 1.0, 3, 0), "[OutOfDomain] ReverseHeat1D: theta must be finite and > 0"),
        ((-1.0, 0.0, 1.0, 8, 1), "[OutOfDomain] ReverseHeat1D: theta must be finite and > 0"),
        ((math.nan, 0.0, 1.0, 8, 1), "[OutOfDomain] ReverseHeat1D: theta must be finite and > 0"),
        ((math.inf, 0.0, 1.0, 8, 1), "[OutOfDomain] ReverseHeat1D: theta must be finite and > 0"),
        ((1.0, math.inf, 1.0, 3, 0), "[OutOfDomain] ReverseHeat1D: n_steps must be >= 1"),
        ((1.0, math.inf, 1.0, 3, 1), "[NanInf] xmin must be finite: inf"),
        ((1.0, 0.0, -math.inf, 3, 1), "[NanInf] xmax must be finite: -inf"),
        ((1.0, 1.0, 1.0, 3, 1), "[GridMismatch] xmin must be < xmax"),
        ((1.0, 0.0, 1.0, 3, 1), "[GridMismatch] n_grid = 3; the grid needs at least 4 nodes"),
    ],
)
def test_constructor_checks_in_order(args, text):
    with pytest.raises(QuorvaneError, match="^" + re.escape(text) + "$"):
        ReverseHeat1D(*args)


GOOD = np.ones(8)


def both_methods(r):
    return {
        "ReverseHeat1D.value_and_grad": lambda tau, u0, target: r.value_and_grad(tau, u0, target),
        "ReverseHeat1D.value_and_grad_kvec": lambda tau, u0, target: r.value_and_grad_kvec(tau, [1.0], u0, target),
    }


@pytest.mark.parametrize("method", ["ReverseHeat1D.value_and_grad", "ReverseHeat1D.value_and_grad_kvec"])
def test_evaluation_checks_in_order(method):
    call = both_methods(ReverseHeat1D(1.0, 0.0, 1.0, 8, 3))[method]

    def fails(text, *args):
        with pytest.raises(QuorvaneError, match="^" + re.escape(text) + "$"):
            call(*args)

    for tau in (0.0, -0.0, math.nan, math.inf, -1.0):
        fails(f"[OutOfDomain] {method}: tau must be finite and > 0", tau, "not converted", None)
    with pytest.raises(TypeError, match=r"^target must be a numpy.ndarray\[float64\] or a sequence of 8 floats \(one per "
                                        r"node\); got str$"):
        call(0.1, GOOD, "abc")
    # Lengths before finiteness, u0 before target.
    fails(f"[GridMismatch] {method}: u0 has 9 values; the grid has n_grid = 8 nodes", 0.1, [math.nan] * 9, [1.0] * 7)
    fails(f"[GridMismatch] {method}: target has 7 values; the grid has n_grid = 8 nodes", 0.1, [math.nan] * 8,
          [1.0] * 7)
    fails("[NanInf] ReverseHeat1D: u0 contains NaN or Inf (NaN)", 0.1, [0.0] * 7 + [math.nan], [math.inf] * 8)
    fails("[NanInf] ReverseHeat1D: target contains NaN or Inf (-inf)", 0.1, GOOD, [0.0, -math.inf] + [math.inf] * 6)


def test_theta_vec_checks_in_order():
    r = ReverseHeat1D(1.0, 0.0, 1.0, 8, 3)

    def fails(kind, text, theta_vec, u0):
        with pytest.raises(kind, match="^" + re.escape(text) + "$"):
            r.value_and_grad_kvec(0.1, theta_vec, u0, GOOD)

    fails(TypeError, "theta_vec must be a numpy.ndarray[float64] or a sequence of floats; got str", "x", "not converted")
    fails(QuorvaneError, "[OutOfDomain] theta_vec has 0 values; the problem has 1 region, one value each", [], "u0")
    fails(QuorvaneError, "[NanInf] ReverseHeat1D: theta_vec contains NaN or Inf (NaN)", [1.0, math.nan], "u0")
    fails(QuorvaneError, "[NanInf] ReverseHeat1D: theta_vec contains NaN or Inf (inf)", np.array([math.inf]), "u0")
    # Two regions are refused, but only after u0 and target passed their checks.
    fails(QuorvaneError, "[GridMismatch] ReverseHeat1D.value_and_grad_kvec: u0 has 7 values; the grid has n_grid = 8 nodes",
          [1.0, 2.0], [0.0] * 7)
    fails(QuorvaneError, "[OutOfDomain] theta_vec has 2 values; the problem has 1 region, one value each", [1.0, 2.0],
          GOOD)


def test_unaddressable_step_count_is_a_memory_error():
    r = ReverseHeat1D(1.0, 0.0, 1.0, 4, 2**64 - 1)
    with pytest.raises(MemoryError):
        r.value_and_grad(0.1, [1.0, 2.0, 3.0, 4.0], [0.0] * 4)


def test_sigint_stops_an_evaluation_that_holds_the_lock():
    r = ReverseHeat1D(1.0, 0.0, 1.0, 2001, 10**8)
    u0 = np.cos(np.linspace(0.0, 3.0, 2001))
    assert_prompt_interrupt(lambda: r.value_and_grad(1e-6, u0, np.zeros(2001)))
