"""Ctrl-C stops long phi actions, ETDRK4 integrations, general-operator and mass-matrix exponentials
and entry gradients at a poll."""
import numpy as np
import pytest
import scipy.sparse as sp

import quorvane as qv
from ctrl_c import assert_prompt_interrupt
from sparse_reference import neumann_laplacian_1d, symmetric_op


OP = symmetric_op(neumann_laplacian_1d(2000))
PATH = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(2000, 2000)).tocsr()
GENERAL = qv.GeneralOperator.from_csr(2000, PATH.indptr, PATH.indices, PATH.data)
MASS = qv.MassKOperator.from_k_and_mass(symmetric_op(PATH[:300, :300]), (np.eye(300) / 6 + 0.5).ravel())

# Each call runs for hours when not interrupted: about 10^8 Taylor stages of 30 products on
# 2000 nodes for the single actions, 10^9 ETDRK4 steps.
CALLS = [
    ("phi_action", lambda: qv.phi_action(OP, 2, 100.0, np.ones(2000))),
    ("phi_action_batched", lambda: qv.phi_action_batched(OP, 3, -100.0, np.ones(2000))),
    ("Etdrk4.integrate", lambda: qv.Etdrk4.from_symmetric_op(OP, "allen_cahn", 1e-3).integrate(np.ones(2000), 10**9)),
    ("GeneralOperator.evolve_batched", lambda: GENERAL.evolve_batched(1e9, np.ones((2000, 2)))),
    # The three below: 10^7 to 10^8 Chebyshev sub-steps of ~200 products.
    ("MassKOperator.evolve", lambda: MASS.evolve(1e9, np.ones(300))),
    ("mass_lumped_evolve", lambda: qv.mass_lumped_evolve(OP, np.full(2000, 0.5), 1e4, np.ones((2000, 3)))),
    ("symmetric_op_expmv_frechet",
     lambda: qv.symmetric_op_expmv_frechet(OP, np.ones((2000, 1)), np.ones((2000, 1)), t=1e4, entries=[(0, 1)])),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_sigint_stops_the_call(call):
    assert_prompt_interrupt(call)
