"""phi_action and phi_action_batched: phi_k(tau A) v for A = -L against dense augmented-matrix
exponentials, the recurrence between the indices, exact identities, and the argument checks."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorvane import phi_action, phi_action_batched
from sparse_reference import inv_factorial, neumann_laplacian_1d, phi_reference, raises, spd, symmetric_op

N = 40
L = spd(N, 11, density=0.2, weights=(0.5, 3.0), shift=1.0)  # lambda_max_bound() about 75
OP = symmetric_op(L)
V = np.random.default_rng(12).standard_normal(N)
LD = L.toarray()


def rel(a, b):
    return np.linalg.norm(a - b) / np.linalg.norm(b)


# Steps on both sides of 0; |tau| * lambda_max_bound() runs from 1.5 to about 110, so several
# sub-steps are taken at the larger ones, and a negative tau makes exp(|tau| L) grow.  The dense
# reference itself is accurate to about 1e-12 relative at the largest growth.
@pytest.mark.parametrize("tau", [0.02, 0.3, 1.5, -0.02, -0.3], ids=lambda t: f"tau={t}")
@pytest.mark.parametrize("k", [0, 1, 2, 3])
def test_matches_the_augmented_matrix_exponential(k, tau):
    assert rel(phi_action(OP, k, tau, V), phi_reference(LD, k, tau, V)) < 1e-10


def test_negative_step_has_full_accuracy():
    # rho_bar = 40 and tau = -0.5: a norm estimate with the signed step would choose a single
    # first-order term and return a result off by 100 %.
    l = sp.diags(np.linspace(0.0, 20.0, 30)) + 10.0 * sp.eye(30)
    op = symmetric_op(l)
    v = np.cos(np.arange(30.0))
    for k in range(4):
        assert rel(phi_action(op, k, -0.5, v), phi_reference(l.toarray(), k, -0.5, v)) < 1e-12


@pytest.mark.parametrize("k", [0, 1, 2, 3])
def test_large_vectors_cost_and_round_like_small_ones(k):
    # max|v| in (0.5, 1]: multiplying v by 2^20 must multiply the result by exactly 2^20, which holds
    # when the large vector is computed as the small one (same Taylor choice); and a vector of size
    # 1e6 keeps the full accuracy.
    v = V / np.max(np.abs(V))
    assert np.array_equal(phi_action(OP, k, 0.4, v * 2.0**20), phi_action(OP, k, 0.4, v) * 2.0**20)
    big = 1e6 * V
    assert rel(phi_action(OP, k, 0.4, big), phi_reference(LD, k, 0.4, big)) < 1e-10
    assert rel(phi_action(OP, k, -0.1, big), phi_reference(LD, k, -0.1, big)) < 1e-10


@pytest.mark.parametrize("tau", [0.25, -0.1])
@pytest.mark.parametrize("k", [0, 1, 2])
def test_recurrence_between_indices(k, tau):
    # phi_k(Z) v = Z phi_{k+1}(Z) v + v / k!, Z = tau A.
    lhs = phi_action(OP, k, tau, V)
    rhs = (-tau * LD) @ phi_action(OP, k + 1, tau, V) + V * inv_factorial(k)
    assert rel(lhs, rhs) < 1e-12


@pytest.mark.parametrize("k", [0, 1, 2, 3])
def test_exact_cases(k):
    # tau = 0 gives v / k! up to the rounding of the series' sum.
    np.testing.assert_allclose(phi_action(OP, k, 0.0, V), V * inv_factorial(k), rtol=4e-16, atol=0)
    # The zero vector stays zero.
    assert np.array_equal(phi_action(OP, k, 0.7, np.zeros(N)), np.zeros(N))
    # A matrix that annihilates constants: phi_k(tau A) 1 = 1 / k! for every tau.
    lap = symmetric_op(neumann_laplacian_1d(25, 0.01))
    for tau in (0.1, 3.0, -0.05):
        np.testing.assert_allclose(phi_action(lap, k, tau, np.ones(25)), np.full(25, inv_factorial(k)), rtol=1e-13)


@pytest.mark.parametrize("tau", [0.3, -0.2, 0.0])
def test_batched_rows_equal_single_actions_bit_for_bit(tau):
    for p in range(4):
        rows = phi_action_batched(OP, p, tau, V)
        assert rows.shape == (p + 1, N) and rows.flags.c_contiguous and rows.dtype == np.float64
        for k in range(p + 1):
            assert np.array_equal(rows[k], phi_action(OP, k, tau, V)), (p, k)


def test_nan_entries_propagate_and_infinite_entries_are_refused():
    v = V.copy()
    v[3] = np.nan
    out = phi_action(OP, 1, 0.2, v)
    assert np.isnan(out[3])
    assert np.isnan(phi_action_batched(OP, 3, 0.2, v)).any()
    # An infinite entry is invalid input, named as such before any work.
    for value, shown in [(np.inf, "inf"), (-np.inf, "-inf")]:
        v[3] = value
        raises("NanInf", "v contains an infinite value: " + shown, phi_action, OP, 0, 0.2, v)
        raises("NanInf", "v contains an infinite value: " + shown, phi_action_batched, OP, 2, 0.2, v)
        # Before any work: a step beyond the Taylor table is not looked at.
        raises("NanInf", "v contains an infinite value: " + shown, phi_action, OP, 1, 1e12, v)
    # A step far beyond the table is refused instead of summing a meaningless series.
    table = "expmv step too large for the Taylor table: norm_bound*tau must be <= 3.54*4294967295"
    raises("OutOfDomain", table, phi_action, OP, 0, 1e12, V)


def test_overflow_of_a_finite_vector_is_reported():
    # exp(1000) does not fit in a double.
    op = symmetric_op(sp.diags([1000.0]))
    raises("NanInf", "the result is not finite (overflow from finite input): inf", phi_action, op, 0, -1.0, np.ones(1))
    raises("NanInf", "the result is not finite "
                     "(overflow from finite input): inf", phi_action_batched, op, 1, -1.0, np.ones(1))


def test_empty_operator():
    empty = symmetric_op(sp.csr_matrix((0, 0)))
    assert phi_action(empty, 2, 0.5, np.zeros(0)).shape == (0,)
    assert phi_action_batched(empty, 3, 0.5, np.zeros(0)).shape == (4, 0)


FIVE = symmetric_op(spd(5, 3))
CHECKS = [
    # (call, kind, message), each failing at the first check in the order index, tau, contiguity, length.
    (lambda: phi_action(FIVE, 4, np.nan, np.ones(3)), "OutOfDomain", "k = 4; it must be in 0 .. 3"),
    (lambda: phi_action_batched(FIVE, 4, 0.1, np.ones(5)), "OutOfDomain", "p = 4; it must be in 0 .. 3"),
    (lambda: phi_action(FIVE, 0, np.nan, np.ones(3)), "OutOfDomain", "tau must be finite"),
    (lambda: phi_action_batched(FIVE, 0, np.inf, np.ones(5)), "OutOfDomain", "tau must be finite"),
    (lambda: phi_action(FIVE, 0, -np.inf, np.ones(5)), "OutOfDomain", "tau must be finite"),
    (lambda: phi_action(FIVE, 1, 0.1, np.ones(10)[::2]), "GridMismatch", "v must be contiguous"),
    (lambda: phi_action(FIVE, 1, 0.1, np.ones(0)), "GridMismatch", "v has 0 values; the operator has N = 5 rows"),
    (lambda: phi_action_batched(FIVE, 1, 0.1, np.ones(6)), "GridMismatch", "v has 6 values; the operator has N = 5 rows"),
]


@pytest.mark.parametrize("call, kind, message", CHECKS, ids=[c[2] for c in CHECKS])
def test_checks_in_order(call, kind, message):
    raises(kind, message, call)


@pytest.mark.parametrize("fn", [phi_action, phi_action_batched])
def test_argument_conversion_errors(fn):
    with pytest.raises(TypeError, match="argument 'op'"):
        fn(spd(5, 3), 0, 0.1, np.ones(5))
    with pytest.raises(TypeError, match="argument 'v'"):
        fn(FIVE, 0, 0.1, np.ones((5, 1)))
    with pytest.raises(TypeError, match="argument 'v'"):
        fn(FIVE, 0, 0.1, np.ones(5, dtype=np.float32))
    with pytest.raises(TypeError, match="argument 'tau'"):
        fn(FIVE, 0, "0.1", np.ones(5))
    with pytest.raises(OverflowError):
        fn(FIVE, -1, 0.1, np.ones(5))
