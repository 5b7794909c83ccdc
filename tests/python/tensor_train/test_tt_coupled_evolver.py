"""TtCoupledEvolver: pair factors for mixed derivatives between neighbouring axes."""
import numpy as np
import pytest
import scipy.linalg as sl

from quorvane import QuorvaneError, TtCoupledEvolver, TtEvolver, TtState
from tt_reference import full, mode

NAN = float("nan")
INF = float("inf")
RHO_BOUND = ("[OutOfDomain] TtCoupledEvolver: a pair block is not positive definite once each axis's diffusion is "
             "shared among its pairs; here |rho| must be < ")


def coupled(a, coupling, c=0.0, lo=None, hi=None, eps=1e-12, b=None):
    d = len(a)
    return TtCoupledEvolver(a, [0.0] * d if b is None else b, c, coupling, [0.0] * d if lo is None else lo,
                            [1.0] * d if hi is None else hi, eps)


def symbols(n, h):
    k = np.arange(n)
    return (2 * np.cos(2 * np.pi * k / n) - 2) / h**2, np.sin(2 * np.pi * k / n) / h


def random_rank_one(dims, seed):
    rng = np.random.default_rng(seed)
    return [np.exp(0.5 * np.sin(2 * np.pi * (np.arange(n) / n + rng.random()))) for n in dims]


@pytest.mark.parametrize(
    "a, b, coupling, lo, hi, message",
    [
        ([], [], ("None",), [], [], "[GridMismatch] TtCoupledEvolver: axis list is empty"),
        ([1.0, -1.0], [0.0, 0.0], ("None",), [0, 0], [1, 1], "[NanInf] TtCoupledEvolver: a[1] must be finite >= 0"),
        ([1.0], [INF], ("None",), [0], [1], "[NanInf] TtCoupledEvolver: b[0] is non-finite"),
        ([1.0], [0.0], ("None",), [0], [0], "[NanInf] TtCoupledEvolver: domain[0] invalid"),
        ([1.0], [0.0], ("none",), [0], [1],
         "[OutOfDomain] TtCoupledEvolver: unknown coupling tag 'none'; expected None/Tridiagonal/Pairs"),
        ([1.0], [0.0], ("Tridiagonal", "x"), [0], [1], "[NanInf] TtCoupledEvolver: Tridiagonal rho must be float"),
        ([1.0], [0.0], ("Tridiagonal", INF), [0], [1], "[NanInf] TtCoupledEvolver: Tridiagonal rho is non-finite"),
        ([1.0, 1.0], [0.0, 0.0], ("Pairs", [(0, 1)]), [0, 0], [1, 1],
         "[GridMismatch] TtCoupledEvolver: Pairs expects list of (j, k, rho) tuples"),
        ([1.0, 1.0], [0.0, 0.0], ("Pairs", "abc"), [0, 0], [1, 1],
         "[GridMismatch] TtCoupledEvolver: Pairs expects list of (j, k, rho) tuples"),
        ([1.0, 1.0], [0.0, 0.0], ("Pairs", [(0, -1, 0.1)]), [0, 0], [1, 1],
         "[GridMismatch] TtCoupledEvolver: Pairs expects list of (j, k, rho) tuples"),
        ([1.0, 1.0], [0.0, 0.0], ("Pairs", [(0, 5, 0.1)]), [0, 0], [1, 1],
         "[GridMismatch] TtCoupledEvolver: pair axis index out of range"),
        ([1.0, 1.0], [0.0, 0.0], ("Pairs", [(0, 1, NAN)]), [0, 0], [1, 1],
         "[NanInf] TtCoupledEvolver: pair rho is non-finite"),
        ([1.0] * 3, [0.0] * 3, ("Pairs", [(0, 2, 0.1)]), [0] * 3, [1] * 3,
         "[OutOfDomain] TtCoupledEvolver: pair (0,2) is not adjacent"),
        ([1.0, 1.0], [0.0, 0.0], ("Pairs", [(0, 1, 1.0)]), [0, 0], [1, 1],
         "[OutOfDomain] TtCoupledEvolver: pair (0,1) block is not SPD (det=0.000e0)"),
        ([0.5, 1.0], [0.0, 0.0], ("Pairs", [(1, 0, -1.5)]), [0, 0], [1, 1],
         "[OutOfDomain] TtCoupledEvolver: pair (0,1) block is not SPD (det=-6.250e-1)"),
        ([1.0, 1.0], [0.0, 0.5], ("None",), [0, 0], [1, 1],
         "[OutOfDomain] TtCoupledEvolver: b[1] != 0 (this evolver takes no drift)"),
        # Lengths that do not fit a are refused instead of failing inside.
        ([1.0, 1.0], [0.0], ("None",), [0, 0], [1, 1],
         "[GridMismatch] TtCoupledEvolver: b has 1 value; a has 2 (one per axis)"),
        ([1.0, 1.0], [0.0, 0.0], ("None",), [0, 0], [1],
         "[GridMismatch] TtCoupledEvolver: dom_max has 1 value; a has 2 (one per axis)"),
    ],
    ids=["empty", "negative-a", "inf-b", "domain", "tag-case", "rho-str", "rho-inf", "pair-double", "pairs-str",
         "negative-index", "index-range", "pair-rho-nan", "non-adjacent", "spd-zero", "spd-negative", "drift",
         "short-b", "short-domain"],
)
def test_constructor_refusals(a, b, coupling, lo, hi, message):
    with pytest.raises(QuorvaneError) as info:
        TtCoupledEvolver(a, b, 0.0, coupling, lo, hi, 1e-12)
    assert info.value.args == (message,)


def test_coupling_argument_errors():
    with pytest.raises(TypeError, match="argument 'coupling'"):
        coupled([1.0], None)
    with pytest.raises(TypeError, match="argument 'coupling'"):
        coupled([1.0], [("None",)])
    # A tuple that lacks its tag or parameter names what is missing.
    with pytest.raises(TypeError, match=r"^argument 'coupling': empty tuple; expected \(\"None\",\), "):
        coupled([1.0], ())
    with pytest.raises(TypeError, match=r"^argument 'coupling': \(\"Pairs\",\) lacks the pair list; "
                                        r"expected \(\"Pairs\", \[\(j, k, rho\), \.\.\.\]\)$"):
        coupled([1.0, 1.0], ("Pairs",))
    with pytest.raises(TypeError, match=r"^argument 'coupling': \(\"Tridiagonal\",\) lacks rho; "
                                        r"expected \(\"Tridiagonal\", rho\)$"):
        TtCoupledEvolver([0.5, 0.5], [0, 0], 0, ("Tridiagonal",), [0, 0], [1, 1], 1e-12)
    with pytest.raises(TypeError, match="argument 'coupling'"):
        coupled([1.0], (3,))
    assert coupled([1.0, 2.0], ("None", "ignored", 5)).ndim() == 2


@pytest.mark.parametrize(
    "a, coupling, t_final, n_steps, c, message",
    [
        ([1.0, 1.0], ("None",), -1.0, 0, 0.0, "[OutOfDomain] TtCoupledEvolver.evolve: n_steps must be >= 1"),
        ([1.0, 1.0], ("None",), -1.0, 1, 0.0, "[OutOfDomain] TtCoupledEvolver.evolve: t_final must be finite >= 0"),
        ([1.0, 1.0], ("None",), 1.0, 2, -2.0,
         "[OutOfDomain] TtCoupledEvolver.evolve: reaction factor 1 + c*tau must be > 0"),
        ([1.0] * 4, ("Tridiagonal", 0.5), 0.1, 1, 0.0, RHO_BOUND + "0.5"),
        ([1.0, 0.0, 1.0], ("Tridiagonal", 0.1), 0.1, 1, 0.0,
         "[OutOfDomain] TtCoupledEvolver: both axes of a coupled pair need a > 0"),
        ([1.0, 1.0], ("Pairs", [(1, 0, 0.3)]), 0.1, 1, 0.0,
         "[OutOfDomain] unsupported operation: TtCoupledEvolver: a pair couples neighbouring axes and is given as "
         "(j, j+1, rho), the lower axis first"),
    ],
    ids=["steps", "time", "reaction", "degree-scaled-block", "zero-diffusion", "reversed-pair"],
)
def test_evolve_refusals_leave_the_state_unchanged(a, coupling, t_final, n_steps, c, message):
    ev = coupled(a, coupling, c=c)
    s = TtState(random_rank_one([6] * len(a), seed=1))
    before = full(s)
    with pytest.raises(QuorvaneError) as info:
        ev.evolve(s, t_final, n_steps)
    assert info.value.args == (message,)
    np.testing.assert_array_equal(full(s), before)


# An interior axis of a chain gives each of its two pairs half its diffusion, so a pair
# (j, j+1) stays positive definite for |rho| < 1/sqrt(deg_j deg_{j+1}): 1 on two axes,
# 1/sqrt(2) on three, 1/2 on four or more (the interior pairs); the refusal states it.
@pytest.mark.parametrize("d, rho, bound", [(5, 0.49, "0.5"), (4, 0.49, "0.5"), (3, 0.70, "0.7071067811865476"),
                                           (2, 0.99, "1")], ids=["five", "four", "three", "two"])
def test_chain_limits_by_degree(d, rho, bound):
    s = TtState(random_rank_one([6] * d, seed=2))
    coupled([1.0] * d, ("Tridiagonal", rho)).evolve(s, 0.01, 1)
    with pytest.raises(QuorvaneError) as info:
        coupled([1.0] * d, ("Tridiagonal", float(bound) * 1.0001)).evolve(s, 0.01, 1)
    assert info.value.args == (RHO_BOUND + bound,)


def periodic_differences(n, h):
    shift = np.roll(np.eye(n), 1, axis=1)  # (shift u)_i = u_{i+1}
    return (shift + shift.T - 2 * np.eye(n)) / h**2, (shift - shift.T) / (2 * h)


@pytest.mark.parametrize("a, rho", [([0.01, 0.02], 0.3), ([0.01, 0.02], -0.95), ([2.0, 0.5], 0.99)],
                         ids=["small-diffusions", "negative-rho", "near-one"])
def test_pair_blocks_with_rho_below_one_match_the_dense_exponential(a, rho):
    # The block [[a_0, r], [r, a_1]], r = rho sqrt(a_0 a_1), is positive definite for
    # |rho| < 1 whatever a_0 a_1, also where a_0 a_1 < rho^2.
    dims, hi = (7, 6), [1.0, 2.0]
    f = random_rank_one(dims, seed=11)
    s = TtState(f)
    coupled(a, ("Pairs", [(0, 1, rho)]), hi=hi).evolve(s, 0.8, 3)
    (l0, d0), (l1, d1) = (periodic_differences(n, h / (n - 1)) for n, h in zip(dims, hi))
    gen = (a[0] * np.kron(l0, np.eye(dims[1])) + a[1] * np.kron(np.eye(dims[0]), l1)
           + 2 * rho * np.sqrt(a[0] * a[1]) * np.kron(d0, d1))
    expected = (sl.expm(0.8 * gen) @ np.outer(f[0], f[1]).ravel()).reshape(dims)
    np.testing.assert_allclose(full(s), expected, rtol=0, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("rho, det", [(1.0, "0.000e0"), (-1.0, "0.000e0"), (1.5, "-2.500e-4")])
def test_pair_rho_of_one_or_more_is_refused(rho, det):
    with pytest.raises(QuorvaneError) as info:
        coupled([0.01, 0.02], ("Pairs", [(0, 1, rho)]))
    assert info.value.args == (f"[OutOfDomain] TtCoupledEvolver: pair (0,1) block is not SPD (det={det})",)


def test_one_pair_mixes_cosines_into_sines_exactly():
    # L_pair on cos(p x) cos(q y): e^{Lambda t} (cosh(kappa t) cos cos + sinh(kappa t) sin sin),
    # Lambda = a_0 lambda_p + a_1 lambda_q, kappa = 2 rho sqrt(a_0 a_1) mu_p mu_q.
    n0, n1, p, q, rho, t = 8, 6, 1, 2, 0.4, 0.05
    a = [1.0, 0.7]
    s = TtState([mode(n0, p), mode(n1, q)])
    coupled(a, ("Pairs", [(0, 1, rho)]), hi=[1.0, 2.0]).evolve(s, t, 3)
    l0, m0 = symbols(n0, 1.0 / (n0 - 1))
    l1, m1 = symbols(n1, 2.0 / (n1 - 1))
    lam = a[0] * l0[p] + a[1] * l1[q]
    kappa = 2 * rho * np.sqrt(a[0] * a[1]) * m0[p] * m1[q]
    x, y = 2 * np.pi * p * np.arange(n0) / n0, 2 * np.pi * q * np.arange(n1) / n1
    expected = np.exp(lam * t) * (np.cosh(kappa * t) * np.outer(np.cos(x), np.cos(y))
                                  + np.sinh(kappa * t) * np.outer(np.sin(x), np.sin(y)))
    np.testing.assert_allclose(full(s), expected, atol=1e-14)
    assert s.peak_rank() == 2


def dense_multiplier(u, a, rho, bounds, t):
    """exp(t L) by FFT for L = sum_j a_j Delta_j + sum_j 2 rho sqrt(a_j a_{j+1}) D_j D_{j+1}."""
    dims = u.shape
    syms = [symbols(n, (hi - lo) / (n - 1)) for n, (lo, hi) in zip(dims, bounds)]
    grids = np.meshgrid(*[np.arange(n) for n in dims], indexing="ij")
    total = np.zeros(dims)
    for j in range(len(dims)):
        total += a[j] * syms[j][0][grids[j]]
    for j in range(len(dims) - 1):
        total -= 2 * rho * np.sqrt(a[j] * a[j + 1]) * syms[j][1][grids[j]] * syms[j + 1][1][grids[j + 1]]
    return np.real(np.fft.ifftn(np.exp(t * total) * np.fft.fftn(u)))


def test_tridiagonal_chain_matches_dense_fourier_multiplier():
    # All pair operators are Fourier multipliers and commute, so the palindromic
    # sweep is exact; only the truncation at eps_round = 1e-12 remains.
    dims, a, rho, t = (8, 6, 7), [1.0, 0.6, 1.4], 0.45, 0.02
    bounds = [(0.0, 1.0), (0.0, 2.0), (-1.0, 1.0)]
    f = random_rank_one(dims, seed=3)
    s = TtState(f)
    ev = TtCoupledEvolver(a, [0.0] * 3, 0.0, ("Tridiagonal", rho), [b[0] for b in bounds], [b[1] for b in bounds],
                          1e-12)
    ev.evolve(s, t, 4)
    expected = dense_multiplier(np.einsum("i,j,k->ijk", *f), a, rho, bounds, t)
    assert np.linalg.norm(full(s) - expected) <= 1e-11 * np.linalg.norm(expected)
    assert s.peak_rank() > 1


# eps_round at or below the rounding level keeps every direction the pair splits find: the
# step is then the Fourier multiplier itself, to rounding.  Random positive slices (no smooth
# structure for the splits to lean on), n = 6 up to 4 axes and n = 4 beyond, as cheap as they
# are telling: a split that kept the rounding-level directions as singular vectors missed this
# reference by 5e-1 ... 2e3 of the array's size on every one of these grids.
@pytest.mark.parametrize("d, n", [(3, 6), (4, 6), (5, 4), (6, 4)], ids=["3x6", "4x6", "5x4", "6x4"])
def test_no_truncation_equals_the_fourier_multiplier(d, n):
    rng = np.random.default_rng(40 + d)
    f = [rng.uniform(0.5, 1.5, n) for _ in range(d)]
    u = f[0]
    for g in f[1:]:
        u = np.multiply.outer(u, g)
    for steps in (1, 4):
        expected = dense_multiplier(u, [1.0] * d, 0.3, [(0.0, 1.0)] * d, 0.02)
        for eps in (0.0, -1.0, 1e-300, 1e-16):
            s = TtState(f)
            coupled([1.0] * d, ("Tridiagonal", 0.3), eps=eps).evolve(s, 0.02, steps)
            err = np.abs(full(s) - expected).max()
            assert err <= 1e-12 * np.abs(expected).max(), (steps, eps, err)


@pytest.mark.parametrize("eps", [0.0, -1.0])
def test_no_truncation_keeps_a_bump_within_its_data(eps):
    # A Gaussian bump: the multiplier keeps the constant mode (the mass) and, for these steps of
    # 0.01, the values within the data's range, as the reference shows.
    x = np.linspace(0.0, 1.0, 16)
    g = np.exp(-((x - 0.5) ** 2) / 0.02)
    s = TtState([g, g])
    coupled([1.0, 1.0], ("Tridiagonal", 0.6), eps=eps).evolve(s, 0.05, 5)
    u = full(s)
    expected = dense_multiplier(np.outer(g, g), [1.0, 1.0], 0.6, [(0.0, 1.0)] * 2, 0.05)
    assert np.abs(u - expected).max() <= 1e-13
    assert g.min() ** 2 <= u.min() and u.max() <= g.max() ** 2
    assert u.sum() == pytest.approx(np.outer(g, g).sum(), rel=1e-13)


def test_pair_on_two_of_three_axes_leaves_the_third_to_its_one_axis_factor():
    n0, n1, n2, k2, steps, tau = 6, 8, 10, 2, 3, 0.01
    h2 = 1.0 / (n2 - 1)
    a = [0.8, 1.1, (h2 / 2.0) ** 2 / tau]  # spread 2 sqrt(a_2 tau) = one cell
    f = random_rank_one((n0, n1), seed=5) + [mode(n2, k2)]
    s = TtState(f)
    coupled(a, ("Pairs", [(0, 1, 0.3)])).evolve(s, steps * tau, steps)
    pair = dense_multiplier(np.outer(f[0], f[1]), a[:2], 0.3, [(0.0, 1.0)] * 2, steps * tau)
    g2 = (0.5 + 0.5 * np.cos(2 * np.pi * k2 / n2)) ** steps
    expected = np.einsum("ij,k->ijk", pair, g2 * mode(n2, k2))
    np.testing.assert_allclose(full(s), expected, atol=1e-13)


@pytest.mark.parametrize(
    "a, coupling",
    [([1.0, 0.5, 2.0], ("None",)), ([1.0, 0.5, 2.0], ("Pairs", [])), ([0.7], ("Tridiagonal", 0.3))],
    ids=["none", "empty-pairs", "one-axis-chain"],
)
def test_uncoupled_equals_separable_evolver_bit_for_bit(a, coupling):
    d = len(a)
    dims = [7, 5, 6][:d]
    f = random_rank_one(dims, seed=6)
    s1, s2 = TtState(f), TtState(f)
    lo, hi = [0.0, -1.0, 0.5][:d], [1.0, 2.0, 3.0][:d]
    TtCoupledEvolver(a, [0.0] * d, -0.4, coupling, lo, hi, 1e-12).evolve(s1, 0.3, 4)
    TtEvolver(a, [0.0] * d, -0.4, lo, hi, 1e-12).evolve(s2, 0.3, 4)
    assert np.array_equal(full(s1), full(s2))


def test_zero_time_keeps_the_array():
    f = random_rank_one((6, 7, 5), seed=7)
    s = TtState(f)
    before = full(s)
    coupled([1.0, 1.0, 1.0], ("Tridiagonal", 0.3), c=5.0).evolve(s, 0.0, 2)
    np.testing.assert_allclose(full(s), before, atol=1e-13 * np.abs(before).max())
