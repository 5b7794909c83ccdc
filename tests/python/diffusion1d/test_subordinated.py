"""Subordinated1D: subordinated unit heat flows (fractional, relativistic and
inverse-Gaussian heat semigroups) against the decay of cosine modes."""
import math

import numpy as np
import pytest

from quorvane import QuorvaneError, Subordinated1D

PI = math.pi


def psi(kind, lam, alpha=0.5, c=1.0):
    if kind == "stable":
        return lam**alpha
    if kind == "gamma":
        return math.log1p(lam / c)
    return math.sqrt(c * c + 2.0 * lam) - c


def mode_error(kind, k, n_steps, n=201, t=0.1, n_nodes=32, **params):
    """Largest error of the evolved mode cos(k pi x) on [0, 1] (zero flux),
    relative to its exact amplitude exp(-t psi(k^2 pi^2))."""
    x = np.linspace(0.0, 1.0, n)
    u0 = np.cos(k * PI * x)
    s = Subordinated1D(0.0, 1.0, n, u0, subordinator=kind, n_nodes=n_nodes, **params)
    s.evolve(t, n_steps)
    amplitude = math.exp(-t * psi(kind, (k * PI) ** 2, **params))
    return np.max(np.abs(s.values() - amplitude * u0)) / amplitude


# The gamma and inverse-Gaussian steps are the expectation of the heat flow
# over the law of S_t, exact in time: one step already meets the rate.  The
# remaining error is that of the sub-stepped heat evolutions (measured up to
# 7e-4 for the inverse-Gaussian k = 4 mode, about 6e-5 for gamma).
@pytest.mark.parametrize("kind, params", [("gamma", {"c": 1.0}), ("gamma", {"c": 10.0}),
                                          ("inverse_gaussian", {"c": 1.0}), ("inverse_gaussian", {"c": 30.0})],
                         ids=["gamma-c1", "gamma-c10", "ig-c1", "ig-c30"])
@pytest.mark.parametrize("k", [1, 2, 4])
def test_exact_in_time_laws_meet_the_rate_in_one_step(kind, params, k):
    assert mode_error(kind, k, 1, **params) < 1e-3


# One step over any time is the expectation over the whole law of S_t, also
# when that law lies far beyond the lengths a short step needs (mean t/c up
# to 1e5 here), and when it is narrow (c = t = 1000: S_t close to 1, within
# a few percent) on an interval long enough for the modes not to relax.
# exp(-t psi) is met to 1e-3 in absolute terms (measured at most 2.3e-4, k <= 3).
def _psi_stable_form(kind, lam, c):
    # sqrt(c^2 + 2 lam) - c without the cancellation of large c.
    return math.log1p(lam / c) if kind == "gamma" else 2.0 * lam / (math.sqrt(c * c + 2.0 * lam) + c)


@pytest.mark.parametrize(
    "kind, c, t, length",
    [(kind, c, t, 1.0) for kind, cs in (("gamma", (0.01, 1.0)), ("inverse_gaussian", (0.2, 1.0)))
     for c in cs for t in (0.1, 1.0, 50.0, 1000.0)]
    + [("gamma", 1e3, 1e3, 5.0), ("inverse_gaussian", 1e3, 1e3, 5.0), ("inverse_gaussian", 1e8, 1e8, 5.0)],
)
def test_one_step_follows_the_law_for_any_time(kind, c, t, length):
    n = 201
    x = np.linspace(0.0, length, n)
    for k in (1, 2, 3):
        u0 = np.cos(k * PI * x / length)
        s = Subordinated1D(0.0, length, n, u0, subordinator=kind, c=c)
        s.evolve(t, 1)
        exact = math.exp(-t * _psi_stable_form(kind, (k * PI / length) ** 2, c))
        assert np.max(np.abs(s.values() - exact * u0)) < 1e-3, (k, exact)


# The stable step is first order: four times the steps, a quarter of the error
# (approached from below where tau*psi is not yet small: 0.77 then 0.86 for
# alpha = 0.8, k = 2, where t*psi is about 1.9).
@pytest.mark.parametrize("alpha", [0.2, 0.5, 0.8])
@pytest.mark.parametrize("k", [1, 2])
def test_stable_is_first_order(alpha, k):
    errors = [mode_error("stable", k, n_steps, alpha=alpha) for n_steps in (16, 64, 256)]
    orders = [math.log(a / b) / math.log(4.0) for a, b in zip(errors, errors[1:])]
    assert all(0.75 < p < 1.25 for p in orders), errors


# Every node count gives a sound step: a constant is kept, nothing grows, and
# the mode decays monotonically.  16 or more nodes also meet the rate; fewer
# cover only part of the lengths and are only roughly right.
@pytest.mark.parametrize("kind", ["stable", "gamma", "inverse_gaussian"])
@pytest.mark.parametrize("n_nodes", [1, 2, 3, 5, 8, 13, 16, 21, 32])
def test_every_node_count_gives_a_sound_step(kind, n_nodes):
    n = 101
    x = np.linspace(0.0, 1.0, n)
    c = Subordinated1D(0.0, 1.0, n, np.ones(n), subordinator=kind, n_nodes=n_nodes)
    c.evolve(5.0, 3)
    np.testing.assert_array_equal(c.values(), np.ones(n))
    u0 = np.cos(2 * PI * x)
    s = Subordinated1D(0.0, 1.0, n, u0, subordinator=kind, n_nodes=n_nodes)
    previous = 1.0
    for _ in range(4):
        s.evolve(0.02, 2)
        amplitude = float(s.values() @ u0 / (u0 @ u0))
        assert 0.0 <= amplitude < previous
        assert np.max(np.abs(s.values())) <= np.max(np.abs(u0)) * previous
        previous = amplitude
    if n_nodes >= 16:
        assert mode_error(kind, 2, 16 if kind == "stable" else 1, n=101, n_nodes=n_nodes) < 0.06


@pytest.mark.parametrize("kind", ["stable", "gamma", "inverse_gaussian"])
@pytest.mark.parametrize("boundary", ["reflect", "periodic"])
def test_constants_are_kept_and_zero_time_is_the_identity(kind, boundary):
    s = Subordinated1D(-2.0, 3.0, 40, np.full(40, 2.5), subordinator=kind, boundary=boundary)
    s.evolve(0.7, 5)
    np.testing.assert_allclose(s.values(), 2.5, rtol=1e-13, atol=0)
    rng = np.random.default_rng(7)
    u0 = rng.random(40)
    z = Subordinated1D(-2.0, 3.0, 40, u0, subordinator=kind, boundary=boundary)
    z.evolve(0.0, 3)
    np.testing.assert_array_equal(z.values(), u0)
    assert z.order() == 1


# Huge and tiny steps and extreme parameters stay sound: bounded by the
# initial values, the mean kept by the reflecting flow.
@pytest.mark.parametrize(
    "kind, params, t",
    [("stable", {"alpha": 1e-12}, 50.0), ("stable", {"alpha": 0.99999999999}, 50.0),
     ("stable", {"alpha": 0.5}, 1e6), ("stable", {"alpha": 0.5}, 1e-12),
     ("gamma", {"c": 1e-8}, 1e3), ("gamma", {"c": 1e8}, 1e-9),
     ("inverse_gaussian", {"c": 1e-8}, 1e3), ("inverse_gaussian", {"c": 1e8}, 1e-9)],
    ids=["alpha-tiny", "alpha-near-one", "stable-huge-t", "stable-tiny-t", "gamma-c-tiny", "gamma-c-huge",
         "ig-c-tiny", "ig-c-huge"],
)
def test_extreme_parameters_stay_sound(kind, params, t):
    x = np.linspace(0.0, 1.0, 64)
    u0 = np.cos(PI * x) + 0.5
    s = Subordinated1D(0.0, 1.0, 64, u0, subordinator=kind, **params)
    s.evolve(t, 2)
    v = s.values()
    assert np.all(np.isfinite(v))
    assert np.max(np.abs(v - 0.5)) <= 1.0 + 1e-12
    assert abs(v.mean() - u0.mean()) < 1e-2


UNKNOWN = "[Unsupported] Unknown subordinator '{}'. Must be 'stable', 'gamma', or 'inverse_gaussian'."
NODES = "[OutOfDomain] n_nodes = {}; it must be in 1 .. 32"
LENGTHS = "[GridMismatch] the grid's lengths h^2/64 and 16*(xmax - xmin)^2 must be finite and > 0"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0.0, 1.0, 8, [0.0] * 8), {"subordinator": "Stable"}, UNKNOWN.format("Stable")),
        ((0.0, 1.0, 8, [math.nan] * 8), {"subordinator": "levy"}, UNKNOWN.format("levy")),
        ((0.0, 1.0, 8, [0.0] * 8), {"alpha": 1.0}, "[OutOfDomain] alpha = 1; the stable subordinator takes 0 < alpha < 1"),
        ((0.0, 1.0, 8, [0.0] * 8), {"alpha": 0.0}, "[OutOfDomain] alpha = 0; the stable subordinator takes 0 < alpha < 1"),
        ((0.0, 1.0, 8, [math.inf] * 8), {"alpha": math.nan},
         "[NanInf] alpha = NaN; the stable subordinator takes 0 < alpha < 1"),
        ((0.0, 1.0, 8, [0.0] * 8), {"subordinator": "gamma", "c": 0.0},
         "[OutOfDomain] c = 0; the gamma subordinator takes c > 0"),
        ((0.0, 1.0, 8, [0.0] * 8), {"subordinator": "inverse_gaussian", "c": -math.inf},
         "[NanInf] c = -inf; the inverse Gaussian subordinator takes c > 0"),
        ((0.0, 1.0, 3, [0.0] * 3), {"n_nodes": 0}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((0.0, 1.0, 8, [0.0] * 9), {"n_nodes": 33}, NODES.format(33)),
        ((0.0, 1.0, 8, [0.0] * 8), {"n_nodes": 0}, NODES.format(0)),
        ((0.0, 1.0, 8, [0.0] * 9), {}, "[GridMismatch] u0 has 9 values; the grid has n = 8 nodes"),
        # Grids the heat lengths cannot span: 16 (xmax - xmin)^2 overflows, or h^2/64 underflows.
        ((-1e308, 1.0, 8, [0.0] * 8), {"n_nodes": 0}, LENGTHS),
        ((0.0, 1e-170, 8, [0.0] * 8), {"subordinator": "gamma"}, LENGTHS),
    ],
    ids=["case-sensitive", "name-before-u0", "alpha-1", "alpha-0", "alpha-nan", "gamma-c", "ig-c",
         "grid-before-nodes", "nodes-before-length", "nodes-0", "length", "huge-range", "tiny-spacing"],
)
def test_construction_errors(args, kwargs, message):
    with pytest.raises(QuorvaneError) as info:
        Subordinated1D(*args, **kwargs)
    assert info.value.args == (message,)


def test_parameters_of_other_subordinators_are_not_checked():
    Subordinated1D(0.0, 1.0, 8, [0.0] * 8, c=-1.0)  # stable ignores c
    Subordinated1D(0.0, 1.0, 8, [0.0] * 8, subordinator="gamma", alpha=7.0)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] unknown boundary policy"):
        Subordinated1D(0.0, 1.0, 8, "no", subordinator="levy", boundary="sideways")
    with pytest.raises(TypeError, match=r"^u0 must be a numpy.ndarray\[float64\] or a sequence of n = 8 floats \(one "
                                        r"per node\); got str$"):
        Subordinated1D(0.0, 1.0, 8, "no", subordinator="levy")
