"""Schrodinger equations and resolvents against closed forms.

* SchrodingerComplex1D: i psi_t = -psi_xx / 2 + V psi with V = x^2 / 2 on [-10, 10], from the
  coherent state pi^(-1/4) exp(-(x - s)^2 / 2); the exact solution is
  pi^(-1/4) exp(-(x - s cos t)^2 / 2 - i (t/2 + s x sin t - s^2 sin(2t) / 4)).  Total time t.
* ResolventJumpV8: one jump exp(t A) g of u_t = u_xx with zero-flux walls at 0 and 1 (nodes at
  the cell centres) for g = cos(pi x), exact exp(-pi^2 t) cos(pi x), whatever the size of t.
* Resolvent1D: (lambda - d^2/dx^2)^-1 g for g = cos(pi x) on nodes from 0 to 1, exact cos(pi x) / (lambda + pi^2).
"""
import sys

import numpy as np

import quorvane


def coherent(x, s, t):
    return np.pi**-0.25 * np.exp(-0.5 * (x - s * np.cos(t)) ** 2
                                 - 1j * (t / 2 + s * x * np.sin(t) - s**2 * np.sin(2 * t) / 4))


def main(n=1024, n_steps=400):
    errors = {}

    t, s = 1.0, 2.0
    x = np.linspace(-10.0, 10.0, n)
    psi = quorvane.SchrodingerComplex1D.with_potential(-10.0, 10.0, n, 0.5 * x**2,
                                                       coherent(x, s, 0.0))
    psi.evolve(t, n_steps)
    errors["SchrodingerComplex1D"] = float(np.max(np.abs(psi.values() - coherent(x, s, t))))

    m = max(n // 8, 16)
    # The jump's zero-flux walls lie half a spacing outside the end nodes: for walls at 0
    # and 1 the nodes are the cell centres (i + 1/2) / m.
    h = 1.0 / m
    y = np.linspace(h / 2, 1.0 - h / 2, m)
    g = np.cos(np.pi * y)
    jump = quorvane.ResolventJumpV8(h / 2, 1.0 - h / 2, m, 32)
    errors["ResolventJumpV8"] = max(float(np.max(np.abs(jump.jump(tj, g) - np.exp(-np.pi**2 * tj) * g)))
                                    for tj in (0.01, 0.1, 1.0))
    lam = 2.0
    y = np.linspace(0.0, 1.0, m)
    g = np.cos(np.pi * y)
    res = quorvane.Resolvent1D(0.0, 1.0, m)
    errors["Resolvent1D"] = float(np.max(np.abs(res.eval(lam, g) - g / (lam + np.pi**2))))

    for name, err in errors.items():
        print(f"{name:22s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
