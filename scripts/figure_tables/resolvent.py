"""The resolvent jump against dense expm, over its number of nodes."""
import numpy as np

import quorvane

from .common import Row, Table, at, lines, neumann


def resolvent():
    n = 64
    h = 1.0 / n
    dense = neumann(n, n**2).toarray()
    g = np.random.default_rng(9).standard_normal(n)
    nodes = (6, 8, 12, 16, 24, 32, 48, 64, 96, 128)
    shown = (6, 8, 16, 32, 64, 128)

    def row(t):
        def measure():
            from scipy.linalg import expm
            exact = expm(-t * dense) @ g
            errs = [float(np.max(np.abs(quorvane.ResolventJumpV8(h / 2, 1 - h / 2, n, m).jump(t, g) - exact))
                          / np.max(np.abs(g))) for m in nodes]
            return at(nodes, errs, *shown), {f"t = {t}": (nodes, errs)}
        return Row(f"{t}", measure)
    return Table(f"Resolvent jump: ResolventJumpV8 on {n} nodes against dense expm, error relative to max|g|",
                 ["t", "6 nodes", "8", "16", "32", "64", "128"],
                 [row(t) for t in (0.001, 0.01, 0.1, 1.0, 10.0)],
                 lines("resolvent_error", f"ResolventJumpV8, {n} nodes, error / max|g|", "m_nodes"))
