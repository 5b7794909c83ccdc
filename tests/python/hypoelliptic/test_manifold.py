"""Manifold2D against heat-flow eigenfunctions of the torus and the sphere, the generator of the
Poincare disk, the curvature factor, the chart edges, and the constructor/evolve contract."""
import re

import numpy as np
import pytest

from quorvane import Manifold2D, QuorvaneError
from refusals import named_step


def chart(lo0, hi0, nx, lo1, hi1, ny):
    x, y = np.meshgrid(np.linspace(lo0, hi0, nx), np.linspace(lo1, hi1, ny), indexing="ij")
    return x, y


def flat(a):
    return a.ravel(order="F")


def torus_error(n, period, t, n_steps):
    k = 2 * np.pi / period
    x, y = chart(0, period, n, 0, period, n)
    u0 = np.sin(k * x) * np.cos(k * y) + 0.5 * np.cos(k * y)
    exact = np.exp(-2 * k * k * t) * np.sin(k * x) * np.cos(k * y) + 0.5 * np.exp(-k * k * t) * np.cos(k * y)
    obj = Manifold2D(0, period, n, 0, period, n, flat(u0))
    obj.evolve(t, n_steps=n_steps)
    return np.abs(obj.values() - flat(exact)).max()


@pytest.mark.parametrize("period, t", [(1.0, 0.01), (2 * np.pi, 0.4)])
def test_torus_modes_decay_exactly_up_to_interpolation(period, t):
    # cos(2 pi y / L) decays as exp(-(2 pi / L)^2 t): exp(-4 pi^2 t) on [0, 1], exp(-t) on [0, 2 pi]
    # (the chart extent is the period); the 2-D mode twice as fast.  The Gaussian average of a mode
    # is exact, so the error is the bilinear interpolation's and falls as h^2.
    coarse, fine = torus_error(129, period, t, 4), torus_error(257, period, t, 4)
    assert fine < 3e-4
    assert coarse / fine > 2.5, (coarse, fine)


@pytest.mark.parametrize("lo, hi", [(0.0, 1.0), (-3.0, 2.5)])
def test_torus_zero_time_keeps_nodes_and_wraps_the_last_node(lo, hi):
    u0 = np.random.default_rng(5).standard_normal((9, 7))
    obj = Manifold2D(lo, hi, 9, lo, hi, 7, flat(u0))
    obj.evolve(0.0, n_steps=1)
    v = obj.values().reshape(9, 7, order="F")
    # the node at the upper end of an axis is the point at its lower end
    expected = u0.copy()
    expected[-1, :] = u0[0, :]
    expected[:, -1] = u0[:, 0]
    expected[-1, -1] = u0[0, 0]
    np.testing.assert_allclose(v, expected, rtol=1e-14, atol=1e-15)


def sphere_values(radius, t, n_steps, correction=False):
    theta, phi = chart(0, np.pi, 129, 0, 2 * np.pi, 33)
    obj = Manifold2D(0, np.pi, 129, 0, 2 * np.pi, 33, flat(np.cos(theta)), manifold="sphere2", radius=radius,
                     curvature_correction=correction)
    obj.evolve(t, n_steps=n_steps)
    return obj.values(), flat(np.cos(theta))


def test_sphere_cos_theta_decays_as_exp_minus_2t_over_r2_at_first_order():
    t = 0.2
    errors = []
    for n in (10, 20, 40):
        v, u0 = sphere_values(1.0, t, n)
        errors.append(np.abs(v - np.exp(-2 * t) * u0).max())
    rates = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert errors[-1] < 0.01
    assert np.all(rates > 0.8), (errors, rates)
    # the radius scales time by r^2
    np.testing.assert_allclose(sphere_values(2.0, 4 * t, 20)[0], sphere_values(1.0, t, 20)[0], rtol=0, atol=1e-12)


def test_disk_generator_and_scale():
    # one short step of u = |z|^2 gives u + t * Laplacian_s u = u + t * (1 - |z|^2)^2 / s^2 on the
    # disk of curvature -1/s^2; t = 3e-3 s^2 is the same geodesic step for both scales
    n = 257
    x, y = chart(-1, 1, n, -1, 1, n)
    r2 = x * x + y * y
    inside = r2 <= 0.5
    for scale in (1.0, 2.0):
        t = 3e-3 * scale**2
        obj = Manifold2D(-1, 1, n, -1, 1, n, flat(r2), manifold="hyperbolic2", radius=scale)
        obj.evolve(t, n_steps=1)
        rate = (obj.values().reshape(n, n, order="F") - r2) / t
        np.testing.assert_allclose(rate[inside], ((1 - r2) ** 2 / scale**2)[inside], rtol=0, atol=6e-3 / scale**2)


CONSTANT_CASES = [
    ("torus", (0, 1), 1.0, 0.0),
    ("sphere2", (0, np.pi), 1.0, 2.0),
    ("sphere2", (0, np.pi), 2.0, 0.5),
    ("hyperbolic2", (-0.6, 0.6), 1.0, -2.0),
]


@pytest.mark.parametrize("manifold, axis, radius, curvature", CONSTANT_CASES)
def test_constants_kept_by_default_and_scaled_with_the_correction(manifold, axis, radius, curvature):
    n_steps, t = 7, 0.35
    tau = t / n_steps
    for correction, factor in [(False, 1.0), (True, (1 + tau * curvature / 12) ** n_steps)]:
        obj = Manifold2D(*axis, 12, *axis, 10, np.full(120, 4.0), manifold=manifold, radius=radius,
                         curvature_correction=correction)
        obj.evolve(t, n_steps=n_steps)
        np.testing.assert_allclose(obj.values(), 4.0 * factor, rtol=1e-13)


def test_disk_nodes_outside_the_model_are_kept():
    x, y = chart(-1.25, 1.25, 21, -1.25, 1.25, 21)
    outside = flat(x * x + y * y >= 1 - 1e-10)
    u0 = np.random.default_rng(8).uniform(1, 2, 441)
    obj = Manifold2D(-1.25, 1.25, 21, -1.25, 1.25, 21, u0, manifold="hyperbolic2", curvature_correction=True)
    obj.evolve(0.3, n_steps=3)
    v = obj.values()
    np.testing.assert_array_equal(v[outside], u0[outside])
    assert np.isfinite(v).all()
    assert np.all(v[~outside] != u0[~outside])


@pytest.mark.parametrize(
    "manifold, correction, order",
    [
        ("torus", None, 1),
        ("torus", True, 1),
        ("sphere2", None, 1),
        ("sphere2", True, 2),
        ("hyperbolic2", True, 2),
        ("hyperbolic2", False, 1),
    ],
)
def test_order_and_repr_follow_the_flag(manifold, correction, order):
    kwargs = {} if correction is None else {"curvature_correction": correction}
    obj = Manifold2D(0, 1, 16, 0, 1, 32, np.zeros(512), manifold=manifold, **kwargs)
    assert obj.order() == order
    assert repr(obj) == f"Manifold2D(nx=16, ny=32, order={order})"
    assert len(obj) == 512


def test_values_are_a_copy():
    u0 = np.arange(20.0)
    obj = Manifold2D(x0min=0, x0max=1, nx=4, x1min=0, x1max=1, ny=5, u0=u0, manifold="torus", radius=-1.0)
    v = obj.values()
    v[:] = 0
    np.testing.assert_array_equal(obj.values(), u0)
    with pytest.raises(TypeError):
        Manifold2D(0, 1, 4, 0, 1, 5, u0, "torus")  # manifold is keyword-only


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((0, 1, 4, 0, 1, 4, [0.0] * 16), dict(manifold="Torus"),
         "[Unsupported] Unknown manifold 'Torus'. Must be 'torus', 'sphere2', or 'hyperbolic2'."),
        ((0, 1, 4, 0, 1, 4, [0.0] * 16), dict(manifold="sphere2", radius=0.0),
         '[OutOfDomain] radius must be finite and > 0 for manifold="sphere2"'),
        ((0, 1, 4, 0, 1, 4, [0.0] * 16), dict(manifold="sphere2", radius=np.nan),
         '[NanInf] radius must be finite and > 0 for manifold="sphere2": NaN'),
        ((0, 1, 4, 0, 1, 4, [0.0] * 16), dict(manifold="hyperbolic2", radius=-1.0),
         '[OutOfDomain] radius must be finite and > 0 for manifold="hyperbolic2"'),
        ((0, 1, 4, 0, 1, 3, [0.0] * 12), {}, "[GridMismatch] ny = 3; every axis needs at least 4 nodes"),
        ((0, 1, 4, 2, 2, 4, [0.0] * 16), {}, "[GridMismatch] xmin must be < xmax"),
        ((0, 1, 4, 0, 1, 4, [0.0] * 15), {}, "[OutOfDomain] u0 has 15 values; the grid has 4 x 4 = 16 nodes"),
        ((0, 1, 4, 0, 1, 4, [0.0] * 15 + [np.nan]), {}, "[NanInf] u0 contains NaN or Inf: NaN"),
        ((0, 1, 2**32, 0, 1, 2**32, [0.0] * 16), {},
         "[OutOfDomain] u0 has 16 values; the grid has 4294967296 x 4294967296 = 1.8446744073709552e19 nodes"),
    ],
)
def test_constructor_refusals(args, kwargs, message):
    with pytest.raises(QuorvaneError, match="^" + re.escape(message) + "$"):
        Manifold2D(*args, **kwargs)


def test_evolve_refusals_and_overflow_keep_the_state(assert_evolve_refusals_keep_state):
    assert_evolve_refusals_keep_state(Manifold2D(0, 1, 4, 0, 1, 4, np.arange(16.0), manifold="sphere2"))
    # the weighted sum of 1.7e308 before the division by pi passes the largest double
    big = np.full(16, 1.7e308)
    obj = Manifold2D(0, 1, 4, 0, 1, 4, big)
    with pytest.raises(QuorvaneError, match=r"^\[NanInf\] the result is not finite "
                                            r"\(overflow from finite input\): inf$"):
        obj.evolve(0.1, n_steps=2)
    np.testing.assert_array_equal(obj.values(), big)


# ---- the step limit ---------------------------------------------------------------------------
# The 5-point rule reaches 2 sqrt(tau) 2.0202 along each chart direction (sqrt(2) times that in
# all); a step whose samples leave the range the chart represents is refused: one period of a torus
# axis, half a great circle on the sphere, the chart's hyperbolic width on the disk.


def test_a_torus_step_beyond_one_period_is_refused_and_the_state_kept():
    # t = 1e20 in one step, where the exact result is a constant: the shifts would span many
    # periods (and spread cos(2 pi x) over 0.95).
    n = 33
    u0 = np.tile(np.cos(2 * np.pi * np.linspace(0.0, 1.0, n)), n)
    obj = Manifold2D(0, 1, n, 0, 1, n, u0)
    with pytest.raises(QuorvaneError) as e:
        obj.evolve(1e20, n_steps=1)
    assert str(e.value) == ("[CflViolated] CFL violated for torus step (shifts within one period of each chart "
                            "axis): tau = 1.000e20 (tau <= 6.125e-2 passes)")
    np.testing.assert_array_equal(obj.values(), u0)
    # One step to t = 0.1 (spread 0.36 where the exact is 0.039) names the step count that passes.
    with pytest.raises(QuorvaneError, match=re.escape("(tau <= 6.125e-2 passes; n_steps >= 2)")):
        obj.evolve(0.1, n_steps=1)
    np.testing.assert_array_equal(obj.values(), u0)


def test_torus_steps_within_the_limit_converge_to_the_heat_flow():
    # cos(2 pi x), t = 0.1: 3.8e-3 in 2 steps, 1.7e-4 in 4, 1.8e-5 in 8 (65 nodes along x); the
    # bilinear interpolation then takes over (1.0e-4 in 16).
    n = 65
    u0 = np.tile(np.cos(2 * np.pi * np.linspace(0.0, 1.0, n)), 9)
    errors = []
    for steps in (2, 4, 8):
        obj = Manifold2D(0, 1, n, 0, 1, 9, u0)
        obj.evolve(0.1, n_steps=steps)
        errors.append(np.abs(obj.values() - np.exp(-4 * np.pi**2 * 0.1) * u0).max())
    assert errors[0] < 5e-3 and errors[1] < 0.1 * errors[0] and errors[2] < 0.2 * errors[1], errors


LIMITS = [
    # (name, constructor, limit tau, its name in the message)
    ("torus period 2", lambda u: Manifold2D(0, 2, 9, -1, 1, 9, u), 4 / 16.325, "torus step"),
    ("torus unequal axes", lambda u: Manifold2D(0, 3, 9, 0, 0.5, 9, u), 0.25 / 16.325, "torus step"),
    ("sphere r = 2", lambda u: Manifold2D(0, np.pi, 9, 0, 2 * np.pi, 9, u, manifold="sphere2", radius=2.0),
     4 * (np.pi / (2 * np.sqrt(2) * 2.020182870456086)) ** 2, "sphere step"),
    ("disk [-0.5, 0.5]^2", lambda u: Manifold2D(-0.5, 0.5, 9, -0.5, 0.5, 9, u, manifold="hyperbolic2"),
     (4 * np.arctanh(0.5) / (2 * np.sqrt(2) * 2.020182870456086)) ** 2, "Poincar\u00e9 disk step"),
    ("disk of scale 3 over the whole disk",
     lambda u: Manifold2D(-1, 1, 9, -1, 1, 9, u, manifold="hyperbolic2", radius=3.0),
     (3 * (2 * np.log(2) - np.log(0.25e-20)) / (2 * np.sqrt(2) * 2.020182870456086)) ** 2, "Poincar\u00e9 disk step"),
]


@pytest.mark.parametrize("make, limit, step", [c[1:] for c in LIMITS], ids=[c[0] for c in LIMITS])
def test_steps_beyond_the_chart_range_are_refused(make, limit, step):
    u0 = np.random.default_rng(7).uniform(-1.0, 1.0, 81)
    obj = make(u0)
    obj.evolve(0.999 * limit, n_steps=1)
    assert np.abs(obj.values()).max() <= np.abs(u0).max()
    for t, n_steps in [(1.001 * limit, 1), (1e20, 1), (3.5 * limit, 3)]:
        before = obj.values()
        with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] CFL violated for " + re.escape(step)) as e:
            obj.evolve(t, n_steps=n_steps)
        np.testing.assert_array_equal(obj.values(), before)
        named = named_step(e.value)
        assert 0.999 * limit < named <= limit * (1 + 1e-12)
        if t < 1e3:
            steps = int(str(e.value).split("n_steps >= ")[1].rstrip(")"))
            assert steps == int(np.ceil(t / named))
            obj.evolve(t, n_steps=steps)  # the named step count passes
