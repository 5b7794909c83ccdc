"""Pure transport u_t = b(x) u_x with a drift that varies in space: u(x, t) = u0(X(x, t)), X the
flow of dX/ds = b(X) from x, never leaves the data's range.  Where b has a zero with b' < 0 the
data spread apart, and the constant drift's centred windows across the zero would grow the state
there (b = 0.5 sin(3 pi x + 0.3) on 33 nodes: max|u| 3.84 at t = 10, 9.7e32 at t = 1000 under
reflect; 4.1e228 at t = 1000 periodic).
The one-step matrices are built column by column from unit vectors."""
import numpy as np
import pytest
from scipy.integrate import solve_ivp

from quorvane import AnisotropicShiftND2, DriftReaction1D, Shift1D

BOUNDARIES = ["reflect", "zero", "periodic", "linear"]

# name -> (b(x), whether data enter through an end: b(0) < 0 or b(1) > 0)
DRIFTS = {
    "zeros of both kinds": (lambda x: 0.5 * np.sin(3 * np.pi * x + 0.3), False),
    "spreading zero inside": (lambda x: 0.5 - x, False),
    "converging zero inside": (lambda x: x - 0.5, True),
    "spreading zero at xmin": (lambda x: -0.5 * x, False),
    "converging zero at xmin": (lambda x: 0.5 * x, True),
    "spreading zero at xmax": (lambda x: 0.5 * (1.0 - x), False),
    "converging zero at xmax": (lambda x: -0.5 * (1.0 - x), True),
    "positive": (lambda x: 0.3 + 0.2 * np.sin(2 * np.pi * x), True),
    "negative": (lambda x: -0.3 - 0.2 * np.sin(2 * np.pi * x), True),
    "both signs": (lambda x: 0.5 * np.cos(np.pi * x), False),
}

# The shift kernel's drift sample moves by 2 b tau: the same data move with tau halved.
CLASSES = {
    "DriftReaction1D.with_arrays": (1.0, lambda n, bd, b: lambda u: DriftReaction1D.with_arrays(
        0.0, 1.0, n, b, np.zeros(n), 0.0, u, boundary=bd)),
    "Shift1D.with_arrays(a=0)": (0.5, lambda n, bd, b: lambda u: Shift1D.with_arrays(
        0.0, 1.0, n, np.zeros(n), b, np.zeros(n), 0.0, u, boundary=bd)),
}


def evolve(make, u0, t, n_steps):
    s = make(u0)
    s.evolve(t, n_steps)
    return s.values()


def one_step_matrix(make, n, tau):
    return np.column_stack([evolve(make, e, tau, 1) for e in np.eye(n)])


def grows_with_the_problem(boundary, drift):
    """Under linear where data enter the continued problem itself may grow (see
    test_linear_inflow_beside_a_varying_drift_grows_only_as_the_problem_does)."""
    return boundary == "linear" and DRIFTS[drift][1]


def worst_radius(cls, scale, drift, boundaries):
    """The largest one-step spectral radius on 9 to 129 nodes, tau from 1e-5 to 6 cells per
    step (scale: the time that moves the data by tau), under the boundaries that take it."""
    f = DRIFTS[drift][0]
    worst = 0.0
    for boundary in boundaries:
        if grows_with_the_problem(boundary, drift):
            continue
        for n in (9, 17, 33, 129):
            x = np.linspace(0.0, 1.0, n)
            b = f(x)
            cell = (1.0 / (n - 1)) / np.abs(b).max()
            for tau in (1e-5, 1e-3, 0.3 * cell, cell, 2.5 * cell, 6 * cell):
                M = one_step_matrix(cls(n, boundary, b), n, scale * tau)
                worst = max(worst, np.abs(np.linalg.eigvals(M)).max())
    return worst


@pytest.mark.parametrize("drift", list(DRIFTS))
@pytest.mark.parametrize("name", list(CLASSES))
def test_no_step_size_grows_a_state(name, drift):
    # Spectral radius <= 1 + 1e-12 on 9 to 129 nodes, tau from 1e-5 to 6 cells per step, every
    # boundary (measured: radius - 1 <= 8e-15).  With the constant drift's centred windows
    # across the zeros the drift with zeros of both kinds would reach radius - 1 = 0.063
    # (reflect, zero), 0.11 (periodic) and 6.9 (linear); the shift kernel 0.013, 0.0057, 0.069
    # and 1.8.
    scale, cls = CLASSES[name]
    assert worst_radius(cls, scale, drift, BOUNDARIES) <= 1.0 + 1e-12


def assert_runs_within_range(cls, scale, drift, boundary, runs, overshoot):
    """u0 = cos(pi x) + x/2 on 33 nodes run for each (t, steps) of runs (t scaled by scale)
    stays within its range (and the inflow value 0 under zero) widened by overshoot of it."""
    n = 33
    x = np.linspace(0.0, 1.0, n)
    u0 = np.cos(np.pi * x) + 0.5 * x
    lo, hi = u0.min(), u0.max()
    if boundary == "zero":
        lo, hi = min(lo, 0.0), max(hi, 0.0)
    slack = overshoot * (hi - lo)
    make = cls(n, boundary, DRIFTS[drift][0](x))
    for t, steps in runs:
        v = evolve(make, u0, scale * t, steps)
        assert lo - slack <= v.min() and v.max() <= hi + slack, (t, steps, v.min(), v.max())


def shift_with_diffusion(a):
    return lambda n, bd, b: lambda u: Shift1D.with_arrays(
        0.0, 1.0, n, np.full(n, a), b, np.zeros(n), 0.0, u, boundary=bd)


# Drifts with a zero inside whose step with a small diffusion stays within radius 1 under these
# boundaries.  Still above 1 (measured, 9 to 33 nodes, tau up to 6 cells): under zero with
# a >= 1e-4 (up to 6.5e-5 at a = 1e-2), zeros of both kinds under reflect and linear (up to
# 1e-6; 0.17 under linear at a = 0.1 on 9 nodes, 6 cells per step), the converging zero under
# reflect (up to 2.8e-4 on 9 nodes at 6 cells per step): growth that does not come from the
# spreading zero's samples.
INSIDE_ZERO_STABLE = {
    "zeros of both kinds": ["periodic"],
    "spreading zero inside": ["reflect", "periodic", "linear"],
    "converging zero inside": ["periodic"],
    "both signs": ["reflect", "periodic", "linear"],
}


@pytest.mark.parametrize("a", [1e-6, 1e-4, 1e-3, 1e-2, 0.1])
@pytest.mark.parametrize("drift", list(DRIFTS))
def test_small_diffusion_beside_a_varying_drift_does_not_grow(drift, a):
    # Shift1D with a beside the drift: the nodes whose drift sample takes the two-node rule take
    # their diffusion pair by the convex rule too, so a node next to a spreading zero does not
    # mix a convex drift sample with the interpolant's negative weights, which with a = 1e-4 on
    # 33 nodes would reach radius - 1 = 1.2e-3 (zeros of both kinds, zero boundary; 0.016 tau);
    # both signs under periodic with a = 0.1: 2.4e-3.  Measured: radius - 1 <= 4e-14 on these
    # cases.
    boundaries = INSIDE_ZERO_STABLE.get(drift, BOUNDARIES)
    assert worst_radius(shift_with_diffusion(a), 0.5, drift, boundaries) <= 1.0 + 1e-12


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("a", [1e-4, 1e-3])
def test_small_diffusion_long_run_stays_within_the_data_range(a, boundary):
    # t = 1000 with zeros of both kinds: the exact state keeps within u0's range (a maximum
    # principle, c = 0; under zero the boundary's 0 too).  The step settles by t = 10 on a state
    # that overshoots the range by the interpolation's error at the converging zeros (measured
    # 1.2 % of the range under reflect and linear with a = 1e-3, the same from t = 10 to 1000).
    runs = ((1000.0, 10**5), (1000.0, 1000))
    assert_runs_within_range(shift_with_diffusion(a), 1.0, "zeros of both kinds", boundary, runs, 0.02)


# (drift, boundary) pairs run to t = 1000; the inflow pairs take in the boundary's value.
LONG_RUNS = [("zeros of both kinds", bd) for bd in BOUNDARIES] + [
    ("spreading zero inside", "zero"), ("both signs", "periodic"), ("spreading zero at xmax", "linear"),
    ("positive", "reflect"), ("negative", "zero"), ("converging zero inside", "reflect"),
]


@pytest.mark.parametrize("drift, boundary", LONG_RUNS)
@pytest.mark.parametrize("name", list(CLASSES))
def test_long_runs_stay_within_the_data_range(name, drift, boundary):
    # The exact state takes only u0's values (and the inflow value 0 under zero); the step adds
    # at most the interpolation's overshoot on smooth data (1 % of the range here).
    scale, cls = CLASSES[name]
    runs = ((10.0, 1000), (100.0, 10**4), (1000.0, 10**5), (1000.0, 100))
    assert_runs_within_range(cls, scale, drift, boundary, runs, 0.01)


def characteristic_solution(b, u0, x, t):
    """u0(X(x, t)), dX/ds = b(X), X(0) = x (u0 given beyond [0, 1] where data enter)."""
    return u0(solve_ivp(lambda s, y: b(y), (0.0, t), x.copy(), method="DOP853", rtol=1e-12, atol=1e-13).y[:, -1])


@pytest.mark.parametrize("drift, boundaries", [
    ("zeros of both kinds", BOUNDARIES),
    ("spreading zero inside", BOUNDARIES),
    ("converging zero inside", ["reflect", "zero"]),
    ("positive", ["reflect", "zero"]),
])
def test_converges_to_the_characteristic_solution(drift, boundaries):
    # t = 0.3, 2000 steps: the error falls at second order in h or faster, 33 to 257 nodes,
    # until the time error (about 1e-9) is reached.  The data vanish at both ends with their
    # slope, so reflect and zero take in the same 0.
    f = DRIFTS[drift][0]
    u0 = lambda y: np.where((y < 0) | (y > 1), 0.0, np.sin(np.pi * y) ** 3 * (1 + 0.6 * np.cos(2 * np.pi * y)))
    t = 0.3
    for boundary in boundaries:
        errors = []
        for n in (33, 65, 129, 257):
            x = np.linspace(0.0, 1.0, n)
            exact = characteristic_solution(f, u0, x, t)
            v = evolve(CLASSES["DriftReaction1D.with_arrays"][1](n, boundary, f(x)), u0(x), t, 2000)
            errors.append(np.abs(v - exact).max())
        resolved = [k for k in range(3) if errors[k + 1] > 1e-8]
        orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))[resolved]
        assert len(orders) > 0 and orders[-1] > 1.8 and min(orders) > 1.2, (boundary, errors)


def end_growth(b, h):
    """The continued problem's own growth rate under linear: the slope b' of the drift's line
    at an end where data enter (u_xt = b' u_x + b u_xx there, and u_xx = 0), where positive."""
    rate = 0.0
    if b[-1] > 0:
        rate = max(rate, (3 * b[-1] - 4 * b[-2] + b[-3]) / (2 * h))
    if b[0] < 0:
        rate = max(rate, (-3 * b[0] + 4 * b[1] - b[2]) / (2 * h))
    return rate


@pytest.mark.parametrize("drift", [d for d, (_, inflow) in DRIFTS.items() if inflow])
@pytest.mark.parametrize("name", list(CLASSES))
def test_linear_inflow_beside_a_varying_drift_grows_only_as_the_problem_does(name, drift):
    # Under linear the state and the drift both continue by their lines beyond the end, and the
    # end slope of the continued problem grows at b'(end) per unit time.  The step grows beyond
    # that by a rate that falls with the grid, about fourfold per halving (0.3 + 0.2 sin 2 pi x:
    # 0.083, 0.018, 3.9e-3 per unit time on 17, 33, 65 nodes for DriftReaction1D; the others at
    # most 1e-10): log(radius)/t - max(b'(end), 0) <= 0.09 (16 dx)^2.  With the drift held at its
    # end value beyond it the slope it takes in drifts from the solution's instead.
    scale, cls = CLASSES[name]
    f = DRIFTS[drift][0]
    for n in (17, 33, 65):
        x = np.linspace(0.0, 1.0, n)
        h = 1.0 / (n - 1)
        b = f(x)
        cell = h / np.abs(b).max()
        for tau in (1e-3, 0.3 * cell, cell, 2.5 * cell):
            M = one_step_matrix(cls(n, "linear", b), n, scale * tau)
            excess = np.log(np.abs(np.linalg.eigvals(M)).max()) / (scale * tau) - end_growth(b, h)
            assert excess <= 0.09 * (16 * h) ** 2 + 1e-9, (n, tau, excess)


def test_linear_boundary_takes_in_the_line_where_the_drift_is_flat_at_the_end():
    # b varies inside and is constant over [0.8, 1], where data enter: the state converges at
    # second order at least (the one-sided slope the line takes in, as with a constant drift) to
    # u0 continued by its tangent at 1 and transported (measured 1.7e-3, 4.3e-4, 1.1e-4 at t = 2;
    # 4.5e-3, 5.6e-4, 7.0e-5 at t = 20, where the exact state reaches 2.5).
    b = lambda y: np.where(y < 0.8, 0.3 + 0.1 * (1 - np.cos(2 * np.pi * y / 0.8)), 0.3)
    u0 = lambda y: np.cos(np.pi * y) + 0.5 * y
    tangent = lambda y: np.where(y > 1.0, -0.5 + 0.5 * (y - 1.0), u0(np.minimum(y, 1.0)))
    for t in (2.0, 20.0):
        errors = []
        for n in (33, 65, 129):
            x = np.linspace(0.0, 1.0, n)
            exact = characteristic_solution(b, tangent, x, t)
            v = evolve(CLASSES["DriftReaction1D.with_arrays"][1](n, "linear", b(x)), u0(x), t, int(1000 * t))
            errors.append(np.abs(v - exact).max())
        assert errors[-1] < 1e-4 * t and all(c / f > 3.6 for c, f in zip(errors, errors[1:])), (t, errors)


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_anisotropic_transport_with_a_varying_drift_does_not_grow(boundary):
    # A = 1e-6 I on 17 x 5 nodes of [0, 1]^2, b = (0.5 sin(3 pi x + 0.3), 0.1 cos pi x): along x
    # the zeros of both kinds, along y a drift equal on each line.  Measured radius - 1 <= 4e-15
    # (the constant drift's centred windows along x: 8.0e-4 reflect, 6.9e-4 zero, 0.14
    # periodic); a run to t = 100 stays within the data's range (with those windows, under
    # linear, it reaches -4.8e3 from data within [-0.5, 1]).  Under linear the lines along y
    # move exactly: a Jordan block of eigenvalue 1 that rounding splits by ~1e-8, so there only
    # the run is checked.
    nx, ny = 17, 5
    x = np.linspace(0.0, 1.0, nx)
    b = np.zeros((ny, nx, 2))  # node-major, x fastest
    b[..., 0] = 0.5 * np.sin(3 * np.pi * x + 0.3)
    # Under linear a drift that differs between nodes may take no data in by the boundary's line
    # (such a step is refused): there the y-drift is 0.
    b[..., 1] = 0.0 if boundary == "linear" else 0.1 * np.cos(np.pi * x)
    a = np.tile([1e-6, 0.0, 0.0, 1e-6], nx * ny)

    def make(u):
        h = AnisotropicShiftND2(nx, ny, 0.0, 1.0, 0.0, 1.0, a, b_values=b.ravel(), boundary=boundary)
        h.set_state(u)
        return h

    if boundary != "linear":
        worst = 0.0
        for tau in (1e-4, 1e-2, 0.05, 0.2):
            M = one_step_matrix(make, nx * ny, tau)
            worst = max(worst, np.abs(np.linalg.eigvals(M)).max())
        assert worst <= 1.0 + 1e-12
    u0 = np.tile(np.cos(np.pi * x) + 0.5 * x, ny)
    v = evolve(make, u0, 100.0, 10**4)
    slack = 0.01 * (u0.max() - u0.min())
    assert u0.min() - slack <= v.min() and v.max() <= u0.max() + slack, (v.min(), v.max())
