"""MeasureState, GridlessEvolver and AdjointFokkerPlanckV8: the signed Dirac measure and
its observables, the gridless three-child step with its histogram merge, and the
four-child adjoint push.  References are the moment identities of the kernels (mass,
first moment, the Brownian variance 2at) and hand-computed atoms of one-atom cases."""
import re

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from quorvane import AdjointFokkerPlanckV8, GridlessEvolver, MeasureState, QuorvaneError


LIMIT = 2**26
BIG = np.finfo(float).max


def atoms(m):
    x, w = m.marginal(0)
    return x.tolist(), w.tolist()


def moments(m, k):
    x, w = m.marginal(0)
    return float(np.sum(w * x**k))


# ---- MeasureState --------------------------------------------------------------------


def test_observables_and_marginal_of_small_measures():
    one = MeasureState([0.0], [1.0], 1)
    assert (one.n_diracs(), one.second_moment(), one.total_variation()) == (1, 0.0, 1.0)
    assert atoms(one) == ([0.0], [1.0])
    signed = MeasureState(np.array([1.0, 2.0]), [1, -1], dim=1)
    assert signed.second_moment() == -3.0  # 1 - 4: negative weights keep their sign
    assert signed.total_variation() == 2.0
    x, w = signed.marginal(axis=0)
    assert x.dtype == np.float64 and w.dtype == np.float64
    x[:] = 99.0
    w[:] = 99.0
    assert atoms(signed) == ([1.0, 2.0], [1.0, -1.0])  # the arrays are copies


@pytest.mark.parametrize(
    "positions, weights, dim, message",
    [
        ([0.0], [1.0], 0, "[Unsupported] dim = 0; a measure on the line has dim = 1"),
        ([0.0], [1.0], 2, "[Unsupported] dim = 2; a measure on the line has dim = 1"),
        ([], [], 2, "[Unsupported] dim = 2; a measure on the line has dim = 1"),  # dim first
        ([], [], 1, "[GridMismatch] positions has 0 values; a measure needs at least 1 atom"),
        ([0.0], [], 1, "[GridMismatch] weights has 0 values; a measure needs at least 1 atom"),
        ([0.0, 1.0, 2.0], [1.0, 2.0], 1,
         "[GridMismatch] positions has 3 values and weights has 2; every atom takes one of each"),
        ([0.0], [1.0, 2.0], 1, "[GridMismatch] positions has 1 value and weights has 2; every atom takes one of each"),
        ([0.0, 1.0], [1.0, np.nan], 1, "[NanInf] MeasureState: NaN/Inf in positions or weights"),
        ([np.inf, 1.0], [1.0, 1.0], 1, "[NanInf] MeasureState: NaN/Inf in positions or weights"),
    ],
    ids=["dim0", "dim2", "dim-before-empty", "empty", "weights-empty", "lengths", "one-position", "nan-last-weight",
         "inf-pos"],
)
def test_construction_refusals_in_check_order(positions, weights, dim, message):
    with pytest.raises(QuorvaneError) as e:
        MeasureState(positions, weights, dim)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "args, text",
    [(("ab", [1.0], 1), "^positions must be a numpy.ndarray"),
     (([1.0], object(), 1), r"^weights must be a numpy.ndarray\[float64\] or a sequence of 1 float \(one per position\)"),
     (([1.0], [1.0], 1.5), "argument 'dim'")],
    ids=["positions-str", "weights-object", "dim-float"],
)
def test_unconvertible_arguments_name_the_argument(args, text):
    with pytest.raises(TypeError, match=text):
        MeasureState(*args)


def test_negative_dim_and_axis_fail_the_unsigned_conversion():
    with pytest.raises(OverflowError):
        MeasureState([0.0], [1.0], -1)
    m = MeasureState([0.0], [1.0], 1)
    with pytest.raises(OverflowError):
        m.marginal(-1)
    with pytest.raises(QuorvaneError,
                       match=r"^\[OutOfDomain\] MeasureState.marginal: axis = 1; a measure on the line has axis 0 only$"):
        m.marginal(1)


def test_observables_that_overflow_are_refused():
    m = MeasureState([1e200, 0.0], [1.0, BIG], 1)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): inf$"):
        m.second_moment()
    two = MeasureState([0.0, 1.0], [BIG, -BIG], 1)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): inf$"):
        two.total_variation()
    assert two.second_moment() == -BIG  # a finite sum stays a result


# ---- GridlessEvolver: construction ------------------------------------------------------


@pytest.mark.parametrize(
    "args, kw, message",
    [
        ((np.nan, 0.0, 0.0), {}, "[NanInf] GridlessEvolver: a must be finite >= 0"),
        ((-1.0, 0.0, 0.0), {}, "[NanInf] GridlessEvolver: a must be finite >= 0"),
        ((1.0, np.inf, 0.0), {}, "[NanInf] GridlessEvolver: b is non-finite"),
        ((1.0, 0.0, -np.inf), {}, "[NanInf] GridlessEvolver: c is non-finite"),
        ((1.0, 0.0, 0.0), {"voronoi_cap": 0}, "[OutOfDomain] GridlessEvolver: voronoi_cap must be >= 1"),
    ],
    ids=["a-nan", "a-negative", "b-inf", "c-inf", "cap0"],
)
def test_gridless_construction_refusals(args, kw, message):
    with pytest.raises(QuorvaneError) as e:
        GridlessEvolver(*args, **kw)
    assert str(e.value) == message


# ---- GridlessEvolver: one step --------------------------------------------------------


@pytest.mark.parametrize(
    "kw, want",
    [
        ({}, ([2.0, -2.0, 0.0], [0.25, 0.25, 0.5])),  # 3 <= 64: no merging
        ({"voronoi_cap": 1}, ([0.0], [1.0])),  # one cell: the weighted mean
        # The padded range puts the middle child just below the cell edge, with the left one.
        ({"voronoi_cap": 2}, ([-2.0 / 3.0, 2.0], [0.75, 0.25])),
        ({"voronoi_cap": 0, "gaussian_background": True}, ([2.0, -2.0, 0.0], [0.25, 0.25, 0.5])),
        ({"voronoi_cap": 1, "gaussian_background": True}, ([2.0, -2.0, 0.0], [0.25, 0.25, 0.5])),
    ],
    ids=["cap64", "cap1", "cap2", "background-cap0", "background-never-merges"],
)
def test_one_atom_one_step(kw, want):
    dst = MeasureState([7.0, 8.0], [1.0, 1.0], 1)
    GridlessEvolver(1.0, 0.0, 0.0, **kw).apply(1.0, MeasureState([0.0], [1.0], 1), dst)
    assert atoms(dst) == want


def test_zero_step_and_reaction_after_merging():
    src = MeasureState([1.0, -3.0], [2.0, 4.0], 1)
    dst = MeasureState([0.0], [1.0], 1)
    GridlessEvolver(1.0, 0.5, 0.0).apply(-0.0, src, dst)  # -0.0 passes the tau check
    assert atoms(dst) == ([1.0, 1.0, 1.0, -3.0, -3.0, -3.0], [0.5, 0.5, 1.0, 1.0, 1.0, 2.0])
    tau, c = 0.5, 0.75
    plain, reacting = MeasureState([0.0], [1.0], 1), MeasureState([0.0], [1.0], 1)
    GridlessEvolver(1.0, 0.0, 0.0, voronoi_cap=2).apply(tau, src, plain)
    GridlessEvolver(1.0, 0.0, c, voronoi_cap=2).apply(tau, src, reacting)
    x0, w0 = plain.marginal(0)
    x1, w1 = reacting.marginal(0)
    np.testing.assert_array_equal(x1, x0)
    np.testing.assert_array_equal(w1, w0 * (tau * c + 1.0))


def test_cancelling_weights_remove_their_cell_and_can_empty_the_measure():
    ev = GridlessEvolver(0.0, 0.0, 0.0, voronoi_cap=2)
    dst = MeasureState([5.0], [5.0], 1)
    ev.apply(0.0, MeasureState([0.0, 0.001, 10.0], [1.0, -1.0, 2.0], 1), dst)
    assert atoms(dst) == ([10.0], [2.0])
    GridlessEvolver(0.0, 0.0, 0.0, voronoi_cap=1).apply(0.0, MeasureState([0.0, 0.001], [1.0, -1.0], 1), dst)
    assert dst.n_diracs() == 0
    assert (dst.second_moment(), dst.total_variation()) == (0.0, 0.0)
    assert atoms(dst) == ([], [])
    GridlessEvolver(1.0, 1.0, 1.0).evolve(dst, 1.0, 5)  # an empty measure stays empty
    assert dst.n_diracs() == 0


# ---- GridlessEvolver: moments over many steps ---------------------------------------


def test_merging_conserves_mass_and_first_moment():
    # u_t = a u_xx + b u_x moves the mean by b t and keeps the mass, also through every merge.
    a, b, t, n = 0.7, 0.3, 2.0, 40
    m = MeasureState([0.0, 1.0], [1.0, 2.0], 1)
    GridlessEvolver(a, b, 0.0, voronoi_cap=16).evolve(m, t, n)
    assert m.n_diracs() <= 16
    # Each merge and step adds a few roundings of terms of size ~ the moments.
    assert moments(m, 0) == pytest.approx(3.0, rel=1e-13)
    assert moments(m, 1) == pytest.approx(2.0 + b * t * 3.0, rel=1e-12)


def test_reaction_scales_the_mass_by_the_step_factor_per_step():
    tau_c = 0.05 * -0.8
    m = MeasureState([0.0, 1.0], [1.0, 2.0], 1)
    GridlessEvolver(0.5, 0.1, -0.8, voronoi_cap=8).evolve(m, 0.05 * 12, 12)
    assert moments(m, 0) == pytest.approx(3.0 * (1.0 + tau_c) ** 12, rel=1e-13)


@pytest.mark.parametrize("kw", [{"gaussian_background": True}, {"voronoi_cap": 3**7}], ids=["background", "cap"])
def test_without_merging_the_atoms_follow_the_brownian_moments(kw):
    # Steps of ±h with probability 1/4 each: variance 2 a tau per step, so after N steps the
    # second moment grows by exactly 2 a t mass; the fourth moment of delta_0 is the
    # Gaussian 3 (2at)^2 minus the Chernoff error 4 a^2 t tau.
    a, t, n_steps = 0.4, 1.5, 6
    tau = t / n_steps
    m = MeasureState([0.0, 1.0, -2.0], [1.0, 0.5, 0.25], 1)
    GridlessEvolver(a, 0.0, 0.0, **kw).evolve(m, t, n_steps)
    assert m.n_diracs() == 3 * 3**n_steps
    mass = 1.75
    assert m.second_moment() == pytest.approx(0.5 + 4.0 * 0.25 + 2.0 * a * t * mass, rel=1e-13)
    single = MeasureState([0.0], [1.0], 1)
    GridlessEvolver(a, 0.0, 0.0, **kw).evolve(single, t, n_steps)
    assert moments(single, 4) == pytest.approx(12.0 * a * a * t * t - 4.0 * a * a * t * tau, rel=1e-12)


@pytest.mark.parametrize("n_steps", [1, 2, 7, 8])
def test_evolve_equals_chained_apply_calls_bit_for_bit(n_steps):
    ev = GridlessEvolver(0.6, -0.4, 0.3, voronoi_cap=20)
    src = [0.0, 0.5, 3.0, -1.0]
    w = [1.0, -0.25, 2.0, 0.75]
    t = 0.9
    evolved = MeasureState(src, w, 1)
    ev.evolve(evolved, t, n_steps)
    a, b = MeasureState(src, w, 1), MeasureState([0.0], [1.0], 1)
    for _ in range(n_steps):
        ev.apply(t / n_steps, a, b)
        a, b = b, a
    x0, w0 = evolved.marginal(0)
    x1, w1 = a.marginal(0)
    np.testing.assert_array_equal(x0, x1)
    np.testing.assert_array_equal(w0, w1)


# ---- GridlessEvolver: refusals keep every measure -------------------------------------


@pytest.mark.parametrize("tau", [-1.0, np.nan, np.inf], ids=["negative", "nan", "inf"])
def test_apply_refuses_a_bad_tau(tau):
    dst = MeasureState([3.0], [4.0], 1)
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] GridlessEvolver.apply: tau must be finite >= 0$"):
        GridlessEvolver(1.0, 0.0, 0.0).apply(tau, MeasureState([0.0], [1.0], 1), dst)
    assert atoms(dst) == ([3.0], [4.0])


@pytest.mark.parametrize(
    "t_final, n_steps, message",
    [
        (np.nan, 0, "GridlessEvolver.evolve: n_steps must be >= 1"),  # n_steps before t_final
        (-1.0, 1, "GridlessEvolver.evolve: t_final must be finite >= 0"),
        (np.inf, 3, "GridlessEvolver.evolve: t_final must be finite >= 0"),
    ],
    ids=["n_steps-first", "negative", "inf"],
)
def test_evolve_refusals(t_final, n_steps, message):
    m = MeasureState([3.0], [4.0], 1)
    with pytest.raises(QuorvaneError) as e:
        GridlessEvolver(1.0, 0.0, 0.0).evolve(m, t_final, n_steps)
    assert str(e.value) == "[OutOfDomain] " + message
    assert atoms(m) == ([3.0], [4.0])


def test_measure_arguments_are_borrowed():
    ev = GridlessEvolver(1.0, 0.0, 0.0)
    m = MeasureState([0.0], [1.0], 1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        ev.apply(0.1, m, m)
    assert atoms(m) == ([0.0], [1.0])
    with pytest.raises(TypeError, match="argument 'src'"):
        ev.apply(0.1, [0.0], m)
    with pytest.raises(TypeError, match="argument 'state'"):
        ev.evolve(AdjointFokkerPlanckV8(1.0, 0.0, 0.0), 1.0, 1)


@pytest.mark.parametrize(
    "kw, n_steps",
    [({"gaussian_background": True}, 17), ({"voronoi_cap": 10**12}, 17), ({"gaussian_background": True}, 10**18),
     ({"voronoi_cap": 2**25}, 10**18)],
    ids=["background-17", "huge-cap-17", "background-1e18", "cap-above-limit-over-3"],
)
def test_evolve_refuses_atom_counts_beyond_the_limit_at_once(kw, n_steps):
    m = MeasureState([0.0], [1.0], 1)
    with pytest.raises(QuorvaneError) as e:
        GridlessEvolver(1.0, 0.0, 0.0, **kw).evolve(m, 1.0, n_steps)
    assert str(e.value) == f"[OutOfDomain] GridlessEvolver.evolve: the steps would create more than {LIMIT} atoms"
    assert atoms(m) == ([0.0], [1.0])


def test_apply_refuses_a_source_whose_children_pass_the_limit():
    n = LIMIT // 3 + 1
    src = MeasureState(np.zeros(n), np.ones(n), 1)
    dst = MeasureState([3.0], [4.0], 1)
    with pytest.raises(QuorvaneError) as e:
        GridlessEvolver(1.0, 0.0, 0.0).apply(0.1, src, dst)
    assert str(e.value) == f"[OutOfDomain] GridlessEvolver.apply: the step would create more than {LIMIT} atoms"
    assert atoms(dst) == ([3.0], [4.0])


@pytest.mark.parametrize(
    "evolver, src, message",
    [
        # Finite children whose merged cell weight overflows: the reduction's own refusal.
        (GridlessEvolver(1.0, 0.0, 0.0, voronoi_cap=1), ([0.0, 1.0], [BIG, BIG]),
         "[OutOfDomain] domain violation: a weight is not finite after the Voronoi reduction (value = inf)"),
        # A reaction factor that overflows the weights, with and without merging.
        (GridlessEvolver(0.0, 0.0, 1e308), ([0.0], [1.0]), "[NanInf] the result is not finite "
                                                           "(overflow from finite input): inf"),
        (GridlessEvolver(0.0, 0.0, 1e308, voronoi_cap=1), ([0.0, 1.0], [1.0, 1.0]),
         "[NanInf] the result is not finite (overflow from finite input): inf"),
        # A diffusion offset that overflows the positions.
        (GridlessEvolver(1e308, 0.0, 0.0, gaussian_background=True), ([0.0], [1.0]),
         "[NanInf] the result is not finite (overflow from finite input): inf"),
    ],
    ids=["merged-sum", "reaction", "reaction-merged", "position"],
)
def test_non_finite_steps_fail_and_keep_every_measure(evolver, src, message):
    source = MeasureState(*src, 1)
    dst = MeasureState([3.0], [4.0], 1)
    with pytest.raises(QuorvaneError) as e:
        evolver.apply(10.0, source, dst)
    assert str(e.value) == message
    assert atoms(dst) == ([3.0], [4.0])
    assert atoms(source) == (list(map(float, src[0])), list(map(float, src[1])))
    with pytest.raises(QuorvaneError) as e:
        evolver.evolve(source, 30.0, 3)
    assert str(e.value) == message
    assert atoms(source) == (list(map(float, src[0])), list(map(float, src[1])))


# With c < 0 a step multiplies the weights by 1 + tau c, negative once tau |c| > 1: the
# measure would flip sign every step and its mass grow (3.3e11 for the first case below,
# where the exact mass is e^{-100}).  Such steps are refused, naming what passes, and
# every measure is kept; the step that passes runs.
def reaction_refusal(call, tau_text, tau_c, c, passes):
    return (f"[CflViolated] GridlessEvolver.{call}: tau\u00b7|c| = {tau_c} exceeds 1, where the reaction "
            f"factor 1 + tau\u00b7c turns negative ({tau_text}, c = {c}); {passes} passes")


def test_evolve_refuses_a_reaction_step_that_flips_the_weights():
    ev = GridlessEvolver(0.5, 0.0, -1.0)
    m = MeasureState([0.0], [1.0], 1)
    with pytest.raises(QuorvaneError) as e:
        ev.evolve(m, 100.0, 16)
    assert str(e.value) == reaction_refusal("evolve", "tau = t_final / n_steps = 6.25", "6.25", "-1", "n_steps >= 100")
    assert atoms(m) == ([0.0], [1.0])
    ev.evolve(m, 100.0, 1000)  # tau |c| = 0.1: mass (0.9)^1000, first order in tau towards e^{-100}
    assert moments(m, 0) == pytest.approx(0.9**1000, rel=1e-10)
    ev.evolve(m, 100.0, 100)  # tau |c| = 1: the factor is 0 and every cell cancels
    assert m.n_diracs() == 0


def test_apply_refuses_a_reaction_step_that_flips_the_weights():
    ev = GridlessEvolver(0.0, 0.0, -3.0)
    src, dst = MeasureState([0.0, 1.0], [1.0, 2.0], 1), MeasureState([3.0], [4.0], 1)
    with pytest.raises(QuorvaneError) as e:
        ev.apply(0.5, src, dst)
    # 0.33333333333333337 * 3 rounds to 1: the largest step that passes.
    assert str(e.value) == reaction_refusal("apply", "tau = 0.5", "1.5", "-3", "tau <= 0.33333333333333337")
    assert atoms(src) == ([0.0, 1.0], [1.0, 2.0]) and atoms(dst) == ([3.0], [4.0])
    ev.apply(0.33333333333333337, src, dst)
    assert moments(dst, 0) == pytest.approx(0.0, abs=1e-15)


# Merging keeps every cell's mass and mean but drops the spread inside a cell, so the
# variance falls as the merges add up (the docstring's table).  A long run's far cells weigh
# less than 1/DBL_MAX (weights quarter every step); their atoms stay finite and the moments hold.
@pytest.mark.parametrize("cap, n_steps, low, high", [(64, 64, -0.05, -0.03), (64, 256, -0.40, -0.33),
                                                     (1024, 1024, -0.03, -0.015), (4096, 1024, 0.0, 1e-6)])
def test_merging_lowers_the_variance_with_the_number_of_merges(cap, n_steps, low, high):
    a, b, t = 0.5, 0.3, 1.0
    m = MeasureState([0.0], [1.0], 1)
    GridlessEvolver(a, b, 0.0, voronoi_cap=cap).evolve(m, t, n_steps)
    mass, mean = moments(m, 0), moments(m, 1)
    assert mass == pytest.approx(1.0, rel=1e-13) and mean == pytest.approx(b * t, rel=1e-12)
    variance = moments(m, 2) - mean * mean
    assert low <= (variance - 2 * a * t) / (2 * a * t) <= high


def test_sigint_stops_a_long_evolve_and_keeps_the_state():
    m = MeasureState(np.linspace(-1.0, 1.0, 50), np.ones(50), 1)
    before = atoms(m)
    assert_prompt_interrupt(lambda: GridlessEvolver(1.0, 0.2, 0.0, voronoi_cap=500).evolve(m, 1.0, 10**12))
    assert atoms(m) == before


# ---- AdjointFokkerPlanckV8 -------------------------------------------------------------


def test_push_of_one_atom():
    fp = AdjointFokkerPlanckV8(1.0, 1.0, 1.0)
    x, w = fp.step(1.0, [0.0], [1.0])
    assert (x.tolist(), w.tolist()) == ([2.0, -2.0, 2.0, 0.0], [0.25, 0.25, 0.5, 1.0])
    x, w = fp.step(1.0, np.array([0.0]), np.array([1.0]), n_steps=2)
    assert len(x) == len(w) == 16
    # The first four are the children of the first child (2, 1/4).
    assert (x[:4].tolist(), w[:4].tolist()) == ([4.0, 0.0, 4.0, 2.0], [0.0625, 0.0625, 0.125, 0.25])
    x, w = AdjointFokkerPlanckV8(1.0, 0.0, 0.0).step(0.25, [3.0], [2.0])
    assert (x.tolist(), w.tolist()) == ([4.0, 2.0, 3.0, 3.0], [0.5, 0.5, 1.0, 0.0])  # c = 0 keeps a 4th child


@pytest.mark.parametrize("n_steps", [1, 5, 10**18], ids=["one", "five", "1e18"])
def test_empty_measure_pushes_to_empty_arrays_at_once(n_steps):
    x, w = AdjointFokkerPlanckV8(1.0, 0.0, 0.0).step(0.5, [], np.array([]), n_steps=n_steps)
    assert x.dtype == np.float64 and x.shape == (0,) and w.shape == (0,)


def test_push_moments_follow_the_closed_recursion():
    rng = np.random.default_rng(17)
    x0 = rng.normal(size=9)
    w0 = rng.uniform(-1.0, 2.0, size=9)
    a, b, c, tau, n_steps = 0.8, -0.6, 0.9, 0.07, 5
    x, w = AdjointFokkerPlanckV8(a, b, c).step(tau, x0, w0, n_steps=n_steps)
    assert len(x) == 9 * 4**n_steps
    m0, m1, m2 = (float(np.sum(w0 * x0**k)) for k in range(3))
    for _ in range(n_steps):
        m0, m1, m2 = ((1 + tau * c) * m0, (1 + tau * c) * m1 + b * tau * m0,
                      (1 + tau * c) * m2 + 2 * (a * tau + b * b * tau * tau) * m0 + 2 * b * tau * m1)
    # Sums of ~9 * 4^5 terms of size ~1: rounding stays far below 1e-12 relative.
    for k, want in enumerate([m0, m1, m2]):
        assert float(np.sum(w * x**k)) == pytest.approx(want, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize(
    "args, kw, message",
    [
        ((0.0, [0.0], [1.0]), {}, "[OutOfDomain] tau must be finite and > 0"),
        ((-1.0, [0.0], [1.0]), {}, "[OutOfDomain] tau must be finite and > 0"),
        ((np.nan, [0.0], [1.0]), {}, "[OutOfDomain] tau must be finite and > 0"),
        ((np.inf, [0.0], [1.0]), {}, "[OutOfDomain] tau must be finite and > 0"),
        ((0.0, [0.0], [1.0]), {"n_steps": 0}, "[OutOfDomain] tau must be finite and > 0"),  # tau first
        ((1.0, [0.0], [1.0]), {"n_steps": 0}, "[OutOfDomain] n_steps must be >= 1"),
        ((1.0, [0.0, 1.0], [1.0]), {}, "[GridMismatch] len(positions) must equal len(weights)"),
        ((1.0, [0.0], [1.0]), {"n_steps": 14},
         f"[OutOfDomain] AdjointFokkerPlanckV8.step: len(positions) * 4**n_steps exceeds the limit of {LIMIT} atoms"),
        ((1.0, [0.0], [1.0]), {"n_steps": 10**18},
         f"[OutOfDomain] AdjointFokkerPlanckV8.step: len(positions) * 4**n_steps exceeds the limit of {LIMIT} atoms"),
        # Finite input whose mass factor overflows.
        ((10.0, [0.0], [1.0]), {"n_steps": 1, "_c": 1e308}, "[NanInf] the result is not finite "
                                                            "(overflow from finite input): inf"),
    ],
    ids=["tau0", "tau-neg", "tau-nan", "tau-inf", "tau-before-n", "n0", "lengths", "limit-14", "limit-1e18",
         "overflow"],
)
def test_step_refusals(args, kw, message):
    kw = dict(kw)
    fp = AdjointFokkerPlanckV8(1.0, 0.0, kw.pop("_c", 0.0))
    with pytest.raises(QuorvaneError) as e:
        fp.step(*args, **kw)
    assert str(e.value) == message


# With c < 0 the fourth child carries tau c w: the mass factor 1 + tau c turns negative for
# tau |c| > 1 and the pushed mass flips sign and grows (760 from one atom in 4 steps of
# 6.25 with c = -1).  Such steps are refused naming the largest that passes; inside the
# limit the mass follows (1 + tau c)^n and the total variation (1 + tau |c|)^n.
def test_step_refuses_a_mass_factor_below_zero():
    fp = AdjointFokkerPlanckV8(0.5, 0.0, -1.0)
    positions, weights = np.array([0.0, 0.5]), np.array([1.0, 2.0])
    with pytest.raises(QuorvaneError) as e:
        fp.step(6.25, positions, weights, n_steps=4)
    assert str(e.value) == ("[CflViolated] AdjointFokkerPlanckV8.step: tau\u00b7|c| = 6.25 exceeds 1, where the "
                            "mass factor 1 + tau\u00b7c turns negative (tau = 6.25, c = -1); tau <= 1 passes")
    assert positions.tolist() == [0.0, 0.5] and weights.tolist() == [1.0, 2.0]
    x, w = fp.step(0.25, positions, weights, n_steps=4)
    assert np.sum(w) == pytest.approx(3.0 * 0.75**4, rel=1e-14)
    assert np.sum(np.abs(w)) == pytest.approx(3.0 * 1.25**4, rel=1e-14)
    x, w = fp.step(1.0, positions, weights, n_steps=2)
    assert np.sum(w) == pytest.approx(0.0, abs=1e-14)


def test_step_accepts_a_subnormal_tau_and_refuses_non_sequences():
    x, w = AdjointFokkerPlanckV8(1.0, 0.0, 0.0).step(5e-324, [0.0], [1.0])
    assert x[2] == 0.0 and w.tolist() == [0.25, 0.25, 0.5, 0.0]
    for args, message in [(("ab", [1.0]), "positions must be a numpy.ndarray[float64] or a sequence of floats; got str"),
                          (([1.0], None),
                           "weights must be a numpy.ndarray[float64] or a sequence of 1 float (one per position); got NoneType")]:
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            AdjointFokkerPlanckV8(1.0, 0.0, 0.0).step(1.0, *args)
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            AdjointFokkerPlanckV8(1.0, 0.0, 0.0).second_moment(*args)


@pytest.mark.parametrize(
    "abc, message",
    [
        ((np.nan, 0.0, 0.0), "[NanInf] a = NaN; it must be finite and >= 0"),
        ((np.inf, 0.0, 0.0), "[NanInf] a = inf; it must be finite and >= 0"),
        ((1.0, np.nan, 0.0), "[NanInf] b = NaN; it must be finite"),
        ((1.0, 0.0, -np.inf), "[NanInf] c = -inf; it must be finite"),
        ((-1.0, 0.0, 0.0), "[OutOfDomain] a = -1; it must be finite and >= 0"),
    ],
    ids=["a-nan", "a-inf", "b-nan", "c-inf", "a-negative"],
)
def test_adjoint_construction_refusals(abc, message):
    with pytest.raises(QuorvaneError) as e:
        AdjointFokkerPlanckV8(*abc)
    assert str(e.value) == message


def test_negative_zero_diffusion_passes():
    x, _ = AdjointFokkerPlanckV8(-0.0, 0.0, 0.0).step(1.0, [1.0], [1.0])
    assert x.tolist() == [1.0, 1.0, 1.0, 1.0]


def test_adjoint_observables():
    fp = AdjointFokkerPlanckV8(1.0, 0.0, 0.0)
    assert fp.second_moment([1.0, 2.0], [1.0, -1.0]) == -3.0
    assert fp.total_variation(np.array([1.0, 2.0]), [1.0, -1.0]) == 2.0
    assert fp.second_moment([], []) == 0.0 and fp.total_variation([], []) == 0.0
    for method in (fp.second_moment, fp.total_variation):
        with pytest.raises(QuorvaneError, match=r"^\[GridMismatch\] len\(positions\) != len\(weights\)$"):
            method([1.0], [1.0, 2.0])
    # Finite input whose sum overflows is refused; non-finite input gives its sum.
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): inf$"):
        fp.second_moment([1e200], [1.0])
    assert np.isnan(fp.second_moment([np.nan], [1.0]))
    assert fp.total_variation([0.0], [-np.inf]) == np.inf
