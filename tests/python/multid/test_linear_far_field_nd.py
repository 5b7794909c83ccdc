"""AnisotropicShiftND2/ND3 under boundary="linear" beside a drift that differs between nodes: the
far-field problem the policy exists for.

Beyond an edge the state continues by its line (end value plus the one-sided second-order
slope); the coefficients are read at the nodes only, so nothing else is sampled there.  The
diffusion's lattice taps are held within the grid along the linear axes, so the step does not
grow beside the drift's zeros at an edge.  References: the characteristics of the continued
data (pure transport), the exact solution of a shear with a constant tensor, and a
method-of-lines solution with the policy's edge lines (its edge rows read the ghost
2.5 v0 - 2 v1 + 0.5 v2, the line one cell out)."""
import numpy as np
import pytest
from scipy.sparse import diags, identity, kron
from scipy.sparse.linalg import expm_multiply

from quorvane import AnisotropicShiftND2, AnisotropicShiftND3


def grid_coords(shape):
    return np.meshgrid(*[np.linspace(0.0, 1.0, n) for n in shape], indexing="ij")


def flat(arr):
    return np.asarray(arr).ravel(order="F")


def make(shape, A, drift):
    """An instance on [0, 1]^D under linear, the tensor A at every node and the drift components
    drift[d](coordinates)."""
    D = len(shape)
    X = grid_coords(shape)
    b = np.stack([flat(drift[d](*X)) for d in range(D)], axis=1).ravel()
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    return cls(*shape, *([0.0, 1.0] * D), np.tile(np.asarray(A, float).ravel(), int(np.prod(shape))),
               b_values=b, boundary="linear")


def continued_characteristics(x, t):
    """u_t = (1 + 0.3 x) u_x from u0 = sin(pi x) + x/2 continued beyond x = 1 by its line: the
    foot of x is (x + 10/3) e^(0.3 t) - 10/3, and feet beyond 1 read u0(1) + u0'(1)(X - 1)."""
    X = (x + 10.0 / 3.0) * np.exp(0.3 * t) - 10.0 / 3.0
    inside = np.sin(np.pi * np.minimum(X, 1.0)) + np.minimum(X, 1.0) / 2
    return np.where(X <= 1.0, inside, 0.5 + (0.5 - np.pi) * (X - 1.0))


def entering_data_error(D, n, calls):
    """Relative max error at t = 1 (400 steps) of u_t = (1 + 0.3 x) u_x with A = 1e-12 I, data
    constant along the other axes; with calls > 1 the run is split into calls with set_state of
    the state reached between them (a fresh history each time)."""
    shape = (n, 5) if D == 2 else (n, 5, 5)
    X = grid_coords(shape)
    drift = [lambda x, *rest: 1.0 + 0.3 * x] + [lambda x, *rest: 0.0 * x] * (D - 1)
    h = make(shape, 1e-12 * np.eye(D), drift)
    h.set_state(flat(np.sin(np.pi * X[0]) + X[0] / 2))
    for c in range(calls):
        if c:
            h.set_state(h.values())
        h.evolve(1.0 / calls, 400 // calls)
    ref = flat(continued_characteristics(X[0], 1.0))
    return np.abs(h.values() - ref).max() / np.abs(ref).max()


@pytest.mark.parametrize("calls", [1, 8], ids=["one call", "eight calls"])
@pytest.mark.parametrize("D", [2, 3])
def test_data_entering_by_the_line_follow_the_continued_characteristics(D, calls):
    """Data enter at x = 1, where the drift 1 + 0.3 x stretches them: the state's line there is
    the problem's own, and every run is taken, one call or a loop of calls, converging as the
    grid is refined (measured PLACEHOLDER_A)."""
    coarse, fine = (entering_data_error(D, n, calls) for n in (65, 257))
    assert fine <= 2e-3 and fine <= coarse, (coarse, fine)
