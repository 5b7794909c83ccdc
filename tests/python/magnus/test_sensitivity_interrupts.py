"""Ctrl-C stops long edge-weight gradients at a poll: the adjoint sweep on the calling
thread, the batched form on worker threads, and the Frechet quadrature."""
import numpy as np
import pytest

import quorvane as qv
from ctrl_c import assert_prompt_interrupt


N = 20000
KW = dict(t=1.0, n_steps=10**6, rho_bar=4.0, params="all_edges")  # far longer than a second uninterrupted

CALLS = [
    ("edge_weight_grad", lambda: qv.edge_weight_grad(qv.Graph.path(N), u0=np.ones(N), dj_du_n=np.ones(N), **KW)),
    ("edge_weight_grad_batched 4 columns",
     lambda: qv.edge_weight_grad_batched(qv.Graph.path(N), u0_cols=np.ones((N, 4)), dj_du_n_cols=np.ones((N, 4)),
                                         **KW)),
    ("graph_expmv_frechet",
     lambda: qv.graph_expmv_frechet(qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(N))), np.ones((N, 2)),
                                    np.ones((N, 2)), t=1e6, params=[(0, 1)])),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_sigint_stops_a_gradient(call):
    assert_prompt_interrupt(call)
