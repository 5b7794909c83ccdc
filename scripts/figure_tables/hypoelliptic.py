"""Hypoelliptic and manifold heat flows: the Kolmogorov Gaussian in closed form, torus and
sphere eigenmodes."""
import numpy as np

import quorvane

from .common import ROOT, Table, at, curve_row, ev, lines, load, order_cell

kolmogorov_exact = load(ROOT / "examples" / "hypoelliptic.py").kolmogorov_exact


def hypoelliptic():
    steps = (4, 8, 16, 32, 64, 128, 256)
    shown = (4, 16, 64, 256)

    def cells(errs):
        return [order_cell(steps, errs)] + at(steps, errs, *shown)

    def kolmogorov():
        n, t = 129, 0.5
        xs = np.linspace(-8.0, 8.0, n)
        xx, vv = np.meshgrid(xs, xs, indexing="ij")
        prec = np.array([[1.0, 0.3], [0.3, 2.0]])
        u0 = kolmogorov_exact(xx, vv, 0.0, prec).ravel(order="F")
        exact = kolmogorov_exact(xx, vv, t, prec).ravel(order="F")
        return curve_row(f"HypoellipticChernoffKolmogorov (Gaussian, {n}^2, t = {t})",
                         lambda ns: ev(quorvane.HypoellipticChernoffKolmogorov(-8.0, 8.0, n, -8.0, 8.0, n, u0), t, ns),
                         exact, steps, cells)

    def torus():
        n, t = 128, 0.02
        x = np.linspace(0.0, 1.0, n)
        u0 = np.tile(np.cos(2 * np.pi * x), 16)  # the x-axis mode on an n x 16 chart, axis 0 fastest
        return curve_row(f"Manifold2D torus (cos(2 pi x), {n} x 16, t = {t})",
                         lambda ns: ev(quorvane.Manifold2D(0.0, 1.0, n, 0.0, 1.0, 16, u0, manifold="torus"), t, ns),
                         np.exp(-4 * np.pi**2 * t) * u0, steps, cells)

    def sphere(corr):
        n, t = 128, 0.1
        theta = np.linspace(0.0, np.pi, n)
        u0 = np.tile(np.cos(theta), n)
        exact = np.exp((-2 + (1 / 6 if corr else 0)) * t) * u0
        name = f"Manifold2D sphere2{', curvature_correction' if corr else ''} (cos theta, {n}^2, t = {t})"
        return curve_row(name, lambda ns: ev(quorvane.Manifold2D(0.0, np.pi, n, 0.0, 2 * np.pi, n, u0,
                                                                 manifold="sphere2", curvature_correction=corr),
                                             t, ns), exact, steps, cells, cheap=False)
    return Table("Hypoelliptic and manifolds: Kolmogorov Gaussian (closed form); torus and sphere eigenmodes",
                 ["class", "observed order", "4 steps", "16 steps", "64 steps", "256 steps"],
                 [kolmogorov(), torus(), sphere(False), sphere(True)],
                 lines("hypoelliptic_error", "Kolmogorov and manifold heat flows", "n_steps"))
