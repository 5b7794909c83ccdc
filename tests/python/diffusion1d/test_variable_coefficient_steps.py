"""Variable-coefficient steps of Heat1D, Heat1D4th and Heat1D6th: long steps where a varies are
refused with the step that passes, accepted steps neither grow nor lose convergence, and the
coefficients are evaluated once per step size, for the last two step sizes an object used."""
import math
import re

import numpy as np
import pytest

import quorvane as qv

CLASSES = (qv.Heat1D, qv.Heat1D4th, qv.Heat1D6th)
REFUSAL = re.compile(
    r"^\[CflViolated\] CFL violated for heat-(?P<order>[246]) variable coefficient: "
    r"(?:correction weight (?P<weight>\S+)|2·sqrt\(tau·a\)/dx = (?P<ratio>\S+)) at x = (?P<x>\S+)"
    r"(?: where a′ or a″ ≠ 0)? \(need <= (?P<limit>\S+); tau = (?P<tau>\S+), tau <= (?P<passing>\S+) passes\)$")


def make(cls, a_values, u0, xmin=0.0, xmax=1.0, boundary="reflect", callable_a=None):
    n = len(u0)
    if callable_a is not None:
        a, ap, app = callable_a
        return qv.Heat1D.with_a_function(xmin, xmax, n, a, ap, app, 1.0, u0, boundary=boundary)
    return cls.with_a_array(xmin, xmax, n, a_values, u0, boundary=boundary)


def passing_tau(state, tau):
    """The largest passing step the refusal of a step of size tau names (tau itself when accepted)."""
    before = state.values()
    try:
        state.evolve(tau, 1)
    except qv.QuorvaneError as e:
        m = REFUSAL.match(str(e))
        assert m, str(e)
        assert float(m["tau"]) == pytest.approx(tau, rel=1e-3)
        value = float(m["weight"] or m["ratio"])
        assert value > float(m["limit"])
        np.testing.assert_array_equal(state.values(), before)
        return float(m["passing"])
    return tau


# Three coefficients of different difficulty: the smooth (1 + x)^2, a steep 1 + 0.9 sin(20 x) and
# the nearly degenerate 0.01 + x^2, with u0 = sin(pi x) (max |u0| = 1), on 401 nodes, t = 0.05.
COEFFICIENTS = {
    "(1+x)^2": (lambda x: (1 + x) ** 2, lambda x: 2 * (1 + x), lambda x: 2.0 + 0 * x),
    "1+0.9sin20x": (lambda x: 1 + 0.9 * np.sin(20 * x), lambda x: 18 * np.cos(20 * x),
                    lambda x: -360 * np.sin(20 * x)),
    "0.01+x^2": (lambda x: 0.01 + x * x, lambda x: 2 * x, lambda x: 2.0 + 0 * x),
}
CASES = [(cls.__name__, name) for cls in CLASSES for name in COEFFICIENTS] + \
        [("Heat1D.with_a_function", name) for name in COEFFICIENTS]


@pytest.mark.parametrize("cls_name, coefficient", CASES)
def test_default_steps_refuse_or_stay_bounded_and_converge(cls_name, coefficient):
    n, t = 401, 0.05
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(np.pi * x)
    a = COEFFICIENTS[coefficient]
    callables = None
    if cls_name == "Heat1D.with_a_function":
        callables = tuple((lambda f: (lambda s: float(f(np.float64(s)))))(f) for f in a)
    cls = getattr(qv, cls_name.split(".")[0])

    state = make(cls, a[0](x), u0, callable_a=callables)
    tau = passing_tau(state, t / 100)  # the default 100 steps
    steps = max(100, math.ceil(t / tau))
    runs = []
    for k in (1, 2, 4):
        s = make(cls, a[0](x), u0, callable_a=callables)
        s.evolve(t, k * steps)
        runs.append(s.values())
    for u in runs:
        # Bounded by max |u0| = 1 (the flow is a contraction in max norm; the septic interpolant
        # may overshoot by rounding only).
        assert np.max(np.abs(u)) <= 1.0 + 1e-12
    # Convergence as n_steps grows: halving the step at least about halves the change (the
    # reflecting ends meet a' != 0 and u0' != 0 here, which limits the order to one; measured
    # ratios 1.99 to 2.48).
    d1 = np.max(np.abs(runs[0] - runs[1]))
    d2 = np.max(np.abs(runs[1] - runs[2]))
    assert d2 < d1 / 1.8, (d1, d2)
    # And the solution is not the initial state: the flow decayed it.
    assert np.max(np.abs(runs[2])) < 0.95


def one_step_matrix(cls, a, n, tau, boundary, xmax=1.0):
    m = np.empty((n, n))
    for j in range(n):
        e = np.zeros(n)
        e[j] = 1.0
        s = cls.with_a_array(0.0, xmax, n, a, e, boundary=boundary)
        s.evolve(tau, 1)
        m[:, j] = s.values()
    return m


PERIODIC = 2 * np.pi
FAMILIES = {
    "(1+x)^2": lambda x: (1 + x) ** 2,
    "1+0.9sin20x": lambda x: 1 + 0.9 * np.sin(20 * x),
    "0.01+x^2": lambda x: 0.01 + x * x,
    "exp(5x)": lambda x: np.exp(5 * x),
    "1+0.5sin(2pix)": lambda x: 1 + 0.5 * np.sin(PERIODIC * x),
    "20(1+x)^2": lambda x: 20 * (1 + x) ** 2,
}


# At the largest step the check accepts (its own report for a step a hundred times longer) the
# one-step matrix has spectral radius 1 up to rounding: 1e-12 leaves room for the eigenvalue
# solver on these non-normal matrices of order 64.  The reflecting and zero policies; the
# periodic one with a periodic coefficient.
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("family, boundary", [(f, "reflect") for f in FAMILIES] + [("(1+x)^2", "zero"),
                                                                                   ("1+0.5sin(2pix)", "periodic")])
def test_largest_accepted_step_does_not_grow(cls, family, boundary):
    n = 64
    if boundary == "periodic":
        xmax = (n - 1) / n  # nodes i/n: the period of the policy is n spacings, 1 here
        x = np.arange(n) / n
    else:
        xmax = 1.0
        x = np.linspace(0.0, 1.0, n)
    a = FAMILIES[family](x)
    h = x[1] - x[0]
    probe = cls.with_a_array(0.0, xmax, n, a, np.zeros(n), boundary=boundary)
    tau = passing_tau(probe, 100 * (4 * h) ** 2 / a.max())
    rho = np.max(np.abs(np.linalg.eigvals(one_step_matrix(cls, a, n, tau, boundary, xmax))))
    assert rho <= 1.0 + 1e-12


def test_coefficients_are_called_once_per_step_size():
    n = 300
    x = np.linspace(0.0, 1.0, n)
    calls = [0]

    def counted(f):
        def g(s):
            calls[0] += 1
            return f(s)
        return g

    a = counted(lambda s: 1.0 + 0.5 * math.sin(2 * math.pi * s))
    ap = counted(lambda s: math.pi * math.cos(2 * math.pi * s))
    app = counted(lambda s: -2 * math.pi ** 2 * math.sin(2 * math.pi * s))
    h = qv.Heat1D.with_a_function(0.0, 1.0, n, a, ap, app, 1.5, np.cos(np.pi * x))
    tau = 1e-6

    def calls_at(step, n_steps=1):
        # n_steps steps of size `step` (2 * step / 2 is step exactly).
        calls[0] = 0
        h.evolve(step * n_steps, n_steps)
        return calls[0]

    first = calls_at(tau)
    assert first >= n  # the weights of the step size: every node's coefficients
    assert calls_at(tau, 2) == 0  # the same size: the kept weights
    assert calls_at(0.5 * tau) == first  # a new size: built anew
    for _ in range(3):  # two sizes in turn: both kept
        assert calls_at(tau) == 0
        assert calls_at(0.5 * tau, 2) == 0
    assert calls_at(0.25 * tau) == first  # a third size drops the least recently used (tau)
    assert calls_at(0.5 * tau) == 0
    assert calls_at(tau) == first


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__name__ for c in CLASSES])
def test_steps_alternating_two_sizes_give_the_bits_of_fresh_objects(cls):
    # Each call of an object that alternates two step sizes (so runs on kept weights) gives
    # the bits of a fresh object, which builds the weights of that size, started from the
    # same values: a kept plan serves only its own size.
    n = 2000
    x = np.linspace(0.0, 1.0, n)
    a = 1.0 + 0.5 * np.sin(2 * np.pi * x)
    h = x[1] - x[0]
    s = cls.with_a_array(0.0, 1.0, n, a, np.cos(np.pi * x))
    for tau in (h * h, 0.7 * h * h, h * h, 0.7 * h * h, h * h):
        fresh = cls.with_a_array(0.0, 1.0, n, a, s.values())
        s.evolve(2 * tau, 2)
        fresh.evolve(2 * tau, 2)
        np.testing.assert_array_equal(s.values(), fresh.values())
