"""Pure transport u_t = b u_x on a fixed grid: every class whose step follows characteristics
converges as the step shrinks to the boundary's transport limit, and no step grows a state.

The limits (b > 0: data leave at xmin, enter at xmax; mirrored for the backward flow):
  reflect   u0(min(x + bt, xmax))   (the end value held at the inflow end)
  zero      u0(x + bt) inside, 0 beyond
  periodic  u0 transported on the period n h
  linear    u0 continued beyond xmax by its tangent line, transported
The one-step matrices are built column by column from unit vectors."""
import numpy as np
import pytest

from quorvane import AdaptivePI, AnisotropicShiftND2, Adjoint, DriftReaction1D, Shift1D

B = 0.5
BOUNDARIES = ["reflect", "zero", "periodic", "linear"]


def evolve(make, u0, t, n_steps):
    s = make(u0)
    out = s.evolve(t, n_steps)
    return np.asarray(out) if out is not None else s.values()


def one_step_matrix(make, n, tau):
    cols = []
    for j in range(n):
        e = np.zeros(n)
        e[j] = 1.0
        cols.append(evolve(make, e, tau, 1))
    return np.column_stack(cols)


def off_the_lines(M):
    """M on the complement of the lines, which the linear policy moves exactly (span{1, x} is
    invariant, a Jordan block of eigenvalue 1 that rounding would split by ~1e-8)."""
    n = M.shape[0]
    basis = np.eye(n)
    basis[:, 0] = 1.0
    basis[:, 1] = np.arange(n)
    C = np.linalg.solve(basis, M @ basis)
    assert np.abs(C[2:, :2]).max() < 1e-12
    return C[2:, 2:]


# Each class's step as a function of (n, boundary, signed drift) -> make(u0); the shift
# kernel's drift sample moves by 2 b tau, so its one step moves data by half as much.
CLASSES = {
    "DriftReaction1D": lambda n, bd, b: lambda u: DriftReaction1D(0.0, 1.0, n, u, b=b, boundary=bd),
    "DriftReaction1D.with_arrays": lambda n, bd, b: lambda u: DriftReaction1D.with_arrays(
        0.0, 1.0, n, np.full(n, b), np.zeros(n), 0.0, u, boundary=bd),
    "Shift1D(a=0)": lambda n, bd, b: lambda u: Shift1D(0.0, 1.0, n, u, a=0.0, b=b, boundary=bd),
    "Shift1D.with_arrays(a=0)": lambda n, bd, b: lambda u: Shift1D.with_arrays(
        0.0, 1.0, n, np.zeros(n), np.full(n, b), np.zeros(n), 0.0, u, boundary=bd),
}


# ---- one-step matrices ------------------------------------------------------------------


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("name", ["DriftReaction1D", "Shift1D(a=0)"])
def test_no_step_size_grows_a_state(name, boundary):
    # Spectral radius <= 1 for shifts from 1e-6 cell to 6.3 cells, both directions, on grids
    # too small for the interior rule (5, 6, 9 nodes) and larger ones.  The grid's septic
    # interpolant in its place would reach 1.0186 at 2.5 cells on 5 nodes (reflect) and
    # 1 + 1.5e-6 at 2.5 cells on 9 nodes (periodic).
    worst = 0.0
    for n in (5, 6, 9, 17, 33):
        h = 1.0 / (n - 1)
        for cells in (1e-6, 0.3, 0.5, 1.0, 2.5, 6.3):
            for b in (B, -B):
                tau = cells * h / abs(b) / (2.0 if name.startswith("Shift1D") else 1.0)
                M = one_step_matrix(CLASSES[name](n, boundary, b), n, tau)
                if boundary == "linear":
                    M = off_the_lines(M)
                worst = max(worst, np.abs(np.linalg.eigvals(M)).max())
    assert worst <= 1.0 + 1e-12


@pytest.mark.parametrize("boundary", ["reflect", "zero", "linear"])
def test_method_of_lines_modes_decay(boundary):
    # As tau -> 0 the step is u' = (b/h) D u.  Every mode but the ones the boundary keeps
    # (reflect: the held constant; linear: the lines) leaves the grid: real parts -0.313,
    # -0.199 and -0.188 |b|/h on 9, 17 and 33 nodes (the septic interpolant's central rows would
    # give real parts near 0, or above).
    for n in (9, 17, 33):
        h = 1.0 / (n - 1)
        for b in (B, -B):
            tau = 1e-7 * h / B
            M = one_step_matrix(CLASSES["DriftReaction1D"](n, boundary, b), n, tau)
            if boundary == "linear":
                M = off_the_lines(M)
            lam = np.linalg.eigvals((M - np.eye(M.shape[0])) / tau) * h / B
            if boundary == "reflect":
                lam = lam[np.abs(lam) > 1e-6]  # the constant
            if boundary == "zero":
                lam = lam[np.abs(lam) < 1e5]  # the inflow node is set to 0 at once
            assert lam.real.max() < -0.15, (n, b, lam.real.max())


def test_periodic_method_of_lines_is_neutral_at_most():
    n, tau = 33, 1e-7 / 32 / B
    M = one_step_matrix(CLASSES["DriftReaction1D"](n, "periodic", B), n, tau)
    lam = np.linalg.eigvals((M - np.eye(n)) / tau)
    assert lam.real.max() < 1e-6


# ---- convergence to the transport limit ----------------------------------------------------


def smooth_case(boundary, n):
    """Data whose transport limit under the boundary is smooth, and that limit."""
    x = np.linspace(0.0, 1.0, n)
    P = n / (n - 1.0)
    if boundary == "reflect":
        u0 = lambda y: np.cos(np.pi * y)
        limit = lambda t: u0(np.minimum(x + B * t, 1.0))
    elif boundary == "zero":
        u0 = lambda y: np.sin(np.pi * y) ** 3
        limit = lambda t: np.where(x + B * t <= 1.0, u0(np.minimum(x + B * t, 1.0)), 0.0)
    elif boundary == "periodic":
        u0 = lambda y: np.cos(2 * np.pi * y / P) + 0.5 * np.sin(4 * np.pi * y / P)
        limit = lambda t: u0(np.mod(x + B * t, P))
    else:
        u0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # tangent at 1: slope 0.5 - pi
        limit = lambda t: np.where(x + B * t <= 1.0, u0(np.minimum(x + B * t, 1.0)),
                                   0.5 + (0.5 - np.pi) * (x + B * t - 1.0))
    return u0(x), limit


# The error at 33 nodes, t = 1, once the step no longer matters (10^2 and 10^4 steps agree to
# 2 digits): the grid's own floor, from the inflow end (reflect: the kink where the held value
# meets the data; zero: the 0 entering), the ten-node rule (periodic), and under linear the
# slope the line takes in: the one-sided second-order slope of sin pi x + x/2 at x = 1 errs by
# h^2 u'''(1) / 3 = h^2 pi^3 / 3, carried over the B t that the line moves in.  With the
# two-node rule in the end cells (data leaving through xmin) it would be 1.6e-3, 1.1e-2,
# 3.9e-7 (and 5.1e-3 under linear).
FLOOR_33 = {"reflect": 4.2e-4, "zero": 2.2e-4, "periodic": 3.9e-7, "linear": (1.0 / 32) ** 2 * np.pi**3 / 3 * B}


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("name", list(CLASSES))
def test_more_steps_converge_to_the_limit(name, boundary):
    # At 100 and 10^4 steps the error is the floor (plus the shift step's time error).
    # Sampled by the grid's own interpolant, DriftReaction1D's feet would err on these data by
    # 0.15 and 0.97 (reflect), 0.42 and 0.58 (zero), 1.0e-6 and 2.1e-6 (periodic), 1.3e-2 and
    # 1.4e-2 (linear).
    n = 33
    u0, limit = smooth_case(boundary, n)
    make = CLASSES[name](n, boundary, B)
    err = {N: np.abs(evolve(make, u0, 1.0, N) - limit(1.0)).max() for N in (100, 10**4)}
    # The drift step's time error is below the floor already; the shift step, (u + u(x +
    # 2 b tau))/2, is first order: it adds about t b^2 tau/2 max|u''|.
    time_error = 0.0
    if name.startswith("Shift1D"):
        fine = np.linspace(0.0, 1.0, 4097)
        spread = smooth_case(boundary, 4097)[0]
        time_error = 1.0 * B**2 * 1e-4 / 2 * np.abs(np.gradient(np.gradient(spread, fine), fine)).max()
    assert err[100] <= 1.1 * (FLOOR_33[boundary] + 100 * time_error)
    assert err[10**4] <= 1.1 * (FLOOR_33[boundary] + time_error)
    # Within the data's range up to the interpolation's overshoot.
    v = evolve(make, u0, 1.0, 10**4)
    rng = u0.max() - u0.min()
    assert np.abs(v).max() <= max(np.abs(u0).max(), np.abs(limit(1.0)).max()) + 0.01 * rng


def test_linear_inflow_takes_the_datas_end_slope_to_second_order_in_h():
    # The line beyond the inflow end is the data's: their end value and the one-sided second-
    # order slope of their end nodes, carried in as the far-field problem carries it.  Against u0
    # continued by its exact tangent the error is that slope's, h^2 u'''(1) / 3 + O(h^3), times
    # the distance the line moves in (b = 0.5, t = 10, 10^5 steps, the small-step limit):
    # sin pi x + x/2 (u''' = pi^3 at 1) second order in h, cos pi x + x/2 (u''' = 0 at 1) third.
    def error(u0, slope, n):
        x = np.linspace(0.0, 1.0, n)
        s = DriftReaction1D(0.0, 1.0, n, u0(x), b=B, boundary="linear")
        s.evolve(10.0, 10**5)
        X = x + B * 10.0
        return np.abs(s.values() - np.where(X > 1.0, u0(1.0) + slope * (X - 1.0), u0(np.minimum(X, 1.0)))).max()

    ns = (33, 65, 129)
    straight = [error(lambda y: np.sin(np.pi * y) + 0.5 * y, 0.5 - np.pi, n) for n in ns]
    for e, n in zip(straight, ns):
        want = (1.0 / (n - 1)) ** 2 * np.pi**3 / 3 * B * 10.0
        assert abs(e - want) <= 0.05 * want, (n, e, want)
    curved = [error(lambda y: np.cos(np.pi * y) + 0.5 * y, 0.5, n) for n in ns]
    orders = np.log2(np.array(curved[:-1]) / np.array(curved[1:]))
    assert np.all(orders > 2.7) and curved[-1] < 1e-4, curved


@pytest.mark.parametrize("boundary", ["reflect", "zero"])
@pytest.mark.parametrize("name", list(CLASSES))
def test_data_that_left_are_gone(name, boundary):
    # By t = 10 every datum has left through xmin: the state is the inflow value (u0(1) =
    # -0.5 held, or 0).  With the feet sampled by the grid's own interpolant the state after
    # 10^5 steps would be up to 7.8 (reflect) and 1.37 (zero) away from it.
    n = 33
    x = np.linspace(0.0, 1.0, n)
    u0 = np.cos(np.pi * x) + 0.5 * x
    want = -0.5 if boundary == "reflect" else 0.0
    v = evolve(CLASSES[name](n, boundary, B), u0, 10.0, 10**5)
    np.testing.assert_allclose(v, want, rtol=0, atol=1e-11)


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_backward_flow_of_the_adjoint_leaves_through_the_other_end(boundary):
    # Adjoint(kernel="drift") steps u_t = -b u_x: data leave at xmax and enter at xmin, the
    # mirror image of the forward limits.
    n = 33
    u0, limit = smooth_case(boundary, n)
    mirrored = u0[::-1]
    make = lambda u: Adjoint(0.0, 1.0, n, u, kernel="drift", boundary=boundary)
    for N in (100, 10**4):
        v = evolve(make, mirrored, 1.0, N)
        assert np.abs(v[::-1] - limit(1.0)).max() <= 1.1 * FLOOR_33[boundary]


@pytest.mark.parametrize("boundary", ["reflect", "zero"])
def test_adaptive_drift_kernel_converges_to_the_limit(boundary):
    # The "drift" kernel is the same transport step: a tighter tolerance (more, smaller
    # substeps) keeps the state at the limit.  With the feet sampled by the grid's own
    # interpolant cos pi x under reflect would err by 0.85 to 1.0 at t = 1 for every tolerance,
    # and t = 10 would fail below 1e-4.
    n = 33
    u0, limit = smooth_case(boundary, n)
    for tol in (1e-4, 1e-8):
        for t in (1.0, 10.0):
            out = AdaptivePI(0.0, 1.0, n, u0, kernel="drift", tol_abs=tol, tol_rel=0.0, boundary=boundary).evolve(t)
            assert np.abs(out - limit(t)).max() <= 1.1 * FLOOR_33[boundary], (tol, t)


def test_shift_drift_sample_does_not_switch_at_zero_diffusion():
    # A tiny a behaves as a = 0: the data leave whatever a, where the grid interpolant's drift
    # sample would leave the state 6.05, 6.05 and 1.71 away from the held value for a = 0,
    # 1e-8, 1e-4 (33 nodes, t = 10, 10^5 steps).
    x = np.linspace(0.0, 1.0, 33)
    u0 = np.cos(np.pi * x) + 0.5 * x
    for a in (0.0, 1e-8, 1e-4):
        v = evolve(lambda u: Shift1D(0.0, 1.0, 33, u, a=a, b=B), u0, 10.0, 10**5)
        assert np.abs(v + 0.5).max() < 1e-3, a


# ---- variable drift ----------------------------------------------------------------------------


def rk2_flow_matrix(b_nodes, n, boundary, tau):
    return one_step_matrix(lambda u: DriftReaction1D.with_arrays(0.0, 1.0, n, b_nodes, np.zeros(n), 0.0, u,
                                                                 boundary=boundary), n, tau)


@pytest.mark.parametrize("boundary", ["reflect", "zero"])
def test_variable_drift_without_a_spreading_point_grows_nothing(boundary):
    # One-signed drifts and one whose data converge to a point (tanh: b' > 0 at its zero).
    for n in (9, 17, 33):
        x = np.linspace(0.0, 1.0, n)
        for b in (0.3 + 0.2 * np.cos(2 * np.pi * x), -0.3 - 0.2 * np.cos(3 * x), np.tanh(20 * (x - 0.4))):
            for tau in (1e-4, 0.05, 1.0):
                M = rk2_flow_matrix(b, n, boundary, tau)
                assert np.abs(np.linalg.eigvals(M)).max() <= 1.0 + 1e-12


def test_spreading_drift_grows_at_most_at_the_flows_l2_rate():
    # Where b has a zero with b' < 0 inside the interval the data spread apart, and the
    # exact flow's L2 norm grows at rate up to max(-b')/2.  The step's spectral radius may
    # exceed 1 there, at a rate per unit time below that bound and independent of tau.
    n = 33
    x = np.linspace(0.0, 1.0, n)
    b = 0.5 * np.sin(3 * np.pi * x + 0.3)
    bound = 0.5 * 3 * np.pi / 2
    for tau in (1e-5, 1e-3, 1e-2):
        rate = np.log(np.abs(np.linalg.eigvals(rk2_flow_matrix(b, n, "reflect", tau))).max()) / tau
        assert rate < bound


# ---- the multi-dimensional shift with (almost) no diffusion ---------------------------------------


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_anisotropic_shift_with_vanishing_diffusion_follows_the_limit(boundary):
    # A = 1e-12 I (the smallest SPD tensors behave as no diffusion) and b = (0.5, 0) on 17 x 5
    # nodes: each row of the state follows the 1-D limit.  With the drift sampled inside the
    # quadrature by its own cubic interpolant (no transport pass) the errors at 100 and 1000
    # steps to t = 1 would be 0.40 and 0.88 (reflect), 0.49 and 0.68 (zero), 0.25 and 0.31
    # (periodic), 0.037 and 0.032 (linear).
    nx, ny = 17, 5
    u0, limit = smooth_case(boundary, nx)
    make = lambda: AnisotropicShiftND2(nx, ny, 0.0, 1.0, 0.0, 1.0, np.tile([1e-12, 0.0, 0.0, 1e-12], nx * ny),
                                       b_values=np.tile([B, 0.0], nx * ny), boundary=boundary)
    # The floors of 17 nodes measured at 3000 steps, and 20 % more; under linear the slope the
    # line entering at x = 1 is read with, once and then carried: h^2 pi^3 / 3 off u0's tangent,
    # carried over the B t it moves in (2.0e-2; measured 2.0e-2 at 100 and 1000 steps).
    floor = 1.2 * {"reflect": 6.6e-3, "zero": 4.4e-2, "periodic": 1.3e-4,
                   "linear": (1.0 / 16) ** 2 * np.pi**3 / 3 * B}[boundary]
    for N in (100, 1000):
        s = make()
        s.set_state(np.tile(u0, ny))
        s.evolve(1.0, N)
        assert np.abs(s.values_2d() - limit(1.0)[:, None]).max() <= floor
