#!/usr/bin/env python3
"""Measures the figures of docs/guide.md and draws them as PNG plots into docs/figures/.

Every error is measured against an exact solution or a SciPy reference; every time is a
best-of-three wall time measured in this run next to the SciPy/NumPy alternative.  The
tables go to docs/figures/measured.md (and to stdout), the plots to docs/figures/*.png, and
the speed tables also into docs/guide.md between its two markers.  Measuring needs SciPy
(scripts/test.sh installs it), drawing needs Matplotlib (the "docs" extra of pyproject.toml,
installed by no script of the checkout); where one is missing the script says what to install
and stops before measuring anything.  From the checkout, on the current build:

    PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py [--only NAME ...] [--timings]

Each entry of TABLES builds a Table: a title, a header and rows, each row a label and a
function that measures its cells.  A measured number is kept as a Fig (the value and the
format it is printed in), so that tests/python/test_figures.py can re-measure the rows
marked cheap and compare them with docs/figures/measured.md: a change of behaviour fails
that test until the figures are regenerated with this script.  Nothing here imports
Matplotlib until a plot is drawn.
"""
import argparse
import functools
import importlib.util
import os
import re
import sys
import time
from pathlib import Path

import numpy as np


def install_hint(what, requirement):
    """The message that stops the script when `what` cannot be imported: what to install, with
    the interpreter that runs this script."""
    return (f"scripts/figures.py: {what} is not installed for {sys.executable}; install it with\n"
            f"    {sys.executable} -m pip install '{requirement}'")


try:
    from scipy.integrate import solve_ivp
    from scipy.sparse import diags, eye, kron
    from scipy.sparse.linalg import expm_multiply
except ModuleNotFoundError:
    raise SystemExit(install_hint("SciPy", "scipy>=1.11,<2")) from None

try:
    import quorvane
except ModuleNotFoundError:
    raise SystemExit("scripts/figures.py: the quorvane module is not importable; run it on the build tree with\n"
                     "    PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py") from None

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "docs" / "figures"
MEASURED = OUT / "measured.md"
GUIDE = ROOT / "docs" / "guide.md"
STEPS = (4, 8, 16, 32, 64, 128, 256, 512, 1024)


def load(path):
    """A module of the checkout by file path (the examples' exact solutions and SciPy
    references, references of the tests, and the search of bench/heat1d.py serve here too)."""
    import runpy
    import types
    # The module imports its neighbours (bench/heat2d_varcoef.py imports bench/heat2d.py) as it
    # does when run as a script.
    sys.path.insert(0, str(path.parent))
    try:
        return types.SimpleNamespace(**runpy.run_path(str(path), run_name=f"figures_{path.stem}"))
    finally:
        sys.path.remove(str(path.parent))


def quietly(fn, *args):
    """fn(*args) with its printout discarded (an example's main prints its errors)."""
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args)


scipy_laplacian = load(ROOT / "examples" / "graphs.py").scipy_laplacian
coherent = load(ROOT / "examples" / "schrodinger.py").coherent
tt_point = load(ROOT / "examples" / "tensor_train.py").point
kolmogorov_exact = load(ROOT / "examples" / "hypoelliptic.py").kolmogorov_exact
_operators = load(ROOT / "examples" / "operators.py")
wentzell_reference = load(ROOT / "tests" / "python" / "wentzell_reference.py").wentzell_reference
zero_flux_heat = load(ROOT / "tests" / "python" / "heat_reference.py").zero_flux_heat
neumann, symmetric = _operators.neumann_1d, _operators.symmetric


# ---- tables, rows and measured numbers -----------------------------------------------------

class Fig:
    """A measured number and the format it is printed in."""
    __slots__ = ("value", "fmt")

    def __init__(self, value, fmt):
        self.value, self.fmt = float(value), fmt

    def __str__(self):
        return format(self.value, self.fmt)


class Row:
    """One row of a table: its label (the first cell) and measure(), which returns the other
    cells (str or Fig) and the curves it adds to the table's plot ({name: (xs, ys)}).  cheap
    marks a row that measures in about a second or less; the figures test re-measures those."""

    def __init__(self, label, measure, cheap=True):
        self.label, self.measure, self.cheap = label, measure, cheap


class Table:
    """A table of docs/figures/measured.md.  plot(curves) draws its PNG (None: no plot);
    timed tables hold wall times, which the figures test does not compare."""

    def __init__(self, title, header, rows, plot=None, timed=False):
        self.title, self.header, self.rows, self.plot, self.timed = title, header, rows, plot, timed


def once(fn):
    """fn() computed on first use and kept: a reference that several rows share is computed
    only when a row that needs it is measured."""
    return functools.lru_cache(maxsize=None)(fn)


def fmt(e):
    """An error cell: "refused" for a refused step, else the error to two digits."""
    return "refused" if e is None else Fig(e, ".1e")


# The kinds with which a class refuses a step size or step count.
STEP_REFUSALS = ("CflViolated", "OutOfDomain")


def try_error(run, exact):
    """Max error of run() against exact, or None when the class refuses the step."""
    try:
        return float(np.max(np.abs(np.asarray(run()) - exact)))
    except quorvane.QuorvaneError as err:
        if err.kind in STEP_REFUSALS:
            return None
        raise


def slopes(steps, errs):
    """Observed orders log(e0/e1)/log(s1/s0) along the first run of falling errors, while
    both stay at least four times above the curve's smallest error (its spatial or rounding
    floor) and above 1e-12."""
    seen = [e for e in errs if e is not None]
    if not seen:
        return []
    floor = max(4 * min(seen), 1e-12)
    pairs = [(s0, e0, s1, e1) for (s0, e0), (s1, e1) in zip(zip(steps, errs), zip(steps[1:], errs[1:]))
             if e0 is not None and e1 is not None]
    out = []
    for s0, e0, s1, e1 in pairs:
        if e1 >= e0 or e1 <= floor:
            if out:
                break
            continue
        out.append(np.log(e0 / e1) / np.log(s1 / s0))
    return out


def order_cell(steps, errs):
    """The median observed order, or "-" when fewer than two step doublings show one."""
    s = slopes(steps, errs)
    return Fig(np.median(s), ".1f") if len(s) >= 2 else "-"


def refused(run):
    try:
        run()
        return False
    except quorvane.QuorvaneError as err:
        if err.kind in STEP_REFUSALS:
            return True
        raise


def step_window(run_with, hi):
    """(fewest, most): the smallest and the largest n_steps in [1, hi] that run_with(n_steps)
    accepts, or None when it refuses all of them.  The accepted counts are taken to be one
    interval (a largest step, and for some classes a smallest one too) that contains a power
    of two; its ends are found by bisection."""
    powers = [1 << k for k in range(hi.bit_length()) if 1 << k <= hi]
    first = next((p for p in powers if not refused(lambda: run_with(p))), None)
    if first is None:
        return None

    def edge(ok, bad):  # the accepted count next to the refused one
        while abs(bad - ok) > 1:
            mid = (ok + bad) // 2
            if refused(lambda: run_with(mid)):
                bad = mid
            else:
                ok = mid
        return ok
    fewest = 1 if first == 1 else edge(first, first // 2)
    if not refused(lambda: run_with(hi)):
        return fewest, hi
    last = first
    for p in powers:
        if p > first and not refused(lambda: run_with(p)):
            last = p
        elif p > first:
            break
    return fewest, edge(last, min(2 * last, hi))


def fewest_text(window, hi, per_step):
    """The step-limit cell of a table in step counts: the fewest steps accepted and what one
    step is then (per_step(n)), and the most steps accepted where that is bounded."""
    if window is None:
        return f"none up to {hi}"
    fewest, most = window
    text = f"{fewest} ({per_step(fewest)})" if fewest > 1 else "1 (no limit met)"
    return text if most == hi else f"{text}; at most {most}"


def lines(name, title, xlabel, ylabel="max error"):
    """A plot(curves) drawing every curve on log-log axes into docs/figures/<name>.png."""
    def draw(curves):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker  # noqa: F401 (matplotlib.ticker below)
        fig, ax = plt.subplots(figsize=(5.2, 3.6), dpi=80)
        for label, (xs, ys) in curves.items():
            pts = [(x, y) for x, y in zip(xs, ys) if y is not None and y > 0]
            if pts:
                ax.loglog(*zip(*pts), marker="o", ms=3, lw=1.2, label=label)
        ticks = sorted({x for xs, _ in curves.values() for x in xs})
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xticks(ticks, [f"{x:g}" for x in ticks], fontsize=7)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.set_title(title, fontsize=10)
        ax.grid(True, which="major", lw=0.4, alpha=0.5)
        ax.legend(fontsize=7, frameon=False)
        fig.tight_layout()
        fig.savefig(OUT / f"{name}.png", dpi=80)
        plt.close(fig)
    return draw


def label_of(name):
    """`Class` and the rest of a run's name: "Shift1D (a = 1)" -> "`Shift1D` (a = 1)"."""
    head = name.split()[0]
    return f"`{head}`" + name[len(head):]


def ev(state, t, ns):
    state.evolve(t, ns)
    return state.values()


def curve_row(name, run, exact, steps, cells, cheap=True):
    """A row of errors of run(n_steps) against exact over steps; cells(errs) gives the cells
    after the label."""
    def measure():
        errs = [try_error(lambda: run(ns), exact() if callable(exact) else exact) for ns in steps]
        return cells(errs), {name: (steps, errs)}
    return Row(label_of(name), measure, cheap)


def at(steps, errs, *which):
    return [fmt(errs[steps.index(k)]) for k in which]


# ---- 1-D heat ------------------------------------------------------------------------------

def gauss(x, t):
    return np.exp(-x**2 / (1 + 4 * t)) / np.sqrt(1 + 4 * t)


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


def killed(n, t, ns):
    m = 2 * (n - 1) + 1
    y = np.linspace(-0.5, 1.5, m)
    u0 = np.where((y > 0) & (y < 1), np.sin(np.pi * y), 0.0)
    s = quorvane.Killing1D(-0.5, 1.5, m, u0, lo=0.0, hi=1.0)
    s.evolve(t, ns)
    return np.asarray(s.values())[(n - 1) // 2:(n - 1) // 2 + n]


def boundaries():
    n, t = 101, 0.1
    x = np.linspace(0.0, 1.0, n)
    u0, exact = np.sin(np.pi * x), np.exp(-np.pi**2 * t) * np.sin(np.pi * x)
    c = np.cos(np.pi * x)
    c_exact = np.exp(-np.pi**2 * t) * c
    kappa = 3.0
    shown = (4, 16, 64, 256, 1024)

    def cells(errs):
        return [order_cell(STEPS, errs)] + at(STEPS, errs, *shown)
    runs = [
        ("DirichletHeat2nd1D", lambda ns: ev(quorvane.DirichletHeat2nd1D(0.0, 1.0, n, u0), t, ns), exact),
        ("KilledDirichlet1D", lambda ns: quorvane.KilledDirichlet1D(0.0, 1.0, n, u0, ns).apply(t), exact),
        # Killing1D zeroes the nodes outside its box [lo, hi): a grid reaching beyond the
        # interval (0, 1) kills the walker at the walls.
        ("Killing1D (box [0, 1) in [-0.5, 1.5])", lambda ns: killed(n, t, ns), exact),
        ("Reflected1D (zero flux, cos(pi x))", lambda ns: ev(quorvane.Reflected1D(0.0, 1.0, n, c), t, ns), c_exact),
        ("Heat1D (zero flux, cos(pi x))", lambda ns: ev(quorvane.Heat1D(0.0, 1.0, n, c), t, ns), c_exact),
        ("Killing2nd1D (kappa = 3, cos(pi x))",
         lambda ns: ev(quorvane.Killing2nd1D(0.0, 1.0, n, c, kappa), t, ns), np.exp(-kappa * t) * c_exact),
    ]
    return Table(f"1-D boundaries: u = 0 at 0 and 1 from sin(pi x) ({n} nodes, t = {t}); "
                 "zero flux from cos(pi x)",
                 ["class", "observed order"] + [f"{k} steps" for k in shown],
                 [curve_row(name, run, ex, STEPS, cells) for name, run, ex in runs],
                 lines("boundaries_error", f"sin(pi x) with u = 0 / cos(pi x) zero flux, {n} nodes, t = {t}",
                       "n_steps"))


def dirichlet_k():
    """u_t = (k u_x)_x with u = 0 at both ends and k = (1 + x)^2 on [0, 1]: with s = log(1 + x),
    u = (1 + x)^(-1/2) sin(mu s) solves (k u')' = -(mu^2 + 1/4) u, and mu = pi / log 2 puts
    its second zero at x = 1.  The conservative operator's exponential is computed to 1e-12,
    so the errors are those of the discretisation in space."""
    t = 0.1
    sizes = (17, 33, 65, 129, 257)
    mu = np.pi / np.log(2.0)

    def mode(x):
        return np.sin(mu * np.log1p(x)) / np.sqrt(1.0 + x)
    cases = [("ConservativeDiffusionChernoff (k = (1 + x)^2)", lambda x: (1.0 + x) ** 2, mode, mu**2 + 0.25),
             ("ConservativeDiffusionChernoff (k = 1, sin(pi x))", np.ones_like,
              lambda x: np.sin(np.pi * x), np.pi**2)]

    def row(name, k, u, lam):
        def measure():
            errs = []
            for n in sizes:
                x = np.linspace(0.0, 1.0, n)
                op = quorvane.ConservativeDiffusionChernoff.from_k_array(
                    n, 0.0, 1.0, k(x), boundary="dirichlet:0").to_symmetric_operator()
                got = op.evolve_batched(t, u(x).reshape(n, 1), tol=1e-12)[:, 0]
                errs.append(float(np.max(np.abs(got - np.exp(-lam * t) * u(x)))))
            cells = [n - 1 for n in sizes]
            return [order_cell(cells, errs)] + [fmt(e) for e in errs], {name: (cells, errs)}
        return Row(label_of(name), measure)
    return Table(f"Dirichlet ends with a variable conductivity: u_t = (k u_x)_x on [0, 1], u = 0 at both ends, "
                 f"boundary=\"dirichlet:0\", exp(-tA) by SymmetricOperator.evolve_batched (tol 1e-12), t = {t}, "
                 "against the exact eigenmode",
                 ["class", "observed order in dx"] + [f"n = {n}" for n in sizes],
                 [row(*case) for case in cases],
                 lines("dirichlet_k_error", f"u_t = (k u_x)_x, u = 0 at the ends, t = {t}", "1 / dx"))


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


# ---- drift ---------------------------------------------------------------------------------

def drift():
    n, t, b, hi = 401, 0.5, 0.5, 1024
    x = np.linspace(-10.0, 10.0, n)

    def ex(s):
        return gauss(x + b * s, s)
    runs = {
        "Strang1D": lambda ns: ev(quorvane.Strang1D(-10.0, 10.0, n, ex(0.0), b=b), t, ns),
        "DriftReaction4th1D": lambda ns: ev(quorvane.DriftReaction4th1D(-10.0, 10.0, n, ex(0.0)), t, ns),
        "Shift1D (a = 1, b = 0.5)": lambda ns: ev(quorvane.Shift1D(-10.0, 10.0, n, ex(0.0), a=1.0, b=b), t, ns),
    }

    def row(name, run):
        def measure():
            errs = [try_error(lambda: run(ns), ex(t)) for ns in STEPS]
            window = step_window(run, hi)
            return ([order_cell(STEPS, errs)] + at(STEPS, errs, 16, 64, 1024)
                    + [fewest_text(window, hi, lambda k: f"tau = {t / k:.2e}")], {name: (STEPS, errs)})
        return Row(label_of(name), measure)
    return Table(f"1-D drift: u_t = u_xx + {b} u_x from a Gaussian ({n} nodes on [-10, 10], t = {t})",
                 ["class", "observed order", "16 steps", "64 steps", "1024 steps", "fewest steps accepted"],
                 [row(name, run) for name, run in runs.items()],
                 lines("drift_error", f"u_t = u_xx + {b} u_x, Gaussian, {n} nodes, t = {t}", "n_steps"))


OBSTACLE_SIZES = ((101, 50), (201, 100), (401, 400))


def obstacle():
    """ObstacleChernoff as examples/drift_obstacle.py runs it, at three sizes."""
    example = load(ROOT / "examples" / "drift_obstacle.py")

    def measure():
        return [fmt(quietly(example.main, n, ns)["ObstacleChernoff"]) for n, ns in OBSTACLE_SIZES], {}
    return Table("Obstacle: ObstacleChernoff against a projected Crank-Nicolson solution (examples/drift_obstacle.py: "
                 "u >= 0.6 - x^2/4 on [-2, 2], t = 0.1)",
                 ["class"] + [f"{n} nodes, {ns} steps" for n, ns in OBSTACLE_SIZES],
                 [Row("`ObstacleChernoff`", measure)])


WENTZELL_GRIDS = (26, 51, 101, 201, 401)


def wentzell():
    """WentzellV8 at steps tied to h (h^2/2, h/2) and at the longest step it accepts, L^2/16 (L = 1):
    one step for the wave at t = 1/16; for the bump at t = 0.2 the fewest steps accepted, 4 of
    0.05.  n_steps = ceil(t / tau), so a step is at most the tau named."""
    def bump(x):
        return np.exp(-10.0 * (x - 0.3) ** 2) + 0.5

    def wave(x):
        return np.cos(3 * x) + 0.3 * np.sin(17 * x)
    # name: (u0, gamma(t), the same as a GammaFamily, t)
    data = {"bump": (bump, lambda s: 1.0 + 0.5 * s, lambda: quorvane.GammaFamily.linear(1.0, 0.5), 0.2),
            "wave": (wave, lambda s: 1.0, lambda: quorvane.GammaFamily.constant(1.0), 1 / 16)}

    @once
    def reference(name, c):
        u0, gamma, _, t = data[name]
        return wentzell_reference(gamma, c, t, u0, n_fine=1601)
    rules = {"tau = h^2/2": lambda h: 0.5 * h * h, "tau = h/2": lambda h: 0.5 * h, "longest": lambda h: 1 / 16}

    def row(name, c, rule):
        u0, _, family, t = data[name]

        def measure():
            xr, ur = reference(name, c)
            errs = []
            for n in WENTZELL_GRIDS:
                x = np.linspace(0.0, 1.0, n)
                n_steps = int(np.ceil(t / rules[rule](x[1]) - 1e-9))
                w = quorvane.WentzellV8.from_family(0.0, 1.0, n, u0(x), n_steps, c, family())
                errs.append(float(np.max(np.abs(w.evolve(t) - np.interp(x, xr, ur)))))
            return [Fig(np.max(np.abs(ur)), ".2f")] + [fmt(e) for e in errs], {}
        longest = ("4 steps of 0.05 (the fewest accepted)" if name == "bump"
                   else "1 step of L^2/16 (the longest accepted)")
        return Row(f"{name}, c = {c:g}, {longest if rule == 'longest' else rule}".replace("1e+06", "1e6"), measure,
                   cheap=name == "wave" and c == 1e6 and rule == "longest")
    return Table("WentzellV8 against a method-of-lines solution (BDF, 1601 nodes): bump exp(-10 (x - 0.3)^2) + 0.5 "
                 "with gamma = 1 + t/2 at t = 0.2, wave cos 3x + 0.3 sin 17x with gamma = 1 at t = 1/16, on [0, 1]; "
                 "largest error over the nodes",
                 ["data, reaction, step", "max abs reference"] + [f"{n} nodes" for n in WENTZELL_GRIDS],
                 [row(name, c, rule) for name in data for c in (5.0, 1e6) for rule in rules])


# ---- 2-D / 3-D -----------------------------------------------------------------------------

def aniso(n, flat, t, ns):
    a = np.tile([1.0, 0.0, 0.0, 1.0], n * n)
    s = quorvane.AnisotropicShiftND2(n, n, -8.0, 8.0, -8.0, 8.0, a)
    s.set_state(flat)
    s.evolve(t, ns)
    return s.values()


def multid():
    n, t, hi = 129, 0.25, 1024
    x = np.linspace(-8.0, 8.0, n)
    xx, yy = np.meshgrid(x, x, indexing="ij")
    flat = np.exp(-xx**2 - yy**2).ravel(order="F")

    def ex(s, c=0.0):
        # covariance 1/2 I + 2 s [[1, c/2], [c/2, 1]] (diag(2, 1/2) for the "var" case)
        gen = np.diag([2.0, 0.5]) if c == "var" else np.array([[1.0, c / 2], [c / 2, 1.0]])
        cov = 0.5 * np.eye(2) + 2 * s * gen
        inv = np.linalg.inv(cov)
        q = inv[0, 0] * xx**2 + 2 * inv[0, 1] * xx * yy + inv[1, 1] * yy**2
        return (0.5 / np.sqrt(np.linalg.det(cov)) * np.exp(-0.5 * q)).ravel(order="F")
    runs = {
        "Heat2D": (lambda ns: quorvane.Heat2D(-8.0, 8.0, n, -8.0, 8.0, n).evolve(flat, t / ns, ns), 0.0),
        "NonSeparable2D (c = 1)": (lambda ns: quorvane.NonSeparable2D(-8.0, 8.0, n, -8.0, 8.0, n, flat,
                                                                      c=1.0).evolve(t, ns), 1.0),
        "AnisotropicShiftND2": (lambda ns: aniso(n, flat, t, ns), 0.0),
        "Heat2DVarA (a_x = 2, a_y = 1/2)": (lambda ns: quorvane.Heat2DVarA(-8.0, 8.0, n, -8.0, 8.0, n, np.full(n, 2.0),
                                                                          np.full(n, 0.5)).evolve(flat, t / ns, ns),
                                            "var"),
    }
    steps = STEPS[:-2]

    def row(name, run, c):
        def measure():
            errs = [try_error(lambda: run(ns), ex(t, c)) for ns in steps]
            window = step_window(run, hi)
            return ([order_cell(steps, errs)] + at(steps, errs, 8, 32, 128, 256)
                    + [fewest_text(window, hi, lambda k: f"tau = {t / k:.2e}, dx = {16 / (n - 1):.3f}")],
                    {name: (steps, errs)})
        # The interpolation of AnisotropicShiftND2 makes its steps far dearer than the others'.
        return Row(label_of(name), measure, cheap=not name.startswith("AnisotropicShiftND2"))
    return Table(f"2-D: Gaussian exp(-x^2 - y^2) on [-8, 8]^2 ({n}^2 nodes, t = {t})",
                 ["class", "observed order", "8 steps", "32 steps", "128 steps", "256 steps",
                  "fewest steps accepted"],
                 [row(name, run, c) for name, (run, c) in runs.items()],
                 lines("multid_error", f"2-D Gaussian on [-8, 8]^2, {n}^2 nodes, t = {t}", "n_steps"))


ANISO_LINEAR_STEPS = (16, 64, 256, 1024)


def aniso_linear():
    """AnisotropicShiftND2 with boundary="linear" on [0, 1]^2 (17^2 nodes, A = [[1, b], [b, 1]],
    tau = 16 h^2): the bilinear xy, which the equation moves to xy + 2 b t, and standard normal
    values, whose edges the straight continuation extends with slopes of order 1/h.  One state is
    evolved through the step counts in turn (the same steps as one call each)."""
    n = 17
    x = np.linspace(0.0, 1.0, n)
    tau = 16 * (x[1] - x[0]) ** 2
    xx, yy = np.meshgrid(x, x, indexing="ij")
    rough = np.random.default_rng(14).standard_normal((n, n))

    def states(u0, b):
        """The state after each count of ANISO_LINEAR_STEPS, with its time."""
        s = quorvane.AnisotropicShiftND2(n, n, 0.0, 1.0, 0.0, 1.0, np.tile([1.0, b, b, 1.0], n * n),
                                         boundary="linear")
        s.set_state(u0)
        done = 0
        for ns in ANISO_LINEAR_STEPS:
            s.evolve((ns - done) * tau, ns - done)
            done = ns
            yield s.values_2d(), ns * tau

    def bilinear(b):
        def measure():
            return [fmt(np.max(np.abs(u - (xx * yy + 2 * b * t)))) for u, t in states(xx * yy, b)], {}
        return Row(f"bilinear xy, b = {b:g}: largest deviation from xy + 2 b t", measure, cheap=False)

    def growth(b):
        def measure():
            return [Fig(np.max(np.abs(u)) / np.max(np.abs(rough)), ".3g") for u, _ in states(rough, b)], {}
        return Row(f"standard normal values, b = {b:g}: largest value over the largest initial one", measure,
                   cheap=b == 0.5)
    return Table(f"AnisotropicShiftND2 with boundary=\"linear\": {n}^2 nodes of [0, 1]^2, A = [[1, b], [b, 1]], "
                 "tau = 16 h^2 (t = 16 h^2 n_steps)",
                 ["data, b: quantity"] + [f"{k} steps" for k in ANISO_LINEAR_STEPS],
                 [bilinear(0.5), growth(0.0), growth(0.5)])


# ---- graphs --------------------------------------------------------------------------------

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
            errs = [try_error(lambda: run(ns), r()) for ns in STEPS]
            window = step_window(run, hi)
            return ([order_cell(STEPS, errs), fmt(errs[STEPS.index(64)]),
                     fmt(min((e for e in errs if e is not None), default=None)),
                     fewest_text(window, hi, lambda k: f"tau rho_bar = {t_run / k * rho:.3f}")],
                    {name: (STEPS, errs)})
        return Row(label_of(name), measure)

    def krylov():
        got = quorvane.GraphKrylov(lap, tol=1e-12).evolve_batched(t, f0.reshape(n, 1))[:, 0]
        return ["-", "-", fmt(float(np.max(np.abs(got - ref())))), "any t"], {}
    return Table(f"Graphs: weighted ring of {n} nodes (rho_bar = {rho:.2f}), t = {t}, against expm_multiply",
                 ["class", "observed order", "64 steps", "smallest error", "fewest steps accepted"],
                 [row(name, *args) for name, args in runs.items()] + [Row("`GraphKrylov` (tol 1e-12)", krylov)],
                 lines("graphs_error", f"du/dt = -L u, weighted ring of {n} nodes, t = {t}", "n_steps"))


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
            errs = [try_error(lambda: run(ns), ref()) for ns in steps]
            window = step_window(run, hi)
            return ([order_cell(steps, errs), fmt(errs[steps.index(16)]),
                     fmt(min((e for e in errs if e is not None), default=None)),
                     fewest_text(window, hi, lambda k: f"tau rho_bar_max = {t / k * rho:.3f}")],
                    {name: (steps, errs)})
        return Row(f"`{name}`", measure)
    return Table(f"Magnus: ring of {n} nodes with weights w_e (1 + sin(3t + e)/2), t = {t}, against DOP853",
                 ["class", "observed order", "16 steps", "smallest error", "fewest steps accepted"],
                 [row("MagnusGraphHeat"), row("MagnusGraphHeat6")],
                 lines("magnus_error", f"du/dt = -L(t) u, ring of {n} nodes, t = {t}", "n_steps"))


# ---- Schrodinger ---------------------------------------------------------------------------

def schrodinger():
    n, t, s = 2048, 1.0, 2.0
    x = np.linspace(-10.0, 10.0, n)
    ex = coherent(x, s, t)
    steps = STEPS[2:]

    def complex_run(ns):
        p = quorvane.SchrodingerComplex1D.with_potential(-10.0, 10.0, n, 0.5 * x**2, coherent(x, s, 0.0))
        p.evolve(t, ns)
        return p.values()

    def real_run(ns):
        # Schrodinger1D solves i psi_s = (-Delta + V) psi; with V = x^2 that is
        # i psi_s = 2 (-Delta/2 + x^2/2) psi, the oscillator's flow at t = 2 s.
        p = quorvane.Schrodinger1D.with_potential(-10.0, 10.0, n, x**2, coherent(x, s, 0.0))
        p.evolve(t / 2, ns)
        return p.values()

    def cells(errs):
        return [order_cell(steps, errs)] + at(steps, errs, 64, 1024)
    return Table(f"Schrodinger: coherent state of the harmonic oscillator on [-10, 10] ({n} nodes), t = {t}",
                 ["class", "observed order", "64 steps", "1024 steps"],
                 [curve_row("SchrodingerComplex1D", complex_run, ex, steps, cells),
                  curve_row("Schrodinger1D", real_run, ex, steps, cells)],
                 lines("schrodinger_error", f"coherent state, harmonic potential, {n} nodes, t = {t}", "n_steps"))


def schrodinger_step():
    """One step of tau against exp(-i tau H) for the discrete H each class steps with: the
    three-point Laplacian with zero values beyond the end nodes (-Delta_h for Schrodinger1D,
    -Delta_h / 2 for SchrodingerComplex1D) plus diag(V), a tridiagonal matrix whose
    eigenpairs (lambda_k, v_k) SciPy computes.  "Eigenvectors" is the largest error of one
    step over the n states v_k, whose exact step is exp(-i tau lambda_k) v_k; "packet" the
    error on one smooth wave packet; "norm" the largest change of the 2-norm over the v_k."""
    from scipy.linalg import eigh_tridiagonal
    n = 256
    x = np.linspace(-10.0, 10.0, n)
    h = x[1] - x[0]
    packet = np.exp(-(x - 1.0) ** 2 + 2j * x)
    packet /= np.linalg.norm(packet)
    # class: (kinetic factor, potential)
    classes = {"Schrodinger1D": (1.0, x**2), "SchrodingerComplex1D": (0.5, 0.5 * x**2)}

    @once
    def spectrum(name):
        kin, v = classes[name]
        return eigh_tridiagonal(2 * kin / h**2 + v, np.full(n - 1, -kin / h**2))

    def step(name, psi, tau):
        s = getattr(quorvane, name).with_potential(-10.0, 10.0, n, classes[name][1], psi.astype(complex))
        s.evolve(tau, 1)
        return s.values()

    def row(name, r=None, tau=None):
        def measure():
            lam, vec = spectrum(name)
            dt = tau if tau is not None else r / lam[-1]
            errs, norms = [], []
            for k in range(n):
                got = step(name, vec[:, k], dt)
                errs.append(np.linalg.norm(got - np.exp(-1j * dt * lam[k]) * vec[:, k]))
                norms.append(abs(np.linalg.norm(got) - 1.0))
            exact = vec @ (np.exp(-1j * dt * lam) * (vec.T @ packet))
            return [Fig(dt, ".3g"), Fig(dt * lam[-1], ".3g"), fmt(max(errs)),
                    fmt(np.linalg.norm(step(name, packet, dt) - exact)), fmt(max(norms))], {}
        return Row(f"`{name}`, " + (f"tau lambda_max = {r:g}" if tau is None else f"tau = {tau:g}"), measure)
    rows = [row(name, r=r) for name in classes for r in (0.01, 0.1, 0.3, 1.0, 3.0, 10.0)]
    rows += [row(name, tau=10.0) for name in classes]
    return Table(f"Schrodinger: one step against exp(-i tau H) ({n} nodes on [-10, 10], V = x^2 for Schrodinger1D, "
                 "x^2/2 for SchrodingerComplex1D; lambda_max the largest eigenvalue of H; 2-norms of unit states)",
                 ["class, step", "tau", "tau lambda_max", "worst error over the eigenvectors of H",
                  "error, packet exp(-(x-1)^2 + 2ix)", "largest norm change"], rows)


# ---- operators and exponential integrators ------------------------------------------------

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


# ---- step limits ---------------------------------------------------------------------------

def accepts(step):
    """True when step() runs, False when the class refuses it as too long (CflViolated)."""
    try:
        step()
        return True
    except quorvane.QuorvaneError as err:
        if err.kind == "CflViolated":
            return False
        raise


def largest_step(step_at, lo, hi):
    """The largest tau in [lo, hi] that step_at(tau) accepts, by bisection on log tau to 1e-9
    relative (lo must run, hi be refused; None otherwise)."""
    if not accepts(lambda: step_at(lo)) or accepts(lambda: step_at(hi)):
        return None
    while hi / lo > 1 + 1e-9:
        mid = np.sqrt(lo * hi)
        if accepts(lambda: step_at(mid)):
            lo = mid
        else:
            hi = mid
    return lo


def refusal_text(step):
    """The kind of step()'s refusal and the passing step its message names."""
    try:
        step()
    except quorvane.QuorvaneError as err:
        named = re.findall(r"n_steps >= \d+|tau <= \d(?:[0-9.e+-]*\d)?", str(err))
        return f"{err.kind}: {', '.join(named) if named else 'names the condition only'}"
    return "runs"


def step_limits():
    """The largest single step each refusing class accepts, found by bisection on tau, next to
    the limit its docstring states; and what it says one step beyond."""
    rng = np.random.default_rng(12)
    x41, x101 = np.linspace(0.0, 1.0, 41), np.linspace(0.0, 1.0, 101)
    wentzell_u0 = np.cos(3 * x41) + 0.3 * np.sin(17 * x41)
    smolyak = quorvane.SmolyakD6V8(0.0, 1.0, 4)
    smolyak_u0 = rng.standard_normal(4**6)
    jump = quorvane.ComplexTripleJumpV8(-np.pi, np.pi, 4)
    jump_u0 = rng.standard_normal(4**5)
    signal = rng.standard_normal(40)
    star = quorvane.QuantumGraph.from_edges([0, 1, 1.0, 0, 2, 0.01, 0, 3, 2.5], 65)
    gridless = quorvane.GridlessEvolver(0.5, 0.0, -1.0)

    def measure_state():
        return quorvane.MeasureState([0.0], [1.0], 1)

    def manifold(lo, hi, kind):
        return lambda tau: quorvane.Manifold2D(lo[0], hi[0], 17, lo[1], hi[1], 17, np.ones(17 * 17),
                                               manifold=kind).evolve(tau, 1)

    def quantum(tau):
        heat = quorvane.QuantumGraphHeat(star)
        heat.set_state(np.ones(3 * 65))
        heat.evolve(tau, 1)
    # (label, the limit as the docstring states it, its value here, step_at(tau))
    cases = [
        ("WentzellV8 (41 nodes on [0, 1], c = 1e6, gamma = 1)", "tau <= L^2/16", 1 / 16,
         lambda tau: quorvane.WentzellV8(0.0, 1.0, 41, wentzell_u0, 1, 1e6, [1.0]).evolve(tau)),
        ("DriftReaction4th1D (101 nodes on [0, 1])", "2 sqrt(tau)/dx <= 3.75", (3.75 * 0.01 / 2) ** 2,
         lambda tau: quorvane.DriftReaction4th1D(0.0, 1.0, 101, np.cos(np.pi * x101)).evolve(tau, 1)),
        ("TruncatedExp4th1D (101 nodes on [0, 1])", "8 tau < 3 dx^2", 3 * 0.01**2 / 8,
         lambda tau: quorvane.TruncatedExp4th1D(0.0, 1.0, 101, np.cos(np.pi * x101)).evolve(tau, 1)),
        ("GridlessEvolver (a = 0.5, c = -1), apply", "-c tau <= 1 (c < 0)", 1.0,
         lambda tau: gridless.apply(tau, measure_state(), measure_state())),
        ("AdjointFokkerPlanckV8 (a = 0.5, c = -1), step", "-c tau <= 1 (c < 0)", 1.0,
         lambda tau: quorvane.AdjointFokkerPlanckV8(0.5, 0.0, -1.0).step(tau, [0.0], [1.0], 1)),
        ("SmolyakD6V8 (4 nodes per axis on [0, 1])", "2 sqrt(tau)/h <= 0.63", 0.099225 / 9,
         lambda tau: smolyak.apply(tau, smolyak_u0, 1)),
        ("ComplexTripleJumpV8 (box [-pi, pi], 4 nodes per axis)", "tau <= L^2/20.15 (1.959 here)", 1.959,
         lambda tau: jump.apply_real(tau, jump_u0)),
        ("Manifold2D torus (period 1, 17^2 nodes)", "tau <= period^2/16.33 (0.06125 for period 1)", 0.06125,
         manifold((0.0, 0.0), (1.0, 1.0), "torus")),
        ("Manifold2D sphere2 (r = 1, 17^2 nodes)", "tau <= 0.3022 r^2", 0.3022,
         manifold((0.0, 0.0), (np.pi, 2 * np.pi), "sphere2")),
        ("Manifold2D hyperbolic2 (s = 1, [-0.9, 0.9]^2, 17^2 nodes)", "tau <= 1.062 s^2", 1.062,
         manifold((-0.9, -0.9), (0.9, 0.9), "hyperbolic2")),
        ("StrangGraph.from_path (Graph.path(40))", "tau <= min(4/rho_A, 2/rho_B) = 1", 1.0,
         lambda tau: quorvane.StrangGraph.from_path(quorvane.Graph.path(40)).evolve(tau, 1, signal)),
        ("StrangGraph.from_cycle (Graph.cycle(40))", "tau <= min(4/rho_A, 2/rho_B) = 2/3", 2 / 3,
         lambda tau: quorvane.StrangGraph.from_cycle(quorvane.Graph.cycle(40)).evolve(tau, 1, signal)),
        ("QuantumGraphHeat (star, arms 1, 0.01, 2.5)", "sqrt(tau) <= the shortest edge at a vertex of "
         "degree >= 2", 1e-4, quantum),
    ]

    def row(label, stated, value, step_at):
        def measure():
            got = largest_step(step_at, value / 2, value * 2)
            if got is None:
                return [stated, Fig(value, ".4g"), "none in [limit/2, 2 limit]", "-", "-"], {}
            return [stated, Fig(value, ".4g"), Fig(got, ".4g"), Fig(got / value, ".4f"),
                    refusal_text(lambda: step_at(1.01 * got))], {}
        return Row(label_of(label), measure)
    return Table("Step limits: the largest single step accepted (bisection on tau to 1e-9), against the "
                 "limit the class's docstring states, and the refusal one percent beyond it",
                 ["class (setting)", "limit stated", "stated tau", "largest tau accepted", "measured / stated",
                  "beyond: kind, the passing step the message names"],
                 [row(*case) for case in cases])


# ---- tensor trains, hypoelliptic and manifolds ---------------------------------------------

def tensor_train():
    t, d = 0.02, 4
    a, b = [0.5, 1.0, 0.25, 0.75], [0.0, 0.3, -0.2, 0.0]
    steps = (2, 4, 8, 16, 32, 64, 128)
    rng = np.random.default_rng(10)
    picks = {n: rng.integers(0, n, size=(20, d)) for n in (32, 128)}

    def row(n):
        def measure():
            x = np.arange(n) / (n - 1)
            k = 2 * np.pi / (n / (n - 1))
            pts = picks[n]
            exact = [np.prod([1 + 0.5 * np.exp(-a[j] * k**2 * t) * np.cos(k * (x[i] + b[j] * t))
                              for j, i in enumerate(idx)]) for idx in pts]
            errs = []
            for ns in steps:
                state = quorvane.TtState([1.0 + 0.5 * np.cos(k * x) for _ in range(d)])
                quorvane.TtEvolver(a, b, 0.0, [0.0] * d, [1.0] * d, 1e-12).evolve(state, t, ns)
                errs.append(max(abs(tt_point(state, idx) - e) for idx, e in zip(pts, exact)))
            return [order_cell(steps, errs)] + at(steps, errs, 2, 8, 32, 128), {f"TtEvolver, n = {n}": (steps, errs)}
        return Row(f"`TtEvolver` (d = 4, n = {n} per axis)", measure)
    return Table("Tensor trains: TtEvolver (d = 4, periodic, drift) against the exact product of Fourier modes, "
                 "t = 0.02", ["class", "observed order", "2 steps", "8 steps", "32 steps", "128 steps"],
                 [row(32), row(128)],
                 lines("tensor_train_error", "TtEvolver, d = 4, Fourier mode with drift, t = 0.02", "n_steps"))


def tt_coupled():
    """TtCoupledEvolver as examples/tensor_train.py runs it, on three grids."""
    example = load(ROOT / "examples" / "tensor_train.py")
    sizes = (16, 32, 64)

    def measure():
        return [fmt(quietly(example.main, n, 20)["TtCoupledEvolver"]) for n in sizes], {}
    return Table("Tensor trains: TtCoupledEvolver against the exact product of Fourier modes "
                 "(examples/tensor_train.py: d = 2, tridiagonal coupling rho = 0.6, t = 0.02, 20 steps)",
                 ["class"] + [f"{n} points per axis" for n in sizes],
                 [Row("`TtCoupledEvolver`", measure)])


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


# ---- speed against SciPy -------------------------------------------------------------------

def best_of(fn, reps=3):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


# Bars of the speed plot, (label, SciPy time / quorvane time), filled by the speed tables.
SPEED_BARS = []


def speed_heat1d():
    """Time to a given accuracy on a Gaussian, by the search of bench/heat1d.py: the cheapest
    (n, n_steps) of each method by wall time."""
    bench = load(ROOT / "bench" / "heat1d.py")
    methods = [("Heat1D", bench.state_solver("Heat1D"), bench.state_solver("Heat1D")),
               ("Heat1D6th", bench.state_solver("Heat1D6th"), bench.state_solver("Heat1D6th")),
               ("Crank-Nicolson, solve_banded, 2nd-order Laplacian", bench.cn_spectral(2), bench.cn_banded(2)),
               ("Crank-Nicolson, solve_banded, 4th-order Laplacian", bench.cn_spectral(4), bench.cn_banded(4))]
    found = {}

    def row(tol, name, search, solve):
        def measure():
            found[tol, name] = r = bench.cheapest(search, solve, tol)
            if name.startswith("Crank-Nicolson, solve_banded, 4th"):
                ours = [(found[tol, k][0], k) for k in ("Heat1D", "Heat1D6th") if found.get((tol, k))]
                if r and ours:
                    t_best, best = min(ours)
                    SPEED_BARS.append((f"1-D heat to {tol:g}: {best}\nvs CN solve_banded (4th)", r[0] / t_best))
            return ([f"`{name}`" if name.startswith("Heat") else name]
                    + (["not reached"] * 4 if r is None else
                       [f"{r[0] * 1e3:.3f} ms", str(r[1]), str(r[2]), fmt(r[3])])), {}
        return Row(f"{tol:g}", measure, cheap=False)
    return Table(f"1-D heat, time to a max error on the Gaussian of bench/heat1d.py (t = {bench.T_END}; cheapest "
                 f"n, n_steps by wall time, best of 3; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} "
                 "cores)", ["max error", "method", "time", "n", "n_steps", "error"],
                 [row(tol, *m) for tol in (1e-6, 1e-8) for m in methods], timed=True)


# The variable-coefficient tables of bench/heat2d_varcoef.py: timings in pinned worker processes,
# tau = h^2, calls of 11 steps, best of 3.
VARCOEF_STEPS, VARCOEF_REPS = 11, 3


@once
def varcoef_bench():
    return load(ROOT / "bench" / "heat2d_varcoef.py")


def varcoef_label(kind):
    return "`Heat2DVarA.with_grid_arrays`" if kind == "with_grid_arrays" else f"`{kind}`"


def load_text():
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def speed_varcoef():
    """Time per node-step of the variable-coefficient classes against the constant ones."""
    bench = varcoef_bench()
    cases = bench.throughput_cases(["h2"])
    rows = once(lambda: bench.throughput_rows(["h2"], VARCOEF_STEPS, VARCOEF_REPS))

    def row(k):
        def measure():
            _, _, _, t, ratio = rows()[k]
            return [f"{t * 1e9:.1f} ns", f"{ratio:.2f}"], {}
        kind, n = cases[k][:2]
        return Row(f"{varcoef_label(kind)}, {bench.grid_text(kind, n)}", measure, cheap=False)
    return Table("Variable coefficients on 2-D and 3-D grids, one core: time per node-step of "
                 f"bench/heat2d_varcoef.py (tau = h^2, marginal step of a call of {VARCOEF_STEPS} steps, best of "
                 f"{VARCOEF_REPS}; {load_text()})",
                 ["class, grid", "time per node-step", "× `Heat2D` / `Heat3D`"],
                 [row(k) for k in range(len(cases))], timed=True)


def speed_call_tax():
    """A one-step call against the marginal step of a longer call."""
    bench = varcoef_bench()
    runs = {pinned: once(lambda pinned=pinned: bench.tax_rows(VARCOEF_STEPS, VARCOEF_REPS, pinned))
            for pinned in (True, False)}

    def row(k):
        def measure():
            cells = []
            for pinned in (True, False):
                _, _, _, one, marginal, ratio = runs[pinned]()[k]
                cells += [f"{one * 1e3:.1f} ms", f"{marginal * 1e3:.1f} ms", f"{ratio:.2f}"]
            return cells, {}
        kind, n, _, into = bench.TAX_CASES[k]
        name = "`Heat2DVarA.with_grid_arrays` `evolve`" if kind == "with_grid_arrays" else \
            f"`{kind}.{'evolve_into' if into else 'evolve'}`"
        return Row(f"{name}, {bench.grid_text(kind, n)}", measure, cheap=False)
    return Table(f"One call of one step against the marginal step of a call of {VARCOEF_STEPS} steps (tau = h^2, "
                 f"the two taking turns, best of {VARCOEF_REPS}; {load_text()})",
                 ["call, grid", "one core: one step", "marginal step", "ratio",
                  "all threads: one step", "marginal step", "ratio"],
                 [row(k) for k in range(len(bench.TAX_CASES))], timed=True)


def speed_table_budget():
    """with_grid_arrays with tables built per call against tables kept by the instance."""
    bench = varcoef_bench()
    counts = [1, 10, 40]
    runs = {pinned: once(lambda pinned=pinned: bench.budget_rows(counts, 1, pinned)) for pinned in (True, False)}

    def row(k):
        def measure():
            cells = []
            for pinned in (True, False):
                _, _, _, t, ratio = runs[pinned]()[k]
                cells += [f"{t * 1e9:.1f} ns", f"{ratio:.1f}"]
            return cells, {}
        # Rows of budget_rows alternate Heat2D and with_grid_arrays; the table shows the latter.
        grid = "2048^2, tables built per call" if k < 2 * len(counts) else "1024^2, tables kept"
        return Row(f"{grid}, k = {counts[(k // 2) % len(counts)]}", measure, cheap=False)
    return Table("`Heat2DVarA.with_grid_arrays` beyond the tables an instance keeps (2048^2) and within them "
                 "(1024^2): time per node-step of calls of k steps (tau = h^2, best of 1; "
                 f"{load_text()})", ["grid, k", "one core", "× `Heat2D`", "all threads", "× `Heat2D`"],
                 [row(k) for k in range(1, 4 * len(counts), 2)], timed=True)


def speed_varcoef_numpy():
    """Heat2DVarA against a NumPy explicit scheme at equal error."""
    bench = varcoef_bench()
    rows = once(lambda: bench.accuracy_rows(VARCOEF_REPS))

    def row(k):
        def measure():
            grid, tol, tv, sv, ev, te, se, ee = rows()[k]
            if k == len(rows()) - 1:
                SPEED_BARS.append((f"Heat2DVarA {grid}\nvs NumPy explicit", te / tv))
            return [f"{tol:.1e}", f"{tv * 1e3:.2f} ms", str(sv), fmt(ev), f"{te * 1e3:.2f} ms", str(se), fmt(ee),
                    f"{te / tv:.1f}"], {}
        return Row(f"{bench.ACCURACY_GRIDS[k]}^2", measure, cheap=False)
    return Table(f"`Heat2DVarA` against a NumPy forward-Euler five-point scheme at a stated error (t = "
                 f"{bench.T_END}, one core, best of {VARCOEF_REPS}; {load_text()})",
                 ["grid", "stated error", "`Heat2DVarA`", "steps", "error", "NumPy explicit", "steps", "error",
                  "NumPy / `Heat2DVarA`"], [row(k) for k in range(len(bench.ACCURACY_GRIDS))], timed=True)


def speed():
    t = 2.0
    side = 128
    h1 = diags([-np.ones(side - 1), np.r_[1.0, np.full(side - 2, 2.0), 1.0], -np.ones(side - 1)],
               [-1, 0, 1], format="csr")
    lap2 = (kron(h1, eye(side)) + kron(eye(side), h1)).tocsr()
    lap2.sort_indices()
    n = side * side

    def symmetric_row():
        v = np.random.default_rng(4).standard_normal((n, 1))
        t_ref, ref = best_of(lambda: expm_multiply(-t * lap2, v[:, 0]))
        op = symmetric(lap2)
        t_q, got = best_of(lambda: op.evolve_batched(t, v, tol=1e-10))
        SPEED_BARS.append(("SymmetricOperator\nvs expm_multiply", t_ref / t_q))
        return ["`SymmetricOperator.evolve_batched`", f"{t_q * 1e3:.1f} ms", "`scipy expm_multiply`",
                f"{t_ref * 1e3:.1f} ms", f"{t_ref / t_q:.1f}", fmt(float(np.max(np.abs(got[:, 0] - ref))))], {}

    def krylov_row():
        lapq = quorvane.Laplacian.from_csr(lap2.indptr, lap2.indices, lap2.data, n)
        gk = quorvane.GraphKrylov(lapq, tol=1e-10)
        v16 = np.random.default_rng(5).standard_normal((n, 16))
        # SciPy's peer is the faster of one call on the block and 16 one-column calls.
        t_block, ref = best_of(lambda: expm_multiply(-t * lap2, v16), reps=1)
        t_cols, _ = best_of(lambda: [expm_multiply(-t * lap2, v16[:, c]) for c in range(16)])
        t_ref = min(t_block, t_cols)
        peer = "`expm_multiply`, 16 one-column calls" if t_cols <= t_block else "`expm_multiply` on the block"
        t_q, got = best_of(lambda: gk.evolve_batched(t, v16))
        SPEED_BARS.append(("GraphKrylov 16 cols\nvs expm_multiply", t_ref / t_q))
        return ["`GraphKrylov.evolve_batched`", f"{t_q * 1e3:.1f} ms", peer,
                f"{t_ref * 1e3:.1f} ms (block: {t_block * 1e3:.0f} ms)", f"{t_ref / t_q:.1f}",
                fmt(float(np.max(np.abs(got - ref))))], {}

    m, tj = 64, 0.01

    def jump_row():
        hm = diags([-np.ones(m - 1), np.r_[1.0, np.full(m - 2, 2.0), 1.0], -np.ones(m - 1)], [-1, 0, 1],
                   format="csr") * (m - 1) ** 2
        a2 = (kron(hm, eye(m)) + kron(eye(m), hm)).tocsr()
        g = np.random.default_rng(6).standard_normal(m * m)
        jump = quorvane.ResolventJump2DV8(0.0, 1.0, m, 0.0, 1.0, m, 32)
        t_ref, ref = best_of(lambda: expm_multiply(-tj * a2, g))
        t_q, got = best_of(lambda: np.asarray(jump.jump(tj, g)).ravel(order="F"))
        SPEED_BARS.append(("ResolventJump2DV8\nvs expm_multiply", t_ref / t_q))
        return ["`ResolventJump2DV8.jump`", f"{t_q * 1e3:.1f} ms", "`scipy expm_multiply`", f"{t_ref * 1e3:.1f} ms",
                f"{t_ref / t_q:.1f}", fmt(float(np.max(np.abs(got - ref))))], {}

    def bars(_curves):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        labels, ratios = [b[0] for b in SPEED_BARS], [b[1] for b in SPEED_BARS]
        fig, ax = plt.subplots(figsize=(5.2, 3.6), dpi=80)
        ax.barh(range(len(ratios)), ratios, color="tab:blue")
        ax.set_yticks(range(len(ratios)), labels, fontsize=7)
        ax.axvline(1.0, color="0.3", lw=0.8)
        ax.set_xscale("log")
        ax.set_xlabel("SciPy or NumPy time / quorvane time (> 1: quorvane faster)")
        ax.set_title(f"At equal accuracy (see measured.md), {os.cpu_count()} cores, best of 3", fontsize=9)
        fig.tight_layout()
        fig.savefig(OUT / "speed.png", dpi=80)
        plt.close(fig)
    return Table(f"Speed against SciPy (best of 3 wall times; load average {os.getloadavg()[0]:.1f} on "
                 f"{os.cpu_count()} cores)",
                 ["task", "quorvane", "time", "peer", "time", "peer / quorvane", "max difference"],
                 [Row(f"exp(-tA)v, 2-D grid Laplacian {side}^2, t = {t}", symmetric_row, cheap=False),
                  Row("same, 16 columns", krylov_row, cheap=False),
                  Row(f"exp(tA)g, 2-D zero-flux heat {m}^2, t = {tj}", jump_row, cheap=False)],
                 bars, timed=True)


# The calls of bench/responsiveness.py shown in measured.md (the benchmark times all of its table).
RESPONSIVENESS_CALLS = ["Graph.from_edges", "Laplacian.from_csr", "Laplacian.to_dense", "StrangGraph.from_path",
                        "GraphKrylov", "QuantumGraphHeat", "SymmetricOperator.from_csr",
                        "assemble_conservative_csr_1d", "Heat1D", "Schrodinger1D.with_potential",
                        "NonSeparable2D(2-D u0)", "AnisotropicShiftND3", "TtState", "MeasureState",
                        "AdjointFokkerPlanckV8.second_moment", "GeneralOperator.apply_transpose"]


def responsiveness():
    """The wall-clock side of the interrupt and lock tests: how long a ticking Python thread
    waits during a set-up call, and how soon the call answers SIGINT."""
    bench = load(ROOT / "bench" / "responsiveness.py")
    reps = 3

    def idle():
        return ["", "", bench.span(bench.idle_waits(reps)), ""], {}

    def row(name):
        def measure():
            items, times, waits, latencies = bench.measure(name, reps)
            return [f"{items:,}", bench.span(times), bench.span(waits), bench.span(latencies)], {}
        return Row(f"`{name}`", measure, cheap=False)
    return Table("Set-up calls in wall time, by bench/responsiveness.py: the longest wait of a Python thread that "
                 "sleeps 1 ms in a loop while the call runs, and the time from SIGINT (sent once the call polls) "
                 f"to its KeyboardInterrupt (best / worst of {reps} runs, ms; {load_text()})",
                 ["call", "items", "time", "longest wait", "SIGINT to KeyboardInterrupt"],
                 [Row("no call (the main thread sleeps 0.3 s)", idle, cheap=False)]
                 + [row(name) for name in RESPONSIVENESS_CALLS], timed=True)


# The tables in the order of docs/figures/measured.md; the speed tables come last (the bars of
# speed.png collect the ratios of both).
TABLES = {"heat1d": heat1d, "mode_factor": mode_factor, "heat1d_rough": heat1d_rough,
          "boundaries": boundaries, "dirichlet_k": dirichlet_k, "subordinated": subordinated, "drift": drift,
          "obstacle": obstacle, "wentzell": wentzell, "multid": multid, "aniso_linear": aniso_linear,
          "graphs": graphs, "operators": operators, "magnus": magnus, "tensor_train": tensor_train,
          "tt_coupled": tt_coupled, "hypoelliptic": hypoelliptic, "schrodinger": schrodinger,
          "schrodinger_step": schrodinger_step, "resolvent": resolvent, "step_limits": step_limits,
          "speed_heat1d": speed_heat1d, "speed_varcoef": speed_varcoef, "speed_call_tax": speed_call_tax,
          "speed_table_budget": speed_table_budget, "speed_varcoef_numpy": speed_varcoef_numpy, "speed": speed,
          "responsiveness": responsiveness}


def measure(table, timings=False):
    """Every row measured: (list of [label, cell, ...], curves of the plot)."""
    rows, curves = [], {}
    for row in table.rows:
        start = time.perf_counter()
        cells, drawn = row.measure()
        if timings:
            print(f"  {time.perf_counter() - start:6.2f} s{'' if row.cheap else ' (not cheap)'}  {row.label}")
        rows.append([row.label] + cells)
        curves.update(drawn)
    return rows, curves


def markdown(table, rows):
    return "\n".join([f"## {table.title}", "", "| " + " | ".join(table.header) + " |",
                      "|" + "---|" * len(table.header)]
                     + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows] + [""])


def parse_measured(text):
    """docs/figures/measured.md as {title: (header, {label: [cell, ...]})}."""
    tables, title = {}, None
    for line in text.splitlines():
        if line.startswith("## "):
            title = line[3:]
            tables[title] = (None, {})
        elif title is not None and line.startswith("| "):
            cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
            header, rows = tables[title]
            if header is None:
                tables[title] = (cells, rows)
            else:
                rows[cells[0]] = cells[1:]
    return tables


SPEED_BEGIN = "<!-- The speed tables of figures/measured.md, copied here by scripts/figures.py. -->"
SPEED_END = "<!-- End of the copied speed tables. -->"


def measured_parts(text):
    """The tables of a measured.md text, each "## title" with its rows, in order."""
    return ["## " + part for part in text.split("\n## ")[1:]]


def speed_block(timed_parts):
    """The guide's copy of the timed tables: each title in bold in place of a heading."""
    return "\n".join(f"**{part.splitlines()[0][3:]}**\n\n" + "\n".join(part.splitlines()[1:]).strip("\n") + "\n"
                     for part in timed_parts)


def with_speed_tables(guide, timed_parts):
    """guide with the block between the speed markers replaced by the timed tables."""
    head, _, rest = guide.partition(SPEED_BEGIN + "\n")
    _, found, tail = rest.partition(SPEED_END)
    if not found:
        raise SystemExit(f"{GUIDE}: the speed-table markers are missing")
    return head + SPEED_BEGIN + "\n" + speed_block(timed_parts) + SPEED_END + tail


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", nargs="*", choices=sorted(TABLES),
                    help="measure only these tables (measured.md and the guide are then left as they are)")
    ap.add_argument("--timings", action="store_true", help="print the time each row takes")
    args = ap.parse_args()
    tables = {name: build() for name, build in TABLES.items() if not args.only or name in args.only}
    if any(table.plot for table in tables.values()) and importlib.util.find_spec("matplotlib") is None:
        raise SystemExit(install_hint("Matplotlib, which draws the plots,", "matplotlib>=3.6,<4"))
    OUT.mkdir(parents=True, exist_ok=True)
    parts, timed = [], []
    for name, table in tables.items():
        start = time.perf_counter()
        rows, curves = measure(table, args.timings)
        if table.plot:
            table.plot(curves)
        parts.append(markdown(table, rows))
        if table.timed:
            timed.append(parts[-1])
        print(parts[-1])
        print(f"[{name}: {time.perf_counter() - start:.0f} s]\n")
    if not args.only:
        MEASURED.write_text("# Figures measured by scripts/figures.py\n\n"
                            f"quorvane {quorvane.version()}.\n\n" + "\n".join(parts))
        GUIDE.write_text(with_speed_tables(GUIDE.read_text(), timed))


if __name__ == "__main__":
    main()
