"""The Heisenberg heat-kernel oracle: the truncated Fourier integral, its scaling and
symmetries, the degenerate h, and the class that evaluates the same kernel."""
import math

import numpy as np
import pytest
from scipy import integrate

from quorvane import HypoellipticChernoffHeisenberg, heisenberg_heat_kernel


def integrand(lam, h, r2, tc):
    if lam == 0.0:
        return (2.0 / h) * math.exp(-r2 / (2.0 * h))
    a = lam * h / 2.0
    return lam / math.sinh(a) * math.exp(-(lam / 4.0) / math.tanh(a) * r2) * math.cos(lam * tc)


def truncated(h, x, y, tc, cutoff=None):
    cutoff = 16.0 / h if cutoff is None else cutoff
    r2 = x * x + y * y
    val, _ = integrate.quad(integrand, 0.0, cutoff, args=(h, r2, tc), epsabs=0, epsrel=1e-13, limit=400)
    return 2.0 * val / (4.0 * math.pi**2)  # the integrand is even in lambda


def gauss_legendre_32(h, x, y, tc):
    """The 32-point Gauss-Legendre sum of the truncated integral, with NumPy's own nodes."""
    nodes, weights = np.polynomial.legendre.leggauss(32)
    cutoff = 16.0 / h
    r2 = x * x + y * y
    total = sum(w * integrand(xi * cutoff, h, r2, tc) for xi, w in zip(nodes, weights))
    return cutoff * total / (4.0 * math.pi**2)


@pytest.mark.parametrize(
    "h, x, y, tc",
    [(1.0, 0.0, 0.0, 0.0), (0.5, 0.3, -0.2, 0.1), (2.0, 1.0, 0.5, -0.7), (0.1, 0.05, 0.0, 0.02), (1.0, 0.0, 0.0, 0.4)],
)
def test_matches_the_truncated_integral(h, x, y, tc):
    got = heisenberg_heat_kernel(h, x, y, tc)
    # the rule itself to 1e-12; the rule against the adaptive integral of the same truncation
    # (the 32 points leave 1e-10 to 1e-7 relative)
    assert got == pytest.approx(gauss_legendre_32(h, x, y, tc), rel=1e-12, abs=1e-15)
    assert got == pytest.approx(truncated(h, x, y, tc), rel=1e-6, abs=1e-15)


def test_truncation_below_the_exact_vertical_axis_value():
    # Exact kernel on x = y = 0: sech(pi tc / h)^2 / (2 h^2); the cut at 16/h loses ~0.24 % at the origin.
    h = 1.0
    got = heisenberg_heat_kernel(h, 0.0, 0.0, 0.0)
    assert got == pytest.approx(0.49878, abs=5e-6)
    assert 1.0 - got / 0.5 == pytest.approx(0.0024, abs=2e-4)
    # the untruncated integral agrees with the closed form (the reference itself is right)
    assert truncated(h, 0, 0, 0.3, cutoff=200.0) == pytest.approx(1 / math.cosh(math.pi * 0.3) ** 2 / 2, rel=1e-10)


@pytest.mark.parametrize("h", [0.25, 2.0, 7.5])
def test_parabolic_scaling(h):
    # p_h(x, y, tc) = p_1(x / sqrt h, y / sqrt h, tc / h) / h^2, exactly so for the truncated rule.
    for x, y, tc in [(0.0, 0.0, 0.0), (0.4, -0.3, 0.2), (1.1, 0.0, -0.9)]:
        s = math.sqrt(h)
        expected = heisenberg_heat_kernel(1.0, x / s, y / s, tc / h) / h**2
        assert heisenberg_heat_kernel(h, x, y, tc) == pytest.approx(expected, rel=1e-13)


def test_symmetries_and_rotation_invariance():
    h, x, y, tc = 0.7, 0.35, -0.6, 0.25
    v = heisenberg_heat_kernel(h, x, y, tc)
    for args in [(-x, y, tc), (x, -y, tc), (x, y, -tc), (y, x, tc), (math.hypot(x, y), 0.0, tc)]:
        assert heisenberg_heat_kernel(h, *args) == pytest.approx(v, rel=1e-14)


@pytest.mark.parametrize("h", [0.0, -0.0, -1.0, -math.inf, math.inf])
def test_degenerate_h_gives_zero(h):
    for x, y, tc in [(0.0, 0.0, 0.0), (1.0, -2.0, 3.0)]:
        assert heisenberg_heat_kernel(h, x, y, tc) == 0.0


def test_nan_h_gives_nan():
    assert math.isnan(heisenberg_heat_kernel(math.nan, 0.1, 0.2, 0.3))


def test_class_agrees_with_the_function_and_reports_itself():
    obj = HypoellipticChernoffHeisenberg()
    rng = np.random.default_rng(3)
    for h, x, y, tc in rng.uniform([0.05, -2, -2, -2], [3, 2, 2, 2], size=(20, 4)):
        assert obj.kernel(h, x, y, tc=tc) == heisenberg_heat_kernel(h=h, x=x, y=y, tc=tc)
    assert obj.order() == 2
    assert repr(obj) == "HypoellipticChernoffHeisenberg(order=2, D=3, M=2)"
    with pytest.raises(TypeError):
        HypoellipticChernoffHeisenberg(1)
    with pytest.raises(TypeError):
        len(obj)
    with pytest.raises(TypeError, match="argument 'x'"):
        heisenberg_heat_kernel(1.0, "a", 0.0, 0.0)
    assert "h, x, y, tc" in heisenberg_heat_kernel.__text_signature__
