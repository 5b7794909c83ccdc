"""Magnus: graph heat with time-dependent weights against DOP853."""
import numpy as np
from scipy.integrate import solve_ivp

import quorvane

from .common import STEPS, Row, Table, convergence_cells, lines, once, scipy_laplacian


def magnus():
    rng = np.random.default_rng(2)
    n, t, hi = 200, 1.0, 64
    base = rng.uniform(0.5, 1.5, n)

    def edges_at(s):
        e = np.arange(n)
        return np.column_stack([e, (e + 1) % n, base * (1 + 0.5 * np.sin(3 * s + e))]).astype(float)
    f0 = rng.standard_normal(n)
    ref = once(lambda: solve_ivp(lambda s, u: -(scipy_laplacian(n, edges_at(s)) @ u), (0.0, t), f0,
                                 method="DOP853", rtol=1e-13, atol=1e-15).y[:, -1])

    def lap_at(s):
        return quorvane.Graph.from_edges(n, edges_at(s))
    rho = 4 * 1.5 * 1.5
    steps = STEPS[:-2]

    def row(name):
        cls = getattr(quorvane, name)

        def run(ns):
            return cls(graph=quorvane.Graph.cycle(n), lap_at_t=lap_at, rho_bar_max=rho).evolve(t, ns, f0)

        def measure():
            cells, errs = convergence_cells(run, ref(), steps, 16, hi, lambda k: f"tau rho_bar_max = {t / k * rho:.3f}")
            return cells, {name: (steps, errs)}
        return Row(f"`{name}`", measure)
    return Table(f"Magnus: ring of {n} nodes with weights w_e (1 + sin(3t + e)/2), t = {t}, against DOP853",
                 ["class", "observed order", "16 steps", "smallest error", "fewest steps accepted"],
                 [row("MagnusGraphHeat"), row("MagnusGraphHeat6")],
                 lines("magnus_error", f"du/dt = -L(t) u, ring of {n} nodes, t = {t}", "n_steps"))
