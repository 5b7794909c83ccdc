"""Every tensor-train evolve stops on Ctrl-C at the poll between two steps, refuses a result
that is not finite, and keeps its state exclusively borrowed
while it runs; in each case the state is left unchanged."""
import re
import signal

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from polls import watched_polls
from quorvane import QuorvaneError, TtCoupledEvolver, TtEvolver, TtState, VarCoefTtEvolver


N = 48


def tt_evolver(c=0.0):
    return TtEvolver([1e-3] * 3, [0.1, 0.0, -0.2], c, [0.0] * 3, [1.0] * 3, 1e-12)


def varcoef_evolver(v=None):
    return VarCoefTtEvolver([[1.0] * N] * 3, [[0.1] * N] * 3, [[] if v is None else [v] * N] * 3,
                            [(0.0, 1.0)] * 3, 1e-12)


def coupled_evolver(c=0.0):
    return TtCoupledEvolver([1.0] * 3, [0.0] * 3, c, ("Tridiagonal", 0.3), [0.0] * 3, [1.0] * 3, 1e-12)


# (name, evolver of long runs, evolver whose result overflows in a few steps)
EVOLVERS = [
    ("TtEvolver", tt_evolver, lambda: tt_evolver(c=1e300)),
    ("VarCoefTtEvolver", varcoef_evolver, lambda: varcoef_evolver(v=1e300)),
    ("TtCoupledEvolver", coupled_evolver, lambda: coupled_evolver(c=1e300)),
]
IDS = [e[0] for e in EVOLVERS]


def state_and_probe(seed=0):
    rng = np.random.default_rng(seed)
    s = TtState([1.0 + rng.random(N) for _ in range(3)])
    probes = [[rng.standard_normal(N) for _ in range(3)] for _ in range(3)]
    return s, lambda: [s.inner_separable(f) for f in probes]


@pytest.mark.parametrize("make", [e[1] for e in EVOLVERS], ids=IDS)
def test_sigint_stops_evolve_and_keeps_the_state(make):
    ev = make()
    s, probe = state_and_probe()
    before = probe()
    # Each evolve runs for minutes when not interrupted.
    assert_prompt_interrupt(lambda: ev.evolve(s, 1.0, 10**7))
    assert probe() == before
    assert s.peak_rank() == 1
    ev.evolve(s, 1e-6, 1)  # the state is free again


@pytest.mark.parametrize("make", [e[2] for e in EVOLVERS], ids=IDS)
def test_non_finite_result_is_refused_and_state_kept(make):
    ev = make()
    s, probe = state_and_probe(seed=1)
    before = probe()
    with pytest.raises(QuorvaneError) as info:
        ev.evolve(s, 4.0, 4)
    assert re.fullmatch(r"\[NanInf\] the result is not finite "
                        r"\(overflow from finite input\): (NaN|inf|-inf)", info.value.args[0])
    assert probe() == before


@pytest.mark.parametrize("make", [e[1] for e in EVOLVERS], ids=IDS)
def test_state_is_exclusively_borrowed_during_evolve(make):
    # A signal handler runs between two steps while evolve holds the state.
    ev = make()
    s, probe = state_and_probe(seed=2)
    before = probe()
    seen = []

    def handler(signum, frame):
        for call in (s.ndim, lambda: ev.evolve(s, 0.1, 1)):
            try:
                call()
            except RuntimeError as e:
                seen.append(str(e))
        raise KeyboardInterrupt

    # SIGINT tripped at the third poll: its handler runs there, inside the evolve.
    old = signal.signal(signal.SIGINT, handler)
    try:
        with watched_polls(trip_at=3), pytest.raises(KeyboardInterrupt):
            ev.evolve(s, 1.0, 10**7)
    finally:
        signal.signal(signal.SIGINT, old)
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert probe() == before
