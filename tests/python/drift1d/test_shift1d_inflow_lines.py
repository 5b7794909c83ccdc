"""Shift1D under the linear boundary beside an end where data enter: the line beyond that end
carried through a run by the step's own map (not read again off end values a step set), the
foot taken by the size of the drift's slope there, and the refusal of a step whose reaction
changes too much along its reach.  References: the characteristics of the drift continued
beyond each end by its line (solve_ivp), u0 continued by the line of its three end nodes."""

import numpy as np
import pytest

from continued_characteristics import U0, characteristics, rel, slope_bound
from quorvane import DriftReaction1D, QuorvaneError, Shift1D
from refusals import named_step

README_DRIFT = lambda y: 0.5 + 0.2 * np.cos(2.0 * np.pi * y)  # noqa: E731  flat where data enter (x = 1)


def state(b, n, c=None):
    x = np.linspace(0.0, 1.0, n)
    cc = np.zeros(n) if c is None else c(x)
    return Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b(x), cc, 0.0, U0(x), boundary="linear")


@pytest.mark.parametrize("n", [65, 257])
def test_beside_a_flat_inflow_end_more_steps_stay_within_a_few_long_steps_error(n):
    # t = 5.98, 10 to 1,500 steps: the entering line is carried unstretched at every step size,
    # so no step count errs much more than ten long steps (the bound 2 e10 + 5e-3).  Measured on
    # 65 nodes: 1.5e-3 at 10 steps, 5.7e-5 at 29, 4.2e-5 at 31 (2 tau L = 0.49, where an own foot
    # would err by 2.7e-2), 5.9e-3 at 150 (own foot, 2 tau L = 0.1), 1.8e-3 at 500, 5.9e-4 at
    # 1,500; reading the line off the end values every step instead left 0.15 at 500 steps.
    t = 5.98
    want = characteristics(README_DRIFT, n, t)
    errs = {}
    for steps in (10, 11, 31, 60, 150, 300, 500, 1500):
        s = state(README_DRIFT, n)
        s.evolve(t, steps)
        errs[steps] = rel(s.values(), want)
    assert max(errs.values()) <= 2 * errs[10] + 5e-3, errs
    # Between 2 tau L = 0.125 and 1.5 (here 0.49 and 1.37) the foot is integrated.
    assert errs[31] <= 2e-4 and errs[11] <= 1.5e-3, errs


@pytest.mark.parametrize("drift", [
    "phase 0.001", "phase -0.001", "phase -0.005", "slope 0.01", "slope -0.01",
])
@pytest.mark.parametrize("reach, bound", [(1.0, 0.016), (1.5, 0.018), (3.0, 0.04), (6.0, 0.1)])
def test_a_drift_a_hair_from_flat_where_data_enter_steps_as_the_flat_one(drift, reach, bound):
    # The README's drift shifted by a phase or tilted by a slope: its slope at x = 1 (0.008 to
    # 0.04, against the drift's slope bound 1.26) does not count, so the step integrates its foot
    # as beside the flat drift.  10 steps of 2 tau L = 1, 1.5, 3, 6 on 65 nodes, measured at most
    # 0.014, 0.014, 0.031, 0.076 (phase -0.005); taking the own foot as beside a growing end
    # erred by 0.083 to 0.18 at every one.
    kind, value = drift.split()
    value = float(value)
    if kind == "phase":
        b = lambda y: 0.5 + 0.2 * np.cos(2.0 * np.pi * (y + value))  # noqa: E731
    else:
        b = lambda y: README_DRIFT(y) + value * y  # noqa: E731
    n = 65
    x = np.linspace(0.0, 1.0, n)
    tau = reach / (2.0 * slope_bound(b(x), x[1] - x[0]))
    s = state(b, n)
    s.evolve(10 * tau, 10)
    assert rel(s.values(), characteristics(b, n, 10 * tau)) <= bound


def test_a_long_step_whose_reaction_changes_along_its_reach_is_refused_naming_step_and_count():
    # b = 1 - 0.3x, c = 0.3 - 0.5x: one step of t = 10 would multiply the state by the node's
    # e^{3} at x = 0 while the reaction along the path takes it towards e^{-1.7} (385 times the
    # answer's size).  Refused, the state kept, naming tau <= 1.0 and n_steps >= 10; those steps
    # are taken and stay within the answer's size (measured 0.72 of it from DriftReaction1D at
    # 10 steps, 0.10 at 30, 0.028 at 100: the first-order step).
    n = 65
    x = np.linspace(0.0, 1.0, n)
    b = lambda y: 1.0 - 0.3 * y  # noqa: E731
    c = lambda y: 0.3 - 0.5 * y  # noqa: E731
    s = state(b, n, c)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] .*varying reaction.*n_steps >= (\d+)\)$") as info:
        s.evolve(10.0, 1)
    np.testing.assert_array_equal(s.values(), U0(x))
    assert named_step(info.value) <= 1.0
    count = int(str(info.value).rsplit(">= ", 1)[1].rstrip(")"))
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]"):
        state(b, n, c).evolve(10.0, count - 1)
    ref = DriftReaction1D.with_arrays(0.0, 1.0, n, b(x), c(x), 1.0, U0(x), boundary="linear")
    ref.evolve(10.0, 1000)
    for steps, bound in ((count, 0.8), (100, 0.04)):
        s = state(b, n, c)
        s.evolve(10.0, steps)
        assert rel(s.values(), ref.values()) <= bound, steps


def test_a_growing_inflow_limit_names_the_count_that_passes():
    # b = 0.3x on [0, 3000]: tau b' <= 0.25 passes (tau <= 0.8333); t = 100 needs 120 steps, 119
    # are refused, whatever the rounding of the step printed.
    n = 65
    x = np.linspace(0.0, 3000.0, n)
    make = lambda: Shift1D.with_arrays(0.0, 3000.0, n, np.zeros(n), 0.3 * x, np.zeros(n), 0.0,  # noqa: E731
                                       np.sin(x / 500.0), boundary="linear")
    with pytest.raises(QuorvaneError, match=r"n_steps >= 120\)$"):
        make().evolve(100.0, 100)
    with pytest.raises(QuorvaneError, match=r"n_steps >= 120\)$"):
        make().evolve_batched(100.0, np.stack([np.sin(x / 500.0)] * 2, axis=1), 119)
    make().evolve(100.0, 120)
