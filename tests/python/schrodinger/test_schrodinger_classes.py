"""What Schrodinger1D and SchrodingerComplex1D both do, each test over both classes: the same
palindromic Crank-Nicolson step of i psi_t = (-k Delta + V) psi, with kinetic factor k = 1 for
Schrodinger1D and 1/2 for SchrodingerComplex1D."""

import numpy as np
import pytest

from quorvane import QuorvaneError, Schrodinger1D, SchrodingerComplex1D
from schrodinger_reference import XMAX, XMIN, dense_strang, packet, potentials

KINETIC = {Schrodinger1D: 1.0, SchrodingerComplex1D: 0.5}
BOTH = pytest.mark.parametrize("cls", list(KINETIC), ids=lambda cls: cls.__name__)


@pytest.mark.parametrize("name", ["free", "harmonic", "rough"])
@pytest.mark.parametrize(
    "cls, t",
    # SchrodingerComplex1D refuses t < 0; Schrodinger1D evolves backwards.
    [(Schrodinger1D, 0.7), (Schrodinger1D, -0.4), (SchrodingerComplex1D, 0.7), (SchrodingerComplex1D, 2.5)],
    ids=["Schrodinger1D-0.7", "Schrodinger1D-backwards", "SchrodingerComplex1D-0.7", "SchrodingerComplex1D-2.5"],
)
def test_equals_dense_strang_product(cls, t, name):
    n, n_steps = 48, 37
    v = potentials(n)[name]
    psi0 = packet(n)
    s = cls.with_potential(XMIN, XMAX, n, v, psi0)
    s.evolve(t, n_steps)
    ref = dense_strang(psi0, v, t, n_steps, KINETIC[cls])
    # Each of the 37 unitary steps rounds at the 1e-16 level (the kinetic solve's condition
    # number stays below ~1e3 at every step size); the reference's LU solve adds as much.
    assert np.max(np.abs(s.values() - ref)) < 1e-12 * np.max(np.abs(ref))


@BOTH
def test_constructors_agree_bit_for_bit_and_boundary_changes_nothing(cls):
    n = 40
    psi0 = packet(n)
    zero = np.zeros(n)
    made = [cls(XMIN, XMAX, n, psi0), cls.with_potential(XMIN, XMAX, n, zero, psi0),
            cls.with_potential(XMIN, XMAX, n, zero, psi0, boundary="ZERO")]
    made += [cls(XMIN, XMAX, n, psi0, boundary=b) for b in ("zero", "Periodic", "linear", "REFLECT")]
    if cls is Schrodinger1D:
        made += [Schrodinger1D.from_parts(XMIN, XMAX, n, psi0.real.copy(), psi0.imag.copy()),
                 Schrodinger1D.with_potential_parts(XMIN, XMAX, n, zero, psi0.real.copy(), psi0.imag.copy())]
    results = []
    for s in made:
        s.evolve(0.9, 25)
        results.append(s.values())
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


@BOTH
def test_constant_potential_only_adds_a_phase(cls):
    n, c, t = 50, 2.3, 0.8
    psi0 = packet(n)
    free = cls(XMIN, XMAX, n, psi0)
    shifted = cls.with_potential(XMIN, XMAX, n, np.full(n, c), psi0)
    free.evolve(t, 30)
    shifted.evolve(t, 30)
    np.testing.assert_allclose(shifted.values(), np.exp(-1j * c * t) * free.values(), rtol=0, atol=1e-13)


@BOTH
def test_t_zero_and_readers(cls):
    n = 9
    psi0 = np.ones(n, dtype=complex)
    s = cls(0.0, 2.0, n, psi0)
    s.evolve(0.0, 3)
    np.testing.assert_array_equal(s.values(), psi0)
    s.evolve(-0.0)
    np.testing.assert_array_equal(s.values(), psi0)
    assert s.values().dtype == np.complex128
    assert s.norm_squared() == pytest.approx(n * 2.0 / (n - 1), rel=1e-15)
    assert len(s) == n
    # A float64 array is taken as a real wave function.
    r = cls(0.0, 2.0, n, np.linspace(0, 1, n))
    np.testing.assert_array_equal(r.values(), np.linspace(0, 1, n).astype(complex))
    # values() is a copy.
    r.values()[0] = 5.0
    assert r.values()[0] == 0.0


@BOTH
def test_overflowing_result_fails_and_keeps_state(cls):
    # Values near the double limit times a right-hand side of (1 + 2ir) with r ~ 2e9 (the same r
    # for both classes: t is twice as long for the half kinetic factor): the step would store
    # NaN/inf; evolve refuses the result instead and the state is kept.
    n = 16
    psi0 = np.full(n, 1e300, dtype=complex)
    s = cls(0.0, 1.5e-4, n, psi0)
    with pytest.raises(QuorvaneError) as info:
        s.evolve(0.5 / KINETIC[cls], 1)
    assert str(info.value).startswith("[NanInf] the result is not finite (overflow from finite input): ")
    np.testing.assert_array_equal(s.values(), psi0)
    # The instance still evolves.
    s.evolve(0.0, 1)
    np.testing.assert_array_equal(s.values(), psi0)
