"""Shift1D's drift sample under the linear boundary beside a drift that varies: where the step
keeps its own foot x + 2 b tau, where it follows the drift's characteristic over 2 tau, and where
it refuses a step, naming the largest one that passes.  References: the characteristics of the
drift continued beyond each end by its line (solve_ivp), u0 continued by the line of its three
end nodes, and the Black-Scholes closed form."""

import numpy as np
import pytest

from continued_characteristics import U0, characteristics, end_slopes, rel, slope_bound
from quorvane import QuorvaneError, Shift1D
from refusals import named_step

def mirrored(b):
    """The drift of the mirrored problem (x -> 1 - x), whose data enter at the other end."""
    return lambda y: -b(1.0 - y)


def state(b, n, u0=U0):
    x = np.linspace(0.0, 1.0, n)
    return Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b(x), np.zeros(n), 0.0, u0(x), boundary="linear")




# ---- the switch: the own foot while it is the more accurate, the integrated one beyond -----------

DRIFTS = {
    "2 - 1.5x": lambda y: 2.0 - 1.5 * y,  # falls where data enter; rest point beyond the end
    "-0.5 - 1.5x": lambda y: -0.5 - 1.5 * y,  # the same entering at the low end
    "1 - x^2": lambda y: 1.0 - y * y,
    "0.5 - x": lambda y: 0.5 - y,  # a rest point inside where data meet; none enter
    "1 - 0.3x + bumps": lambda y: 1.0 - 0.3 * y + 0.05 * (1.0 - np.cos(6.0 * np.pi * y)),
    "mirrored bumps": lambda y: -0.7 - 0.3 * y - 0.05 * (1.0 - np.cos(6.0 * np.pi * y)),
}


@pytest.mark.parametrize("n", [65, 257])
@pytest.mark.parametrize("drift, reach, bound", [
    ("2 - 1.5x", 0.5, 0.32),
    ("2 - 1.5x", 1.0, 0.15),
    ("-0.5 - 1.5x", 1.0, 0.07),
    ("1 - x^2", 1.4, 0.065),
    ("0.5 - x", 0.5, 0.008),
    ("0.5 - x", 2.0, 0.0025),
    ("1 - 0.3x + bumps", 3.0, 0.04),
    ("mirrored bumps", 3.0, 0.04),
])
def test_the_own_foot_up_to_half_of_two_tau_l_and_the_integrated_one_beyond(drift, reach, bound, n):
    # 10 steps of 2 tau L = reach (L the drift's slope bound) beside drifts whose slope where data
    # enter counts: the own foot x + 2 b tau up to 2 tau L = 0.5, the characteristic over 2 tau
    # beyond.  Measured on 65 nodes (257 alike): 2 - 1.5x 0.31 at 0.5, 0.14 at 1.0; entering at
    # the low end 0.060 at 1.0; 1 - x^2 at 1.4: 0.059; 0.5 - x 7.2e-3 at 0.5 and 1.7e-3 at 2.0,
    # where the own foot, mapping every node onto its mirror image about the rest point, errs by
    # 0.80; the curved drifts at 3.0: 0.037 and 0.034 at either end.
    b = DRIFTS[drift]
    x = np.linspace(0.0, 1.0, n)
    tau = reach / (2.0 * slope_bound(b(x), x[1] - x[0]))
    s = state(b, n)
    s.evolve(10 * tau, 10)
    err = rel(s.values(), characteristics(b, n, 10 * tau))
    assert err <= bound, err


# ---- a drift flat at an end where data enter: its read slope is truncation, not growth ---------

FLAT_ENDS = {
    "0.5 + 0.2 cos 2 pi x": lambda y: 0.5 + 0.2 * np.cos(2.0 * np.pi * y),  # data enter at x = 1
    "-0.5 cos pi x": lambda y: -0.5 * np.cos(np.pi * y),  # data enter at both ends
    "-0.5 cos pi x - 2x(1 - x)^2": lambda y: -0.5 * np.cos(np.pi * y) - 2.0 * y * (1.0 - y) ** 2,  # falls at 0
}


@pytest.mark.parametrize("n", [65, 257])
@pytest.mark.parametrize("drift, reach, bound", [
    ("0.5 + 0.2 cos 2 pi x", 1.5, 2e-3), ("-0.5 cos pi x", 1.5, 0.015),
    ("-0.5 cos pi x - 2x(1 - x)^2", 1.5, 0.1),
    ("0.5 + 0.2 cos 2 pi x", 3.0, 1e-3), ("0.5 + 0.2 cos 2 pi x", 6.0, 1e-3),
    ("0.5 + 0.2 cos 2 pi x", 20.0, 1.5e-3), ("0.5 + 0.2 cos 2 pi x", 60.0, 6e-3),
    ("-0.5 cos pi x", 3.0, 4e-3), ("-0.5 cos pi x", 6.0, 4e-3),
    ("-0.5 cos pi x", 20.0, None), ("-0.5 cos pi x", 60.0, None),
    ("-0.5 cos pi x - 2x(1 - x)^2", 3.0, 0.035), ("-0.5 cos pi x - 2x(1 - x)^2", 6.0, 4e-3),
    ("-0.5 cos pi x - 2x(1 - x)^2", 20.0, 3e-3), ("-0.5 cos pi x - 2x(1 - x)^2", 60.0, 0.011),
])
def test_beside_a_drift_flat_where_data_enter_long_steps_follow_the_characteristic(drift, reach, bound, n):
    # b'(end) = 0 where data enter: the slope the step reads there is the one-sided formula's
    # truncation (-0.5 cos pi x: 4.6e-5 on 65 nodes), within twice its own error, so the end is
    # flat, and the entering data are its line carried unstretched: the step beyond 2 tau L = 0.125
    # integrates its feet, whose average carries that line as the characteristics do.  10 steps
    # against the continued characteristics, measured on 65 / 257 nodes at 2 tau L = 1.5, 3, 6,
    # 20, 60: 1.5e-3 / 1.4e-3, 3.9e-4 / 2.1e-4, 4.6e-4 / 1.1e-4, 1.2e-3 / 4.9e-5, 3.7e-3 / 6.6e-5;
    # -0.5 cos pi x 1.6e-3 / 0.010, 2.4e-4 / 9.6e-4, 1.3e-4 / 1.3e-4 (at 20 and 60 the
    # first-order step itself errs by 0.42 to 0.85: only taken); with the falling end 0.065 /
    # 0.084, 4.3e-3 / 0.017, 8.4e-4 / 1.3e-3, 2.5e-3 / 1.8e-4, 7.7e-3 / 4.5e-4.  The own foot
    # there errs by 0.09 to 0.36; reading the sign of that truncation as a rising end would keep
    # it and, beside the falling end, refuse 2 tau L >= 6 naming tau <= 1.
    b = FLAT_ENDS[drift]
    x = np.linspace(0.0, 1.0, n)
    tau = reach / (2.0 * slope_bound(b(x), x[1] - x[0]))
    s = state(b, n)
    s.evolve(10 * tau, 10)
    assert np.isfinite(s.values()).all()
    if bound is not None:
        err = rel(s.values(), characteristics(b, n, 10 * tau))
        assert err <= bound, err


# ---- beside an end where data enter and the drift grows: the own foot, up to the inflow limit ----

@pytest.mark.parametrize("end", ["high", "low"])
def test_at_the_inflow_limit_the_named_step_gives_what_a_shorter_step_gives(end):
    # b = 1 + 0.3x (data enter at x = 1, their line stretched by e^{0.3 t}), 65 nodes, t = 100:
    # 100 steps (tau b' = 0.3) are refused naming the largest step that passes; 120 steps
    # (tau b' = 0.25, the limit itself) and the named step give what steps 1e-12 shorter give,
    # below the solution (the own foot stretches the entering line by 1 + tau b' a step, the
    # problem by e^{tau b'}).  Measured at either end: within 7.6e-10 of the shorter steps, the
    # largest value 0.040 of the solution's (the own foot's first order over a growth of e^30).
    # With the integrated foot averaged instead, 120 steps would be 40 times the solution.
    n, t = 65, 100.0
    b = (lambda y: 1.0 + 0.3 * y) if end == "high" else mirrored(lambda y: 1.0 + 0.3 * y)
    s = state(b, n)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] .*tau times the drift's slope at an end where "
                                            r"data enter at most 0\.25") as info:
        s.evolve(t, 100)
    np.testing.assert_array_equal(s.values(), U0(np.linspace(0.0, 1.0, n)))
    named = named_step(info.value)
    assert 0.25 / 0.3 * (1 - 1e-3) <= named <= 0.25 / 0.3
    want = characteristics(b, n, t)
    for tau in (t / 120, named):
        steps = 120
        at, shorter = state(b, n), state(b, n)
        at.evolve(tau * steps, steps)
        shorter.evolve(tau * steps * (1 - 1e-12), steps)
        assert rel(at.values(), shorter.values()) <= 1e-6
        if tau == t / 120:
            assert np.abs(at.values()).max() <= np.abs(want).max()


def test_the_call_at_the_inflow_limit_is_priced_below_the_stock():
    # A European call in time to maturity, r = 0.2, sigma = 0.2, T = 10 (a = sigma^2 x^2 / 2,
    # b = r x, c = -r on [0, 300], 601 nodes): 4 steps are refused naming tau <= 1.25, the limit
    # tau r = 0.25; 8 steps of 1.25 give what 8 steps 1e-12 shorter give (5.6e-12 apart, C(100) =
    # 67.40) and no price above the stock.  Averaging the integrated foot instead priced C(100) =
    # 114.6.
    r, sigma, t, n = 0.2, 0.2, 10.0, 601
    x = np.linspace(0.0, 300.0, n)
    u0 = np.maximum(x - 100.0, 0.0)
    make = lambda: Shift1D.with_arrays(0.0, 300.0, n, 0.5 * sigma**2 * x * x, r * x, np.full(n, -r), r, u0,
                                       boundary="linear")
    s = make()
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]") as info:
        s.evolve(t, 4)
    named = named_step(info.value)
    assert named == 1.25
    at, shorter = make(), make()
    at.evolve(t, 8)
    shorter.evolve(t * (1 - 1e-12), 8)
    assert rel(at.values(), shorter.values()) <= 1e-6
    assert np.all(at.values() <= x)


BUMPS = lambda y: 1.0 + 0.3 * y + 0.05 * (1.0 - np.cos(6.0 * np.pi * y))


@pytest.mark.parametrize("end", ["high", "low"])
@pytest.mark.parametrize("z", [0.1, 0.15, 0.2, 0.24])
def test_beside_a_growing_inflow_end_no_step_outgrows_the_solution(z, end):
    # b = 1 + 0.3x + 0.05 (1 - cos 6 pi x): slope 0.3 at the end where data enter, up to 1.24
    # inside; 10 and 100 steps of tau b'(end) = z on 65 nodes.  Measured at either end: the
    # largest value is 0.76 to 0.93 of the solution's at 10 steps and 0.09 to 0.64 at 100 (the
    # own foot's first order, below the solution).  Averaging the integrated foot, as the step
    # does where 2 tau L exceeds the switch, would grow the entering line by cosh(z) a step too
    # much: 1.07 to 1.31 times the solution at 10 steps, 1.35 to 9.9 at 100.
    n = 65
    b = BUMPS if end == "high" else mirrored(BUMPS)
    tau = z / 0.3
    for steps in (10, 100):
        s = state(b, n)
        s.evolve(tau * steps, steps)
        want = characteristics(b, n, tau * steps)
        assert np.abs(s.values()).max() <= np.abs(want).max(), steps


def test_a_falling_inflow_end_beside_a_growing_one_bounds_the_step():
    # b = -0.2 + 0.18x + 2.64x^2 - 2.32x^3: data enter at both ends, the drift grows at x = 0
    # (b' = 0.18, 0.12 of its slope bound 1.5: a slope that counts) and falls at x = 1 (b' = -1.5).
    # The own foot carries the line entering at x = 1 by 1 - tau |b'| a step, so the step is
    # refused beyond tau |b'| = 2 there (before the growing end's tau b' = 0.25), naming
    # tau <= 1.334.  Measured (65 nodes, 10 steps): 0.29 off the characteristics at the named step.
    n = 65
    b = lambda y: -0.2 + 0.18 * y + 2.64 * y**2 - 2.32 * y**3
    s = state(b, n)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] .*at most 0\.25 where it grows, 2 where it falls")\
            as info:
        s.evolve(30.0, 10)
    named = named_step(info.value)
    x = np.linspace(0.0, 1.0, n)
    falls = -end_slopes(b(x), x[1] - x[0])[1]
    assert 1.999 <= named * falls <= 2.0
    s.evolve(10 * named, 10)
    assert rel(s.values(), characteristics(b, n, 10 * named)) <= 0.35


def test_a_step_beyond_the_integrated_reach_is_refused_naming_one_that_passes():
    # b = 1 - 0.3x: one step of 2 tau L = 205 is refused (the integrated foot takes at most 2048
    # substeps of 0.1), naming the largest step of 2 tau L <= 204.8, which is taken: each node's
    # value becomes the average of its own and of the data at its characteristic's foot over
    # 2 tau (measured: within 7e-14 of it).
    n = 65
    b = lambda y: 1.0 - 0.3 * y
    s = state(b, n)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] .*\(2 tau times the drift's largest slope at most "
                                            r"204\.8\): tau = ") as info:
        s.evolve(205.0 / 0.6, 1)
    named = named_step(info.value)
    assert 204.7 / 0.6 <= named <= 204.8 / 0.6
    s.evolve(named, 1)
    x = np.linspace(0.0, 1.0, n)
    want = 0.5 * U0(x) + 0.5 * characteristics(b, n, 2.0 * named)
    assert rel(s.values(), want) <= 1e-6


# ---- the integrated feet of a step size, kept from its first call ---------------------------

def test_kept_integrated_feet_give_every_call_the_same_bits():
    # 2 tau L = 6 beside b = 1 - 0.3x + bumps: one call of 10 steps, ten calls of one step (the
    # first builds the feet's table, the others apply it) and evolve_batched agree bit for bit.
    n = 65
    b = DRIFTS["1 - 0.3x + bumps"]
    x = np.linspace(0.0, 1.0, n)
    tau = 6.0 / (2.0 * slope_bound(b(x), x[1] - x[0]))
    one = state(b, n)
    one.evolve(10 * tau, 10)
    loop = state(b, n)
    rebuilt = state(b, n)
    for _ in range(10):
        loop.evolve(tau, 1)
        rebuilt.evolve(tau, 1)
        rebuilt = state(b, n, lambda y, v=rebuilt.values(): v)
    batched = state(b, n).evolve_batched(10 * tau, np.stack([U0(x), U0(x)], axis=1), 10)
    np.testing.assert_array_equal(loop.values(), one.values())
    np.testing.assert_array_equal(batched[:, 1], one.values())
    # A state rebuilt from its values reads the lines beyond the ends afresh: the same answer
    # within the step's own error (measured 1.6e-4 of the size apart; both 0.010 from the continued
    # characteristics).
    assert rel(rebuilt.values(), one.values()) <= 1e-3
