"""Refusals at extreme times, edge lengths, indices, counts and sizes print their steps, bounds,
counts and echoed integers in exponent form: no run of digits in a message is longer than 17
characters (a plain 1e200 has 201, a plain 2^64 - 1 has 20)."""
import re

import numpy as np
import pytest

from quorvane import (DriftReaction4th1D, Graph, GraphAdjoint, GraphHeat, GraphHeat4th, GraphHeat6, GraphKrylov,
                      GridlessEvolver, Laplacian, MagnusGraphHeat, MeasureState, QuantumGraph, QuantumGraphHeat,
                      QuorvaneError, SmolyakD6V8, StrangGraph, SymmetricOperator, graph_expmv_frechet, phi_action,
                      symmetric_op_expmv_frechet)

PATH = Graph.path(10)
LAP = Laplacian.combinatorial(PATH)
OP = SymmetricOperator.from_csr(np.array([0, 1, 2]), np.array([0, 1]), np.array([1.0, 2.0]), 2)
BIG = 2**64 - 1  # 18446744073709551615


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
    ("MagnusGraphHeat-t1e300", lambda: MagnusGraphHeat(PATH, lap_at_t=lambda t: PATH, rho_bar_max=4.0).evolve(
        1e300, 1, np.ones(10)), "OutOfDomain",
     "tau = 1.000e300 times the bound on the spectral radius 4.000e0 is 4.000e300 >= pi/2"),
    ("GraphAdjoint-t1e300", lambda: GraphAdjoint(PATH, lap_at_t=lambda t: PATH, rho_bar=4.0).evolve_state_adjoint(
        np.ones(10), 1e300, 1), "OutOfDomain", "tau = 1.000e300 times the bound"),
    # Counts that pass are bounds from above: the 17-digit number at or above them.
    ("GridlessEvolver-count1e18", lambda: GridlessEvolver(0.5, 0.0, -1.0).evolve(MeasureState([0.0], [1.0], 1),
                                                                                  1e18 + 1e5, 1),
     "CflViolated", "n_steps >= 1.0000000000001e18 passes"),
    ("DriftReaction4th1D-count3e17", lambda: DriftReaction4th1D(0.0, 1.0, 101, np.ones(101)).evolve(1e14, 1),
     "CflViolated", "n_steps >= 2.8444444444444445e17 passes"),  # 284444444444444448 rounded up
    # Echoed indices and sizes: exact up to 17 digits, the nearest 17-digit number beyond.
    ("phi_action-index2^64", lambda: phi_action(OP, BIG, 0.1, np.ones(2)), "OutOfDomain",
     "k = 1.8446744073709552e19; it must be in 0 .. 3"),
    ("graph_expmv_frechet-edge2^64", lambda: graph_expmv_frechet(GraphKrylov(LAP), np.ones((10, 1)), np.ones((10, 1)),
                                                                 t=1.0, params=[(BIG, 0)]),
     "OutOfDomain", "params[0] = (1.8446744073709552e19, 0) names node 1.8446744073709552e19; the graph has N = 10 "
                    "nodes"),
    ("symmetric_op_expmv_frechet-entry2^64", lambda: symmetric_op_expmv_frechet(OP, np.ones((2, 1)), np.ones((2, 1)),
                                                                                t=1.0, entries=[(BIG, 0)]),
     "OutOfDomain", "entries[0] = (1.8446744073709552e19, 0) names row 1.8446744073709552e19; the operator has "
                    "N = 2 rows"),
    ("Laplacian.from_csr-index2^64", lambda: Laplacian.from_csr(np.array([0, 1, 1], np.uint64),
                                                                np.array([BIG], np.uint64), np.ones(1), 2),
     "OutOfDomain", "indices[0] = 1.8446744073709552e19 is not a column; n = 2 takes columns 0 to 1"),
    # (2^32 - 1)^6, an exact product of 58 digits.
    ("SmolyakD6V8-size6e57", lambda: SmolyakD6V8(0.0, 1.0, 2**32 - 1).apply(0.1, np.ones(4)), "GridMismatch",
     "len(u0)=4 != n_per_axis^6=6.2771017266176709e57"),
]


@pytest.mark.parametrize("call, kind, shown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refusals_print_extreme_numbers_in_exponent_form(call, kind, shown):
    with pytest.raises(QuorvaneError) as e:
        call()
    message = str(e.value)
    assert message.startswith(f"[{kind}] ")
    assert shown in message
    assert max(len(run) for run in re.findall(r"\d+", message)) <= 17


def test_a_size_beyond_memory_prints_its_bytes_in_exponent_form():
    # 2^31 nodes at edge probability 1/2 need 2^64 bytes or more: refused before any allocation.
    with pytest.raises(MemoryError) as e:
        Graph.erdos_renyi(2**31, 0.5)
    message = str(e.value)
    assert message.startswith("cannot allocate more than 1.8446744073709552e19 bytes: the machine has ")
    assert max(len(run) for run in re.findall(r"\d+", message)) <= 17
