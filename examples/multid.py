"""2-D and 3-D grids: heat and a mixed-derivative diffusion against exact Gaussians.

The initial states are arrays of shape (nx, ny) (or (nx, ny, nz)), element [i, j] the value
at (x_i, y_j).  The results come back flat with x fastest, node (x_i, y_j) at index
i + j*nx: ``reshape((nx, ny), order="F")`` turns them back into that shape.

* Heat2D: u_t = u_xx + u_yy, evolve(u0, tau, n_steps) takes the step size tau (final time
  n_steps * tau).  From exp(-x^2 - 2y^2) on [-8, 8] x [-6, 6] (nx != ny, so a wrong layout
  shows) the solution is exp(-x^2/(1 + 4t) - 2y^2/(1 + 8t)) / sqrt((1 + 4t)(1 + 8t)).
* Heat3D: the same in three dimensions from exp(-|x|^2).
* NonSeparable2D: u_t = u_xx + u_yy + c u_xy, evolve(t, n_steps) takes the total time.
  A Gaussian of covariance S0 stays Gaussian with covariance S0 + 2t A, A = [[1, c/2],
  [c/2, 1]].
"""
import sys

import numpy as np

import quorvane


def gaussian(points, cov0, cov):
    """sqrt(det cov0 / det cov) exp(-x^T cov^-1 x / 2) at points of shape (..., d)."""
    inv = np.linalg.inv(cov)
    quad = np.einsum("...i,ij,...j->...", points, inv, points)
    return np.sqrt(np.linalg.det(cov0) / np.linalg.det(cov)) * np.exp(-0.5 * quad)


def main(n=65, n_steps=50):
    t = 0.25
    errors = {}

    x, y = np.linspace(-8.0, 8.0, n), np.linspace(-6.0, 6.0, n + 8)
    pts = np.stack(np.meshgrid(x, y, indexing="ij"), axis=-1)  # shape (nx, ny, 2)
    cov0 = np.diag([0.5, 0.25])
    u0 = gaussian(pts, cov0, cov0)
    heat = quorvane.Heat2D(-8.0, 8.0, n, -6.0, 6.0, n + 8)
    u = heat.evolve(u0, t / n_steps, n_steps).reshape(u0.shape, order="F")
    errors["Heat2D"] = float(np.max(np.abs(u - gaussian(pts, cov0, cov0 + 2 * t * np.eye(2)))))

    m = max(n // 2, 8)
    z = np.linspace(-6.0, 6.0, m)
    pts3 = np.stack(np.meshgrid(z, z, z, indexing="ij"), axis=-1)
    cov0 = 0.5 * np.eye(3)
    u0 = gaussian(pts3, cov0, cov0)
    heat3 = quorvane.Heat3D(-6.0, 6.0, m, -6.0, 6.0, m, -6.0, 6.0, m)
    u = heat3.evolve(u0, t / n_steps, n_steps).reshape(u0.shape, order="F")
    errors["Heat3D"] = float(np.max(np.abs(u - gaussian(pts3, cov0, cov0 + 2 * t * np.eye(3)))))

    c = 1.0
    a = np.array([[1.0, c / 2], [c / 2, 1.0]])
    cov0 = np.diag([0.5, 0.25])
    u0 = gaussian(pts, cov0, cov0)
    ns = quorvane.NonSeparable2D(-8.0, 8.0, n, -6.0, 6.0, n + 8, u0, c=c)
    u = ns.evolve(t, n_steps).reshape(u0.shape, order="F")
    errors["NonSeparable2D"] = float(np.max(np.abs(u - gaussian(pts, cov0, cov0 + 2 * t * a))))

    for name, err in errors.items():
        print(f"{name:16s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
