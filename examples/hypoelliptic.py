"""Hypoelliptic and manifold heat flows against closed forms.

* HypoellipticChernoffKolmogorov: u_t = -v u_x + u_vv / 2 on the phase plane.  It is the
  backward equation of dX = -V dt, dV = dW, so from a Gaussian u0 = exp(-y^T P y / 2) the
  solution is det(I + P C)^(-1/2) exp(-m^T (P^-1 + C)^-1 m / 2) with m = (x - v t, v) and
  C = [[t^3/3, -t^2/2], [-t^2/2, t]], the covariance of (-int W, W).  Total time t.
* Manifold2D: heat on the flat torus (the mode cos(2 pi x) decays like exp(-4 pi^2 t)) and
  on the unit sphere (cos(theta) decays like exp(-2t)).  The states go in as (nx, ny) arrays and
  come back flat, axis 0 fastest.
* heisenberg_heat_kernel against sech(pi tc / h)^2 / (2 h^2) on the vertical axis (the
  quadrature is truncated; its documented gap at the origin is 0.24 %).
"""
import sys

import numpy as np

import quorvane


def kolmogorov_exact(x, v, t, prec):
    c = np.array([[t**3 / 3, -t**2 / 2], [-t**2 / 2, t]])
    m = np.stack([x - v * t, v], axis=-1)
    inner = np.linalg.inv(np.linalg.inv(prec) + c)
    quad = np.einsum("...i,ij,...j->...", m, inner, m)
    return np.exp(-0.5 * quad) / np.sqrt(np.linalg.det(np.eye(2) + prec @ c))


def main(n=64, n_steps=40):
    errors = {}

    t = 0.5
    xs, vs = np.linspace(-8.0, 8.0, n), np.linspace(-8.0, 8.0, n)
    xx, vv = np.meshgrid(xs, vs, indexing="ij")
    prec = np.array([[1.0, 0.3], [0.3, 2.0]])
    u0 = kolmogorov_exact(xx, vv, 0.0, prec)
    k = quorvane.HypoellipticChernoffKolmogorov(-8.0, 8.0, n, -8.0, 8.0, n, u0)
    k.evolve(t, n_steps)
    got = np.asarray(k.values()).reshape(u0.shape, order="F")
    errors["Kolmogorov"] = float(np.max(np.abs(got - kolmogorov_exact(xx, vv, t, prec))))

    t = 0.02
    x = np.linspace(0.0, 1.0, n)
    y = np.linspace(0.0, 1.0, n // 2)
    u0 = np.cos(2 * np.pi * x)[:, None] * np.ones(len(y))[None, :]
    torus = quorvane.Manifold2D(0.0, 1.0, n, 0.0, 1.0, len(y), u0, manifold="torus")
    torus.evolve(t, n_steps)
    got = np.asarray(torus.values()).reshape(u0.shape, order="F")
    errors["Manifold2D torus"] = float(np.max(np.abs(got - np.exp(-4 * np.pi**2 * t) * u0)))

    t = 0.1
    theta, phi = np.linspace(0.0, np.pi, n), np.linspace(0.0, 2 * np.pi, n)
    u0 = np.cos(theta)[:, None] * np.ones(n)[None, :]
    sphere = quorvane.Manifold2D(0.0, np.pi, n, 0.0, 2 * np.pi, n, u0, manifold="sphere2")
    sphere.evolve(t, n_steps)
    got = np.asarray(sphere.values()).reshape(u0.shape, order="F")
    errors["Manifold2D sphere2"] = float(np.max(np.abs(got - np.exp(-2 * t) * u0)))

    worst = 0.0
    for h in (0.5, 1.0, 2.0):
        for tc in (0.0, 0.1 * h):
            exact = 1.0 / (np.cosh(np.pi * tc / h) ** 2 * 2 * h**2)
            worst = max(worst, abs(quorvane.heisenberg_heat_kernel(h, 0.0, 0.0, tc) / exact - 1))
    errors["heisenberg_heat_kernel (relative)"] = float(worst)

    for name, err in errors.items():
        print(f"{name:34s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
