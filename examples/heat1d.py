"""1-D heat: u_t = u_xx on the line, from a Gaussian, against the exact solution.

The Gaussian exp(-x^2) spreads as exp(-x^2 / (1 + 4t)) / sqrt(1 + 4t).  On [-10, 10] it is
negligible at the ends up to t = 0.5, so the boundary policy does not matter.  Prints the
max error at t = 0.5 of Heat1D (order 2 in the step) and of Heat1D6th (higher order), both
with the total time and a step count, and of a variable coefficient a(x) = 1 + x^2/100 run
by Heat1D.with_a_array against a SciPy method-of-lines solution
on a finer grid.
"""
import sys

import numpy as np
from scipy.sparse import diags
from scipy.sparse.linalg import expm_multiply

import quorvane


def exact(x, t):
    return np.exp(-x**2 / (1.0 + 4.0 * t)) / np.sqrt(1.0 + 4.0 * t)


def variable_coefficient_reference(x, u0_fn, a, t, refine=8):
    """u_t = (a u_x)_x with zero flux at both ends: a conservative three-point
    discretisation on a grid `refine` times finer, exponentiated by SciPy's
    expm_multiply, read back at the nodes x."""
    xf = np.linspace(x[0], x[-1], refine * (len(x) - 1) + 1)
    dx = xf[1] - xf[0]
    k = a(0.5 * (xf[1:] + xf[:-1])) / dx**2
    diag = -np.concatenate((k, [0.0])) - np.concatenate(([0.0], k))
    op = diags([k, diag, k], [-1, 0, 1], format="csr")
    return expm_multiply(t * op, u0_fn(xf))[::refine]


def main(n=401, n_steps=64):
    t = 0.5
    x = np.linspace(-10.0, 10.0, n)
    u0 = exact(x, 0.0)
    errors = {}
    for name in ("Heat1D", "Heat1D6th"):
        s = getattr(quorvane, name)(-10.0, 10.0, n, u0)
        s.evolve(t, n_steps)
        errors[name] = float(np.max(np.abs(s.values() - exact(x, t))))

    def a(y):
        return 1.0 + y**2 / 100.0

    s = quorvane.Heat1D.with_a_array(-10.0, 10.0, n, a(x), u0)
    s.evolve(t, n_steps)
    ref = variable_coefficient_reference(x, lambda y: exact(y, 0.0), a, t)
    errors["Heat1D.with_a_array"] = float(np.max(np.abs(s.values() - ref)))

    for name, err in errors.items():
        print(f"{name:24s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
