"""Ctrl-C between steps stops every tensor-train evolve (which holds the interpreter lock)
within 0.5 s and leaves the state unchanged."""
import sys
from pathlib import Path

import numpy as np
import pytest

from quorvane import TtCoupledEvolver, TtEvolver, TtState, VarCoefTtEvolver

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "diffusion1d"))
from test_interrupts import interrupt_latency  # noqa: E402

N = 48

# Each evolve runs for minutes when not interrupted.
EVOLVERS = [
    ("TtEvolver", lambda: TtEvolver([1e-3] * 3, [0.1, 0.0, -0.2], 0.0, [0.0] * 3, [1.0] * 3, 1e-12)),
    ("VarCoefTtEvolver", lambda: VarCoefTtEvolver([[1.0] * N] * 3, [[0.1] * N] * 3, [[]] * 3, [(0.0, 1.0)] * 3, 1e-12)),
    ("TtCoupledEvolver", lambda: TtCoupledEvolver([1.0] * 3, [0.0] * 3, 0.0, ("Tridiagonal", 0.3), [0.0] * 3,
                                                  [1.0] * 3, 1e-12)),
]


@pytest.mark.parametrize("make", [e[1] for e in EVOLVERS], ids=[e[0] for e in EVOLVERS])
def test_sigint_stops_evolve_and_keeps_the_state(make):
    ev = make()
    rng = np.random.default_rng(0)
    s = TtState([1.0 + rng.random(N) for _ in range(3)])
    probes = [[rng.standard_normal(N) for _ in range(3)] for _ in range(3)]
    before = [s.inner_separable(f) for f in probes]
    assert interrupt_latency(lambda: ev.evolve(s, 1.0, 10**7)) < 0.5
    assert [s.inner_separable(f) for f in probes] == before
    assert s.peak_rank() == 1
    ev.evolve(s, 1e-6, 1)  # the state is free again
