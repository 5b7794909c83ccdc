#!/usr/bin/env python3
"""Measures the figures of docs/guide.md and draws them as PNG plots into docs/figures/.

Every error is measured against an exact solution or a SciPy reference; every time is a
best-of-three wall time measured in this run next to the SciPy/NumPy alternative.  The
tables go to docs/figures/measured.md (and to stdout), the plots to docs/figures/*.png.
Needs Matplotlib (the "docs" extra of pyproject.toml) and SciPy.

    PYTHONPATH=build/test/py python scripts/figures.py [--only NAME ...]
"""
import argparse
import os
import time
from pathlib import Path

import numpy as np
from scipy.integrate import solve_ivp
from scipy.sparse import coo_matrix, diags, eye, kron
from scipy.sparse.linalg import expm_multiply

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import quorvane  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
OUT = ROOT / "docs" / "figures"
STEPS = (4, 8, 16, 32, 64, 128, 256, 512, 1024)


def load(path):
    """A module of the checkout by file path (the examples' exact solutions and SciPy
    references, and the search of bench/heat1d.py, serve here too)."""
    import runpy
    import types
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name=f"figures_{path.stem}"))


scipy_laplacian = load(ROOT / "examples" / "graphs.py").scipy_laplacian
coherent = load(ROOT / "examples" / "schrodinger.py").coherent
tt_point = load(ROOT / "examples" / "tensor_train.py").point
kolmogorov_exact = load(ROOT / "examples" / "hypoelliptic.py").kolmogorov_exact
_operators = load(ROOT / "examples" / "operators.py")
neumann, symmetric = _operators.neumann_1d, _operators.symmetric


def best_of(fn, reps=3):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def try_error(run, exact):
    """Max error of run() against exact, or None when the class refuses the step."""
    try:
        return float(np.max(np.abs(np.asarray(run()) - exact)))
    except quorvane.QuorvaneError as err:
        if "[CflViolated]" in str(err) or "[OutOfDomain]" in str(err):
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


def order_text(steps, errs):
    """The median observed order, or "-" when fewer than two step doublings show one."""
    s = slopes(steps, errs)
    return f"{np.median(s):.1f}" if len(s) >= 2 else "-"


def refused(run):
    try:
        run()
        return False
    except quorvane.QuorvaneError as err:
        if "[CflViolated]" in str(err) or "[OutOfDomain]" in str(err):
            return True
        raise


def fewest_steps(run_with, hi=1 << 14):
    """The smallest n_steps that run_with(n_steps) accepts (by bisection; the refusal is
    monotone in the step), or None when even hi steps are refused."""
    if not refused(lambda: run_with(1)):
        return 1
    if refused(lambda: run_with(hi)):
        return None  # callers print "none" for it
    lo = 1  # refused
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if refused(lambda: run_with(mid)):
            lo = mid
        else:
            hi = mid
    return hi


def plot(name, title, xlabel, curves, note=None):
    fig, ax = plt.subplots(figsize=(5.2, 3.6), dpi=80)
    for label, (xs, ys) in curves.items():
        pts = [(x, y) for x, y in zip(xs, ys) if y is not None and y > 0]
        if pts:
            ax.loglog(*zip(*pts), marker="o", ms=3, lw=1.2, label=label)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("max error")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="major", lw=0.4, alpha=0.5)
    ax.legend(fontsize=7, frameon=False)
    if note:
        fig.text(0.01, 0.01, note, fontsize=6.5, color="0.3")
    fig.tight_layout()
    fig.savefig(OUT / f"{name}.png", dpi=80)
    plt.close(fig)


class Report:
    def __init__(self):
        self.lines = []

    def table(self, title, header, rows):
        self.lines += [f"## {title}", "", "| " + " | ".join(header) + " |",
                       "|" + "---|" * len(header)]
        self.lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
        self.lines.append("")
        print("\n".join(self.lines[-(len(rows) + 4):]))


def fmt(e):
    return "refused" if e is None else f"{e:.1e}"


# ---- 1-D heat ------------------------------------------------------------------------------

def gauss(x, t):
    return np.exp(-x**2 / (1 + 4 * t)) / np.sqrt(1 + 4 * t)


def heat1d(rep):
    n, t = 401, 0.5
    x = np.linspace(-10.0, 10.0, n)
    dx = x[1] - x[0]
    classes = ["Heat1D", "Heat1D4th", "Heat1D6th", "Heat1DZeta4", "Heat1DZeta6", "Heat1DZeta8",
               "TruncatedExp1D", "TruncatedExp4th1D", "DiffusionExpmv1D"]
    curves, rows = {}, []
    for name in classes:
        cls = getattr(quorvane, name)

        def run(ns, cls=cls):
            s = cls(-10.0, 10.0, n, gauss(x, 0.0))
            s.evolve(t, ns)
            return s.values()
        errs = [try_error(lambda: run(ns), gauss(x, t)) for ns in STEPS]
        curves[name] = (STEPS, errs)
        few = fewest_steps(run, hi=2048)
        if few is None:
            limit = "refused up to 2048 steps"
        elif few == 1:
            limit = "none up to tau = t"
        else:
            tau = t / few
            limit = f"tau/dx^2 = {tau / dx**2:.3f}, 2 sqrt(tau)/dx = {2 * np.sqrt(tau) / dx:.3f}"
        rows.append([f"`{name}`", order_text(STEPS, errs)] + [fmt(errs[STEPS.index(k)]) for k in (16, 64, 256, 1024)]
                    + [limit])
    plot("heat1d_error", f"u_t = u_xx, Gaussian on [-10, 10], {n} nodes, t = {t}",
         "n_steps (step t / n_steps)", curves)
    rep.table(f"1-D heat: Gaussian on [-10, 10], {n} nodes (dx = {dx:.4g}), t = {t}, exact solution",
              ["class", "observed order in the step", "error, 16 steps", "64 steps", "256 steps",
               "1024 steps", "largest step accepted"], rows)


def boundaries(rep):
    n, t = 101, 0.1
    x = np.linspace(0.0, 1.0, n)
    u0, exact = np.sin(np.pi * x), np.exp(-np.pi**2 * t) * np.sin(np.pi * x)
    runs = {
        "DirichletHeat2nd1D": lambda ns: ev(quorvane.DirichletHeat2nd1D(0.0, 1.0, n, u0), t, ns),
        "KilledDirichlet1D": lambda ns: quorvane.KilledDirichlet1D(0.0, 1.0, n, u0, ns).apply(t),
        # Killing1D zeroes the nodes outside its box [lo, hi): a grid reaching beyond the
        # interval (0, 1) kills the walker at the walls.
        "Killing1D (box [0, 1) in [-0.5, 1.5])": lambda ns: killed(n, t, ns),
    }
    curves, rows = {}, []
    for name, run in runs.items():
        errs = [try_error(lambda: run(ns), exact) for ns in STEPS]
        curves[name] = (STEPS, errs)
        rows.append([f"`{name.split()[0]}`" + name[len(name.split()[0]):], order_text(STEPS, errs)]
                    + [fmt(errs[STEPS.index(k)]) for k in (4, 16, 64, 256, 1024)])
    c = np.cos(np.pi * x)
    c_exact = np.exp(-np.pi**2 * t) * c
    for name in ("Reflected1D", "Heat1D"):
        errs = [try_error(lambda: ev(getattr(quorvane, name)(0.0, 1.0, n, c), t, ns), c_exact)
                for ns in STEPS]
        curves[f"{name} (Neumann, cos)"] = (STEPS, errs)
        rows.append([f"`{name}` (zero flux, cos(pi x))", order_text(STEPS, errs)]
                    + [fmt(errs[STEPS.index(k)]) for k in (4, 16, 64, 256, 1024)])
    kappa = 3.0
    errs = [try_error(lambda: ev(quorvane.Killing2nd1D(0.0, 1.0, n, c, kappa), t, ns),
                      np.exp(-kappa * t) * c_exact) for ns in STEPS]
    curves["Killing2nd1D (kappa = 3, cos)"] = (STEPS, errs)
    rows.append(["`Killing2nd1D` (kappa = 3, cos(pi x))", order_text(STEPS, errs)]
                + [fmt(errs[STEPS.index(k)]) for k in (4, 16, 64, 256, 1024)])
    plot("boundaries_error", f"sin(pi x) with u = 0 / cos(pi x) zero flux, {n} nodes, t = {t}",
         "n_steps", curves)
    rep.table(f"1-D boundaries: u = 0 at 0 and 1 from sin(pi x) ({n} nodes, t = {t}); "
              "zero flux from cos(pi x)", ["class", "observed order", "error, 4 steps", "16 steps",
                                           "64 steps", "256 steps", "1024 steps"], rows)


def killed(n, t, ns):
    m = 2 * (n - 1) + 1
    y = np.linspace(-0.5, 1.5, m)
    u0 = np.where((y > 0) & (y < 1), np.sin(np.pi * y), 0.0)
    s = quorvane.Killing1D(-0.5, 1.5, m, u0, lo=0.0, hi=1.0)
    s.evolve(t, ns)
    return np.asarray(s.values())[(n - 1) // 2:(n - 1) // 2 + n]


def subordinated(rep):
    n, t = 101, 0.1
    x = np.linspace(0.0, 1.0, n)
    c = np.cos(np.pi * x)
    lam = np.pi**2
    cases = [("stable", dict(alpha=0.5), lam**0.5), ("stable", dict(alpha=0.8), lam**0.8),
             ("gamma", dict(c=1.0), np.log(1 + lam)), ("inverse_gaussian", dict(c=1.0), np.sqrt(1 + 2 * lam) - 1)]
    rows = []
    for sub, kw, rate in cases:
        errs = []
        for ns in (1, 10, 100):
            s = quorvane.Subordinated1D(0.0, 1.0, n, c, subordinator=sub, **kw)
            s.evolve(t, ns)
            errs.append(float(np.max(np.abs(s.values() - np.exp(-rate * t) * c))))
        rows.append([f"`{sub}` {kw}", f"{rate:.3f}"] + [fmt(e) for e in errs])
    rep.table(f"Subordinated1D: cos(pi x) on [0, 1] ({n} nodes, reflecting), t = {t}, against exp(-phi(pi^2) t) cos(pi x)",
              ["subordinator", "phi(pi^2)", "error, 1 step", "10 steps", "100 steps"], rows)


def ev(state, t, ns):
    state.evolve(t, ns)
    return state.values()


# ---- drift ---------------------------------------------------------------------------------

def drift(rep):
    n, t, b = 401, 0.5, 0.5
    x = np.linspace(-10.0, 10.0, n)

    def ex(s):
        return gauss(x + b * s, s)
    runs = {
        "Strang1D": lambda ns: ev(quorvane.Strang1D(-10.0, 10.0, n, ex(0.0), b=b), t, ns),
        "DriftReaction4th1D": lambda ns: ev(quorvane.DriftReaction4th1D(-10.0, 10.0, n, ex(0.0)), t, ns),
        "Shift1D (a = 1, b = 0.5)": lambda ns: ev(quorvane.Shift1D(-10.0, 10.0, n, ex(0.0), a=1.0, b=b),
                                                  t, ns),
    }
    curves, rows = {}, []
    for name, run in runs.items():
        errs = [try_error(lambda: run(ns), ex(t)) for ns in STEPS]
        curves[name] = (STEPS, errs)
        rows.append([f"`{name.split()[0]}`" + name[len(name.split()[0]):], order_text(STEPS, errs),
                     fmt(errs[STEPS.index(64)]), fmt(errs[-1])])
    plot("drift_error", f"u_t = u_xx + {b} u_x, Gaussian, {n} nodes, t = {t}", "n_steps", curves)
    rep.table(f"1-D drift: u_t = u_xx + {b} u_x from a Gaussian ({n} nodes on [-10, 10], t = {t})",
              ["class", "observed order", "error at 64 steps", f"error at {STEPS[-1]} steps"], rows)


# ---- 2-D / 3-D -----------------------------------------------------------------------------

def multid(rep):
    n, t = 129, 0.25
    x = np.linspace(-8.0, 8.0, n)
    xx, yy = np.meshgrid(x, x, indexing="ij")
    u0 = np.exp(-xx**2 - yy**2)

    def ex(s, c=0.0):
        # covariance 1/2 I + 2 s [[1, c/2], [c/2, 1]] (diag(2, 1/2) for the "var" case)
        gen = np.diag([2.0, 0.5]) if c == "var" else np.array([[1.0, c / 2], [c / 2, 1.0]])
        cov = 0.5 * np.eye(2) + 2 * s * gen
        inv = np.linalg.inv(cov)
        q = inv[0, 0] * xx**2 + 2 * inv[0, 1] * xx * yy + inv[1, 1] * yy**2
        return (0.5 / np.sqrt(np.linalg.det(cov)) * np.exp(-0.5 * q)).ravel(order="F")
    flat = u0.ravel(order="F")
    runs = {
        "Heat2D": (lambda ns: quorvane.Heat2D(-8.0, 8.0, n, -8.0, 8.0, n).evolve(flat, t / ns, ns), 0.0),
        "NonSeparable2D (c = 1)": (lambda ns: quorvane.NonSeparable2D(-8.0, 8.0, n, -8.0, 8.0, n, flat,
                                                                      c=1.0).evolve(t, ns), 1.0),
        "AnisotropicShiftND2": (lambda ns: aniso(n, flat, t, ns), 0.0),
        "Heat2DVarA (a_x = 2, a_y = 1/2)": (lambda ns: quorvane.Heat2DVarA(-8.0, 8.0, n, -8.0, 8.0, n, np.full(n, 2.0),
                                                                          np.full(n, 0.5)).evolve(flat, t / ns, ns),
                                            "var"),
    }
    curves, rows = {}, []
    steps = STEPS[:-2]
    for name, (run, c) in runs.items():
        errs = [try_error(lambda: run(ns), ex(t, c)) for ns in steps]
        curves[name] = (steps, errs)
        few = fewest_steps(run, hi=4096)
        rows.append([f"`{name.split()[0]}`" + name[len(name.split()[0]):], order_text(steps, errs)]
                    + [fmt(errs[steps.index(k)]) for k in (8, 32, 128, 256)]
                    + [f"{few} (tau = {t / few:.2e}, dx = {16 / (n - 1):.3f})" if few else "none up to 4096"])
    plot("multid_error", f"2-D Gaussian on [-8, 8]^2, {n}^2 nodes, t = {t}", "n_steps", curves)
    rep.table(f"2-D: Gaussian exp(-x^2 - y^2) on [-8, 8]^2 ({n}^2 nodes, t = {t})",
              ["class", "observed order", "error, 8 steps", "32 steps", "128 steps", "256 steps",
               "fewest steps accepted"], rows)


def aniso(n, flat, t, ns):
    a = np.tile([1.0, 0.0, 0.0, 1.0], n * n)
    s = quorvane.AnisotropicShiftND2(n, n, -8.0, 8.0, -8.0, 8.0, a)
    s.set_state(flat)
    s.evolve(t, ns)
    return s.values()


# ---- graphs --------------------------------------------------------------------------------

def ring(n, rng):
    e = np.arange(n)
    return np.column_stack([e, (e + 1) % n, rng.uniform(0.5, 1.5, n)]).astype(float)


def graphs(rep):
    rng = np.random.default_rng(1)
    n, t = 400, 2.0
    edges = ring(n, rng)
    graph = quorvane.Graph.from_edges(n, edges)
    lap = quorvane.Laplacian.combinatorial(graph)
    rho = lap.spectral_bound
    f0 = rng.standard_normal(n)
    ref = expm_multiply(-t * scipy_laplacian(n, edges), f0)
    unit = quorvane.Graph.cycle(n)
    unit_ref = expm_multiply(-t * scipy_laplacian(n, np.column_stack([np.arange(n), (np.arange(n) + 1) % n,
                                                                      np.ones(n)]).astype(float)), f0)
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
    curves, rows = {}, []
    for name, (run, r, t_run) in runs.items():
        errs = [try_error(lambda: run(ns), r) for ns in STEPS]
        curves[name] = (STEPS, errs)
        few = fewest_steps(run)
        rows.append([f"`{name.split()[0]}`" + name[len(name.split()[0]):], order_text(STEPS, errs),
                     fmt(errs[STEPS.index(64)]), fmt(min((e for e in errs if e is not None), default=None)),
                     "none up to 16384" if few is None else
                     f"{few} (tau rho_bar = {t_run / few * rho:.3f})" if few > 1 else "1 (no limit met)"])
    k_err = float(np.max(np.abs(quorvane.GraphKrylov(lap, tol=1e-12).evolve_batched(t, f0.reshape(n, 1))[:, 0]
                                - ref)))
    rows.append(["`GraphKrylov` (tol 1e-12)", "-", "-", fmt(k_err), "any t"])
    plot("graphs_error", f"du/dt = -L u, weighted ring of {n} nodes, t = {t}", "n_steps", curves)
    rep.table(f"Graphs: weighted ring of {n} nodes (rho_bar = {rho:.2f}), t = {t}, against expm_multiply",
              ["class", "observed order", "error at 64 steps", "smallest error", "fewest steps accepted"],
              rows)


def magnus(rep):
    rng = np.random.default_rng(2)
    n, t = 200, 1.0
    base = rng.uniform(0.5, 1.5, n)

    def edges_at(s):
        e = np.arange(n)
        return np.column_stack([e, (e + 1) % n, base * (1 + 0.5 * np.sin(3 * s + e))]).astype(float)
    f0 = rng.standard_normal(n)
    sol = solve_ivp(lambda s, u: -(scipy_laplacian(n, edges_at(s)) @ u), (0.0, t), f0, method="DOP853",
                    rtol=1e-13, atol=1e-15)
    ref = sol.y[:, -1]

    def lap_at(s):
        return quorvane.Graph.from_edges(n, edges_at(s))
    rho = 4 * 1.5 * 1.5
    runs = {
        "MagnusGraphHeat": lambda ns: quorvane.MagnusGraphHeat(graph=quorvane.Graph.cycle(n), lap_at_t=lap_at,
                                                               rho_bar_max=rho).evolve(t, ns, f0),
        "MagnusGraphHeat6": lambda ns: quorvane.MagnusGraphHeat6(graph=quorvane.Graph.cycle(n),
                                                                 lap_at_t=lap_at,
                                                                 rho_bar_max=rho).evolve(t, ns, f0),
    }
    steps = STEPS[:-2]
    curves, rows = {}, []
    for name, run in runs.items():
        errs = [try_error(lambda: run(ns), ref) for ns in steps]
        curves[name] = (steps, errs)
        few = fewest_steps(run, hi=64)
        rows.append([f"`{name}`", order_text(steps, errs), fmt(errs[steps.index(16)]),
                     fmt(min((e for e in errs if e is not None), default=None)),
                     f"{few} (tau rho_bar_max = {t / few * rho:.3f})" if few else "none up to 64"])
    plot("magnus_error", f"du/dt = -L(t) u, ring of {n} nodes, t = {t}", "n_steps", curves)
    rep.table(f"Magnus: ring of {n} nodes with weights w_e (1 + sin(3t + e)/2), t = {t}, against DOP853",
              ["class", "observed order", "error at 16 steps", "smallest error", "fewest steps accepted"],
              rows)


# ---- Schrodinger ---------------------------------------------------------------------------

def schrodinger(rep):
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
    curves, rows = {}, []
    for name, run in (("SchrodingerComplex1D", complex_run), ("Schrodinger1D", real_run)):
        errs = [try_error(lambda: run(ns), ex) for ns in steps]
        curves[name] = (steps, errs)
        rows.append([f"`{name}`", order_text(steps, errs), fmt(errs[steps.index(64)]), fmt(errs[-1])])
    plot("schrodinger_error", f"coherent state, harmonic potential, {n} nodes, t = {t}", "n_steps",
         curves)
    rep.table(f"Schrodinger: coherent state of the harmonic oscillator on [-10, 10] ({n} nodes), t = {t}",
              ["class", "observed order", "error at 64 steps", f"error at {steps[-1]} steps"], rows)


# ---- operators and exponential integrators ------------------------------------------------

def operators(rep):
    n, t_end = 64, 2.0
    x = (np.arange(n) + 0.5) / n
    lap = neumann(n, 0.01 * n**2)
    dense = lap.toarray()
    u0 = 0.5 * np.cos(2 * np.pi * x) + 0.1 * np.sin(5 * np.pi * x)
    ref = solve_ivp(lambda _t, u: -dense @ u + u - u**3, (0.0, t_end), u0, method="Radau",
                    jac=lambda _t, u: -dense + np.diag(1.0 - 3.0 * u**2), rtol=1e-13, atol=1e-15).y[:, -1]
    op = symmetric(lap)
    steps = STEPS[:-1]
    errs = [try_error(lambda: quorvane.Etdrk4.from_symmetric_op(op, "allen_cahn", t_end / ns).integrate(u0, ns),
                      ref) for ns in steps]
    curves = {"Etdrk4 (Allen-Cahn)": (steps, errs)}
    rows = [["`Etdrk4` (Allen-Cahn, n = 64, T = 2)", order_text(steps, errs)]
            + [fmt(errs[steps.index(k)]) for k in (8, 32, 128, 512)]]

    m = 32
    lap2 = (kron(neumann(m, m**2), eye(m)) + kron(eye(m), neumann(m, m**2))).tocsr()
    op2 = symmetric(lap2)
    v = np.random.default_rng(8).standard_normal((m * m, 1))
    t = 0.05
    exact = expm_multiply(-t * lap2, v[:, 0])
    errs = [try_error(lambda: op2.evolve_batched(t, v, path="implicit", n_steps=ns)[:, 0], exact)
            for ns in steps]
    curves["SymmetricOperator implicit path"] = (steps, errs)
    rows.append(["`SymmetricOperator.evolve_batched(path=\"implicit\")` (32^2 grid, t = 0.05)",
                 order_text(steps, errs)] + [fmt(errs[steps.index(k)]) for k in (8, 32, 128, 512)])
    for path in ("chebyshev", "lanczos"):
        e = float(np.max(np.abs(op2.evolve_batched(t, v, path=path, tol=1e-12)[:, 0] - exact)))
        rows.append([f"`SymmetricOperator.evolve_batched(path=\"{path}\")`", "-", "-", "-", "-", fmt(e)])
    plot("operators_error", "Etdrk4 and the implicit exponential path", "n_steps", curves)
    rep.table("Operators: Etdrk4 against Radau (rtol 1e-13); exp(-tA)v against expm_multiply",
              ["method", "observed order", "error, 8 steps", "32 steps", "128 steps", "512 steps (or one call)"],
              rows)


def resolvent(rep):
    n = 64
    h = 1.0 / n
    dense = neumann(n, n**2).toarray()
    g = np.random.default_rng(9).standard_normal(n)
    nodes = (6, 8, 12, 16, 24, 32, 48, 64, 96, 128)
    curves, rows = {}, []
    from scipy.linalg import expm
    for t in (0.001, 0.01, 0.1, 1.0, 10.0):
        exact = expm(-t * dense) @ g
        errs = [float(np.max(np.abs(quorvane.ResolventJumpV8(h / 2, 1 - h / 2, n, m).jump(t, g) - exact))
                      / np.max(np.abs(g))) for m in nodes]
        curves[f"t = {t}"] = (nodes, errs)
        rows.append([f"{t}"] + [fmt(errs[nodes.index(m)]) for m in (6, 8, 16, 32, 64, 128)])
    plot("resolvent_error", f"ResolventJumpV8, {n} nodes, error / max|g|", "m_nodes", curves)
    rep.table(f"Resolvent jump: ResolventJumpV8 on {n} nodes against dense expm, error relative to max|g|",
              ["t", "6 nodes", "8", "16", "32", "64", "128"], rows)


# ---- tensor trains, hypoelliptic and manifolds ---------------------------------------------

def tensor_train(rep):
    rng = np.random.default_rng(10)
    t, d = 0.02, 4
    a, b = [0.5, 1.0, 0.25, 0.75], [0.0, 0.3, -0.2, 0.0]
    steps = (2, 4, 8, 16, 32, 64, 128)
    curves, rows = {}, []
    for n in (32, 128):
        x = np.arange(n) / (n - 1)
        k = 2 * np.pi / (n / (n - 1))
        pts = rng.integers(0, n, size=(20, d))
        exact = [np.prod([1 + 0.5 * np.exp(-a[j] * k**2 * t) * np.cos(k * (x[i] + b[j] * t))
                          for j, i in enumerate(idx)]) for idx in pts]
        errs = []
        for ns in steps:
            state = quorvane.TtState([1.0 + 0.5 * np.cos(k * x) for _ in range(d)])
            quorvane.TtEvolver(a, b, 0.0, [0.0] * d, [1.0] * d, 1e-12).evolve(state, t, ns)
            errs.append(max(abs(tt_point(state, idx) - e) for idx, e in zip(pts, exact)))
        curves[f"TtEvolver, n = {n}"] = (steps, errs)
        rows.append([f"`TtEvolver` (d = 4, n = {n} per axis)", order_text(steps, errs)]
                    + [fmt(errs[steps.index(s)]) for s in (2, 8, 32, 128)])
    plot("tensor_train_error", "TtEvolver, d = 4, Fourier mode with drift, t = 0.02", "n_steps", curves)
    rep.table("Tensor trains: TtEvolver (d = 4, periodic, drift) against the exact product of Fourier modes, "
              "t = 0.02", ["class", "observed order", "error, 2 steps", "8 steps", "32 steps", "128 steps"], rows)


def hypoelliptic(rep):
    steps = (4, 8, 16, 32, 64, 128, 256)
    curves, rows = {}, []
    n, t = 129, 0.5
    xs = np.linspace(-8.0, 8.0, n)
    xx, vv = np.meshgrid(xs, xs, indexing="ij")
    prec = np.array([[1.0, 0.3], [0.3, 2.0]])
    u0 = kolmogorov_exact(xx, vv, 0.0, prec).ravel(order="F")
    exact = kolmogorov_exact(xx, vv, t, prec).ravel(order="F")
    errs = [try_error(lambda: ev(quorvane.HypoellipticChernoffKolmogorov(-8.0, 8.0, n, -8.0, 8.0, n, u0), t, ns),
                      exact) for ns in steps]
    curves["Kolmogorov"] = (steps, errs)
    rows.append([f"`HypoellipticChernoffKolmogorov` (Gaussian, {n}^2, t = {t})", order_text(steps, errs)]
                + [fmt(errs[steps.index(s)]) for s in (4, 16, 64, 256)])
    n, t = 128, 0.02
    x = np.linspace(0.0, 1.0, n)
    u0 = np.tile(np.cos(2 * np.pi * x), 16)  # the x-axis mode on an n x 16 chart, axis 0 fastest
    errs = [try_error(lambda: ev(quorvane.Manifold2D(0.0, 1.0, n, 0.0, 1.0, 16, u0, manifold="torus"), t, ns),
                      np.exp(-4 * np.pi**2 * t) * u0) for ns in steps]
    curves["Manifold2D torus"] = (steps, errs)
    rows.append([f"`Manifold2D` torus (cos(2 pi x), {n} x 16, t = {t})", order_text(steps, errs)]
                + [fmt(errs[steps.index(s)]) for s in (4, 16, 64, 256)])
    n, t = 128, 0.1
    theta = np.linspace(0.0, np.pi, n)
    u0 = np.tile(np.cos(theta), n)
    for corr in (False, True):
        exact = np.exp((-2 + (1 / 6 if corr else 0)) * t) * u0
        errs = [try_error(lambda: ev(quorvane.Manifold2D(0.0, np.pi, n, 0.0, 2 * np.pi, n, u0, manifold="sphere2",
                                                         curvature_correction=corr), t, ns), exact)
                for ns in steps]
        label = "Manifold2D sphere2" + (" corrected" if corr else "")
        curves[label] = (steps, errs)
        rows.append([f"`Manifold2D` sphere2{', curvature_correction' if corr else ''} (cos theta, {n}^2, t = {t})",
                     order_text(steps, errs)] + [fmt(errs[steps.index(s)]) for s in (4, 16, 64, 256)])
    plot("hypoelliptic_error", "Kolmogorov and manifold heat flows", "n_steps", curves)
    rep.table("Hypoelliptic and manifolds: Kolmogorov Gaussian (closed form); torus and sphere eigenmodes",
              ["class", "observed order", "error, 4 steps", "16 steps", "64 steps", "256 steps"], rows)


# ---- speed against SciPy -------------------------------------------------------------------

# Bars of the speed plot, (label, SciPy time / quorvane time), filled by the speed sections.
SPEED_BARS = []


def speed_heat1d(rep):
    """Time to a given accuracy on a Gaussian, by the search of bench/heat1d.py: the cheapest
    (n, n_steps) of each method by wall time."""
    bench = load(ROOT / "bench" / "heat1d.py")
    methods = [("Heat1D", bench.state_solver("Heat1D"), bench.state_solver("Heat1D")),
               ("Heat1D6th", bench.state_solver("Heat1D6th"), bench.state_solver("Heat1D6th")),
               ("Crank-Nicolson, solve_banded, 2nd-order Laplacian", bench.cn_spectral(2), bench.cn_banded(2)),
               ("Crank-Nicolson, solve_banded, 4th-order Laplacian", bench.cn_spectral(4), bench.cn_banded(4))]
    rows = []
    for tol in (1e-6, 1e-8):
        found = {}
        for name, search, solve in methods:
            found[name] = bench.cheapest(search, solve, tol)
            r = found[name]
            rows.append([f"{tol:g}", f"`{name}`" if name.startswith("Heat") else name]
                        + (["not reached"] * 4 if r is None else
                           [f"{r[0] * 1e3:.3f} ms", str(r[1]), str(r[2]), fmt(r[3])]))
        cn = found["Crank-Nicolson, solve_banded, 4th-order Laplacian"]
        ours = [(found[k][0], k) for k in ("Heat1D", "Heat1D6th") if found[k]]
        if cn and ours:
            t_best, name = min(ours)
            SPEED_BARS.append((f"1-D heat to {tol:g}: {name}\nvs CN solve_banded (4th)", cn[0] / t_best))
    load_avg = os.getloadavg()[0]
    rep.table(f"1-D heat, time to a max error on the Gaussian of bench/heat1d.py (t = {bench.T_END}; cheapest "
              f"n, n_steps by wall time, best of 3; load average {load_avg:.1f} on {os.cpu_count()} cores)",
              ["max error", "method", "time", "n", "n_steps", "error"], rows)


def speed(rep):
    rows = []
    labels, ratios = [b[0] for b in SPEED_BARS], [b[1] for b in SPEED_BARS]
    threads = os.cpu_count()

    side = 128
    h1 = diags([-np.ones(side - 1), np.r_[1.0, np.full(side - 2, 2.0), 1.0], -np.ones(side - 1)],
               [-1, 0, 1], format="csr")
    lap2 = (kron(h1, eye(side)) + kron(eye(side), h1)).tocsr()
    lap2.sort_indices()
    n = side * side
    v = np.random.default_rng(4).standard_normal((n, 1))
    t = 2.0
    t_ref, ref = best_of(lambda: expm_multiply(-t * lap2, v[:, 0]))
    op = symmetric(lap2)
    t_q, got = best_of(lambda: op.evolve_batched(t, v, tol=1e-10))
    rows.append([f"exp(-tA)v, 2-D grid Laplacian {side}^2, t = {t}", "`SymmetricOperator.evolve_batched`",
                 f"{t_q * 1e3:.1f} ms", "`scipy expm_multiply`", f"{t_ref * 1e3:.1f} ms",
                 f"{t_ref / t_q:.1f}", fmt(float(np.max(np.abs(got[:, 0] - ref))))])
    labels.append("SymmetricOperator\nvs expm_multiply")
    ratios.append(t_ref / t_q)

    lapq = quorvane.Laplacian.from_csr(lap2.indptr, lap2.indices, lap2.data, n)
    gk = quorvane.GraphKrylov(lapq, tol=1e-10)
    v16 = np.random.default_rng(5).standard_normal((n, 16))
    # SciPy's peer is the faster of one call on the block and 16 one-column calls.
    t_block, ref = best_of(lambda: expm_multiply(-t * lap2, v16), reps=1)
    t_cols, _ = best_of(lambda: [expm_multiply(-t * lap2, v16[:, c]) for c in range(16)])
    t_ref = min(t_block, t_cols)
    peer = "`expm_multiply`, 16 one-column calls" if t_cols <= t_block else "`expm_multiply` on the block"
    t_q, got = best_of(lambda: gk.evolve_batched(t, v16))
    rows.append(["same, 16 columns", "`GraphKrylov.evolve_batched`", f"{t_q * 1e3:.1f} ms",
                 peer, f"{t_ref * 1e3:.1f} ms (block: {t_block * 1e3:.0f} ms)", f"{t_ref / t_q:.1f}",
                 fmt(float(np.max(np.abs(got - ref))))])
    labels.append("GraphKrylov 16 cols\nvs expm_multiply")
    ratios.append(t_ref / t_q)

    m = 64
    hm = diags([-np.ones(m - 1), np.r_[1.0, np.full(m - 2, 2.0), 1.0], -np.ones(m - 1)], [-1, 0, 1],
               format="csr") * (m - 1) ** 2
    a2 = (kron(hm, eye(m)) + kron(eye(m), hm)).tocsr()
    g = np.random.default_rng(6).standard_normal(m * m)
    jump = quorvane.ResolventJump2DV8(0.0, 1.0, m, 0.0, 1.0, m, 32)
    tj = 0.01
    t_ref, ref = best_of(lambda: expm_multiply(-tj * a2, g))
    t_q, got = best_of(lambda: np.asarray(jump.jump(tj, g)).ravel(order="F"))
    rows.append([f"exp(tA)g, 2-D zero-flux heat {m}^2, t = {tj}", "`ResolventJump2DV8.jump`",
                 f"{t_q * 1e3:.1f} ms", "`scipy expm_multiply`", f"{t_ref * 1e3:.1f} ms",
                 f"{t_ref / t_q:.1f}", fmt(float(np.max(np.abs(got - ref))))])
    labels.append("ResolventJump2DV8\nvs expm_multiply")
    ratios.append(t_ref / t_q)

    fig, ax = plt.subplots(figsize=(5.2, 3.6), dpi=80)
    ax.barh(range(len(ratios)), ratios, color="tab:blue")
    ax.set_yticks(range(len(ratios)), labels, fontsize=7)
    ax.axvline(1.0, color="0.3", lw=0.8)
    ax.set_xscale("log")
    ax.set_xlabel("SciPy time / quorvane time (> 1: quorvane faster)")
    ax.set_title(f"At equal accuracy (see measured.md), {threads} cores, best of 3", fontsize=9)
    fig.tight_layout()
    fig.savefig(OUT / "speed.png", dpi=80)
    plt.close(fig)
    load_avg = os.getloadavg()[0]
    rep.table(f"Speed against SciPy (best of 3 wall times; load average {load_avg:.1f} on {threads} cores)",
              ["task", "quorvane", "time", "peer", "time", "peer / quorvane", "max difference"], rows)


SECTIONS = {"heat1d": heat1d, "boundaries": boundaries, "subordinated": subordinated, "drift": drift, "multid": multid,
            "graphs": graphs, "operators": operators, "magnus": magnus, "tensor_train": tensor_train,
            "hypoelliptic": hypoelliptic, "schrodinger": schrodinger, "resolvent": resolvent,
            "speed_heat1d": speed_heat1d, "speed": speed}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", nargs="*", choices=sorted(SECTIONS), help="run only these sections")
    args = ap.parse_args()
    OUT.mkdir(parents=True, exist_ok=True)
    rep = Report()
    for name, fn in SECTIONS.items():
        if args.only and name not in args.only:
            continue
        start = time.perf_counter()
        fn(rep)
        print(f"[{name}: {time.perf_counter() - start:.0f} s]\n")
    if not args.only:
        (OUT / "measured.md").write_text(
            "# Figures measured by scripts/figures.py\n\n"
            f"quorvane {quorvane.version()}.\n\n" + "\n".join(rep.lines))


if __name__ == "__main__":
    main()
