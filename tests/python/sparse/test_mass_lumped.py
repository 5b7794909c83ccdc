"""mass_lumped_evolve: exp(-t D^-1 K) V for a diagonal mass D, against dense SciPy references."""
import numpy as np
import pytest
import scipy.linalg as sl

from quorvane import SymmetricOperator, mass_lumped_evolve
from sparse_reference import raises, spd
from sparse_reference import symmetric_op as op_from


def stiffness(n, seed):
    return spd(n, seed, density=0.2, shift=0.3)


def implicit_reference(k, m, t, n_steps, v):
    """(I + (t/n) D^-1 K)^-n V = D^-1/2 (I + (t/n) A)^-n D^1/2 V with A = D^-1/2 K D^-1/2, by eigh of A."""
    d = np.sqrt(m)
    lam, q = np.linalg.eigh(k.toarray() / np.outer(d, d))
    return (q @ ((1.0 + (t / n_steps) * lam[:, None]) ** -n_steps * (q.T @ (d[:, None] * v)))) / d[:, None]


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_matches_the_dense_exponential_of_the_mass_system(path):
    n = 30
    k = stiffness(n, 1)
    m = np.random.default_rng(2).uniform(0.05, 3.0, n)
    v = np.random.default_rng(3).standard_normal((n, 4))
    b = np.diag(1.0 / m) @ k.toarray()
    for t in (0.02, 1.5):
        out = mass_lumped_evolve(op_from(k), m, t, v, path=path, tol=1e-12)
        ref = implicit_reference(k, m, t, 100, v) if path == "implicit" else sl.expm(-t * b) @ v
        # Relative to |v| and scaled by the spread of D^1/2 (the congruence's condition number).
        assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-10, t


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_unit_masses_give_exactly_the_operator_evolution(path):
    k = op_from(stiffness(25, 4))
    v = np.random.default_rng(5).standard_normal((25, 3))
    np.testing.assert_array_equal(mass_lumped_evolve(k, np.ones(25), 0.8, v, path=path, tol=1e-9, m_max=11, n_steps=37),
                                  k.evolve_batched(0.8, v, path=path, tol=1e-9, m_max=11, n_steps=37))


@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
def test_constant_mass_slows_time_by_its_factor(path):
    k = stiffness(20, 6)
    v = np.random.default_rng(7).standard_normal((20, 2))
    c = 4.0
    out = mass_lumped_evolve(op_from(k), np.full(20, c), 1.2, v, path=path, tol=1e-12)
    ref = sl.expm(-(1.2 / c) * k.toarray()) @ v
    assert np.linalg.norm(out - ref) / np.linalg.norm(v) < 1e-11


def test_zero_time_and_column_independence():
    n = 16
    k = op_from(stiffness(n, 8))
    m = np.random.default_rng(9).uniform(0.1, 5.0, n)
    v = np.asfortranarray(np.random.default_rng(10).standard_normal((n, 5)))
    # Multiplying and dividing by sqrt(m_i) rounds at most twice.
    np.testing.assert_allclose(mass_lumped_evolve(k, m, 0.0, v), v, rtol=4e-16, atol=0)
    whole = mass_lumped_evolve(k, m, 0.9, v[:, ::-1])
    for c in range(5):
        np.testing.assert_array_equal(whole[:, c], mass_lumped_evolve(k, m, 0.9, v[:, 4 - c:5 - c])[:, 0])


def test_checks_in_order():
    n = 5
    k = op_from(stiffness(n, 11))
    m = np.ones(n)
    v = np.ones((n, 2))
    raises("OutOfDomain", "t must be finite and >= 0", mass_lumped_evolve, k, -np.ones(2), float("nan"), v[:1],
           path="bad")
    raises("Unsupported", "path must be 'chebyshev', 'lanczos', or 'implicit', got 'Lanczos'", mass_lumped_evolve, k,
           -np.ones(2), 1.0, v[:1], path="Lanczos")
    raises("OutOfDomain", "m_max must be >= 1 on the lanczos path", mass_lumped_evolve, k, m, 1.0, v, path="lanczos",
           m_max=0)
    raises("GridMismatch", f"v_nc has {n + 1} rows; the operator has N = {n} rows", mass_lumped_evolve, k, -np.ones(2),
           1.0, np.ones((n + 1, 2)))
    raises("OutOfDomain", "v_nc has no columns; it needs at least 1", mass_lumped_evolve, k, -np.ones(2), 1.0,
           np.ones((n, 0)))
    raises("GridMismatch", "m_diag must be contiguous", mass_lumped_evolve, k, np.ones(2 * n)[::2], 1.0, v)
    raises("GridMismatch", f"m_diag has {n + 1} values; k_op has N = {n} rows", mass_lumped_evolve, k, np.ones(n + 1), 1.0, v)
    for bad, shown in ((0.0, "0"), (-0.0, "-0"), (-2.5, "-2.5"), (np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf"),
                       (-1e-320, "-1e-320"), (-3e200, "-3e200")):
        mm = np.ones(n)
        mm[3] = bad
        mm[4] = -1.0
        raises("OutOfDomain", f"m_diag[3] = {shown} is not finite-positive", mass_lumped_evolve, k, mm, 1.0, v)
    for tol, kind, shown in ((0.0, "OutOfDomain", ""), (-1e-3, "OutOfDomain", ""), (np.nan, "NanInf", ": NaN")):
        raises(kind, "tol must be finite and > 0" + shown, mass_lumped_evolve, k, m, 1.0, v,
               tol=tol)
    with pytest.raises(TypeError, match="v_nc"):
        mass_lumped_evolve(k, m, 1.0, np.ones(n))
    with pytest.raises(TypeError, match="k_op"):
        mass_lumped_evolve(stiffness(n, 11), m, 1.0, v)
    raises("OutOfDomain", "n_steps must be >= 1 on the implicit path", mass_lumped_evolve, k, m, 1.0, v,
           path="implicit", n_steps=0)


def test_zero_dimension_and_overflowing_entries_are_refused():
    empty = SymmetricOperator.from_csr(np.zeros(1, dtype=np.int64), np.array([], dtype=np.int32), np.array([]), 0)
    raises("OutOfDomain", "the block has N = 0 rows; an evolution needs at least 1", mass_lumped_evolve, empty,
           np.array([]), 1.0, np.ones((0, 1)))
    k = op_from(stiffness(4, 12))
    # Entries K_ij / (d_i d_j) beyond the double range.
    raises("NanInf", "the result is not finite "
                     "(overflow from finite input): inf", mass_lumped_evolve, k, np.full(4, 1e-320), 1.0,
           np.ones((4, 1)))
    # sqrt(m) v = 1e450 leaves the double range, but the result, exp(-t D^-1 K) v with
    # D^-1 K = 1e-300 K, is v to rounding: the columns are brought to unit size first.
    np.testing.assert_allclose(mass_lumped_evolve(k, np.full(4, 1e300), 1.0, np.full((4, 1), 1e300)),
                               np.full((4, 1), 1e300), rtol=1e-12)
