"""edge_weight_grad(..., params="all_edges") on ring graphs: growth of the time with the node
count, next to a SciPy sparse forward pass of the same map.

Run: ./scripts/bench.sh edge_weight_grad

Rings of n = 10^3, 10^4, 10^5 nodes with weights 1 + (e mod 7)/10, 20 fourth-order Magnus
steps of tau = 0.25 (rho_bar = 6), one gradient entry per edge (n entries).  For each n the
best of three wall times of edge_weight_grad is printed with the time per node and the ratio
to the previous size (10 for linear growth), and beside it the best of three times of one
forward pass of the same 20 degree-4 Taylor steps with scipy.sparse products (one product
per Taylor term, the cheapest form for a constant L), with the ratio of the two: the
gradient's cost in units of a SciPy forward pass.
"""
import time

import numpy as np
import scipy.sparse as sp

from quorvane import Graph, edge_weight_grad

STEPS, TAU, RHO = 20, 0.25, 6.0


def ring(n):
    e = np.arange(n)
    w = 1.0 + (e % 7) / 10.0
    return np.column_stack([e, (e + 1) % n, w]), w


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def scipy_forward(lap, u0):
    def run():
        y = u0
        for _ in range(STEPS):
            # Omega = -tau L for a constant L: the Taylor terms by one sparse
            # product each.
            term, out = y, y.copy()
            for c in (1.0, 0.5, 1.0 / 6.0, 1.0 / 24.0):
                term = -TAU * (lap @ term)
                out = out + c * term
            y = out
        return y

    return run


def main():
    rng = np.random.default_rng(0)
    print(f"edge_weight_grad(params='all_edges'), ring graphs, {STEPS} steps of tau = {TAU}")
    print(f"{'n':>8} {'grad [s]':>10} {'us/node':>9} {'x prev':>7} {'scipy fwd [s]':>14} {'grad/fwd':>9}")
    prev = None
    for n in (10**3, 10**4, 10**5):
        edges, w = ring(n)
        g = Graph.from_edges(n, edges)
        u0, dj = rng.standard_normal(n), rng.standard_normal(n)
        t_grad = best_of(lambda: edge_weight_grad(g, u0=u0, dj_du_n=dj, t=STEPS * TAU, n_steps=STEPS, rho_bar=RHO,
                                                  params="all_edges"))
        e = np.arange(n)
        adj = sp.coo_matrix((np.concatenate([w, w]), (np.concatenate([e, (e + 1) % n]),
                                                      np.concatenate([(e + 1) % n, e]))), shape=(n, n)).tocsr()
        lap = (sp.diags(np.asarray(adj.sum(axis=1)).ravel()) - adj).tocsr()
        t_fwd = best_of(scipy_forward(lap, u0))
        growth = f"{t_grad / prev:7.2f}" if prev else f"{'':>7}"
        print(f"{n:>8} {t_grad:>10.4f} {t_grad / n * 1e6:>9.3f} {growth} {t_fwd:>14.4f} {t_grad / t_fwd:>9.2f}")
        prev = t_grad


if __name__ == "__main__":
    main()
