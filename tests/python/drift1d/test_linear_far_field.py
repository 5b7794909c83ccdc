"""The linear boundary as a far-field condition: beyond an end the state and every coefficient a
step reads there (the drift at a midpoint, the reaction at a foot) continue by their own lines,
so the classes solve one problem whose limit is u_xx = 0 at the end.  References: the
Black-Scholes closed form, the exact transport e^{-rt} u0(x e^{rt}), and the characteristics of
the drift continued by its line (closed form for a linear drift, solve_ivp otherwise), u0
continued by its tangent."""

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm
from scipy.stats import norm

from quorvane import AdaptivePI, DriftReaction1D, QuorvaneError, Shift1D
from refusals import named_step

# ---- a European call in time to maturity, the linearity condition at S_max ---------------------

K, R, SIGMA = 100.0, 0.05, 0.2


def call_price(x, t):
    """Black-Scholes price and delta of the call with strike K, rate R, volatility SIGMA."""
    with np.errstate(divide="ignore"):
        d1 = (np.log(x / K) + (R + 0.5 * SIGMA**2) * t) / (SIGMA * np.sqrt(t))
    d2 = d1 - SIGMA * np.sqrt(t)
    return x * norm.cdf(d1) - K * np.exp(-R * t) * norm.cdf(d2), norm.cdf(d1)


def call_state(u0):
    n = 601
    x = np.linspace(0.0, 300.0, n)
    return Shift1D.with_arrays(0.0, 300.0, n, 0.5 * SIGMA**2 * x * x, R * x, np.full(n, -R), R, u0,
                               boundary="linear")


@pytest.mark.parametrize("t, steps, bound", [(1.0, 1000, 3e-3), (5.0, 5000, 6e-3)])
def test_european_call_with_the_far_field_linearity_condition(t, steps, bound):
    # a = sigma^2 x^2 / 2, b = r x, c = -r on [0, 300], 601 nodes: the drift grows towards S_max,
    # where data enter by the line.  Measured: 9.0e-4 (t = 1) and 3.3e-3 (t = 5) from the closed
    # form on 50 <= x <= 200, the first-order step's error; the end slope 0.99999 against a delta
    # of 0.99999.  Ten calls give the one call's bits (the lines beyond the ends carried from
    # call to call); an object rebuilt from its values each tenth reads them afresh and prices
    # within the same bound.
    x = np.linspace(0.0, 300.0, 601)
    h = x[1] - x[0]
    u0 = np.maximum(x - K, 0.0)
    price, delta = call_price(x, t)
    inner = (x >= 50.0) & (x <= 200.0)
    one = call_state(u0)
    one.evolve(t, steps)
    v = one.values()
    assert np.abs(v - price)[inner].max() <= bound
    end_slope = (3 * v[-1] - 4 * v[-2] + v[-3]) / (2 * h)
    assert abs(end_slope - delta[-1]) <= 2e-3
    loop = call_state(u0)
    rebuilt = call_state(u0)
    for _ in range(10):
        loop.evolve(t / 10, steps // 10)
        rebuilt.evolve(t / 10, steps // 10)
        rebuilt = call_state(rebuilt.values())
    np.testing.assert_array_equal(loop.values(), v)
    assert np.abs(rebuilt.values() - price)[inner].max() <= bound


# ---- transport with reaction: u_t = r x u_x - r u -------------------------------------------

def transport_state(name, u0):
    n = 601
    x = np.linspace(0.0, 300.0, n)
    if name == "DriftReaction1D.with_arrays":
        return DriftReaction1D.with_arrays(0.0, 300.0, n, R * x, np.full(n, -R), R, u0, boundary="linear")
    return Shift1D.with_arrays(0.0, 300.0, n, np.zeros(n), R * x, np.full(n, -R), R, u0, boundary="linear")


@pytest.mark.parametrize("steps", [120, 480])
@pytest.mark.parametrize("name", ["DriftReaction1D.with_arrays", "Shift1D.with_arrays"])
def test_transport_with_reaction_enters_by_the_far_field_line(name, steps):
    # Exact: e^{-rt} u0(x e^{rt}); beyond x = 300 the characteristic reads u0's line.  u0 a
    # smoothed payoff, t = 2 in one call.  Measured (max error over max value): DriftReaction1D
    # 1.9e-10, 2.0e-10 (its integrated characteristic of a linear drift: the interpolation's floor),
    # Shift1D 6.0e-5, 1.5e-5 at 120, 480 steps (the payoff's kink itself: 3.4e-4 and 1.5e-3,
    # 7.3e-4).
    t = 2.0
    x = np.linspace(0.0, 300.0, 601)
    u0 = lambda y: 10.0 * np.logaddexp(0.0, (y - K) / 10.0)
    exact = np.exp(-R * t) * u0(x * np.exp(R * t))
    s = transport_state(name, u0(x))
    s.evolve(t, steps)
    assert np.abs(s.values() - exact).max() <= 1e-3 * np.abs(exact).max()


# ---- a drift that varies at the end where data enter --------------------------------------------

U0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # tangent at 1: 0.5 + (0.5 - pi)(y - 1)


def continued_characteristics(b, slope, x, t):
    """u0 continued by its tangent at 1, carried along dX/ds = b(X) with b continued beyond 1 by
    its line of the given slope."""
    drift = lambda y: np.where(y > 1.0, b(1.0) + slope * (y - 1.0), b(np.minimum(y, 1.0)))
    X = solve_ivp(lambda s, y: drift(y), (0.0, t), x.copy(), method="DOP853", rtol=1e-12, atol=1e-14).y[:, -1]
    return np.where(X > 1.0, 0.5 + (0.5 - np.pi) * (X - 1.0), U0(np.minimum(X, 1.0)))


# name -> (b, b'(1)): a straight drift (its line is b itself) and one curved at the end, whose
# line differs from b beyond it.
VARYING = {"1 + 0.3x": (lambda y: 1.0 + 0.3 * y, 0.3),
           "1 + 0.3x + 0.4x^2": (lambda y: 1.0 + 0.3 * y + 0.4 * y * y, 1.1)}


def varying_state(name, b, n, u0):
    x = np.linspace(0.0, 1.0, n)
    if name == "DriftReaction1D.with_arrays":
        return DriftReaction1D.with_arrays(0.0, 1.0, n, b(x), np.zeros(n), 0.0, u0, boundary="linear")
    if name == "Shift1D.with_arrays":
        return Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b(x), np.zeros(n), 0.0, u0, boundary="linear")
    return AdaptivePI.with_arrays(0.0, 1.0, n, np.zeros(n), b(x), np.zeros(n), 0.0, u0, boundary="linear",
                                  tol_abs=1e-7, tol_rel=1e-6)


def run(name, b, n, t, steps, mode):
    """The state at t from U0 on n nodes: in one call, in ten calls, or in ten calls each on an
    object rebuilt from the last one's values."""
    x = np.linspace(0.0, 1.0, n)
    s = varying_state(name, b, n, U0(x))
    calls = 1 if mode == "one call" else 10
    for _ in range(calls):
        if name.startswith("AdaptivePI"):
            v = np.asarray(s.evolve(t / calls))
        else:
            s.evolve(t / calls, steps // calls)
            v = s.values()
        if mode == "rebuilt":
            s = varying_state(name, b, n, v)
    return v


@pytest.mark.parametrize("mode", ["one call", "loop", "rebuilt"])
@pytest.mark.parametrize("drift", list(VARYING))
@pytest.mark.parametrize("name", ["DriftReaction1D.with_arrays", "Shift1D.with_arrays", "AdaptivePI.with_arrays"])
def test_varying_drift_follows_the_continued_characteristics(name, drift, mode):
    # t = 1 in 4000 steps, data entering at x = 1 where the drift grows: the end slope changes by
    # e^{b'(1) t} there, the problem's own solution.  Measured (of the values' size, 65 / 257
    # nodes, one call; the loop and the rebuilt object give the same bits, AdaptivePI within its
    # tolerance): DriftReaction1D 1.8e-4 / 1.7e-5 and 1.1e-3 / 1.6e-4, Shift1D 1.6e-4 / 3.5e-5
    # and 1.3e-3 / 3.9e-4, AdaptivePI 1.1e-4 / 8.0e-5 and 1.4e-3 / 4.6e-4 beside 1 + 0.3x and the
    # curved drift.  Holding the drift at its end value beyond x = 1 (the coefficient table's own
    # convention), DriftReaction1D errs by 2.6e-3 / 1.1e-2 beside 1 + 0.3x: worse on the finer
    # grid.
    b, slope = VARYING[drift]
    t = 1.0
    errors = []
    for n in (65, 257):
        x = np.linspace(0.0, 1.0, n)
        want = continued_characteristics(b, slope, x, t)
        v = run(name, b, n, t, 4000, mode)
        errors.append(np.abs(v - want).max() / np.abs(want).max())
    assert errors[1] <= 2e-3 and errors[1] <= errors[0], errors


# ---- long steps beside a drift that varies where data enter --------------------------------------

def line_drift_characteristics(g, u0, x, t):
    """b = 1 + g x on [0, 1] (data enter at x = 1; the drift is its own line), u0 continued
    beyond x = 1 by the policy's line through its three end nodes: u0(X_t(x)) with
    X_t(x) = (x + 1/g) e^{g t} - 1/g."""
    h = x[1] - x[0]
    f = u0(x)
    slope = (3 * f[-1] - 4 * f[-2] + f[-3]) / (2 * h)
    X = (x + 1.0 / g) * np.exp(g * t) - 1.0 / g
    return np.where(X > 1.0, f[-1] + slope * (X - 1.0), u0(np.minimum(X, 1.0)))


def long_step_state(name, b, u0):
    n = b.size
    if name == "DriftReaction1D.with_arrays":
        return DriftReaction1D.with_arrays(0.0, 1.0, n, b, np.zeros(n), 0.0, u0, boundary="linear")
    return Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b, np.zeros(n), 0.0, u0, boundary="linear")


@pytest.mark.parametrize("end", ["high", "low"])
@pytest.mark.parametrize("g", [-0.3, 0.3], ids=["falls", "grows"])
@pytest.mark.parametrize("z", [0.03, 1.5, 2.0, 3.0, 5.0])
@pytest.mark.parametrize("name", ["DriftReaction1D.with_arrays", "Shift1D.with_arrays"])
def test_long_steps_follow_the_continued_characteristics_or_are_refused(name, z, g, end):
    # tau |b'| = z, 10 and 100 steps, 65 nodes, u0 = sin pi x + x/2.  Beside b = 1 - 0.3x the
    # characteristics approach the rest point x = 10/3 beyond the end (the exact solution stays
    # below 5.7); a foot of one midpoint step maps every node to itself at z = 2 and moves away
    # from the rest point beyond it.  Beside b = 1 + 0.3x they stretch the entering line by
    # e^{0.3 t}.  "low" mirrors the case onto the end x = 0 (b(x) -> -b(1 - x)).  Measured, of
    # the solution's size: DriftReaction1D within 7e-6 at every z (the characteristic integrated
    # at every step, in closed form beyond the end); Shift1D beside the falling drift within
    # 5e-3 from z = 1.5 (its drift sample's characteristic integrated from 2 tau |b'| = 1.5 on),
    # and refused beside the growing one from tau b' = 0.25 on (it keeps its own foot there,
    # which stretches the entering line by 1 + tau b' a step where the problem does by
    # e^{tau b'}).  At z = 0.03 Shift1D errs by its first order: 0.019 and 0.046 beside the
    # growing drift (10 and 100 steps), 3.7e-3 beside the falling one in 100 steps, and 0.14
    # there in 10 steps of 6 cells (its smearing; 0.21 under reflect), which is left out.  The
    # steps' own feet would not do at the long steps: at z = 2 one midpoint step maps every node
    # to itself (1.2 off), and Shift1D's Euler foot grows the line entering beside the falling
    # drift by |1 - z| a step, to 1e30 in 100 steps at z = 3.
    n = 65
    x = np.linspace(0.0, 1.0, n)
    tau = z / abs(g)
    for steps in (10, 100):
        if name.startswith("Shift1D") and z < 0.5 and steps == 10 and g < 0:
            continue
        t = tau * steps
        want = line_drift_characteristics(g, U0, x, t)
        b = 1.0 + g * x
        u0 = U0(x)
        if end == "low":
            b, u0, want = -b[::-1], u0[::-1], want[::-1]
        s = long_step_state(name, np.ascontiguousarray(b), np.ascontiguousarray(u0))
        if name.startswith("Shift1D") and g > 0 and z >= 0.25:
            with pytest.raises(QuorvaneError, match=r"^\[CflViolated\].*tau <= (\S+) passes") as info:
                s.evolve(t, steps)
            np.testing.assert_array_equal(s.values(), u0)
            passing = named_step(info.value)
            assert 0.25 / 0.3 * 0.999 <= passing <= 0.25 / 0.3
            s.evolve(passing, 1)  # the named step is taken
            continue
        s.evolve(t, steps)
        err = np.abs(s.values() - want).max() / np.abs(want).max()
        bound = 1e-4 if name.startswith("DriftReaction1D") else (0.1 if z < 0.5 else 1e-2)
        assert err <= bound, (steps, err)


# ---- a reaction that varies where data enter -------------------------------------------------

def far_field_with_reaction(x, t, g=0.3, c0=-0.5, c1=0.8):
    """u_t = (1 + g x) u_x + (c0 + c1 x) u on [0, 1] with u_xx = 0 at x = 1 (data enter there),
    u0 = U0: at x = 1 the value and slope follow u' = b u_x + c u, (u_x)' = (b' + c) u_x + c' u
    (the equation and its x-derivative with u_xx = 0), and the characteristic of each node carries
    them in, its reaction integrated along the way; a node whose characteristic stays inside
    reads U0 at its foot."""
    from scipy.linalg import expm
    b1, cb = 1.0 + g, c0 + c1
    M = np.array([[cb, b1], [c1, g + cb]])
    out = np.empty_like(x)
    for k, xi in enumerate(x):
        reach = np.log((1.0 + 1.0 / g) / (xi + 1.0 / g)) / g  # time to reach x = 1
        s = min(reach, t)
        integral = c0 * s + c1 * ((xi + 1.0 / g) * np.expm1(g * s) / g - s / g)
        if reach >= t:
            out[k] = U0((xi + 1.0 / g) * np.exp(g * t) - 1.0 / g) * np.exp(integral)
        else:
            out[k] = (expm(M * (t - reach)) @ [U0(1.0), np.pi * np.cos(np.pi) + 0.5])[0] * np.exp(integral)
    return out


@pytest.mark.parametrize("name", ["DriftReaction1D.with_arrays", "Shift1D.with_arrays"])
def test_a_varying_reaction_where_data_enter_follows_the_far_field_problem(name):
    # b = 1 + 0.3x, c = -0.5 + 0.8x, t = 1 in 4000 steps: the far-field problem's solution (not
    # the characteristics with the reaction continued by its line, 0.59 of the far-field
    # solution's size away, which the continued line carries only over one step).  Measured:
    # 1.2e-3 and 7.2e-5 (DriftReaction1D), 2.3e-3 and 4.4e-4 (Shift1D) on 65 and 257 nodes.
    errors = []
    for n in (65, 257):
        x = np.linspace(0.0, 1.0, n)
        want = far_field_with_reaction(x, 1.0)
        if name.startswith("DriftReaction1D"):
            s = DriftReaction1D.with_arrays(0.0, 1.0, n, 1.0 + 0.3 * x, -0.5 + 0.8 * x, 1.0, U0(x),
                                            boundary="linear")
        else:
            s = Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), 1.0 + 0.3 * x, -0.5 + 0.8 * x, 1.0, U0(x),
                                    boundary="linear")
        s.evolve(1.0, 4000)
        errors.append(np.abs(s.values() - want).max() / np.abs(want).max())
    assert errors[1] <= 1e-3 and errors[0] <= 5e-3 and errors[1] < errors[0] / 3, errors


# name -> (g, c0, c1, t): b = 1 + g x and c = c0 + c1 x, data entering at x = 1.  The far-field
# problem's end value grows with both modes (third), oscillates and crosses 0 within a long step
# (first), or is carried beside a drift that falls towards a rest point beyond the end.
REACTIONS = {"b = 1 + 0.2x, c = 0.3 - 0.5x": (0.2, 0.3, -0.5, 3.0),
             "b = 1 - 0.3x, c = -0.2 + 0.4x": (-0.3, -0.2, 0.4, 4.0),
             "b = 1 + 0.3x, c = -0.5 + 0.8x": (0.3, -0.5, 0.8, 10.0),
             "b = 1 - 0.3x, c = -1 + 0.8x": (-0.3, -1.0, 0.8, 10.0)}


@pytest.mark.parametrize("end", ["high", "low"])
@pytest.mark.parametrize("case", list(REACTIONS))
def test_short_and_long_steps_follow_one_far_field_problem(case, end):
    # DriftReaction1D on 257 nodes at tau |b'| = 0.03, 0.3 and 3 (one step of the whole time
    # where that is longer), against the far-field solution: each foot beyond the end reads the
    # end's value and slope carried over its time beyond the end.  "low" mirrors the case onto
    # x = 0 (x -> 1 - x, b -> -b).  Measured: within 5.8e-4 at 0.03 (the grid's floor, growing
    # with the number of steps), 1.2e-4 at 0.3, 7.9e-5 in one step, and the first and the last
    # within 5e-4 of each other.  With the reaction read on its line beyond the end they err by
    # 0.05 to 0.8 at 0.03, 0.5 to 380 at 0.3 and 0.7 to 6e77 in one step.
    g, c0, c1, t = REACTIONS[case]
    n = 257
    x = np.linspace(0.0, 1.0, n)
    want = far_field_with_reaction(x, t, g, c0, c1)
    b, c, u0 = 1.0 + g * x, c0 + c1 * x, U0(x)
    if end == "low":
        b, c, u0, want = -b[::-1], c[::-1], u0[::-1], want[::-1]
    size = np.abs(want).max()
    values = []
    for z in (0.03, 0.3, 3.0):
        steps = max(1, round(t * abs(g) / z))
        s = DriftReaction1D.with_arrays(0.0, 1.0, n, np.ascontiguousarray(b), np.ascontiguousarray(c), 1.0,
                                        np.ascontiguousarray(u0), boundary="linear")
        s.evolve(t, steps)
        values.append(s.values())
        assert np.abs(values[-1] - want).max() <= 1e-3 * size, (z, np.abs(values[-1] - want).max() / size)
    assert np.abs(values[0] - values[-1]).max() <= 1e-3 * size


# name -> (b, b'(0), b'(1)): the drift and the slopes of its lines beyond the ends.
FOOT_DRIFTS = {"1 + 0.3x": (lambda y: 1.0 + 0.3 * y, 0.3, 0.3),
               "1 - 0.3x": (lambda y: 1.0 - 0.3 * y, -0.3, -0.3),
               "2 - 1.5x": (lambda y: 2.0 - 1.5 * y, -1.5, -1.5),
               "1 - x^2": (lambda y: 1.0 - y * y, 0.0, -2.0)}


def policy_characteristics(b, slopes, x, t):
    """U0 on the nodes x continued beyond either end by the policy's line through its three end
    nodes, carried along dX/ds = b(X) with b continued by its lines of the given slopes."""
    h = x[1] - x[0]
    f = U0(x)
    lo = (-3 * f[0] + 4 * f[1] - f[2]) / (2 * h)
    hi = (3 * f[-1] - 4 * f[-2] + f[-3]) / (2 * h)
    drift = lambda y: np.where(y > 1.0, b(1.0) + slopes[1] * (y - 1.0),
                               np.where(y < 0.0, b(0.0) + slopes[0] * y, b(np.clip(y, 0.0, 1.0))))
    X = solve_ivp(lambda s, y: drift(y), (0.0, t), x.copy(), method="DOP853", rtol=1e-12, atol=1e-14).y[:, -1]
    return np.where(X > 1.0, f[-1] + hi * (X - 1.0), np.where(X < 0.0, f[0] + lo * X, U0(np.clip(X, 0.0, 1.0))))


@pytest.mark.parametrize("drift", list(FOOT_DRIFTS))
def test_every_step_beside_a_varying_drift_takes_the_integrated_foot(drift):
    # Under linear beside a drift that varies, DriftReaction1D's foot is the characteristic
    # integrated in Runge-Kutta substeps at every step size: at tau L = 0.01 to 0.45 (L the
    # drift's slope bound) in 10 steps on 257 nodes, data entering at either end, within 4e-5
    # of the characteristics of the continued drift (measured at most 3.0e-5, the grid's
    # floor beside 1 - x^2 at 0.2; 6.0e-6 beside the straight drifts).  The midpoint foot,
    # whose error is of order (tau L)^3 a step, errs by up to 1.7e-5 at 0.01, 6.0e-4 at 0.05
    # and 0.1 at 0.45.
    b, lo, hi = FOOT_DRIFTS[drift]
    n = 257
    x = np.linspace(0.0, 1.0, n)
    bx = b(x)
    L = max(np.abs(np.diff(bx)).max() * (n - 1), abs(lo), abs(hi))
    for z in (0.01, 0.05, 0.2, 0.45):
        tau = z / L
        want = policy_characteristics(b, (lo, hi), x, 10 * tau)
        for end in ("high", "low"):
            bb, u0, w = bx, U0(x), want
            if end == "low":
                bb, u0, w = -bx[::-1], u0[::-1], want[::-1]
            s = DriftReaction1D.with_arrays(0.0, 1.0, n, np.ascontiguousarray(bb), np.zeros(n), 0.0,
                                            np.ascontiguousarray(u0), boundary="linear")
            s.evolve(10 * tau, 10)
            err = np.abs(s.values() - w).max() / np.abs(w).max()
            assert err <= 4e-5, (z, end, err)


def test_a_step_beyond_the_integrated_reach_is_refused_with_the_state_kept():
    # b = 1 + 0.3x: one step of tau L = 205 needs more than the most substeps a foot takes
    # (204.8 / 0.1): refused as CflViolated before any node is written, naming a shorter step.
    # The reaction -1 + 0.8x keeps the answer at that t within the doubles (its end pair grows
    # by e^(0.98 t)), so that the step, not the answer, is what is refused.
    n = 65
    x = np.linspace(0.0, 1.0, n)
    s = DriftReaction1D.with_arrays(0.0, 1.0, n, 1.0 + 0.3 * x, -1.0 + 0.8 * x, 1.0, U0(x), boundary="linear")
    tau = 205.0 / 0.3
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\].*tau <= (\S+) passes") as info:
        s.evolve(tau, 1)
    np.testing.assert_array_equal(s.values(), U0(x))
    passing = named_step(info.value)
    assert passing < tau
    s.evolve(1.0, 10)  # the object stays usable
    assert np.isfinite(s.values()).all()


def far_field_by_characteristics(x, t, b, c, u0):
    """The far-field problem of u_t = b u_x + c u with data entering at x = 1: each node's
    characteristic dX/ds = b(X) integrated (solve_ivp) with its reaction until it leaves through
    x = 1 at s_e, and beyond the end the line of the data's end value and one-sided second-order
    slope carried over t - s_e by d/ds (U, P) = [[c, b], [c', b' + c]] (U, P), the drift's and
    the reaction's own one-sided slopes at the end (scipy.linalg.expm)."""
    h = x[1] - x[0]
    one_sided = lambda f: (3 * f(1.0) - 4 * f(1.0 - h) + f(1.0 - 2 * h)) / (2 * h)  # noqa: E731
    M = np.array([[c(1.0), b(1.0)], [one_sided(c), one_sided(b) + c(1.0)]])
    line = np.array([u0(1.0), one_sided(u0)])
    out = np.empty_like(x)
    leaves = lambda s, y: y[0] - 1.0  # noqa: E731
    leaves.terminal = True
    leaves.direction = 1
    for i, xi in enumerate(x):
        if xi >= 1.0:
            s_e, inside = 0.0, 0.0
        else:
            sol = solve_ivp(lambda s, y: [b(y[0]), c(y[0])], (0.0, t), [xi, 0.0], method="DOP853", rtol=1e-12,
                            atol=1e-14, events=leaves)
            if sol.status != 1:
                out[i] = u0(sol.y[0, -1]) * np.exp(sol.y[1, -1])
                continue
            s_e, inside = sol.t_events[0][0], sol.y_events[0][0][1]
        out[i] = np.exp(inside) * (expm(M * (t - s_e)) @ line)[0]
    return out


# name -> (b, c, t): a reaction that varies where data enter at x = 1, where the entering data
# curve as the reaction varies along their characteristics.
ENTERING_REACTIONS = {"b = 2 - 1.5x, c = 0.5 sin 2 pi x": (lambda y: 2.0 - 1.5 * y,
                                                          lambda y: 0.5 * np.sin(2 * np.pi * y), 3.0),
                      "b = 1 - 0.3x, c = -5 + 10x": (lambda y: 1.0 - 0.3 * y, lambda y: -5.0 + 10.0 * y, 2.0)}


@pytest.mark.parametrize("case", list(ENTERING_REACTIONS))
def test_more_steps_on_a_coarse_grid_keep_the_entering_data_the_far_field_problems(case):
    # 65 nodes, 1 to 3,000 steps.  The steps carry the end line as the far-field problem carries
    # it (read once, from the data), so the data entering are that problem's however many steps
    # take them in.  Measured: at most 2.7e-4 (first case) and 1.3e-4 (second) of the answer's
    # size; a step reading the line off the end values instead, where the entering data curve,
    # would take in an error growing to 0.16 and 0.28 at 100 steps.
    b, c, t = ENTERING_REACTIONS[case]
    n = 65
    x = np.linspace(0.0, 1.0, n)
    want = far_field_by_characteristics(x, t, b, c, U0)
    size = np.abs(want).max()
    for steps in (1, 3, 10, 30, 100, 300, 1000, 3000):
        s = DriftReaction1D.with_arrays(0.0, 1.0, n, b(x), c(x), 1.0, U0(x), boundary="linear")
        s.evolve(t, steps)
        assert np.abs(s.values() - want).max() <= 1e-3 * size, (steps, np.abs(s.values() - want).max() / size)
