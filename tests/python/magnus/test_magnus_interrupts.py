"""Ctrl-C stops long variable-coefficient Magnus evolutions and costate sweeps at a poll,
whether the interrupt arrives inside a callback or between the steps of a callback-free sweep."""
import numpy as np
import pytest

import quorvane as qv
from ctrl_c import assert_prompt_interrupt


BIG = qv.Laplacian.combinatorial(qv.Graph.path(20000))
ONES = np.ones(20000)
SMALL = qv.Laplacian.combinatorial(qv.Graph.path(5000))


def presampled_block():
    # 400 stored steps on 5000 nodes; 1000 columns take minutes without the interrupt.
    p = qv.GraphAdjointPresampled.from_presampled(qv.Graph.path(5000), lambda t: SMALL, 4.0, 400, 40.0,
                                                  convergence_check=False)
    return lambda: p.evolve_state_adjoint_batched(np.ones((5000, 1000)))


# Each call runs for hours when not interrupted (10^9 steps).
CALLS = [
    ("VarCoefMagnusGraph evolve",
     lambda: qv.VarCoefMagnusGraph(20000, lap_at_t=lambda t: BIG, a_at_t=lambda t: ONES, rho_bar_max=4.0,
                                   a_sup_max=1.0).evolve(1.0, 10**9, ONES)),
    ("VarCoefMagnusGraph 4 columns",
     lambda: qv.VarCoefMagnusGraph(20000, lap_at_t=lambda t: BIG, a_at_t=lambda t: ONES, rho_bar_max=4.0,
                                   a_sup_max=1.0).evolve_batched(1.0, 10**9, np.ones((20000, 4)))),
    ("GraphAdjoint varcoef",
     lambda: qv.GraphAdjoint(qv.Graph.path(20000), lap_at_t=lambda t: BIG, a=lambda t: ONES, rho_bar=4.0,
                             kernel="varcoef_magnus_graph").evolve_state_adjoint(ONES, 1.0, 10**9)),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_sigint_stops_a_magnus_evolution(call):
    assert_prompt_interrupt(call)


def test_sigint_stops_a_presampled_batched_sweep():
    assert_prompt_interrupt(presampled_block())
