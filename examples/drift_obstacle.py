"""1-D drift and obstacles.

Drift: u_t = u_xx + b u_x with b = 0.5 carries a Gaussian towards xmin while it spreads:
u(x, t) = exp(-(x + b t)^2 / (1 + 4t)) / sqrt(1 + 4t).  Strang1D (order 2) and
DriftReaction4th1D (order 4, b fixed at 0.5) against it at t = 0.5.

Obstacle: u_t = u_xx with u >= g, g(x) = 0.6 - x^2/4, from u0 = max(exp(-x^2), g); the
contact set grows around the peak's flanks.  ObstacleChernoff (a heat step, then the
projection onto u >= g; order 1) against a projected Crank-Nicolson solution in NumPy/SciPy
on a grid four times finer with many more steps.

Far field: a European call in time to maturity, u_t = (sigma^2/2) x^2 u_xx + r x u_x - r u
on [0, 300] with the linear boundary (the linearity condition u_xx = 0 far out), u0 =
max(x - 100, 0).  Shift1D.with_arrays against the Black-Scholes price at t = 1 on
50 <= x <= 200, and its slope at the far end against the call's delta there.
"""
import sys

import numpy as np
from scipy.linalg import solve_banded
from scipy.stats import norm

import quorvane

B = 0.5


def drift_exact(x, t):
    return np.exp(-(x + B * t) ** 2 / (1.0 + 4.0 * t)) / np.sqrt(1.0 + 4.0 * t)


def obstacle(x):
    return 0.6 - x**2 / 4.0


def projected_reference(x, t, n_steps, refine=4):
    """Crank-Nicolson on a finer grid with zero flux at the ends, followed by the
    projection u <- max(u, g) after every step."""
    xf = np.linspace(x[0], x[-1], refine * (len(x) - 1) + 1)
    n, dx, tau = len(xf), xf[1] - xf[0], t / n_steps
    r = tau / dx**2
    g = obstacle(xf)
    u = np.maximum(np.exp(-xf**2), g)
    ab = np.zeros((3, n))
    ab[0, 1:] = -r / 2
    ab[1, :] = 1 + r
    ab[2, :-1] = -r / 2
    ab[0, 1] = ab[2, -2] = -r  # mirrored ghost nodes: zero flux
    for _ in range(n_steps):
        lap = np.empty(n)
        lap[1:-1] = u[2:] - 2 * u[1:-1] + u[:-2]
        lap[0], lap[-1] = 2 * (u[1] - u[0]), 2 * (u[-2] - u[-1])
        u = np.maximum(solve_banded((1, 1), ab, u + r / 2 * lap), g)
    return u[::refine]


def call_price_and_delta(x, t, strike=100.0, r=0.05, sigma=0.2):
    """The Black-Scholes price and delta of a European call with time t to maturity."""
    with np.errstate(divide="ignore"):
        d1 = (np.log(x / strike) + (r + 0.5 * sigma**2) * t) / (sigma * np.sqrt(t))
    d2 = d1 - sigma * np.sqrt(t)
    return x * norm.cdf(d1) - strike * np.exp(-r * t) * norm.cdf(d2), norm.cdf(d1)


def far_field_call(t=1.0, n_steps=1000, n=601, r=0.05, sigma=0.2):
    """Max error of the price on 50 <= x <= 200 and the error of the end slope."""
    x = np.linspace(0.0, 300.0, n)
    s = quorvane.Shift1D.with_arrays(0.0, 300.0, n, 0.5 * (sigma * x) ** 2, r * x, np.full(n, -r), r,
                                     np.maximum(x - 100.0, 0.0), boundary="linear")
    s.evolve(t, n_steps)
    u = s.values()
    price, delta = call_price_and_delta(x, t, r=r, sigma=sigma)
    inside = (x >= 50.0) & (x <= 200.0)
    dx = x[1] - x[0]
    end_slope = (3.0 * u[-1] - 4.0 * u[-2] + u[-3]) / (2.0 * dx)
    return float(np.max(np.abs(u - price)[inside])), abs(end_slope - float(delta[-1]))


def main(n=201, n_steps=100):
    t = 0.5
    errors = {}
    x = np.linspace(-10.0, 10.0, n)
    for name in ("Strang1D", "DriftReaction4th1D"):
        cls = getattr(quorvane, name)
        s = cls(-10.0, 10.0, n, drift_exact(x, 0.0), b=B) if name == "Strang1D" else \
            cls(-10.0, 10.0, n, drift_exact(x, 0.0))
        s.evolve(t, n_steps)
        errors[name] = float(np.max(np.abs(s.values() - drift_exact(x, t))))

    x = np.linspace(-2.0, 2.0, n)
    s = quorvane.ObstacleChernoff(-2.0, 2.0, n, np.maximum(np.exp(-x**2), obstacle(x)),
                                  obstacle_array=obstacle(x))
    s.evolve(0.1, n_steps)
    ref = projected_reference(x, 0.1, 16 * n_steps)
    errors["ObstacleChernoff"] = float(np.max(np.abs(s.values() - ref)))

    errors["Shift1D (call)"], errors["Shift1D (call, slope)"] = far_field_call()

    for name, err in errors.items():
        print(f"{name:21s} max error {err:.2e}")
    return errors


if __name__ == "__main__":
    main(*(int(v) for v in sys.argv[1:]))
