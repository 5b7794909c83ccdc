"""AnisotropicShiftND2 and AnisotropicShiftND3 beside a drift that varies.

The state stays within the data's range to t = 1000 for isotropic and coupled tensors of size
1e-4 to 0.1 under every boundary the classes accept (a cubic interpolant in the diffusion beside
the transport leaves it 17.6-fold under reflect with A = 0.01 I on 17^2 nodes; coarse grids here,
17^2 and 5^3),
and with the drift along one axis, also on a grid where most nodes lie outside the zones near
the drift's zeros (under linear with the zeros at the edges, where the diffusion's taps are held
within the grid); under linear shears are taken with the far-field edge's error, and a drift too
small to move the feet steps as none; with A = 0.1 I the error against a method-of-lines
solution falls at first order in tau.
Long runs are taken as the one-step matrix (built column by column) raised to the step count:
the same linear map, computed in a few matrix products."""
import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.sparse import diags

from quorvane import AnisotropicShiftND2, AnisotropicShiftND3

T_LONG = 1000.0


def grid_coords(shape):
    axes = [np.linspace(0.0, 1.0, n) for n in shape]
    return np.meshgrid(*axes, indexing="ij")


def flat(arr):
    return np.asarray(arr).ravel(order="F")


def make(shape, A, drift, boundary):
    """An instance on [0, 1]^D with the tensor A at every node and the drift components
    drift[d](coordinates) (x fastest)."""
    D = len(shape)
    X = grid_coords(shape)
    b = np.stack([flat(drift[d](*X)) for d in range(D)], axis=1).ravel()
    nodes = int(np.prod(shape))
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    return cls(*shape, *([0.0, 1.0] * D), np.tile(np.asarray(A, float).ravel(), nodes), b_values=b,
               boundary=boundary)


def one_step_matrix(h, size, tau):
    cols = []
    for k in range(size):
        e = np.zeros(size)
        e[k] = 1.0
        h.set_state(e)
        h.evolve(tau, 1)
        cols.append(h.values())
    return np.column_stack(cols)


def power_apply(M, u, n):
    """M^n u by repeated squaring."""
    P = M.copy()
    while n:
        if n & 1:
            u = P @ u
        P = P @ P
        n >>= 1
    return u


def excess(u, u0):
    """How far u leaves the range of u0, relative to that range."""
    return max(u.max() - u0.max(), u0.min() - u.min(), 0.0) / (u0.max() - u0.min())


# A drift with zeros of both kinds along x (0.5 sin(3 pi x + 0.3)), a spreading and a converging
# zero along y (0.3 cos 2 pi y); in 3-D a third component with zeros of both kinds along z.
ZEROS_DRIFT = [lambda x, y, *z: 0.5 * np.sin(3 * np.pi * x + 0.3),
               lambda x, y, *z: 0.3 * np.cos(2 * np.pi * y),
               lambda x, y, z: 0.4 * np.sin(2 * np.pi * z + 0.5)]
TENSORS = {
    2: {"isotropic": np.eye(2), "coupled": np.array([[1.0, 0.6], [0.6, 1.0]])},
    3: {"isotropic": np.eye(3), "coupled": np.array([[1.0, 0.4, 0.3], [0.4, 1.0, -0.2], [0.3, -0.2, 1.0]])},
}
SHAPES = {2: (17, 17), 3: (5, 5, 5)}


# ZEROS_DRIFT with zeros at both ends along y (and z) in place of the inflow at y = 1, so
# that the linear boundary lets no data in: its edges beside the drift's zeros are the case.
NO_INFLOW_DRIFT = [ZEROS_DRIFT[0], lambda x, y, *z: 0.3 * np.sin(2 * np.pi * y),
                   lambda x, y, z: 0.4 * np.sin(2 * np.pi * z)]


@pytest.mark.parametrize("tau", [0.01, 0.05])
@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic", "linear"])
@pytest.mark.parametrize("tensor", ["isotropic", "coupled"])
@pytest.mark.parametrize("a", [1e-4, 1e-3, 1e-2, 0.1])
@pytest.mark.parametrize("D", [2, 3])
def test_state_stays_within_the_data_to_t_1000(D, a, tensor, boundary, tau):
    """Under linear the drift's zeros lie at the y (and z) edges, where the diffusion's taps are
    held within the grid: read on the edge's line instead (a negative weight one cell out) the
    step grows there (isotropic a = 0.01, 17^2 nodes: 0.52 per unit time; coupled, the mixed
    lines alone: 0.29)."""
    shape = SHAPES[D]
    X = grid_coords(shape)
    h = make(shape, a * TENSORS[D][tensor], (NO_INFLOW_DRIFT if boundary == "linear" else ZEROS_DRIFT)[:D], boundary)
    M = one_step_matrix(h, int(np.prod(shape)), tau)
    u0 = flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1])
    u = power_apply(M, u0, int(round(T_LONG / tau)))
    assert excess(u, u0) <= 0.01


@pytest.mark.parametrize("boundary", ["linear", "reflect"])
@pytest.mark.parametrize("component", [0, 1])
def test_a_drift_too_small_to_move_the_feet_steps_as_none(component, boundary):
    """A drift of 1e-300 x moves no foot by a representable amount: the step is the one without
    a drift, to the bit (stepped as a drift that differs between nodes, with the lattice rows in
    place of the quadrature, the state would be 1.7e-4 apart under reflect at 10 steps, A = 0.1 I,
    u0 = cos pi x on 33 x 9 nodes, t = 1)."""
    nx, ny = 33, 9
    X = grid_coords((nx, ny))
    tiny = [lambda x, y: 0 * x, lambda x, y: 0 * y]
    tiny[component] = lambda x, y: 1e-300 * x
    for steps in (10, 100):
        out = []
        for drift in (tiny, [lambda x, y: 0 * x, lambda x, y: 0 * y]):
            h = make((nx, ny), 0.1 * np.eye(2), drift, boundary)
            h.set_state(flat(np.cos(np.pi * X[0])))
            h.evolve(1.0, steps)
            out.append(h.values())
        np.testing.assert_array_equal(out[0], out[1])


@pytest.mark.parametrize("A", [0.1 * np.eye(2), np.diag([0.1, 0.02])], ids=["isotropic", "diagonal"])
def test_linear_boundary_moves_straight_data_exactly_beside_a_shear(A):
    """The edges' lines continue straight data exactly, and the diffusion leaves them be: under
    the shear b = (0, 0.5 + 0.2 x) the state 1 + 2x + 3y becomes 1 + 2x + 3(y + (0.5 + 0.2x) t),
    data entering at y = 1 by the line (its rate is 0: the y-drift does not vary along y)."""
    X = grid_coords((17, 17))
    h = make((17, 17), A, [lambda x, y: 0.0 * x, lambda x, y: 0.5 + 0.2 * x], "linear")
    h.set_state(flat(1.0 + 2.0 * X[0] + 3.0 * X[1]))
    h.evolve(1.0, 20)
    np.testing.assert_allclose(h.values(), flat(1.0 + 2.0 * X[0] + 3.0 * (X[1] + (0.5 + 0.2 * X[0]))),
                               rtol=1e-12, atol=1e-13)  # 20 steps of rounding


@pytest.mark.parametrize("tau", [0.01, 0.05])
@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic"])
@pytest.mark.parametrize("a", [1e-4, 1e-3, 1e-2])
@pytest.mark.parametrize("nx", [17, 65])
def test_drift_along_one_axis_keeps_the_state_within_the_data(nx, a, boundary, tau):
    """The x-drift 0.5 sin(3 pi x + 0.3) alone on nx x 4 nodes.  On 65 nodes most lie more than
    three cells from a zero and keep the transport's wide windows.  The one-step map does not
    grow (the zero boundary loses mass, the others keep constants).  With the two-node rule only
    where the transport takes it itself, 17 nodes, a = 0.01 and reflect grow by 1.2e-4 per unit
    time and leave the data by 3.6 % at t = 1000."""
    shape = (nx, 4)
    h = make(shape, a * np.eye(2), [ZEROS_DRIFT[0], lambda x, y: 0.0 * x], boundary)
    M = one_step_matrix(h, nx * 4, tau)
    assert np.abs(np.linalg.eigvals(M)).max() <= 1.0 + 1e-12
    x = np.linspace(0.0, 1.0, nx)
    u0 = flat(np.repeat((np.cos(np.pi * x) + 0.25 * x)[:, None], 4, axis=1))
    assert excess(power_apply(M, u0, int(round(T_LONG / tau))), u0) <= 0.01


@pytest.mark.parametrize("kappa", [1e6, 1e12, 1e16])
def test_nearly_singular_coupled_tensor_steps_within_the_data(kappa):
    """A = 0.01 R diag(1, 1/kappa) R^T, R a rotation by 0.3: the lattice directions of such a
    covariance grow like sqrt(kappa).  With a tolerance in the test of what the transport's
    spread may take off, rounding would let singular covariances through, whose directions grow
    without end: refused as beyond the representable grid range from kappa = 1e12."""
    c, s_ = np.cos(0.3), np.sin(0.3)
    R = np.array([[c, -s_], [s_, c]])
    A = 0.01 * R @ np.diag([1.0, 1.0 / kappa]) @ R.T
    X = grid_coords((17, 17))
    h = make((17, 17), A, ZEROS_DRIFT[:2], "reflect")
    u0 = flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1])
    h.set_state(u0)
    h.evolve(1.0, 20)
    assert excess(h.values(), u0) == 0.0


def mol_reference(a, b, u0, x, t, boundary):
    """u_t = a u_xx + b(x) u_x by central differences on the nodes x (mirror ends, periodic
    with period len(x)·dx, or the linear policy's ghosts 2.5 v0 - 2 v1 + 0.5 v2), integrated by
    Radau to rtol 1e-9: on 801 nodes within about 1e-5 of the solution, well below the errors
    checked."""
    m, h = len(x), x[1] - x[0]
    off = np.ones(m - 1)
    D2 = diags([off, -2 * np.ones(m), off], [-1, 0, 1]).tolil()
    D1 = diags([-off, off], [-1, 1]).tolil()
    if boundary == "periodic":
        D2[0, m - 1] = D2[m - 1, 0] = 1.0
        D1[0, m - 1], D1[m - 1, 0] = -1.0, 1.0
    elif boundary == "linear":
        for end, in1, in2, sign in ((0, 1, 2, -1.0), (m - 1, m - 2, m - 3, 1.0)):
            for j, w in ((end, 2.5), (in1, -2.0), (in2, 0.5)):
                D2[end, j] += w
                D1[end, j] += sign * w
    else:
        D2[0, 1] = D2[m - 1, m - 2] = 2.0
        D1[0, 1] = D1[m - 1, m - 2] = 0.0
    L = (a / h**2) * D2.tocsr() + diags(b(x)) @ (D1.tocsr() / (2 * h))
    sol = solve_ivp(lambda s, u: L @ u, (0.0, t), u0(x), method="Radau", jac=L, rtol=1e-9, atol=1e-12)
    return sol.y[:, -1]


# (drift, u0, boundary, least ratio of errors per 4-fold steps, bound at 640 steps): a drift
# with zeros of both kinds, one without a zero, and one whose zero lies inside under linear
# (no data enter; the diffusion's taps held at the edges: 1.29e-2, 4.6e-3, 1.4e-3, 5.9e-4 at
# 40 to 2560 steps; read on the edges' lines the error would fall only to 9.4e-3, 6.8e-3,
# 3.9e-3, 2.9e-3).
ACCURACY_CASES = {
    "zeros, reflect": (lambda x: 0.5 * np.sin(3 * np.pi * x + 0.3), lambda x: np.cos(np.pi * x), "reflect",
                       3.5, 1.0e-3),
    "no zero, periodic": (lambda x: 0.3 + 0.2 * np.sin(2 * np.pi * x), lambda x: np.exp(np.sin(2 * np.pi * x)),
                          "periodic", 3.5, 1.0e-3),
    "zero, linear": (lambda x: 0.5 - x, lambda x: np.cos(np.pi * x) + x, "linear", 2.5, 2.0e-3),
}


@pytest.mark.parametrize("case", list(ACCURACY_CASES))
def test_error_falls_with_the_step(case):
    """A = 0.1 I, drift along x, 101 x 5 nodes, t = 1, against the reference on 801 (800)
    nodes.  Measured 9.2e-3, 2.4e-3, 5.5e-4 (zeros) and 7.7e-3, 1.9e-3, 5.2e-4 (no zero) at
    40, 160, 640 steps, first order in tau; under linear 1.29e-2, 4.6e-3, 1.4e-3."""
    b, u0, boundary, ratio, bound = ACCURACY_CASES[case]
    n, ny, a = 101, 5, 0.1
    periodic = boundary == "periodic"
    # Periodic: the period is n·dx, here 1.
    xmax = (n - 1) / n if periodic else 1.0
    x = np.linspace(0.0, xmax, n)
    xf = np.arange(800) / 800 if periodic else np.linspace(0.0, 1.0, 801)
    ref = np.interp(x, xf, mol_reference(a, b, u0, xf, 1.0, boundary), period=1.0 if periodic else None)
    bv = np.stack([flat(np.repeat(b(x)[:, None], ny, axis=1)), np.zeros(n * ny)], axis=1).ravel()
    errors = []
    for steps in (40, 160, 640):
        h = AnisotropicShiftND2(n, ny, 0.0, xmax, 0.0, 1.0, np.tile([a, 0.0, 0.0, a], n * ny), b_values=bv,
                                boundary=boundary)
        h.set_state(np.repeat(u0(x)[:, None], ny, axis=1))
        h.evolve(1.0, steps)
        errors.append(np.abs(h.values_2d()[:, ny // 2] - ref).max())
    assert errors[0] / errors[1] > ratio and errors[1] / errors[2] > ratio, errors
    assert errors[2] <= bound, errors


def shear_error(D, n, a, beta0, beta1, t, steps=100):
    """max error of the linear boundary's run under the shear b = (0, beta0 + beta1 x(, 0)),
    A = a I, u0 = cos pi x + 0.5 x y, against the exact solution e^(-a pi^2 t) cos pi x + 0.5 x y
    + 0.5 x beta(x) t + 0.5 a beta1 t^2 (straight in y, so the edges' lines continue it
    exactly; at the x edges it is flat)."""
    shape = (n, n) if D == 2 else (n, n, 5)
    X = grid_coords(shape)
    drift = [lambda x, y, *z: 0 * x, lambda x, y, *z: beta0 + beta1 * x, lambda x, y, z: 0 * z][:D]
    h = make(shape, a * np.eye(D), drift, "linear")
    h.set_state(flat(np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1]))
    h.evolve(t, steps)
    beta = beta0 + beta1 * X[0]
    exact = (np.exp(-a * np.pi**2 * t) * np.cos(np.pi * X[0]) + 0.5 * X[0] * X[1] + 0.5 * X[0] * beta * t
             + 0.5 * a * beta1 * t**2)
    return np.abs(h.values() - flat(exact)).max()


@pytest.mark.parametrize("D, n, steps", [(2, 17, 100), (3, 9, 20)])
def test_linear_boundary_takes_shears_with_the_constant_drifts_error(D, n, steps):
    """Data entering at y = 1 by the line beside a y-drift that varies along x only, A = 1e-4 I,
    t = 1 (in 100 steps in 2-D, 20 in 3-D): every shear is taken.  Against the exact solution, whose cosine decays at
    the flat x edges by a pi^2 t = 9.9e-4 while the far-field problem's edge value stays, the
    held edge is off by that decay (measured 9.9e-4 on 17^2), the constant drift, reading the
    edge's line, by half of it (5.1e-4); a spread of 1e-12 too small to move the feet steps as
    the constant drift."""
    a = 1e-4
    decay = a * np.pi**2
    const = shear_error(D, n, a, 1.0, 0.0, 1.0, steps)
    assert const <= 0.55 * decay, const
    for beta1 in (1e-12, 1e-6, 0.2):
        beta0 = 0.5 if beta1 == 0.2 else 1.0
        assert shear_error(D, n, a, beta0, beta1, 1.0, steps) <= 1.01 * decay, (beta1, const)
