"""Wave packets and dense references shared by the Schrödinger tests."""

import numpy as np
import pytest
import scipy.linalg

from quorvane import QuorvaneError

XMIN, XMAX = -6.0, 6.0


def grid(n):
    return np.linspace(XMIN, XMAX, n)


def packet(n, k0=1.5):
    x = grid(n)
    return np.exp(-((x - 0.5) ** 2)) * np.exp(1j * k0 * x)


def second_difference(n):
    return np.diag(-2.0 * np.ones(n)) + np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)


def strang_power(psi0, v, tau, n_steps, k):
    """(P K P)^N psi0 with P = exp(-i V tau/2)."""
    p = np.exp(-0.5j * tau * v)
    psi = psi0.copy()
    for _ in range(n_steps):
        psi = p * (k @ (p * psi))
    return psi


def dense_strang(psi0, v, t, n_steps, kinetic):
    """(P K P)^N psi0 with K the Crank-Nicolson matrix of kinetic*(-Laplacian)
    (Dirichlet ends) and P = exp(-i V tau/2)."""
    n = psi0.size
    h = (XMAX - XMIN) / (n - 1)
    tau = t / n_steps
    lap = second_difference(n) / h**2
    a = 0.5j * tau * kinetic * lap
    k = np.linalg.solve(np.eye(n) - a, np.eye(n) + a)
    return strang_power(psi0, v, tau, n_steps, k)


def exact(psi0, v, t, kinetic=1.0):
    n = psi0.size
    h = (XMAX - XMIN) / (n - 1)
    hamiltonian = -kinetic * second_difference(n) / h**2 + np.diag(v)
    return scipy.linalg.expm(-1j * t * hamiltonian) @ psi0


def potentials(n):
    x = grid(n)
    return {"free": np.zeros(n), "harmonic": x**2, "rough": np.sin(3 * x) + 0.3 * x}


def fails(call, kind, message):
    with pytest.raises(QuorvaneError) as info:
        call()
    assert str(info.value) == f"[{kind}] {message}"
