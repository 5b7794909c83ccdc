"""Graphs: the graph heat classes on a weighted ring against expm_multiply."""
import numpy as np
from scipy.sparse.linalg import expm_multiply

import quorvane

from .common import STEPS, Row, Table, convergence_cells, fmt, label_of, lines, once, scipy_laplacian


def ring(n, rng):
    e = np.arange(n)
    return np.column_stack([e, (e + 1) % n, rng.uniform(0.5, 1.5, n)]).astype(float)


def graphs():
    rng = np.random.default_rng(1)
    n, t, hi = 400, 2.0, 1 << 14
    edges = ring(n, rng)
    graph = quorvane.Graph.from_edges(n, edges)
    lap = quorvane.Laplacian.combinatorial(graph)
    rho = lap.spectral_bound
    f0 = rng.standard_normal(n)
    ref = once(lambda: expm_multiply(-t * scipy_laplacian(n, edges), f0))
    unit = quorvane.Graph.cycle(n)
    unit_edges = np.column_stack([np.arange(n), (np.arange(n) + 1) % n, np.ones(n)]).astype(float)
    unit_ref = once(lambda: expm_multiply(-t * scipy_laplacian(n, unit_edges), f0))
    # name: (run(n_steps), reference, the total time the run covers)
    runs = {
        "GraphHeat": (lambda ns: quorvane.GraphHeat(laplacian=lap, rho_bar=rho).evolve(t, ns, f0), ref, t),
        "GraphHeat4th": (lambda ns: quorvane.GraphHeat4th(laplacian=lap, rho_bar=rho).evolve(t, ns, f0), ref, t),
        "GraphHeat6": (lambda ns: quorvane.GraphHeat6(laplacian=lap, rho_bar=rho).evolve(t, ns, f0), ref, t),
        "StrangGraph (unit weights)": (lambda ns: quorvane.StrangGraph.from_cycle(unit).evolve(t, ns, f0),
                                       unit_ref, t),
        # a = 1/2 at every node: L_a = A^1/2 L A^1/2 = L / 2, so time 2t gives exp(-tL).
        "VarCoefGraphHeat (a = 1/2)": (lambda ns: quorvane.VarCoefGraphHeat(graph, np.full(n, 0.5), rho_bar=rho)
                                       .evolve(2 * t, ns, f0), ref, 2 * t),
    }

    def row(name, run, r, t_run):
        def measure():
            cells, errs = convergence_cells(run, r(), STEPS, 64, hi, lambda k: f"tau rho_bar = {t_run / k * rho:.3f}")
            return cells, {name: (STEPS, errs)}
        return Row(label_of(name), measure)

    def krylov():
        got = quorvane.GraphKrylov(lap, tol=1e-12).evolve_batched(t, f0.reshape(n, 1))[:, 0]
        return ["-", "-", fmt(float(np.max(np.abs(got - ref())))), "any t"], {}
    return Table(f"Graphs: weighted ring of {n} nodes (rho_bar = {rho:.2f}), t = {t}, against expm_multiply",
                 ["class", "observed order", "64 steps", "smallest error", "fewest steps accepted"],
                 [row(name, *args) for name, args in runs.items()] + [Row("`GraphKrylov` (tol 1e-12)", krylov)],
                 lines("graphs_error", f"du/dt = -L u, weighted ring of {n} nodes, t = {t}", "n_steps"))
