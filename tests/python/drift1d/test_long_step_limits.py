"""Long steps under boundary="linear" beside a drift that varies: one rule takes a step's feet and
states its refusal.  A step the rule does not take is refused before any node is written, as
CflViolated naming the largest step (four digits) that the same rule passes, below the smallest
of its limits: the integrated foot's substep reach (tau L <= 204.8, 2 tau L for Shift1D), the
representable grid range of the feet (2^52 cells from the first node, less 2^-10 of them: beside
a drift that grows where data enter a foot moves b_e (e^{gT} - 1)/g beyond the end), and
Shift1D's limit where data enter beside a drift that grows (tau g <= 0.25).  The rule does not
depend on the drift's scale: s b with steps tau / s gives the same states and refusals."""
import re

import numpy as np
import pytest

from quorvane import DriftReaction1D, QuorvaneError, Shift1D
from refusals import named_step

N = 65
H = 1.0 / (N - 1)
X = np.linspace(0.0, 1.0, N)
U0 = np.sin(np.pi * X) + 0.5 * X
ROOM = 2.0**52 * (1.0 - 2.0**-10)  # cells from the first node a foot may reach


def make(name, b, span=1.0):
    u0 = U0 if span == 1.0 else U0.copy()
    if name == "DriftReaction1D":
        return DriftReaction1D.with_arrays(0.0, span, N, b, np.zeros(N), 0.0, u0, boundary="linear")
    return Shift1D.with_arrays(0.0, span, N, np.zeros(N), b, np.zeros(N), 0.0, u0, boundary="linear")


def drift(g, end, wave=0.0):
    """1 + g s + wave sin 2 pi s with s the coordinate towards `end`, where data enter (b > 0 at
    x = 1, or the mirror with b < 0 at x = 0)."""
    s = X if end == "high" else 1.0 - X
    return np.ascontiguousarray((1.0 + g * s + wave * np.sin(2.0 * np.pi * s)) * (1.0 if end == "high" else -1.0))


def limit(name, g, end):
    """The largest step each rule takes beside 1 + g s on [0, 1], 65 nodes, and what its refusal
    names: the foot's time (tau; 2 tau for Shift1D's drift sample) times g within 204.8, or the
    line flow b_e (e^{gT} - 1)/g (b_e = 1 + g) within the cells left beyond that end, or Shift1D's
    tau g <= 0.25 beside a drift that grows where data enter."""
    per_tau = 1.0 if name == "DriftReaction1D" else 2.0
    if name == "Shift1D" and g > 0:
        return 0.25 / g, "grows towards an end where data enter"
    reach = 204.8 / abs(g) / per_tau
    room = ROOM - (N - 1) if end == "high" else ROOM
    if g > 0 and np.log1p(g * room * H / (1.0 + g)) / g / per_tau < reach:
        return np.log1p(g * room * H / (1.0 + g)) / g / per_tau, "representable grid range"
    return reach, "204.8"


def refusal(call):
    """The refusal of `call`: its message, the step it shows as refused and the one it names."""
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\]") as info:
        call()
    text = str(info.value)
    shown = float(re.search(r"tau = (\S+) \(", text).group(1))
    passing = named_step(text)
    return text, shown, passing


@pytest.mark.parametrize("end", ["high", "low"])
@pytest.mark.parametrize("g", [0.3, -0.3], ids=["grows", "falls"])
@pytest.mark.parametrize("name", ["DriftReaction1D", "Shift1D"])
def test_a_refusal_names_the_largest_step_that_passes_and_its_limit(name, g, end):
    # Beside 1 + 0.3x DriftReaction1D's one step is refused from tau = 101.3 on (the feet leave
    # the representable range before tau L reaches 204.8 at 682.7); Shift1D from tau = 0.8333
    # (its inflow limit); beside 1 - 0.3x at tau L = 204.8 (2 tau L for Shift1D).  Just below the
    # limit a step is taken, just above refused, the state kept and the shown step apart from
    # the named one; the named step is taken.
    b = drift(g, end)
    tau, why = limit(name, g, end)
    s = make(name, b)
    s.evolve(tau * (1.0 - 1e-9), 1)
    assert np.isfinite(s.values()).all()
    s = make(name, b)
    text, shown, passing = refusal(lambda: s.evolve(tau * (1.0 + 1e-9), 1))
    assert why in text, text
    np.testing.assert_array_equal(s.values(), U0)
    assert shown != passing, text
    assert 0.999 * tau <= passing <= tau
    s.evolve(passing, 1)
    assert np.isfinite(s.values()).all()


CASES = [("DriftReaction1D", -0.3, [0.3, 3.0, 30.0, 300.0], 0.0), ("DriftReaction1D", 0.3, [0.3, 3.0, 40.0], 0.0),
         ("DriftReaction1D", -0.3, [0.3, 3.0], 0.2), ("Shift1D", -0.3, [0.3, 3.0, 30.0, 300.0], 0.0),
         ("Shift1D", 0.3, [0.03, 0.3], 0.0)]


@pytest.mark.parametrize("s", [1e-301, 1e-150, 1e150, 1e300])
@pytest.mark.parametrize("name, g, reaches, wave", CASES,
                         ids=[f"{n} {'grows' if g > 0 else 'falls'}{' curved' if w else ''}" for n, g, _, w in CASES])
def test_the_rule_is_free_of_the_drifts_scale(name, g, reaches, wave, s):
    # tau |g| = each reach, 10 steps; the scaled run within 1e-9 of the unscaled one (measured at
    # most 2.1e-10), or refused alike, naming the unscaled step over s.  A curved drift's feet
    # are read from its cell crossing times, a line's from its flow in closed form.
    for z in reaches:
        tau = z / abs(g)
        one, scaled = make(name, drift(g, "high", wave)), make(name, s * drift(g, "high", wave))
        try:
            one.evolve(10 * tau, 10)
        except QuorvaneError as e:
            _, _, passing = refusal(lambda: scaled.evolve(10 * tau / s, 10))
            want = named_step(e)
            assert passing * s == pytest.approx(want, rel=1e-3), (z, passing, want)
            continue
        scaled.evolve(10 * tau / s, 10)
        err = np.abs(scaled.values() - one.values()).max() / np.abs(one.values()).max()
        assert err <= 1e-9, (z, err)


@pytest.mark.parametrize("name, reach", [("DriftReaction1D", 3.0), ("Shift1D", 0.2)])
def test_a_drift_whose_slope_overflows_is_refused(name, reach):
    # Node values up to 1e300 on a span of 1e-10: finite, but their change per unit length
    # (2e310) is beyond the largest double, as are the end lines every foot reads.  Every step is
    # refused, the state kept; 1e290 on that span (2e300 per unit length) is stepped: tau L = 3
    # for DriftReaction1D, and 0.2 for Shift1D, whose drift grows towards both ends where data
    # enter (its limit there tau L <= 0.25).
    span = 1e-10
    s = make(name, 1e300 * (2.0 * X - 1.0), span)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\].*faster than the largest double"):
        s.evolve(1e-310, 10)
    np.testing.assert_array_equal(s.values(), U0)
    fine = make(name, 1e290 * (2.0 * X - 1.0), span)
    fine.evolve(10 * reach * span / 2e290, 10)
    assert np.isfinite(fine.values()).all()
