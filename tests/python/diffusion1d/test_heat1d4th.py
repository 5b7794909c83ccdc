"""Heat1D4th: construction checks, the shared evolve loop, values, with_a_array."""
import numpy as np
import pytest

import quorvane
from quorvane import Heat1D4th, QuorvaneError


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


@pytest.mark.parametrize(
    "args, kind, text",
    [
        ((0.0, 1.0, 3, [1.0, 2.0, 3.0]), "GridMismatch", "n must be >= 4 (septic Hermite stencil)"),
        ((1.0, 0.0, 4, [1.0] * 4), "GridMismatch", "xmin must be < xmax"),
        ((0.0, 1.0, 4, [1.0] * 3), "GridMismatch", "values.len() must equal grid.n"),
        # u0 is checked before any grid value.
        ((float("inf"), 1.0, 4, [1.0, float("inf"), 1.0, 1.0]), "NanInf", "u0 contains NaN or Inf: inf"),
        ((float("nan"), 1.0, 4, [1.0] * 4), "NanInf", "xmin must be finite: NaN"),
    ],
    ids=["n3", "xmin_ge_xmax", "short_u0", "u0_before_grid", "nan_xmin"],
)
def test_construction_errors(args, kind, text):
    with pytest.raises(QuorvaneError) as e:
        Heat1D4th(*args)
    assert str(e.value) == f"[{kind}] {text}"


def test_boundary_is_parsed_before_u0():
    with pytest.raises(QuorvaneError, match=r"^\[OutOfDomain\] unknown boundary policy \"dirichlet\""):
        Heat1D4th(0.0, 1.0, 4, "not an array", boundary="Dirichlet")
    with pytest.raises(TypeError, match="u0 must be a numpy.ndarray"):
        Heat1D4th(0.0, 1.0, 4, "abcd")


@pytest.mark.parametrize(
    "t, n_steps, text",
    [
        (-1.0, 0, "n_steps must be >= 1"),
        (float("nan"), 10, "t must be finite and >= 0"),
        (float("inf"), 10, "t must be finite and >= 0"),
        (-1e-300, 10, "t must be finite and >= 0"),
    ],
)
def test_evolve_argument_checks_leave_state_unchanged(t, n_steps, text):
    _, u = cosine(16)
    h = Heat1D4th(0.0, 1.0, 16, u)
    with pytest.raises(QuorvaneError) as e:
        h.evolve(t, n_steps)
    assert str(e.value) == f"[OutOfDomain] {text}"
    np.testing.assert_array_equal(h.values(), u)


def test_evolve_negative_zero_and_t_zero_keep_values():
    _, u = cosine(32)
    h = Heat1D4th(0.0, 1.0, 32, u)
    h.evolve(-0.0)
    np.testing.assert_allclose(h.values(), u, rtol=0, atol=1e-14)


def test_n_steps_none_is_an_argument_error():
    h = Heat1D4th(0.0, 1.0, 8, np.zeros(8))
    with pytest.raises(TypeError, match="n_steps"):
        h.evolve(0.1, None)


def test_odd_and_even_step_counts_equal_steps_by_hand():
    _, u = cosine(40)
    one = Heat1D4th(0.0, 1.0, 40, u)
    one.evolve(0.01, 1)
    two = Heat1D4th(0.0, 1.0, 40, u)
    two.evolve(0.02, 2)
    one.evolve(0.01, 1)
    np.testing.assert_array_equal(one.values(), two.values())


def test_values_is_a_fresh_copy_and_len_is_n():
    _, u = cosine(12)
    h = Heat1D4th(0.0, 1.0, 12, u)
    v = h.values()
    v[:] = 7.0
    assert h.values() is not v
    np.testing.assert_array_equal(h.values(), u)
    assert len(h) == 12
    assert not hasattr(h, "order")


def test_with_a_array_unit_coefficient_matches_plain_class():
    n = 64
    x, u = cosine(n)
    plain = Heat1D4th(0.0, 1.0, n, u)
    sampled = Heat1D4th.with_a_array(0.0, 1.0, n, np.ones(n), u)
    plain.evolve(0.05, 50)
    sampled.evolve(0.05, 50)
    np.testing.assert_allclose(sampled.values(), plain.values(), rtol=0, atol=1e-13)


@pytest.mark.parametrize(
    "kwargs, kind, text",
    [
        ({"a": np.r_[1.0, 2.0, np.nan, 3.0]}, "NanInf", "coefficient array contains NaN or Inf"),
        ({"a": [1.0] * 5}, "GridMismatch", "coefficient array length 5 != n=4"),
        ({"a_prime": np.zeros(5)}, "GridMismatch", "derivative array length 5 != n=4"),
        ({"a": "abc"}, "GridMismatch", "a must be numpy.ndarray[float64]"),
        ({"a_double_prime": object()}, "GridMismatch", "a_double_prime must be numpy.ndarray[float64]"),
    ],
)
def test_with_a_array_errors(kwargs, kind, text):
    args = {"a": np.ones(4), "u0": np.zeros(4)}
    args.update(kwargs)
    a = args.pop("a")
    u0 = args.pop("u0")
    with pytest.raises(QuorvaneError) as e:
        Heat1D4th.with_a_array(0.0, 1.0, 4, a, u0, **args)
    assert str(e.value) == f"[{kind}] {text}"


def test_with_a_array_refuses_nan_in_derivative_samples():
    with pytest.raises(QuorvaneError) as info:
        Heat1D4th.with_a_array(0.0, 1.0, 4, np.ones(4), np.zeros(4), a_double_prime=[0.0, np.nan, 0.0, 0.0])
    assert info.value.args == ("[NanInf] a_double_prime contains NaN or Inf",)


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
