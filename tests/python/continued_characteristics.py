"""Transport references under the linear boundary on [0, 1]: the characteristics of a drift
continued beyond each end by its line, the data continued by the line of their three end nodes
(both as the policy reads them), and the error measure of the tests that use them."""

import numpy as np
from scipy.integrate import solve_ivp

U0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # noqa: E731  the data of every test here


def end_slopes(v, h):
    """The linear policy's one-sided second-order slopes at the low and the high end."""
    return (-3 * v[0] + 4 * v[1] - v[2]) / (2 * h), (3 * v[-1] - 4 * v[-2] + v[-3]) / (2 * h)


def slope_bound(v, h):
    """The drift's largest change between neighbouring nodes per unit length and its end slopes."""
    return max(np.abs(np.diff(v)).max() / h, *np.abs(end_slopes(v, h)))


def characteristics(b, n, t, u0=U0):
    """u0(X_t(x)) on n nodes of [0, 1]: dX/ds = b(X) inside, b's line beyond either end, u0's line
    beyond either end (both lines from the three end nodes, as the policy reads them)."""
    x = np.linspace(0.0, 1.0, n)
    h = x[1] - x[0]
    bv, f = b(x), u0(x)
    blo, bhi = end_slopes(bv, h)
    ulo, uhi = end_slopes(f, h)
    drift = lambda y: np.where(y > 1.0, bv[-1] + bhi * (y - 1.0),
                               np.where(y < 0.0, bv[0] + blo * y, b(np.clip(y, 0.0, 1.0))))
    X = solve_ivp(lambda s, y: drift(y), (0.0, t), x.copy(), method="DOP853", rtol=1e-12, atol=1e-13).y[:, -1]
    return np.where(X > 1.0, f[-1] + uhi * (X - 1.0), np.where(X < 0.0, f[0] + ulo * X, u0(np.clip(X, 0.0, 1.0))))



def rel(v, want):
    """The largest difference over the reference's largest absolute value."""
    return np.abs(v - want).max() / np.abs(want).max()
