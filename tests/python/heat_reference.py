"""Independent references for the 1-D diffusion tests (and the documentation's figures): exact
modes, the exact zero-flux heat flow of node values, a fine-grid Crank-Nicolson solve of
u_t = (a u_x)_x and the constant factor of the contour rule."""
import numpy as np
from scipy.fft import dct
from scipy.linalg import solve_banded


def zero_flux_heat(u0, t):
    """u(t) at the nodes for u_t = u_xx with zero flux on [0, 1] from the cosine interpolant of
    the node values u0 (DCT-I: the even extension about the end nodes, period 2)."""
    k = np.arange(len(u0))
    return dct(dct(u0, type=1) * np.exp(-(k * np.pi) ** 2 * t), type=1) / (2 * (len(u0) - 1))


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


def contour_constant_factor(m):
    """What the parabolic contour rule of the resolvent jumps makes of a constant.

    The jump is the midpoint rule with m nodes, theta_k = -pi + (k + 1/2) 2 pi/m, for the
    Bromwich integral (1/(2 pi i)) int e^{zt} (zI - A)^{-1} g dz along
    z(theta) = (m/t)(0.1309 - 0.1194 theta^2 + 0.25 i theta).  On a constant (A 1 = 0) the
    integrand is e^{zt}/z, whose exact integral is 1 (the residue at z = 0); with
    zeta = z t/m each term (2 pi/m) z' e^{zt}/(2 pi i z) = zeta' e^{m zeta}/(i m zeta) does not
    depend on t, so the rule returns the constant times the real part of their sum.
    """
    theta = -np.pi + (np.arange(m) + 0.5) * (2.0 * np.pi / m)
    zeta = 0.1309 - 0.1194 * theta**2 + 0.25j * theta
    dzeta = -0.2388 * theta + 0.25j
    return float(np.sum(dzeta * np.exp(m * zeta) / (1j * m * zeta)).real)
