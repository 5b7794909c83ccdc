"""The accuracy both Schrödinger classes state for one step against exp(-i tau H): H the
tridiagonal operator each class steps with (the three-point Laplacian with zero values beyond
the end nodes, times 1 for Schrodinger1D and 1/2 for SchrodingerComplex1D, plus diag(V)), on
the docstrings' grid of 256 nodes on [-10, 10].  Its eigenpairs (lambda_k, v_k) come from
SciPy, and exp(-i tau H) v_k = exp(-i tau lambda_k) v_k is the exact step of each v_k."""

import numpy as np
import pytest
from scipy.linalg import eigh_tridiagonal

import quorvane

N, XMIN, XMAX = 256, -10.0, 10.0
X = np.linspace(XMIN, XMAX, N)
H = X[1] - X[0]
# class: (kinetic factor, potential): the same step map, as the docstrings' figures are
CLASSES = {"Schrodinger1D": (1.0, X**2), "SchrodingerComplex1D": (0.5, 0.5 * X**2)}


def spectrum(name):
    kinetic, v = CLASSES[name]
    return eigh_tridiagonal(2 * kinetic / H**2 + v, np.full(N - 1, -kinetic / H**2))


def evolve(name, psi, t, n_steps=1):
    s = getattr(quorvane, name).with_potential(XMIN, XMAX, N, CLASSES[name][1], psi.astype(complex))
    s.evolve(t, n_steps)
    return s


def worst_error(name, tau_lambda_max, n_steps=1):
    """The largest 2-norm error over the unit eigenvectors of H of n_steps steps of tau."""
    lam, vec = spectrum(name)
    tau = tau_lambda_max / lam[-1]
    return max(np.linalg.norm(evolve(name, vec[:, k], n_steps * tau, n_steps).values()
                              - np.exp(-1j * n_steps * tau * lam[k]) * vec[:, k]) for k in range(N))


@pytest.mark.parametrize("name", CLASSES)
def test_stated_one_step_accuracy_and_its_growth(name):
    # Stated: 5.6e-5 at tau * lambda_max = 0.1, about (tau * lambda_max)^3 / 18, adding up
    # over the steps.
    at_tenth = worst_error(name, 0.1)
    assert 5.5e-5 <= at_tenth <= 5.7e-5
    assert worst_error(name, 0.01) == pytest.approx(at_tenth / 1000, rel=0.02)
    assert worst_error(name, 0.1, n_steps=10) == pytest.approx(10 * at_tenth, rel=0.02)
    assert worst_error(name, 1.0) > 0.04  # stated 5.1e-2: not the step to choose


@pytest.mark.parametrize("name", CLASSES)
def test_a_step_of_ten_keeps_the_norm_but_not_the_state(name):
    lam, vec = spectrum(name)
    packet = np.exp(-(X - 1.0) ** 2 + 2j * X)
    packet /= np.linalg.norm(packet)
    s = evolve(name, packet, 10.0)
    assert s.norm_squared() == pytest.approx(H, rel=1e-13)  # dx * |psi|^2 of a unit vector
    exact = vec @ (np.exp(-10j * lam) * (vec.T @ packet))
    assert np.linalg.norm(s.values() - exact) > 1.0  # stated: off by 1.4
