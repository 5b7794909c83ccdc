"""AnisotropicShiftND2 and AnisotropicShiftND3: the step against an independent numpy model,
exactness on linear and quadratic states, the ignored upper triangle, overflow, the argument
checks in their order, the state forms and the borrow held by evolve."""
import threading

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from ctrl_c import assert_prompt_interrupt
from quorvane import AnisotropicShiftND2, AnisotropicShiftND3, QuorvaneError
from shift_model import flat_to_grid, grid_to_flat, step

BOUNDARIES = ["reflect", "zero", "periodic", "linear"]


def random_spd(rng, shape, D):
    M = rng.uniform(-0.4, 0.4, shape + (D, D))
    return M @ np.swapaxes(M, -1, -2) + 0.3 * np.eye(D)


def a_values_2d(A):
    """(a11, a12, a21, a22) per node, x fastest."""
    nx, ny = A.shape[:2]
    return np.stack([A[..., 0, 0], A[..., 0, 1], A[..., 1, 0], A[..., 1, 1]], axis=-1).transpose(1, 0, 2).ravel()


def node_major(arr, m):
    """[i, j, (k,) m] -> flat, node index x fastest, m values per node."""
    D = arr.ndim - 1
    return np.transpose(arr, tuple(reversed(range(D))) + (D,)).ravel()


def along_own_axis(r, shape, D):
    """-1 to 1 along axis r, shaped to broadcast over a drift component on a grid of `shape`."""
    s = [1] * D
    s[r] = shape[r]
    return np.linspace(-1.0, 1.0, shape[r]).reshape(s)


def drift_for(boundary, b):
    """b, under linear made to point into the grid at both ends of each line along its own axis:
    |b| at the line's first node times a factor falling from 1 to -1 along that axis (linear along
    the line, so that its characteristics are those of the straight drift the class interpolates);
    a drift that differs between nodes may take no data in by the linear boundary's line."""
    if boundary == "linear":
        D = b.ndim - 1
        for r in range(D):
            first = np.abs(np.take(b[..., r], [0], axis=r))
            b[..., r] = -first * along_own_axis(r, b.shape[:-1], D)
    return b


def entering_drift(rng, shape):
    """A drift of one sign along each line of its own axis, the sign drawn per line, so that data
    enter by the linear boundary's line at one end of every line: 0.5 times that sign plus up to
    0.05 times a slope along the line drawn per line, so that no node's window shrinks to the
    drift's zeros."""
    D = len(shape)
    b = np.zeros(shape + (D,))
    for r in range(D):
        line_shape = list(shape)
        line_shape[r] = 1
        sign = np.where(rng.uniform(size=line_shape) < 0.5, -1.0, 1.0)
        b[..., r] = 0.5 * sign + 0.05 * rng.uniform(-1.0, 1.0, line_shape) * along_own_axis(r, shape, D)
    return b


def characteristic_feet(b, los, his, tau):
    """The local coordinate, per node and axis d, of the foot after tau of the characteristic
    X' = b_d(X) along the node's line, its drift linear along the line (drift_for, entering_drift:
    the class's cubic of its node values and their end lines is that line), integrated by scipy."""
    D = b.ndim - 1
    feet = np.empty(b.shape)
    for idx in np.ndindex(b.shape[:-1]):
        for d in range(D):
            n = b.shape[d]
            h = (his[d] - los[d]) / (n - 1)
            line = b[idx[:d] + (slice(None),) + idx[d + 1:]][:, d]
            slope, first = (line[-1] - line[0]) / ((n - 1) * h), line[0]
            sol = solve_ivp(lambda s, y: first + slope * y, (0.0, tau), [idx[d] * h], method="DOP853",
                            rtol=1e-13, atol=1e-15)
            feet[idx + (d,)] = sol.y[0, -1]
    return feet


def reaction_for(rng, shape, entering):
    """A reaction drawn per node; where data enter, one value (a reaction that varies at an end
    where data enter takes the far-field value there, test_linear_far_field_nd.py)."""
    return np.full(shape, rng.uniform(-1.0, 1.0)) if entering else rng.uniform(-1.0, 1.0, shape)


def make2(boundary, rng, nx=7, ny=6, bounds=(0.0, 1.0, -0.5, 0.7), entering=False):
    A = random_spd(rng, (nx, ny), 2)
    b = rng.uniform(-0.5, 0.5, (nx, ny, 2))
    b = entering_drift(rng, (nx, ny)) if entering else drift_for(boundary, b)
    c = reaction_for(rng, (nx, ny), entering)
    h = AnisotropicShiftND2(nx, ny, *bounds, a_values_2d(A), b_values=node_major(b, 2),
                            c_values=grid_to_flat(c), boundary=boundary)
    return h, A, b, c


def make3(boundary, rng, shape=(5, 6, 5), bounds=(0.0, 1.0, -0.5, 0.7, 1.0, 2.0), entering=False):
    A = random_spd(rng, shape, 3)
    b = rng.uniform(-0.5, 0.5, shape + (3,))
    b = entering_drift(rng, shape) if entering else drift_for(boundary, b)
    c = reaction_for(rng, shape, entering)
    h = AnisotropicShiftND3(*shape, *bounds, node_major(A.reshape(shape + (9,)), 9),
                            b_values=node_major(b, 3), c_values=grid_to_flat(c), boundary=boundary)
    return h, A, b, c


# ---- the step against the model --------------------------------------------------------------


def tolerance(boundary, b, los, his, tau, u):
    """Elsewhere than under linear the foot is x + tau b and the model's sums are the class's
    reordered: rounding near 1e-15.  Under linear the drift varies along its own lines and the
    class's transport takes the characteristic's foot there, the model scipy's.  The class's foot
    is a classical Runge-Kutta step (tau times the drift's slope within 0.1: one substep), which
    for the straight drift b0 + a x misses the exact map x -> (x + b0/a) e^(a tau) - b0/a by the
    series' remainder, at most (|a| tau)^5/120 e^(|a| tau) |x + b0/a|; the sample moves by that
    many cells times its slope, which on random data reaches 25 times their largest difference
    per cell (a ten-node Lagrange window's derivative, the end line's weights beyond an edge:
    measured 7.5 at tau = 0.3)."""
    if boundary != "linear":
        return 1e-12
    D = b.ndim - 1
    worst = 0.0
    for d in range(D):
        n = b.shape[d]
        h = (his[d] - los[d]) / (n - 1)
        lines = np.moveaxis(b[..., d], d, -1)
        a = (lines[..., -1] - lines[..., 0]) / ((n - 1) * h)
        z = np.abs(a) * tau
        x = np.arange(n) * h
        reach = np.abs(x * a[..., None] + lines[..., :1])  # |a x + b0| = |a| |x + b0/a|
        worst = max(worst, float(np.max(z[..., None] ** 4 / 120 * np.exp(z[..., None]) * tau * reach / h)))
    return 1e-12 + 25.0 * worst * max(np.abs(np.diff(u, axis=d)).max() for d in range(D))


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_two_steps_in_2d_match_the_model(boundary):
    rng = np.random.default_rng(1)
    h, A, b, c = make2(boundary, rng)
    u = rng.uniform(-1.0, 1.0, (7, 6))
    h.set_state(u)
    h.evolve(0.02, 2)
    los, his = (0.0, -0.5), (1.0, 0.7)
    feet = characteristic_feet(b, los, his, 0.01) if boundary == "linear" else None
    expect = step(step(u, los, his, boundary, A, b, c, 0.01, feet), los, his, boundary, A, b, c, 0.01, feet)
    np.testing.assert_allclose(h.values_2d(), expect, rtol=0, atol=2 * tolerance(boundary, b, los, his, 0.01, u))


@pytest.mark.parametrize("boundary", BOUNDARIES)
def test_one_step_in_3d_matches_the_model(boundary):
    rng = np.random.default_rng(2)
    h, A, b, c = make3(boundary, rng)
    u = rng.uniform(-1.0, 1.0, (5, 6, 5))
    h.set_state(grid_to_flat(u))
    h.evolve(0.015, 1)
    los, his = (0.0, -0.5, 1.0), (1.0, 0.7, 2.0)
    feet = characteristic_feet(b, los, his, 0.015) if boundary == "linear" else None
    expect = step(u, los, his, boundary, A, b, c, 0.015, feet)
    np.testing.assert_allclose(flat_to_grid(h.values(), (5, 6, 5)), expect, rtol=0,
                               atol=tolerance(boundary, b, los, his, 0.015, u))


@pytest.mark.parametrize("D, tau", [(2, 0.02), (2, 0.3), (3, 0.2)], ids=["2-D, tau 0.02", "2-D, tau 0.3", "3-D"])
def test_linear_step_with_data_entering_matches_the_model(D, tau):
    """Under linear with a drift that points out of the grid at ends of some lines (data enter
    there): beside those ends each axis's diffusion line reads the edge's line in the part the
    transport carries in (at tau = 0.3 the whole part at most ends), and is held in the rest."""
    rng = np.random.default_rng(11 + D)
    h, A, b, c = (make2 if D == 2 else make3)("linear", rng, entering=True)
    shape = (7, 6) if D == 2 else (5, 6, 5)
    los, his = ((0.0, -0.5), (1.0, 0.7)) if D == 2 else ((0.0, -0.5, 1.0), (1.0, 0.7, 2.0))
    u = rng.uniform(-1.0, 1.0, shape)
    h.set_state(grid_to_flat(u))
    h.evolve(tau, 1)
    expect = step(u, los, his, "linear", A, b, c, tau, characteristic_feet(b, los, his, tau))
    # The lines read beyond the edges carry weights up to 1 + 1.5 delta: rounding near 1e-14.
    np.testing.assert_allclose(flat_to_grid(h.values(), shape), expect, rtol=0,
                               atol=tolerance("linear", b, los, his, tau, u))


def test_entries_above_the_diagonal_change_nothing():
    rng = np.random.default_rng(3)
    A = random_spd(rng, (6, 6), 2)
    garbage = A.copy()
    garbage[..., 0, 1] = rng.uniform(-50, 50, (6, 6))
    u = rng.uniform(size=36)
    out = []
    for T in (A, garbage):
        h = AnisotropicShiftND2(6, 6, 0, 1, 0, 1, a_values_2d(T), boundary="periodic")
        h.set_state(u)
        h.evolve(0.05, 3)
        out.append(h.values())
    assert out[0].tobytes() == out[1].tobytes()
    A3 = random_spd(rng, (5, 5, 5), 3)
    g3 = A3.copy()
    for r, col in [(0, 1), (0, 2), (1, 2)]:
        g3[..., r, col] = rng.uniform(-50, 50, (5, 5, 5))
    out = []
    for T in (A3, g3):
        h = AnisotropicShiftND3(5, 5, 5, 0, 1, 0, 1, 0, 1, node_major(T.reshape(5, 5, 5, 9), 9))
        h.set_state(np.arange(125.0))
        h.evolve(0.01, 2)
        out.append(h.values())
    assert out[0].tobytes() == out[1].tobytes()


# ---- analytic checks ---------------------------------------------------------------------------


@pytest.mark.parametrize("D", [2, 3])
def test_linear_states_move_exactly_under_the_linear_boundary(D):
    """u = g.x + k: each step maps u to e^{c tau} u(x + tau b) (Catmull-Rom and the edge
    extrapolation reproduce linear functions, the rule integrates them exactly)."""
    shape = (6, 5, 5)[:D]
    lo, hi = np.array([0.0, -1.0, 2.0][:D]), np.array([1.0, 1.0, 3.0][:D])
    rng = np.random.default_rng(4)
    A = random_spd(rng, shape, D)
    bvec, c, t = np.array([0.7, -1.1, 0.4][:D]), -0.3, 0.4
    g = np.array([1.5, -0.5, 2.0][:D])
    axes = np.meshgrid(*[np.linspace(lo[d], hi[d], shape[d]) for d in range(D)], indexing="ij")
    X = np.stack(axes, axis=-1)
    u = X @ g + 0.25
    b = np.broadcast_to(bvec, shape + (D,))
    args = [*shape, *np.ravel(np.column_stack([lo, hi]))]
    if D == 2:
        h = AnisotropicShiftND2(*args, a_values_2d(A), b_values=node_major(b, 2),
                                c_values=np.full(np.prod(shape), c), boundary="linear")
    else:
        h = AnisotropicShiftND3(*args, node_major(A.reshape(shape + (9,)), 9), b_values=node_major(b, 3),
                                c_values=np.full(np.prod(shape), c), boundary="linear")
    h.set_state(grid_to_flat(u))
    h.evolve(t, 8)
    expect = np.exp(c * t) * ((X + t * bvec) @ g + 0.25)
    np.testing.assert_allclose(flat_to_grid(h.values(), shape), expect, rtol=0, atol=1e-12)


def test_one_step_is_exact_on_quadratics_away_from_the_edges():
    """u = x^T Q x: F(tau)u = e^{c tau} (u(x + tau b) + 2 tau tr(Q A)) while every tap lies
    inside the grid and every transported value it reads is exact (the transport sample is
    linear in the end cells and of degree >= 3 elsewhere)."""
    n = 21
    rng = np.random.default_rng(5)
    A = random_spd(rng, (n, n), 2) * 0.5
    Q = np.array([[1.0, 0.3], [0.3, -0.6]])
    bvec, c, tau = np.array([0.5, -0.25]), 0.7, 1e-3
    x = np.linspace(0.0, 1.0, n)
    X = np.stack(np.meshgrid(x, x, indexing="ij"), axis=-1)
    u = np.einsum("...i,ij,...j->...", X, Q, X)
    h = AnisotropicShiftND2(n, n, 0, 1, 0, 1, a_values_2d(A), b_values=node_major(np.broadcast_to(bvec, (n, n, 2)), 2),
                            c_values=np.full(n * n, c), boundary="zero")
    h.set_state(u)
    h.evolve(tau, 1)
    Y = X + tau * bvec
    expect = np.exp(c * tau) * (np.einsum("...i,ij,...j->...", Y, Q, Y) + 2 * tau * np.einsum("ij,...ji->...", Q, A))
    # Samples reach 2*sqrt(tau)*2.02*|L| < 0.12 from the node: 3 cells and the tap beyond, so
    # nodes from 6 on read transported nodes from 2 on, whose feet lie beyond the end cells.
    inner = slice(6, n - 6)
    np.testing.assert_allclose(h.values_2d()[inner, inner], expect[inner, inner], rtol=0, atol=1e-13)


@pytest.mark.parametrize("boundary", ["reflect", "periodic", "linear"])
@pytest.mark.parametrize("D", [2, 3])
def test_constants_are_kept(boundary, D):
    rng = np.random.default_rng(6)
    h = (make2 if D == 2 else make3)(boundary, rng)[0]
    # Drift and reaction off: only the diffusion acts.
    if D == 2:
        h = AnisotropicShiftND2(7, 6, 0, 1, 0, 1, a_values_2d(random_spd(rng, (7, 6), 2)), boundary=boundary)
    else:
        A = random_spd(rng, (5, 6, 5), 3)
        h = AnisotropicShiftND3(5, 6, 5, 0, 1, 0, 1, 0, 1, node_major(A.reshape(5, 6, 5, 9), 9), boundary=boundary)
    h.set_state(np.full(len(h), 2.5))
    h.evolve(0.3, 5)
    np.testing.assert_allclose(h.values(), 2.5, rtol=1e-14)


def test_fresh_instances_hold_zeros_and_t0_keeps_the_state():
    h = AnisotropicShiftND2(5, 5, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 25))
    np.testing.assert_array_equal(h.values(), np.zeros(25))
    h.evolve(1.0, 3)
    np.testing.assert_array_equal(h.values(), np.zeros(25))
    u = np.random.default_rng(7).uniform(size=25)
    h.set_state(u)
    h.evolve(0.0)
    np.testing.assert_array_equal(h.values(), u)


@pytest.mark.parametrize("boundary", ["reflect", "linear"])
@pytest.mark.parametrize("D", [2, 3])
def test_a_step_that_moves_nothing_returns_the_data(D, boundary):
    # Steps of 0, 1e-300 and subnormal sizes move no sample, foot or reaction factor by 2^-54 of a
    # cell: the data come back bit for bit (beside a drift that varies and enters, a reaction, a
    # random tensor), and a run of such steps costs a copy a step, where computed their products
    # would run through subnormal arithmetic.  Computed, such a step changes the values by rounding
    # under reflect (the quadrature's weights sum to 1 to rounding only).
    rng = np.random.default_rng(20 + D)
    h = (make2 if D == 2 else make3)(boundary, rng, entering=boundary == "linear")[0]
    u = rng.uniform(-1.0, 1.0, len(h))
    for t, steps in ((0.0, 3), (3e-300, 3), (1e-310, 2), (5e-324, 1)):
        h.set_state(u)
        h.evolve(t, steps)
        np.testing.assert_array_equal(h.values(), u, err_msg=str(t))


def test_overflow_fails_and_keeps_the_state():
    """e^{c t} beyond the double range: the result would hold inf."""
    h = AnisotropicShiftND2(5, 5, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 25), c_values=np.full(25, 800.0))
    h.set_state(np.ones(25))
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): inf$"):
        h.evolve(1.0, 1)
    np.testing.assert_array_equal(h.values(), np.ones(25))
    h3 = AnisotropicShiftND3(5, 5, 5, 0, 1, 0, 1, 0, 1, np.tile(np.eye(3).ravel(), 125))
    h3.set_state(np.full(125, -1e308))
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): -inf$"):
        h3.evolve(0.1, 1)  # the quadrature sum reaches pi^(3/2) * -1e308 before the normalisation
    np.testing.assert_array_equal(h3.values(), np.full(125, -1e308))


# ---- argument checks --------------------------------------------------------------------------

I2 = np.tile([1.0, 0.0, 0.0, 1.0], 30)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(boundary="Sideways", a_values=[1.0]),
         r'^\[OutOfDomain\] unknown boundary policy "sideways"; valid options are: "reflect", "periodic", '
         r'"zero", "linear"$'),
        (dict(a_values="abc"), r"^\[GridMismatch\] a_values must be a numpy.ndarray\[float64\] or a sequence of 120 "
                               r"floats \(it takes 4 per node, 120 for the grid's 5 x 6 = 30 nodes\); got str$"),
        (dict(a_values=I2[:-1]), r"^\[GridMismatch\] a_values has 119 values; it takes 4 per node, 120 for the grid's 5 x 6 = 30 nodes$"),
        (dict(a_values=np.where(np.arange(120) == 7, np.nan, I2)), r"^\[NanInf\] a_values contains NaN or Inf$"),
        (dict(b_values=np.zeros(59)), r"^\[GridMismatch\] b_values has 59 values; it takes 2 per node, 60 for the grid's 5 x 6 = 30 nodes$"),
        (dict(b_values=[[0.0]] * 60), r"^\[GridMismatch\] b_values must be a numpy.ndarray\[float64\] or a sequence of "
                                      r"60 floats \(it takes 2 per node, 60 for the grid's 5 x 6 = 30 nodes\)$"),
        (dict(c_values=np.full(30, np.inf)), r"^\[NanInf\] c_values contains NaN or Inf$"),
        (dict(c_values=np.zeros(31), xmin=np.nan), r"^\[GridMismatch\] c_values has 31 values; the grid has 5 x 6 = 30 nodes$"),
        (dict(xmin=np.nan), r"^\[NanInf\] xmin must be finite: NaN$"),
        (dict(ymax=-np.inf), r"^\[NanInf\] xmax must be finite: -inf$"),
        (dict(ymin=2.0), r"^\[GridMismatch\] xmin must be < xmax$"),
        (dict(nx=3, ny=10), r"^\[GridMismatch\] nx = 3; every axis needs at least 4 nodes$"),
        (dict(nx=4, ny=6, a_values=np.tile([1.0, 0, 0, 1.0], 24)),
         r"^\[GridMismatch\] the grid has 4 x 6 = 24 nodes; the step needs at least 25$"),
        (dict(a_values=np.tile([1.0, 0.0, 2.0, 1.0], 30)),
         r"^\[GridMismatch\] the diffusion tensor A is not SPD at node \(i, j\) = \(0, 0\), \(x, y\) = \(0, 0\); "
         r"pure transport needs a small SPD A, e.g. 1e-12·I$"),
        (dict(a_values=np.tile([1.0, 0.0, 1e200, 1.0], 30)),
         r"^\[NanInf\] the diffusion tensor A is not SPD at node \(i, j\) = \(0, 0\), \(x, y\) = \(0, 0\): "
         r"Cholesky pivot -inf$"),
    ],
)
def test_constructor_checks_in_order(kwargs, message):
    args = dict(nx=5, ny=6, xmin=0.0, xmax=1.0, ymin=0.0, ymax=1.0, a_values=I2)
    args.update(kwargs)
    with pytest.raises(QuorvaneError, match=message):
        AnisotropicShiftND2(**args)


def test_grid_sizes_at_the_limits():
    AnisotropicShiftND2(5, 5, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 25))
    AnisotropicShiftND2(4, 7, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 28))
    eye = np.eye(3).ravel()
    AnisotropicShiftND3(4, 4, 8, 0, 1, 0, 1, 0, 1, np.tile(eye, 128))
    with pytest.raises(QuorvaneError,
                       match=r"^\[GridMismatch\] the grid has 4 x 4 x 7 = 112 nodes; the step needs at least 125$"):
        AnisotropicShiftND3(4, 4, 7, 0, 1, 0, 1, 0, 1, np.tile(eye, 112))


def test_lengths_are_exact_products():
    """nx*ny*4 beyond 64 bits is computed exactly, never reduced, and named to 17 significant
    digits (2**66 = 73786976294838206464, 9 * 2**72 = 42501298345826806923264)."""
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] a_values has 4 values; it takes 4 per node, "
                                            r"7\.3786976294838206e19 for the grid's 4294967296 x 4294967296 = "
                                            r"1\.8446744073709552e19 nodes$"):
        AnisotropicShiftND2(2**32, 2**32, 0, 1, 0, 1, [1.0, 0, 0, 1])
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] a_values has 1 value; it takes 9 per node, "
                                            r"4\.2501298345826807e22 for the grid's 16777216 x 16777216 x 16777216 = "
                                            r"4\.7223664828696452e21 nodes$"):
        AnisotropicShiftND3(2**24, 2**24, 2**24, 0, 1, 0, 1, 0, 1, [1.0])


# ---- coefficients in the shape of the nodes --------------------------------------------------

def shaped_and_flat(D, rng):
    """Coefficients of a grid of 7 x 6 (or 5 x 6 x 7) nodes in float32-exact values (the tensors
    with their lower triangle SPD): the flat interleaved arrays (a node's values together, nodes
    x fastest, built by the model's own reshuffles) and the node-shaped arrays they come from."""
    shape = (7, 6) if D == 2 else (5, 6, 7)
    A = random_spd(rng, shape, D).astype(np.float32).astype(float)
    # The entries above the diagonal are not read: values there that differ from those below
    # show a tensor read transposed.
    upper = np.triu_indices(D, 1)
    A[(...,) + upper] = rng.uniform(5.0, 9.0, shape + (len(upper[0]),)).astype(np.float32)
    b = rng.uniform(-0.5, 0.5, shape + (D,)).astype(np.float32).astype(float)
    c = rng.uniform(-1.0, 1.0, shape).astype(np.float32).astype(float)
    flat = dict(a_values=node_major(A.reshape(shape + (D * D,)), D * D), b_values=node_major(b, D),
                c_values=grid_to_flat(c))
    return shape, A, b, c, flat


def evolved(cls, shape, bounds, u, **coefficients):
    h = cls(*shape, *bounds, **coefficients)
    h.set_state(u)
    h.evolve(0.01, 2)
    return h.values()


@pytest.mark.parametrize("D", [2, 3])
def test_coefficients_in_the_shape_of_the_nodes_are_the_flat_ones(D):
    # The same coefficients flat (interleaved per node) and by index in the nodes' shape, in
    # every memory order and real dtype: the steps give the same bits.
    rng = np.random.default_rng(12)
    shape, A, b, c, flat = shaped_and_flat(D, rng)
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    bounds = (0.0, 1.0, -0.5, 0.7, 1.0, 2.0)[:2 * D]
    u = rng.uniform(-1.0, 1.0, shape)
    reference = evolved(cls, shape, bounds, u, **flat)
    forms = {
        "per-node vectors": dict(a_values=A.reshape(shape + (D * D,)), b_values=b, c_values=c),
        "per-node matrices": dict(a_values=A, b_values=b, c_values=c),
        "fortran": dict(a_values=np.asfortranarray(A), b_values=np.asfortranarray(b), c_values=np.asfortranarray(c)),
        "float32": dict(a_values=A.astype(np.float32), b_values=b.astype(np.float32), c_values=c.astype(np.float32)),
        "strided": dict(a_values=np.repeat(A, 2, axis=0)[::2], b_values=np.repeat(b, 2, axis=-1)[..., ::2],
                        c_values=c),
        "mixed with flat": dict(a_values=flat["a_values"], b_values=b, c_values=flat["c_values"]),
    }
    for name, coefficients in forms.items():
        np.testing.assert_array_equal(evolved(cls, shape, bounds, u, **coefficients), reference, err_msg=name)


@pytest.mark.parametrize(
    "D, name, bad, message",
    [
        (2, "a_values", lambda A, b, c: np.moveaxis(A.reshape(7, 6, 4), -1, 0),
         r"a_values has shape \(4, 7, 6\), expected \(7, 6, 4\) or \(7, 6, 2, 2\) or flat length 168"),
        (2, "a_values", lambda A, b, c: np.swapaxes(A.reshape(7, 6, 4), 0, 1),
         r"a_values has shape \(6, 7, 4\), expected \(7, 6, 4\) or \(7, 6, 2, 2\) or flat length 168"),
        (2, "a_values", lambda A, b, c: A.reshape(42, 4),
         r"a_values has shape \(42, 4\), expected \(7, 6, 4\) or \(7, 6, 2, 2\) or flat length 168"),
        (2, "b_values", lambda A, b, c: np.moveaxis(b, -1, 0),
         r"b_values has shape \(2, 7, 6\), expected \(7, 6, 2\) or flat length 84"),
        (2, "b_values", lambda A, b, c: np.swapaxes(b, 0, 1),
         r"b_values has shape \(6, 7, 2\), expected \(7, 6, 2\) or flat length 84"),
        (2, "c_values", lambda A, b, c: c.T, r"c_values has shape \(6, 7\), expected \(7, 6\) or flat length 42"),
        (3, "a_values", lambda A, b, c: np.moveaxis(A.reshape(5, 6, 7, 9), -1, 0),
         r"a_values has shape \(9, 5, 6, 7\), expected \(5, 6, 7, 9\) or \(5, 6, 7, 3, 3\) or flat length 1890"),
        (3, "b_values", lambda A, b, c: np.transpose(b, (2, 1, 0, 3)),
         r"b_values has shape \(7, 6, 5, 3\), expected \(5, 6, 7, 3\) or flat length 630"),
    ],
    ids=["a-stacked", "a-swapped", "a-node-rows", "b-stacked", "b-swapped", "c-transposed", "3d-a-stacked",
         "3d-b-reversed"],
)
def test_transposed_coefficient_shapes_are_refused_with_their_shape(D, name, bad, message):
    shape, A, b, c, flat = shaped_and_flat(D, np.random.default_rng(13))
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    flat[name] = bad(A, b, c)
    with pytest.raises(QuorvaneError, match="^\\[GridMismatch\\] " + message + "$"):
        cls(*shape, *(0.0, 1.0) * D, **flat)


@pytest.mark.parametrize(
    "cls, axes, node, where",
    [
        (AnisotropicShiftND2, (5, 6, 0, 1, 0, 2.5), (2, 3), "(i, j) = (2, 3), (x, y) = (0.5, 1.5)"),
        (AnisotropicShiftND3, (5, 6, 7, 0, 1, 0, 2.5, -1.5, 1.5), (1, 2, 2),
         "(i, j, k) = (1, 2, 2), (x, y, z) = (0.25, 1, -0.5)"),
    ],
    ids=["2d", "3d"],
)
def test_a_zero_tensor_is_refused_at_its_node_and_a_small_spd_one_passes(cls, axes, node, where):
    D = len(node)
    extents = axes[:D]
    flat = np.ravel_multi_index(node, extents, order="F")  # x fastest
    a = np.tile(np.eye(D).ravel(), (int(np.prod(extents)), 1))
    a[flat] = 0.0  # pure transport at one node
    message = ("[GridMismatch] the diffusion tensor A is not SPD at node " + where +
               "; pure transport needs a small SPD A, e.g. 1e-12\u00b7I")
    with pytest.raises(QuorvaneError) as info:
        cls(*axes, a.ravel())
    assert str(info.value) == message
    # The advice holds: a tensor of 1e-12 I in place of 0 is taken.
    a[flat] = 1e-12 * np.eye(D).ravel()
    h = cls(*axes, a.ravel())
    h.set_state(np.ones(int(np.prod(extents))))
    h.evolve(0.1, 2)
    assert np.all(np.isfinite(h.values()))


def test_3d_not_spd_reports_a_nan_pivot():
    a = np.tile([1e-300, 0, 1e300, 0, 1, 0.5, 1e300, 0.5, 1], 125)  # row-major per node
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the diffusion tensor A is not SPD at node \(i, j, k\) = "
                                            r"\(0, 0, 0\), \(x, y, z\) = \(0, 0, 0\): Cholesky pivot NaN$"):
        AnisotropicShiftND3(5, 5, 5, 0, 1, 0, 1, 0, 1, a)


# ---- state forms and methods --------------------------------------------------------------------


def test_set_state_forms():
    h = AnisotropicShiftND2(5, 6, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 30))
    U = np.random.default_rng(8).uniform(size=(5, 6))
    h.set_state(U)
    from_2d = h.values()
    np.testing.assert_array_equal(from_2d, U.ravel(order="F"))
    np.testing.assert_array_equal(h.values_2d(), U)
    np.testing.assert_array_equal(h.values_2d(), h.values().reshape((5, 6), order="F"))
    h.set_state(np.asfortranarray(U))
    np.testing.assert_array_equal(h.values(), from_2d)
    big = np.zeros((10, 12))
    big[::2, ::2] = U
    h.set_state(big[::2, ::2])  # any strides
    np.testing.assert_array_equal(h.values(), from_2d)
    h.set_state(list(U.ravel(order="F")))
    np.testing.assert_array_equal(h.values(), from_2d)
    h.set_state(U.ravel())  # C order: the axes are swapped
    np.testing.assert_array_equal(h.values_2d(), U.ravel().reshape((5, 6), order="F"))


U0_TAKES = (r"\[GridMismatch\] u0 must be a numpy.ndarray\[float64\] or a sequence of 30 floats \(the grid has 5 x 6 = "
            r"30 nodes\)")


@pytest.mark.parametrize(
    "u0, message",
    [
        (np.zeros((6, 5)), r"^\[GridMismatch\] u0 has shape \(6, 5\), expected \(5, 6\) or flat length 30$"),
        (np.where(np.eye(5, 6) > 0, np.nan, 0.0), r"^\[NanInf\] u0 contains NaN or Inf$"),
        (np.zeros(29), r"^\[GridMismatch\] u0 has 29 values; the grid has 5 x 6 = 30 nodes$"),
        (np.full((5, 6), "x"), rf"^{U0_TAKES}$"),
        ("x" * 30, rf"^{U0_TAKES}; got str$"),
        (np.full(30, np.inf), r"^\[NanInf\] u0 contains NaN or Inf$"),
    ],
)
def test_set_state_refusals_keep_the_state(u0, message):
    h = AnisotropicShiftND2(5, 6, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 30))
    h.set_state(np.arange(30.0))
    with pytest.raises(QuorvaneError, match=message):
        h.set_state(u0)
    np.testing.assert_array_equal(h.values(), np.arange(30.0))


@pytest.mark.parametrize(
    "t, n_steps, message",
    [
        (1.0, 0, r"^\[OutOfDomain\] n_steps must be >= 1$"),
        (-1.0, 0, r"^\[OutOfDomain\] n_steps must be >= 1$"),
        (-1.0, 1, r"^\[OutOfDomain\] t must be finite and >= 0$"),
        (np.nan, 1, r"^\[OutOfDomain\] t must be finite and >= 0$"),
        (np.inf, None, r"^\[OutOfDomain\] t must be finite and >= 0$"),
    ],
)
@pytest.mark.parametrize("cls", ["2", "3"])
def test_evolve_checks(cls, t, n_steps, message):
    h = (AnisotropicShiftND2(5, 5, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 25)) if cls == "2" else
         AnisotropicShiftND3(5, 5, 5, 0, 1, 0, 1, 0, 1, np.tile(np.eye(3).ravel(), 125)))
    h.set_state(np.ones(len(h)))
    with pytest.raises(QuorvaneError, match=message):
        h.evolve(t) if n_steps is None else h.evolve(t, n_steps)
    np.testing.assert_array_equal(h.values(), np.ones(len(h)))
    h.evolve(-0.0, 1)  # accepted: a step of size zero keeps the state up to rounding
    np.testing.assert_allclose(h.values(), np.ones(len(h)), rtol=1e-14)


def test_repr_len_order_and_3d_flat_state():
    h = AnisotropicShiftND2(5, 6, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], 30))
    assert repr(h) == "AnisotropicShiftND2(nx=5, ny=6, order=1)"
    assert len(h) == 30 and h.order() == 1
    h3 = AnisotropicShiftND3(5, 6, 7, 0, 1, 0, 1, 0, 1, np.tile(np.eye(3).ravel(), 210))
    assert repr(h3) == "AnisotropicShiftND3(nx=5, ny=6, nz=7, order=1)"
    assert len(h3) == 210 and h3.order() == 1
    assert not hasattr(h3, "values_2d")
    with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] u0 has shape \(7, 6, 5\), expected \(5, 6, 7\)"):
        h3.set_state(np.zeros((7, 6, 5)))
    h3.set_state(np.arange(210.0).reshape((5, 6, 7), order="F"))  # read by index, axis 0 fastest
    np.testing.assert_array_equal(h3.values(), np.arange(210.0))
    h3.set_state(tuple(range(210)))
    np.testing.assert_array_equal(h3.values(), np.arange(210.0))


def test_a_second_thread_gets_the_borrow_error_during_evolve():
    n = 24
    h = AnisotropicShiftND3(n, n, n, 0, 1, 0, 1, 0, 1, np.tile(np.eye(3).ravel(), n**3))
    h.set_state(np.ones(n**3))
    errors = []
    worker = threading.Thread(target=lambda: errors.append(h.evolve(0.01, 10)))
    worker.start()
    while True:  # until the worker's evolve holds the instance
        try:
            h.values()
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        len(h)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        h.set_state(np.zeros(n**3))
    worker.join()
    assert errors == [None]
    np.testing.assert_allclose(h.values(), 1.0, rtol=1e-13)


def test_ctrl_c_stops_evolve_between_steps_and_keeps_the_state():
    n = 40
    h = AnisotropicShiftND2(n, n, 0, 1, 0, 1, np.tile([1.0, 0, 0, 1.0], n * n))
    u = np.random.default_rng(9).uniform(size=n * n)
    h.set_state(u)
    assert_prompt_interrupt(lambda: h.evolve(1.0, 10**7))  # many minutes when not interrupted
    np.testing.assert_array_equal(h.values(), u)
