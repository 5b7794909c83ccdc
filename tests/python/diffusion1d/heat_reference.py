"""Independent references for the 1-D diffusion tests: exact modes and a
fine-grid Crank-Nicolson solve of u_t = (a u_x)_x."""
import numpy as np
from scipy.linalg import solve_banded


def conservative_cn(a, u0, xmin, xmax, n, t, n_steps):
    """Crank-Nicolson for u_t = (a(x) u_x)_x with zero flux at both ends.

    Conservative second differences with a taken at the half nodes; the end
    rows use mirror ghosts (u_{-1} = u_1, u_n = u_{n-2}), which is the
    zero-flux condition to second order.  Returns the nodes and u(t).
    """
    x = np.linspace(xmin, xmax, n)
    h = x[1] - x[0]
    half = a(np.concatenate(([x[0] - 0.5 * h], x + 0.5 * h)))  # a at x_{i-1/2}, i = 0..n
    lower = half[:-1] / h**2  # coupling of node i to i-1
    upper = half[1:] / h**2  # coupling of node i to i+1
    # Mirror ghosts fold the outer coupling onto the inner neighbour.
    left_coef = lower.copy()
    right_coef = upper.copy()
    right_coef[0] += lower[0]
    left_coef[-1] += upper[-1]
    diag = -(lower + upper)
    dt = t / n_steps

    def apply(v):
        out = diag * v
        out[1:] += left_coef[1:] * v[:-1]
        out[:-1] += right_coef[:-1] * v[1:]
        return out

    ab = np.zeros((3, n))
    ab[0, 1:] = -0.5 * dt * right_coef[:-1]
    ab[1] = 1.0 - 0.5 * dt * diag
    ab[2, :-1] = -0.5 * dt * left_coef[1:]
    u = u0(x).astype(float)
    for _ in range(n_steps):
        u = solve_banded((1, 1), ab, u + 0.5 * dt * apply(u))
    return x, u


def zero_flux_laplacian(lo, hi, n):
    """The n x n second difference on n nodes of [lo, hi] with zero-flux ends: one
    neighbour in the end rows, so every row sums to zero and constants are kept."""
    h = (hi - lo) / (n - 1)
    a = np.diag(np.full(n, -2.0)) + np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)
    a[0, 0] = a[-1, -1] = -1.0
    return a / (h * h)
