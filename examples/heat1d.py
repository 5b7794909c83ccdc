"""1-D heat: u_t = u_xx on the line, from a Gaussian, against the exact solution.

The Gaussian exp(-x^2) spreads as exp(-x^2 / (1 + 4t)) / sqrt(1 + 4t).  On [-10, 10] it is
negligible at the ends up to t = 0.5, so the boundary policy does not matter.  Prints the
max error at t = 0.5 of Heat1D (order 2 in the step) and of Heat1D6th (higher order), both
with the total time and a step count, and of a variable coefficient a(x) = 1 + x^2/100 run
by Heat1D.with_a_array against a Fourier spectral solution on the same nodes, exponentiated
exactly (its own error is about 4e-12, far below the error printed).
"""
import sys

import numpy as np

import quorvane


def exact(x, t):
    return np.exp(-x**2 / (1.0 + 4.0 * t)) / np.sqrt(1.0 + 4.0 * t)


def variable_coefficient_reference(x, u0_fn, a, t):
    """u_t = (a u_x)_x by the Fourier spectral method on the nodes x (periodic over
    [x[0], x[-1]]: the Gaussian and its flux vanish to rounding near the ends, so the
    periodic extension changes nothing printed), exponentiated exactly: exp(t L) by
    scaling and squaring of its Taylor series (matrix products only).  Its own error,
    measured against the same solution on four times the nodes, is about 4e-12."""
    m = len(x) - 1
    y = x[:-1]
    d = np.subtract.outer(np.arange(m), np.arange(m)) % m
    with np.errstate(divide="ignore"):  # the diagonal, d = 0, is set to 0
        cot = np.where(d == 0, 0.0, 1.0 / np.tan(np.pi * d / m))
    diff = np.where(d == 0, 0.0, 0.5 * (-1.0) ** d * cot) * (2.0 * np.pi / (x[-1] - x[0]))
    op = diff @ (a(y)[:, None] * diff)  # d/dx a d/dx
    squarings = max(0, int(np.ceil(np.log2(t * np.abs(op).sum(axis=1).max()))))
    step = (t / 2.0**squarings) * op  # norm <= 1: 17 Taylor terms reach rounding
    term = np.eye(m)
    prop = np.eye(m)
    for k in range(1, 18):
        term = term @ step / k
        prop += term
    for _ in range(squarings):
        prop = prop @ prop
    u = prop @ u0_fn(y)
    return np.append(u, u[0])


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
