"""Grids whose spacing the node coordinates do not resolve.

The 1-D classes below sample at absolute positions, (x - xmin)/h with x = x_i + s, so a
spacing of a few ulps of the coordinates misplaces every sample by a large part of a
cell.  On such grids their steps grew without bound and still reported success (|u0|
<= 0.64 to 5.6e27 in 100 steps on [1e300, 1e300 (1 + 1e-15)]).  Those grids are refused
at construction; a grid just above the resolution threshold (spacing 2**20 ulps of the
coordinates) is accepted and its steps stay bounded by the initial values.
"""

import numpy as np
import pytest

import quorvane as qv

ABSOLUTE_POSITION_CLASSES = ["DriftReaction4th1D", "DriftReaction1D", "Shift1D", "Strang1D", "TruncatedExp1D",
                             "Robin1D"]
U0 = np.random.default_rng(0).standard_normal(5)
REFUSED = "[GridMismatch] grid spacing must exceed 2^20 ulps of the node coordinates"


def ulps(a, k):
    """A spacing of k ulps of a."""
    return k * np.spacing(a)


# (xmin, xmax) of 5-node grids: the reported reproducers, from 1.4 to 88 ulps of spacing.
UNRESOLVED = {
    "1e300": (1e300, 1e300 * (1 + 1e-15)),
    "88_ulps": (1.3, 1.3 + 4 * ulps(1.3, 2**6 * 1.37)),
    "5.5_ulps": (1.3, 1.3 + 4 * ulps(1.3, 5.5)),
    "2.7_ulps": (1.3, 1.3 + 4 * ulps(1.3, 2.7)),
    "just_below": (1.3, 1.3 + 4 * ulps(1.3, 2**20)),
}


@pytest.mark.parametrize("name", ABSOLUTE_POSITION_CLASSES)
@pytest.mark.parametrize("grid", UNRESOLVED.values(), ids=UNRESOLVED.keys())
def test_unresolved_grid_is_refused_at_construction(name, grid):
    with pytest.raises(qv.QuorvaneError) as e:
        getattr(qv, name)(*grid, 5, U0)
    assert e.value.kind == "GridMismatch"
    assert str(e.value) == REFUSED


@pytest.mark.parametrize("name", ABSOLUTE_POSITION_CLASSES)
@pytest.mark.parametrize("factor", [1.01, 4.0])
def test_grid_just_above_the_threshold_stays_bounded(name, factor):
    # Steps whose samples move about one cell (tau = 0.45 h**2): the regime in which the
    # unresolved grids above grew by 12x to 1e19.  t is 28 diffusion times of the
    # interval (a = 1/2, length 4h), so the reflecting heat flow has relaxed to the
    # mean it keeps, the trapezoid mean of u0 (slowest mode exp(-139)).  The pure drift
    # (DriftReaction1D, b = 1/2) moves by 1e-7 of a cell and keeps its values.
    a = 1.3
    h = ulps(a, 2**20 * factor)
    s = getattr(qv, name)(a, a + 4 * h, 5, U0)
    s.evolve(1000 * 0.45 * h * h, 1000)
    v = np.asarray(s.values())
    assert np.abs(v).max() <= np.abs(U0).max() * (1 + 1e-12)
    if name != "DriftReaction1D":
        trapezoid_mean = (U0[0] / 2 + U0[1:4].sum() + U0[4] / 2) / 4
        np.testing.assert_allclose(v, trapezoid_mean, rtol=1e-4)


@pytest.mark.parametrize("name", ABSOLUTE_POSITION_CLASSES)
def test_large_coordinates_just_above_the_threshold_stay_put(name):
    # The 1e300 reproducer with its spacing raised just past the threshold (the larger
    # end's ulp counts: 1e300 + 4h lies in the same binade here).  The samples move by
    # 0.2, far below ulp(1e300), so the exact flow leaves u0 as it is; what remains is
    # the misplacement of the nodes themselves, at most 2**-21 of a cell per sample:
    # over 100 steps of slopes of a few units, a drift of order 100 * 2**-21 * 4 = 2e-4
    # (on the unresolved grid the same run reached 5.6e27).
    a = 1e300
    h = ulps(a, 2**20 * 1.01)
    assert np.spacing(a + 4 * h) == np.spacing(a)
    s = getattr(qv, name)(a, a + 4 * h, 5, U0)
    s.evolve(1.0, 100)
    np.testing.assert_allclose(np.asarray(s.values()), U0, rtol=0, atol=1e-3)
