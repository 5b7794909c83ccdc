"""Heat1D4th: its accuracy on a cosine mode, the zero step, and the frame's method list.

Its construction and evolve checks, the state protocol and with_a_array run in the tables of
test_diffusion_classes.py, with the other classes of the frame."""
import numpy as np
import pytest

import quorvane
from quorvane import Heat1D4th


def cosine(n, lo=0.0, hi=1.0):
    x = np.linspace(lo, hi, n)
    return x, np.cos(np.pi * x)


def test_cosine_mode_decays_like_the_heat_semigroup():
    # Reflecting ends keep cos(pi x) an eigenfunction of u_xx on [0, 1], so the exact
    # solution is exp(-pi^2 t) cos(pi x).  At n = 201, 400 steps the scheme error is ~1e-7.
    x, u = cosine(201)
    h = Heat1D4th(0.0, 1.0, 201, u)
    h.evolve(0.1, 400)
    np.testing.assert_allclose(h.values(), np.exp(-np.pi**2 * 0.1) * u, atol=1e-6)


def test_evolve_negative_zero_and_t_zero_keep_values():
    _, u = cosine(32)
    h = Heat1D4th(0.0, 1.0, 32, u)
    h.evolve(-0.0)
    np.testing.assert_allclose(h.values(), u, rtol=0, atol=1e-14)


@pytest.mark.parametrize(
    "name, methods",
    [
        ("Heat1D", ["evolve", "evolve_chunked", "values", "with_a_function", "with_a_array"]),
        ("Heat1D4th", ["evolve", "values", "with_a_array"]),
        ("Heat1DZeta4", ["order", "evolve", "values"]),
    ],
)
def test_method_list_order_of_the_state_frame(name, methods):
    # The frame lists order first, then evolve, values and the static constructors.
    cls = getattr(quorvane, name)
    assert [k for k in vars(cls) if not k.startswith("__")] == methods
