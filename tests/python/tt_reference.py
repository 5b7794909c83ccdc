"""Dense views of tensor-train states through their public queries."""
import itertools

import numpy as np


def shape(state):
    return tuple(state.n_j(j) for j in range(state.ndim()))


def full(state):
    """The represented array, one unit-vector inner product per entry."""
    dims = shape(state)
    out = np.empty(dims)
    units = [np.eye(n) for n in dims]
    for idx in itertools.product(*(range(n) for n in dims)):
        out[idx] = state.inner_separable([units[k][i] for k, i in enumerate(idx)])
    return out


def mode(n, k):
    """cos(2 pi k j / n) on the periodic grid of n points."""
    return np.cos(2.0 * np.pi * k * np.arange(n) / n)
