"""Ctrl-C stops a long evolve of the chart classes between two steps and keeps the state."""
import numpy as np
import pytest

import quorvane as qv
from ctrl_c import assert_prompt_interrupt


def noise(n):
    return np.random.default_rng(n).uniform(1.0, 2.0, n)


# Each evolve runs for minutes when not interrupted.
CASES = [
    ("Kolmogorov", lambda: qv.HypoellipticChernoffKolmogorov(-3, 3, 97, -3, 3, 97, noise(97 * 97))),
    ("Engel", lambda: qv.HypoellipticChernoffEngel(-2, 2, 16, noise(16**4))),
    ("Manifold2D sphere", lambda: qv.Manifold2D(0, np.pi, 257, 0, 2 * np.pi, 257, noise(257 * 257),
                                                manifold="sphere2")),
]


@pytest.mark.parametrize("make", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_sigint_stops_evolve_and_keeps_the_state(make):
    obj = make()
    before = obj.values()
    assert_prompt_interrupt(lambda: obj.evolve(1.0, n_steps=10**6))
    np.testing.assert_array_equal(obj.values(), before)
