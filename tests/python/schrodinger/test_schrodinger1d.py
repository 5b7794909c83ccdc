"""Schrodinger1D: the real-split palindromic step against dense references."""

import numpy as np
import pytest

from quorvane import QuorvaneError, Schrodinger1D
from schrodinger_reference import XMAX, XMIN, dense_strang, exact, fails, packet, potentials


def test_second_order_convergence_to_exact_evolution():
    n = 64
    v = potentials(n)["harmonic"] * 0.1
    psi0 = packet(n, k0=0.5)
    ref = exact(psi0, v, 0.5)
    errors = []
    for n_steps in (40, 80, 160, 320):
        s = Schrodinger1D.with_potential(XMIN, XMAX, n, v, psi0)
        s.evolve(0.5, n_steps)
        errors.append(np.max(np.abs(s.values() - ref)))
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert np.all(ratios > 3.8) and np.all(ratios < 4.2), ratios


def test_norm_kept_and_backward_evolution_restores():
    n = 128
    v = potentials(n)["rough"]
    psi0 = packet(n)
    s = Schrodinger1D.with_potential(XMIN, XMAX, n, v, psi0)
    norm0 = s.norm_squared()
    s.evolve(1.0, 200)
    assert abs(s.norm_squared() - norm0) < 1e-12 * norm0
    assert np.max(np.abs(s.values() - psi0)) > 1e-2
    s.evolve(-1.0, 200)
    assert np.max(np.abs(s.values() - psi0)) < 1e-11


def test_values_parts():
    n = 9
    s = Schrodinger1D(0.0, 2.0, n, packet(n))
    re, im = s.values_parts()
    assert re.dtype == np.float64 and im.dtype == np.float64
    np.testing.assert_array_equal(re + 1j * im, s.values())
    # A float64 array is taken as a real wave function.
    r = Schrodinger1D(0.0, 2.0, n, np.linspace(0, 1, n))
    np.testing.assert_array_equal(r.values_parts()[1], np.zeros(n))


N8 = np.ones(8, dtype=complex)


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: Schrodinger1D(0, 1, 8, [1.0] * 8), "GridMismatch", "psi0 must be a numpy.ndarray[complex128]; got list"),
        (lambda: Schrodinger1D(0, 1, 3, np.ones(3, complex)), "GridMismatch", "n = 3; the grid needs at least 4 nodes"),
        (lambda: Schrodinger1D(1, 1, 8, N8), "GridMismatch", "xmin must be < xmax"),
        (lambda: Schrodinger1D(np.inf, 1, 8, N8), "NanInf", "xmin must be finite: inf"),
        (lambda: Schrodinger1D(0, 1, 7, N8), "GridMismatch", "psi0 has 8 values; the grid has n = 7 nodes"),
        (lambda: Schrodinger1D(0, 1, 8, N8, boundary="sticky"), "OutOfDomain", None),
        # psi0 is checked before the grid.
        (lambda: Schrodinger1D.from_parts(np.nan, 1, 8, np.ones(8), np.r_[np.ones(7), np.nan]), "NanInf",
         "psi_im contains NaN or Inf: NaN"),
        (lambda: Schrodinger1D.from_parts(0, 1, 8, np.r_[np.inf, np.ones(7)], np.ones(8)), "NanInf",
         "psi_re contains NaN or Inf: inf"),
        (lambda: Schrodinger1D.from_parts(0, 1, 8, np.ones(8), np.ones(9)), "GridMismatch",
         "psi_im has 9 values; the grid has n = 8 nodes"),
        (lambda: Schrodinger1D.from_parts(0, 1, 8, "abc", np.ones(8)), "GridMismatch",
         "psi_re must be a numpy.ndarray[float64] or a sequence of n = 8 floats (one per node); got str"),
        (lambda: Schrodinger1D.with_potential(0, 1, 8, np.ones(7), N8), "GridMismatch",
         "v has 7 values; the grid has n = 8 nodes"),
        (lambda: Schrodinger1D.with_potential(0, 1, 8, np.r_[np.ones(7), np.nan], N8), "NanInf",
         "v contains NaN or Inf"),
        (lambda: Schrodinger1D.with_potential_parts(0, 1, 8, "v", np.ones(8), np.ones(8)), "GridMismatch",
         "v must be a numpy.ndarray[float64] or a sequence of n = 8 floats (one per node); got str"),
    ],
)
def test_construction_errors(call, kind, message):
    with pytest.raises(QuorvaneError) as info:
        call()
    if message is None:
        assert str(info.value).startswith(f"[{kind}]")
    else:
        assert str(info.value) == f"[{kind}] {message}"


class RealOnly:
    real = np.ones(8)


class MismatchedParts:
    real = np.ones(8)
    imag = np.ones(7)


class BadImag:
    real = np.ones(8)
    imag = "xy"


@pytest.mark.parametrize(
    "psi0, message",
    [
        (RealOnly(), "psi0 must be a numpy.ndarray[complex128]; got RealOnly"),
        (MismatchedParts(), "psi0.real and psi0.imag length mismatch"),
        (BadImag(), "psi0.imag must be extractable as float64; got str"),
    ],
)
def test_psi0_conversion_errors(psi0, message):
    fails(lambda: Schrodinger1D(0, 1, 8, psi0), "GridMismatch", message)


def test_evolve_argument_errors_keep_state():
    s = Schrodinger1D(XMIN, XMAX, 16, packet(16))
    before = s.values()
    fails(lambda: s.evolve(np.nan, 0), "OutOfDomain", "n_steps must be >= 1")
    for t in (np.nan, np.inf, -np.inf):
        fails(lambda: s.evolve(t), "OutOfDomain", "t must be finite (negative t is allowed for backward evolution)")
    np.testing.assert_array_equal(s.values(), before)


# x = tau / (2 h^2) is the kinetic coefficient of one step; at x = 1e4 and beyond an elimination
# through I + x^2 T^2 loses the norm (1e-10 at 1e4, 1e-2 at 1e12, overflow at tau = 1e100).
@pytest.mark.parametrize("x", [1e-2, 1e2, 1e4, 1e8, 1e12, 1e40])
@pytest.mark.parametrize("name", ["free", "rough"])
def test_norm_is_kept_at_every_step_size(x, name):
    n = 64
    h = (XMAX - XMIN) / (n - 1)
    tau = 2.0 * h * h * x
    v = potentials(n)[name]
    s = Schrodinger1D.with_potential(XMIN, XMAX, n, v, packet(n))
    norm0 = s.norm_squared()
    s.evolve(3 * tau, 3)
    assert abs(s.norm_squared() - norm0) < 1e-12 * norm0
    # The step is the Crank-Nicolson product even where its matrices are far from I.  (With a
    # potential the phases V*tau/2 grow with tau, and the two ways of rounding them differ by
    # ulp(V*tau): the product is compared only while that is below 1e-13.)
    if name == "free" or x <= 1e2:
        ref = dense_strang(packet(n), v, 3 * tau, 3, 1.0)
        assert np.max(np.abs(s.values() - ref)) < 1e-12 * np.max(np.abs(ref))


@pytest.mark.parametrize("tau", [1e100, -1e100, 1e300])
def test_huge_steps_keep_the_norm_and_reach_the_limit_of_the_kinetic_factor(tau):
    # The Cayley factor tends to -I as tau / h^2 grows, so with V = 0 a step returns -psi
    # (to about h^2/tau); the norm is kept.  On [0, 1e-160] tau / h^2 overflows the double
    # range altogether and the factor is that limit.
    n = 64
    for lo, hi in ((XMIN, XMAX), (0.0, 1e-160)):
        psi0 = packet(n)
        s = Schrodinger1D(lo, hi, n, psi0)
        norm0 = s.norm_squared()
        s.evolve(tau, 1)
        assert abs(s.norm_squared() - norm0) < 1e-12 * norm0
        np.testing.assert_allclose(s.values(), -psi0, rtol=0, atol=1e-14)
