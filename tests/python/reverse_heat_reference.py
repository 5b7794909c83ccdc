"""Dense reference of the heat evolution ReverseHeat1D differentiates: one step as a matrix
and the squared misfit of n steps, built without the class."""
import math

import numpy as np


def step_matrix(theta, tau, n, xmin, xmax):
    """Dense matrix of one step on n nodes of [xmin, xmax]: weights 7/12, 3/16, 1/48 at offsets
    0, +-2 sqrt(theta tau), +-2 sqrt(3 theta tau), each sample a Catmull-Rom interpolant with
    nodes mirrored at the ends (index -1 -> 1, n -> n - 2)."""
    h = (xmax - xmin) / (n - 1)

    def mirror(i):
        period = 2 * n - 2
        r = i % period
        return r if r < n else period - r

    f = np.zeros((n, n))
    h1, h3 = 2 * math.sqrt(theta * tau), 2 * math.sqrt(3 * theta * tau)
    for i in range(n):
        x = xmin + i * h
        for w, p in ((7 / 12, x), (3 / 16, x + h1), (3 / 16, x - h1), (1 / 48, x + h3), (1 / 48, x - h3)):
            s = (p - xmin) / h
            c = math.floor(s)
            t = s - c
            cw = (0.5 * (-t + 2 * t * t - t**3), 0.5 * (2 - 5 * t * t + 3 * t**3),
                  0.5 * (t + 4 * t * t - 3 * t**3), 0.5 * (-t * t + t**3))
            for k, wk in enumerate(cw):
                f[i, mirror(c - 1 + k)] += w * wk
    return f


def misfit(theta, tau, n_steps, u0, target, xmin, xmax):
    """sum (u - target)^2 for u = n_steps steps of u0, the nodes spanning [xmin, xmax]."""
    u = np.linalg.matrix_power(step_matrix(theta, tau, len(u0), xmin, xmax), n_steps) @ u0
    return float(np.sum((u - target) ** 2))
