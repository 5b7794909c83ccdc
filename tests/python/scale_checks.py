"""Checks that a linear map is linear at every scale, shared by the scale tests of the graph
solvers, the Magnus maps and the sparse-operator exponentials: `evolve` (data -> result) runs on
the data and on s times the data.  Each test says why its maps meet the bounds."""
import numpy as np
import pytest

from quorvane import QuorvaneError

# Scales from 1e-300 to 1e300, and powers of two far from 1.
SCALES = [1e-300, 1e-150, 1e150, 1e300]
POWERS_OF_TWO = [2.0 ** -900, 2.0 ** 900]

NON_FINITE_INPUT = r"^\[NanInf\] all values must be finite \(no NaN/Inf\): (NaN|-?inf)$"


def assert_scaled_to_rounding(evolve, data, s):
    """evolve(s * data) is finite and s * evolve(data) within 1e-12 of its norm."""
    base = evolve(data)
    scaled = evolve(s * data)
    assert np.all(np.isfinite(scaled)), f"non-finite result for s = {s}"
    gap = np.linalg.norm(scaled / s - base)
    assert gap <= 1e-12 * np.linalg.norm(base), f"|evolve(s data)/s - evolve(data)| = {gap} for s = {s}"


def assert_scaled_exactly(evolve, data, s):
    """evolve(s * data) is s * evolve(data) bit for bit."""
    np.testing.assert_array_equal(evolve(s * data), s * evolve(data))


def assert_non_finite_input_refused(evolve, data, bad):
    """data with `bad` (NaN or an infinity) at [5, 0] is refused as non-finite input."""
    given = data.copy()
    given[5, 0] = bad
    with pytest.raises(QuorvaneError, match=NON_FINITE_INPUT):
        evolve(given)


# ---- references beyond the double range --------------------------------------------------
# Where the data's scale s is a double, the result s * f(A) v is one, but the unit-size result
# f(A) v is not (it lies below the doubles): the references below form each eigencomponent's
# logarithm first, log s + log f(lambda), so that only the final factor is exponentiated.

def log_space_action(a, v, log_f):
    """Q diag(exp(log_f(lam))) Q^T v for the symmetric a = Q diag(lam) Q^T (v of shape (n, C)).
    log_f(lam) includes the log of the data's scale, e.g. log(s) - t lam for s exp(-tA) v."""
    lam, q = np.linalg.eigh(a)
    return q @ (np.exp(log_f(lam))[:, None] * (q.T @ v))


def log_space_frechet(a, u0, dj, t, derivatives, log_scale):
    """-t sum_c int_0^1 <exp(-(1-s)tA) dj_c, E exp(-stA) u0_c> ds times e^log_scale for each E in
    `derivatives`, A = a symmetric.  In A's eigenbasis the integral of e^{-(1-s) t la - s t lb}
    is e^{-t min(la, lb)} (1 - e^{-t |la - lb|}) / (t |la - lb|), whose logarithm is formed before
    the scale joins it."""
    lam, q = np.linalg.eigh(a)
    la, lb = lam[:, None], lam[None, :]
    gap = t * np.abs(la - lb)
    mean = -np.expm1(-gap) / np.where(gap > 0.0, gap, 1.0)
    mean[gap == 0.0] = 1.0
    phi = np.exp(log_scale - t * np.minimum(la, lb) + np.log(mean))
    qu, qd = q.T @ u0, q.T @ dj
    return np.array([-t * np.einsum("ac,ab,bc->", qd, (q.T @ e @ q) * phi, qu) for e in derivatives])
