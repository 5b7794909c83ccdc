"""Refusals at extreme times and edge lengths print their steps, bounds and counts in exponent
form: no run of digits in a message is longer than 17 characters (a plain 1e200 has 201)."""
import re

import numpy as np
import pytest

from quorvane import (Graph, GraphHeat, GraphHeat4th, GraphHeat6, Laplacian, QuantumGraph, QuantumGraphHeat,
                      QuorvaneError, StrangGraph)

PATH = Graph.path(10)
LAP = Laplacian.combinatorial(PATH)


def quantum(first_edge):
    # A star of three edges whose first edge, at the degree-3 hub, is the one that limits a step.
    return QuantumGraphHeat(QuantumGraph.from_edges([0, 1, first_edge, 1, 2, 1.0, 1, 3, 1.0], 8))


CASES = [
    ("StrangGraph-t1e200", lambda: StrangGraph.from_path(PATH).evolve(1e200, 1, np.ones(10)), "CflViolated",
     "tau = 1e200 exceeds the stability limit 1 "),
    ("GraphHeat-t1e200", lambda: GraphHeat(laplacian=LAP, rho_bar=4.0).evolve(1e200, 1, np.ones(10)),
     "CflViolated", "tau * rho_bar = 4e200 exceeds the stability limit 2 (tau = 1e200, rho_bar = 4)"),
    ("GraphHeat4th-t1e200", lambda: GraphHeat4th(laplacian=LAP, rho_bar=4.0).evolve(1e200, 1, np.ones(10)),
     "CflViolated", "tau * rho_bar = 4e200 exceeds the stability limit 2.785 (tau = 1e200, rho_bar = 4)"),
    ("GraphHeat6-t1e200", lambda: GraphHeat6(laplacian=LAP, rho_bar=4.0).evolve(1e200, 1, np.ones(10)),
     "CflViolated", "tau * rho_bar = 4e200 exceeds the stability limit 3.553 (tau = 1e200, rho_bar = 4)"),
    ("QuantumGraphHeat-edge1e-160", lambda: quantum(1e-160).evolve(1.0, 1), "CflViolated",
     "sqrt(tau) = 1 exceeds 1e-160, the length of edge 0 "),
    ("QuantumGraphHeat-t1e200", lambda: quantum(1e-5).evolve(1e200, 1), "CflViolated",
     "sqrt(tau) = 1e100 exceeds 0.00001, the length of edge 0 "),
    # The smallest passing count is about 1e18: named by a 17-digit bound above it.
    ("QuantumGraphHeat-count1e18", lambda: quantum(1e-5).evolve(1e8, 1), "CflViolated",
     "use more steps (n_steps >= 9.9999999999999975e17)"),
]


@pytest.mark.parametrize("call, kind, shown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_print_extreme_numbers_in_exponent_form(call, kind, shown):
    with pytest.raises(QuorvaneError) as e:
        call()
    message = str(e.value)
    assert message.startswith(f"[{kind}] ")
    assert shown in message
    assert max(len(run) for run in re.findall(r"\d+", message)) <= 17

