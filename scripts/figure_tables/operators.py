"""Operators and exponential integrators: Etdrk4 against Radau, and the paths of
SymmetricOperator.evolve_batched against expm_multiply."""
import numpy as np
from scipy.integrate import solve_ivp
from scipy.sparse import eye, kron
from scipy.sparse.linalg import expm_multiply

import quorvane

from .common import STEPS, Row, Table, at, curve_row, fmt, lines, neumann, once, order_cell, symmetric


def operators():
    n, t_end = 64, 2.0
    x = (np.arange(n) + 0.5) / n
    dense = neumann(n, 0.01 * n**2).toarray()
    u0 = 0.5 * np.cos(2 * np.pi * x) + 0.1 * np.sin(5 * np.pi * x)
    ref = once(lambda: solve_ivp(lambda _t, u: -dense @ u + u - u**3, (0.0, t_end), u0, method="Radau",
                                 jac=lambda _t, u: -dense + np.diag(1.0 - 3.0 * u**2), rtol=1e-13,
                                 atol=1e-15).y[:, -1])
    op = symmetric(neumann(n, 0.01 * n**2))
    steps = STEPS[:-1]
    shown = (8, 32, 128, 512)

    def cells(errs):
        return [order_cell(steps, errs)] + at(steps, errs, *shown)
    m = 32
    lap2 = (kron(neumann(m, m**2), eye(m)) + kron(eye(m), neumann(m, m**2))).tocsr()
    op2 = symmetric(lap2)
    v = np.random.default_rng(8).standard_normal((m * m, 1))
    t = 0.05
    exact = once(lambda: expm_multiply(-t * lap2, v[:, 0]))
    rows = [curve_row("Etdrk4 (Allen-Cahn, n = 64, T = 2)",
                      lambda ns: quorvane.Etdrk4.from_symmetric_op(op, "allen_cahn", t_end / ns).integrate(u0, ns),
                      ref, steps, cells),
            curve_row("SymmetricOperator.evolve_batched(path=\"implicit\") (32^2 grid, t = 0.05)",
                      lambda ns: op2.evolve_batched(t, v, path="implicit", n_steps=ns)[:, 0], exact, steps, cells)]

    def one_call(path):
        def measure():
            e = float(np.max(np.abs(op2.evolve_batched(t, v, path=path, tol=1e-12)[:, 0] - exact())))
            return ["-", "-", "-", "-", fmt(e)], {}
        return Row(f"`SymmetricOperator.evolve_batched(path=\"{path}\")`", measure)
    rows += [one_call("chebyshev"), one_call("lanczos")]
    return Table("Operators: Etdrk4 against Radau (rtol 1e-13); exp(-tA)v against expm_multiply",
                 ["method", "observed order", "8 steps", "32 steps", "128 steps", "512 steps (or one call)"],
                 rows, lines("operators_error", "Etdrk4 and the implicit exponential path", "n_steps"))
