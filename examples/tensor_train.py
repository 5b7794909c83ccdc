"""Tensor trains: separable and coupled diffusion on periodic grids against exact Fourier
solutions.

Axis j has n points x_i = i * dx on [0, 1], dx = 1/(n - 1), and is periodic with the period
L = n * dx.  Entries of a train are read with point functionals (TtState.inner_separable
with unit vectors).

* TtEvolver: u_t = sum_j (a_j d_j^2 + b_j d_j) u in d = 4 axes from the rank-1 product
  prod_j (1 + cos(k x_j) / 2), k = 2 pi / L; the exact solution is
  prod_j (1 + exp(-a_j k^2 t) cos(k (x_j + b_j t)) / 2).  Total time t_final, n_steps steps.
* TtCoupledEvolver: two axes with the mixed term 2 rho sqrt(a_0 a_1) d_0 d_1; the product
  above expands into the modes cos(k x_0), cos(k x_1), cos(k (x_0 +- x_1)), each decaying at
  its own exact rate.
"""
import sys

import numpy as np

import quorvane


def point(state, idx):
    funcs = []
    for j, i in enumerate(idx):
        e = np.zeros(state.n_j(j))
        e[i] = 1.0
        funcs.append(e)
    return state.inner_separable(funcs)


def main(n=32, n_steps=20):
    rng = np.random.default_rng(5)
    x = np.arange(n) / (n - 1)
    k = 2 * np.pi / (n / (n - 1))
    t = 0.02
    errors = {}

    d = 4
    a, b = [0.5, 1.0, 0.25, 0.75], [0.0, 0.3, -0.2, 0.0]
    state = quorvane.TtState([1.0 + 0.5 * np.cos(k * x) for _ in range(d)])
    quorvane.TtEvolver(a, b, 0.0, [0.0] * d, [1.0] * d, 1e-12).evolve(state, t, n_steps)
    worst = 0.0
    for idx in rng.integers(0, n, size=(20, d)):
        exact = np.prod([1 + 0.5 * np.exp(-a[j] * k**2 * t) * np.cos(k * (x[i] + b[j] * t))
                         for j, i in enumerate(idx)])
        worst = max(worst, abs(point(state, idx) - exact))
    errors["TtEvolver"] = float(worst)

    a2, rho = [1.0, 0.5], 0.6
    state = quorvane.TtState([1.0 + 0.5 * np.cos(k * x) for _ in range(2)])
    quorvane.TtCoupledEvolver(a2, [0.0, 0.0], 0.0, ("Tridiagonal", rho), [0.0, 0.0], [1.0, 1.0],
                              1e-12).evolve(state, t, n_steps)
    mixed = 2 * rho * np.sqrt(a2[0] * a2[1])
    worst = 0.0
    for i0, i1 in rng.integers(0, n, size=(20, 2)):
        x0, x1 = x[i0], x[i1]
        exact = (1 + 0.5 * np.exp(-a2[0] * k**2 * t) * np.cos(k * x0)
                 + 0.5 * np.exp(-a2[1] * k**2 * t) * np.cos(k * x1)
                 + 0.125 * np.exp(-(a2[0] + a2[1] + mixed) * k**2 * t) * np.cos(k * (x0 + x1))
                 + 0.125 * np.exp(-(a2[0] + a2[1] - mixed) * k**2 * t) * np.cos(k * (x0 - x1)))
        worst = max(worst, abs(point(state, (i0, i1)) - exact))
    errors["TtCoupledEvolver"] = float(worst)

    for name, err in errors.items():
        print(f"{name:18s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
