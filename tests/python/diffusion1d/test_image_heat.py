"""Reflected1D, Robin1D and DirichletHeat2nd1D: unit heat flow with a
boundary condition imposed by an image beyond both ends of the grid."""
import math

import numpy as np
import pytest
from scipy.optimize import brentq

import quorvane
from quorvane import QuorvaneError

PI = math.pi


def robin_mode_rate(kappa, length=1.0):
    """mu of the slowest mode cos(mu (x - L/2)) of u_t = u_xx with
    u_x = kappa u at x = 0 and u_x = -kappa u at x = L: mu tan(mu L/2) = kappa."""
    if kappa == 0.0:
        return 0.0
    return brentq(lambda mu: mu * math.tan(0.5 * mu * length) - kappa, 1e-12, PI / length - 1e-12)


# Exact solutions on [0, 1]: (class, extra keywords, u0(x), u(t, x)).
def _robin_case(alpha, beta):
    mu = robin_mode_rate(alpha / beta)
    return (
        quorvane.Robin1D,
        {"alpha": alpha, "beta": beta},
        lambda x: np.cos(mu * (x - 0.5)),
        lambda t, x: math.exp(-mu * mu * t) * np.cos(mu * (x - 0.5)),
    )


EXACT_CASES = {
    # Zero flux: the cosine mode decays as exp(-pi^2 t).
    "reflected-cosine": (
        quorvane.Reflected1D, {},
        lambda x: np.cos(PI * x), lambda t, x: math.exp(-PI * PI * t) * np.cos(PI * x),
    ),
    # Absorbing walls at both ends: the sine mode decays as exp(-pi^2 t).
    "dirichlet-sine": (
        quorvane.DirichletHeat2nd1D, {},
        lambda x: np.sin(PI * x), lambda t, x: math.exp(-PI * PI * t) * np.sin(PI * x),
    ),
    "dirichlet-second-mode": (
        quorvane.DirichletHeat2nd1D, {},
        lambda x: np.sin(2 * PI * x), lambda t, x: math.exp(-4 * PI * PI * t) * np.sin(2 * PI * x),
    ),
    # alpha = 0 is the zero-flux condition (Robin ghosts undamped).
    "robin-alpha0-cosine": (
        quorvane.Robin1D, {"alpha": 0.0},
        lambda x: np.cos(PI * x), lambda t, x: math.exp(-PI * PI * t) * np.cos(PI * x),
    ),
    "robin-kappa2": _robin_case(2.0, 1.0),
    "robin-kappa0.5": _robin_case(1.0, 2.0),
}


def _max_error(case, n, n_steps, t=0.1):
    cls, kwargs, u0, exact = case
    x = np.linspace(0.0, 1.0, n)
    s = cls(0.0, 1.0, n, u0(x), **kwargs)
    s.evolve(t, n_steps)
    return np.max(np.abs(s.values() - exact(t, x)))


# Each class against its exact solution, refined with tau/h^2 fixed (h halves,
# tau quarters): the error must fall by about 4^order, the class's own
# order() in time (the Robin image is only first order; a wrong sign, damping
# or mirror position would leave an O(1) boundary error instead).
FINE_TOLERANCE = {
    "reflected-cosine": 1e-6, "dirichlet-sine": 1e-6, "dirichlet-second-mode": 4e-6,
    "robin-alpha0-cosine": 1e-6, "robin-kappa2": 3e-3, "robin-kappa0.5": 3e-4,
}


@pytest.mark.parametrize("name", EXACT_CASES)
def test_exact_boundary_modes(name):
    case = EXACT_CASES[name]
    order = case[0](0.0, 1.0, 8, [0.0] * 8, **case[1]).order()
    coarse = _max_error(case, 41, 40)
    fine = _max_error(case, 81, 160)
    assert fine < FINE_TOLERANCE[name]
    assert coarse / fine > 0.8 * 4.0**order


# The Robin decay rate sits strictly between the Neumann (0) and the Dirichlet
# (pi^2) rates; the evolved amplitude follows it, not the neighbours'.
def test_robin_mode_decays_at_its_own_rate():
    mu = robin_mode_rate(2.0)
    assert 0.0 < mu * mu < PI * PI
    x = np.linspace(0.0, 1.0, 81)
    s = quorvane.Robin1D(0.0, 1.0, 81, np.cos(mu * (x - 0.5)), alpha=2.0, beta=1.0)
    s.evolve(0.2, 320)
    # u0 is 1 at the centre node x = 0.5.
    assert s.values()[40] == pytest.approx(math.exp(-mu * mu * 0.2), rel=5e-3)


@pytest.mark.parametrize(
    "cls, kwargs, order",
    [(quorvane.Reflected1D, {}, 2), (quorvane.Robin1D, {"alpha": 0.5}, 1), (quorvane.DirichletHeat2nd1D, {}, 2)],
    ids=["reflected", "robin", "dirichlet"],
)
def test_origin_and_boundary_keyword_do_not_change_the_step(cls, kwargs, order):
    x = np.linspace(-1.0, 2.0, 30)
    u0 = np.exp(-x * x) + 0.3 * x
    results = []
    variants = [{}, {"origin": -1.0}, {"origin": 0.4}, {"origin": 50.0}, {"origin": math.inf},
                {"origin": math.nan}, {"boundary": "zero"}, {"boundary": "PERIODIC"}, {"boundary": "linear"}]
    for extra in variants:
        s = cls(-1.0, 2.0, 30, u0, **kwargs, **extra)
        assert s.order() == order
        assert len(s) == 30
        s.evolve(0.05, 7)
        results.append(s.values())
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


@pytest.mark.parametrize("cls", [quorvane.Reflected1D, quorvane.Robin1D], ids=["reflected", "robin"])
def test_constant_state_stays_constant_under_zero_flux(cls):
    kwargs = {"alpha": 0.0} if cls is quorvane.Robin1D else {}
    s = cls(0.0, 1.0, 17, [2.5] * 17, **kwargs)
    s.evolve(0.3, 9)
    np.testing.assert_allclose(s.values(), 2.5, rtol=0, atol=1e-13)


# Odd images take mass out at the walls: a positive constant loses value at
# the ends first while the middle is still untouched.  (The jump against the
# negated image makes the interpolant ring, so the profile is not monotone.)
def test_dirichlet_walls_absorb():
    s = quorvane.DirichletHeat2nd1D(0.0, 1.0, 101, np.ones(101))
    s.evolve(1e-3, 4)
    v = s.values()
    assert v[0] < 0.2 and v[-1] < 0.2
    assert v[50] == pytest.approx(1.0, abs=1e-12)
    assert np.all(v[:5] < 0.75) and v.sum() < 101 - 1.0
    np.testing.assert_allclose(v, v[::-1], rtol=0, atol=1e-14)


def test_origin_none_is_an_argument_error():
    with pytest.raises(TypeError, match="origin"):
        quorvane.Reflected1D(0.0, 1.0, 8, np.zeros(8), origin=None)
    with pytest.raises(TypeError, match="alpha"):
        quorvane.Robin1D(0.0, 1.0, 8, np.zeros(8), alpha=None)


# Robin's parameters are checked after u0 and the grid, before the length.
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0.0, 1.0, 8, [0.0] * 8), {"beta": 0.0}, "[OutOfDomain] beta = 0; it must be finite and > 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"beta": -0.0}, "[OutOfDomain] beta = -0; it must be finite and > 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"alpha": -1e-300}, "[OutOfDomain] alpha = -1e-300; it must be finite and >= 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"alpha": math.inf}, "[NanInf] alpha = inf; it must be finite and >= 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"beta": math.nan}, "[NanInf] beta = NaN; it must be finite and > 0"),
        ((0.0, 1.0, 8, [math.nan] * 8), {"alpha": -1.0}, "[NanInf] u0 contains NaN or Inf: NaN"),
        ((1.0, 0.0, 8, [0.0] * 8), {"alpha": -1.0}, "[GridMismatch] xmin must be < xmax"),
        ((0.0, 1.0, 8, [0.0] * 7), {"alpha": -1.0}, "[OutOfDomain] alpha = -1; it must be finite and >= 0"),
        ((0.0, 1.0, 8, [0.0] * 7), {}, "[GridMismatch] u0 has 7 values; the grid has n = 8 nodes"),
    ],
    ids=["beta0", "beta-neg-zero", "alpha-tiny-neg", "alpha-inf", "beta-nan", "u0-first", "grid-first",
         "params-before-length", "length"],
)
def test_robin_parameter_checks(args, kwargs, message):
    with pytest.raises(QuorvaneError) as info:
        quorvane.Robin1D(*args, **kwargs)
    assert info.value.args == (message,)


# The condition sits at the grid's ends, x = 0 and x = 1 here, wherever origin is: with origin
# inside the interval or beyond it the end modes still decay at their exact rates (a condition
# held at x = origin would leave an O(1) error).
@pytest.mark.parametrize("origin", [0.4, -3.0])
@pytest.mark.parametrize("name", ["reflected-cosine", "dirichlet-sine", "robin-kappa2"])
def test_condition_holds_at_the_grid_ends_for_any_origin(name, origin):
    cls, kwargs, u0, exact = EXACT_CASES[name]
    assert _max_error((cls, {**kwargs, "origin": origin}, u0, exact), 81, 160) < FINE_TOLERANCE[name]
