"""Transport at the zeros of a varying drift and at the ends where data leave: the error against
the characteristic solution u0(X(x, t)) exp(∫ c) (X by scipy.integrate.solve_ivp, DOP853, rtol
1e-12) or a Fourier solution, its order in the step down to the grid's floor, the periodic drift's
second order in time, and the linear boundary's inflow where the drift varies."""
import numpy as np
import pytest
import scipy.linalg as sla
from scipy.integrate import solve_ivp

from quorvane import AdaptivePI, Adjoint, DriftReaction1D, QuorvaneError, Shift1D


def flow(b, c, x, t):
    """X(x, t) of dX/ds = b(X) and ∫ c(X) ds along it."""
    m = len(x)
    y = solve_ivp(lambda s, y: np.concatenate([b(y[:m]), c(y[:m])]), (0.0, t), np.concatenate([x, np.zeros(m)]),
                  method="DOP853", rtol=1e-12, atol=1e-14).y[:, -1]
    return y[:m], y[m:]


def exact(case, x, t):
    """The characteristic solution with the boundary's inflow: the end value held (reflect), u0
    continued by its tangent at xmax (linear), or wrapped on the period 1."""
    lo, hi, b, c, u0, boundary = case[:6]
    X, growth = flow(b, c, x, t)
    if boundary == "periodic":
        return u0(np.mod(X - lo, 1.0) + lo) * np.exp(growth)
    inside = u0(np.clip(X, lo, hi))
    if boundary == "linear":
        slope = (u0(np.array([hi])) - u0(np.array([hi - 1e-7])))[0] / 1e-7
        inside = np.where(X > hi, u0(np.array([hi]))[0] + slope * (X - hi), inside)
    return inside * np.exp(growth)


zero = lambda y: 0.0 * y

# name -> (xmin, xmax, drift, reaction, u0, boundary, nodes, bound on the error at 640 steps).  The
# bounds are the measured errors (in brackets) and half as much again; the two-node rule near
# every zero would err by 2.7e-3, 9.4e-4, 1.4e-3, 8.9e-4, 1.4e-3, 1.4e-3.
CASES = {
    # b' > 0 at the zero: data meet there, each side's window is cut at it [2.2e-6].
    "converging zero, reflect": (-1.0, 1.0, lambda y: 0.5 * y, zero, lambda y: np.exp(-10 * y * y), "reflect", 101,
                                 3.3e-6),
    # b' < 0: data spread from it, windows cross it [1.8e-7].
    "spreading zero, linear": (-1.0, 1.0, lambda y: -0.5 * y, zero, lambda y: np.cos(np.pi * y) + 0.5 * y, "linear",
                               101, 3e-7),
    # zeros of both kinds, data leaving through both ends [1.7e-6; 1.3e-4 at the end node with the
    # centred window there].
    "both kinds, linear": (0.0, 1.0, lambda y: 0.1 * np.sin(3 * np.pi * y + 0.3), zero,
                           lambda y: np.cos(np.pi * y) + 0.5 * y, "linear", 101, 2.5e-6),
    "both kinds, periodic": (0.0, 1.0, lambda y: 0.1 * np.sin(2 * np.pi * y + 0.3), zero,
                             lambda y: np.exp(np.sin(2 * np.pi * y)) * np.cos(2 * np.pi * y), "periodic", 100,
                             4.8e-6),
    # a spreading zero on the end node, with a reaction [3.4e-6; 6.9e-4 with the window bounded by
    # the end there].
    "spreading zero at the end, reaction": (0.0, 1.0, lambda y: -0.5 * y, lambda y: 0.3 * y * y,
                                            lambda y: np.exp(-30 * y * y) * (1 + y * y), "reflect", 101, 5.2e-6),
    # the same drift around a zero inside, 801 nodes: the zero lies on a node, whose neighbours'
    # drift equals their change up to rounding [3.7e-8; 1.4e-3 with them counted as zeros].
    "spreading zero on a node, 801 nodes": (-4.0, 4.0, lambda y: -0.5 * y, lambda y: 0.3 * y * y,
                                            lambda y: np.exp(-30 * y * y) * (1 + y * y), "reflect", 801, 6e-8),
}


def grid(case):
    lo, hi, n = case[0], case[1], case[6]
    if case[5] == "periodic":  # period 1: n nodes of [lo, lo + 1 - 1/n]
        return lo, lo + 1.0 - 1.0 / n, np.linspace(lo, lo + 1.0 - 1.0 / n, n)
    return lo, hi, np.linspace(lo, hi, n)


def drift_reaction(case, steps, t=1.0):
    lo, hi, x = grid(case)
    s = DriftReaction1D.with_arrays(lo, hi, len(x), case[2](x), case[3](x), 1.0, case[4](x), boundary=case[5])
    s.evolve(t, steps)
    return np.abs(s.values() - exact(case, x, t)).max()


@pytest.mark.parametrize("name", list(CASES))
def test_drift_reaction_keeps_second_order_at_zeros(name):
    # Every halving of the step divides the error by about 4 until the grid's floor, reached
    # below the bound; the floor at 640 steps and at 2560 agree.
    case = CASES[name]
    errors = [drift_reaction(case, steps) for steps in (20, 40, 80, 160, 320, 640)]
    floor = drift_reaction(case, 2560)
    assert errors[-1] <= case[7], errors
    for coarse, fine in zip(errors, errors[1:]):
        if fine > 3 * floor:
            assert coarse / fine > 3.2, (errors, floor)


# Drifts whose zeros crowd on a coarse grid: a drift that nearly vanishes over three nodes, one
# that nearly vanishes at an end beside a zero, three zeros on ten nodes.  Within ten cells of
# such zeros every zero bounds the window (measured: radius - 1 <= 2e-15), where centred windows
# crossing them would grow the state (radius - 1 up to 7.9e-4, 1.7e-3, 2.2e-3).
COARSE = {
    "nearly vanishing over three nodes": [0.03, -0.016, -0.006, -0.017, -0.025, -0.064, -0.052],
    "nearly vanishing at an end": [0.06, 0.345, 0.311, -0.283, -0.664, -0.718, -0.002],
    "three zeros on ten nodes": [0.073, -0.091, 0.238, 0.499, 0.217, -0.004, -0.002, -0.286, -0.521, -0.165],
}


@pytest.mark.parametrize("name", list(COARSE))
def test_crowded_zeros_on_a_coarse_grid_grow_nothing(name):
    b = np.array(COARSE[name])
    n = len(b)
    cell = 1.0 / (n - 1) / np.abs(b).max()
    worst = 0.0
    for boundary in ("reflect", "zero"):
        for make, scale in ((lambda e: DriftReaction1D.with_arrays(0.0, 1.0, n, b, np.zeros(n), 0.0, e,
                                                                   boundary=boundary), 1.0),
                            (lambda e: Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b, np.zeros(n), 0.0, e,
                                                           boundary=boundary), 0.5)):
            for tau in (1e-4, 0.01 * cell, 0.2 * cell, 0.7 * cell, 1.5 * cell):
                cols = []
                for e in np.eye(n):
                    s = make(e)
                    s.evolve(scale * tau, 1)
                    cols.append(s.values())
                worst = max(worst, np.abs(np.linalg.eigvals(np.column_stack(cols))).max())
    assert worst <= 1.0 + 1e-12


# Shift1D with a diffusion beside the periodic drifts: u_t = a u_xx + b u_x against a Fourier
# collocation solution (128 modes, expm).  The step is first order: each halving of the step halves
# the error, the order reaching 1 from below (measured 1.4e-2 .. 8.8e-4 for a = 0 on the drift with
# zeros, 3.0e-1 .. 2.4e-2 on the positive one with a = 1e-3, 40 to 640 steps).
def fourier(a, b, u0, t, x, modes=128):
    xm = np.arange(modes) / modes
    k = 2 * np.pi * np.fft.fftfreq(modes, d=1.0 / modes)
    F = np.fft.fft(np.eye(modes), axis=0)
    Finv = np.fft.ifft(np.eye(modes), axis=0)
    L = np.real(Finv @ np.diag(-a * k * k) @ F) + np.diag(b(xm)) @ np.real(Finv @ np.diag(1j * k) @ F)
    coef = np.fft.fft(sla.expm(t * L) @ u0(xm)) / modes
    return np.real(np.exp(2j * np.pi * np.outer(x, np.fft.fftfreq(modes, d=1.0 / modes))) @ coef)


@pytest.mark.parametrize("a", [0.0, 1e-3, 1e-2, 0.1])
@pytest.mark.parametrize("drift", ["both kinds", "positive"])
def test_shift_beside_a_periodic_drift_is_first_order(drift, a):
    b = {"both kinds": lambda y: 0.1 * np.sin(2 * np.pi * y + 0.3),
         "positive": lambda y: 0.3 + 0.2 * np.sin(2 * np.pi * y)}[drift]
    u0 = lambda y: np.exp(np.sin(2 * np.pi * y)) * np.cos(2 * np.pi * y)
    n = 101
    x = np.arange(n) / n
    ref = fourier(a, b, u0, 1.0, x)
    errors = []
    for steps in (40, 80, 160, 320, 640):
        s = Shift1D.with_arrays(0.0, 1.0 - 1.0 / n, n, np.full(n, a), b(x), np.zeros(n), 0.0, u0(x),
                                boundary="periodic")
        s.evolve(1.0, steps)
        errors.append(np.abs(s.values() - ref).max())
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert 0.8 < min(orders) and max(orders) < 1.15 and orders[-1] > 0.95, errors


@pytest.mark.parametrize("a", [0.03, 0.1])
def test_shift_keeps_its_order_beside_crowded_zeros_when_the_diffusion_damps_them(a):
    # b = 0.5 sin(4 pi x + 0.3) on 33 nodes of the period: four zeros eight cells apart.  A diffusion
    # of at least 2h times the drift's largest change between nodes keeps the drift sample's windows
    # there (measured 9.3e-4, 2.2e-4 for a = 0.03 and 2.2e-4, 5.2e-5 for a = 0.1 at 1000 and 4000
    # steps; with the windows bounded at every zero 9.5e-3, 9.1e-3 and 1.7e-3, 1.7e-3).
    n = 33
    x = np.arange(n) / n
    b = lambda y: 0.5 * np.sin(4 * np.pi * y + 0.3)
    u0 = lambda y: np.exp(np.sin(2 * np.pi * y)) * np.cos(2 * np.pi * y)
    ref = fourier(a, b, u0, 1.0, x)
    errors = []
    for steps in (1000, 4000):
        s = Shift1D.with_arrays(0.0, 1.0 - 1.0 / n, n, np.full(n, a), b(x), np.zeros(n), 0.0, u0(x),
                                boundary="periodic")
        s.evolve(1.0, steps)
        errors.append(np.abs(s.values() - ref).max())
    assert errors[0] / errors[1] > 3.5 and errors[1] < {0.03: 3.3e-4, 0.1: 7.8e-5}[a], errors


def test_periodic_drift_is_second_order_in_time():
    # b = 0.3 + 0.2 sin 2 pi x, 256 nodes of the period: the feet of the nodes by the wrap read the
    # drift's periodic interpolant (the table held its end value there: first order, 3.6e-3,
    # 1.4e-3, 6.2e-4 at 32, 64, 128 steps).  Measured 4.6e-3, 1.2e-3, 3.0e-4, 7.7e-5 at 16 to 128.
    n = 256
    x = np.arange(n) / n
    b = lambda y: 0.3 + 0.2 * np.sin(2 * np.pi * y)
    u0 = lambda y: np.exp(np.sin(2 * np.pi * y)) * np.cos(2 * np.pi * y)
    ref = u0(flow(b, zero, x, 1.0)[0])
    errors = []
    for steps in (16, 32, 64, 128):
        s = DriftReaction1D.with_arrays(0.0, 1.0 - 1.0 / n, n, b(x), np.zeros(n), 0.0, u0(x), boundary="periodic")
        s.evolve(1.0, steps)
        errors.append(np.abs(s.values() - ref).max())
    assert all(c / f > 3.6 for c, f in zip(errors, errors[1:])), errors


# Data leaving through the end: a Gaussian at 0.2 carried out through xmin by b = 0.5 (zero
# boundary; nothing enters).  The window of the end cells leans into the grid: the error at the
# end node falls at about fifth order in h (measured 9.9e-6, 2.8e-7, 6.2e-9 on 51, 101, 201 nodes;
# with the two-node rule there 2.9e-3, 6.8e-4, 1.6e-4).
def outflow(name, n):
    x = np.linspace(0.0, 1.0, n)
    u0 = np.exp(-30 * (x - 0.2) ** 2)
    if name == "DriftReaction1D":
        s = DriftReaction1D(0.0, 1.0, n, u0, b=0.5, boundary="zero")
        s.evolve(1.0, 640)
        v = s.values()
    elif name == "DriftReaction1D.with_arrays":
        s = DriftReaction1D.with_arrays(0.0, 1.0, n, np.full(n, 0.5), np.zeros(n), 0.0, u0, boundary="zero")
        s.evolve(1.0, 640)
        v = s.values()
    elif name == "Adjoint(drift)":  # the backward flow: data leave through xmax
        v = np.asarray(Adjoint(0.0, 1.0, n, u0[::-1], kernel="drift", boundary="zero").evolve(1.0, 640))[::-1]
    else:
        v = np.asarray(AdaptivePI(0.0, 1.0, n, u0, kernel="drift", tol_abs=1e-8, tol_rel=0.0,
                                  boundary="zero").evolve(1.0))
    return abs(v[0] - np.exp(-30 * (0.5 - 0.2) ** 2))


@pytest.mark.parametrize("name", ["DriftReaction1D", "DriftReaction1D.with_arrays", "Adjoint(drift)",
                                  "AdaptivePI(drift)"])
def test_data_leave_through_the_end_at_high_order(name):
    errors = [outflow(name, n) for n in (51, 101)]
    assert errors[1] < 5e-7 and errors[0] / errors[1] > 16, errors


# ---- the linear boundary where the drift varies -----------------------------------------------

U0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # tangent at 1: 0.5 + (0.5 - pi)(y - 1)


def continued_drift(b):
    """b continued beyond x = 1 by its tangent line there, as the linear boundary continues it."""
    slope = (b(np.array([1.0])) - b(np.array([1.0 - 1e-7])))[0] / 1e-7
    return lambda y: np.where(y > 1.0, b(np.array([1.0]))[0] + slope * (y - 1.0), b(np.minimum(y, 1.0)))


def tangent_solution(b, n, t):
    """u0 continued by its tangent at xmax and carried along the characteristics of the drift
    continued by its line beyond the end."""
    x = np.linspace(0.0, 1.0, n)
    X = flow(continued_drift(b), zero, x, t)[0]
    return np.where(X > 1.0, 0.5 + (0.5 - np.pi) * (X - 1.0), U0(np.minimum(X, 1.0)))


def linear_inflow(b, n, t, steps):
    """DriftReaction1D.with_arrays under linear, data entering at xmax, against tangent_solution."""
    x = np.linspace(0.0, 1.0, n)
    s = DriftReaction1D.with_arrays(0.0, 1.0, n, b(x), np.zeros(n), 0.0, U0(x), boundary="linear")
    s.evolve(t, steps)
    return np.abs(s.values() - tangent_solution(b, n, t)).max()


BUMP_WIDTH = 0.6 / np.sqrt(np.log(0.3 / 1e-6))  # b(1) - 0.5 = 1e-6


@pytest.mark.parametrize("n", [17, 129, 1025])
def test_linear_boundary_takes_in_the_line_where_the_drift_barely_varies(n):
    # b = 1 + 1e-12 x errs as the constant drift does (the line's slope erring by O(h): 9.4e-3,
    # 2.1e-4 ... at t = 1); so does a Gaussian bump whose drift differs from its end value by
    # 1e-6 at the end.
    for t in (1.0, 10.0):
        const = linear_inflow(lambda y: 1.0 + 0.0 * y, n, t, int(200 * t))
        tiny = linear_inflow(lambda y: 1.0 + 1e-12 * y, n, t, int(200 * t))
        assert tiny <= 1.01 * const + 1e-12, (t, tiny, const)
    bump = lambda y: 0.5 + 0.3 * np.exp(-((y - 0.4) / BUMP_WIDTH) ** 2)
    if n > 17:
        err = linear_inflow(bump, n, 1.0, 400)
        assert err <= 2 * linear_inflow(lambda y: 0.5 + 0.0 * y, n, 1.0, 400) + 1e-4, err


INFLOW_DRIFTS = {"1 + 0.3x": lambda y: 1.0 + 0.3 * y, "0.5 + 0.2 cos 2 pi x": lambda y: 0.5 + 0.2 * np.cos(2 * np.pi * y)}


def inflow_state(name, b, n, u0=None):
    x = np.linspace(0.0, 1.0, n)
    u0 = U0(x) if u0 is None else u0
    if name == "DriftReaction1D":
        return DriftReaction1D.with_arrays(0.0, 1.0, n, b(x), np.zeros(n), 0.0, u0, boundary="linear")
    return Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b(x), np.zeros(n), 0.0, u0, boundary="linear")


@pytest.mark.parametrize("name", ["DriftReaction1D", "Shift1D"])
@pytest.mark.parametrize("drift, n", [("1 + 0.3x", 17), ("1 + 0.3x", 257), ("0.5 + 0.2 cos 2 pi x", 65)])
def test_linear_inflow_has_no_history(name, drift, n):
    # A loop of calls gives the one call's bits: 1,000 calls of 0.003 (t = 3, where the end slope
    # has grown by e^0.9 beside 1 + 0.3x and the values reach 9.8 on 17 nodes), the lines beyond
    # the ends read once and carried from call to call; so does evolve_batched of the same run.
    # A state rebuilt from its values reads the lines afresh, within the one call's own error of
    # the continued characteristics beside a drift linear where data enter, and as a step that
    # read them off the end values every three steps beside one that curves there.  Of the
    # values' size, against u0 continued by its exact tangent (one call / rebuilt):
    # DriftReaction1D 1.6e-2 / 3.2e-3 on 17 nodes and 6.2e-5 / 5.0e-5 on 257 beside 1 + 0.3x (the
    # one-sided slope's h^2 pi^3 / 3 carried over the 6.3 the line moves in, stretched by e^0.9),
    # 1.5e-3 / 2.9e-2 on 65 nodes beside the end-flat 0.5 + 0.2 cos 2 pi x; Shift1D 1.5e-2 /
    # 3.4e-3, 1.7e-4 / 1.6e-4 and 1.5e-3 / 2.9e-2.
    b = INFLOW_DRIFTS[drift]
    calls, t = 1000, 3.0
    one = inflow_state(name, b, n)
    one.evolve(t, 3 * calls)
    want = one.values()
    loop = inflow_state(name, b, n)
    rebuilt = inflow_state(name, b, n)
    for _ in range(calls):
        loop.evolve(t / calls, 3)
        rebuilt.evolve(t / calls, 3)
        rebuilt = inflow_state(name, b, n, rebuilt.values())
    np.testing.assert_array_equal(loop.values(), want)
    exact = tangent_solution(b, n, t)
    size = np.abs(exact).max()
    tolerance = {"DriftReaction1D": {17: 0.02, 65: 2e-3, 257: 1e-4}, "Shift1D": {17: 0.02, 65: 2e-3, 257: 3e-4}}
    assert np.abs(want - exact).max() <= tolerance[name][n] * size
    assert np.abs(rebuilt.values() - exact).max() <= {17: 4e-3, 65: 0.04, 257: 2e-4}[n] * size
    if name == "Shift1D":
        cols = np.column_stack([U0(np.linspace(0.0, 1.0, n))] * 2)
        np.testing.assert_array_equal(one.evolve_batched(t, cols, 3 * calls)[:, 1], want)


def test_linear_inflow_across_schedules_and_adaptive_calls():
    # A coefficient schedule whose segments share the varying drift gives the one call's bits (the
    # lines carried across its segments), and the adaptive integrator's calls follow the
    # continued characteristics past any time: within the one-sided slope's own error on 17
    # nodes of u0's tangent (as a single Shift1D call, 1.5e-2 of the size).
    n = 17
    x = np.linspace(0.0, 1.0, n)
    b = INFLOW_DRIFTS["1 + 0.3x"]
    one = inflow_state("Shift1D", b, n)
    one.evolve(3.0, 2000)
    s = inflow_state("Shift1D", b, n)
    s.evolve_with_coefficient_schedule(3.0, 1000, [0.0, 0.0], b_schedule=[b(x), b(x)])
    np.testing.assert_array_equal(s.values(), one.values())
    a = AdaptivePI.with_arrays(0.0, 1.0, n, np.zeros(n), b(x), np.zeros(n), 0.0, U0(x), boundary="linear",
                               tol_abs=1e-7, tol_rel=1e-6)
    for _ in range(3):
        v = a.evolve(1.0)
    exact = tangent_solution(b, n, 3.0)
    assert np.abs(v - exact).max() <= 0.02 * np.abs(exact).max()
