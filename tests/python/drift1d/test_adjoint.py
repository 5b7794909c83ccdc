"""Adjoint: the self-adjoint forms equal the forward classes bit for bit, the dual drift step
is the transpose of the forward one, and the constructor's and evolve's own contracts."""
import numpy as np
import pytest

from quorvane import Adjoint, DriftReaction1D, Heat1D, Heat1D4th, Heat1D6th, QuorvaneError, Shift1D

N = 48
X = np.linspace(0.0, 1.0, N)
U = np.exp(-30 * (X - 0.4) ** 2) + 0.1 * X


@pytest.mark.parametrize(
    "kernel, forward",
    [
        ("heat2", lambda u, bd: Heat1D(0.0, 1.0, N, u, boundary=bd)),
        ("heat4", lambda u, bd: Heat1D4th(0.0, 1.0, N, u, boundary=bd)),
        ("heat6", lambda u, bd: Heat1D6th(0.0, 1.0, N, u, boundary=bd)),
        ("shift", lambda u, bd: Shift1D(0.0, 1.0, N, u, a=0.5, boundary=bd)),
    ],
)
@pytest.mark.parametrize("boundary", ["reflect", "periodic"])
def test_self_adjoint_forms_are_the_forward_evolution(kernel, forward, boundary):
    adj = Adjoint(0.0, 1.0, N, U, kernel=kernel, self_adjoint=False, boundary=boundary)
    out = adj.evolve(0.01, 7)
    fwd = forward(U, boundary)
    fwd.evolve(0.01, 7)
    np.testing.assert_array_equal(out, fwd.values())
    assert adj.is_self_adjoint()
    assert adj.order() == (1 if kernel == "shift" else 2)


def test_drift_declared_self_adjoint_is_drift_reaction_1d():
    adj = Adjoint(0.0, 1.0, N, U, kernel="drift", self_adjoint=True)
    out = adj.evolve(0.2, 9)
    fwd = DriftReaction1D(0.0, 1.0, N, U)
    fwd.evolve(0.2, 9)
    np.testing.assert_array_equal(out, fwd.values())
    assert adj.is_self_adjoint() and adj.order() == 2


def test_dual_drift_step_is_the_transpose_of_the_forward_step():
    # Constant drift on a periodic grid: the forward step interpolates at x + b tau, the
    # dual at x - b tau, and the symmetric septic Hermite cardinal functions make the two
    # matrices transposes of each other.
    rng = np.random.default_rng(40)
    n = 64
    h = 1.0 / n
    for tau in (0.013, 0.1):
        for _ in range(3):
            u, v = rng.standard_normal(n), rng.standard_normal(n)
            fwd = DriftReaction1D(0.0, (n - 1) * h, n, u, boundary="periodic")
            fwd.evolve(tau, 1)
            dual = Adjoint(0.0, (n - 1) * h, n, v, kernel="drift", boundary="periodic")
            fv = dual.evolve(tau, 1)
            assert abs(fwd.values() @ v - u @ fv) < 1e-10


@pytest.mark.parametrize("self_adjoint, direction", [(False, 1.0), (True, -1.0)])
def test_drift_profile_travels_by_half_t(self_adjoint, direction):
    n = 401
    x = np.linspace(0.0, 4.0, n)
    adj = Adjoint(0.0, 4.0, n, np.exp(-40 * (x - 2.0) ** 2), kernel="drift", self_adjoint=self_adjoint)
    out = adj.evolve(1.0, 20)
    assert abs(x[np.argmax(out)] - (2.0 + direction * 0.5)) < 0.011


def test_evolve_returns_a_copy_of_the_new_state():
    adj = Adjoint(0.0, 1.0, N, U)
    out = adj.evolve(1e-310, 1)  # a positive subnormal t is accepted
    np.testing.assert_array_equal(out, adj.values())
    out[0] = 99.0
    assert adj.values()[0] != 99.0


@pytest.mark.parametrize("t", [0.0, -0.0, -1.0, float("nan"), float("inf")])
def test_evolve_needs_a_positive_time(t):
    adj = Adjoint(0.0, 1.0, N, U)
    with pytest.raises(QuorvaneError) as e:
        adj.evolve(t, 3)
    assert str(e.value) == "[OutOfDomain] t must be finite and > 0"
    with pytest.raises(QuorvaneError) as e:
        adj.evolve(t, 0)
    assert str(e.value) == "[OutOfDomain] n_steps must be >= 1"
    np.testing.assert_array_equal(adj.values(), U)


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        ((0.0, 1.0, 8, np.ones(8)), {"kernel": "Heat2"},
         "[OutOfDomain] unknown kernel 'Heat2'; expected heat2|heat4|heat6|drift|shift"),
        ((0.0, 1.0, 3, np.ones(3)), {"kernel": "Heat2"}, "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        # The grid and the length of u0 come before its finiteness.
        ((0.0, 1.0, 8, [float("nan")] * 7), {}, "[GridMismatch] u0 has 7 values; the grid has n = 8 nodes"),
        ((float("nan"), 1.0, 8, [float("nan")] * 8), {}, "[NanInf] xmin must be finite: NaN"),
        ((0.0, 1.0, 8, [1.0] * 7 + [float("inf")]), {}, "[NanInf] all values must be finite (no NaN/Inf): inf"),
        ((0.0, 1.0, 8, "abcdefgh"), {},
         "[GridMismatch] u0 must be a numpy.ndarray[float64] or a sequence of n = 8 floats (one per node); got str"),
    ],
)
def test_construction_errors(args, kwargs, text):
    with pytest.raises(QuorvaneError) as e:
        Adjoint(*args, **kwargs)
    assert str(e.value) == text


def test_self_adjoint_flag_is_kept_only_for_drift():
    assert Adjoint(0.0, 1.0, 8, np.ones(8), kernel="heat4", self_adjoint=False).is_self_adjoint()
    assert not Adjoint(0.0, 1.0, 8, np.ones(8), kernel="drift").is_self_adjoint()
    assert Adjoint(0.0, 1.0, 8, np.ones(8), kernel="drift", self_adjoint=True).is_self_adjoint()
    assert len(Adjoint(0.0, 1.0, 8, np.ones(8))) == 8
