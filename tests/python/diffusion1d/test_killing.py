"""Killing1D (hard killing outside a box) and Killing2nd1D (soft killing at a
constant rate): unit heat flow of killed diffusions."""
import math

import numpy as np
import pytest

from quorvane import Heat1D, Killing1D, Killing2nd1D, QuorvaneError

PI = math.pi


def bump(n, xmin=0.0, xmax=1.0):
    x = np.linspace(xmin, xmax, n)
    return x, np.exp(-20.0 * (x - 0.45) ** 2) + 0.3 * x


# ---- Killing1D ----------------------------------------------------------------

# A box that covers every node kills nothing: the state steps exactly as
# Heat1D (the same diffusion step, followed by a pass that keeps every value).
@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
@pytest.mark.parametrize("n_steps", [1, 4, 7])
def test_box_covering_the_grid_equals_heat1d(boundary, n_steps):
    x, u0 = bump(37)
    k = Killing1D(0.0, 1.0, 37, u0, lo=-10.0, hi=10.0, boundary=boundary)
    h = Heat1D(0.0, 1.0, 37, u0, boundary=boundary)
    k.evolve(0.03, n_steps)
    h.evolve(0.03, n_steps)
    np.testing.assert_array_equal(k.values(), h.values())


# Every step kills: after each evolve the nodes outside [lo, hi) are zero and
# those inside hold the diffused values.  A node exactly at lo is kept, one
# exactly at hi is zeroed; evolve(0) still kills.
def test_nodes_outside_the_box_are_zero_after_every_step():
    n = 41
    x, u0 = bump(n)
    lo, hi = x[10], x[30]
    inside = (x >= lo) & (x < hi)
    assert inside[10] and not inside[30]
    k = Killing1D(0.0, 1.0, n, u0, lo=lo, hi=hi)
    np.testing.assert_array_equal(k.values(), u0)  # construction keeps u0 as given
    k.evolve(0.0, 1)
    np.testing.assert_array_equal(k.values()[~inside], 0.0)
    np.testing.assert_allclose(k.values()[inside], u0[inside], rtol=1e-15, atol=0)
    for n_steps in (1, 2, 5):
        k.evolve(0.004, n_steps)
        v = k.values()
        assert np.all(v[~inside] == 0.0)
        assert np.all(v[inside] > 0.0)
    # One step equals the heat step with the outside zeroed, bit for bit.
    k1 = Killing1D(0.0, 1.0, n, u0, lo=lo, hi=hi)
    h1 = Heat1D(0.0, 1.0, n, u0)
    k1.evolve(0.001, 1)
    h1.evolve(0.001, 1)
    np.testing.assert_array_equal(k1.values(), np.where(inside, h1.values(), 0.0))


def test_default_box_is_the_middle_half():
    # [0, 1] with 5 nodes: the box [0.25, 0.75) keeps nodes 1 and 2.
    k = Killing1D(0.0, 1.0, 5, [1.0] * 5)
    k.evolve(0.01, 1)
    v = k.values()
    assert v[1] > 0.0 and v[2] > 0.0
    np.testing.assert_array_equal(v[[0, 3, 4]], 0.0)
    # Non-finite bounds are replaced by the defaults, not refused.
    for lo, hi in [(math.inf, None), (None, -math.inf), (math.nan, math.nan)]:
        kwargs = {key: val for key, val in (("lo", lo), ("hi", hi)) if val is not None}
        other = Killing1D(0.0, 1.0, 5, [1.0] * 5, **kwargs)
        other.evolve(0.01, 1)
        np.testing.assert_array_equal(other.values(), v)


def test_box_between_two_nodes_kills_everything():
    k = Killing1D(0.0, 1.0, 11, np.ones(11), lo=0.51, hi=0.59)
    k.evolve(0.01, 1)
    np.testing.assert_array_equal(k.values(), np.zeros(11))


# The lowest Dirichlet mode of the box (0.2, 0.8), whose ends fall between
# nodes, decays as exp(-(pi/0.6)^2 t).  Killing is checked only at the step
# times, so paths that leave and re-enter the box within a step survive; the
# error falls like a fractional power of tau (about tau^(1/2) measured) rather
# than at the nominal order, but it falls steadily with every doubling.
def box_mode_errors(n, lo, hi, t):
    """Max errors of the box's lowest Dirichlet mode at t for 10, 40, 160 and 640 steps."""
    x = np.linspace(0.0, 1.0, n)
    mode = np.where((x >= lo) & (x < hi), np.sin(PI * (x - lo) / (hi - lo)), 0.0)
    exact = math.exp(-((PI / (hi - lo)) ** 2) * t) * mode
    errors = []
    for n_steps in (10, 40, 160, 640):
        k = Killing1D(0.0, 1.0, n, mode, lo=lo, hi=hi)
        k.evolve(t, n_steps)
        errors.append(np.max(np.abs(k.values() - exact)))
    return errors


def test_box_mode_converges_as_steps_grow():
    n, lo, hi, t = 200, 0.2, 0.8, 0.02
    x = np.linspace(0.0, 1.0, n)
    assert not np.any(np.isclose(x, lo)) and not np.any(np.isclose(x, hi))
    errors = box_mode_errors(n, lo, hi, t)
    ratios = [a / b for a, b in zip(errors, errors[1:])]
    # Each quadrupling of n_steps at least ~halves the error (tau^(1/2) gives 2).
    assert all(r > 1.6 for r in ratios), errors
    assert errors[-1] < 0.04, errors


# The killed flow converges at order 1/2 in time, not at the diffusion step's
# order 1: each quadrupling of n_steps halves the error (measured orders 0.38
# to 0.66 per quadrupling, 0.44 to 0.54 over the whole range), on a grid fine
# enough for the spatial error not to show.
@pytest.mark.parametrize("lo, hi, t", [(0.2, 0.8, 0.02), (0.25, 0.75, 0.05), (0.3, 0.9, 0.01)])
def test_hard_killing_converges_at_order_one_half(lo, hi, t):
    errors = box_mode_errors(801, lo, hi, t)
    orders = [math.log(a / b, 4.0) for a, b in zip(errors, errors[1:])]
    assert all(0.3 < p < 0.75 for p in orders), errors
    assert 0.4 < math.log(errors[0] / errors[-1], 64.0) < 0.6, errors


def box(lo, hi):
    return f"[OutOfDomain] lo = {lo} and hi = {hi}; lo must be < hi"


# The box is checked after the grid and before the length of u0.
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0.0, 1.0, 8, [0.0] * 8), {"lo": 0.5, "hi": 0.5}, box(0.5, 0.5)),
        ((0.0, 1.0, 8, [0.0] * 8), {"lo": 0.8}, box(0.8, 0.75)),  # above the default hi = 0.75
        ((0.0, 1.0, 8, [0.0] * 9), {"lo": 0.5, "hi": 0.5}, box(0.5, 0.5)),
        ((1.0, 1.0, 8, [0.0] * 8), {"lo": 0.5, "hi": 0.5}, "[GridMismatch] xmin must be < xmax"),
        ((0.0, 1.0, 8, [0.0] * 9), {}, "[GridMismatch] u0 has 9 values; the grid has n = 8 nodes"),
    ],
    ids=["empty", "lo-above-default-hi", "box-before-length", "grid-before-box", "length"],
)
def test_killing1d_construction_errors(args, kwargs, message):
    with pytest.raises(QuorvaneError) as info:
        Killing1D(*args, **kwargs)
    assert info.value.args == (message,)


# ---- Killing2nd1D ---------------------------------------------------------------

@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic"])
def test_kappa_zero_equals_heat1d(boundary):
    x, u0 = bump(29)
    k = Killing2nd1D(0.0, 1.0, 29, u0, boundary=boundary)
    h = Heat1D(0.0, 1.0, 29, u0, boundary=boundary)
    k.evolve(0.05, 9)
    h.evolve(0.05, 9)
    np.testing.assert_array_equal(k.values(), h.values())


# The reflecting diffusion step keeps constants, so a constant decays by the
# two factors alone: exp(-kappa t) up to a few roundings per step.
@pytest.mark.parametrize("kappa", [0.5, 3.0, 40.0])
def test_constant_decays_at_the_killing_rate(kappa):
    k = Killing2nd1D(-1.0, 2.0, 16, np.full(16, 2.5), kappa)
    k.evolve(0.7, 13)
    np.testing.assert_allclose(k.values(), 2.5 * math.exp(-kappa * 0.7), rtol=1e-13, atol=0)


# cos(pi x) with zero flux decays as exp(-(pi^2 + kappa) t).  On 401 nodes the
# spatial error is far below the time error, which falls by 4 per halving of
# tau (second order).
def test_cosine_mode_is_second_order():
    n, kappa, t = 401, 3.0, 0.5
    x = np.linspace(0.0, 1.0, n)
    exact = math.exp(-(PI * PI + kappa) * t) * np.cos(PI * x)
    errors = []
    for n_steps in (8, 16, 32):
        k = Killing2nd1D(0.0, 1.0, n, np.cos(PI * x), kappa=kappa)
        k.evolve(t, n_steps)
        errors.append(np.max(np.abs(k.values() - exact)))
    orders = [math.log2(a / b) for a, b in zip(errors, errors[1:])]
    assert all(1.8 < p < 3.0 for p in orders), errors


@pytest.mark.parametrize(
    "kappa, boundary",
    [(-1e-300, "reflect"), (-1e-300, "sideways"), (math.nan, "reflect"), (math.inf, "reflect")],
)
def test_kappa_is_checked_first(kappa, boundary):
    with pytest.raises(QuorvaneError) as info:
        Killing2nd1D(0.0, 1.0, 8, "not an array", kappa, boundary=boundary)
    assert info.value.args == ("[OutOfDomain] kappa must be finite and >= 0",)


def test_killing2nd1d_construction_and_repr():
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n = 8 floats \(one per "
                                        r"node\); got str$"):
        Killing2nd1D(0.0, 1.0, 8, "not an array")
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] unknown boundary policy"):
        Killing2nd1D(0.0, 1.0, 8, "not an array", boundary="sideways")
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] u0 contains NaN or Inf: NaN$"):
        Killing2nd1D(0.0, 1.0, 4, [0.0, math.nan, 0.0, 0.0])
    k = Killing2nd1D(0.0, 1.0, 64, list(range(64)), kappa=-0.0)
    assert repr(k) == "Killing2nd1D(n=64, order=2)"
    assert (k.order(), len(k)) == (2, 64)
