"""Tensor-train evolutions are linear at every scale.  Every step is linear in the state and
the rounding is homogeneous (a truncated SVD of s A is s times that of A), so s times the data
must give s times <state, f> wherever that is a double: the operations run on cores brought
near unit size by powers of two, which makes a power-of-two s give the same bits and any other s
agree to rounding (1e-12 allows the few ulps by which s * data differ from the exact product
and what the truncation at eps_round = 1e-12 does with them).  Only a result beyond the double
range is refused.  The s = 1 results themselves are checked against dense references in the
evolvers' own test files."""
import numpy as np
import pytest

from quorvane import QuorvaneError, TtCoupledEvolver, TtEvolver, TtState, VarCoefTtEvolver
from scale_checks import POWERS_OF_TWO, SCALES

# Besides 1e-+150 and 1e-+300: 1e-40 and 1e-32 (an absolute cut of 1e-30 on the singular
# values erased or bent such data), 1e154 and 1e200 (sums of squares overflow beyond 1e154).
TT_SCALES = sorted(SCALES + [1e-200, 1e-40, 1e-32, 1e154, 1e200])

N = 6


def positive(rng, n):
    # Positive data and functionals: <state, f> has no cancellation, so a relative bound on it
    # is a bound relative to the sizes involved.
    return 1.0 + rng.random(n)


def tt_evolve(state):
    TtEvolver([0.1, 0.2, 0.3], [0.3, 0.0, -0.2], -0.1, [0.0] * 3, [1.0] * 3, 1e-12).evolve(state, 0.4, 4)


def tt_round_only(state):
    # t = 0: the factors do nothing, the step is the rounding alone.
    TtEvolver([0.1, 0.2, 0.3], [0.3, 0.0, -0.2], -0.1, [0.0] * 3, [1.0] * 3, 1e-12).evolve(state, 0.0, 1)


def varcoef_evolve(state):
    x = np.arange(N) / N
    a = list(1.0 + 0.4 * np.sin(2 * np.pi * x))
    VarCoefTtEvolver([a] * 3, [list(0.3 * np.cos(2 * np.pi * x))] * 3, [[-0.2] * N, [], [0.1] * N],
                     [(0.0, 1.0)] * 3, 1e-12).evolve(state, 0.05, 3)


def coupled_evolve(state):
    # Two pairs, so the bonds are re-split by the pair factors (ranks above 1) and rounded.
    TtCoupledEvolver([1.0, 0.8, 1.2], [0.0] * 3, -0.1, ("Tridiagonal", 0.4), [0.0] * 3, [1.0] * 3,
                     1e-12).evolve(state, 0.05, 3)


def six_axis_evolve(state):
    TtEvolver([0.1] * 6, [0.0] * 6, 0.0, [0.0] * 6, [1.0] * 6, 1e-12).evolve(state, 1e-3, 1)


# (id, number of axes, evolve)
EVOLVES = [
    ("TtEvolver", 3, tt_evolve),
    ("TtEvolver-t0", 3, tt_round_only),
    ("VarCoefTtEvolver", 3, varcoef_evolve),
    ("TtCoupledEvolver", 3, coupled_evolve),
    ("TtEvolver-6-axes", 6, six_axis_evolve),
]
IDS = [e[0] for e in EVOLVES]


def result(d, evolve, scales, seed=0):
    """<state, f> after evolving the state of slices scales[k] * f_k."""
    rng = np.random.default_rng(seed)
    slices = [positive(rng, N) for _ in range(d)]
    functionals = [positive(rng, N) for _ in range(d)]
    state = TtState([s * f for s, f in zip(scales, slices)])
    evolve(state)
    return state.inner_separable(functionals), state


def one_axis(d, s):
    return [s] + [1.0] * (d - 1)


@pytest.mark.parametrize("s", TT_SCALES)
@pytest.mark.parametrize("d, evolve", [e[1:] for e in EVOLVES], ids=IDS)
def test_scaled_data_give_the_scaled_result(d, evolve, s):
    base, _ = result(d, evolve, one_axis(d, 1.0))
    scaled, _ = result(d, evolve, one_axis(d, s))
    assert np.isfinite(scaled) and scaled != 0.0
    assert scaled / s == pytest.approx(base, rel=1e-12)


@pytest.mark.parametrize("s", POWERS_OF_TWO)
@pytest.mark.parametrize("d, evolve", [e[1:] for e in EVOLVES], ids=IDS)
def test_power_of_two_scales_give_the_same_bits(d, evolve, s):
    base, _ = result(d, evolve, one_axis(d, 1.0))
    scaled, _ = result(d, evolve, one_axis(d, s))
    assert scaled == s * base


@pytest.mark.parametrize("d, evolve", [e[1:] for e in EVOLVES], ids=IDS)
def test_data_spread_over_every_axis(d, evolve):
    # Slices of about 1e-10 each (the array about 1e-10**d) and of about 1e10 each, against
    # the slices of about 1.
    base, _ = result(d, evolve, [1.0] * d)
    for s in (1e-10, 1e10):
        scaled, _ = result(d, evolve, [s] * d)
        assert scaled / s**d == pytest.approx(base, rel=1e-12), s


@pytest.mark.parametrize(
    "scales, functional_scale, total",
    [([1e200, 1e200, 1e-300], 1.0, 1e100), ([1e-300, 1e-300, 1e300], 1e100, 1e-200),
     ([1.0, 1e-200, 1.0], 1e300, 1e100), ([1e300, 1.0, 1.0], 1e-300, 1.0)],
    ids=["big-big-tiny", "tiny-tiny-big", "big-functional", "tiny-functional"])
def test_inner_product_of_unbalanced_cores(scales, functional_scale, total):
    # The product of the scales (total) is a double, but a contraction from the left meets
    # 1e400, 1e-600, 1e300 * 1e-200 * 1e300 or 1e300 * 1e-300 ... on the way.
    rng = np.random.default_rng(5)
    slices = [positive(rng, N) for _ in range(3)]
    functionals = [positive(rng, N) for _ in range(3)]
    state = TtState([s * f for s, f in zip(scales, slices)])
    got = state.inner_separable([functional_scale * functionals[0]] + functionals[1:])
    unit = np.prod([f @ g for f, g in zip(slices, functionals)])
    assert got == pytest.approx(total * unit, rel=1e-14)


def test_only_a_result_beyond_the_double_range_is_refused():
    # a = b = 0: a step is the reaction factor 1 + c t and the rounding.  Data of about 1e300
    # (largest entry below 8e300) grow by 1e4 to a representable result and by 1e8 past the
    # largest double; the refused evolve leaves the state as it was.
    rng = np.random.default_rng(2)
    slices = [1e300 * positive(rng, N)] + [positive(rng, N) for _ in range(2)]
    functionals = [positive(rng, N) for _ in range(3)]
    unit = np.prod([f @ g for f, g in zip(slices, functionals)])
    grow = TtEvolver([0.0] * 3, [0.0] * 3, 1.0, [0.0] * 3, [1.0] * 3, 1e-12)

    state = TtState(slices)
    grow.evolve(state, 1e4 - 1.0, 1)
    assert state.inner_separable(functionals) == pytest.approx(1e4 * unit, rel=1e-13)

    state = TtState(slices)
    before = state.inner_separable(functionals)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite \(overflow from finite "
                                            r"input\): (inf|-inf|NaN)$"):
        grow.evolve(state, 1e8 - 1.0, 1)
    assert state.inner_separable(functionals) == before
