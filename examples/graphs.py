"""Heat on graphs: du/dt = -L u against SciPy, and heat on a metric graph against an
exact eigenmode.

* A side x side grid graph with random edge weights in [0.5, 1.5]; L = D - W.  GraphHeat4th
  (order 4, explicit: tau * rho_bar <= 2.785) and GraphKrylov (Chebyshev, tolerance driven)
  against scipy.sparse.linalg.expm_multiply of the same L built with SciPy.  Both take the
  total time t.
* QuantumGraphHeat: u_t = u_xx / 2 on a star of three unit arms, Kirchhoff conditions at the
  hub; the arms cos(pi (1 - x) / 2) times 1, -1, 0 form an eigenmode that decays like
  exp(-pi^2 t / 8).
"""
import sys

import numpy as np
from scipy.sparse import coo_matrix, diags
from scipy.sparse.linalg import expm_multiply

import quorvane


def grid_edges(side, rng):
    idx = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1),
    ])
    w = rng.uniform(0.5, 1.5, len(pairs))
    return np.column_stack([pairs.astype(float), w])


def scipy_laplacian(n, edges):
    i, j, w = edges[:, 0].astype(int), edges[:, 1].astype(int), edges[:, 2]
    adj = coo_matrix((np.concatenate([w, w]), (np.concatenate([i, j]), np.concatenate([j, i]))),
                     shape=(n, n)).tocsr()
    return (diags(np.asarray(adj.sum(axis=1)).ravel()) - adj).tocsr()


def main(side=32, n_steps=200):
    t = 1.0
    rng = np.random.default_rng(7)
    n = side * side
    edges = grid_edges(side, rng)
    lap = quorvane.Laplacian.combinatorial(quorvane.Graph.from_edges(n, edges))
    f0 = rng.standard_normal(n)
    ref = expm_multiply(-t * scipy_laplacian(n, edges), f0)
    errors = {}

    heat = quorvane.GraphHeat4th(laplacian=lap, rho_bar=lap.spectral_bound)
    errors["GraphHeat4th"] = float(np.max(np.abs(heat.evolve(t, n_steps, f0) - ref)))
    krylov = quorvane.GraphKrylov(lap, tol=1e-12)
    got = krylov.evolve_batched(t, f0.reshape(n, 1))[:, 0]
    errors["GraphKrylov"] = float(np.max(np.abs(got - ref)))

    n_grid = max(side, 8)
    star = quorvane.QuantumGraph.star(3, 1.0, n_grid)
    x = np.linspace(0.0, 1.0, n_grid)
    mode = np.concatenate([a * np.cos(np.pi * (1.0 - x) / 2.0) for a in (1.0, -1.0, 0.0)])
    qg = quorvane.QuantumGraphHeat(star)
    qg.set_state(mode)
    t_q = 0.2
    qg.evolve(t_q, n_steps)
    errors["QuantumGraphHeat"] = float(np.max(np.abs(qg.values() - np.exp(-np.pi**2 * t_q / 8) * mode)))

    for name, err in errors.items():
        print(f"{name:18s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
