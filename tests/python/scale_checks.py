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
