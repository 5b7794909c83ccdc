"""The Heisenberg heat-kernel oracle: the truncated Fourier integral for |tc| <= h, the exact
kernel beyond, their scaling and symmetries, the degenerate h, and the class that evaluates
the same kernel."""
import math

import numpy as np
import pytest
from scipy import integrate

from quorvane import HypoellipticChernoffHeisenberg, QuorvaneError, heisenberg_heat_kernel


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
    # p_h(x, y, tc) = p_1(x / sqrt h, y / sqrt h, tc / h) / h^2, exactly so for the truncated rule
    # (|tc| <= h) and for the exact kernel beyond.
    for x, y, tc in [(0.0, 0.0, 0.0), (0.4, -0.3, 0.2), (1.1, 0.0, -0.9)]:
        s = math.sqrt(h)
        expected = heisenberg_heat_kernel(1.0, x / s, y / s, tc / h) / h**2
        assert heisenberg_heat_kernel(h, x, y, tc) == pytest.approx(expected, rel=1e-13)
    for x, y, t in [(0.0, 0.0, 1.5), (0.4, -0.3, -3.0), (2.5, 1.0, 4.0), (0.0, 0.2, 12.0)]:
        s = math.sqrt(h)
        expected = heisenberg_heat_kernel(1.0, x, y, t) / h**2
        assert heisenberg_heat_kernel(h, s * x, s * y, h * t) == pytest.approx(expected, rel=1e-12)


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


def p1(x, y, tc):
    """The rule at h = 1, where every intermediate of the formula is moderate."""
    return heisenberg_heat_kernel(1.0, x, y, tc)


# Arguments at the ends of the double range, where the formula as written overflows on the way
# (16/h, lambda/sinh, tc*lambda) although the kernel is a double.  The references are the
# scaling law p_h(x, y, tc) = p_1(x/sqrt(h), y/sqrt(h), tc/h)/h^2 of the rule, evaluated at
# h = 1, and the limit 0 where the kernel is below the smallest double: e^(-R/2) with
# R = (x^2 + y^2)/h = 1e322 for a subnormal h, and |tc|/h beyond 1e307, where the kernel is
# below exp(-pi 1e307)/h^2.
H_SMALL = 1e-155
X_SCALED = math.sqrt(20.0 * H_SMALL)
EXTREMES = [
    ("h 1e-154 at the origin", (1e-154, 0.0, 0.0, 0.0), p1(0.0, 0.0, 0.0) / 1e-154 / 1e-154),
    ("h 1e-155 off the axis", (H_SMALL, X_SCALED, 0.0, 0.0), p1(X_SCALED / math.sqrt(H_SMALL), 0.0, 0.0) / H_SMALL**2),
    ("h 1e-155 above the plane", (H_SMALL, X_SCALED, 0.0, 0.25 * H_SMALL),
     p1(X_SCALED / math.sqrt(H_SMALL), 0.0, 0.25) / H_SMALL**2),
    ("tc beyond the phase range", (1.0, 0.1, 0.2, 1e308), 0.0),
    ("tc beyond the phase range, small h", (1e-300, 0.0, 0.0, 1e10), 0.0),
    ("subnormal h off the origin", (5e-324, 0.1, 0.2, 0.3), 0.0),
    ("x beyond its square", (1.0, 1e200, 0.0, 0.0), 0.0),
    ("x infinite", (1.0, math.inf, 0.0, 0.0), 0.0),
]


@pytest.mark.parametrize("args, expected", [c[1:] for c in EXTREMES], ids=[c[0] for c in EXTREMES])
def test_extreme_arguments_give_the_kernel_or_its_limit(args, expected):
    for kernel in (heisenberg_heat_kernel, HypoellipticChernoffHeisenberg().kernel):
        got = kernel(*args)
        assert math.isfinite(got)
        # Every term of the sum is positive for tc = 0 (no cancellation): the two arrangements
        # of the same rule agree to a few rounding errors.
        assert got == pytest.approx(expected, rel=1e-12, abs=0.0)


@pytest.mark.parametrize("args", [(1e-300, 0.0, 0.0, 0.0), (5e-324, 0.0, 0.0, 0.0), (1e-160, 1e-81, 0.0, 1e-161)])
def test_a_kernel_beyond_the_largest_double_is_refused(args):
    # p_h at the origin is about 0.4988/h^2: more than 1.8e308 for h below 5.3e-155.
    for kernel in (heisenberg_heat_kernel, HypoellipticChernoffHeisenberg().kernel):
        with pytest.raises(QuorvaneError) as e:
            kernel(*args)
        assert str(e.value) == (f"[NanInf] the kernel at h = {args[0]!r} is beyond the largest double (it grows like "
                                "1/h^2; a larger h passes)")


# Large h: the rule's nodes lambda = 16 xi / h become tiny, but lambda h / 2 = 8 xi does not, so
# every term keeps its value and the parabolic scaling holds across the double range.  Points
# where the terms of the sum do not cancel much (|tc| <= h), so that rounding alone stays far
# below the tolerance; h = 1e10 ... 3e11 and 1e16 are where a cut-off on lambda itself would
# replace the inner terms by their lambda -> 0 limit (up to 3.25 times the value at the origin).
# Beyond |tc| = h the kernel is evaluated exactly, without cancellation: the points (0, 0, 1.5),
# (0.7, -0.4, -2) and (1.5, 0.5, 2.5) keep the value a normal double up to h = 1e150.
SCALED_POINTS = [(0.0, 0.0, 0.0), (0.7, -0.4, 0.3), (1.5, 0.5, -1.0), (2.0, 1.0, 0.0), (0.0, 0.3, 0.9),
                 (0.0, 0.0, 1.5), (0.7, -0.4, -2.0), (1.5, 0.5, 2.5)]


@pytest.mark.parametrize("h", [0.5, 7.7e9, 1e10, 1e11, 3e11, 1e16, 2.0**100, 1e100, 1e150])
def test_parabolic_scaling_up_to_the_double_range(h):
    s = math.sqrt(h)
    for kernel in (heisenberg_heat_kernel, HypoellipticChernoffHeisenberg().kernel):
        for x, y, tc in SCALED_POINTS:
            assert h * h * kernel(h, s * x, s * y, h * tc) == pytest.approx(p1(x, y, tc), rel=1e-12)


def test_subnormal_and_underflowing_kernel_at_huge_h():
    # From h = 1e154 the value near the origin is subnormal: the nearest subnormal to p_1/h^2.
    for h in (1e155, 1e158, 1e160):
        assert heisenberg_heat_kernel(h, 0.0, 0.0, 0.0) == p1(0.0, 0.0, 0.0) / h / h
    assert heisenberg_heat_kernel(1e170, 0.0, 0.0, 0.0) == 0.0
    assert heisenberg_heat_kernel(1.7e308, 1e150, -1e150, 1e300) == 0.0


@pytest.mark.parametrize("h", [1e-3, 1.0, 1e3])
def test_vertical_axis_accuracy_up_to_tc_equal_h(h):
    # The range the docstring gives the oracle for: against sech(pi tc/h)^2/(2 h^2), at most
    # 2.5e-3 of the peak value and 8.8e-2 relative for |tc| <= h.
    peak = 0.5 / h**2
    for tc in np.linspace(-h, h, 201):
        exact = peak / math.cosh(math.pi * tc / h) ** 2
        got = heisenberg_heat_kernel(h, 0.0, 0.0, tc)
        assert abs(got - exact) <= 2.5e-3 * peak
        assert abs(got - exact) <= 8.8e-2 * exact


def vertical_axis_exact(h, tc):
    """sech(pi tc/h)^2/(2 h^2), written as 2 e^(-2 pi T)/(1 + e^(-2 pi T))^2/(2 h^2), T = |tc|/h,
    in logarithms so that neither factor overflows."""
    t = abs(tc) / h
    q = math.exp(-2.0 * math.pi * t)
    return math.exp(math.log(2.0) - 2.0 * math.pi * t - 2.0 * math.log1p(q) - 2.0 * math.log(h))


@pytest.mark.parametrize("h", [1e-100, 1e-3, 1.0, 1e3, 1e100])
def test_vertical_axis_exact_beyond_tc_equal_h(h):
    # Beyond |tc| = h the value is the untruncated kernel, to about 1e-13 relative (the rounding of
    # exp at arguments up to a few hundred), down to where it underflows.
    ts = np.concatenate([1.0 + np.logspace(-12, -1, 12), np.linspace(1.2, 400.0, 600)])
    underflowed = 0
    for t in ts:
        for tc in (t * h, -t * h):
            got = heisenberg_heat_kernel(h, 0.0, 0.0, tc)
            exact = vertical_axis_exact(h, tc)
            if exact >= 2.3e-308:
                assert got == pytest.approx(exact, rel=1e-11, abs=0.0)
            else:
                assert abs(got - exact) <= 1e-13 * 2.3e-308
                underflowed += got == 0.0
    assert underflowed > 0  # the walk reached the range where the kernel underflows


def untruncated(h, x, y, tc):
    """The Fourier integral over all lambda by QUADPACK's cosine-weighted rule; e^(-45) of the
    integrand is left beyond lambda = 90/h."""
    r2 = x * x + y * y

    def f(lam):
        if lam == 0.0:
            return (2.0 / h) * math.exp(-r2 / (2.0 * h))
        a = lam * h / 2.0
        return lam / math.sinh(a) * math.exp(-(lam / 4.0) / math.tanh(a) * r2)

    val, _ = integrate.quad(f, 0.0, 90.0 / h, weight="cos", wvar=abs(tc), epsabs=1e-13 / h**2, epsrel=1e-10,
                            limit=400)
    return 2.0 * val / (4.0 * math.pi**2)


@pytest.mark.parametrize(
    "h, x, y, tc",
    [(1.0, 1.0, 0.0, 3.0), (1.0, 0.3, 0.2, 1.5), (0.5, 0.4, -0.3, 0.9), (2.0, 3.0, -1.0, 5.0),
     (0.1, 0.5, 0.5, -0.35), (1.0, 2.0, 2.0, 4.0), (1.0, 0.05, 0.0, 1.2), (3.0, 0.0, 1.0, -7.5),
     (1.0, 5.0, 0.0, 2.0)],
)
def test_off_axis_exact_beyond_tc_equal_h(h, x, y, tc):
    for kernel in (heisenberg_heat_kernel, HypoellipticChernoffHeisenberg().kernel):
        assert kernel(h, x, y, tc) == pytest.approx(untruncated(h, x, y, tc), rel=1e-8, abs=0.0)


def test_positive_beyond_tc_equal_h():
    # The 32-point rule turned negative from |tc| = 1.44 h on; the kernel itself is positive.
    rng = np.random.default_rng(7)
    h = 1.0
    for r, t in zip(np.sqrt(rng.uniform(0.0, 200.0, 300)), rng.uniform(1.0, 60.0, 300)):
        phase = rng.uniform(0.0, 2.0 * math.pi)
        got = heisenberg_heat_kernel(h, r * math.cos(phase), r * math.sin(phase), t * rng.choice([-1.0, 1.0]))
        assert got > 0.0


@pytest.mark.parametrize("h", [1e-3, 1.0, 1e3])
def test_gap_at_tc_equal_h_is_the_rule_truncation(h):
    # At |tc| = h the rule gives way to the exact kernel: just above, the closed form; the step
    # between the two sides is the rule's own error there, 1.6e-2 relative and 1.2e-4 of the peak
    # value on the vertical axis.
    peak = 0.5 / h**2
    below = heisenberg_heat_kernel(h, 0.0, 0.0, h)
    above = heisenberg_heat_kernel(h, 0.0, 0.0, math.nextafter(h, math.inf))
    assert above == pytest.approx(vertical_axis_exact(h, h), rel=1e-13)
    assert below == pytest.approx(gauss_legendre_32(h, 0.0, 0.0, h), rel=1e-12)
    assert (below - above) / above == pytest.approx(1.64e-2, abs=5e-4)
    assert abs(below - above) <= 1.3e-4 * peak
