"""AnisotropicShiftND2/ND3 with boundary="linear": the straight continuation beyond the grid is
moved by the equation as the data are, so a bilinear state gains exactly 2 a_ij t
(u_t = 2 a_ij u_{x_i x_j}) up to the edges, and data that are rough at the edges grow in
proportion to t where the mixed coefficient is not zero."""
import numpy as np
import pytest

from quorvane import AnisotropicShiftND2, AnisotropicShiftND3


def flat(u):
    """The x-fastest flat state of an array indexed [i, j(, k)]."""
    return u.ravel(order="F")


# x*y on a 9 x 8 grid of [0, 1] x [-1, 2]: every node, the edges included, follows x*y + 2 b t;
# the step counts include one step of 5 h^2 and steps whose samples reach many cells beyond the
# grid.  The sums are of O(1 + t) terms, so rounding stays near 1e-13 relative.
@pytest.mark.parametrize("b", [0.3, -0.5, 0.0])
@pytest.mark.parametrize("t, n_steps", [(0.1, 1), (0.5, 10), (4.0, 40)])
def test_bilinear_state_gains_two_b_t_in_2d(b, t, n_steps):
    x, y = np.linspace(0.0, 1.0, 9), np.linspace(-1.0, 2.0, 8)
    xx, yy = np.meshgrid(x, y, indexing="ij")
    s = AnisotropicShiftND2(9, 8, 0.0, 1.0, -1.0, 2.0, np.tile([1.0, b, b, 0.5], 72), boundary="linear")
    s.set_state(xx * yy)
    s.evolve(t, n_steps)
    np.testing.assert_allclose(s.values_2d(), xx * yy + 2 * b * t, rtol=0, atol=1e-12 * (1 + t))


# Each product of two axes gains twice its own mixed coefficient (the lower triangle's entry),
# and nothing from the others.
@pytest.mark.parametrize("pair", [(0, 1), (0, 2), (1, 2)], ids=["xy", "xz", "yz"])
def test_bilinear_states_gain_their_mixed_coefficient_in_3d(pair):
    n = 6
    axes = np.meshgrid(*[np.linspace(lo, lo + 1.0, n) for lo in (0.0, -0.5, 1.0)], indexing="ij")
    a = np.array([[1.0, 0.0, 0.0], [0.2, 1.0, 0.0], [-0.3, 0.25, 1.0]])
    s = AnisotropicShiftND3(n, n, n, 0.0, 1.0, -0.5, 0.5, 1.0, 2.0, np.tile((a + np.tril(a, -1).T).ravel(), n**3),
                            boundary="linear")
    i, j = pair
    u = axes[i] * axes[j]
    s.set_state(flat(u))
    s.evolve(0.3, 3)
    np.testing.assert_allclose(s.values(), flat(u + 2 * a[j, i] * 0.3), rtol=0, atol=1e-12)


# Standard normal values on 13^2 nodes of [0, 1]^2, tau = 16 h^2: the continuation's steep edges
# raise the largest value many times over at once; then, with b = 0 it stays, with b = 0.5 it
# grows by equal amounts in equal times (16, 64, 256 steps: the second increment four times the
# first, within a quarter).
def test_rough_data_grow_in_proportion_to_t_only_with_a_mixed_coefficient():
    n = 13
    tau = 16 * (1.0 / (n - 1)) ** 2
    u0 = np.random.default_rng(7).standard_normal((n, n))
    largest = {}
    for b in (0.0, 0.5):
        s = AnisotropicShiftND2(n, n, 0.0, 1.0, 0.0, 1.0, np.tile([1.0, b, b, 1.0], n * n), boundary="linear")
        s.set_state(u0)
        done, largest[b] = 0, []
        for n_steps in (16, 64, 256):
            s.evolve((n_steps - done) * tau, n_steps - done)
            done = n_steps
            largest[b].append(np.max(np.abs(s.values())) / np.max(np.abs(u0)))
    still, grown = largest[0.0], largest[0.5]
    assert still[0] > 10 and still[2] == pytest.approx(still[1], rel=1e-3), still
    assert grown[2] > 10 * still[2], grown
    assert (grown[2] - grown[1]) / (grown[1] - grown[0]) == pytest.approx(4.0, rel=0.25), grown
