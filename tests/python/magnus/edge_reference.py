"""Shared references of the edge-weight gradient tests."""
import numpy as np


def dense_laplacian(weights, n):
    """D - W for {(i, j): w} with symmetric entries."""
    w = np.zeros((n, n))
    for (i, j), v in weights.items():
        w[i, j] = w[j, i] = v
    return np.diag(w.sum(axis=1)) - w
