"""Ctrl-C stops long batched exponentials, graph heat evolutions and graph builds at a poll, on
one column (calling thread) and on several columns spread over worker threads; an exponential
step polls inside its sub-steps, per stride of operator applications."""
import os

import numpy as np
import pytest
import scipy.sparse as sp

import quorvane as qv
from ctrl_c import assert_prompt_interrupt
from polls import WORK_UNITS_PER_POLL, polls_during


def path_operator(n):
    a = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n)).tocsr()
    return qv.SymmetricOperator.from_csr(a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, n)


# Each call runs for far longer than a second when not interrupted (10^4 Chebyshev sub-steps
# of degree ~90 on 20000 nodes per column; 10^7 implicit sub-steps).
CALLS = [
    ("GraphKrylov chebyshev 1 column",
     lambda: qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(20000))).evolve_batched(1e6, np.ones((20000, 1)))),
    ("GraphKrylov lanczos 8 columns",
     lambda: qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(20000)), path="lanczos")
     .evolve_batched(1e6, np.ones((20000, 8)))),
    # Quadratic in n_nodes: 2e10 draws.
    ("Graph.erdos_renyi", lambda: qv.Graph.erdos_renyi(200000, 0.0)),
    # Millions of arms: the per-edge loops and the sort of the incidence lists poll (about
    # 1.5 s and 0.9 GB when not interrupted).
    ("QuantumGraph.star", lambda: qv.QuantumGraph.star(4_000_000)),
    ("SymmetricOperator implicit 3 columns",
     lambda: path_operator(2000).evolve_batched(1.0, np.ones((2000, 3)), path="implicit", n_steps=10**7)),
    # 10^9 Taylor steps on 20000 nodes: hours without the interrupt.
    ("GraphHeat evolve", lambda: qv.GraphHeat(qv.Graph.path(20000), rho_bar=4.0).evolve(1.0, 10**9, np.ones(20000))),
    ("GraphHeat f32 evolve",
     lambda: qv.GraphHeat(qv.Graph.path(20000), rho_bar=4.0, dtype="f32").evolve(1.0, 10**9, np.ones(20000))),
    ("GraphHeat6 4 columns",
     lambda: qv.GraphHeat6(graph=qv.Graph.path(20000), rho_bar=4.0).evolve_batched(1.0, 10**9, np.ones((20000, 4)))),
    ("VarCoefGraphHeat evolve",
     lambda: qv.VarCoefGraphHeat(qv.Graph.path(20000), np.ones(20000), rho_bar=4.0).evolve(1.0, 10**9, np.ones(20000))),
    ("StrangGraph evolve",
     lambda: qv.StrangGraph.from_path(qv.Graph.path(20000)).evolve(1.0, 10**9, np.ones(20000))),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_sigint_stops_a_batched_exponential(call):
    assert_prompt_interrupt(call)


def test_sigint_stops_erdos_renyi_within_one_row():
    # 2^28 draws in the first row alone (about a second): the loop polls inside a row too.  The
    # graph would need 4 GiB of row pointers, which the memory check allows first.
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 2**33:
        pytest.skip("the memory check refuses this graph here")
    assert_prompt_interrupt(lambda: qv.Graph.erdos_renyi(2**28, 0.0))


# ---- polls inside a step ----------------------------------------------------------------------
#
# One step of GraphKrylov applies the Laplacian many times within one sub-step (a Chebyshev
# sub-step of half-width 200 has degree 91 or more; a Lanczos sub-step builds 18 basis vectors),
# so the engines poll inside the sub-step too: once per stride of work, an application of the
# Laplacian of n nodes counting as more than n units, and at least once per application.  A
# sub-step that polled only before it would make a poll per sub-step (and the passes over the
# block, a few per stride of its entries), far fewer than the count below.


@pytest.mark.parametrize("nodes, columns", [(2**17, 1), (2**11, 1), (2**15, 4)])
@pytest.mark.parametrize("path, t, applications", [
    # t rho / 2 = 200 (rho = 4): one sub-step of half-width 200, degree >= 91.
    ("chebyshev", 100.0, 91),
    # rho t = 20: 19 sub-steps of dimension 18.
    ("lanczos", 5.0, 19 * 18),
], ids=["chebyshev", "lanczos"])
def test_a_krylov_step_polls_per_stride_of_operator_applications(path, t, applications, nodes, columns):
    # With several columns the workers' polls count too (the calling thread's and those of
    # the pool threads that run columns).
    k = qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(nodes)), path=path)
    f = np.cos(np.linspace(0.0, 3.0, nodes)[:, None] * np.arange(1, columns + 1)[None, :])
    counts, out = polls_during(lambda: k.evolve_batched(t, f))
    assert np.isfinite(out).all()
    assert counts.held == 0
    polls = counts.released + counts.elsewhere
    assert polls >= columns * applications * min(1.0, nodes / WORK_UNITS_PER_POLL), counts
