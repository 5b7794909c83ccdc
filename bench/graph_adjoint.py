"""Costate sweeps of the fourth-order Magnus map on rings with time-dependent weights: the live
sweep (GraphAdjoint), the presampled sweep (GraphAdjointPresampled) and its batched form, next to
the same transposed steps written with scipy.sparse products on the same stored samples.

Run: ./scripts/bench.sh graph_adjoint

Rings of n = 10^3, 10^4, 10^5 nodes whose edge weights are w_e(t) = 1 + sin(3t + e)/2, the
callback building its Laplacian with Laplacian.from_csr; 40 steps over [0, 1].  Printed per n
(best of three wall times): the live sweep (80 callback calls inside), the construction of the
presampled object (81 calls) and one presampled sweep, the SciPy sweep over the same samples
(four CSR products per generator application, as the library does), the ratio presampled/SciPy,
and 16 columns by evolve_state_adjoint_batched against 16 single presampled sweeps.  Every
printed pair is checked to agree (presampled = live bit for bit; SciPy within 1e-12 relative).
"""
import time

import numpy as np
import scipy.sparse as sp

from quorvane import Graph, GraphAdjoint, GraphAdjointPresampled, Laplacian

STEPS, T, RHO = 40, 1.0, 8.0
C1, C2 = 0.21132486540518713, 0.7886751345948129
COMM = 0.14433756729740643


def ring_csr(n, t):
    e = np.arange(n)
    w = 1.0 + 0.5 * np.sin(3.0 * t + e)
    a = sp.coo_matrix((w, (e, (e + 1) % n)), shape=(n, n))
    a = (a + a.T).tocsr()
    m = (sp.diags(np.asarray(a.sum(axis=1)).ravel()) - a).tocsr()
    m.sort_indices()
    return m


def as_laplacian(m):
    return Laplacian.from_csr(m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data, m.shape[0])


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def scipy_sweep(samples, lam, tau):
    """lambda_0 by the transposed steps, last step first; samples[k] = (L1, L2) of step k."""
    def omega(l1, l2, v):
        w1, w2 = l1 @ v, l2 @ v
        return (w1 + w2) * (-0.5 * tau) + (l2 @ w1 - l1 @ w2) * (-COMM * tau * tau)

    y = lam
    for l1, l2 in reversed(samples):
        term, out = y, y.copy()
        for c in (1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0):
            term = omega(l1, l2, term)
            out = out + c * term
        y = out
    return y


def main():
    rng = np.random.default_rng(0)
    tau = T / STEPS
    print(f"costate sweeps, rings with w_e(t) = 1 + sin(3t + e)/2, {STEPS} steps over [0, {T}]")
    print(f"{'n':>7} {'live [s]':>9} {'build [s]':>10} {'stored [s]':>11} {'scipy [s]':>10} {'stored/scipy':>13} "
          f"{'16 batched [s]':>15} {'16 single [s]':>14}")
    for n in (10**3, 10**4, 10**5):
        g = Graph.cycle(n)
        lap = lambda t, n=n: as_laplacian(ring_csr(n, t))  # noqa: E731
        lam = rng.standard_normal(n)
        t_live, live = best_of(lambda: GraphAdjoint(g, lap_at_t=lap, rho_bar=RHO).evolve_state_adjoint(lam, T, STEPS))
        t_build, p = best_of(lambda: GraphAdjointPresampled.from_presampled(g, lap, RHO, STEPS, T))
        t_stored, stored = best_of(lambda: p.evolve_state_adjoint(lam))
        assert np.array_equal(stored, live)
        samples = [(ring_csr(n, C1 * tau + k * tau), ring_csr(n, k * tau + C2 * tau)) for k in range(STEPS)]
        t_scipy, ref = best_of(lambda: scipy_sweep(samples, lam, tau))
        assert np.abs(ref - stored).max() <= 1e-12 * np.abs(ref).max()
        cols = rng.standard_normal((n, 16))
        t_batched, batched = best_of(lambda: p.evolve_state_adjoint_batched(cols))
        t_single, single = best_of(lambda: np.column_stack([p.evolve_state_adjoint(cols[:, c].copy())
                                                             for c in range(16)]))
        assert np.array_equal(batched, single)
        print(f"{n:>7} {t_live:>9.4f} {t_build:>10.4f} {t_stored:>11.4f} {t_scipy:>10.4f} {t_stored / t_scipy:>13.2f} "
              f"{t_batched:>15.4f} {t_single:>14.4f}")


if __name__ == "__main__":
    main()
