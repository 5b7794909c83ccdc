"""Ctrl-C stops a long Schrödinger evolution at a poll and keeps the stored wave function."""
import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from quorvane import Schrodinger1D, SchrodingerComplex1D


N = 4001


def psi0():
    x = np.linspace(-10.0, 10.0, N)
    return np.exp(-((x - 2.0) ** 2) / 2 + 1j * x)


# 10^8 steps of 4001 nodes each: hours when not interrupted.
CALLS = [
    ("Schrodinger1D forwards", lambda: Schrodinger1D(-10.0, 10.0, N, psi0()), lambda s: s.evolve(1.0, 10**8)),
    ("Schrodinger1D backwards", lambda: Schrodinger1D.with_potential(-10.0, 10.0, N, np.zeros(N), psi0()),
     lambda s: s.evolve(-1.0, 10**8)),
    ("SchrodingerComplex1D", lambda: SchrodingerComplex1D(-10.0, 10.0, N, psi0()), lambda s: s.evolve(1.0, 10**8)),
]


@pytest.mark.parametrize("make, call", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_sigint_stops_evolve_and_keeps_the_wave_function(make, call):
    state = make()
    before = state.values()
    assert_prompt_interrupt(lambda: call(state))
    np.testing.assert_array_equal(state.values(), before)
    # The instance is free again and evolves normally.
    state.evolve(1e-3, 2)
    assert np.max(np.abs(state.values() - before)) > 0
