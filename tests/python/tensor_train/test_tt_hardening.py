"""Every tensor-train evolve stops on Ctrl-C at the poll between two steps, and the coupled
evolver's long steps also at the polls inside their pair factors and roundings; an evolve
refuses a result that is not finite, and keeps its state exclusively borrowed while it runs; in
each case the state is left unchanged."""
import re
import signal

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from polls import WORK_UNITS_PER_POLL, polls_during, watched_polls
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


def test_sigint_inside_one_coupled_step_stops_it_and_keeps_the_state():
    # One step (so no poll between steps) of two pairs on 32 points per axis: SIGINT tripped at
    # the third poll lands inside the pair factors of that step.
    ev = TtCoupledEvolver([1.0] * 3, [0.0] * 3, 0.0, ("Tridiagonal", 0.3), [0.0] * 3, [1.0] * 3, 1e-12)
    rng = np.random.default_rng(3)
    s = TtState([1.0 + rng.random(32) for _ in range(3)])
    probes = [[rng.standard_normal(32) for _ in range(3)] for _ in range(3)]
    before = [s.inner_separable(f) for f in probes]
    counts = assert_prompt_interrupt(lambda: ev.evolve(s, 0.01, 1), at_poll=3)
    assert counts.tripped and counts.held == 0, counts
    assert [s.inner_separable(f) for f in probes] == before
    assert s.peak_rank() == 1
    ev.evolve(s, 0.01, 1)  # the state is free again, and the step runs to its end
    assert s.peak_rank() > 1


@pytest.mark.parametrize("nj, nk", [(256, 4), (4, 256)])
def test_a_coupled_step_polls_at_every_stride_of_its_transforms(nj, nk):
    # One pair on a rank-1 state of two axes: the pair factor transforms the n_j x n_k array
    # along both axes and back, 2 n_j^2 n_k + 2 n_j n_k^2 units of work (each term of each sum
    # of the direct transforms updates one entry), and the QR, Jacobi and rounding that follow
    # are small beside it.  A step that polls once per WORK_UNITS_PER_POLL units (a term may
    # run past a stride by one row of n_k entries) polls at least about that many times, with
    # the interpreter lock released; one that polled only between steps would not poll at all.
    ev = TtCoupledEvolver([1.0, 1.0], [0.0, 0.0], 0.0, ("Pairs", [(0, 1, 0.5)]), [0.0] * 2, [1.0] * 2, 1e-12)
    rng = np.random.default_rng(4)
    s = TtState([1.0 + rng.random(nj), 1.0 + rng.random(nk)])
    counts, _ = polls_during(lambda: ev.evolve(s, 1e-3, 1))
    transform_units = 2 * nj * nj * nk + 2 * nj * nk * nk
    assert counts.held == 0, counts
    assert counts.released >= transform_units // (2 * WORK_UNITS_PER_POLL), counts
