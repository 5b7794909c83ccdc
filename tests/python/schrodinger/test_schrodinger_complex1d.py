"""SchrodingerComplex1D: the complex palindromic step of i psi_t = (-1/2 Delta + V) psi against
dense references, its relation to Schrodinger1D, and its messages."""

import numpy as np
import pytest

from quorvane import Schrodinger1D, SchrodingerComplex1D
from schrodinger_reference import (XMAX, XMIN, dense_strang, fails, packet, potentials, second_difference,
                                  strang_power)


def cayley(n, h, tau):
    """(I - irT)^-1 (I + irT) with r = tau/(4h^2), T the second difference with Dirichlet ends."""
    r = tau / (4 * h**2)
    t_mat = second_difference(n)
    return np.linalg.solve(np.eye(n) - 1j * r * t_mat, np.eye(n) + 1j * r * t_mat)


def dense_complex_strang(psi0, v, t, n_steps):
    n = psi0.size
    tau = t / n_steps
    return strang_power(psi0, v, tau, n_steps, cayley(n, (XMAX - XMIN) / (n - 1), tau))


def test_dense_reference_is_the_half_kinetic_product():
    # The two dense references are built differently; they must be one map.
    n = 20
    v = potentials(n)["rough"]
    psi0 = packet(n)
    np.testing.assert_allclose(dense_complex_strang(psi0, v, 0.6, 7), dense_strang(psi0, v, 0.6, 7, 0.5),
                               rtol=0, atol=1e-13)


def test_norm_is_kept():
    n = 128
    s = SchrodingerComplex1D.with_potential(XMIN, XMAX, n, potentials(n)["rough"], packet(n))
    norm0 = s.norm_squared()
    s.evolve(3.0, 500)
    assert np.max(np.abs(s.values() - packet(n))) > 1e-2
    assert abs(s.norm_squared() - norm0) < 1e-12 * norm0


@pytest.mark.parametrize("n_steps", [1, 2, 51])
@pytest.mark.parametrize("t", [1.3, 2e3, 2e7, 1e100])
def test_free_evolution_equals_schrodinger1d_at_half_the_time(t, n_steps):
    # With V = 0 one complex step of tau is the real-split step of tau/2: the same r = tau/(4h^2)
    # and the same tridiagonal solve, so the same values, also at step sizes where the matrices
    # are far from I (t = 2e7 in one step is tau/(4h^2) ~ 1.4e8 on this grid).
    n = 64
    psi0 = packet(n)
    c = SchrodingerComplex1D(XMIN, XMAX, n, psi0)
    r = Schrodinger1D(XMIN, XMAX, n, psi0)
    c.evolve(t, n_steps)
    r.evolve(t / 2, n_steps)
    np.testing.assert_allclose(c.values(), r.values(), rtol=0, atol=1e-12)


def test_evolve_in_pieces_continues_from_the_stored_state():
    n = 32
    v = potentials(n)["harmonic"]
    psi0 = packet(n)
    once = SchrodingerComplex1D.with_potential(XMIN, XMAX, n, v, psi0)
    once.evolve(1.0, 20)
    twice = SchrodingerComplex1D.with_potential(XMIN, XMAX, n, v, psi0)
    twice.evolve(0.5, 10)
    twice.evolve(0.5, 10)
    np.testing.assert_array_equal(twice.values(), once.values())


def test_order():
    assert SchrodingerComplex1D(0.0, 2.0, 9, np.ones(9, dtype=complex)).order() == 2


N8 = np.ones(8, dtype=complex)
BAD8 = np.r_[np.ones(7), np.inf].astype(complex)
BAD8_IMAG = np.ones(8, dtype=complex)
BAD8_IMAG.imag[3] = -np.inf


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: SchrodingerComplex1D(0, 1, 8, [1.0] * 8), "GridMismatch",
         "psi0 must be a numpy.ndarray[complex128]; got list"),
        (lambda: SchrodingerComplex1D(0, 1, 3, np.ones(3, complex)), "GridMismatch",
         "n = 3; the grid needs at least 4 nodes"),
        (lambda: SchrodingerComplex1D(1, 1, 8, N8), "GridMismatch", "xmin must be < xmax"),
        (lambda: SchrodingerComplex1D(0, np.nan, 8, N8), "NanInf", "xmax must be finite: NaN"),
        (lambda: SchrodingerComplex1D(0, 1, 7, N8), "GridMismatch", "psi0 has 8 values; the grid has n = 7 nodes"),
        (lambda: SchrodingerComplex1D(0, 1, 8, N8, boundary="sticky"), "OutOfDomain",
         'unknown boundary policy "sticky"; valid options are: "reflect", "periodic", "zero", "linear"'),
        # A non-finite psi0 is reported with NaN whatever the value, and before the grid.
        (lambda: SchrodingerComplex1D(np.inf, 1, 8, BAD8), "NanInf", "psi0 contains NaN or Inf: NaN"),
        (lambda: SchrodingerComplex1D(0, 1, 8, BAD8_IMAG), "NanInf", "psi0 contains NaN or Inf: NaN"),
        (lambda: SchrodingerComplex1D.with_potential(0, 1, 8, np.ones(7), N8), "GridMismatch", "len(v) = 7 but n = 8"),
        (lambda: SchrodingerComplex1D.with_potential(0, 1, 8, "v", N8), "GridMismatch",
         "v must be a numpy.ndarray[float64] or a sequence of n = 8 floats (one per node); got str"),
        (lambda: SchrodingerComplex1D.with_potential(0, 1, 8, np.r_[np.ones(7), -np.inf], N8), "NanInf",
         "v contains NaN or Inf"),
        # Order of with_potential: psi0, then v, then the grid, then the length of psi0.
        (lambda: SchrodingerComplex1D.with_potential(0, 1, 8, np.ones(7), BAD8), "NanInf",
         "psi0 contains NaN or Inf: NaN"),
        (lambda: SchrodingerComplex1D.with_potential(1, 0, 8, np.r_[np.ones(7), np.nan], N8), "NanInf",
         "v contains NaN or Inf"),
        (lambda: SchrodingerComplex1D.with_potential(1, 0, 8, np.ones(8), N8), "GridMismatch", "xmin must be < xmax"),
        (lambda: SchrodingerComplex1D.with_potential(0, 1, 8, np.ones(8), np.ones(9, complex)), "GridMismatch",
         "psi0 has 9 values; the grid has n = 8 nodes"),
    ],
)
def test_construction_errors(call, kind, message):
    fails(call, kind, message)


def test_argument_conversion_errors_are_the_interpreters():
    s = SchrodingerComplex1D(0, 1, 8, N8)
    with pytest.raises(OverflowError):
        SchrodingerComplex1D(0, 1, -8, N8)
    with pytest.raises(TypeError, match="argument 't'"):
        s.evolve("soon")
    with pytest.raises(OverflowError):
        s.evolve(1.0, -1)
    with pytest.raises(TypeError):
        SchrodingerComplex1D(0, 1, 8, N8, "zero")  # boundary is keyword-only


def test_evolve_refusals_keep_state():
    s = SchrodingerComplex1D(XMIN, XMAX, 16, packet(16))
    before = s.values()
    fails(lambda: s.evolve(-1.0, 0), "OutOfDomain", "n_steps must be >= 1")
    for t in (-1e-9, -1.0, np.nan, np.inf, -np.inf):
        fails(lambda: s.evolve(t), "OutOfDomain", "t must be finite and >= 0")
    np.testing.assert_array_equal(s.values(), before)


@pytest.mark.parametrize("hi", [1e-150, 1e-160])
def test_huge_ratio_keeps_the_norm(hi):
    # r = tau/(4h^2) ~ 1e300 and an r that overflows: the rows are scaled by 1/r before they
    # could overflow, so the step is the unitary limit -psi (V = 0) instead of a failed solve.
    n = 16
    psi0 = packet(n)
    s = SchrodingerComplex1D(0.0, hi, n, psi0)
    norm0 = s.norm_squared()
    s.evolve(1.0, 1)
    np.testing.assert_allclose(s.values(), -psi0, rtol=0, atol=1e-14)
    assert abs(s.norm_squared() - norm0) <= 1e-14 * norm0


def test_nearest_node_potential_reproduces_the_samples():
    # An irregular potential on a grid whose nodes are not exactly representable: every node must
    # see its own sample (a neighbour's value would change the phase and break the dense match).
    n = 31
    rng = np.random.default_rng(7)
    v = rng.uniform(-5.0, 5.0, n)
    psi0 = packet(n)
    s = SchrodingerComplex1D.with_potential(-np.pi, np.e, n, v, psi0)
    s.evolve(0.01, 1)
    k = cayley(n, (np.e + np.pi) / (n - 1), 0.01)
    np.testing.assert_allclose(s.values(), strang_power(psi0, v, 0.01, 1, k), rtol=0, atol=1e-13)
