"""AnisotropicShiftND2/ND3 under boundary="linear" beside a drift that differs between nodes: the
far-field problem the policy exists for.

Beyond an edge the state continues by its line (end value plus the one-sided second-order
slope); the coefficients are read at the nodes only, so nothing else is sampled there.  The
diffusion's lattice taps are held within the grid along the linear axes, so the step does not
grow beside the drift's zeros at an edge; beyond an edge where data enter they read the line
in part, whole from half a cell of transport a step, so that the fast inflow does not grow.
Beyond an edge where data enter and the reaction varies along the axis, the far-field problem
carries the edge's line by its own ODE.  References: the characteristics of the continued data
(pure transport; with a reaction, integrated by scipy with the far-field line's ODE), the exact
solution of
a shear with a constant tensor under the edge condition (a sine series where the condition
holds the edge value of cos pi x), and a method-of-lines solution with the policy's edge lines
(its edge rows read the ghost 2.5 v0 - 2 v1 + 0.5 v2, the line one cell out)."""
import functools

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm
from scipy.sparse import diags, identity, kron
from scipy.sparse.linalg import eigs, expm_multiply

from quorvane import AnisotropicShiftND2, AnisotropicShiftND3


def grid_coords(shape):
    return np.meshgrid(*[np.linspace(0.0, 1.0, n) for n in shape], indexing="ij")


def flat(arr):
    return np.asarray(arr).ravel(order="F")


def make(shape, A, drift):
    """An instance on [0, 1]^D under linear, the tensor A at every node and the drift components
    drift[d](coordinates)."""
    D = len(shape)
    X = grid_coords(shape)
    b = np.stack([flat(drift[d](*X)) for d in range(D)], axis=1).ravel()
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    return cls(*shape, *([0.0, 1.0] * D), np.tile(np.asarray(A, float).ravel(), int(np.prod(shape))),
               b_values=b, boundary="linear")


def continued_characteristics(x, t):
    """u_t = (1 + 0.3 x) u_x from u0 = sin(pi x) + x/2 continued beyond x = 1 by its line: the
    foot of x is (x + 10/3) e^(0.3 t) - 10/3, and feet beyond 1 read u0(1) + u0'(1)(X - 1)."""
    X = (x + 10.0 / 3.0) * np.exp(0.3 * t) - 10.0 / 3.0
    inside = np.sin(np.pi * np.minimum(X, 1.0)) + np.minimum(X, 1.0) / 2
    return np.where(X <= 1.0, inside, 0.5 + (0.5 - np.pi) * (X - 1.0))


def entering_data_error(D, n, calls):
    """Relative max error at t = 1 (1600 steps) of u_t = (1 + 0.3 x) u_x with A = 1e-12 I, data
    constant along the other axes; with calls > 1 the run is split into calls with set_state of
    the state reached between them (each call reads the lines afresh from that state)."""
    shape = (n, 4) if D == 2 else (n, 4, 4)
    X = grid_coords(shape)
    drift = [lambda x, *rest: 1.0 + 0.3 * x] + [lambda x, *rest: 0.0 * x] * (D - 1)
    h = make(shape, 1e-12 * np.eye(D), drift)
    h.set_state(flat(np.sin(np.pi * X[0]) + X[0] / 2))
    for c in range(calls):
        if c:
            h.set_state(h.values())
        h.evolve(1.0 / calls, 1600 // calls)
    ref = flat(continued_characteristics(X[0], 1.0))
    return np.abs(h.values() - ref).max() / np.abs(ref).max()


@pytest.mark.parametrize("calls", [1, 8], ids=["one call", "eight calls"])
@pytest.mark.parametrize("D, grids", [(2, (65, 257)), (3, (33, 129))])
def test_data_entering_by_the_line_follow_the_continued_characteristics(D, grids, calls):
    """Data enter at x = 1, where the drift 1 + 0.3 x stretches them: the state's line there is
    the problem's own, and every run is taken, one call or a loop of calls that reads the lines
    afresh, no worse as the grid is refined (measured from the data's tangent line 1.1e-3 on 65
    nodes and 6.8e-5 on 257 in 2-D, 4.4e-3 on 33 and 2.7e-4 on 129 in 3-D: the grid's one-sided
    end slope of the data, which the steps carry in)."""
    coarse, fine = (entering_data_error(D, n, calls) for n in grids)
    assert fine <= 2e-3 and fine <= coarse, (coarse, fine)


def far_field_solution(x, t, b, db, c, dc, u0, du0):
    """u_t = b u_x + c u on [0, 1], data entering at x = 1 (b(1) > 0), beyond which the far-field
    problem holds the line of the end's value U and slope P (u_xx = 0), carried by the equation
    and its derivative there: d/ds (U, P) = [[c, b], [c', b' + c]] (U, P) at x = 1.  A
    characteristic from x that reaches 1 at time s takes e^(integral of c up to 1) times U(t - s);
    one that stays inside takes u0 at its foot times e^(integral of c).  scipy integrates the
    characteristics and the reaction along them; U by the matrix exponential."""
    M = np.array([[c(1.0), b(1.0)], [dc(1.0), db(1.0) + c(1.0)]])
    out = np.empty_like(x)
    for i, xi in enumerate(x):
        def reach_end(s, y):
            return y[0] - 1.0
        reach_end.terminal, reach_end.direction = True, 1
        if xi >= 1.0:
            out[i] = (expm(M * t) @ [u0(1.0), du0(1.0)])[0]
            continue
        sol = solve_ivp(lambda s, y: [b(y[0]), c(y[0])], (0.0, t), [xi, 0.0], method="DOP853", rtol=1e-12,
                        atol=1e-14, events=reach_end)
        if sol.t_events[0].size:
            s_end, inside = sol.t_events[0][0], sol.y_events[0][0][1]
            out[i] = np.exp(inside) * (expm(M * (t - s_end)) @ [u0(1.0), du0(1.0)])[0]
        else:
            out[i] = u0(sol.y[0, -1]) * np.exp(sol.y[1, -1])
    return out


def sine_data(y):
    return np.sin(np.pi * y) + 0.5 * y


def sine_slope(y):
    return np.pi * np.cos(np.pi * y) + 0.5


# (b, b', c, c', t): a drift growing and one falling towards the edge where data enter, beside
# reactions that grow, fall and curve there.
FAR_FIELD_CASES = {
    "b 1 + 0.2x, c 0.3 - 0.5x": (lambda x: 1.0 + 0.2 * x, lambda x: 0.2 + 0.0 * x, lambda x: 0.3 - 0.5 * x,
                                 lambda x: -0.5 + 0.0 * x, 3.0),
    "b 1 - 0.3x, c -0.2 + 0.4x": (lambda x: 1.0 - 0.3 * x, lambda x: -0.3 + 0.0 * x, lambda x: -0.2 + 0.4 * x,
                                  lambda x: 0.4 + 0.0 * x, 4.0),
    "b 1 + 0.3x, c 0.5 sin 3x": (lambda x: 1.0 + 0.3 * x, lambda x: 0.3 + 0.0 * x, lambda x: 0.5 * np.sin(3 * x),
                                 lambda x: 1.5 * np.cos(3 * x), 3.0),
    "b 1, c 0.3 - 0.5x": (lambda x: 1.0 + 0.0 * x, lambda x: 0.0 * x, lambda x: 0.3 - 0.5 * x,
                          lambda x: -0.5 + 0.0 * x, 3.0),
    "b 1 - 0.3x, c -5 + 10x": (lambda x: 1.0 - 0.3 * x, lambda x: -0.3 + 0.0 * x, lambda x: -5.0 + 10.0 * x,
                               lambda x: 10.0 + 0.0 * x, 2.0),
    "b 2 - 1.5x, c 0.5 sin 2 pi x": (lambda x: 2.0 - 1.5 * x, lambda x: -1.5 + 0.0 * x,
                                     lambda x: 0.5 * np.sin(2 * np.pi * x),
                                     lambda x: np.pi * np.cos(2 * np.pi * x), 3.0),
}


@functools.lru_cache(maxsize=None)
def far_field_reference(case, n):
    b, db, c, dc, t = FAR_FIELD_CASES[case]
    return far_field_solution(np.linspace(0.0, 1.0, n), t, b, db, c, dc, sine_data, sine_slope)


@pytest.mark.parametrize("steps", [1, 3, 10, 100, 1000])
@pytest.mark.parametrize("end", ["high", "low"])
@pytest.mark.parametrize("case", list(FAR_FIELD_CASES))
def test_a_reaction_varying_where_data_enter_follows_the_far_field_problem(case, end, steps):
    """Drift along x, data entering at x = 1 (or mirrored, at x = 0), A = 1e-12 I, 65 x 5 nodes,
    u0 = sin pi x + x/2: within 1 % of the far-field problem's solution's size in 1 to 1000 steps
    (measured at most 8.4e-3: the grid's end slopes of the data and the reaction, and at 100 to
    1000 steps the reaction at the node inside the grid, first order in tau; beside the strong
    reactions of the last two cases 3.9e-3 and 5.9e-3 at every step count).  A step that reads
    the line at its foot times the reaction at the node (no far-field value) errs by 4.3, 0.49,
    17 and 2.2 of the size at one step; one that takes the far-field value beyond the edge but the
    node's reaction inside feeds the edge's slope a difference each step, 0.15, 0.068, 0.41 at
    1000 steps; one that reads the entering line's slope off the end values every step rather
    than carrying it takes in the error of that read at every step, 0.28 and 0.16 of the size at
    100 steps beside the strong reactions."""
    b, db, c, dc, t = FAR_FIELD_CASES[case]
    n, ny = 65, 5
    x = np.linspace(0.0, 1.0, n)
    y = x if end == "high" else 1.0 - x
    sign = 1.0 if end == "high" else -1.0
    drift = np.zeros((n * ny, 2))
    drift[:, 0] = np.tile(sign * b(y), ny)
    h = AnisotropicShiftND2(n, ny, 0.0, 1.0, 0.0, 1.0, np.tile(1e-12 * np.eye(2).ravel(), n * ny),
                            b_values=drift.ravel(), c_values=np.tile(c(y), ny), boundary="linear")
    h.set_state(np.tile(sine_data(y), ny))
    h.evolve(t, steps)
    ref = far_field_reference(case, n)
    ref = ref if end == "high" else ref[::-1]
    err = np.abs(h.values().reshape(ny, n) - ref).max() / np.abs(ref).max()
    assert err <= 1e-2, err


def test_a_reaction_varying_where_data_enter_in_3d_follows_the_far_field_problem():
    """The same in three dimensions along z (65 nodes), data entering at z = 1, 3 and 100 steps."""
    case = "b 1 + 0.3x, c 0.5 sin 3x"
    b, db, c, dc, t = FAR_FIELD_CASES[case]
    n, m = 65, 5
    z = np.linspace(0.0, 1.0, n)
    Z = np.broadcast_to(z, (m, m, n)).ravel(order="F")
    drift = np.zeros((m * m * n, 3))
    drift[:, 2] = b(Z)
    ref = far_field_reference(case, n)
    for steps in (3, 100):
        h = AnisotropicShiftND3(m, m, n, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, np.tile(1e-12 * np.eye(3).ravel(), m * m * n),
                                b_values=drift.ravel(), c_values=c(Z), boundary="linear")
        h.set_state(sine_data(Z))
        h.evolve(t, steps)
        err = np.abs(h.values().reshape(n, m * m) - ref[:, None]).max() / np.abs(ref).max()
        assert err <= 1e-2, (steps, err)


# Drifts flat or a hair from flat where data enter (at the high end of the axis): the entering
# line's slope hardly changes there, and the data beside the edge curve as the drift does.
FLAT_INFLOW = {"0.5 + 0.2 cos 2 pi x": lambda x: 0.5 + 0.2 * np.cos(2 * np.pi * x),
               "0.5 - 0.3 (1 - x)^2": lambda x: 0.5 - 0.3 * (1.0 - x) ** 2,
               "0.5 + 0.2 cos(2 pi x + 0.001)": lambda x: 0.5 + 0.2 * np.cos(2 * np.pi * x + 0.001)}


def one_sided_slope(f, n):
    """The policy's one-sided second-order slope of f at x = 1 on n nodes of [0, 1]."""
    h = 1.0 / (n - 1)
    return (3 * f(1.0) - 4 * f(1.0 - h) + f(1.0 - 2 * h)) / (2 * h)


@functools.lru_cache(maxsize=None)
def flat_inflow_reference(case, n, t):
    """The far-field solution of u_t = b u_x from sine_data at t, b and the data continued beyond
    x = 1 by their one-sided slopes on the grid."""
    b = FLAT_INFLOW[case]
    g, p = one_sided_slope(b, n), one_sided_slope(sine_data, n)
    return far_field_solution(np.linspace(0.0, 1.0, n), t, b, lambda x: g, lambda x: 0.0 * x, lambda x: 0.0,
                              sine_data, lambda x: p)


@pytest.mark.parametrize("D, axis, end", [(2, 0, "high"), (2, 1, "low"), (3, 2, "high")],
                         ids=["2-D along x", "2-D along y, entering at y = 0", "3-D along z"])
@pytest.mark.parametrize("case", list(FLAT_INFLOW))
def test_the_entering_line_beside_a_flat_inflow_drift_keeps_its_slope_over_many_steps(case, D, axis, end):
    """65 nodes along the axis (5 along the others), A = 1e-12 I, data constant across, t = 100:
    within 1e-5 of the far-field solution's size at 10, 100 and 1000 steps (measured at most
    2.2e-6), and ten calls of 100 steps give the one call's values (the lines carried from call to
    call).  Read afresh off the end values every step, the slope took in the error of that read at
    every step and the answer left the solution as steps were added: 4.0e-3, 0.042, 0.32 on this
    grid beside the first drift."""
    n, m, t = 65, 5, 100.0
    shape = [m] * D
    shape[axis] = n
    X = grid_coords(tuple(shape))
    y = X[axis] if end == "high" else 1.0 - X[axis]
    sign = 1.0 if end == "high" else -1.0
    drift = [lambda *c: 0.0 * c[0]] * D
    drift[axis] = lambda *c: sign * FLAT_INFLOW[case](c[axis] if end == "high" else 1.0 - c[axis])
    ref = flat_inflow_reference(case, n, t)
    want = flat(ref[np.rint(y * (n - 1)).astype(int)])
    u0 = flat(sine_data(y))
    for steps in (10, 100, 1000):
        h = make(tuple(shape), 1e-12 * np.eye(D), drift)
        h.set_state(u0)
        h.evolve(t, steps)
        err = np.abs(h.values() - want).max() / np.abs(ref).max()
        assert err <= 1e-5, (steps, err)
    loop = make(tuple(shape), 1e-12 * np.eye(D), drift)
    loop.set_state(u0)
    for _ in range(10):
        loop.evolve(t / 10, 100)
    np.testing.assert_array_equal(loop.values(), h.values())


def constant_drift_run(D, n, scale, t, steps, calls=1, restate=False):
    """u_t = u_x (b = 1 along x, A = 1e-12 I) from scale (sin pi x + x/2) on n x 4 (x 4) nodes,
    t in `steps` steps in `calls` calls (restate: with set_state(values()) between them); the
    values and the error against the exact far-field solution, u0 continued by its tangent at
    x = 1 and carried, relative to its size."""
    shape = (n,) + (4,) * (D - 1)
    X = grid_coords(shape)
    h = make(shape, 1e-12 * np.eye(D), [lambda x, *rest: 1.0 + 0.0 * x] + [lambda x, *rest: 0.0 * x] * (D - 1))
    h.set_state(flat(scale * sine_data(X[0])))
    for _ in range(calls):
        if restate:
            h.set_state(h.values())
        h.evolve(t / calls, steps // calls)
    y = X[0] + t
    exact = scale * np.where(y <= 1.0, sine_data(np.minimum(y, 1.0)), 0.5 + (0.5 - np.pi) * (y - 1.0))
    v = h.values()
    return v, np.abs(v - flat(exact)).max() / np.abs(exact).max()


@pytest.mark.parametrize("D, grids, t, steps", [(2, (4097, 16385), 4.0, 20), (3, (257, 1025), 1.0, 10)],
                         ids=["2-D", "3-D"])
def test_beside_a_constant_drift_the_rounding_is_not_multiplied_by_the_cells_moved(D, grids, t, steps):
    """Each step moves the data in from beyond x = 1, 3,277 cells on 16,385 nodes in 2-D and 102
    on 1,025 in 3-D: it reads the line the step before set there by its secant over those cells,
    so the rounding of the end values reaches the slope divided by the cells rather than the
    values multiplied by them.  Scaled by 3 the data round differently: the answer moves by a
    few roundings of its size (measured 4.8e-13 on 16,385 nodes in 2-D, 1.1e-14 on 1,025 in 3-D;
    with the one-sided slope of the end values in differences, 1.5e-11 in 2-D; with the slope as
    weights on them, 2.9e-11 in 3-D).  The error against the far-field solution is the end
    slope's, h^2 pi^3/3 carried in, and falls 16-fold as h does 4-fold.  On the coarse grid, where
    it costs a quarter, a loop of calls carries the lines from call to call and gives the one
    call's values; with set_state(values()) between the calls each call reads them afresh,
    stably too."""
    v_coarse, coarse = constant_drift_run(D, grids[0], 1.0, t, steps)
    v, fine = constant_drift_run(D, grids[1], 1.0, t, steps)
    assert fine <= coarse / 8.0, (coarse, fine)
    v3, _ = constant_drift_run(D, grids[1], 3.0, t, steps)
    assert np.abs(v3 - 3.0 * v).max() <= 2e-12 * np.abs(3.0 * v).max(), np.abs(v3 - 3.0 * v).max()
    np.testing.assert_array_equal(constant_drift_run(D, grids[0], 1.0, t, steps, calls=10)[0], v_coarse)
    restated = constant_drift_run(D, grids[0], 1.0, t, steps, calls=10, restate=True)[0]
    assert np.abs(restated - v_coarse).max() <= 2e-12 * np.abs(v_coarse).max(), np.abs(restated - v_coarse).max()


def mol_reference(m, t):
    """u_t = 0.01 (u_xx + u_yy) + 0.3 sin(2 pi y) u_y on m^2 nodes of [0, 1]^2, central
    differences, the edge rows reading the policy's ghost line, from u0 = cos pi x + 0.5 x y:
    exp(t L) u0 (the method of lines integrated exactly)."""
    x = np.linspace(0.0, 1.0, m)
    h = x[1] - x[0]
    off = np.ones(m - 1)
    D2 = diags([off, -2 * np.ones(m), off], [-1, 0, 1]).tolil()
    D1 = diags([-off, off], [-1, 1]).tolil()
    for end, in1, in2, sign in ((0, 1, 2, -1.0), (m - 1, m - 2, m - 3, 1.0)):
        for j, w in ((end, 2.5), (in1, -2.0), (in2, 0.5)):
            D2[end, j] += w
            D1[end, j] += sign * w
    D2, D1, eye = D2.tocsr() / h**2, D1.tocsr() / (2 * h), identity(m)
    X = grid_coords((m, m))
    L = 0.01 * (kron(eye, D2) + kron(D2, eye)) + diags(flat(0.3 * np.sin(2 * np.pi * X[1]))) @ kron(D1, eye)
    u = expm_multiply(L.tocsr() * t, flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]))
    return u.reshape((m, m), order="F")


def test_diffusion_beside_zeros_at_the_edges_follows_the_method_of_lines():
    """b = (0, 0.3 sin 2 pi y), A = 0.01 I, u0 = cos pi x + 0.5 x y, t = 0.1 in 100 steps: the
    drift vanishes at the y edges, where the held taps keep the step from growing (read on the
    edge's line it would grow at 0.52 per unit time on 17^2 nodes).  Taken on 17^2 and 33^2 nodes and no
    larger than the data.  The method of lines with the edge lines converges slowly at the
    edges (65^2 to 129^2: 1.1e-3; 129^2 to 257^2: 8.4e-4) and towards the class: measured
    3.1e-3, 2.0e-3 and 1.2e-3 from its 65^2, 129^2 and 257^2 solutions on either grid."""
    X = None
    refs = {m: mol_reference(m, 0.1) for m in (65, 129)}
    for n in (17, 33):
        X = grid_coords((n, n))
        h = make((n, n), 0.01 * np.eye(2), [lambda x, y: 0 * x, lambda x, y: 0.3 * np.sin(2 * np.pi * y)])
        u0 = np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]
        h.set_state(u0)
        h.evolve(0.1, 100)
        u = h.values_2d()
        assert np.abs(u).max() <= np.abs(u0).max()
        far, near = (np.abs(u - refs[m][::(m - 1) // (n - 1), ::(m - 1) // (n - 1)]).max() for m in (65, 129))
        assert near <= 2.5e-3 and near < far, (n, far, near)


def shear_run(d, a=1e-4, t=1.0, n=17):
    """The state at t (100 steps) under the shear b = (0, 0.5 + 0.2 x), A = a [[1, d], [d, 1]],
    from u0 = cos pi x + 0.5 x y on n^2 nodes."""
    X = grid_coords((n, n))
    h = make((n, n), a * np.array([[1.0, d], [d, 1.0]]), [lambda x, y: 0 * x, lambda x, y: 0.5 + 0.2 * x])
    h.set_state(flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]))
    h.evolve(t, 100)
    return h.values()


def test_shear_is_continuous_in_the_coupling():
    """A coupling in A is taken at every size, and its answer tends to the uncoupled one: 1e-300
    within 1e-13 (measured 4.3e-14), 1e-10 within 1e-11 (2.6e-13)."""
    base = shear_run(0.0)
    for d, tol in ((1e-300, 1e-13), (1e-10, 1e-11)):
        assert np.abs(shear_run(d) - base).max() <= tol, d


def far_field_shear(d, a=1e-4, t=1.0, n=17):
    """The solution at t of u_t = a (u_xx + 2 d u_xy + u_yy) + (0.5 + 0.2 x) u_y on [0, 1]^2 with
    u_nn = 0 on the edges, from u0 = cos pi x + 0.5 x y.  At an x edge u_xx = 0 makes u_t the
    edge's own terms, so u = v(x, t) + 0.5 x y + 0.25 x t + 0.1 x^2 t + a d t + q(x, t) with v
    the heat flow of cos pi x whose ends keep 1 and -1 (v - (1 - 2x) = sum over even k of
    4 / (pi k (k^2 - 1)) e^(-a pi^2 k^2 t) sin k pi x), and q the heat flow from 0 of the source
    0.2 a t with q = 0 at the ends (the whole-plane solution has e^(-a pi^2 t) cos pi x and
    0.1 a t^2: at t = 1 they part by 9.9e-4 on the x edges, by < 1e-7 one cell in)."""
    x, y = grid_coords((n, n))
    k = np.arange(2, 4001, 2.0)[:, None, None]
    v = (1 - 2 * x) + np.sum(4 / (np.pi * k * (k**2 - 1)) * np.exp(-a * np.pi**2 * k**2 * t)
                             * np.sin(k * np.pi * x), axis=0)
    # the sum over odd k of (4 / (pi k)) sin k pi x * int_0^t 0.2 a s e^(-lam (t - s)) ds
    k = k - 1
    lam = a * np.pi**2 * k**2
    ramp = 0.2 * a * (t / lam - (1 - np.exp(-lam * t)) / lam**2)
    q = np.sum(4 / (np.pi * k) * np.sin(k * np.pi * x) * ramp, axis=0)
    return v + 0.5 * x * y + 0.25 * x * t + 0.1 * x**2 * t + a * d * t + q


@pytest.mark.parametrize("d", [0.0, 0.1, 0.3, -0.3])
def test_coupled_shear_follows_its_far_field_solution(d):
    """The shear with A = 1e-4 [[1, d], [d, 1]], t = 1 in 100 steps on 17^2 nodes: a coupling
    of 1e-4 d moves the answer by a d t, and the class follows the far-field solution as closely
    coupled as uncoupled (measured 1.5e-5 at d = 0, 2.3e-5 at 0.1, 3.9e-5 at 0.3, 4.6e-5 at
    -0.3).  Beside the transport's two-node rows (the y edges) their spread comes off the axis
    lines of 2 tau A's own decomposition, so the lattice directions stay those of 2 tau A; taken
    off 2 tau A before its decomposition, the covariance left is close to singular there and
    decomposes along long lattice vectors whose held lines lose the diffusion across x (9.7e-3
    at d = 0.1)."""
    u = shear_run(d).reshape((17, 17), order="F")
    assert np.abs(u - far_field_shear(d)).max() <= 1e-4


def edge_lines_1d(n):
    """The second and first differences (h^2 and 2h times them) on n nodes of [0, 1], their end
    rows reading the policy's ghost 2.5 v0 - 2 v1 + 0.5 v2 one cell out, and the spacing."""
    off = np.ones(n - 1)
    D2 = diags([off, -2 * np.ones(n), off], [-1, 0, 1]).tolil()
    D1 = diags([-off, off], [-1, 1]).tolil()
    for end, in1, in2, sign in ((0, 1, 2, -1.0), (n - 1, n - 2, n - 3, 1.0)):
        for j, w in ((end, 2.5), (in1, -2.0), (in2, 0.5)):
            D2[end, j] += w
            D1[end, j] += sign * w
    return D2.tocsr(), D1.tocsr(), 1.0 / (n - 1)


def rate_along_y(m, tau, drift_y, a, nx=9, drift_x=lambda x, y: 0.0 * x):
    """The growth per unit time of the step on states constant in x (nx x m nodes, A = a I, the
    drift (drift_x, drift_y)): log of the one-step spectral radius over tau.  The step keeps
    such states constant in x (checked), so the matrix on one x line is the whole story."""
    h = make((nx, m), a * np.eye(2), [drift_x, drift_y])
    columns = []
    for j in range(m):
        h.set_state(np.kron(np.eye(m)[j], np.ones(nx)))
        h.evolve(tau, 1)
        columns.append(h.values().reshape((nx, m), order="F"))
    step = np.array(columns).transpose(1, 2, 0)  # [x index, y index, column]
    assert np.abs(step - step[:1]).max() <= 1e-13  # constant in x stays so
    return np.log(np.abs(np.linalg.eigvals(step[0])).max()) / tau


def spreading_drift_x(x, y):
    return 0.5 * np.sin(3 * np.pi * x + 0.3)


def spreading_drift_y(x, y):
    return 0.3 * np.cos(2 * np.pi * y)


@functools.lru_cache(maxsize=None)
def spreading_zero_problem_rate():
    """The largest real part of the method of lines along y for the spreading case (1025 nodes,
    the edge lines): measured 0.484, 0.49 in the limit."""
    D2, D1, dy = edge_lines_1d(1025)
    y = np.linspace(0.0, 1.0, 1025)
    L = 0.01 * D2 / dy**2 + diags(spreading_drift_y(0.0, y)) @ D1 / (2 * dy)
    # its eigenvalues nearest 0.8
    return eigs(L.tocsc(), k=4, sigma=0.8, return_eigenvectors=False).real.max()


@pytest.mark.parametrize("m, tau", [(65, 1e-3), (129, 0.025), (257, 0.01)],
                         ids=["65 nodes, 0.02 cells", "129 nodes, 0.96 cells", "257 nodes, 0.77 cells"])
def test_data_entering_beside_a_spreading_zero_grow_as_the_problem_does(m, tau):
    """b = (0.5 sin(3 pi x + 0.3), 0.3 cos 2 pi y), A = 0.01 I: data enter at y = 1, and between
    the spreading zero y = 0.75 and that edge the far-field problem itself has a mode, constant
    in x, that grows (the method of lines with the edge lines: 0.48 per unit time on 1025 nodes
    along y, 0.49 in the limit).  The step's one-step matrix on states constant in x, 9 x m
    nodes, grows at that rate where the transport moves little (65 nodes, tau = 1e-3: measured
    0.457) and no faster where it moves most of a cell a step at the edge (measured 0.388 on
    129 nodes at tau = 0.025, 0.413 on 257 at 0.01; with the diffusion's taps held at that edge
    1.30 and 5.53): neither damped to nothing nor faster."""
    problem = spreading_zero_problem_rate()
    assert 0.45 <= problem <= 0.5, problem
    rate = rate_along_y(m, tau, spreading_drift_y, 0.01, drift_x=spreading_drift_x)
    if tau == 1e-3:
        assert abs(rate - problem) <= 0.05, (rate, problem)
    else:
        assert 0.7 * problem <= rate <= problem, (rate, problem)


@pytest.mark.parametrize("e", [0.0, 1e-9, 1e-3, 1e-2])
def test_little_entering_beside_a_zero_at_the_edge_grows_no_faster_than_the_problem(e):
    """b = (0, 0.3 sin 2 pi y + e), A = 0.01 I, 17 nodes along y, tau = 0.01 and 0.05: with e > 0
    data enter at y = 1 beside the zero the drift has near it, and the far-field problem grows
    with e (the method of lines with the edge lines on 257 nodes: 0.077, 0.077, 0.087, 0.179 per
    unit time at e = 0, 1e-9, 1e-3, 1e-2, and 0.020, 0.020, 0.030, 0.123 on 1025; the part
    beyond 0 at e = 0 is that method's own edge error, 0.52 on 17 nodes, falling with h).  The
    step reads the edge's line in the part the transport carries in, so it grows no faster than
    the problem (measured 0, 0, 0.013, 0.125); reading the whole line from the least inflow on, it
    grows as the method of lines on its own 17 nodes (0.52 at e = 1e-9)."""
    D2, D1, dy = edge_lines_1d(257)
    y = np.linspace(0.0, 1.0, 257)
    L = 0.01 * D2 / dy**2 + diags(0.3 * np.sin(2 * np.pi * y) + e) @ D1 / (2 * dy)
    problem = np.linalg.eigvals(L.toarray()).real.max()
    for tau in (0.01, 0.05):
        rate = rate_along_y(17, tau, lambda x, y: 0.3 * np.sin(2 * np.pi * y) + e, 0.01, nx=5)
        assert rate <= problem, (tau, rate, problem)


# ---- data entering fast: the inflow edge -------------------------------------------------------
# b = (1, 1e-6 sin 2 pi y(, 0)), A = 0.1 I: the drift differs between nodes (along y, by too little
# to matter), data enter at x = 1 at one unit per unit time, and the far-field problem is
# u_t = 0.1 u_xx + u_x along x with u_xx = 0 at the ends, which decays but for the lines.  With
# the diffusion's taps held within the grid at x = 1 the step grows where the transport moves 0.5
# to 1.3 cells a step (65 nodes: 4.0 per unit time at 0.8 and 1.0 cells; 33 nodes with A = I:
# 1.9 to 3.2): the transport's line beyond the edge feeds the edge's second difference into it
# while the held taps let none of it diffuse.

INFLOW_T = 2.0


def inflow_drift(D):
    return [lambda x, *r: 1.0 + 0.0 * x, lambda x, y, *r: 1e-6 * np.sin(2 * np.pi * y)] + \
        [lambda x, y, z: 0.0 * z] * (D - 2)


@functools.lru_cache(maxsize=None)
def inflow_reference(n=513):
    """The separable far-field solution u = v(x, t) + 0.5 y w(x, t) from u0 = cos pi x + 0.5 x y
    at t = 2: v and w solve u_t = 0.1 u_xx + u_x from cos pi x and x by the method of lines on n
    nodes with the edge lines, integrated exactly (dense expm); on 513 nodes within 0.03 of
    2049 nodes' solution."""
    D2, D1, h = edge_lines_1d(n)
    x = np.linspace(0.0, 1.0, n)
    E = expm((0.1 * D2 / h**2 + D1 / (2 * h)).toarray() * INFLOW_T)
    return x, E @ np.cos(np.pi * x), E @ x


@pytest.mark.parametrize("D, cells", [(2, 0.5), (2, 0.8), (2, 1.0), (2, 2.0), (3, 0.8), (3, 1.0)],
                         ids=lambda v: str(v))
def test_fast_inflow_follows_the_separable_method_of_lines(D, cells):
    """65 x 5 (x 5) nodes, t = 2 with the transport moving `cells` cells a step at x = 1: within
    0.8 of the separable far-field solution, whose largest value is 2.69 (measured 0.56, 0.61,
    0.62, 0.67 in 2-D at 0.5, 0.8, 1.0, 2.0 cells, and in 3-D alike; a drift equal at every node,
    whose quadrature reads the edges' lines, 0.41, 0.53, 0.61, 0.67: first order in tau on a
    coarse grid, with the edge's line as the far-field condition).  With the taps held at the
    inflow edge: 13.4, 1.3e3, 1.2e3, 1.82."""
    n = 65
    shape = (n, 5) if D == 2 else (n, 5, 5)
    steps = int(round(INFLOW_T * (n - 1) / cells))
    X = grid_coords(shape)
    xf, v, w = inflow_reference()
    ref = np.interp(X[0], xf, v) + 0.5 * X[1] * np.interp(X[0], xf, w)
    h = make(shape, 0.1 * np.eye(D), inflow_drift(D))
    h.set_state(flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]))
    h.evolve(INFLOW_T, steps)
    assert np.abs(h.values() - flat(ref)).max() <= 0.8


def one_step_rate(h, tau):
    """The growth per unit time of one step of size tau of the instance h: the log of the
    spectral radius of its one-step matrix (h applied to every unit vector) over tau."""
    size = h.values().size
    M = np.empty((size, size))
    for k in range(size):
        h.set_state(np.eye(size)[k])
        h.evolve(tau, 1)
        M[:, k] = h.values()
    return np.log(np.abs(np.linalg.eigvals(M)).max()) / tau


@pytest.mark.parametrize("D, n, a, sweep", [(2, 33, 1.0, (0.2, 0.5, 0.8, 1.0, 1.3, 2.0, 3.0)),
                                             (2, 65, 0.1, (0.2, 0.5, 0.8, 1.0, 1.3, 2.0, 3.0)),
                                             (3, 17, 1.0, (0.5, 0.8, 1.0, 2.0))],
                         ids=["2-D, 33 nodes", "2-D, 65 nodes", "3-D, 17 nodes"])
def test_inflow_edge_does_not_grow_at_any_cells_per_step(D, n, a, sweep):
    """The one-step matrix (n x 4 (x 4) nodes) where the transport moves 0.2 to 3 cells a step at
    x = 1: its spectral radius stays 1 (the lines; log of it over tau measured <= 5e-6, the
    rounding of their near-double eigenvalue), as the far-field problem decays.  Held at the
    edge: 1.9, 3.2, 2.8, 0.22 per unit time at 0.5, 0.8, 1.0, 1.3 cells on 33 nodes with A = I,
    0.16, 4.0, 4.0 at 0.5, 0.8, 1.0 on 65 nodes with A = 0.1 I, 0.37, 1.3, 1.1 at 0.5, 0.8, 1.0
    on 17 nodes with A = I."""
    shape = (n, 4) if D == 2 else (n, 4, 4)
    for cells in sweep:
        tau = cells / (n - 1)
        rate = one_step_rate(make(shape, a * np.eye(D), inflow_drift(D)), tau)
        assert rate <= 1e-3, (cells, rate)


# ---- a coupled tensor beside the inflow edge ---------------------------------------------------
# The same inflow with A = 0.1 [[1, d], [d, 1]] on cells far from square (1/32 x 1/8 on 33 x 9
# nodes): Selling's decomposition of 2 tau A takes the axis direction (1, 0) and the long mixed
# direction (2, 1), whose line reads the entering line up to ten cells beyond x = 1.  The node
# next to the edge has a two-node transport row (its foot lies in the last cell), whose spread
# the diffusion takes off so that the step's second moment stays exact.


def coupled_tensor(D, d):
    """0.1 [[1, d], [d, 1]] (in 3-D with z uncoupled, 0.1 along it)."""
    A = 0.1 * np.eye(D)
    A[0, 1] = A[1, 0] = 0.1 * d
    return A


def far_field_rate(shape, A, drift):
    """The largest real part of the method of lines of u_t = A:D^2 u + b.grad u on the grid,
    central differences (the mixed derivative as the product of the first differences) whose
    edge rows read the policy's ghost line: the far-field problem's own growth on that grid."""
    ops = [edge_lines_1d(n) for n in shape]
    X = grid_coords(shape)

    def along(mats):  # node order: axis 0 fastest
        out = mats[0]
        for m in mats[1:]:
            out = kron(m, out)
        return out

    eye = [identity(n) for n in shape]
    L = 0
    for d, (D2, D1, h) in enumerate(ops):
        mats = list(eye)
        mats[d] = D2 / h**2
        L = L + A[d, d] * along(mats)
        mats[d] = D1 / (2 * h)
        L = L + diags(flat(drift[d](*X) + 0 * X[0])) @ along(mats)
        for e in range(d + 1, len(shape)):
            if A[d, e] != 0:
                mats = list(eye)
                mats[d], mats[e] = D1 / (2 * h), ops[e][1] / (2 * ops[e][2])
                L = L + 2 * A[d, e] * along(mats)
    return np.linalg.eigvals(L.toarray()).real.max()


@pytest.mark.parametrize("shape, d, sweep", [((33, 9), 0.5, (0.3, 0.4, 0.5, 1.0)),
                                              ((65, 9), 0.5, (0.2, 0.6)),
                                              ((17, 9), -0.5, (0.5, 0.6)),
                                              ((33, 9), 0.9, (0.55,)),
                                              ((17, 5, 5), 0.5, (0.3, 0.5))],
                         ids=["33 x 9", "65 x 9", "17 x 9, d = -0.5", "33 x 9, d = 0.9", "3-D, 17 x 5 x 5"])
def test_coupled_inflow_edge_grows_no_faster_than_the_problem(shape, d, sweep):
    """The one-step matrix where the transport moves `sweep` cells a step at x = 1 grows no faster
    than the far-field problem on the grid, which decays but for its lines (its method of lines:
    largest real part 0): measured at most 5e-6 per unit time, the rounding of the lines' double
    eigenvalue.  The spread comes off the axis lines of 2 tau A's own decomposition; taken off
    2 tau A before the decomposition, the mixed direction's share would rise at the node next to
    the edge (7.7 % to 8.7 % on 33 x 9 at 0.4 cells) and the step would grow at 0.72, 1.54, 0.21 per unit
    time at 0.3, 0.4, 0.5 cells on 33 x 9, at 0.53 and 0.34 on 65 x 9, 0.33 and 0.56 on 17 x 9,
    5.9 with d = 0.9, 1.05 and 0.43 in 3-D."""
    D = len(shape)
    A = coupled_tensor(D, d)
    problem = far_field_rate(shape, A, inflow_drift(D))
    assert abs(problem) <= 1e-4, problem  # 0, the lines' double eigenvalue rounded (3e-6)
    for cells in sweep:
        tau = cells / (shape[0] - 1)
        rate = one_step_rate(make(shape, A, inflow_drift(D)), tau)
        assert rate <= problem + 1e-3, (cells, rate)


@functools.lru_cache(maxsize=None)
def coupled_inflow_reference(n=513):
    """The far-field solution from u0 = cos pi x + 0.5 x y at t = 2 for A = 0.1 [[1, d], [d, 1]]:
    u = v + 0.5 y w + d z with v, w as in inflow_reference and z from 0 under the same
    operator with the source 0.1 w_x (2 a12 u_xy of the term 0.5 y w), integrated exactly with
    w as one block matrix (dense expm); the method of lines on 513 x 65 nodes with the mixed
    derivative gives the same values to 4e-7 (the y-drift's 1e-6 apart)."""
    D2, D1, h = edge_lines_1d(n)
    x = np.linspace(0.0, 1.0, n)
    L = (0.1 * D2 / h**2 + D1 / (2 * h)).toarray()
    G = np.block([[L, np.zeros_like(L)], [0.1 * D1.toarray() / (2 * h), L]])
    wz = expm(G * INFLOW_T) @ np.concatenate([x, np.zeros(n)])
    return x, expm(L * INFLOW_T) @ np.cos(np.pi * x), wz[:n], wz[n:]


@pytest.mark.parametrize("shape, cells, bound", [((33, 9), 0.35, 1.4), ((33, 9), 0.4, 1.4),
                                                  ((17, 5, 5), 0.4, 2.2)], ids=lambda v: str(v))
def test_coupled_inflow_follows_the_method_of_lines_within_the_band(shape, cells, bound):
    """d = 0.5, t = 2 with the transport moving `cells` cells a step at x = 1: from the far-field
    solution, whose largest value is 2.59, measured 1.28 and 1.22 on 33 x 9 nodes (uncoupled on
    that grid: 1.01 and 0.96) and 1.92 on 17 x 5 x 5 (17 x 9 in 2-D: 1.97); with the step growing
    there, 1.78, 1.84 and 3.27."""
    D = len(shape)
    n = shape[0]
    X = grid_coords(shape)
    xf, v, w, z = coupled_inflow_reference()
    ref = np.interp(X[0], xf, v) + 0.5 * X[1] * np.interp(X[0], xf, w) + 0.5 * np.interp(X[0], xf, z)
    h = make(shape, coupled_tensor(D, 0.5), inflow_drift(D))
    h.set_state(flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]))
    h.evolve(INFLOW_T, int(round(INFLOW_T * (n - 1) / cells)))
    assert np.abs(h.values() - flat(ref)).max() <= bound
