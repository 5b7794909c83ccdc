"""DiffusionExpmv1D, TruncatedExp1D and TruncatedExp4th1D against dense matrix references."""
import math
import re

import numpy as np
import pytest
import scipy.linalg

from quorvane import DiffusionExpmv1D, QuorvaneError, TruncatedExp1D, TruncatedExp4th1D

ALL_CLASSES = [DiffusionExpmv1D, TruncatedExp1D, TruncatedExp4th1D]


def exp3(x):
    """d.ddde<exp> with no plus sign and no leading exponent zeros (the CFL message form)."""
    mantissa, exponent = f"{x:.3e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def cfl_text(tau, dx2, bound=1.0, condition="2·tau·‖a‖_∞ < dx²"):
    return (f"[CflViolated] CFL violated for truncated-exp K=4: tau = {exp3(tau)}, dx² = {exp3(dx2)}, "
            f"‖a‖_∞ = {exp3(bound)} (need {condition})")


# The condition each class checks, as its refusal states it.
CONDITION = {TruncatedExp1D: "2·tau·‖a‖_∞ < dx²", TruncatedExp4th1D: "8·tau·‖a‖_∞ < 3·dx²"}


def smooth_u0(n, lo=0.0, hi=1.0, seed=5):
    rng = np.random.default_rng(seed)
    x = np.linspace(lo, hi, n)
    c = rng.standard_normal(3)
    return c[0] * np.cos(np.pi * x) + c[1] * np.sin(2.3 * x) + c[2] * x**2


# ---- DiffusionExpmv1D ------------------------------------------------------------------


def zero_flux_matrix(n, lo, hi):
    """(L u)_i = (u_{i+1} - 2u_i + u_{i-1})/dx^2 with the missing neighbours replaced by the end values."""
    dx = (hi - lo) / (n - 1)
    m = np.zeros((n, n))
    for i in range(n):
        left, right = max(i - 1, 0), min(i + 1, n - 1)
        m[i, right] += 1.0
        m[i, left] += 1.0
        m[i, i] -= 2.0
    return m / dx**2


@pytest.mark.parametrize(
    "n, lo, hi, t, n_steps",
    [
        (16, 0.0, 1.0, 0.01, 100),   # small scaled norm: one sub-step per step
        (40, -1.0, 2.0, 0.05, 3),    # norm*tau ~ 10: several sub-steps
        (64, 0.0, 1.0, 0.1, 1),      # norm*tau ~ 1600: hundreds of sub-steps
    ],
    ids=["fine-steps", "few-steps", "one-big-step"],
)
def test_expmv_matches_dense_exponential_of_its_matrix(n, lo, hi, t, n_steps):
    u0 = smooth_u0(n, lo, hi)
    s = DiffusionExpmv1D(lo, hi, n, u0)
    s.evolve(t, n_steps)
    want = scipy.linalg.expm(t * zero_flux_matrix(n, lo, hi)) @ u0
    # The Taylor degree is chosen for double precision per sub-step; the
    # differences to the dense exponential stay at rounding level.
    np.testing.assert_allclose(s.values(), want, rtol=0, atol=1e-12 * np.abs(u0).max())


def test_expmv_ignores_the_boundary_policy_and_conserves_mass():
    u0 = smooth_u0(33)
    results = []
    for boundary in ["reflect", "zero", "periodic", "LINEAR"]:
        s = DiffusionExpmv1D(0.0, 1.0, 33, u0, boundary=boundary)
        s.evolve(0.02, 7)
        results.append(s.values())
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])
    # Zero flux at both ends: the plain sum of the node values is conserved.
    assert math.isclose(results[0].sum(), u0.sum(), rel_tol=0, abs_tol=1e-12)


def test_expmv_keeps_constants_and_zero_time_exactly():
    s = DiffusionExpmv1D(0.0, 1.0, 9, [2.5] * 9)
    s.evolve(0.3, 2)
    np.testing.assert_array_equal(s.values(), [2.5] * 9)
    u0 = smooth_u0(9)
    s = DiffusionExpmv1D(0.0, 1.0, 9, u0)
    s.evolve(0.0)
    np.testing.assert_array_equal(s.values(), u0)


def test_expmv_step_beyond_the_taylor_table_is_refused():
    # norm*tau = 4/dx^2 * t = 4e6 * 1e4 exceeds 3.54 * (2^32 - 1): no sub-step count fits.
    u0 = smooth_u0(1001)
    s = DiffusionExpmv1D(0.0, 1.0, 1001, u0)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(1e4, 1)
    assert info.value.args == (
        "[OutOfDomain] expmv step too large for the Taylor table: norm_bound*tau must be <= 3.54*4294967295",)
    np.testing.assert_array_equal(s.values(), u0)


# The end nodes are their own missing neighbours, so the zero-flux walls sit half a spacing
# outside them: the slowest Neumann mode of [0, 1] converges at first order, that of the
# cell-centred domain [-dx/2, 1 + dx/2] at second order (t = 0.1 in one step; errors
# 2.8e-2 ... 7.2e-3 and 2.8e-4 ... 1.8e-5 for n = 33 ... 129).
def test_expmv_walls_sit_half_a_spacing_outside_the_end_nodes():
    t = 0.1
    plain, centred = [], []
    for n in (33, 65, 129):
        x = np.linspace(0.0, 1.0, n)
        dx = x[1] - x[0]
        s = DiffusionExpmv1D(0.0, 1.0, n, np.cos(np.pi * x))
        s.evolve(t, 1)
        plain.append(np.abs(s.values() - math.exp(-np.pi**2 * t) * np.cos(np.pi * x)).max())
        k = np.pi / (n * dx)  # the cell-centred domain has length n dx
        s = DiffusionExpmv1D(0.0, 1.0, n, np.cos(k * (x + dx / 2)))
        s.evolve(t, 1)
        centred.append(np.abs(s.values() - math.exp(-k * k * t) * np.cos(k * (x + dx / 2))).max())
    for i in range(2):
        assert 1.9 < plain[i] / plain[i + 1] < 2.1
        assert 3.6 < centred[i] / centred[i + 1] < 4.2


# ---- truncated-exponential states -----------------------------------------------------


def neighbour_index(j, n, boundary):
    """Node that supplies index j under the boundary policy (None: the value 0)."""
    if 0 <= j < n:
        return j
    if boundary == "zero":
        return None
    if boundary == "periodic":
        return j % n
    period = 2 * n - 2  # reflect: mirror about both ends
    j %= period
    return j if j < n else period - j


def stencil_matrix(n, dx, weights, boundary):
    """Dense operator of a symmetric stencil {offset: weight}/dx^2 with the policy's outside values."""
    m = np.zeros((n, n))
    for i in range(n):
        for off, w in weights.items():
            k = neighbour_index(i + off, n, boundary)
            if k is not None:
                m[i, k] += w
    return m / dx**2


THREE_POINT = {-1: 1.0, 0: -2.0, 1: 1.0}
FIVE_POINT = {-2: -1 / 12, -1: 16 / 12, 0: -30 / 12, 1: 16 / 12, 2: -1 / 12}


def taylor4(m, tau):
    eye = np.eye(len(m))
    out, term = eye.copy(), eye.copy()
    for k in range(1, 5):
        term = term @ (tau * m) / k
        out += term
    return out


@pytest.mark.parametrize("boundary", ["reflect", "zero", "periodic"])
@pytest.mark.parametrize(
    "cls, weights, n_steps",
    [(TruncatedExp1D, THREE_POINT, 30), (TruncatedExp4th1D, FIVE_POINT, 40)],
    ids=["K4-three-point", "K4-five-point"],
)
def test_truncated_exp_matches_its_matrix_polynomial(cls, weights, n_steps, boundary):
    n, lo, hi, t = 21, -0.5, 1.5, 0.05
    dx = (hi - lo) / (n - 1)
    u0 = smooth_u0(n, lo, hi)
    s = cls(lo, hi, n, u0, boundary=boundary)
    s.evolve(t, n_steps)
    p = taylor4(stencil_matrix(n, dx, weights, boundary), t / n_steps)
    want = np.linalg.matrix_power(p, n_steps) @ u0
    # Off-grid neighbours and (for the three-point class) every node value are
    # read through the interpolating sampler, exact up to rounding.
    np.testing.assert_allclose(s.values(), want, rtol=0, atol=1e-11 * np.abs(u0).max())


@pytest.mark.parametrize(
    "cls, lo, hi, n, t, bad_steps, tau, good_steps",
    [
        (TruncatedExp1D, 0.0, 1.0, 11, 0.1, 10, 0.01, 21),
        (TruncatedExp1D, 0.0, 3.0, 4, 1.0, 2, 0.5, 3),           # 2*tau == dx^2 exactly
        (TruncatedExp4th1D, 0.0, 1.0, 101, 0.01, 100, 1e-4, 1000),
        (TruncatedExp4th1D, 0.0, 3.0, 4, 0.75, 2, 0.375, 3),     # 8*tau == 3*dx^2 exactly
        (TruncatedExp4th1D, 0.0, 3.0, 4, 0.8, 2, 0.4, 3),        # within the 2nd-order limit only
    ],
    ids=["K3-coarse", "K3-equality", "K5-fine", "K5-equality", "K5-between-limits"],
)
def test_steps_past_the_cfl_limit_are_refused(cls, lo, hi, n, t, bad_steps, tau, good_steps):
    u0 = smooth_u0(n, lo, hi)
    s = cls(lo, hi, n, u0)
    dx = (hi - lo) / (n - 1)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(t, bad_steps)
    assert info.value.args == (cfl_text(tau, dx * dx, condition=CONDITION[cls]),)
    np.testing.assert_array_equal(s.values(), u0)
    s.evolve(t, good_steps)
    assert np.all(np.isfinite(s.values()))


def test_default_step_count_within_the_fourth_order_limit():
    # 100 steps by default: tau = 1e-5 < 3.75e-5 (10 steps would be refused), so the result is
    # the 100th power of one step's polynomial, to rounding (9e-15; 200 or 1000 steps of the
    # same polynomial differ from it by 2e-11).
    n, t = 101, 0.001
    u0 = smooth_u0(n)
    s = TruncatedExp4th1D(0.0, 1.0, n, u0)
    s.evolve(t)
    p = taylor4(stencil_matrix(n, 1.0 / (n - 1), FIVE_POINT, "reflect"), t / 100)
    want = np.linalg.matrix_power(p, 100) @ u0
    np.testing.assert_allclose(s.values(), want, rtol=0, atol=1e-13 * np.abs(u0).max())


def test_the_window_between_the_two_limits():
    # tau = 0.4 on dx = 1: 2*tau < dx^2 holds, 8*tau < 3*dx^2 does not.
    u0 = [1.0, 0.0, 0.0, 2.0]
    TruncatedExp1D(0.0, 3.0, 4, u0).evolve(0.4, 1)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] "):
        TruncatedExp4th1D(0.0, 3.0, 4, u0).evolve(0.4, 1)


def test_the_fourth_order_refusal_states_the_condition_it_checks():
    # tau = 0.45 dx^2 meets 2 tau < dx^2 (the three-point limit) but not the five-point
    # stencil's 8 tau < 3 dx^2: the refusal must state a condition that tau violates,
    # and that a step inside the limit meets.
    n, t, n_steps = 101, 0.0045, 100
    dx = 1.0 / (n - 1)
    tau = t / n_steps
    u0 = smooth_u0(n)
    s = TruncatedExp4th1D(0.0, 1.0, n, u0)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(t, n_steps)
    m = re.search(r"\(need (\d+)·tau·‖a‖_∞ < (\d+)·dx²\)$", str(info.value))
    p, q = float(m[1]), float(m[2])
    assert not p * tau * 1.0 < q * dx * dx
    np.testing.assert_array_equal(s.values(), u0)
    inside = 0.37 * dx * dx
    assert p * inside < q * dx * dx
    s.evolve(n_steps * inside, n_steps)
    assert np.all(np.isfinite(s.values()))


@pytest.mark.parametrize("cls", [TruncatedExp1D, TruncatedExp4th1D])
@pytest.mark.parametrize("boundary", ["reflect", "periodic"])
def test_constants_stay_constant(cls, boundary):
    s = cls(0.0, 1.0, 12, [3.0] * 12, boundary=boundary)
    s.evolve(0.001, 10)
    np.testing.assert_allclose(s.values(), 3.0, rtol=1e-14)


@pytest.mark.parametrize("cls", [TruncatedExp1D, TruncatedExp4th1D])
def test_zero_time_keeps_values(cls):
    u0 = smooth_u0(12)
    s = cls(0.0, 1.0, 12, u0)
    s.evolve(0.0, 5)
    np.testing.assert_allclose(s.values(), u0, rtol=0, atol=1e-14)


# ---- the common surface ----------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, order", [(DiffusionExpmv1D, 4294967295), (TruncatedExp1D, 2), (TruncatedExp4th1D, 2)]
)
def test_order_and_length(cls, order):
    s = cls(0.0, 1.0, 7, [0.0] * 7)
    assert s.order() == order and type(s.order()) is int
    assert len(s) == 7
    assert cls.__module__ == "builtins"


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_construction_and_evolve_argument_errors(cls):
    with pytest.raises(QuorvaneError) as info:
        cls(0.0, 1.0, 3, [0.0] * 3)
    assert info.value.args == ("[GridMismatch] n = 3; the grid needs at least 4 nodes",)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] unknown boundary policy"):
        cls(0.0, 1.0, 4, "not numbers", boundary="dirichlet")
    with pytest.raises(TypeError):
        cls(0.0, 1.0, 4, [0.0] * 4, "reflect")
    s = cls(0.0, 1.0, 4, [1.0, 2.0, 3.0, 4.0])
    with pytest.raises(QuorvaneError) as info:
        s.evolve(-1.0, 0)
    assert info.value.args == ("[OutOfDomain] n_steps must be >= 1",)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(math.nan)
    assert info.value.args == ("[OutOfDomain] t must be finite and >= 0",)
    np.testing.assert_array_equal(s.values(), [1.0, 2.0, 3.0, 4.0])
