"""Every exponential of a sparse operator is linear at every scale: the result for s*v is s
times the result for v, to rounding, for s from 1e-300 to 1e300; a result beyond the double
range is refused (NanInf with the overflow text; GeneralOperator keeps its own OutOfDomain
text), and non-finite input is refused with the input's text."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import (GeneralOperator, MassKOperator, mass_lumped_evolve, phi_action, phi_action_batched,
                      symmetric_op_expmv_frechet)
from sparse_reference import raises, spd
from sparse_reference import symmetric_op as op_from
from scale_checks import (POWERS_OF_TWO, SCALES, assert_non_finite_input_refused, assert_scaled_exactly,
                          assert_scaled_to_rounding, log_space_action, log_space_frechet)

N = 24
RNG = np.random.default_rng(11)
V = RNG.standard_normal((N, 2))
DJ = RNG.standard_normal((N, 2))

# Entries of size 1e12 (t = 1e-12 keeps t * rho moderate): A v overflows for data of 1e300, so
# an engine that works on the data as they come refuses results that are doubles.
STIFF = spd(N, 3) * 1e12
T_STIFF = 3e-13
STIFF_OP = op_from(STIFF)
MASS = np.diag(np.linspace(1.0, 2.0, N)) + 0.2 * (np.eye(N, k=1) + np.eye(N, k=-1))
MASS_OP = MassKOperator.from_k_and_mass(STIFF_OP, MASS.ravel())
# Masses of 1e20: D^1/2 v leaves the double range for data of 1e300.
HEAVY_MASSES = np.linspace(1.0, 3.0, N) * 1e20
GENERAL = sp.csr_matrix(STIFF + sp.diags([0.3e12 * np.ones(N - 1)], [1]))
GENERAL_OP = GeneralOperator.from_csr(N, list(GENERAL.indptr), list(GENERAL.indices), list(GENERAL.data))

PATHS = {
    **{f"SymmetricOperator-{p}": (lambda v, p=p: STIFF_OP.evolve_batched(T_STIFF, v, path=p))
       for p in ("chebyshev", "lanczos", "implicit")},
    **{f"MassKOperator-{p}": (lambda v, p=p: MASS_OP.evolve(T_STIFF, np.ascontiguousarray(v[:, 0]), path=p))
       for p in ("chebyshev", "lanczos", "implicit")},
    **{f"mass_lumped_evolve-{p}": (lambda v, p=p: mass_lumped_evolve(STIFF_OP, HEAVY_MASSES, 1e8, v, path=p))
       for p in ("chebyshev", "lanczos", "implicit")},
    "GeneralOperator": lambda v: GENERAL_OP.evolve_batched(T_STIFF, v),
    **{f"phi_action-{k}": (lambda v, k=k: phi_action(STIFF_OP, k, T_STIFF, np.ascontiguousarray(v[:, 0])))
       for k in range(4)},
    "phi_action_batched": lambda v: phi_action_batched(STIFF_OP, 3, -T_STIFF, np.ascontiguousarray(v[:, 1])),
    # dj of 1e13 makes the gradient (of size t |dj| |v|) about 1, so that s = 1e-300 leaves it normal.
    "symmetric_op_expmv_frechet": lambda v: symmetric_op_expmv_frechet(STIFF_OP, v, 1e13 * DJ, t=T_STIFF,
                                                                       entries=[(0, 1), (3, 3), (5, 9)]),
}


@pytest.mark.parametrize("s", SCALES)
@pytest.mark.parametrize("path", list(PATHS))
def test_scaled_data_give_scaled_results(path, s):
    # The engines run on data brought to unit size by a power of two, so the only difference
    # is the rounding of s * v (1e-16 relative), carried through a well-conditioned map.
    assert_scaled_to_rounding(PATHS[path], V, s)


@pytest.mark.parametrize("s", POWERS_OF_TWO)
@pytest.mark.parametrize("path", [p for p in PATHS if not p.startswith("phi_action")])
def test_power_of_two_scales_change_no_bit(path, s):
    # The engines bring the data to the same unit-size vector for v and for s v, so the results
    # differ by the exact factor s.  (The phi actions choose their Taylor degree from max |v|
    # itself, so there a scale may change the rounding.)
    assert_scaled_exactly(PATHS[path], V, s)


# A = [[0, 1], [1, 0]] has the eigenvalue -1 on [1, -1]: exp(-tA) grows that mode by e^t.
SWAP = op_from(np.array([[0.0, 1.0], [1.0, 0.0]]))
GROWING = np.array([[1.0], [-1.0]])


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_a_growing_mode_grows_until_its_result_leaves_the_double_range(path):
    # Implicit: (I + uA)^-n [1, -1] = (1 - u)^-n [1, -1] exactly in exact arithmetic; the other
    # paths approximate e^t.  The result passes 1e154, where squared norms of the data overflow.
    n_steps = 1000
    expected = (1.0 - 400.0 / n_steps) ** -n_steps if path == "implicit" else np.exp(400.0)
    got = SWAP.evolve_batched(400.0, GROWING, path=path, n_steps=n_steps)
    np.testing.assert_allclose(got, expected * GROWING, rtol=1e-9)
    given = GROWING.copy()
    raises("NanInf", "the result is not finite (overflow from finite input): inf", SWAP.evolve_batched, 800.0, given,
           path=path, n_steps=n_steps)
    np.testing.assert_array_equal(given, GROWING)


@pytest.mark.parametrize("path", ["chebyshev", "lanczos", "implicit"])
def test_results_beyond_the_double_range_are_refused_by_every_mass_system(path):
    # M = I and D = 1 leave exp(-tA) of the swap operator: e^800 [1, -1] is not a double.
    v = np.array([1.0, -1.0])
    raises("NanInf", "the result is not finite (overflow from finite input): inf",
           MassKOperator.from_k_and_mass(SWAP, np.eye(2).ravel()).evolve, 800.0, v, path=path, n_steps=1000)
    raises("NanInf", "the result is not finite (overflow from finite input): inf",
           mass_lumped_evolve, SWAP, np.ones(2), 800.0, v[:, None], path=path, n_steps=1000)


def test_general_operator_keeps_its_own_overflow_text():
    # e^{-t A} of A = [[-1000]] at t = 1: e^1000 from data of 1 and of 1e-300 (e^1000 * 1e-300
    # = 2e134 is a double and is returned).
    growth = GeneralOperator.from_csr(1, [0, 1], [0], [-1000.0])
    raises("OutOfDomain", "the result of e^(-t A) overflows: t is too long for an operator of norm bound 1000",
           growth.evolve_batched, 1.0, np.ones((1, 1)))
    np.testing.assert_allclose(growth.evolve_batched(1.0, np.full((1, 1), 1e-300)),
                               [[np.exp(1000.0 + np.log(1e-300))]], rtol=1e-11)


def test_a_gradient_beyond_the_double_range_is_refused():
    # dJ/dA_ij is bilinear in u0 and dj: 1e200 * 1e200 is not a double.
    op = op_from(spd(6, 4))
    u0 = np.full((6, 1), 1e200)
    raises("NanInf", "the result is not finite (overflow from finite input): -inf", symmetric_op_expmv_frechet,
           op, u0, u0, t=0.5, entries=[(0, 0)])


NON_FINITE = {
    **{f"SymmetricOperator-{p}": (lambda v, p=p: STIFF_OP.evolve_batched(T_STIFF, v, path=p))
       for p in ("chebyshev", "lanczos", "implicit")},
    **{f"MassKOperator-{p}": (lambda v, p=p: MASS_OP.evolve(T_STIFF, np.ascontiguousarray(v[:, 0]), path=p))
       for p in ("chebyshev", "lanczos", "implicit")},
    "mass_lumped_evolve-implicit": lambda v: mass_lumped_evolve(STIFF_OP, HEAVY_MASSES, 1e8, v, path="implicit"),
    "GeneralOperator": lambda v: GENERAL_OP.evolve_batched(T_STIFF, v),
    "symmetric_op_expmv_frechet": lambda v: symmetric_op_expmv_frechet(STIFF_OP, v, DJ, t=T_STIFF, entries=[(0, 1)]),
}


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("path", list(NON_FINITE))
def test_non_finite_input_is_refused_as_input(path, bad):
    # Not as a convergence failure (implicit) or as an overflow (GeneralOperator).  The value
    # shown is the first non-finite one met: the input's, or one the input carried into a result.
    assert_non_finite_input_refused(NON_FINITE[path], V, bad)


# ---- results that are doubles where the unit-size result is not --------------------------
# tridiag(-1, 2.05, -1) on 16 nodes: its slowest mode decays at 0.084 (0.064 for the congruence
# with the masses 0.5 .. 2), so at t = 12000 the result of unit data lies near 1e-438 (1e-335
# with those masses), below the doubles, while data of 1e150 and 1e300 have results that are
# doubles.  With lambda_min / rho = 0.02 a Chebyshev sub-step (tau_s rho <= 400) shrinks the
# slowest mode by a factor no smaller than e^-8.3, so the error it adds (tol / s of its input)
# stays small against the decayed result.
CHAIN = sp.diags([-np.ones(15), 2.05 * np.ones(16), -np.ones(15)], [-1, 0, 1]).tocsr()
CHAIN_OP = op_from(CHAIN)
LOW = np.random.default_rng(4).uniform(0.5, 1.5, (16, 2))
SPREAD = np.linspace(0.5, 2.0, 16)
# Backward Euler decays slower: 3400 steps to t = 13600 leave (1 + 4 lambda)^-3400 of 1e-428
# (1e-338 with the masses).
LONG = {"chebyshev": (12000.0, 100), "lanczos": (12000.0, 100), "implicit": (13600.0, 3400)}
# Measured against the references below: Chebyshev 4.1e-10 (tol 1e-10), Lanczos 8.9e-12,
# implicit 1.2e-12 relative.
LONG_RTOL = {"chebyshev": 2e-9, "lanczos": 1e-10, "implicit": 1e-11}


def lumped_reference(masses, t, v, s, path, n_steps):
    """s exp(-t D^-1 K) v (or s (I + (t/n) D^-1 K)^-n v) = D^-1/2 s f(A) D^1/2 v, A = D^-1/2 K D^-1/2;
    D^1/2 and D^-1/2 taken relative to the largest mass, whose scale cancels."""
    d = np.sqrt(masses)
    r = d / d.max()
    if path == "implicit":
        def log_f(lam):
            return np.log(s) - n_steps * np.log1p(t / n_steps * lam)
    else:
        def log_f(lam):
            return np.log(s) - t * lam
    return log_space_action(CHAIN.toarray() / np.outer(d, d), r[:, None] * v, log_f) / r[:, None]


@pytest.mark.parametrize("s", SCALES[:1] + [1.0] + SCALES[2:])
@pytest.mark.parametrize("path", list(LONG))
def test_lumped_results_below_the_unit_doubles_are_kept(path, s):
    # Unit masses give exactly SymmetricOperator's numbers (the same sub-steps, and the power
    # multiplied out once); masses 0.5 .. 2 the dense reference: exact zeros for s = 1e-300
    # and 1, where the result is below the doubles too.
    t, n_steps = LONG[path]
    unit = mass_lumped_evolve(CHAIN_OP, np.ones(16), t, s * LOW, path=path, n_steps=n_steps)
    np.testing.assert_array_equal(unit, CHAIN_OP.evolve_batched(t, s * LOW, path=path, n_steps=n_steps))
    assert np.all(unit != 0.0) if s > 1.0 else np.all(unit == 0.0)
    got = mass_lumped_evolve(CHAIN_OP, SPREAD, t, s * LOW, path=path, n_steps=n_steps)
    want = lumped_reference(SPREAD, t, LOW, s, path, n_steps)
    assert np.all(want != 0.0) if s > 1.0 else np.all(want == 0.0)
    np.testing.assert_allclose(got, want, rtol=LONG_RTOL[path], atol=0.0)


@pytest.mark.parametrize("path", list(LONG))
def test_light_masses_raise_a_result_from_below_the_doubles(path):
    # Masses of 1e-300 (D^-1 K = 1e300 D0^-1 K, at times 1e-300 as long): the congruence evolves
    # D^1/2 v of about 1e-150 s = 1e-15 to about 1e-350, 2^-64 below the smallest subnormal,
    # and the division by D^1/2 brings it back to 1e-200: the sub-steps must not end with zeros
    # there.
    t, n_steps = LONG[path]
    light = 1e-300 * SPREAD
    got = mass_lumped_evolve(CHAIN_OP, light, 1e-300 * t, 1e135 * LOW, path=path, n_steps=n_steps)
    want = lumped_reference(light, 1e-300 * t, LOW, 1e135, path, n_steps)
    assert np.all(np.abs(want) > 1e-210)
    np.testing.assert_allclose(got, want, rtol=LONG_RTOL[path], atol=0.0)


ENTRIES = [(0, 1), (3, 3), (5, 9)]


def entry_derivatives(n, entries):
    out = []
    for i, j in entries:
        e = np.zeros((n, n))
        e[i, j] = e[j, i] = 1.0
        out.append(e)
    return out


@pytest.mark.parametrize("scaled", ["u0", "dj"])
@pytest.mark.parametrize("s", SCALES[:1] + [1.0] + SCALES[2:])
def test_frechet_gradients_below_the_unit_doubles_are_kept(s, scaled):
    # At t = 12000 the products y1 y2 of the unit-size exponentials lie near 1e-335: the gradient
    # for s = 1e150 and 1e300 is a double only with the powers multiplied out once.  Measured
    # 2.9e-9 relative (the Chebyshev actions at tol 1e-12 and the quadrature on 38 panels).
    t = 12000.0
    u0, dj = (s * LOW, LOW[::-1]) if scaled == "u0" else (LOW, s * LOW[::-1])
    got = symmetric_op_expmv_frechet(CHAIN_OP, u0, dj, t=t, entries=ENTRIES)
    want = log_space_frechet(CHAIN.toarray(), LOW, LOW[::-1], t, entry_derivatives(16, ENTRIES), np.log(s))
    assert np.all(want != 0.0) if s > 1.0 else np.all(want == 0.0)
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=0.0)


@pytest.mark.parametrize("t", [5e-324, 1e-320, 1e-310])
def test_frechet_gradient_at_a_subnormal_time(t):
    # dJ/dtheta = -t sum_c <dj_c, E u0_c> (1 + O(t rho)): a double for data of 1e300 and 1e10,
    # though every quadrature weight times t alone is subnormal or zero (measured 7e-16).
    u0, dj = 1e300 * LOW, 1e10 * LOW[::-1]
    got = symmetric_op_expmv_frechet(CHAIN_OP, u0, dj, t=t, entries=ENTRIES)
    want = [-(t * 1e300) * 1e10 * np.sum(LOW[::-1] * (e @ LOW)) for e in entry_derivatives(16, ENTRIES)]
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=0.0)
