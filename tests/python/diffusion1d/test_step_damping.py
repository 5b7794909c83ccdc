"""How far one step of Heat1D, Heat1D4th and Heat1D6th damps a variation of wavelength w, and
what that means for data that vary on the grid scale: a step damps such a variation only if
sqrt(tau) is well below w, so the default 100 steps over a long time leave an O(1) error, and
steps with sqrt(tau) <= dx/2 remove it."""
import numpy as np
import pytest

import quorvane
from heat_reference import zero_flux_heat


def point_rule_factor(name, r):
    """The factor by which the class's point rule (weights at x, x +- 2 sqrt(k tau)) multiplies
    cos(2 pi x / w), r = sqrt(tau) / w."""
    theta = 4 * np.pi * r
    if name == "Heat1D6th":
        return (67 / 120 + 27 / 64 * np.cos(theta) + 1 / 96 * np.cos(np.sqrt(3) * theta)
                + 3 / 320 * np.cos(np.sqrt(5) * theta))
    return 7 / 12 + 3 / 8 * np.cos(theta) + 1 / 24 * np.cos(np.sqrt(3) * theta)


CLASSES = ["Heat1D", "Heat1D4th", "Heat1D6th"]


# On a periodic grid a mode of wavelength 20 dx is interpolated to about 1e-8, so the step
# multiplies it by the rule's factor to that accuracy; the factor comes back towards 1 at
# r = 1/2, 2 and 7.5, where the equation has damped the mode completely.
@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("r", [0.1, 0.25, 0.5, 1.0, 2.0, 7.5])
def test_one_step_multiplies_a_mode_by_the_rule_factor(name, r):
    n, dx, w = 240, 0.01, 0.2
    x = np.arange(n) * dx
    mode = np.cos(2 * np.pi * x / w)
    s = getattr(quorvane, name)(0.0, (n - 1) * dx, n, mode, boundary="periodic")
    s.evolve((r * w) ** 2, 1)
    np.testing.assert_allclose(s.values(), point_rule_factor(name, r) * mode, rtol=0, atol=1e-6)


# Uniform random values on 101 nodes of [0, 1] at t = 1, where the exact solution lies within
# 1e-5 of its mean: the default 100 steps (sqrt(tau) = 10 dx) leave several percent of the
# data's spread; sqrt(tau) = dx/2 (n_steps = 4 t / dx^2) leaves the spatial error alone.
@pytest.mark.parametrize("name", CLASSES)
def test_rough_data_need_sqrt_tau_below_the_grid_scale(name):
    n, t = 101, 1.0
    dx = 1.0 / (n - 1)
    u0 = np.random.default_rng(21).uniform(0.0, 1.0, n)
    exact = zero_flux_heat(u0, t)
    assert np.ptp(exact) < 1e-5
    errors = {}
    for n_steps in (100, round(4 * t / dx**2)):
        s = getattr(quorvane, name)(0.0, 1.0, n, u0)
        s.evolve(t, n_steps)
        errors[n_steps] = np.max(np.abs(s.values() - exact))
    assert errors[100] > 5e-3, errors
    assert errors[40000] < 1e-9, errors
