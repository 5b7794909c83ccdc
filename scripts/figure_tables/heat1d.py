"""1-D heat: the error curves and step limits of the 1-D heat classes on a Gaussian, one
step's factor on a grid mode, rough data, and the subordinated heat flows."""
import numpy as np

import quorvane

from .common import ROOT, STEPS, Fig, Row, Table, at, ev, fmt, gauss, lines, load, order_cell, step_window, try_error

zero_flux_heat = load(ROOT / "tests" / "python" / "heat_reference.py").zero_flux_heat


HEAT1D_COLUMNS = (16, 32, 64, 128, 256, 1024)


def heat1d():
    n, t, hi = 401, 0.5, 2048
    x = np.linspace(-10.0, 10.0, n)
    dx = x[1] - x[0]
    classes = ["Heat1D", "Heat1D4th", "Heat1D6th", "Heat1DZeta4", "Heat1DZeta6", "Heat1DZeta8",
               "TruncatedExp1D", "TruncatedExp4th1D", "DiffusionExpmv1D"]

    def ratios(ns):
        tau = t / ns
        return f"tau/dx^2 = {tau / dx**2:.3f}, 2 sqrt(tau)/dx = {2 * np.sqrt(tau) / dx:.3f}"

    def limit(window):
        if window is None:
            return f"refused from 1 to {hi} steps"
        fewest, most = window
        text = "none up to tau = t" if fewest == 1 else f"{ratios(fewest)} ({fewest} steps)"
        if most < hi:
            text += f"; smallest: 2 sqrt(tau)/dx = {2 * np.sqrt(t / most) / dx:.3f} ({most} steps)"
        return text

    def row(name):
        cls = getattr(quorvane, name)

        def run(ns):
            s = cls(-10.0, 10.0, n, gauss(x, 0.0))
            s.evolve(t, ns)
            return s.values()

        def measure():
            errs = [try_error(lambda: run(ns), gauss(x, t)) for ns in STEPS]
            return ([order_cell(STEPS, errs)] + at(STEPS, errs, *HEAT1D_COLUMNS) + [limit(step_window(run, hi))],
                    {name: (STEPS, errs)})
        return Row(f"`{name}`", measure)
    return Table(f"1-D heat: Gaussian on [-10, 10], {n} nodes (dx = {dx:.4g}), t = {t}, exact solution",
                 ["class", "observed order in the step"] + [f"{k} steps" for k in HEAT1D_COLUMNS]
                 + ["largest step accepted"],
                 [row(name) for name in classes],
                 lines("heat1d_error", f"u_t = u_xx, Gaussian on [-10, 10], {n} nodes, t = {t}",
                       "n_steps (step t / n_steps)"))


HEAT1D_KERNELS = ("Heat1D", "Heat1D4th", "Heat1D6th")
MODE_RATIOS = (0.25, 0.5, 1.0, 2.0, 7.5)


def mode_factor():
    """One step's factor on a mode cos(2 pi x / w) against the equation's exp(-4 pi^2 r^2),
    r = sqrt(tau) / w: on a periodic grid of 400 nodes with w = 20 dx, the factor is the
    projection of the stepped mode on the mode."""
    n, dx, w = 400, 0.01, 0.2
    x = np.arange(n) * dx
    mode = np.cos(2 * np.pi * x / w)

    def row(name):
        def measure():
            cells = []
            for r in MODE_RATIOS:
                s = getattr(quorvane, name)(0.0, (n - 1) * dx, n, mode, boundary="periodic")
                s.evolve((r * w) ** 2, 1)
                cells.append(Fig(s.values() @ mode / (mode @ mode), ".4f"))
            return cells, {}
        return Row(f"`{name}`", measure)

    def exact():
        return [Fig(np.exp(-4 * np.pi**2 * r**2), ".2g") for r in MODE_RATIOS], {}
    return Table("1-D heat, one step on a mode of wavelength w: the factor it multiplies cos(2 pi x / w) by "
                 "(periodic, w = 20 dx), against the equation's exp(-4 pi^2 r^2), r = sqrt(tau)/w",
                 ["class"] + [f"r = {r:g}" for r in MODE_RATIOS],
                 [row(name) for name in HEAT1D_KERNELS] + [Row("exact", exact)])


ROUGH_STEPS = (100, 1000, 10**4, 10**5)


def heat1d_rough():
    """Data that vary on the grid scale at the default step count and beyond."""
    n = 201
    dx = 1.0 / (n - 1)
    u0 = np.random.default_rng(13).uniform(0.0, 1.0, n)

    def row(name, t):
        def measure():
            exact = zero_flux_heat(u0, t)
            errs = [try_error(lambda: ev(getattr(quorvane, name)(0.0, 1.0, n, u0), t, ns), exact)
                    for ns in ROUGH_STEPS]
            return ([fmt(np.max(np.abs(exact - exact.mean()))), Fig(np.sqrt(t / 100) / dx, ".3g")]
                    + [fmt(e) for e in errs]), {}
        return Row(f"`{name}`, t = {t:g}", measure)
    return Table(f"1-D heat on rough data: uniform random values in [0, 1] on {n} nodes of [0, 1] (dx = {dx:g}, "
                 "zero flux), against the exact solution from their cosine interpolant",
                 ["class, t", "exact: largest deviation from the mean", "sqrt(tau)/dx at 100 steps"]
                 + [f"{k:,} steps" + (" (default)" if k == 100 else "") for k in ROUGH_STEPS],
                 [row(name, t) for name in HEAT1D_KERNELS for t in (0.01, 1.0, 100.0)])


def subordinated():
    n, t = 101, 0.1
    x = np.linspace(0.0, 1.0, n)
    c = np.cos(np.pi * x)
    lam = np.pi**2
    cases = [("stable", dict(alpha=0.5), lam**0.5), ("stable", dict(alpha=0.8), lam**0.8),
             ("gamma", dict(c=1.0), np.log(1 + lam)), ("inverse_gaussian", dict(c=1.0), np.sqrt(1 + 2 * lam) - 1)]

    def row(sub, kw, rate):
        def measure():
            errs = []
            for ns in (1, 10, 100):
                s = quorvane.Subordinated1D(0.0, 1.0, n, c, subordinator=sub, **kw)
                s.evolve(t, ns)
                errs.append(float(np.max(np.abs(s.values() - np.exp(-rate * t) * c))))
            return [Fig(rate, ".3f")] + [fmt(e) for e in errs], {}
        return Row(f"`{sub}` {kw}", measure)
    return Table(f"Subordinated1D: cos(pi x) on [0, 1] ({n} nodes, reflecting), t = {t}, "
                 "against exp(-phi(pi^2) t) cos(pi x)",
                 ["subordinator", "phi(pi^2)", "1 step", "10 steps", "100 steps"],
                 [row(*case) for case in cases])
