"""Etdrk4: fourth-order convergence to closed-form and fine-grid Allen-Cahn solutions, exact
identities between step and integrate, fixed points, and the argument checks."""
import numpy as np
import pytest
import scipy.integrate as si
import scipy.sparse as sp

from quorvane import Etdrk4
from sparse_reference import neumann_laplacian_1d, raises, spd, symmetric_op

# A diagonal L = diag(lam) decouples du/dt = -lam u + u - u^3 into Bernoulli equations
# u' = a u - u^3, a = 1 - lam, with u(t) = u0 e^{at} / sqrt(1 + u0^2 (e^{2at} - 1) / a)
# (u0 / sqrt(1 + 2 u0^2 t) for a = 0).  lam up to 8 makes the linear part stiff.
LAM = np.linspace(0.0, 8.0, 20)
U0 = np.linspace(-0.9, 0.95, 20)


def bernoulli(t):
    a = 1.0 - LAM
    e = np.exp(a * t)
    safe = np.where(a != 0.0, a, 1.0)
    den = np.where(a != 0.0, 1.0 + U0**2 * (e * e - 1.0) / safe, 1.0 + 2.0 * U0**2 * t)
    return U0 * e / np.sqrt(den)


def test_fourth_order_on_the_closed_form_solution():
    op = symmetric_op(sp.diags(LAM))
    errors = []
    for h in (0.2, 0.1, 0.05, 0.025):
        e = Etdrk4.from_symmetric_op(op, "allen_cahn", h)
        errors.append(np.max(np.abs(e.integrate(U0, round(2.0 / h)) - bernoulli(2.0))))
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    # Observed halving ratios are 14.4 .. 15.6 (2^4 = 16 asymptotically); the smallest error,
    # about 7e-10, is far above rounding.
    assert np.all((ratios > 13.0) & (ratios < 19.0)), ratios
    assert errors[-1] < 1e-9


def test_coupled_problem_matches_a_fine_ode_solution():
    # u_t = 0.01 u_xx + u - u^3 on [0, 1] with reflecting ends (off-diagonal couplings).
    n = 33
    l = neumann_laplacian_1d(n, 0.01)
    x = np.linspace(0.0, 1.0, n)
    u0 = 0.8 * np.cos(3.0 * np.pi * x) + 0.1
    ref = si.solve_ivp(lambda t, u: -(l @ u) + u - u**3, (0.0, 2.0), u0, method="Radau", rtol=1e-12, atol=1e-13,
                       jac=lambda t, u: (-l + sp.diags(1.0 - 3.0 * u**2)).toarray()).y[:, -1]
    e = Etdrk4.from_symmetric_op(symmetric_op(l), "allen_cahn", 0.05)
    # The error is 5e-7, 3.6e-8 and 2.4e-9 at h = 0.1, 0.05, 0.025 (order 4).
    assert np.max(np.abs(e.integrate(u0, 40) - ref)) < 1e-7


@pytest.mark.parametrize("u0", [0.1, 0.5, 0.95, -0.3, -1.0])
def test_the_documented_step_limit_reaches_the_stable_states(u0):
    # The docstring's limit h * max|N'| <= 2.5: h = 1.25 for data in [-1, 1] (|N'| <= 2 there).
    # Every component of du/dt = -lam u + u - u^3 reaches its stable state sign(u0) sqrt(1 - lam)
    # (0 for lam >= 1); at t = 100 the flow is there to rounding (slowest rate 1, at lam = 0.5).
    lam = np.array([0.0, 0.5, 3.0, 50.0])
    e = Etdrk4.from_symmetric_op(symmetric_op(sp.diags(lam)), "allen_cahn", 1.25)
    exact = np.sign(u0) * np.sqrt(np.maximum(1.0 - lam, 0.0))
    np.testing.assert_allclose(e.integrate(np.full(4, u0), 80), exact, rtol=0, atol=1e-9)


def test_beyond_the_step_limit_the_state_is_wrong():
    # Just beyond the measured onset (h |N'(1)| = 2.78) the explicit term settles on a spurious
    # state, 0.916 in place of 1, from any data in (0, 1): the fault the docstring warns of.
    beyond = Etdrk4.from_symmetric_op(symmetric_op(sp.diags(np.zeros(3))), "allen_cahn", 50.0 / 36.0)
    np.testing.assert_allclose(beyond.integrate(np.array([0.1, 0.5, 0.95]), 720), 0.9163, atol=1e-3)


def test_integrate_is_repeated_step_bit_for_bit():
    e = Etdrk4.from_symmetric_op(symmetric_op(spd(30, 4)), "allen_cahn", 0.07)
    u0 = np.sin(np.arange(30.0))
    u = u0.copy()
    for j in range(1, 6):
        u = e.step(u)
        assert np.array_equal(e.integrate(u0, j), u), j
    zero_steps = e.integrate(u0, 0)
    assert np.array_equal(zero_steps, u0) and zero_steps is not u0
    assert np.array_equal(u0, np.sin(np.arange(30.0)))  # the input is not written


def test_fixed_points():
    # L 1 = 0: the constant states +-1 are fixed (N(+-1) = 0, e^{hA} 1 = 1); u = 0 stays 0 exactly.
    e = Etdrk4.from_symmetric_op(symmetric_op(neumann_laplacian_1d(40, 0.01)), "allen_cahn", 0.1)
    for c in (1.0, -1.0):
        np.testing.assert_allclose(e.integrate(np.full(40, c), 50), c, rtol=1e-13, atol=0)
    assert np.array_equal(e.integrate(np.zeros(40), 10), np.zeros(40))
    assert e.n() == 40


def test_overflowing_state_is_reported_and_nan_propagates():
    e = Etdrk4.from_symmetric_op(symmetric_op(spd(6, 5)), "allen_cahn", 0.1)
    # (1e120)^3 overflows in N(u).
    big = np.full(6, 1e120)
    raises("NanInf", "the result is not finite (overflow from finite input): -inf", e.step, big)
    raises("NanInf", "the result is not finite (overflow from finite input): -inf", e.integrate, big, 3)
    u = np.full(6, 0.5)
    u[2] = np.nan
    assert np.isnan(e.step(u)[2])
    assert np.isnan(e.integrate(u, 2)[2])


FIVE = symmetric_op(spd(5, 6))
EMPTY = symmetric_op(sp.csr_matrix((0, 0)))
H_MESSAGE = "h must be finite and positive"
CONSTRUCTION = [
    ((FIVE, "Allen_Cahn", 0.1), 'unknown nonlinearity \'Allen_Cahn\'; valid choices: "allen_cahn"'),
    ((FIVE, "fisher", np.nan), 'unknown nonlinearity \'fisher\'; valid choices: "allen_cahn"'),
    ((FIVE, "allen_cahn", 0.0), H_MESSAGE),
    ((FIVE, "allen_cahn", -0.0), H_MESSAGE),
    ((FIVE, "allen_cahn", -1.0), H_MESSAGE),
    ((FIVE, "allen_cahn", np.nan), H_MESSAGE),
    ((FIVE, "allen_cahn", np.inf), H_MESSAGE),
    ((FIVE, "allen_cahn", -np.inf), H_MESSAGE),
    ((EMPTY, "allen_cahn", 0.0), H_MESSAGE),
    ((EMPTY, "allen_cahn", 0.1), "the operator has N = 0 rows; Etdrk4 needs at least 1"),
]


@pytest.mark.parametrize("args, message", CONSTRUCTION, ids=[f"{c[0][1]}-{c[0][2]}-n{c[0][0].n()}" for c in CONSTRUCTION])
def test_construction_checks_in_order(args, message):
    raises("OutOfDomain", message, Etdrk4.from_symmetric_op, *args)


def test_subnormal_step_is_accepted():
    assert Etdrk4.from_symmetric_op(FIVE, "allen_cahn", 5e-324).n() == 5


def test_state_checks():
    e = Etdrk4.from_symmetric_op(FIVE, "allen_cahn", 0.1)
    raises("GridMismatch", "u has 3 values; the operator has N = 5 rows", e.step, np.ones(3))
    raises("GridMismatch", "u0 has 3 values; the operator has N = 5 rows", e.integrate, np.ones(3), 2)
    raises("GridMismatch", "u must be contiguous", e.step, np.ones(10)[::2])
    raises("GridMismatch", "u0 must be contiguous", e.integrate, np.ones(10)[::2], 1)
    with pytest.raises(OverflowError):
        e.integrate(np.ones(5), -1)
    with pytest.raises(TypeError, match="argument 'u'"):
        e.step([1.0] * 5)
    with pytest.raises(TypeError, match="argument 'op'"):
        Etdrk4.from_symmetric_op(spd(5, 6), "allen_cahn", 0.1)
    with pytest.raises(TypeError):
        Etdrk4()
