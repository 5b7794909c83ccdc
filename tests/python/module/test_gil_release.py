"""Long calls release the interpreter lock while they compute: every poll of the call (one
between every two steps, or per stride of a long pass) comes with the lock released, and each
result still satisfies an identity it has to satisfy (an independent computation or a
conservation law)."""

import numpy as np
import pytest

import quorvane as qv
from polls import WORK_UNITS_PER_POLL, polls_during
from reverse_heat_reference import misfit
from tt_reference import mode

# Each case: (prepare -> (call, check, polls)); call() is the watched call, check(result) its
# identity, polls the fewest polls its steps or its passes make.

def killed_dirichlet():
    # sin(k pi x) with zero ends is an eigenvector of the killed three-point Laplacian; one
    # Crank-Nicolson step multiplies it by (1 + tau lam / 2) / (1 - tau lam / 2).
    n, steps, t = 201, 2000, 0.05
    x = np.linspace(0.0, 1.0, n)
    h, tau = 1.0 / (n - 1), t / steps
    u0 = np.sin(np.pi * x) + 0.3 * np.sin(3 * np.pi * x)
    want = np.zeros(n)
    for k, c in ((1, 1.0), (3, 0.3)):
        lam = -4.0 / h**2 * np.sin(k * np.pi * h / 2) ** 2
        want += c * ((1 + tau * lam / 2) / (1 - tau * lam / 2)) ** steps * np.sin(k * np.pi * x)
    want[[0, -1]] = u0[[0, -1]]  # the killed end nodes keep their values
    kd = qv.KilledDirichlet1D(0.0, 1.0, n, u0, steps)
    return (lambda: kd.apply(t)), (lambda got: np.testing.assert_allclose(got, want, rtol=0, atol=1e-10)), steps - 1


def reverse_heat():
    # The misfit against the dense step matrix; the gradient against central differences of it.
    n, theta, tau, steps = 31, 0.7, 1e-6, 500
    x = np.linspace(-1.0, 2.0, n)
    u0, target = np.exp(-((x - 0.5) / 0.3) ** 2), 0.5 * np.exp(-((x - 0.4) / 0.3) ** 2)
    d = 1e-4 * theta
    fd = (misfit(theta + d, tau, steps, u0, target, -1.0, 2.0)
          - misfit(theta - d, tau, steps, u0, target, -1.0, 2.0)) / (2 * d)
    value = misfit(theta, tau, steps, u0, target, -1.0, 2.0)
    r = qv.ReverseHeat1D(theta, -1.0, 2.0, n, steps)

    def check(got):
        assert got[0] == pytest.approx(value, rel=1e-9)
        assert got[1] == pytest.approx(fd, rel=1e-5)

    return (lambda: r.value_and_grad(tau, u0, target)), check, steps - 1


def gridless():
    # Children at x +- h (w/4) and x + 2 b tau (w/2), merges that keep each cell's weight and
    # first moment, weights times 1 + tau c: the mass grows by (1 + tau c)^n and the mean
    # moves by b t.
    a, b, c, t, steps = 0.5, 0.3, 0.2, 1.0, 20_000
    pos, w = np.array([0.0, 1.0, 3.0]), np.array([1.0, 2.0, 0.5])
    ev = qv.GridlessEvolver(a, b, c, voronoi_cap=64)
    m = qv.MeasureState(pos, w, 1)

    def check(_):
        p, q = m.marginal(0)
        assert q.sum() == pytest.approx(w.sum() * (1 + c * t / steps) ** steps, rel=1e-9)
        assert (p * q).sum() / q.sum() == pytest.approx((pos * w).sum() / w.sum() + b * t, rel=1e-9)

    return (lambda: ev.evolve(m, t, steps)), check, steps - 1


def tt_mass(make, dims, t, steps, c=0.0):
    # Every factor keeps the sum of the values on the periodic grid; the reaction multiplies
    # it by 1 + c tau per step.
    rng = np.random.default_rng(5)
    s = qv.TtState([1.0 + rng.random(n) for n in dims])
    ones = [np.ones(n) for n in dims]
    m0 = s.inner_separable(ones)
    ev = make()

    def check(_):
        assert s.inner_separable(ones) == pytest.approx(m0 * (1 + c * t / steps) ** steps, rel=1e-9)

    return (lambda: ev.evolve(s, t, steps)), check, steps - 1


def tt_evolver():
    return tt_mass(lambda: qv.TtEvolver([1e-3] * 3, [0.1, 0.0, -0.2], -0.5, [0.0] * 3, [1.0] * 3, 1e-12),
                   (48, 48, 48), 1.0, 1200, c=-0.5)


def tt_coupled():
    return tt_mass(lambda: qv.TtCoupledEvolver([1.0] * 3, [0.0] * 3, 0.0, ("Tridiagonal", 0.3), [0.0] * 3,
                                               [1.0] * 3, 1e-12), (16, 16, 16), 1.0, 300)


def varcoef_tt():
    # Constant a, b = 0, no reaction: Fourier mode k of each axis takes the factor
    # exp(t a lam_k) with lam_k = (2 cos(2 pi k / n) - 2) / h^2.
    n, a, t, steps, ks = 48, 1.0, 1e-3, 2000, (1, 2, 5)
    h = 1.0 / (n - 1)
    ev = qv.VarCoefTtEvolver([[a] * n] * 3, [[0.0] * n] * 3, [[]] * 3, [(0.0, 1.0)] * 3, 1e-12)
    modes = [mode(n, k) for k in ks]
    s = qv.TtState(modes)
    want = np.prod([np.exp(t * a * (2 * np.cos(2 * np.pi * k / n) - 2) / h**2) * (m @ m)
                    for k, m in zip(ks, modes)])

    def check(_):
        assert s.inner_separable(modes) == pytest.approx(want, rel=1e-9)

    return (lambda: ev.evolve(s, t, steps)), check, steps - 1


def erdos_renyi():
    # One uniform draw per node pair: the edge count is binomial(pairs, p).
    n, p = 3000, 1e-2
    pairs = n * (n - 1) // 2
    mean, sd = pairs * p, np.sqrt(pairs * p * (1 - p))

    def check(g):
        assert g.n_nodes == n
        assert abs(g.n_directed_edges / 2 - mean) < 6 * sd

    return (lambda: qv.Graph.erdos_renyi(n, p, 11)), check, pairs // (2 * WORK_UNITS_PER_POLL)


def star():
    arms = 200_000

    def check(g):
        assert (g.n_vertices, g.n_edges) == (arms + 1, arms)
        assert g.total_arc_length == pytest.approx(0.5 * arms, rel=1e-12)

    return (lambda: qv.QuantumGraph.star(arms, edge_length=0.5, n_grid=8)), check, arms // (2 * WORK_UNITS_PER_POLL)


def adjoint_push():
    # Each step gives an atom (x, w) the children (x +- h, w/4), (x + k, w/2), (x, tau c w):
    # the mass grows by 1 + tau c and the first moment by k/2 per unit of mass.
    a, b, c, tau, steps = 1.0, 0.5, 0.1, 1e-3, 4
    rng = np.random.default_rng(3)
    x, w = rng.normal(size=2**12), rng.random(2**12)
    fp = qv.AdjointFokkerPlanckV8(a, b, c)
    g = 1 + tau * c
    mass = w.sum() * g**steps
    # m_{j+1} = g m_j + k/2 M_j with M_j = g^j M_0: m_n = g^n m_0 + n g^(n-1) (k/2) M_0.
    first = g**steps * (x * w).sum() + steps * g ** (steps - 1) * b * tau * w.sum()

    def check(got):
        p, q = got
        assert len(p) == len(q) == 4**steps * len(x)
        assert q.sum() == pytest.approx(mass, rel=1e-12)
        assert (p * q).sum() == pytest.approx(first, rel=1e-9, abs=1e-9)

    # The copy into the result arrays alone polls once per 4096 atoms.
    return (lambda: fp.step(tau, x, w, steps)), check, 4**steps * len(x) // 4096


def marginal():
    # The atoms come back as they were given.
    rng = np.random.default_rng(4)
    x, w = rng.normal(size=2**20), rng.normal(size=2**20)
    m = qv.MeasureState(x, w, 1)

    def check(got):
        np.testing.assert_array_equal(got[0], x)
        np.testing.assert_array_equal(got[1], w)

    return (lambda: m.marginal(0)), check, len(x) // 4096


CASES = {
    "KilledDirichlet1D.apply": killed_dirichlet,
    "ReverseHeat1D.value_and_grad": reverse_heat,
    "GridlessEvolver.evolve": gridless,
    "TtEvolver.evolve": tt_evolver,
    "TtCoupledEvolver.evolve": tt_coupled,
    "VarCoefTtEvolver.evolve": varcoef_tt,
    "Graph.erdos_renyi": erdos_renyi,
    "QuantumGraph.star": star,
    "AdjointFokkerPlanckV8.step": adjoint_push,
    "MeasureState.marginal": marginal,
}


@pytest.mark.parametrize("prepare", CASES.values(), ids=CASES.keys())
def test_every_poll_of_the_call_comes_with_the_lock_released(prepare):
    call, check, polls = prepare()
    counts, result = polls_during(call)
    assert counts.held == 0, counts
    assert counts.released >= polls, counts
    check(result)
