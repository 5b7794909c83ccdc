"""Shared references of the Magnus tests: a ring whose edge weights oscillate in time (so that
samples at different times do not commute), its Laplacian as scipy CSR, Laplacian and Graph,
a tight solve_ivp reference of du/dt = -L(t) u, and a recorder of the sample times."""
import numpy as np
import pytest
import scipy.integrate as si
import scipy.sparse as sp

from quorvane import Graph, Laplacian, QuorvaneError

C1, C2 = 0.21132486540518713, 0.7886751345948129
C6 = (0.11270166537925831, 0.5, 0.8872983346207417)


def raises(kind, text, fn, *args, **kwargs):
    with pytest.raises(QuorvaneError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == f"[{kind}] {text}"


def ring_weights(n, t):
    e = np.arange(n)
    return 1.0 + 0.5 * np.sin(3.0 * t + e)


def ring_csr(n, t):
    """The combinatorial Laplacian of the ring with weights w_e(t) on edge {e, e+1 mod n}."""
    w = ring_weights(n, t)
    e = np.arange(n)
    a = sp.coo_matrix((w, (e, (e + 1) % n)), shape=(n, n))
    a = (a + a.T).tocsr()
    return (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsr()


def ring_laplacian(n, t):
    m = ring_csr(n, t)
    m.sort_indices()
    return Laplacian.from_csr(m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data.astype(np.float64), n)


def ring_graph(n, t):
    w = ring_weights(n, t)
    rows = [(min(e, (e + 1) % n), max(e, (e + 1) % n), w[e]) for e in range(n)]
    return Graph.from_edges(n, np.array(rows, dtype=float))


def reference(n, t_final, f0):
    sol = si.solve_ivp(lambda t, u: -(ring_csr(n, t) @ u), (0.0, t_final), f0, method="DOP853",
                       rtol=1e-13, atol=1e-15)
    return sol.y[:, -1]


def taylor_power(lap_dense, tau, n_steps, f0, degree):
    m = -tau * lap_dense
    step = np.eye(len(f0))
    term = np.eye(len(f0))
    for k in range(1, degree + 1):
        term = term @ m / k
        step = step + term
    return np.linalg.matrix_power(step, n_steps) @ f0


class Recorder:
    def __init__(self, make):
        self.make = make
        self.times = []

    def __call__(self, t):
        self.times.append(t)
        return self.make(t)


class Boom(Exception):
    """The exception a failing callback raises in the tests."""


def boom(t):
    raise Boom(f"nothing at {t}")
