"""Under the linear boundary a step reads the data's line beyond an end where data enter and
carries it in: a constant stays that constant (times e^(ct) under a uniform reaction) in every
class and every route, however far the drift stretches the entering line; the rounding of the
end values is not multiplied by the cells a step's feet move (beside b = 1 the error against the
exact far-field solution falls as the grid is refined); nothing the data determine is refused;
and an answer that itself overflows is refused at once as NanInf.  References: the constant
itself, the exact far-field solution (u0 continued by its tangent line at the end and carried
along the characteristics), and the overflow time of the data's own end line."""
import re

import numpy as np
import pytest

from polls import watched_polls
from quorvane import (AdaptivePI, AnisotropicShiftND2, AnisotropicShiftND3, DriftReaction1D, QuorvaneError,
                      Shift1D, shift1d_coeff_grad)

NY = 5  # nodes across the drift in two and three dimensions
OVERFLOW = r"^\[NanInf\] the result overflows: under the linear boundary "


def make(cls, b, u0, c=None, a=0.0):
    """The class under linear with drift b (along x in two and three dimensions, the state the same
    on every line), reaction c (default none) and diffusion a (Shift1D and AdaptivePI; none
    elsewhere, 1e-12 in two and three dimensions, where A must be positive definite)."""
    n = b.size
    c = np.zeros(n) if c is None else c
    z = np.full(n, a)
    if cls == "DriftReaction1D":
        return DriftReaction1D.with_arrays(0.0, 1.0, n, b, c, 0.0, u0, boundary="linear")
    if cls == "Shift1D":
        return Shift1D.with_arrays(0.0, 1.0, n, z, b, c, 0.0, u0, boundary="linear")
    if cls == "AdaptivePI":
        return AdaptivePI.with_arrays(0.0, 1.0, n, z, b, c, 0.0, u0, boundary="linear", tol_abs=1e-7, tol_rel=1e-6)
    lines = NY if cls == "ND2" else NY * NY
    m = n * lines
    eye = np.eye(2 if cls == "ND2" else 3).ravel() * 1e-12
    drift = np.zeros((m, 2 if cls == "ND2" else 3))
    drift[:, 0] = np.tile(b, lines)
    if cls == "ND2":
        s = AnisotropicShiftND2(n, NY, 0.0, 1.0, 0.0, 1.0, np.tile(eye, m), b_values=drift.ravel(),
                                c_values=np.tile(c, lines), boundary="linear")
    else:
        s = AnisotropicShiftND3(n, NY, NY, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, np.tile(eye, m), b_values=drift.ravel(),
                                c_values=np.tile(c, lines), boundary="linear")
    s.set_state(np.tile(u0, lines))
    return s


def values(cls, s):
    return s.evolve(1e-300) if cls == "AdaptivePI" else s.values()


def steps_for(t, g):
    """Steps of tau g just below 0.25 (where Shift1D's step is taken beside a growing inflow
    drift)."""
    return max(1, int(np.ceil(t * g / 0.24)))


def drift(g, n, end, b0=0.0):
    """b = b0 + g x, data entering at x = 1 (end "high"), or its mirror -b0 - g (1 - x) entering at
    x = 0."""
    x = np.linspace(0.0, 1.0, n)
    return b0 + g * x if end == "high" else -b0 - g * (1.0 - x)


def run(cls, route, b, u, c, t, steps, a=0.0):
    """The constant u evolved over t by one route: one call of `steps` steps, the same in 4, 48
    or 144 calls (each of at least one step), an object rebuilt from values() (set_state(values())
    in two and three dimensions) before every one of 48 calls, Shift1D.evolve_batched fed its own
    output 48 times, or Shift1D's coefficient schedule of 4 segments (diffusion a in each)."""
    n = b.size
    cc = np.full(n, c)
    s = make(cls, b, np.full(n, u), cc, a)
    if route == "one call":
        if cls == "AdaptivePI":
            return np.asarray(s.evolve(t))
        s.evolve(t, steps)
        return values(cls, s)
    if route == "schedule":
        s.evolve_with_coefficient_schedule(t, max(1, steps // 4), [np.full(n, a)] * 4, b_schedule=[b] * 4,
                                           c_schedule=[cc] * 4)
        return s.values()
    calls = int(route.split()[0])
    per = -(-steps // calls)
    if route.endswith("batched"):
        cols = np.column_stack([np.full(n, u)] * 2)
        for _ in range(calls):
            cols = s.evolve_batched(t / calls, cols, per)
        assert np.array_equal(cols[:, 0], cols[:, 1])
        return cols[:, 0]
    for _ in range(calls):
        if cls == "AdaptivePI":
            v = s.evolve(t / calls)
        else:
            s.evolve(t / calls, per)
            v = values(cls, s)
        if route.endswith("rebuilt"):
            if cls in ("ND2", "ND3"):
                s.set_state(s.values())
            else:
                s = make(cls, b, np.asarray(v).copy(), cc, a)
    return np.asarray(values(cls, s) if cls != "AdaptivePI" else v)


# Constants beside a drift that grows where they enter, (u0, g, n, t, end[, b0]): the drift
# b0 + g x stretches the entering line by e^(g t), up to e^760, so any rounding of the end slope a
# step left would be carried into the value by that much.  1e300 beside 0.3x ends at the largest
# doubles' scale; beside 1 + 0.3x the feet of 100 time units leave the grid by e^30 of its width.
FLAT = [(0.7, 3.0, 65, 12.0, "high"), (-3.0, 5.0, 201, 10.0, "high"), (-3.0, 50.0, 201, 10.0, "high"),
        (2.0, 400.0, 65, 1.9, "high"), (1e300, 0.3, 65, 200.0, "high"), (0.7, 3.0, 17, 12.0, "low"),
        (0.7, 0.3, 65, 100.0, "high", 1.0)]
ROUTES = {
    "DriftReaction1D": ["one call", "4 calls", "48 calls", "144 calls", "48 rebuilt"],
    "Shift1D": ["one call", "4 calls", "48 calls", "144 calls", "48 rebuilt", "48 batched", "schedule"],
    "AdaptivePI": ["one call", "4 calls", "48 calls", "48 rebuilt"],
    "ND2": ["one call", "48 calls", "48 rebuilt"],
    "ND3": ["one call", "48 rebuilt"],
}
# The diffusion of Shift1D and AdaptivePI's shift kernel: none, and a small one whose samples
# reach beyond the ends, across them and within them.
DIFFUSIONS = {"DriftReaction1D": [0.0], "Shift1D": [0.0, 1e-3], "AdaptivePI": [0.0, 1e-3], "ND2": [0.0],
              "ND3": [0.0]}
FLAT_RUNS = [pytest.param(cls, route, case, c, a,
                          id=f"{cls}-{route}-{case[0]:g} beside " + (f"{case[5]:g} + " if len(case) > 5 else "")
                          + f"{case[1]:g}x-{case[4]}-c={c}" + (f"-a={a}" if a else ""))
             for cls, routes in ROUTES.items() for route in routes for case in FLAT for c in (0.0, -0.2)
             for a in DIFFUSIONS[cls]
             if not (cls == "ND3" and case[2] > 65) and not (cls == "AdaptivePI" and case[1] > 50.0)]


@pytest.mark.parametrize("cls, route, case, c, a", FLAT_RUNS)
def test_a_constant_stays_that_constant_in_every_class_and_route(cls, route, case, c, a):
    # The steps map equal values to that value exactly and read the line of equal end values as
    # one of slope 0 (Shift1D's diffusion samples too: septic Hermite as the node's value plus
    # weighted differences, on that line beyond the ends); a uniform reaction is one factor at
    # every node.  Each step rounds the constant's factor once: 1e-12 covers the products of a
    # few hundred steps.
    u, g, n, t, end, *b0 = case
    b = drift(g, n, end, *b0)
    got = run(cls, route, b, u, c, t, steps_for(t, g), a)
    want = u * np.exp(c * t)
    assert np.abs(got - want).max() <= 1e-12 * abs(want), np.abs(got - want).max() / abs(want)


@pytest.mark.parametrize("wrt", ["a", "b"])
def test_the_coefficient_gradient_of_a_constant_is_zero(wrt):
    # A constant's evolution does not depend on the diffusion or the drift, so the gradient of any
    # loss of it with respect to either is 0 (up to the rounding of the loss's own size); a step
    # whose rounding of the end slope grows by e^(g t) would make it grow with it.
    n, g, t = 65, 3.0, 12.0
    b = drift(g, n, "high")
    dj = np.linspace(1.0, 2.0, n)
    grad = shift1d_coeff_grad(0.0, 1.0, n, np.full(n, 1e-3), b, np.zeros(n), np.full(n, 0.7), dj, t,
                              steps_for(t, g), wrt=wrt, boundary="linear")
    assert np.abs(grad).max() <= 1e-10 * np.abs(dj).sum() * 0.7, np.abs(grad).max()


def test_the_price_of_a_payoff_of_one_is_the_discount_factor():
    # Black-Scholes in time to maturity via Shift1D.with_arrays: a = sigma^2 x^2 / 2, b = r x,
    # c = -r, sigma = 0.2, r = 0.2, T = 30, 2,001 nodes: the payoff 1 is worth e^(-rT) at every
    # node, however far the diffusion samples reach beyond x_max (15 cells at the end node in
    # 100 steps).  Measured within 3.2e-13 of e^(-6) in 100 to 10,000 steps (the rounding of one
    # reaction factor a step); the septic samples' own rounding, carried by the drift's stretch
    # e^(rT) = e^6 beyond the end, left 1.5e-9.
    sigma, r, t = 0.2, 0.2, 30.0
    for span, steps in ((300.0, 100), (1000.0, 1000), (1000.0, 10000)):
        n = 2001
        x = np.linspace(0.0, span, n)
        s = Shift1D.with_arrays(0.0, span, n, 0.5 * sigma**2 * x * x, r * x, np.full(n, -r), r, np.ones(n),
                                boundary="linear")
        s.evolve(t, steps)
        assert np.abs(s.values() - np.exp(-r * t)).max() <= 1e-12 * np.exp(-r * t), (span, steps)


@pytest.mark.parametrize("data, bound", [("sin pi x + x/2", 1e-10), ("x/2 + 1/4 + bump", 1e-13)])
def test_shift1d_scaled_data_give_the_scaled_answer(data, bound):
    # b = 1, a = 0: beyond x = 1 the step reads the data's line, whose slope each step reads off
    # the end nodes.  Data curved at the end (sin pi x + x/2, each step averaging them with the
    # line) give the one-sided slope with the rounding of those values; carried over the 2 b tau
    # / h cells the feet move (3,277 on 16,385 nodes in steps of 0.1) it moves the answer by
    # about 4 roundings times those cells a step, the data scaled by 3 by as much again:
    # measured 1.5e-11 (t = 4, 40 steps) and 4.8e-12 (t = 1, 10 steps) of the answer's size,
    # where forming the line as weights on the end values (the rounding of each multiplied by
    # the cells) leaves 4.5e-8.  Data that are a line near the end (a bump far inside) stay one
    # there, and the slope is read over the cells the feet span: 1.7e-15 and 4.7e-16, where the
    # one-sided slope each step leaves 9.3e-12 and 2.9e-12.
    n = 16385
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(np.pi * x) + 0.5 * x if data.startswith("sin") else 0.5 * x + 0.25 + np.exp(-200.0 * (x - 0.3) ** 2)
    for t, steps in ((4.0, 40), (1.0, 10)):
        got = []
        for scale in (1.0, 3.0):
            s = Shift1D(0.0, 1.0, n, scale * u0, a=0.0, b=1.0, boundary="linear")
            s.evolve(t, steps)
            got.append(s.values())
        assert np.abs(got[1] - 3.0 * got[0]).max() <= bound * np.abs(3.0 * got[0]).max(), t


def b1_error(n, t, steps, scale=1.0):
    x = np.linspace(0.0, 1.0, n)
    u0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # noqa: E731
    s = DriftReaction1D(0.0, 1.0, n, scale * u0(x), b=1.0, boundary="linear")
    s.evolve(t, steps)
    y = x + t
    exact = scale * np.where(y <= 1.0, u0(np.minimum(y, 1.0)), 0.5 + (0.5 - np.pi) * (y - 1.0))
    return s.values(), np.abs(s.values() - exact).max() / np.abs(exact).max()


@pytest.mark.parametrize("t, steps", [(4.0, 40), (1.0, 10)])
def test_beside_a_constant_drift_the_error_falls_as_the_grid_is_refined(t, steps):
    # b = 1: the far-field solution is u0 carried along its tangent line, as well conditioned as
    # under reflect.  The step's own error is the end slope's, h^2 pi^3 / 3 carried over the
    # distance (1.5e-8 of the answer's size on 16,385 nodes, 16 times less on 65,537).  A step
    # that read the slope off the end values the step before set thousands of cells out along the
    # line would multiply their rounding by those cells: 1.4e-7 on 65,537 nodes.
    coarse = b1_error(16385, t, steps)[1]
    fine = b1_error(65537, t, steps)[1]
    assert fine <= coarse / 8.0, (coarse, fine)
    # Scaled by 3 the data round differently; the answer moves by the data's own rounding of the
    # end slope carried over the distance (h per cell: 6e-13 on 16,385 nodes), not by more.
    v, _ = b1_error(16385, t, steps)
    v3, _ = b1_error(16385, t, steps, 3.0)
    assert np.abs(v3 - 3.0 * v).max() <= 2e-12 * np.abs(3.0 * v).max()


def policy_line(d):
    """The outward slope per cell of the policy's line at the high end of data d: the one-sided
    second-order slope of its three end nodes, formed from their differences."""
    return 1.5 * (d[-1] - d[-2]) - 0.5 * (d[-2] - d[-3])


@pytest.mark.parametrize("route", ["one step", "four steps", "two calls", "time schedule"])
def test_a_run_reads_the_policys_own_end_slope(route):
    # Data a line to within tens of roundings over the last few cells: x/2 + 1/4 plus a cubic
    # (1 - x)^3 of 9.2e-17 a cell cubed, which puts the secant over the last 4 cells 20 roundings
    # of the data's size from the one-sided slope (the data's own rounding moves that slope by
    # about 4).  b = 1 over t = 1 on 65 nodes moves node j's foot j cells beyond x = 1, where the
    # policy's answer is U + j P (U the end value, P the one-sided slope of the rounded data): the
    # step forms it within a few roundings of its size.  A slope read as that secant (where it
    # agrees with the one-sided one within 32 roundings) departs from it by 8.4e-14 of the
    # answer's size at the farthest node.
    n = 65
    x = np.linspace(0.0, 1.0, n)
    u0 = 0.25 + 0.5 * x + 9.2e-17 * ((1.0 - x) * (n - 1)) ** 3
    want = u0[-1] + np.arange(n) * policy_line(u0)
    s = DriftReaction1D(0.0, 1.0, n, u0, b=1.0, boundary="linear")
    if route == "one step":
        s.evolve(1.0, 1)
    elif route == "four steps":
        s.evolve(1.0, 4)
    elif route == "two calls":
        s.evolve(0.5, 2)
        s.evolve(0.5, 2)
    else:
        s.evolve_with_time_schedule(1.0, 2, [1.0, 1.0])
    got = s.values()
    # Beyond x = 1 after the whole time for every node; before it (four steps, two calls) the
    # first steps move the data inside the grid by whole cells of the cubic, exact to rounding.
    assert np.abs(got - want).max() <= 1e-15 * np.abs(want).max(), np.abs(got - want).max() / np.abs(want).max()


def test_nothing_the_data_determine_is_refused_on_fine_grids():
    # The README's example, b = 1 + 0.3x and u0 = sin pi x + x/2, on 262,145 nodes: the entering
    # line is stretched by e^0.9 by t = 3, every digit of it determined by the data.  Against the
    # characteristics of the continued drift (the line's flow in closed form).
    n = 262145
    x = np.linspace(0.0, 1.0, n)
    u0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # noqa: E731
    for t, steps in ((1.0, 100), (3.0, 100)):
        s = DriftReaction1D.with_arrays(0.0, 1.0, n, 1.0 + 0.3 * x, np.zeros(n), 0.0, u0(x), boundary="linear")
        s.evolve(t, steps)
        X = (x + 1.0 / 0.3) * np.exp(0.3 * t) - 1.0 / 0.3
        exact = np.where(X <= 1.0, u0(np.minimum(X, 1.0)), 0.5 + (0.5 - np.pi) * (X - 1.0))
        assert np.abs(s.values() - exact).max() <= 1e-7 * np.abs(exact).max()


OVERFLOW_CLASSES = ["DriftReaction1D", "Shift1D", "AdaptivePI", "ND2", "ND3"]


@pytest.mark.parametrize("cls", OVERFLOW_CLASSES)
def test_an_answer_that_overflows_is_refused_at_once_in_every_route(cls):
    # b = 400x: the data's end slope 1/2 - pi is stretched by e^(400 t), past the largest double
    # by e^90 at t = 2.  Refused before any step (no poll of stepping work) with the state kept,
    # in one call, in a loop's first call and in the batched route.
    n = 65
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(np.pi * x) + 0.5 * x
    b = 400.0 * x
    s = make(cls, b, u0)
    before = np.asarray(values(cls, make(cls, b, u0))).copy()
    with watched_polls() as watch:
        with pytest.raises(QuorvaneError, match=OVERFLOW):
            if cls == "AdaptivePI":
                s.evolve(2.0)
            else:
                s.evolve(2.0, 100)
    assert watch.counts.work == 0, watch.counts
    np.testing.assert_array_equal(values(cls, s), before)
    if cls == "Shift1D":
        with pytest.raises(QuorvaneError, match=OVERFLOW):
            s.evolve_batched(2.0, np.column_stack([u0, u0]), 100)
        with pytest.raises(QuorvaneError, match=OVERFLOW):
            shift1d_coeff_grad(0.0, 1.0, n, np.full(n, 1e-3), b, np.zeros(n), u0, np.ones(n), 2.0, 100, wrt="b",
                               boundary="linear")


NAMED = r" by t = 2 \(t <= ([0-9.e+-]+) passes\)$"


@pytest.mark.parametrize("cls", OVERFLOW_CLASSES)
def test_the_overflow_refusal_names_the_largest_t_that_passes(cls):
    """Beside b = 400x on 201 nodes the data's own end line, u(1) + 200 p (e^(400 t) - 1) with p
    the one-sided change of sin pi x + x/2 over the end's three nodes, reaches 1e308 (the largest
    double over 1.8, room for the scheme's own error) at the t named.  That t is taken, its
    answer finite, and the next double above it refused.  AdaptivePI is not run at it: its
    tolerance bounds each step, and a growth of e^708 takes more than its attempt budget."""
    n = 201
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(np.pi * x) + 0.5 * x
    b = 400.0 * x
    p = 1.5 * (u0[-1] - u0[-2]) - 0.5 * (u0[-2] - u0[-3])
    q = -200.0 * p  # > 0: the value falls to -1e308
    t_limit = np.log1p((1e308 + u0[-1]) / q) / 400.0
    steps = steps_for(2.0, 400.0) if cls == "Shift1D" else 100

    def evolve(s, t):
        return s.evolve(t) if cls == "AdaptivePI" else s.evolve(t, steps)

    with pytest.raises(QuorvaneError, match=OVERFLOW + ".*" + NAMED) as refused:
        evolve(make(cls, b, u0), 2.0)
    named = float(re.search(NAMED, str(refused.value)).group(1))
    assert abs(named - t_limit) <= 1e-12 * t_limit, (named, t_limit)
    with pytest.raises(QuorvaneError, match=OVERFLOW):
        evolve(make(cls, b, u0), np.nextafter(named, 3.0))
    if cls != "AdaptivePI":
        s = make(cls, b, u0)
        evolve(s, named)
        assert np.isfinite(values(cls, s)).all()


def test_a_schedule_whose_answer_overflows_is_refused_before_the_run_it_enters_in():
    # b = 400x in two segments of t = 1: each alone stretches the data's end slope 1/2 - pi by
    # e^400 (5e173), the two together by e^800, past the largest double.  The segments' far-field
    # maps are carried one after the other from the data, so the schedule is refused at once:
    # no stepping work polled, the state kept.  Where data leave at that end in the first segment
    # (b = -1), what enters in the second depends on what the steps carry to the end: refused
    # before the second segment's steps, the state kept.  Four steps short of overflowing (two
    # segments of t = 0.8) are taken.
    n = 65
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(np.pi * x) + 0.5 * x
    zero = [np.zeros(n)] * 2
    s = make("Shift1D", 400.0 * x, u0)
    with watched_polls() as watch:
        with pytest.raises(QuorvaneError, match=OVERFLOW):
            s.evolve_with_coefficient_schedule(2.0, 1700, zero, b_schedule=[400.0 * x, 400.0 * x])
    assert watch.counts.work == 0, watch.counts
    np.testing.assert_array_equal(s.values(), u0)
    with pytest.raises(QuorvaneError, match=OVERFLOW):
        s.evolve_with_coefficient_schedule(4.0, 3400, zero, b_schedule=[-1.0, 400.0 * x])
    np.testing.assert_array_equal(s.values(), u0)
    s.evolve_with_coefficient_schedule(1.6, 1400, zero, b_schedule=[400.0 * x, 400.0 * x])
    assert np.isfinite(s.values()).all()
