"""Schrodinger: the oscillator's coherent state over many steps, and one step against the exact
exponential of the discrete Hamiltonian."""
import numpy as np

import quorvane

from .common import ROOT, STEPS, Fig, Row, Table, at, curve_row, fmt, lines, load, once, order_cell

coherent = load(ROOT / "examples" / "schrodinger.py").coherent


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
