"""ComplexTripleJumpV8: the real projection of the complex-time triple jump on the five-axis
filiform grid.  Its convergence to the heat flow on a fine axis is measured in the core tests
(the Python class has the same node count on every axis, too coarse for that); here the
class contract, the identities of the step and its structure on data along x0."""
import math
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from ctrl_c import assert_prompt_interrupt
from quorvane import ComplexTripleJumpV8, QuorvaneError
from refusals import named_step
from sanitizers import UNDER_ASAN


def grid_values(n, f, lo=-1.0, hi=1.0):
    """f(x0, ..., x4) at every node, flat with axis 0 fastest."""
    x = np.linspace(lo, hi, n)
    mesh = np.meshgrid(x, x, x, x, x, indexing="ij")
    return f(*mesh).ravel(order="F")


@pytest.mark.parametrize(
    "args, message",
    [
        ((math.nan, 1.0, 4), "[OutOfDomain] domain bounds must be finite"),
        ((0.0, math.inf, 4), "[OutOfDomain] domain bounds must be finite"),
        # Finiteness is tested before the order of the bounds.
        ((math.inf, 0.0, 4), "[OutOfDomain] domain bounds must be finite"),
        ((1.0, 1.0, 4), "[GridMismatch] domain_lo must be < domain_hi"),
        ((2.0, 1.0, 3), "[GridMismatch] domain_lo must be < domain_hi"),
        ((0.0, 1.0, 3), "[GridMismatch] n_per_axis must be >= 4"),
        ((0.0, 1.0, 0), "[GridMismatch] n_per_axis must be >= 4"),
        ((0.0, 1.0, 7132), "[GridMismatch] n_per_axis must be <= 7131 (n_per_axis^5 must fit in 64 bits)"),
        ((0.0, 1.0, 2**63), "[GridMismatch] n_per_axis must be <= 7131 (n_per_axis^5 must fit in 64 bits)"),
        # A range whose spacing overflows would make every step NaN.
        ((-1e308, 1e308, 4), "[GridMismatch] grid spacing must be finite and > 0"),
    ],
    ids=["nan_lo", "inf_hi", "inf_lo_before_order", "equal", "reversed", "n3", "n0", "n7132", "n2**63", "wide"],
)
def test_constructor_refusals(args, message):
    with pytest.raises(QuorvaneError) as e:
        ComplexTripleJumpV8(*args)
    assert str(e.value) == message


def test_constructor_argument_types():
    with pytest.raises(TypeError, match="domain_lo"):
        ComplexTripleJumpV8("a", 1.0, 4)
    with pytest.raises(OverflowError):
        ComplexTripleJumpV8(0.0, 1.0, -1)
    assert ComplexTripleJumpV8(domain_lo=0.0, domain_hi=1.0, n_per_axis=4).size() == 1024


@pytest.mark.parametrize("n", [4, 7, 7131])
def test_size_is_exact(n):
    assert ComplexTripleJumpV8(0.0, 1.0, n).size() == n**5


def test_verify_gamma_star_on_the_class_and_an_instance():
    assert ComplexTripleJumpV8.verify_gamma_star() is True
    assert ComplexTripleJumpV8(0.0, 1.0, 4).verify_gamma_star() is True
    # What the check stands for, recomputed here from the documented value.
    g = 0.3243964040201712 - 0.1345862724908067j
    assert abs(2 * g**3 + (1 - 2 * g) ** 3) < 1e-12 and g.real > 0 and (1 - 2 * g).real > 0


@pytest.mark.parametrize("tau", [-1e-3, -5e-324, math.nan, math.inf, -math.inf])
def test_tau_is_refused_before_u0_is_read(tau):
    step = ComplexTripleJumpV8(0.0, 1.0, 4)
    for u0 in (np.zeros(1024), "not an array", [1.0]):
        with pytest.raises(QuorvaneError) as e:
            step.apply_real(tau, u0)
        assert str(e.value) == "[OutOfDomain] tau must be finite and >= 0"


def test_u0_conversion_and_length():
    step = ComplexTripleJumpV8(0.0, 1.0, 4)
    for bad, given in (("abc", "; got str"), ([1.0, "x"], ""), (object(), "; got object"), (None, "; got NoneType")):
        with pytest.raises(TypeError) as e:
            step.apply_real(0.1, bad)
        assert str(e.value) == "u0 must be a numpy.ndarray[float64] or a sequence of 1024 floats (one per node)" + given
    for length in (0, 1023, 1025):
        with pytest.raises(QuorvaneError) as e:
            step.apply_real(0.1, np.zeros(length))
        assert str(e.value) == f"[GridMismatch] len(u0)={length} != n_per_axis^5=1024"
    with pytest.raises(TypeError, match="tau"):
        step.apply_real("x", np.zeros(1024))


@pytest.mark.parametrize("tau", [0.0, -0.0])
def test_zero_tau_returns_a_copy(tau):
    rng = np.random.default_rng(1)
    u0 = rng.standard_normal(4**5)
    out = ComplexTripleJumpV8(-1.0, 1.0, 4).apply_real(tau, u0)
    assert out is not u0 and out.dtype == np.float64
    np.testing.assert_array_equal(out, u0)


@pytest.mark.parametrize("tau", [1e-4, 0.1, 1.0, 1.24])  # the step limit on this box is 5^2/20.15 = 1.2408
def test_constants_are_kept(tau):
    out = ComplexTripleJumpV8(-2.0, 3.0, 5).apply_real(tau, np.full(5**5, -3.25))
    # The quadrature weights sum to sqrt(pi) up to rounding; every slope and difference is zero.
    np.testing.assert_allclose(out, -3.25, rtol=1e-13)


def test_list_and_array_give_the_same_result():
    rng = np.random.default_rng(2)
    u0 = rng.standard_normal(4**5)
    step = ComplexTripleJumpV8(0.0, 2.0, 4)
    np.testing.assert_array_equal(step.apply_real(0.05, list(u0)), step.apply_real(0.05, u0))
    np.testing.assert_array_equal(step.apply_real(tau=0.05, u0=tuple(u0)), step.apply_real(0.05, u0))


def test_data_along_x0_stay_along_x0_and_smooth():
    n = 9
    step = ComplexTripleJumpV8(-1.0, 1.0, n)
    u0 = grid_values(n, lambda x0, x1, x2, x3, x4: np.cos(math.pi * x0))
    out = step.apply_real(0.02, u0).reshape((n,) * 5, order="F")
    # The middle substep keeps x0 and its differences along axes 1 and 2 vanish, so every line
    # along x0 is stepped alike.
    line = out[:, 0, 0, 0, 0]
    np.testing.assert_allclose(out, np.broadcast_to(line[:, None, None, None, None], out.shape), atol=1e-14)
    # The even mode stays even, and its peak is damped.
    np.testing.assert_allclose(line, line[::-1], atol=1e-14)
    assert 0.5 < line[n // 2] < 1.0


def test_a_longer_step_damps_a_mode_more():
    n = 7
    step = ComplexTripleJumpV8(-1.0, 1.0, n)
    u0 = grid_values(n, lambda x0, x1, x2, x3, x4: np.cos(math.pi * x1))
    amplitudes = [np.abs(step.apply_real(tau, u0)).max() for tau in (0.0, 0.02, 0.08, 0.19)]
    assert all(a > b for a, b in zip(amplitudes, amplitudes[1:])), amplitudes


def test_non_finite_values_are_refused():
    step = ComplexTripleJumpV8(0.0, 1.0, 4)
    u0 = np.zeros(1024)
    u0[17] = math.nan
    with pytest.raises(QuorvaneError) as e:
        step.apply_real(0.04, u0)
    assert str(e.value) == "[NanInf] all values must be finite (no NaN/Inf): NaN"
    # Finite input whose cell slopes overflow.
    big = np.where(np.arange(1024) % 2 == 0, 1e308, -1e308)
    with pytest.raises(QuorvaneError) as e:
        step.apply_real(0.045, big)
    assert str(e.value).startswith("[NanInf] the result is not finite (overflow from finite input): ")


def test_concurrent_calls_on_one_instance_agree():
    step = ComplexTripleJumpV8(-1.0, 1.0, 5)
    u0 = np.random.default_rng(3).standard_normal(5**5)
    expected = step.apply_real(0.1, u0)
    results = [None] * 4

    def run(i):
        results[i] = step.apply_real(0.1, u0)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space cap cannot hold the sanitizer's shadow memory")
def test_failed_allocation_of_the_work_buffers_is_a_memory_error():
    # Under an address-space limit that leaves room for u0 (25 MB) but not for the three complex
    # buffers (51 MB each), the call fails with MemoryError and the process goes on.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        from quorvane import ComplexTripleJumpV8
        step = ComplexTripleJumpV8(0.0, 1.0, 20)
        u0 = np.ones(20**5)
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 100 * 2**20, resource.RLIM_INFINITY))
        try:
            step.apply_real(0.04, u0)
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        small = ComplexTripleJumpV8(0.0, 1.0, 4).apply_real(0.04, np.ones(1024))
        print(bool(np.allclose(small, 1.0)))
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "True"]


def test_sigint_stops_a_long_step():
    # One step on 12^5 nodes takes seconds; the step polls between blocks of lines inside
    # every substep, so Ctrl-C ends it at one of them.
    step = ComplexTripleJumpV8(0.0, 1.0, 12)
    u0 = np.random.default_rng(4).standard_normal(12**5)
    assert_prompt_interrupt(lambda: step.apply_real(0.04, u0))
    np.testing.assert_array_equal(step.apply_real(0.0, u0), u0)


# ---- the step limit ---------------------------------------------------------------------------
# Samples beyond the box read its nearest face; a step whose samples reach farther than one box
# width L from their node (the outermost shift 7.126 Re sqrt(2 s) of the middle X2 substep) is
# refused: tau <= L^2 / 20.15.


def exp3(x):
    """x with three decimals and a plain exponent, as the messages show numbers (1.000e20)."""
    mantissa, exponent = f"{x:.3e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def limit_refusal(tau, passing):
    return ("[CflViolated] CFL violated for complex triple jump (samples within one box width of their "
            f"node along axes 0 and 1): tau = {exp3(tau)} (tau <= {passing} passes)")


@pytest.mark.parametrize("tau", [1e20, 1000.0, 100.0, 1.96])
def test_long_steps_on_a_box_of_width_two_pi_are_refused_and_u0_kept(tau):
    # cos(x0) on [-pi, pi]^5, whose exact amplitude is below 1e-10 from tau = 100 on: steps this
    # long would leave 0.4 to 1 of it (the face value -1 at every node for tau = 1e20).
    n = 8
    u0 = grid_values(n, lambda x0, x1, x2, x3, x4: np.cos(x0), -math.pi, math.pi)
    before = u0.copy()
    step = ComplexTripleJumpV8(-math.pi, math.pi, n)
    with pytest.raises(QuorvaneError) as e:
        step.apply_real(tau, u0)
    assert str(e.value) == limit_refusal(tau, "1.959e0")
    np.testing.assert_array_equal(u0, before)
    out = step.apply_real(1.959, u0)  # the named step runs
    assert np.abs(out).max() <= 1.0


@pytest.mark.parametrize("lo, hi", [(0.0, 1.0), (-1.0, 1.0), (-3.0, 7.0), (1e3, 1e3 + 0.25)])
def test_the_limit_scales_with_the_square_of_the_box_width(lo, hi):
    step = ComplexTripleJumpV8(lo, hi, 4)
    u0 = np.ones(1024)
    limit = (hi - lo) ** 2 / 20.148
    np.testing.assert_allclose(step.apply_real(0.999 * limit, u0), 1.0, rtol=1e-13)
    with pytest.raises(QuorvaneError, match=r"^\[CflViolated\] CFL violated for complex triple jump") as e:
        step.apply_real(1.001 * limit, u0)
    named = named_step(e.value)
    assert 0.999 * limit < named < 1.001 * limit
    step.apply_real(named, u0)
