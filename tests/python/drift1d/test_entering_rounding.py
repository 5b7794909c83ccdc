"""Under the linear boundary the far-field problem carries any slope of the line entering at an
end into the value, by e^(b't) beside a drift that grows outwards there.  Flat data have no slope
of their own, so all that would grow is the rounding of their end slope: every drift class
refuses such a call at once (OutOfDomain, naming the largest t whose answer double precision
determines), and the t it names passes with the constant to 1e-6.  Data with a slope at the end
are determined until their own answer overflows, which is refused at once as NanInf.
References: the constant itself, and the exact far-field solution 0.7 + s x e^(g t) of the line
0.7 + s x beside b = g x."""
import re

import numpy as np
import pytest

from polls import watched_polls
from quorvane import AdaptivePI, AnisotropicShiftND2, AnisotropicShiftND3, DriftReaction1D, QuorvaneError, Shift1D

CLASSES = ["DriftReaction1D", "Shift1D", "AdaptivePI", "ND2", "ND3"]
NY = 5  # nodes across the drift in two and three dimensions
UNDETERMINED = (r"^\[OutOfDomain\] the answer is not determined at double precision at this t: under the "
                r"linear boundary the drift grows outwards at an end where data enter, .*; it is determined "
                r"for t <= (\S+)$")
OVERFLOW = r"^\[NanInf\] the result overflows: under the linear boundary "


def make(cls, b, u0, c=None):
    """The class under linear with drift b (along x in two and three dimensions, the state the same
    on every line), reaction c (default none) and no diffusion (1e-12 in two and three
    dimensions, where A must be positive definite)."""
    n = b.size
    c = np.zeros(n) if c is None else c
    z = np.zeros(n)
    if cls == "DriftReaction1D":
        return DriftReaction1D.with_arrays(0.0, 1.0, n, b, c, 0.0, u0, boundary="linear")
    if cls == "Shift1D":
        return Shift1D.with_arrays(0.0, 1.0, n, z, b, c, 0.0, u0, boundary="linear")
    if cls == "AdaptivePI":
        return AdaptivePI.with_arrays(0.0, 1.0, n, z, b, c, 0.0, u0, boundary="linear", tol_abs=1e-7, tol_rel=1e-6)
    lines = NY if cls == "ND2" else NY * NY
    m = n * lines
    eye = np.eye(2 if cls == "ND2" else 3).ravel() * 1e-12
    drift = np.zeros((m, 2 if cls == "ND2" else 3))
    drift[:, 0] = np.tile(b, lines)
    if cls == "ND2":
        s = AnisotropicShiftND2(n, NY, 0.0, 1.0, 0.0, 1.0, np.tile(eye, m), b_values=drift.ravel(),
                                c_values=np.tile(c, lines), boundary="linear")
    else:
        s = AnisotropicShiftND3(n, NY, NY, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, np.tile(eye, m), b_values=drift.ravel(),
                                c_values=np.tile(c, lines), boundary="linear")
    s.set_state(np.tile(u0, lines))
    return s


def values(cls, s):
    return s.evolve(1e-300) if cls == "AdaptivePI" else s.values()


def steps_for(t, g):
    """Steps of tau g just below 0.25 (where Shift1D's step is taken beside a growing inflow
    drift)."""
    return max(1, int(np.ceil(t * g / 0.24)))


def evolve(cls, s, t, steps):
    """The state at t: adaptive substeps, or `steps` steps."""
    if cls == "AdaptivePI":
        return np.asarray(s.evolve(t))
    s.evolve(t, steps)
    return s.values()


def drift(g, n, end):
    """b = g x, data entering at x = 1 (end "high"), or its mirror -g (1 - x) entering at x = 0."""
    x = np.linspace(0.0, 1.0, n)
    return g * x if end == "high" else -g * (1.0 - x)


# Constant data beside a drift growing where they enter: (u0, g, n, t, end, c).  The first five
# are the issue's; the next two are the grids and drifts where the measured rounding comes
# closest to the bound (17 nodes); then a constant whose end slope in doubles is not 0
# (3 0.7 - 4 0.7 + 0.7), stretched past the largest double; the last has a uniform reaction,
# which scales the answer and its rounding alike and so names the t of the case without it.
FLAT = [(0.7, 3.0, 65, 12.0, "high", 0.0), (-3.0, 5.0, 201, 10.0, "high", 0.0), (-3.0, 50.0, 201, 10.0, "high", 0.0),
        (2.0, 400.0, 65, 1.9, "high", 0.0), (1e300, 0.3, 65, 200.0, "high", 0.0), (0.7, 3.0, 17, 12.0, "low", 0.0),
        (np.pi, 3.0, 17, 8.0, "high", 0.0), (0.7, 400.0, 65, 2.0, "low", 0.0), (0.7, 3.0, 65, 12.0, "high", 0.5)]


# Every class at every case, the 3-D class on the grids of 65 nodes or fewer (the 2-D class
# covers the finer ones).
FLAT_CALLS = [pytest.param(cls, case, id=f"{cls}-{case[0]:g} beside {case[1]:g}x n={case[2]} t={case[3]:g} "
                                        f"{case[4]} c={case[5]}")
              for cls in CLASSES for case in FLAT if cls != "ND3" or case[2] <= 65]


@pytest.mark.parametrize("cls, case", FLAT_CALLS)
def test_flat_data_beside_a_growing_inflow_are_refused_at_once_naming_a_t_that_passes(cls, case):
    u, g, n, t, end, c = case
    b = drift(g, n, end)
    cc = np.full(n, c)
    s = make(cls, b, np.full(n, u), cc)
    before = values(cls, make(cls, b, np.full(n, u), cc))
    steps = steps_for(t, g)
    with watched_polls() as watch:
        with pytest.raises(QuorvaneError, match=UNDETERMINED) as refused:
            evolve(cls, s, t, steps)
    message = str(refused.value)
    assert "overflow" not in message
    # At once: no poll of any stepping work, and the state as it was.
    assert watch.counts.work == 0, watch.counts
    np.testing.assert_array_equal(values(cls, s), before)
    named = float(re.match(UNDETERMINED, message).group(1))
    assert 0.0 < named < t
    # The named t passes in as many steps, with the answer (the constant, times e^(ct)) to
    # 1e-6 ...
    got = evolve(cls, make(cls, b, np.full(n, u), cc), named, steps)
    want = u * np.exp(c * named)
    assert np.abs(got - want).max() <= 1e-6 * abs(want), (named, np.abs(got - want).max() / abs(want))
    # ... and it is the largest t of four digits that does: one more in its last digit is refused.
    above = named + 10.0 ** (np.floor(np.log10(named)) - 3)
    with pytest.raises(QuorvaneError, match=UNDETERMINED):
        evolve(cls, make(cls, b, np.full(n, u), cc), above, steps)
    if c != 0.0:
        # A uniform reaction multiplies the answer and its rounding alike: the same t is named.
        with pytest.raises(QuorvaneError) as plain:
            evolve(cls, make(cls, b, np.full(n, u)), t, steps)
        assert str(plain.value) == message


# (class, nodes, drift, cells the end's feet move a step): few long steps, whose feet move far
# beyond the end, and many short ones, each of which rounds the end anew.
STEP_SIZES = [("DriftReaction1D", 1025, "3x", 3072.0), ("ND2", 65, "3x", 192.0),
              ("ND2", 17, "1 + 0.3x", 0.02), ("DriftReaction1D", 17, "1 + 0.3x", 0.02)]


@pytest.mark.parametrize("cls, n, name, cells", STEP_SIZES)
def test_the_named_t_holds_for_long_and_for_many_short_steps(cls, n, name, cells):
    x = np.linspace(0.0, 1.0, n)
    b = 3.0 * x if name == "3x" else 1.0 + 0.3 * x
    t = 30.0 / (3.0 if name == "3x" else 0.3)  # a growth of e^30
    steps = max(1, int(round(b[-1] * t * (n - 1) / cells)))
    with pytest.raises(QuorvaneError, match=UNDETERMINED) as refused:
        evolve(cls, make(cls, b, np.full(n, 0.7)), t, steps)
    named = float(re.match(UNDETERMINED, str(refused.value)).group(1))
    got = evolve(cls, make(cls, b, np.full(n, 0.7)), named, steps)
    assert np.abs(got - 0.7).max() <= 0.7e-6, (named, np.abs(got - 0.7).max() / 0.7)


@pytest.mark.parametrize("cls", CLASSES)
def test_sloped_data_beside_a_growing_inflow_are_refused_only_where_they_overflow(cls):
    # sin pi x + x/2 enters at x = 1 with the slope 1/2 - pi of its own: beside b = 3x the
    # answer at t = 12 grows by e^36 and is computed; beside b = 400x at t = 2 it passes the
    # largest double by e^90 and is refused as an overflow before any step.
    n = 65 if cls == "ND3" else 201
    x = np.linspace(0.0, 1.0, n)
    u0 = np.sin(np.pi * x) + 0.5 * x
    got = evolve(cls, make(cls, 3.0 * x, u0), 12.0, steps_for(12.0, 3.0))
    assert np.isfinite(got).all() and np.abs(got).max() > 1e14
    s = make(cls, 400.0 * x, u0)
    with watched_polls() as watch:
        with pytest.raises(QuorvaneError, match=OVERFLOW):
            evolve(cls, s, 2.0, steps_for(2.0, 400.0))
    assert watch.counts.work == 0, watch.counts
    np.testing.assert_array_equal(values(cls, s), values(cls, make(cls, 400.0 * x, u0)))


@pytest.mark.parametrize("n", [17, 65, 257])
def test_every_accepted_line_beside_a_growing_inflow_is_determined_to_1e6(n):
    # The line 0.7 + s x beside b = 3x, 48 steps to t = 12.  The step is linear, so the data
    # times 1.3 give 1.3 times the answer in exact arithmetic: what the two calls differ by is
    # rounding.  Over slopes from none to 1e-2 and growths to e^36 each call is refused as
    # undetermined (both alike) or the two agree to 1e-6 of the answer's size; the steepest
    # lines are taken, and at e^36 the flattest refused.
    x = np.linspace(0.0, 1.0, n)
    for t in (4.0, 8.0, 12.0):
        outcomes = []
        for s in [0.0] + list(10.0 ** np.arange(-16.0, -1.5, 0.5)):
            got = []
            for scale in (1.0, 1.3):
                state = DriftReaction1D.with_arrays(0.0, 1.0, n, 3.0 * x, np.zeros(n), 0.0, scale * (0.7 + s * x),
                                                    boundary="linear")
                try:
                    state.evolve(t, 48)
                    got.append(state.values() / scale)
                except QuorvaneError as e:
                    assert re.match(UNDETERMINED, str(e)), str(e)
                    got.append(None)
            if got[0] is None or got[1] is None:
                assert got[0] is None and got[1] is None, (t, s)
                outcomes.append("refused")
                continue
            err = np.abs(got[0] - got[1]).max() / np.abs(got[0]).max()
            assert err <= 1e-6, (t, s, err)
            outcomes.append("taken")
        assert outcomes[-1] == "taken", (t, outcomes)
        if t == 12.0:
            assert outcomes[0] == "refused", outcomes


# Beside these no drift grows where data enter: the drift falls outwards at the end where they
# enter (at x = 1, at x = 0), is constant (1.3, whose end slope in doubles, 3 1.3 - 4 1.3 + 1.3,
# is a rounding above 0), or grows only towards the end where they leave.
NOT_GROWING = {"1 - 0.3x": lambda x: 1.0 - 0.3 * x, "-0.7 - 0.3x": lambda x: -0.7 - 0.3 * x,
               "1.3": lambda x: 1.3 + 0.0 * x, "-3x": lambda x: -3.0 * x}


@pytest.mark.parametrize("name", list(NOT_GROWING))
@pytest.mark.parametrize("cls", CLASSES)
def test_constants_are_taken_where_no_drift_grows_where_data_enter(cls, name):
    # 0.7 at t = 100: nothing stretches the rounding of the entering line, so nothing is refused
    # and the constant stays, to the rounding a drift carries in over up to 300 grid lengths
    # (measured up to 2.5e-9).
    n = 17 if cls == "ND3" else 33
    x = np.linspace(0.0, 1.0, n)
    b = NOT_GROWING[name](x)
    got = evolve(cls, make(cls, b, np.full(n, 0.7)), 100.0, 120)
    assert np.abs(got - 0.7).max() <= 1e-8


def test_evolve_batched_refuses_a_flat_column_as_evolve_does():
    n = 65
    x = np.linspace(0.0, 1.0, n)
    sloped = np.sin(np.pi * x) + 0.5 * x
    flat = np.full(n, 0.7)
    s = make("Shift1D", 3.0 * x, sloped)
    with pytest.raises(QuorvaneError) as alone:
        make("Shift1D", 3.0 * x, flat).evolve(12.0, 150)
    with pytest.raises(QuorvaneError) as batched:
        s.evolve_batched(12.0, np.stack([sloped, flat], axis=1), 150)
    assert str(batched.value) == str(alone.value)
    assert re.match(UNDETERMINED, str(alone.value))
    got = s.evolve_batched(12.0, np.stack([sloped, 2.0 * sloped], axis=1), 150)
    s.evolve(12.0, 150)
    np.testing.assert_array_equal(got[:, 0], s.values())
