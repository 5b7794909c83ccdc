"""Accuracy of the Chebyshev and Lanczos exponentials behind GraphKrylov, SymmetricOperator,
MassKOperator and mass_lumped_evolve, against dense SciPy references: the tolerance bounds a
whole call at any t, the Lanczos path does not depend on the operator's scale, indefinite
operators are exact, and what cannot be computed is refused."""
import numpy as np
import pytest
import scipy.linalg as sl

from quorvane import GraphKrylov, Laplacian, MassKOperator, mass_lumped_evolve
from sparse_reference import raises
from sparse_reference import symmetric_op as op_from


def path_laplacian(n):
    a = np.diag(np.r_[1.0, np.full(n - 2, 2.0), 1.0])
    a -= np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)
    return a


def weighted_laplacian(n, seed):
    rng = np.random.default_rng(seed)
    w = np.triu(rng.uniform(0.2, 2.0, (n, n)) * (rng.random((n, n)) < 0.25), 1)
    w += np.diag(rng.uniform(0.2, 2.0, n - 1), 1)  # connected
    w = w + w.T
    return np.diag(w.sum(axis=1)) - w


def csr_laplacian(a):
    rows, cols = np.nonzero(a)
    indptr = np.searchsorted(rows, np.arange(a.shape[0] + 1)).astype(np.int64)
    return Laplacian.from_csr(indptr, cols.astype(np.int32), a[rows, cols], a.shape[0])


class Entry:
    """One of the four entry points on the heat operator K (a weighted graph Laplacian), as
    y = evolve(t, v, tol) with its exact counterpart and the norm its tolerance refers to: the
    congruence coordinates of the mass systems (R y for M = R^T R, D^1/2 y for M = D)."""

    def __init__(self, name, k):
        n = k.shape[0]
        self.name = name
        if name == "GraphKrylov":
            gk = {}
            self.evolve = lambda t, v, tol, path="chebyshev": gk.setdefault(
                (tol, path), GraphKrylov(csr_laplacian(k), tol=tol, path=path)).evolve_batched(t, v[:, None])[:, 0]
            self.generator, self.coords = k, np.eye(n)
        elif name == "SymmetricOperator":
            op = op_from(k)
            self.evolve = lambda t, v, tol, path="chebyshev": op.evolve_batched(t, v[:, None], tol=tol,
                                                                                  path=path)[:, 0]
            self.generator, self.coords = k, np.eye(n)
        elif name == "MassKOperator":
            m = np.diag(np.linspace(1.0, 2.0, n)) + 0.2 * (np.eye(n, k=1) + np.eye(n, k=-1))
            op = MassKOperator.from_k_and_mass(op_from(k), m.ravel())
            low = np.linalg.cholesky(m)
            # evolve works in the congruence coordinates w = R u itself.
            self.evolve = lambda t, v, tol, path="chebyshev": op.evolve(t, v, tol=tol, path=path)
            hat = sl.solve_triangular(low, sl.solve_triangular(low, k, lower=True).T, lower=True).T
            self.generator, self.coords = (hat + hat.T) / 2, np.eye(n)
        else:
            masses = np.linspace(0.5, 2.0, n)
            op = op_from(k)
            self.evolve = lambda t, v, tol, path="chebyshev": mass_lumped_evolve(op, masses, t, v[:, None], tol=tol,
                                                                                  path=path)[:, 0]
            self.generator, self.coords = np.diag(1.0 / masses) @ k, np.diag(np.sqrt(masses))
        lam = np.linalg.eigvals(self.generator).real
        self.spread = lam.max() - lam.min()

    def exact(self, t, v):
        return sl.expm(-t * self.generator) @ v


ENTRIES = ["GraphKrylov", "SymmetricOperator", "MassKOperator", "mass_lumped_evolve"]


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("spread_t", [10.0, 1e3, 1e4])
def test_tol_bounds_the_whole_call(name, tol, spread_t):
    # Up to 25 Chebyshev sub-steps (t * rho / 400); were each to hold tol on its own, the
    # errors would add up (to 34 tol |v| at t * rho = 1e4), most of it in the slowest modes,
    # which v = 1 + noise fills.  The bound is tol |v| in the norm of the coordinates the engine
    # works in.
    e = Entry(name, weighted_laplacian(16, 1))
    v = 1.0 + 0.3 * np.random.default_rng(2).standard_normal(16)
    t = spread_t / e.spread
    err = np.linalg.norm(e.coords @ (e.evolve(t, v, tol) - e.exact(t, v)))
    # The dense reference is good to ~1e-13 |v| at these times.
    assert err <= tol * np.linalg.norm(e.coords @ v) + 1e-13 * np.linalg.norm(v), (t, err)


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("tol", [1e-6, 1e-10])
@pytest.mark.parametrize("t", [1e2, 1e4, 1e6])
def test_the_conserved_mode_of_a_heat_flow_is_kept_to_tol(name, tol, t):
    # A 5-node path: at t = 1e6 the Chebyshev path takes 10^4 sub-steps; with the tolerance
    # held per sub-step the mean of a constant 2 came back as 1.972 at tol = 1e-6.  The null
    # vector q of the generator (in the engine's coordinates) carries the conserved quantity.
    e = Entry(name, path_laplacian(5))
    v = np.random.default_rng(3).standard_normal(5) + 2.0
    w, vec = np.linalg.eig(e.generator)
    null = e.coords @ np.real(vec[:, np.argmin(np.abs(w))])
    q = null / np.linalg.norm(null)
    kept = q @ (e.coords @ e.evolve(t, v, tol))
    assert abs(kept - q @ (e.coords @ v)) <= tol * np.linalg.norm(e.coords @ v)


@pytest.mark.parametrize("path", ["lanczos", "chebyshev"])
def test_scaling_the_operator_by_a_power_of_two_changes_nothing_but_t_a(path):
    # A Lanczos stop at an absolute 1e-14 would break down at once on an operator of norm ~1e-18
    # (error 0.33 and more).  A power of two scales every product exactly, so the results are
    # the same numbers.
    a = weighted_laplacian(12, 4)
    v = np.random.default_rng(5).standard_normal((12, 2))
    ref = sl.expm(-0.7 * a) @ v
    out = [op_from(a * 2.0**k).evolve_batched(0.7 * 2.0**-k, v, path=path) for k in (-60, 0, 60)]
    for y in out:
        np.testing.assert_array_equal(y, out[1])
    # Lanczos is near rounding; Chebyshev holds its tol = 1e-10 relative to |v|.
    bound = 1e-12 * np.linalg.norm(ref) if path == "lanczos" else 1e-10 * np.linalg.norm(v)
    assert np.linalg.norm(out[1] - ref) < bound


INDEFINITE = {
    # Gershgorin lower bound -3, eigenvalues 1 - 2 sqrt 2, 1, 1 + 2 sqrt 2.
    "indefinite": np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 2.0], [0.0, 2.0, 1.0]]),
    # Positive semidefinite (eigenvalues 0, 0, 3) but not diagonally dominant: lower bound -1.
    "semidefinite": np.ones((3, 3)),
    # The adjacency matrix of a 6-node path: eigenvalues 2 cos(k pi / 7), both signs.
    "adjacency": np.eye(6, k=1) + np.eye(6, k=-1),
}


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("kind", list(INDEFINITE))
@pytest.mark.parametrize("path", ["chebyshev", "lanczos"])
@pytest.mark.parametrize("t", [1.0, 5.0, 30.0])
def test_operators_with_negative_gershgorin_bound_are_exact(name, kind, path, t):
    # An expansion on [0, rho] would miss the negative part of the spectrum (1.6e11 where the
    # result is 3.7e12 at t = 30).  The Chebyshev path runs on [lo, rho], lo a lower bound of the spectrum
    # (Gershgorin's; for the mass systems also K's over M's), in sub-steps of growth <= e^5, and
    # is exact to tol relative to |exp(-tA)| |v|.
    e = Entry(name, INDEFINITE[kind])
    n = e.generator.shape[0]
    v = np.random.default_rng(6).standard_normal(n)
    y = e.evolve(t, v, 1e-10, path)
    scale = np.linalg.norm(e.coords @ sl.expm(-t * e.generator) @ np.linalg.inv(e.coords), 2)
    err = np.linalg.norm(e.coords @ (y - e.exact(t, v)))
    assert err <= 1e-10 * max(1.0, scale) * np.linalg.norm(e.coords @ v)


def test_finite_input_whose_products_overflow_gives_the_representable_result():
    # A v = 2e310 here, but exp(-tA) v = e^-2 v is a double: the engine runs on the data
    # brought to unit size, so the products stay in range (tol 1e-10 relative to |v|).
    big = op_from(np.array([[1e300, -1e300], [-1e300, 1e300]]))
    y = big.evolve_batched(1e-300, np.array([[1e10], [-1e10]]))
    np.testing.assert_allclose(y[:, 0], np.exp(-2.0) * np.array([1e10, -1e10]), rtol=1e-9)


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("path, t_rho", [("chebyshev", 4e12), ("lanczos", 1e10), ("lanczos", 1e15)])
def test_times_beyond_the_sub_step_range_are_refused(name, path, t_rho):
    # Both paths refuse more than 2^32 - 1 sub-steps: a saturated count would give NaN
    # (Chebyshev), clamped sub-steps or one of any length would lose the mean the heat flow
    # keeps (Lanczos, with n = 20; at n <= 18, where the Krylov space is the whole space, one
    # long sub-step still loses t * rho * 1e-16 to the rounding of the Ritz values: 0.16 at
    # t * rho = 1e15 on a 10-node graph).
    e = Entry(name, path_laplacian(20))
    v = np.ones(20)
    t = t_rho / e.spread
    raises("OutOfDomain", RANGE_TEXT[path], e.evolve, t, v, 1e-10, path)


RANGE_TEXT = {
    "chebyshev": "t * spectral bound too large for the chebyshev path (more than 4294967295 sub-steps, t * spectral "
                 "bound beyond about 1.7e12): use a shorter t, evolving in parts",
    "lanczos": "t * spectral bound too large for the lanczos path (more than 4294967295 sub-steps, t * spectral "
               "bound beyond about 7.8e8): use a shorter t, evolving in parts, or the chebyshev path",
}


@pytest.mark.parametrize("name", ENTRIES)
@pytest.mark.parametrize("path, t_rho", [("chebyshev", 4e12), ("lanczos", 1e10), ("lanczos", 1e300)])
def test_times_beyond_the_sub_steps_give_exact_zeros_where_the_result_underflows(name, path, t_rho):
    # K = L + I, L a path Laplacian (positive semidefinite), so x^T K x >= |x|^2.  In the
    # coordinates each entry evolves in, its generator A (K; R^-T K R^-1 for M = R^T R;
    # D^-1/2 K D^-1/2 for M = D) has x^T A x >= |x|^2 / lambda_max(M) >= |x|^2 / 2.4 (M's
    # largest row sum: 2 + 0.2 + 0.2 for the consistent mass, 2 for the lumped one), hence
    # |exp(-tA) v| <= e^(-t / 2.4) |v| (for M = D the result D^-1/2 exp(-tA) D^1/2 v is at
    # most sqrt(2 / 0.5) = 2 times that).  Here t >= 1e10 / spread with spread <= 5 / 0.5 = 10,
    # so the exact result is below 2 e^(-4e8) |v| = 10^(-1.8e8) |v|: far below the smallest
    # double (4.9e-324) even for |v| near 1e301, and it rounds to +0 in every coordinate.
    # The paths cannot take that many sub-steps: the decay bound lets the call return those zeros
    # where a time beyond the sub-steps is refused otherwise.
    e = Entry(name, path_laplacian(20) + np.eye(20))
    for scale in (1.0, 1e300):
        y = e.evolve(t_rho / e.spread, scale * np.linspace(-1.0, 2.0, 20), 1e-10, path)
        assert np.all(y == 0.0) and not np.signbit(y).any(), y


def test_lumped_masses_far_apart_keep_the_decay_of_k():
    # Masses alternating 1 and 100 on K = L + I: the scaled operator A = D^-1/2 K D^-1/2 has
    # rows (heavy node between light ones) 0.03 - 2 * 0.1 < 0, so its own Gershgorin bound
    # shows no decay.  K's does: x^T A x = y^T K y >= |y|^2 >= |x|^2 / 100 (y = D^-1/2 x), so
    # |exp(-tA)| <= e^(-t / 100), and the result D^-1/2 exp(-tA) D^1/2 v is at most 10 e^(-t/100)
    # |v|.  At t * rho = 1e10 (rho <= 3.2) that is below 10 e^(-3e7) |v|: exact zeros.
    masses = np.where(np.arange(20) % 2 == 0, 1.0, 100.0)
    op = op_from(path_laplacian(20) + np.eye(20))
    y = mass_lumped_evolve(op, masses, 1e10 / 3.2, np.linspace(1.0, 2.0, 20)[:, None], path="lanczos")
    assert np.all(y == 0.0) and not np.signbit(y).any(), y


@pytest.mark.parametrize("name", ["GraphKrylov", "SymmetricOperator"])
def test_times_beyond_the_sub_steps_stay_refused_where_the_result_is_a_double(name):
    # K = L + 1e-8 I decays, but only by about e^(-t * 1e-8) = e^(-25) at t * rho = 1e10 (rho
    # = 4 + 1e-8): the result, near e^(-25) times the mean of v, is a double, so it is not
    # returned as zeros; the call is refused.
    e = Entry(name, path_laplacian(20) + 1e-8 * np.eye(20))
    raises("OutOfDomain", RANGE_TEXT["lanczos"], e.evolve, 1e10 / e.spread, np.ones(20), 1e-10, "lanczos")
