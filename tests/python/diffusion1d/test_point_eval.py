"""PointEval: construction, eval_at against the heat semigroup and against a full-grid run, repr."""
import numpy as np
import pytest

from quorvane import Heat1D, PointEval, QuorvaneError


def test_eval_at_follows_the_cosine_mode():
    # Reflecting ends keep cos(pi x) an eigenmode: u(t, x) = exp(-pi^2 t) cos(pi x).  The
    # second-order scheme with 200 steps of 5e-4 is accurate to ~1e-6 here.
    n = 401
    x = np.linspace(0.0, 1.0, n)
    p = PointEval(0.0, 1.0, n)
    for point in (0.0, 0.123, 0.5, 0.77):
        got = p.eval_at(5e-4, np.cos(np.pi * x), point, n_steps=200)
        assert got == pytest.approx(np.exp(-np.pi**2 * 0.1) * np.cos(np.pi * point), abs=5e-6)


def test_eval_at_node_equals_full_grid_evolution_bitwise():
    # n_steps steps of tau each: a Heat1D evolve(n_steps * tau, n_steps) on the same grid
    # performs the same steps (tau = t / n_steps exactly for these values), and at a node
    # the septic Hermite sample reproduces the node value.
    n = 64
    x = np.linspace(0.0, 1.0, n)
    u = np.exp(-((x - 0.4) ** 2) / 0.02)
    p = PointEval(0.0, 1.0, n)
    h = Heat1D(0.0, 1.0, n, u)
    h.evolve(0.03, 3)
    assert p.eval_at(0.01, u, x[10], n_steps=3) == h.values()[10]
    # tau = 0 steps change nothing (weights sum to 1).
    assert p.eval_at(0.0, u, x[5]) == pytest.approx(u[5], abs=1e-15)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.0, 1.0, 3), "[GridMismatch] n = 3; the grid needs at least 4 nodes"),
        ((1.0, 1.0, 8), "[GridMismatch] xmin must be < xmax"),
        ((float("inf"), 1.0, 8), "[NanInf] xmin must be finite: inf"),
    ],
)
def test_constructor_errors(args, expected):
    with pytest.raises(QuorvaneError) as e:
        PointEval(*args)
    assert str(e.value) == expected


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: p.eval_at(float("nan"), [0.0] * 8, 0.5, n_steps=0), QuorvaneError,
         "[OutOfDomain] n_steps must be >= 1"),
        (lambda p: p.eval_at(-1e-300, [0.0] * 8, 0.5), QuorvaneError, "[OutOfDomain] tau must be finite and >= 0"),
        (lambda p: p.eval_at(0.1, [np.nan] * 7, 0.5), QuorvaneError, "[GridMismatch] u0 length 7, expected 8"),
        (lambda p: p.eval_at(0.1, [0.0] * 7 + [np.inf], 0.5), QuorvaneError, "[NanInf] u0 contains NaN or Inf"),
        (lambda p: p.eval_at(0.1, "abcdefgh", 0.5), TypeError, "u0 must be a numpy.ndarray[float64] or a sequence of 8 floats (one per node); got str"),
        # A point that is not a number is invalid input, not an overflow of the steps.
        (lambda p: p.eval_at(1e-3, [0.0] * 8, float("nan")), QuorvaneError, "[NanInf] x must be finite: NaN"),
        (lambda p: p.eval_at(1e-3, [0.0] * 8, float("-inf")), QuorvaneError, "[NanInf] x must be finite: -inf"),
    ],
    ids=["n_steps_first", "negative_tau", "length_before_nan", "nan", "not_array", "nan_x", "infinite_x"],
)
def test_eval_at_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call(PointEval(0.0, 1.0, 8))
    assert str(e.value) == text


def test_eval_at_accepts_negative_zero_tau_and_refuses_oversized_n_steps():
    p = PointEval(0.0, 1.0, 8)
    assert p.eval_at(-0.0, [1.0] * 8, 0.3) == pytest.approx(1.0, abs=1e-15)
    with pytest.raises(OverflowError):
        p.eval_at(0.1, [1.0] * 8, 0.3, n_steps=2**32)


@pytest.mark.parametrize(
    "args, text",
    [((0.0, 1.0, 8), "PointEval(xmin=0, xmax=1, n=8)"), ((-1.5, 2.0, 16), "PointEval(xmin=-1.5, xmax=2, n=16)")],
)
def test_repr(args, text):
    assert repr(PointEval(*args)) == text
