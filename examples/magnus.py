"""Time-dependent graph heat and gradients against SciPy.

* MagnusGraphHeat: du/dt = -L(t) u on a ring of n nodes whose edge e has the weight
  w_e (1 + sin(3t + e) / 2), order 4 in the step t_final / n_steps, against
  scipy.integrate.solve_ivp (DOP853, rtol 1e-13).  lap_at_t returns a Graph at time t.
* graph_expmv_frechet: dJ/dw for J = <dj, exp(-t L) u0> with respect to the weights of a few
  edges of a small weighted graph, against scipy.linalg.expm_frechet.
"""
import sys

import numpy as np
from scipy.integrate import solve_ivp
from scipy.linalg import expm_frechet

import quorvane


def ring_edges(n, base, t):
    e = np.arange(n)
    return np.column_stack([e, (e + 1) % n, base * (1.0 + 0.5 * np.sin(3.0 * t + e))]).astype(float)


def dense_laplacian(n, edges):
    lap = np.zeros((n, n))
    for i, j, w in edges:
        i, j = int(i), int(j)
        lap[i, j] -= w
        lap[j, i] -= w
        lap[i, i] += w
        lap[j, j] += w
    return lap


def main(n=40, n_steps=40):
    rng = np.random.default_rng(11)
    errors = {}

    base = rng.uniform(0.5, 1.5, n)
    t_final = 1.0
    f0 = rng.standard_normal(n)
    magnus = quorvane.MagnusGraphHeat(
        graph=quorvane.Graph.cycle(n),
        lap_at_t=lambda s: quorvane.Graph.from_edges(n, ring_edges(n, base, s)),
        rho_bar_max=4.0 * 1.5 * 1.5)
    got = magnus.evolve(t_final, n_steps, f0)
    sol = solve_ivp(lambda s, u: -dense_laplacian(n, ring_edges(n, base, s)) @ u, (0.0, t_final),
                    f0, method="DOP853", rtol=1e-13, atol=1e-15)
    errors["MagnusGraphHeat"] = float(np.max(np.abs(got - sol.y[:, -1])))

    m = 12
    edges = ring_edges(m, rng.uniform(0.5, 1.5, m), 0.0)
    lap = dense_laplacian(m, edges)
    gk = quorvane.GraphKrylov(quorvane.Laplacian.combinatorial(quorvane.Graph.from_edges(m, edges)))
    u0, dj = rng.standard_normal((m, 1)), rng.standard_normal((m, 1))
    t = 0.7
    pairs = [(0, 1), (3, 4), (7, 8)]
    got = quorvane.graph_expmv_frechet(gk, u0, dj, t=t, params=pairs)
    ref = []
    for i, j in pairs:
        e = np.zeros((m, m))
        e[i, i] = e[j, j] = 1.0
        e[i, j] = e[j, i] = -1.0
        ref.append(float(dj[:, 0] @ expm_frechet(-t * lap, -t * e, compute_expm=False) @ u0[:, 0]))
    errors["graph_expmv_frechet"] = float(np.max(np.abs(got - np.array(ref))))

    for name, err in errors.items():
        print(f"{name:20s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
