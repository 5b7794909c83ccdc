"""Tensor-train evolutions are linear at every scale.  Every step is linear in the state and
the rounding is homogeneous (a truncated SVD of s A is s times that of A), so s times the data
must give s times <state, f> wherever that is a double: the operations run on cores brought
near unit size by powers of two, which makes a power-of-two s give the same bits and any other s
agree to rounding (1e-12 allows the few ulps by which s * data differ from the exact product
and what the truncation at eps_round = 1e-12 does with them).  Only a result beyond the double
range is refused: the steps carry the state's scale as a power of two beside its cores and
write it in at the end, so results whose entries reach the largest double are computed although
the train's norm (and with it the rounded last core) lies far beyond it.  The s = 1 results
themselves are checked against dense references in the evolvers' own test files."""
import re

import numpy as np
import pytest

from quorvane import QuorvaneError, TtCoupledEvolver, TtEvolver, TtState, VarCoefTtEvolver
from scale_checks import POWERS_OF_TWO, SCALES
from tt_reference import full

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


# ---- the top of the double range ---------------------------------------------------------

TOP = np.finfo(float).max
BEYOND = r"^\[NanInf\] the result is not finite \(overflow from finite input\): -?inf$"

# The slices linspace(1, 2) with one entry of slice 1 set to a value near the largest double,
# or slice 0 scaled so that the largest entry of the result is a fraction of the largest double.
TOP_CASES = [("entry", 1e307), ("entry", 4e307), ("entry", 1e308), ("entry", 1.7e308),
             ("peak", 0.97), ("peak", 0.999), ("peak", 1.001), ("peak", 1.03)]


def probe(state, d, seed=9):
    """Three inner products of the state with positive functionals of about 2^-64 * 1 on axis 0,
    representable for every state of these tests."""
    rng = np.random.default_rng(seed)
    return [state.inner_separable([2.0**-64 * positive(rng, N)] + [positive(rng, N) for _ in range(d - 1)])
            for _ in range(3)]


@pytest.mark.parametrize("kind, value", TOP_CASES, ids=[f"{k}-{v:g}" for k, v in TOP_CASES])
@pytest.mark.parametrize("d, evolve", [e[1:] for e in EVOLVES[:4]], ids=IDS[:4])
def test_results_up_to_the_top_of_the_range_are_the_scaled_reference(d, evolve, kind, value):
    # The reference is the same evolution of the data with slice 1 divided by 2^64, its result
    # multiplied back (where that overflows, the result has an entry beyond the largest
    # double).  Every operation commutes exactly with a power of two, and the scale is carried
    # beside the cores, so the result must be the reference bit for bit: also where the train's
    # norm (several times the largest entry here) exceeds the largest double and the rounded
    # last core could not hold it.  A result with an entry beyond is refused and
    # the state kept, never returned as inf or as the zeros of a train that overflowed.
    slices = [np.linspace(1.0, 2.0, N) for _ in range(d)]
    if kind == "entry":
        slices[1][2] = value
    else:
        unit = TtState(slices)
        evolve(unit)
        slices[0] = slices[0] * (value * (TOP / np.abs(full(unit)).max()))
    reference_state = TtState([f / 2.0**64 if k == 1 else f for k, f in enumerate(slices)])
    evolve(reference_state)
    with np.errstate(over="ignore"):
        reference = full(reference_state) * 2.0**64
    fits = bool(np.isfinite(reference).all())
    if kind == "peak":
        assert fits == (value < 1.0)
    state = TtState(slices)
    if fits:
        evolve(state)
        np.testing.assert_array_equal(full(state), reference)
    else:
        before = probe(state, d)
        with pytest.raises(QuorvaneError, match=BEYOND):
            evolve(state)
        assert probe(state, d) == before


def test_inner_products_beyond_the_range_are_refused():
    # Slices of about 1e103: a valid state (its cores are doubles) whose entries, about 1e309,
    # are not.  An inner product beyond the range is refused instead of returned as inf; one
    # inside it is computed, whatever the size of the entries; the evolvers refuse the state's
    # result as well, and keep the state.
    rng = np.random.default_rng(7)
    slices = [1e103 * positive(rng, N) for _ in range(3)]
    functionals = [positive(rng, N) for _ in range(3)]
    state = TtState(slices)
    with pytest.raises(QuorvaneError, match=BEYOND):
        state.inner_separable(functionals)
    with pytest.raises(QuorvaneError, match=BEYOND):
        state.inner_separable([-f for f in functionals[:1]] + functionals[1:])
    small = [1e-20 * f for f in functionals]
    expected = np.prod([f @ g for f, g in zip(slices, small)])  # about 1e249
    assert state.inner_separable(small) == pytest.approx(expected, rel=1e-14)
    with pytest.raises(QuorvaneError, match=BEYOND):
        tt_round_only(state)
    assert state.inner_separable(small) == pytest.approx(expected, rel=1e-14)


def test_a_reaction_factor_beyond_the_range_scales_exactly():
    # a = b = 0 and c = 1e308: one step of tau = 10 multiplies the state by 1 + c tau = 1e309,
    # no double, while the result, 1e309 times data of 1e-300, is one; two such steps (1e618)
    # take it beyond the range.
    rng = np.random.default_rng(3)
    slices = [positive(rng, N) for _ in range(3)]
    grow = TtEvolver([0.0] * 3, [0.0] * 3, 1e308, [0.0] * 3, [1.0] * 3, 1e-12)
    state = TtState([1e-300 * slices[0]] + slices[1:])
    grow.evolve(state, 10.0, 1)
    # 1e9 = 1e-300 * 1e309 to a few ulps, the rounding of the data and of the factor.
    np.testing.assert_allclose(full(state), 1e9 * np.einsum("i,j,k->ijk", *slices), rtol=1e-14)
    state = TtState([1e-300 * slices[0]] + slices[1:])
    before = probe(state, 3)
    with pytest.raises(QuorvaneError, match=BEYOND):
        grow.evolve(state, 20.0, 2)
    assert probe(state, 3) == before


# Fractions of the largest double for every entry of a rank-1 train of 14 axes of 8 points
# (8^14 = 4.4e12 entries, all of one size): within 1e-10, 2^-52 and 0 of the top, which the
# rounding of the step may carry beyond it, and 0.1 % beyond.
WIDE_FRACTIONS = [1.0 - 1e-10, 1.0 - 2.0**-52, 1.0, 1.001]


@pytest.mark.parametrize("fraction", WIDE_FRACTIONS, ids=["1-1e-10", "1-2^-52", "top", "1.001"])
def test_many_axes_at_the_top_of_the_range(fraction):
    # One step of a TtEvolver with zero coefficients (the rounding alone) on constant slices
    # whose entries are fraction * TOP.
    # The range check decides these with one chain; a search over the entries would not end
    # within the suite's timeout.  The result is the scaled reference bit for bit, at sampled
    # entries and in inner products, or refused with the state kept, as the reference says.
    d, n = 14, 8
    evolver = TtEvolver([0.0] * d, [0.0] * d, 0.0, [0.0] * d, [1.0] * d, 1e-12)
    slices = [np.full(n, fraction * (TOP / 2)), np.full(n, 2.0)] + [np.ones(n)] * (d - 2)
    reference = TtState([slices[0] / 2.0**64] + slices[1:])
    evolver.evolve(reference, 0.1, 1)
    rng = np.random.default_rng(11)
    indices = [rng.integers(0, n, d) for _ in range(20)]
    units = np.eye(n)

    def entries(state, scale=1.0):
        with np.errstate(over="ignore"):
            return [state.inner_separable([units[i] for i in idx]) * scale for idx in indices]

    functionals = [[2.0**-64 * positive(rng, n)] + [positive(rng, n) for _ in range(d - 1)] for _ in range(3)]
    expected = entries(reference, 2.0**64)
    fits = bool(np.isfinite(expected).all())
    if fraction in (1.0 - 1e-10, 1.001):
        assert fits == (fraction < 1.0)
    state = TtState(slices)
    if fits:
        evolver.evolve(state, 0.1, 1)
        assert entries(state) == expected
        assert [state.inner_separable(f) for f in functionals] == [
            reference.inner_separable(f) * 2.0**64 for f in functionals]
    else:
        before = [state.inner_separable(f) for f in functionals]
        with pytest.raises(QuorvaneError, match=BEYOND):
            evolver.evolve(state, 0.1, 1)
        assert [state.inner_separable(f) for f in functionals] == before


UNDECIDED = (r"^\[OutOfDomain\] the entries of the result could not be shown to lie within the double range: "
             r".* the state scaled by this factor or less passes at once: (?P<factor>\S+)$")


@pytest.mark.parametrize("d", [9, 12])
def test_flat_rank_three_at_the_top_is_refused_as_undecided_with_a_scale_that_passes(d):
    # Nearly flat data after a coupled step (rank 3) with entries at 0.9 times the largest
    # double: the bound of the train exceeds them by more than the way to the top, and they are
    # too many to search at the cost of a step.  Refused (never accepted, never called an
    # overflow), the state kept; scaled by the power of two the text names, the same evolution
    # passes and equals the unit-scale one times that scale.
    n = 8
    x = np.arange(n) / n
    slices = [1.0 + 1e-4 * np.cos(2 * np.pi * (x + 0.1 * k)) for k in range(d)]
    coupled = TtCoupledEvolver([1.0] * d, [0.0] * d, 0.0, ("Tridiagonal", 0.45), [0.0] * d, [1.0] * d, 1e-12)
    rounding = TtEvolver([0.0] * d, [0.0] * d, 0.0, [0.0] * d, [1.0] * d, 1e-12)

    def reached(scale):
        state = TtState([slices[0] * scale] + slices[1:])
        coupled.evolve(state, 0.01, 1)
        return state

    rng = np.random.default_rng(d)
    functionals = [[positive(rng, n) / (2 * n) for _ in range(d)] for _ in range(3)]  # sums below 1
    unit = reached(1.0)
    rounding.evolve(unit, 0.01, 1)
    state = reached(0.9 * TOP)
    before = [state.inner_separable(f) for f in functionals]
    with pytest.raises(QuorvaneError, match=UNDECIDED) as info:
        rounding.evolve(state, 0.01, 1)
    assert [state.inner_separable(f) for f in functionals] == before
    factor = float(re.match(UNDECIDED, str(info.value)).group("factor"))
    assert np.frexp(factor)[0] == 0.5 and factor < 1.0
    scaled = reached(0.9 * TOP * factor)
    rounding.evolve(scaled, 0.01, 1)
    for f in functionals:
        assert scaled.inner_separable(f) == pytest.approx(unit.inner_separable(f) * 0.9 * TOP * factor, rel=1e-12)
