"""Heat2DVarA and Heat3DVarA: the per-axis and per-line forms against compositions of 1-D
frozen-coefficient steps, the cosine-mode decay, and every check in its order."""
import numpy as np
import pytest

from grid_lines import TOL, lines
from quorvane import Heat2D, Heat2DVarA, Heat3D, Heat3DVarA, QuorvaneError

BOUNDARIES = ("reflect", "zero", "periodic", "linear")


def text(excinfo):
    return str(excinfo.value)


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("ny", [31, 32], ids=["sequential", "threaded"])
def test_per_axis_2d_is_the_tensor_product_of_frozen_coefficient_steps(boundary, ny):
    nx, tau, n = 9, 2e-3, 2
    rng = np.random.default_rng(ny)
    a_x, a_y = rng.uniform(0.5, 2.0, nx), rng.uniform(0.5, 2.0, ny)
    u0 = rng.uniform(-1.0, 1.0, nx * ny)
    got = Heat2DVarA(-1.0, 2.0, nx, 0.0, 1.5, ny, a_x, a_y, boundary=boundary).evolve(u0, tau, n)
    ref = lines(u0.reshape(ny, nx), 1, -1.0, 2.0, lambda _: a_x, n * tau, 2 * n, boundary)
    ref = lines(ref, 0, 0.0, 1.5, lambda _: a_y, n * tau, n, boundary)
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=TOL)


@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("shape", [(5, 6, 7), (32, 4, 8)], ids=["sequential", "threaded"])
def test_per_axis_3d_is_the_tensor_product_of_frozen_coefficient_steps(boundary, shape):
    nx, ny, nz = shape
    tau, n = 2e-3, 2
    rng = np.random.default_rng(nx)
    a = [rng.uniform(0.5, 2.0, m) for m in shape]
    u0 = rng.uniform(-1.0, 1.0, nx * ny * nz)
    got = Heat3DVarA(-1.0, 2.0, nx, 0.0, 1.5, ny, -0.5, 0.5, nz, *a, boundary=boundary).evolve(u0, tau, n)
    ref = lines(u0.reshape(nz, ny, nx), 2, -1.0, 2.0, lambda _: a[0], n * tau, 2 * n, boundary)
    ref = lines(ref, 1, 0.0, 1.5, lambda _: a[1], n * tau, 2 * n, boundary)
    ref = lines(ref, 0, -0.5, 0.5, lambda _: a[2], n * tau, n, boundary)
    np.testing.assert_allclose(got, ref.ravel(), rtol=0, atol=TOL)


# The forms a full-grid coefficient is given in, from a[j, i] at node (x_i, y_j): flat with x
# fastest, or an (nx, ny) array read by index in either memory order.
COEFFICIENT_FORMS = {
    "flat": lambda a: a.ravel(),
    "shaped-F": lambda a: a.T,
    "shaped-C": lambda a: np.ascontiguousarray(a.T),
}


@pytest.mark.parametrize("form", list(COEFFICIENT_FORMS))
@pytest.mark.parametrize("boundary", BOUNDARIES)
@pytest.mark.parametrize("ny", [6, 32], ids=["sequential", "threaded"])
def test_per_line_form_is_the_line_by_line_composition(boundary, ny, form):
    # Coefficients that differ from node to node, in neither axis symmetric, so that a line
    # reading another line's samples (a transposed or C-order read of a shaped array) shows.
    nx, tau, n = 7, 3e-3, 2
    rng = np.random.default_rng(7)
    a_x = rng.uniform(0.5, 2.0, (ny, nx))  # a_x[j, i] at node (x_i, y_j)
    a_y = rng.uniform(0.5, 2.0, (ny, nx))
    u = rng.uniform(-1.0, 1.0, (ny, nx))
    given = COEFFICIENT_FORMS[form]
    got = Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, -1.0, 1.0, ny, given(a_x), given(a_y),
                                      boundary=boundary).evolve(u.ravel(), tau, n)
    # A shaped coefficient is read to exactly the samples of its flat form.
    flat = Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, -1.0, 1.0, ny, a_x.ravel(), a_y.ravel(),
                                       boundary=boundary).evolve(u.ravel(), tau, n)
    np.testing.assert_array_equal(got, flat)
    for _ in range(n):  # the lines of different axes no longer commute: step by step
        u = lines(u, 1, 0.0, 1.0, lambda idx: a_x[idx[0]], tau / 2, 1, boundary)
        u = lines(u, 0, -1.0, 1.0, lambda idx: a_y[:, idx[0]], tau, 1, boundary)
        u = lines(u, 1, 0.0, 1.0, lambda idx: a_x[idx[0]], tau / 2, 1, boundary)
    np.testing.assert_allclose(got, u.ravel(), rtol=0, atol=TOL)


@pytest.mark.parametrize("ny", [31, 32], ids=["sequential", "threaded"])
def test_separable_fields_give_the_per_axis_result_bit_for_bit(ny):
    # The same samples on every line give the same kernels, stepped by the same rule in the
    # same order, so the per-line step (calling thread) equals the per-axis one on either path.
    nx = 10
    rng = np.random.default_rng(ny)
    f, g = rng.uniform(0.5, 2.0, nx), rng.uniform(0.5, 2.0, ny)
    u0 = rng.uniform(size=nx * ny)
    per_axis = Heat2DVarA(0.0, 1.0, nx, 0.0, 2.0, ny, f, g).evolve(u0, 1e-3, 3)
    per_line = Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, 0.0, 2.0, ny, np.tile(f, ny), np.repeat(g, nx)).evolve(
        u0, 1e-3, 3)
    np.testing.assert_array_equal(per_line, per_axis)


def cosine_error(make, t, steps):
    nx, ny = 41, 33
    x, y = np.linspace(0.0, 1.0, nx), np.linspace(0.0, 1.0, ny)
    u0 = (np.cos(np.pi * x)[None, :] * np.cos(np.pi * y)[:, None]).ravel()
    got = make(nx, ny).evolve(u0, t / steps, steps)
    return np.max(np.abs(got - np.exp(-(0.7 + 1.3) * np.pi**2 * t) * u0))


@pytest.mark.parametrize(
    "make",
    [lambda nx, ny: Heat2DVarA(0, 1, nx, 0, 1, ny, np.full(nx, 0.7), np.full(ny, 1.3)),
     lambda nx, ny: Heat2DVarA.with_grid_arrays(0, 1, nx, 0, 1, ny, np.full(nx * ny, 0.7), np.full(nx * ny, 1.3))],
    ids=["per-axis", "per-line"])
def test_constant_coefficients_reproduce_the_cosine_mode_decay(make):
    # cos(pi x) cos(pi y) with reflecting edges decays as exp(-(a_x + a_y) pi^2 t); the rule's time
    # error is O(tau^2) globally and the smooth mode's sampling error is far below it.
    errs = [cosine_error(make, 0.05, s) for s in (4, 8, 16)]
    assert errs[0] < 1e-2
    for coarse, fine in zip(errs, errs[1:]):
        assert 3.5 < coarse / fine < 4.5


def test_constant_arrays_give_the_same_results_in_both_forms():
    u0 = np.random.default_rng(2).uniform(size=48)
    a = Heat2DVarA(0, 1, 8, 0, 1, 6, np.full(8, 0.8), np.full(6, 1.7)).evolve(u0, 2e-3, 4)
    b = Heat2DVarA.with_grid_arrays(0, 1, 8, 0, 1, 6, np.full(48, 0.8), np.full(48, 1.7)).evolve(u0, 2e-3, 4)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("shape", [(31, 20), (40, 48)], ids=["sequential", "threaded"])
def test_constant_samples_give_the_constant_classes_values_bit_for_bit(shape):
    nx, ny = shape
    u0 = np.random.default_rng(nx).uniform(size=nx * ny)
    want = Heat2D(0, 1, nx, 0, 2, ny).evolve(u0, 3e-4, 3)
    np.testing.assert_array_equal(Heat2DVarA(0, 1, nx, 0, 2, ny, np.ones(nx), np.ones(ny)).evolve(u0, 3e-4, 3), want)
    np.testing.assert_array_equal(
        Heat2DVarA.with_grid_arrays(0, 1, nx, 0, 2, ny, np.ones(nx * ny), np.ones(nx * ny)).evolve(u0, 3e-4, 3), want)
    nz = 9
    u3 = np.random.default_rng(nz).uniform(size=nx * ny * nz)
    want3 = Heat3D(0, 1, nx, 0, 2, ny, 0, 1, nz).evolve(u3, 3e-4, 2)
    got3 = Heat3DVarA(0, 1, nx, 0, 2, ny, 0, 1, nz, np.ones(nx), np.ones(ny), np.ones(nz)).evolve(u3, 3e-4, 2)
    np.testing.assert_array_equal(got3, want3)


def flow_1d(coef, g0, t, x_out, n_fine=401):
    """u_t = a(x) u_xx with reflecting ends: expm_multiply of a fourth-order difference operator
    (mirrored ghost nodes) on n_fine nodes, interpolated to x_out by a quintic spline.  On 401
    nodes of [-pi, pi] it is within 1.2e-8 of the same on 1601 (the test's data), far below the
    errors it measures (1e-3 and more)."""
    import scipy.sparse as sp
    from scipy.interpolate import make_interp_spline
    from scipy.sparse.linalg import expm_multiply

    x = np.linspace(x_out[0], x_out[-1], n_fine)
    h = x[1] - x[0]
    idx = np.arange(n_fine)
    rows, cols, vals = [], [], []
    for off, w in ((-2, -1 / 12), (-1, 4 / 3), (0, -5 / 2), (1, 4 / 3), (2, -1 / 12)):
        j = np.abs(idx + off)
        j = np.where(j > n_fine - 1, 2 * (n_fine - 1) - j, j)
        rows.append(idx), cols.append(j), vals.append(np.full(n_fine, w / (h * h)))
    d2 = sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n_fine, n_fine))
    return make_interp_spline(x, expm_multiply(t * (sp.diags(coef(x)) @ d2), g0(x)), k=5)(x_out)


def test_varying_coefficients_converge_at_first_order_in_tau():
    # a_x(x) u_xx and a_y(y) u_yy commute, so the flow of a product u0 = g(x) g(y) is the product
    # of the two 1-D flows.  Each kernel freezes a at its node: the error halves with tau.
    n, t = 81, 0.1
    x = np.linspace(-np.pi, np.pi, n)
    a_x, a_y = (lambda s: 1 + 0.5 * np.sin(s)), (lambda s: 1 + 0.5 * np.cos(s))
    g0 = lambda s: np.exp(-s * s / 0.4)
    want = (flow_1d(a_y, g0, t, x)[:, None] * flow_1d(a_x, g0, t, x)[None, :]).ravel()
    u0 = (g0(x)[None, :] * g0(x)[:, None]).ravel()
    per_axis = Heat2DVarA(-np.pi, np.pi, n, -np.pi, np.pi, n, a_x(x), a_y(x))
    per_line = Heat2DVarA.with_grid_arrays(-np.pi, np.pi, n, -np.pi, np.pi, n, np.tile(a_x(x), n), np.repeat(a_y(x), n))
    for solver in (per_axis, per_line):
        errs = [np.max(np.abs(solver.evolve(u0, t / s, s) - want)) for s in (4, 8, 16, 32)]
        assert errs[0] < 0.05
        for coarse, fine in zip(errs, errs[1:]):
            assert 1.7 < coarse / fine < 2.3, errs


# ---- construction checks ----------------------------------------------------------------------

GOOD_X, GOOD_Y = np.ones(8), np.ones(6)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((0, 1, 8, 0, 1, 6, np.ones(7), GOOD_Y), {}, "[GridMismatch] a_x has 7 values; the x axis has nx = 8 nodes"),
        ((0, 1, 8, 0, 1, 6, np.r_[np.ones(7), 0.0], GOOD_Y), {}, "[OutOfDomain] a_x must be > 0 everywhere"),
        ((0, 1, 8, 0, 1, 6, np.r_[-1.0, np.nan, np.ones(6)], GOOD_Y), {}, "[NanInf] a_x contains NaN or Inf"),
        ((0, 1, 8, 0, 1, 6, "abcdefgh", GOOD_Y), {},
         "[GridMismatch] a_x must be a numpy.ndarray[float64] or a sequence of 8 floats (the x axis has nx = 8 nodes); "
         "got str"),
        # A float64 array of another shape is refused by its shape, not as another type.
        ((0, 1, 8, 0, 1, 6, np.ones((8, 1)), GOOD_Y), {}, "[GridMismatch] a_x has shape (8, 1), expected (8,)"),
        ((0, 1, 8, 0, 1, 6, GOOD_X, np.ones((2, 3))), {}, "[GridMismatch] a_y has shape (2, 3), expected (6,)"),
        ((0, 1, 8, 0, 1, 6, np.array(1.0), GOOD_Y), {}, "[GridMismatch] a_x has shape (), expected (8,)"),
        ((0, 1, 8, 0, 1, 6, GOOD_X, np.ones(5)), {}, "[GridMismatch] a_y has 5 values; the y axis has ny = 6 nodes"),
        ((0, 1, 3, 0, 1, 6, np.ones(3), GOOD_Y), {}, "[GridMismatch] nx = 3; every axis needs at least 4 nodes"),
        ((0, 1, 3, 0, 1, 6, np.ones(2), GOOD_Y), {}, "[GridMismatch] a_x has 2 values; the x axis has nx = 3 nodes"),
        ((0, 1, 8, 1, 1, 6, GOOD_X, GOOD_Y), {}, "[GridMismatch] xmin must be < xmax"),
        ((0, 1, 8, np.nan, 1, 6, GOOD_X, GOOD_Y), {}, "[NanInf] xmin must be finite: NaN"),
        ((0, 1, 8, 0, 1, 6, np.ones(7), GOOD_Y), {"boundary": "mirror"},
         '[OutOfDomain] unknown boundary policy "mirror"; valid options are: "reflect", "periodic", "zero", "linear"'),
    ],
)
def test_heat2d_var_a_constructor_checks(args, kwargs, expected):
    with pytest.raises(QuorvaneError) as e:
        Heat2DVarA(*args, **kwargs)
    assert text(e) == expected


@pytest.mark.parametrize(
    "a_x, a_y, args, expected",
    [
        (np.r_[-1.0, np.nan, np.ones(46)], np.ones(48), (0, 1, 8, 0, 1, 6), "[OutOfDomain] a_x must be > 0 everywhere"),
        (np.r_[np.nan, -1.0, np.ones(46)], np.ones(48), (0, 1, 8, 0, 1, 6), "[NanInf] a_x contains NaN or Inf"),
        (np.ones(47), np.ones(48), (0, 1, 8, 0, 1, 6), "[GridMismatch] a_x has 47 values; the grid has 8 x 6 = 48 nodes"),
        (np.ones(48), np.ones(49), (0, 1, 8, 0, 1, 6), "[GridMismatch] a_y has 49 values; the grid has 8 x 6 = 48 nodes"),
        (np.ones(48), np.r_[np.ones(47), np.inf], (0, 1, 8, 0, 1, 6), "[NanInf] a_y contains NaN or Inf"),
        (np.ones(12), np.ones(12), (0, 1, 3, 0, 1, 4), "[GridMismatch] nx = 3; every axis needs at least 4 nodes"),
        (np.ones(48), np.ones(48), (0, 1, 8, 0, np.inf, 6), "[NanInf] xmax must be finite: inf"),
        # A shaped coefficient must have the grid's shape (nx, ny), as u0: the transposed one is
        # refused with both shapes.
        (np.ones((6, 8)), np.ones(48), (0, 1, 8, 0, 1, 6),
         "[GridMismatch] a_x has shape (6, 8), expected (8, 6) or flat length 48"),
        (np.ones((8, 6)), np.ones((6, 8)), (0, 1, 8, 0, 1, 6),
         "[GridMismatch] a_y has shape (6, 8), expected (8, 6) or flat length 48"),
        (np.ones((8, 6, 1)), np.ones(48), (0, 1, 8, 0, 1, 6),
         "[GridMismatch] a_x has shape (8, 6, 1), expected (8, 6) or flat length 48"),
        (np.full((8, 6), -1.0), np.ones(48), (0, 1, 8, 0, 1, 6), "[OutOfDomain] a_x must be > 0 everywhere"),
    ],
)
def test_with_grid_arrays_checks(a_x, a_y, args, expected):
    with pytest.raises(QuorvaneError) as e:
        Heat2DVarA.with_grid_arrays(*args, a_x, a_y)
    assert text(e) == expected


def test_with_grid_arrays_conversion_errors_name_the_argument():
    with pytest.raises(TypeError, match=r"^a_y must be a numpy.ndarray\[float64\] or a sequence of 48 floats \(the grid "
                                        r"has 8 x 6 = 48 nodes\); got str$"):
        Heat2DVarA.with_grid_arrays(0, 1, 8, 0, 1, 6, np.ones(48), "not floats")
    with pytest.raises(TypeError, match="argument 'boundary'"):
        Heat2DVarA.with_grid_arrays(0, 1, 8, 0, 1, 6, np.ones(48), np.ones(48), boundary=3)


A3 = (np.ones(4), np.ones(5), np.ones(6))


@pytest.mark.parametrize(
    "args, a, expected",
    [
        ((0, 1, 4, 0, 1, 5, 0, 1, 6), (A3[0], A3[1], np.ones(5)), "[GridMismatch] a_z has 5 values; the z axis has nz = 6 nodes"),
        ((0, 1, 4, 0, 1, 5, 0, 1, 6), (A3[0], A3[1], np.r_[np.ones(5), -2.0]),
         "[OutOfDomain] a_z must be > 0 everywhere"),
        ((0, 1, 4, 0, 1, 5, 0, 1, 3), (A3[0], A3[1], np.ones(2)), "[GridMismatch] a_z has 2 values; the z axis has nz = 3 nodes"),
        ((0, 1, 4, 0, 1, 5, 0, 1, 3), (A3[0], A3[1], np.ones(3)),
         "[GridMismatch] nz = 3; every axis needs at least 4 nodes"),
        ((0, 1, 4, 0, 1, 5, 1, 1, 6), A3, "[GridMismatch] xmin must be < xmax"),
        ((0, 1, 4, 0, 1, 5, 0, np.inf, 6), A3, "[NanInf] xmax must be finite: inf"),
        ((0, 1, 4, 0, 1, 5, 0, 1, 6), (A3[0], [1.0, "x", 1, 1, 1], A3[2]),
         "[GridMismatch] a_y must be a numpy.ndarray[float64] or a sequence of 5 floats (the y axis has ny = 5 nodes)"),
        ((0, 1, 4, 0, 1, 5, 0, 1, 6), (np.ones((4, 1)), A3[1], A3[2]),
         "[GridMismatch] a_x has shape (4, 1), expected (4,)"),
        ((0, 1, 4, 0, 1, 5, 0, 1, 6), (A3[0], A3[1], np.ones((1, 6), dtype=np.int32)),
         "[GridMismatch] a_z has shape (1, 6), expected (6,)"),
    ],
)
def test_heat3d_var_a_constructor_checks(args, a, expected):
    with pytest.raises(QuorvaneError) as e:
        Heat3DVarA(*args, *a)
    assert text(e) == expected


# ---- evolve checks and the small entries -----------------------------------------------------

INSTANCES = {
    "2d": (lambda: Heat2DVarA(0, 1, 8, 0, 1, 6, GOOD_X, GOOD_Y), 48, "8 x 6"),
    "2d-grid": (lambda: Heat2DVarA.with_grid_arrays(0, 1, 8, 0, 1, 6, np.ones(48), np.ones(48)), 48, "8 x 6"),
    "3d": (lambda: Heat3DVarA(0, 1, 4, 0, 1, 5, 0, 1, 6, *A3), 120, "4 x 5 x 6"),
}


@pytest.mark.parametrize("key", list(INSTANCES))
def test_evolve_checks_in_order(key):
    make, size, label = INSTANCES[key]
    h = make()
    takes = f"u0 must be a numpy.ndarray[float64] or a sequence of {size} floats (the grid has {label} = {size} nodes)"
    cases = [
        (("abc", -1.0, 0), QuorvaneError, "[OutOfDomain] n_steps must be >= 1"),
        ((np.zeros(size), -0.0, 1), QuorvaneError, "[OutOfDomain] tau must be finite and > 0"),
        ((np.zeros(size), np.nan, 1), QuorvaneError, "[OutOfDomain] tau must be finite and > 0"),
        (("abc", 0.1, 1), TypeError, f"{takes}; got str"),
        ((np.full((size // 4, 4), "x"), 0.1, 1), TypeError, takes),
        ((np.zeros(size - 1), 0.1, 1), QuorvaneError, f"[GridMismatch] u0 has {size - 1} values; the grid has {label} = {size} nodes"),
        ((np.r_[np.zeros(size - 1), np.nan], 0.1, 1), QuorvaneError, "[NanInf] u0 contains NaN or Inf"),
    ]
    for args, exc, expected in cases:
        with pytest.raises(exc) as e:
            h.evolve(*args)
        assert text(e) == expected, args


@pytest.mark.parametrize("key", list(INSTANCES))
def test_evolve_returns_a_new_array_and_accepts_lists(key):
    make, size, _ = INSTANCES[key]
    h = make()
    u0 = np.random.default_rng(4).uniform(size=size)
    keep = u0.copy()
    out = h.evolve(u0, 1e-3, 2)
    assert out.shape == (size,) and out.dtype == np.float64 and not np.shares_memory(out, u0)
    np.testing.assert_array_equal(u0, keep)
    np.testing.assert_array_equal(h.evolve(list(u0), 1e-3, 2), out)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite input\)"):
        # neighbours of opposite sign: their differences overflow (a constant state stays)
        h.evolve(np.where(np.arange(size) % 2 == 0, 1e308, -1e308), 1e-3, 1)


def test_order_len_repr_and_getters():
    for h in (Heat2DVarA(0, 1, 8, 0, 1, 6, GOOD_X, GOOD_Y),
              Heat2DVarA.with_grid_arrays(0, 1, 8, 0, 1, 6, np.ones(48), np.ones(48))):
        assert h.order() == 1 and len(h) == 48 and h.nx == 8 and h.ny == 6
        assert repr(h) == "Heat2DVarA(nx=8, ny=6, order=1)"
    h3 = Heat3DVarA(0, 1, 4, 0, 1, 5, 0, 1, 6, *A3)
    assert h3.order() == 1 and len(h3) == 120
    assert repr(h3) == "Heat3DVarA(nx=4, ny=5, nz=6, order=1)"
