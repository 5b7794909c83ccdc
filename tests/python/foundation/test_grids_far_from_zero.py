"""Grids far from 0 step as the same grid shifted to 0.

Every step samples its state at displacements from its own nodes, and forms those positions
from the nodes' distance to xmin (i*h) rather than from their coordinates, whose rounding far
from 0 is a sizeable part of a cell (or several cells when the spacing spans a few units in the
last place).  So a grid [a, b] gives the results of [0, b - a] bit for bit: b - a is exact for
every grid below, and the two have the same spacing.  Coefficients given as arrays are read at
the node coordinates, which every table recognises as its nodes.
"""

import numpy as np
import pytest

import quorvane as qv

RNG = np.random.default_rng(7)


def rough(n):
    """Seeded data with every frequency, so that no sample weight goes unused."""
    return RNG.standard_normal(n)


def shifted(lo, hi):
    """The same grid with xmin at 0 (hi - lo is exact for the grids here)."""
    return 0.0, hi - lo


def state(cls, **kw):
    """A 1-D state class run for 4 steps of size 0.3 h^2 (the samples move about one cell)."""
    def run(lo, hi, n, u0):
        h = (hi - lo) / (n - 1)
        s = getattr(qv, cls)(lo, hi, n, u0, **{k: v(h) for k, v in kw.items()})
        s.evolve(4 * 0.3 * h * h, 4)
        return np.asarray(s.values())
    return run


def zeta8(lo, hi, n, u0, steps=4):
    """Heat1DZeta8 for `steps` steps of 4 h^2 (2 sqrt(tau)/h = 4, inside the step band it
    refuses to leave), sampling through the Chebyshev interpolant of its base steps."""
    h = (hi - lo) / (n - 1)
    s = qv.Heat1DZeta8(lo, hi, n, u0)
    s.evolve(steps * 4 * h * h, steps)
    return np.asarray(s.values())


def drift(h):
    # moves the characteristic foot by 0.6 of a cell in a step of 0.3 h^2
    return 2.0 / h


ONE_D = {
    "Heat1D": state("Heat1D"),
    "Heat1D4th": state("Heat1D4th"),
    "Heat1D6th": state("Heat1D6th"),
    "Heat1DZeta4": state("Heat1DZeta4"),
    "Reflected1D": state("Reflected1D"),
    "Killing2nd1D": state("Killing2nd1D", kappa=lambda h: 0.3),
    "DirichletHeat2nd1D": state("DirichletHeat2nd1D"),
    "DiffusionExpmv1D": state("DiffusionExpmv1D"),
    "MatrixDiffusion1D": lambda lo, hi, n, u0: state("MatrixDiffusion1D", c_coupling=lambda h: 0.5)(
        lo, hi, n, np.repeat(u0, 2)),
    "Resolvent1D": lambda lo, hi, n, u0: np.asarray(qv.Resolvent1D(lo, hi, n).eval(2.0, u0)),
    "ResolventJumpV8": lambda lo, hi, n, u0: np.asarray(qv.ResolventJumpV8(lo, hi, n, 8).jump(
        0.3 * ((hi - lo) / (n - 1)) ** 2, u0)),
    # the classes that sample at displaced positions
    "Robin1D": state("Robin1D", alpha=lambda h: 0.7),
    "TruncatedExp1D": state("TruncatedExp1D"),
    "TruncatedExp4th1D": state("TruncatedExp4th1D"),
    "Strang1D": state("Strang1D", b=drift),
    "DriftReaction1D": state("DriftReaction1D", b=drift, c=lambda h: -0.4),
    "DriftReaction4th1D": state("DriftReaction4th1D"),
    "Shift1D": state("Shift1D", b=drift, c=lambda h: -0.4),
}

# (xmin, xmax, n): grids whose spacing is a few million ulps of their coordinates.
FAR_GRIDS = {
    "1e8+100": (1e8, 1e8 + 100, 10001),
    "1e5+1": (1e5, 1e5 + 1, 100001),
    "2^30+1": (2.0**30, 2.0**30 + 1, 11),
    "2^24+1": (2.0**24, 2.0**24 + 1, 101),
}


@pytest.mark.parametrize("grid", FAR_GRIDS.values(), ids=FAR_GRIDS.keys())
@pytest.mark.parametrize("name", ONE_D)
def test_one_d_classes_on_a_far_grid_give_the_shifted_grids_results(name, grid):
    lo, hi, n = grid
    u0 = rough(n)
    far = ONE_D[name](lo, hi, n, u0)
    assert np.all(np.isfinite(far))
    np.testing.assert_array_equal(far, ONE_D[name](*shifted(lo, hi), n, u0))


def test_a_time_axis_in_seconds_from_the_epoch():
    # One day at 0.1 s around 1.7e9 s: spacing 0.1, ulp of the coordinates 2.4e-7.
    lo, hi, n = 1.7e9, 1.7e9 + 86400, 864001
    u0 = rough(n)
    runs = [qv.Heat1D(a, b, n, u0) for a, b in [(lo, hi), shifted(lo, hi)]]
    for s in runs:
        s.evolve(0.05, 5)
    np.testing.assert_array_equal(runs[0].values(), runs[1].values())


# Grids whose spacing spans 1.4 to 88 ulps of their coordinates, on which a sample located from
# its coordinate would be up to several cells off and the steps would grow without bound (to
# 5.6e27 from data of size 0.64): (xmin, number of ulps from xmin to xmax, nodes).
FEW_ULPS = {
    "1.4ulps@1.3": (1.3, 7, 6),
    "2.75ulps@1.3": (1.3, 11, 5),
    "5.5ulps@1.3": (1.3, 22, 5),
    "88ulps@1.3": (1.3, 352, 5),
}
SAMPLING = ["Robin1D", "TruncatedExp1D", "TruncatedExp4th1D", "Strang1D", "DriftReaction1D",
            "DriftReaction4th1D", "Shift1D"]


def few_ulps_grid(lo, k):
    return lo, lo + k * np.spacing(lo)


@pytest.mark.parametrize("grid", FEW_ULPS.values(), ids=FEW_ULPS.keys())
@pytest.mark.parametrize("name", SAMPLING)
def test_a_spacing_of_a_few_ulps_steps_like_its_shift(name, grid):
    lo, hi = few_ulps_grid(*grid[:2])
    n = grid[2]
    u0 = rough(n)
    h = (hi - lo) / (n - 1)
    runs = []
    for a, b in [(lo, hi), shifted(lo, hi)]:
        s = getattr(qv, name)(a, b, n, u0)
        # samples moving about one cell per step, for 12 or more diffusion times of the
        # interval (its length squared over the diffusion coefficient)
        s.evolve(1000 * 0.3 * h * h, 1000)
        runs.append(np.asarray(s.values()))
    np.testing.assert_array_equal(runs[0], runs[1])
    assert np.abs(runs[0]).max() <= np.abs(u0).max() * (1 + 1e-12)
    if name != "DriftReaction1D":
        # The reflecting heat flow (a = 1/2 or 1) has relaxed to the mean it keeps, the
        # trapezoid mean of u0 (its slowest mode decays by exp(-59) or more); Robin's ends
        # let mass out, but the profile is flat all the same.
        if name == "Robin1D":
            assert np.ptp(runs[0]) <= 1e-4 * np.abs(u0).max()
        else:
            trapezoid_mean = (u0[0] / 2 + u0[1:-1].sum() + u0[-1] / 2) / (n - 1)
            np.testing.assert_allclose(runs[0], trapezoid_mean, rtol=1e-4)


# Heat1DZeta8 samples its base steps through the Chebyshev interpolant of the state, whose
# points lie between the nodes; placed from the coordinates they moved by 1.9e-7 of a cell on
# [2^24, 2^24 + 1] (results 3.3e-8 of their largest value off the shifted grid's after 4 steps)
# and by several cells on a spacing of 16 ulps (3.4e-3).  Its data come from a generator of
# their own, so that the draws of the tests above stay as they are.
ZETA8_RNG = np.random.default_rng(8)


@pytest.mark.parametrize("grid", FAR_GRIDS.values(), ids=FAR_GRIDS.keys())
def test_chebyshev_sampling_on_a_far_grid_gives_the_shifted_grids_results(grid):
    lo, hi, n = grid
    u0 = ZETA8_RNG.standard_normal(n)
    # one step on the longest grid: 27 base steps of 5 samples per node, each a sum over 65
    # Chebyshev points
    steps = 1 if n > 20000 else 4
    far = zeta8(lo, hi, n, u0, steps)
    assert np.all(np.isfinite(far))
    np.testing.assert_array_equal(far, zeta8(*shifted(lo, hi), n, u0, steps))


@pytest.mark.parametrize("grid", list(FEW_ULPS.values()) + [(1.3, 64, 5)],
                         ids=list(FEW_ULPS.keys()) + ["16ulps@1.3"])
def test_chebyshev_sampling_on_a_spacing_of_a_few_ulps_steps_like_its_shift(grid):
    lo, hi = few_ulps_grid(*grid[:2])
    u0 = ZETA8_RNG.standard_normal(grid[2])
    far = zeta8(lo, hi, grid[2], u0, steps=40)
    assert np.all(np.isfinite(far))
    np.testing.assert_array_equal(far, zeta8(*shifted(lo, hi), grid[2], u0, steps=40))


@pytest.mark.parametrize("name", SAMPLING)
def test_a_spacing_of_two_ulps_near_the_largest_doubles(name):
    # [1e300, 1e300 (1 + 1e-15)] with 5 nodes: a spacing of 1.8 ulps.  The samples move by
    # 0.2, 1e-285 of a cell, so the exact flow keeps u0 (steps that located their samples from
    # the coordinates would reach 5.6e27).
    lo, hi, n = 1e300, 1e300 * (1 + 1e-15), 5
    u0 = 0.64 * np.tanh(rough(n))
    runs = []
    for a, b in [(lo, hi), shifted(lo, hi)]:
        s = getattr(qv, name)(a, b, n, u0)
        s.evolve(1.0, 100)
        runs.append(np.asarray(s.values()))
    np.testing.assert_array_equal(runs[0], runs[1])
    np.testing.assert_allclose(runs[0], u0, rtol=0, atol=1e-13)


def flat(a):
    return np.asarray(a).ravel(order="F")


def var_a_grid(lo, hi, nx, ny):
    ax = 1 + np.linspace(0, 1, nx)[:, None] + 0 * np.linspace(0, 1, ny)[None, :]
    ay = 1 + 0 * ax + 0.5 * np.linspace(0, 1, ny)[None, :]
    return qv.Heat2DVarA.with_grid_arrays(lo, hi, nx, lo, hi, ny, flat(ax), flat(ay))


def aniso3(lo, hi, nx, ny, nz):
    m = nx * ny * nz
    a = np.tile([1.0, 0.1, 0.0, 0.1, 1.0, 0.0, 0.0, 0.0, 1.0], m)
    return qv.AnisotropicShiftND3(nx, ny, nz, lo, hi, lo, hi, lo, hi, a, b_values=np.tile([0.3, 0.0, 0.1], m))


def with_state(s, u0, t, n_steps):
    s.set_state(u0)
    s.evolve(t, n_steps)
    return s.values()


def with_evolve(s):
    s.evolve(1e-2, 5)
    return s.values()


# Multi-dimensional classes on the box [lo, lo + 1]^D, D = 2 (21 x 17 nodes) or 3 (9 x 7 x 5):
# (dimension, run(lo, hi, shape, u0) -> result).
NX, NY = 21, 17
MULTI_D = {
    "Heat2D": (2, lambda lo, hi, s, u: qv.Heat2D(lo, hi, s[0], lo, hi, s[1]).evolve(u, 1e-3, 3)),
    "Heat3D": (3, lambda lo, hi, s, u: qv.Heat3D(lo, hi, s[0], lo, hi, s[1], lo, hi, s[2]).evolve(u, 1e-3, 3)),
    "Heat2DVarA": (2, lambda lo, hi, s, u: qv.Heat2DVarA(lo, hi, s[0], lo, hi, s[1], 1 + np.linspace(0, 1, s[0]),
                                                          np.linspace(1, 2, s[1])).evolve(u, 1e-3, 3)),
    "Heat2DVarA.with_grid_arrays": (2, lambda lo, hi, s, u: var_a_grid(lo, hi, *s).evolve(u, 1e-3, 3)),
    "Heat3DVarA": (3, lambda lo, hi, s, u: qv.Heat3DVarA(lo, hi, s[0], lo, hi, s[1], lo, hi, s[2],
                                                          np.linspace(1, 2, s[0]), np.ones(s[1]),
                                                          np.linspace(2, 1, s[2])).evolve(u, 1e-3, 3)),
    "NonSeparable2D": (2, lambda lo, hi, s, u: qv.NonSeparable2D(lo, hi, s[0], lo, hi, s[1], u, c=0.5).evolve(
        1e-3, 3)),
    "NonSeparable2DAniso": (2, lambda lo, hi, s, u: qv.NonSeparable2DAniso(
        lo, hi, s[0], lo, hi, s[1], np.linspace(-0.5, 0.5, s[0] * s[1]), u).evolve(1e-3, 3)),
    "MatrixDiffusion2D": (2, lambda lo, hi, s, u: with_evolve(qv.MatrixDiffusion2D(
        lo, hi, s[0], lo, hi, s[1], np.repeat(u, 2), c_coupling=0.3))),
    "MatrixDiffusion3D": (3, lambda lo, hi, s, u: with_evolve(qv.MatrixDiffusion3D(
        lo, hi, s[0], lo, hi, s[1], lo, hi, s[2], np.repeat(u, 2), c_coupling=0.3))),
    "AnisotropicShiftND2": (2, lambda lo, hi, s, u: with_state(qv.AnisotropicShiftND2(
        s[0], s[1], lo, hi, lo, hi, np.tile([1.0, 0.2, 0.2, 0.8], s[0] * s[1]),
        b_values=np.tile([0.3, -0.1], s[0] * s[1]), c_values=np.full(s[0] * s[1], -0.1)), u, 2e-3, 4)),
    "AnisotropicShiftND3": (3, lambda lo, hi, s, u: with_state(aniso3(lo, hi, *s), u, 2e-3, 2)),
    "ObstacleNDV8": (2, lambda lo, hi, s, u: qv.ObstacleNDV8(lo, hi, s[0], lo, hi, s[1], 0.0).apply(2e-3, u)),
    "ResolventJump2DV8": (2, lambda lo, hi, s, u: qv.ResolventJump2DV8(lo, hi, s[0], lo, hi, s[1], 8).jump(1e-2, u)),
    "ResolventJump3DV8": (3, lambda lo, hi, s, u: qv.ResolventJump3DV8(lo, hi, s[0], lo, hi, s[1], lo, hi, s[2],
                                                                        8).jump(1e-2, u)),
    # the flat torus and the Kolmogorov position axis are unchanged by a shift
    "Manifold2D torus": (2, lambda lo, hi, s, u: with_evolve(qv.Manifold2D(lo, hi, s[0], lo, hi, s[1], u))),
    "Kolmogorov (x axis)": (2, lambda lo, hi, s, u: with_evolve(qv.HypoellipticChernoffKolmogorov(
        lo, hi, s[0], -1.0, 1.0, s[1], u))),
}


@pytest.mark.parametrize("name", MULTI_D)
def test_multi_d_classes_on_a_far_box_give_the_shifted_boxs_results(name):
    dim, run = MULTI_D[name]
    shape = (NX, NY) if dim == 2 else (9, 7, 5)
    u0 = rough(int(np.prod(shape)))
    lo, hi = 2.0**24, 2.0**24 + 1
    far = np.asarray(run(lo, hi, shape, u0))
    assert np.all(np.isfinite(far))
    np.testing.assert_array_equal(far, np.asarray(run(*shifted(lo, hi), shape, u0)))


def test_smolyak_on_a_far_cube_gives_the_shifted_cubes_results():
    u0 = rough(4**6)
    lo, hi = 2.0**24, 2.0**24 + 1
    runs = [np.asarray(qv.SmolyakD6V8(a, b, 4).apply(2e-3, u0, 2)) for a, b in [(lo, hi), shifted(lo, hi)]]
    np.testing.assert_array_equal(runs[0], runs[1])


def test_a_heat2d_axis_and_a_heat3d_axis_far_from_zero():
    # A Heat2D axis [1e8, 1e8 + 100] with 10001 nodes, and a Heat3D z axis [1e7, 1e7 + 0.01]
    # with 101 (whose upper end rounds: the shifted axis is [0, xmax - xmin]).
    lo, hi = 1e8, 1e8 + 100
    u2 = rough(10001 * 6)
    r2 = [qv.Heat2D(a, b, 10001, 0, 1, 6).evolve(u2, 1e-4, 3) for a, b in [(lo, hi), shifted(lo, hi)]]
    np.testing.assert_array_equal(r2[0], r2[1])
    lo, hi = 1e7, 1e7 + 0.01
    u3 = rough(6 * 5 * 101)
    r3 = [qv.Heat3D(0, 1, 6, 0, 1, 5, a, b, 101).evolve(u3, 1e-9, 3) for a, b in [(lo, hi), shifted(lo, hi)]]
    np.testing.assert_array_equal(r3[0], r3[1])


# Constructors whose coefficients come as arrays sampled at the nodes: the steps read them at
# the node coordinates.
def shift_arrays(lo, hi, n, u0):
    x = np.linspace(0, 1, n)
    s = qv.Shift1D.with_arrays(lo, hi, n, 0.5 + 0.2 * x, 0.3 - x, -0.2 * x, 1.0, u0)
    s.evolve(1e-3, 5)
    return np.asarray(s.values())


def test_coefficient_arrays_are_read_at_the_nodes_of_a_far_grid():
    lo, hi, n = 2.0**24, 2.0**24 + 1, 101
    u0 = rough(n)
    np.testing.assert_array_equal(shift_arrays(lo, hi, n, u0), shift_arrays(*shifted(lo, hi), n, u0))
