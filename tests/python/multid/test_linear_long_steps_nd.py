"""AnisotropicShiftND2/ND3 under boundary="linear": long steps beside a drift that varies along
an axis where data enter follow the characteristic of the drift continued by its line.

The transport pass moves each node to its foot x + tau b(x) along each axis while tau times the
axis drift's largest slope stays within 0.5; beyond, the foot is the characteristic of that
axis's drift along the node's line, integrated, and beyond the edge the line's flow in closed
form.  Reference: the characteristics of b = 1 + g x along x (the drift is its own line), the
data continued beyond x = 1 by the policy's line through their three edge nodes."""
import numpy as np
import pytest

from quorvane import AnisotropicShiftND2, AnisotropicShiftND3, QuorvaneError

U0 = lambda y: np.sin(np.pi * y) + 0.5 * y  # noqa: E731


def characteristics(g, x, t):
    h = x[1] - x[0]
    f = U0(x)
    slope = (3 * f[-1] - 4 * f[-2] + f[-3]) / (2 * h)
    X = (x + 1.0 / g) * np.exp(g * t) - 1.0 / g
    return np.where(X > 1.0, f[-1] + slope * (X - 1.0), U0(np.minimum(X, 1.0)))


def state(D, g, n=65):
    """b = (1 + g x, 0[, 0]) and A = 1e-12 I on 65 x 5[ x 5] nodes of [0, 1]^D, u = U0(x)."""
    shape = (n, 5) if D == 2 else (n, 5, 5)
    X = np.meshgrid(*[np.linspace(0.0, 1.0, m) for m in shape], indexing="ij")
    b = np.zeros(shape + (D,))
    b[..., 0] = 1.0 + g * X[0]
    A = np.ascontiguousarray(np.broadcast_to(1e-12 * np.eye(D).ravel(), shape + (D * D,)))
    cls = AnisotropicShiftND2 if D == 2 else AnisotropicShiftND3
    s = cls(*shape, *([0.0, 1.0] * D), A, b_values=b, boundary="linear")
    s.set_state(U0(X[0]))
    return s, shape


@pytest.mark.parametrize("D", [2, 3])
@pytest.mark.parametrize("g", [-0.3, 0.3], ids=["falls", "grows"])
@pytest.mark.parametrize("z", [0.03, 1.5, 3.0, 5.0])
def test_long_steps_follow_the_continued_characteristics(D, g, z):
    # tau |b'| = z, 10 and 100 steps.  Measured (of the solution's size): beside the falling
    # drift 4e-10 from z = 1.5 (the feet converge on the rest point 10/3 beyond the edge),
    # beside the growing one 7e-7 (10 steps) and 7e-6 (100); at z = 0.03 the first-order step's
    # own 0.026 and 0.019 (10 steps), 3.7e-3 and 0.046 (100).  With the foot x + tau b at every
    # step: 1.6e3 and 2e30 beside the falling drift at z = 3, and 100 % off beside the growing one.
    x = np.linspace(0.0, 1.0, 65)
    for steps in (10, 100):
        t = z / abs(g) * steps
        want = characteristics(g, x, t)
        s, shape = state(D, g)
        s.evolve(t, steps)
        v = np.asarray(s.values()).reshape(shape, order="F")
        err = np.abs(v - want.reshape((-1,) + (1,) * (D - 1))).max() / np.abs(want).max()
        assert err <= (0.06 if z < 0.5 else 1e-4), (steps, err)


@pytest.mark.parametrize("D", [2, 3])
def test_a_step_beyond_the_integrated_reach_is_refused_naming_one_that_passes(D):
    # tau |b'| above 204.8 (the integrated foot's largest reach): refused at once, the state kept;
    # the named step is taken.
    s, shape = state(D, -0.3)
    before = s.values()
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\].*tau <= (\S+) passes") as info:
        s.evolve(1000.0, 1)
    np.testing.assert_array_equal(s.values(), before)
    passing = float(str(info.value).split("tau <= ")[1].split(" passes")[0])
    assert 0.999 * 204.8 / 0.3 <= passing <= 204.8 / 0.3
    s.evolve(passing, 1)
    assert np.isfinite(s.values()).all()
