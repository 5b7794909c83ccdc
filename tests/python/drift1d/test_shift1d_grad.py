"""shift1d_coeff_grad against central differences of the loss, its exact reaction case and
its argument contract."""

import numpy as np
import pytest

from quorvane import QuorvaneError, Shift1D, shift1d_coeff_grad
from refusals import named_step

N_NODES, N_STEPS, T = 24, 10, 0.2  # 10 steps: checkpoint segments of 4, 4 and 2 steps
X = np.linspace(0.0, 1.0, N_NODES)
A = 0.2 + 0.1 * np.sin(3 * X)
B = 0.5 * np.cos(2 * X)
C = -0.3 + 0.2 * X
U0 = np.exp(-10 * (X - 0.4) ** 2)
TARGET = np.sin(2 * X)


# A strong reaction with long steps: two steps of tau = 0.2 with tau |c| from 1.6 to 2.4,
# where the reaction factor e^{tau c} and its linearisation 1 + tau c part ways.
C_STRONG = -8.0 - 4.0 * X


def loss(coeffs, boundary, t=T, n_steps=N_STEPS):
    s = Shift1D.with_arrays(0.0, 1.0, N_NODES, *coeffs, 1.0, U0, boundary=boundary)
    s.evolve(t, n_steps)
    r = s.values() - TARGET
    return 0.5 * r @ r, r


@pytest.mark.parametrize("boundary", ["reflect", "periodic", "zero", "linear"])
@pytest.mark.parametrize("wrt", ["a", "b", "c"])
@pytest.mark.parametrize("c, t, n_steps", [(C, T, N_STEPS), (C_STRONG, 0.4, 2)], ids=["mild", "strong-reaction"])
def test_gradient_matches_central_differences_of_the_loss(boundary, wrt, c, t, n_steps):
    # J = 1/2 |u_N - target|^2 evolved by Shift1D.with_arrays; the cotangent is u_N - target.
    # Central differences with step 1e-6 carry ~1e-10 truncation and rounding; the
    # gradient's own slopes are differences of width 1e-4 dx.  Measured agreement is
    # ~1e-8 of the largest entry.
    coeffs = [A, B, c]
    _, r = loss(coeffs, boundary, t, n_steps)
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, A, B, c, U0, r, t, n_steps, wrt=wrt, boundary=boundary)
    k = "abc".index(wrt)
    scale = np.abs(g).max()
    assert scale > 1e-3
    for i in (0, 1, N_NODES // 2, N_NODES - 2, N_NODES - 1):
        plus = [v.copy() for v in coeffs]
        minus = [v.copy() for v in coeffs]
        plus[k][i] += 1e-6
        minus[k][i] -= 1e-6
        fd = (loss(plus, boundary, t, n_steps)[0] - loss(minus, boundary, t, n_steps)[0]) / 2e-6
        assert abs(fd - g[i]) <= 1e-6 * scale, (i, fd, g[i])


@pytest.mark.parametrize("boundary", ["reflect", "periodic", "zero", "linear"])
@pytest.mark.parametrize("wrt", ["b", "c"])
def test_pure_transport_gradient_matches_central_differences(boundary, wrt):
    # a = 0: every step is the average of u and its transport sample at x + 2 b tau, whose
    # windows shrink towards the ends and towards the zero of B at x = pi/4 (the data spread
    # apart there: two-node rule), and whose feet beyond the ends take the inflow value.  The
    # end nodes, the nodes around that zero and their neighbours read those rules.
    coeffs = [np.zeros(N_NODES), B, C]
    _, r = loss(coeffs, boundary)
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, *coeffs, U0, r, T, N_STEPS, wrt=wrt, boundary=boundary)
    k = "abc".index(wrt)
    scale = np.abs(g).max()
    assert scale > 1e-3
    for i in (0, 1, 2, N_NODES // 2, 16, 17, 18, 19, N_NODES - 3, N_NODES - 2, N_NODES - 1):
        plus = [v.copy() for v in coeffs]
        minus = [v.copy() for v in coeffs]
        plus[k][i] += 1e-6
        minus[k][i] -= 1e-6
        fd = (loss(plus, boundary)[0] - loss(minus, boundary)[0]) / 2e-6
        assert abs(fd - g[i]) <= 1e-6 * scale, (i, fd, g[i])


@pytest.mark.parametrize("boundary", ["reflect", "periodic", "zero", "linear"])
@pytest.mark.parametrize("wrt", ["a", "b", "c"])
@pytest.mark.parametrize("t, n_steps", [(T, N_STEPS), (2.0, 10)], ids=["within-a-cell", "beyond-a-cell"])
def test_small_diffusion_gradient_matches_central_differences(boundary, wrt, t, n_steps):
    # A small a beside the spreading zero of B: the nodes whose drift sample takes the two-node
    # rule take their diffusion pair by the convex rule, a quadratic through the node and its
    # neighbours while 2 sqrt(a tau) is within a cell (tau = 0.02 here: 0.07 of a cell) and the
    # two-node rule beyond it (tau = 0.2: 2.1 cells).  The gradient differentiates both.
    a = (1e-4 if t == T else 1e-2) * (1.0 + X)
    coeffs = [a, B, C]
    _, r = loss(coeffs, boundary, t, n_steps)
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, *coeffs, U0, r, t, n_steps, wrt=wrt, boundary=boundary)
    k = "abc".index(wrt)
    scale = np.abs(g).max()
    assert scale > 1e-6
    step = 1e-6 * np.abs(coeffs[k]).max()
    for i in (0, 1, 2, N_NODES // 2, 16, 17, 18, 19, N_NODES - 3, N_NODES - 2, N_NODES - 1):
        plus = [v.copy() for v in coeffs]
        minus = [v.copy() for v in coeffs]
        plus[k][i] += step
        minus[k][i] -= step
        fd = (loss(plus, boundary, t, n_steps)[0] - loss(minus, boundary, t, n_steps)[0]) / (2 * step)
        assert abs(fd - g[i]) <= 1e-5 * scale, (i, fd, g[i])


@pytest.mark.parametrize("c", [C, np.zeros(N_NODES)], ids=["c", "c0"])
def test_reaction_gradient_of_one_step_is_exact(c):
    # One step gives u1_i = e^{tau c_i} avg_i (avg_i the weighted samples), so
    # dJ/dc_i = tau u1_i dj_i, with u1 the step Shift1D takes.
    rng = np.random.default_rng(12)
    u0, dj = rng.standard_normal(N_NODES), rng.standard_normal(N_NODES)
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, A, B, c, u0, dj, 0.3, 1, wrt="c")
    s = Shift1D.with_arrays(0.0, 1.0, N_NODES, A, B, c, 1.0, u0)
    s.evolve(0.3, 1)
    np.testing.assert_allclose(g, 0.3 * s.values() * dj, rtol=1e-14, atol=0)


def test_result_is_a_new_array_and_arguments_are_untouched():
    a, u0, dj = A.copy(), U0.copy(), TARGET.copy()
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, a, B, C, u0, dj, T, 3)
    assert g.dtype == np.float64 and g.shape == (N_NODES,)
    for arg in (a, u0, dj):
        assert not np.shares_memory(g, arg)
    np.testing.assert_array_equal(a, A)
    g2 = shift1d_coeff_grad(0.0, 1.0, N_NODES, list(a), list(B), tuple(C), list(u0), list(dj), T, 3)
    np.testing.assert_array_equal(g, g2)


def test_zero_diffusion_is_refused_for_a_but_accepted_for_b_and_c():
    a = A.copy()
    a[3] = 0.0
    with pytest.raises(QuorvaneError) as e:
        shift1d_coeff_grad(0.0, 1.0, N_NODES, a, B, C, U0, TARGET, T, 4, wrt="a")
    assert str(e.value) == ('[OutOfDomain] with wrt="a", a must be > 0 at every node (the derivative in a is '
                            'undefined at a <= 0); a node has a = 0')
    a[3] = -0.0
    for wrt in ("b", "c"):
        assert np.all(np.isfinite(shift1d_coeff_grad(0.0, 1.0, N_NODES, a, B, C, U0, TARGET, T, 4, wrt=wrt)))


@pytest.mark.parametrize("wrt", ["b", "c"])
def test_negative_diffusion_is_refused_instead_of_returning_nan(wrt):
    a = A.copy()
    a[5] = -1e-3
    with pytest.raises(QuorvaneError) as e:
        shift1d_coeff_grad(0.0, 1.0, N_NODES, a, B, C, U0, TARGET, T, 4, wrt=wrt)
    assert str(e.value) == "[OutOfDomain] a must be >= 0 at every node; a node has a = -0.001"


@pytest.mark.parametrize("wrt", ["a", "b", "c"])
@pytest.mark.parametrize("index, coeff", [(2, "a"), (7, "b")])
def test_huge_diffusion_or_drift_is_refused(index, coeff, wrt):
    # One node's samples land far beyond the representable grid range (2^52 cells).
    a, b = A.copy(), B.copy()
    (a if coeff == "a" else b)[index] = 1e300 if coeff == "a" else -1e300
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] step displacement exceeds the representable grid "
                                            r"range: \d\.\d{3}e\d+$"):
        shift1d_coeff_grad(0.0, 1.0, N_NODES, a, b, C, U0, TARGET, T, 3, wrt=wrt)


@pytest.mark.parametrize("drift, text", [
    # b' up to 1.5 on 24 nodes: 2 tau L = 1.8 at tau = 0.6, where the forward step integrates its
    # drift sample's characteristic under linear; its largest passing step is 0.5 / (2 L).
    (0.5 + 0.5 * np.sin(3 * X), "the shift coefficient gradient beside a varying drift"),
    # A drift that grows outwards where data enter (b'(1) = 3), which the forward step refuses
    # beyond tau b' = 0.25.
    (1.0 + 3.0 * X, "the shift step beside a drift that grows towards an end where data enter"),
    # A drift flat where data enter (b'(1) = 0), whose forward step integrates its drift sample
    # beyond 2 tau L = 0.125 (2 tau L = 1.5 at tau = 0.6).
    (0.5 + 0.2 * np.cos(2 * np.pi * X), "or 0.125 where data enter at an end where the drift is flat"),
])
def test_linear_steps_the_forward_step_takes_otherwise_are_refused_naming_one_that_passes(drift, text):
    t, n_steps = 1.2, 2
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]") as info:
        shift1d_coeff_grad(0.0, 1.0, N_NODES, A, drift, C, U0, TARGET, t, n_steps, wrt="b", boundary="linear")
    assert text in str(info.value)
    passing = named_step(info.value)
    assert t / n_steps > passing
    steps = 6 * int(np.ceil(t / passing))
    # Within the named step (a sixth of it, so that the central differences neither move the
    # drift's slope across the limit nor a sample across a change of its interpolation window)
    # the gradient is taken and is that of the forward loss.
    coeffs = [A, drift.copy(), C]
    _, r = loss(coeffs, "linear", t, steps)
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, A, drift, C, U0, r, t, steps, wrt="b", boundary="linear")
    scale = np.abs(g).max()
    for i in (0, N_NODES // 2, N_NODES - 1):
        plus = [v.copy() for v in coeffs]
        minus = [v.copy() for v in coeffs]
        plus[1][i] += 1e-6
        minus[1][i] -= 1e-6
        fd = (loss(plus, "linear", t, steps)[0] - loss(minus, "linear", t, steps)[0]) / 2e-6
        assert abs(fd - g[i]) <= 1e-6 * scale, (i, fd, g[i])


@pytest.mark.parametrize("wrt", ["a", "b", "c"])
@pytest.mark.parametrize("drift", ["grows where data enter", "uniform"])
def test_linear_gradient_through_the_lines_carried_where_data_enter(wrt, drift):
    # Data enter at x = 1 (b > 0 there) and the reaction varies: a run reads the line beyond that
    # end once and carries it by the step's own map, whose factor e^{tau c(1)} (1 + tau b'(1) +
    # tau^2 c'(1) b(1)) and coupling e^{tau c(1)} tau c'(1) read the three end nodes of b and c.
    # Beside the diffusion a = 1e-3 each step adds to that line's slope what its diffusion
    # samples move the three end nodes by, and the next step takes the part e^{-2 tau a / h^2}
    # (0.95 here) of the line and reads the rest off its values.  The gradient carries the cotangent of
    # that line back through the steps and takes those nodes' part in the map and in that
    # part; without either, the uniform drift's entries at the end nodes miss the differences.
    # Measured agreement ~1e-8 of the largest entry.
    b = 1.0 + 0.3 * X if drift == "grows where data enter" else np.full(N_NODES, 0.7)
    c = -0.5 + 0.8 * X
    coeffs = [np.full(N_NODES, 1e-3), b, c]
    t, steps = 0.3, 12
    _, r = loss(coeffs, "linear", t, steps)
    g = shift1d_coeff_grad(0.0, 1.0, N_NODES, *coeffs, U0, r, t, steps, wrt=wrt, boundary="linear")
    scale = np.abs(g).max()
    k = "abc".index(wrt)
    for i in (N_NODES // 2, N_NODES - 3, N_NODES - 2, N_NODES - 1):
        plus = [v.copy() for v in coeffs]
        minus = [v.copy() for v in coeffs]
        plus[k][i] += 1e-6
        minus[k][i] -= 1e-6
        fd = (loss(plus, "linear", t, steps)[0] - loss(minus, "linear", t, steps)[0]) / 2e-6
        assert abs(fd - g[i]) <= 1e-6 * scale, (i, fd, g[i])


def call(**change):
    args = dict(xmin=0.0, xmax=1.0, n=8, a=np.full(8, 0.3), b=np.zeros(8), c=np.zeros(8), u0=np.ones(8),
                dj_du_n=np.ones(8), t=0.5, n_steps=4)
    args.update(change)
    return shift1d_coeff_grad(**args)


@pytest.mark.parametrize(
    "change, text",
    [
        ({"wrt": "A"}, "[OutOfDomain] wrt must be 'a', 'b' or 'c', got 'A'"),
        ({"wrt": "ab"}, "[OutOfDomain] wrt must be 'a', 'b' or 'c', got 'ab'"),
        ({"wrt": "", "n_steps": 0}, "[OutOfDomain] wrt must be 'a', 'b' or 'c', got ''"),
        ({"n_steps": 0, "t": -1.0}, "[OutOfDomain] n_steps must be >= 1"),
        ({"t": 0.0}, "[OutOfDomain] t must be finite and > 0"),
        ({"t": -0.0}, "[OutOfDomain] t must be finite and > 0"),
        ({"t": float("inf")}, "[OutOfDomain] t must be finite and > 0"),
        ({"b": np.zeros(3), "u0": [float("nan")] * 8}, "[GridMismatch] b has 3 values; the grid has n = 8 nodes"),
        ({"a": [float("nan")] * 8, "b": np.zeros(3)}, "[NanInf] a contains NaN or Inf"),
        ({"dj_du_n": [1.0] * 7 + [float("inf")]}, "[NanInf] dj_du_n contains NaN or Inf"),
        ({"boundary": "wall"},
         '[OutOfDomain] unknown boundary policy "wall"; valid options are: "reflect", "periodic", "zero", "linear"'),
        ({"xmin": float("nan")}, "[NanInf] xmin must be finite: NaN"),
        ({"xmax": -float("inf")}, "[NanInf] xmax must be finite: -inf"),
        ({"xmin": 1.0}, "[GridMismatch] xmin must be < xmax"),
        ({"n": 3, "a": [0.3] * 3, "b": [0.0] * 3, "c": [0.0] * 3, "u0": [1.0] * 3, "dj_du_n": [1.0] * 3},
         "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ({"t": 1e-320, "n_steps": 10**6}, "[OutOfDomain] tau = t / n_steps must be finite and > 0"),
    ],
)
def test_argument_errors(change, text):
    with pytest.raises(QuorvaneError) as e:
        call(**change)
    assert str(e.value) == text


@pytest.mark.parametrize("name", ["a", "b", "c", "u0", "dj_du_n"])
def test_non_numeric_arrays_are_argument_errors_naming_them(name):
    with pytest.raises(TypeError, match=rf"^{name} must be a numpy.ndarray\[float64\] or a sequence of n = 8 floats "
                                        r"\(one per node\); got str$"):
        call(**{name: "12345678"})
