"""Time-dependent ring graphs and call recorders shared by the Magnus tests.

The ring 0 - 1 - ... - (n-1) - 0 carries weight w_e(t) = 1 + sin(3t + e)/2 on edge
{e, e+1 mod n}: samples at different times do not commute."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import Graph, Laplacian, QuorvaneError

C1, C2 = 0.21132486540518713, 0.7886751345948129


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
