"""An independent numpy model of the Gauss-Hermite shift step on tensor grids.

F(tau)u = Q(T u): the transport pass T(u)(x) = u*(x + tau b), u* the tensor product of
centred Lagrange interpolants (10 nodes, fewer near the ends so that they stay in the grid;
beyond an end the end value under reflect, 0 under zero, the edge line under linear;
periodic wraps), then Q(v)(x) = exp(tau c) pi^(-D/2) sum_q w_q v~(x + 2 sqrt(tau) L xi_q),
L the lower Cholesky factor of A (from its lower triangle), v~ the tensor Catmull-Rom
interpolant whose out-of-grid taps are resolved by the boundary policy."""
import itertools

import numpy as np
from scipy.interpolate import BarycentricInterpolator


def catmull_rom(t):
    t2, t3 = t * t, t * t * t
    return np.array([(2 * t2 - t - t3) / 2, (2 - 5 * t2 + 3 * t3) / 2, (4 * t2 + t - 3 * t3) / 2, (t3 - t2) / 2])


def resolve(policy, f, m):
    """Value of tap m along axis 0 of the array f (other axes already interpolated)."""
    n = f.shape[0]
    if 0 <= m < n:
        return f[m]
    if policy == "zero":
        return np.zeros_like(f[0])
    if policy == "periodic":
        return f[m % n]
    if policy == "reflect":
        g = 2 * n - 2
        r = m % g
        return f[r if r < n else g - r]
    if policy == "linear":
        if m < 0:
            d = -m
            return f[0] - d * (4 * f[1] - 3 * f[0] - f[2]) / 2
        d = m - n + 1
        return f[n - 1] + d * (3 * f[n - 1] - 4 * f[n - 2] + f[n - 3]) / 2
    raise ValueError(policy)


def sample(values, los, his, policy, y):
    """values: array indexed [i0, i1, ...]; y: D coordinates."""
    f = values
    # Contract the last axis first (each tap value is a function of the lower axes).
    for d in reversed(range(values.ndim)):
        n = f.shape[-1]
        h = (his[d] - los[d]) / (n - 1)
        p = (y[d] - los[d]) / h
        i = int(np.floor(p))
        w = catmull_rom(p - np.floor(p))
        moved = np.moveaxis(f, -1, 0)
        f = sum(w[k] * resolve(policy, moved, i - 1 + k) for k in range(4))
    return float(f)


def transport_taps(policy, n, p):
    """(node, weight) pairs of the transport sample at position p (in cells) along an axis."""
    if policy == "periodic":
        i = int(np.floor(p))
        offs = np.arange(i - 4, i + 6)
        w = BarycentricInterpolator(offs, np.eye(10))(p)
        return [(int(o) % n, float(wk)) for o, wk in zip(offs, w)]
    if p < 0 or p > n - 1:
        d, e, e1, e2 = (-p, 0, 1, 2) if p < 0 else (p - (n - 1), n - 1, n - 2, n - 3)
        if policy == "reflect":
            return [(e, 1.0)]
        if policy == "linear":
            return [(e, 1 + 1.5 * d), (e1, -2 * d), (e2, 0.5 * d)]
        return []
    i = min(int(np.floor(p)), n - 2)
    half = min(5, i + 1, n - 1 - i)
    nodes = np.arange(i - half + 1, i + half + 1)
    w = BarycentricInterpolator(nodes, np.eye(2 * half))(p)
    return [(int(k), float(wk)) for k, wk in zip(nodes, w)]


def transport(values, los, his, policy, b, tau):
    """The transport pass: every node takes the tensor transport sample at x + tau b."""
    D = values.ndim
    out = np.empty_like(values)
    for idx in np.ndindex(values.shape):
        taps = []
        for d in range(D):
            n = values.shape[d]
            if b[idx][d] * tau == 0.0:
                taps.append([(idx[d], 1.0)])
                continue
            h = (his[d] - los[d]) / (n - 1)
            taps.append(transport_taps(policy, n, idx[d] + tau * b[idx][d] / h))
        total = 0.0
        for combo in itertools.product(*taps):
            total += np.prod([wk for _, wk in combo]) * values[tuple(k for k, _ in combo)]
        out[idx] = total
    return out


def gh5():
    xi, w = np.polynomial.hermite.hermgauss(5)
    return xi, w


def step(values, los, his, policy, A, b, c, tau):
    """One step.  values: [i0, i1, ...]; A: [..., D, D] per node (lower triangle used);
    b: [..., D]; c: [...]."""
    values = transport(values, los, his, policy, b, tau)
    D = values.ndim
    xi, w = gh5()
    L = np.linalg.cholesky(np.tril(A) + np.swapaxes(np.tril(A, -1), -1, -2))
    out = np.empty_like(values)
    axes = [np.linspace(los[d], his[d], values.shape[d]) for d in range(D)]
    s = 2 * np.sqrt(tau)
    for idx in np.ndindex(values.shape):
        x = np.array([axes[d][idx[d]] for d in range(D)])
        total = 0.0
        for q in itertools.product(range(5), repeat=D):
            z = xi[list(q)]
            y = x + s * L[idx] @ z
            total += np.prod(w[list(q)]) * sample(values, los, his, policy, y)
        out[idx] = np.exp(tau * c[idx]) * total / np.pi ** (D / 2)
    return out


def flat_to_grid(flat, shape):
    return np.asarray(flat).reshape(shape, order="F")


def grid_to_flat(grid):
    return np.asarray(grid).ravel(order="F")
