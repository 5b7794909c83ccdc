"""Operators and dense references shared by the sparse-operator tests."""
import math

import numpy as np
import pytest
import scipy.linalg as sl
import scipy.sparse as sp

from quorvane import QuorvaneError, SymmetricOperator


def raises(kind, text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == f"[{kind}] {text}"


def symmetric_op(a):
    a = sp.csr_matrix(a)
    return SymmetricOperator.from_csr(a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, a.shape[0])


def neumann_laplacian_1d(n, eps=1.0):
    """eps times the three-point Laplacian with reflecting ends on n nodes of [0, 1]: rows sum to 0."""
    h = 1.0 / (n - 1)
    main = np.full(n, 2.0)
    main[[0, -1]] = 1.0
    return (sp.diags([-np.ones(n - 1), main, -np.ones(n - 1)], [-1, 0, 1]) * (eps / h**2)).tocsr()


def spd(n, seed, density=0.15, weights=(0.1, 1.0), shift=0.5):
    """A sparse symmetric positive-definite matrix: a random weighted graph Laplacian (edge weights
    uniform in `weights`) plus a diagonal uniform in [0, shift)."""
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=density, random_state=seed, data_rvs=lambda k: rng.uniform(*weights, k))
    w = (a + a.T).tolil()
    w.setdiag(0)
    w = w.tocsr()
    lap = sp.diags(np.asarray(w.sum(axis=1)).ravel()) - w
    return (lap + sp.diags(rng.uniform(0.0, shift, n))).tocsr()


def phi_reference(l_dense, k, tau, v):
    """phi_k(tau A) v, A = -L: the top block of expm of the augmented matrix [[tau A, v e_1^T], [0, J]] of
    size n + k applied to the last unit vector (plain expm for k = 0)."""
    n = len(v)
    z = -tau * l_dense
    if k == 0:
        return sl.expm(z) @ v
    b = np.zeros((n + k, n + k))
    b[:n, :n] = z
    b[:n, n] = v
    for j in range(k - 1):
        b[n + j, n + j + 1] = 1.0
    return sl.expm(b)[:n, -1]


def inv_factorial(k):
    return 1.0 / math.factorial(k)
