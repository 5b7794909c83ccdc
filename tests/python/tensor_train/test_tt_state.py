"""TtState: construction from per-axis slices, queries and the separable inner product."""
import math

import numpy as np
import pytest

from quorvane import QuorvaneError, TtState
from tt_reference import full

NAN = float("nan")


@pytest.mark.parametrize(
    "slices, message",
    [
        ([], "[GridMismatch] TtState: slices list is empty"),
        ([[1.0, 2.0], []], "[GridMismatch] TtState: axis 1 is empty"),
        ([[1.0], "ab"], "[GridMismatch] TtState: axis 1 is not a float64 array; got str"),
        ([[1.0], [1.0, "x"]], "[GridMismatch] TtState: axis 1 is not a float64 array"),
        ([np.ones((2, 2))],
         "[GridMismatch] TtState: axis 0 is not a float64 array (got an array of shape (2, 2), which is not "
         "one-dimensional)"),
        ([[NAN, 1.0], []], "[NanInf] TtState: NaN/Inf in axis 0"),
        ([[1.0], [2.0, -math.inf]], "[NanInf] TtState: NaN/Inf in axis 1"),
    ],
    ids=["empty-list", "empty-slice", "str-slice", "str-item", "2-d-array", "nan-before-empty", "inf"],
)
def test_construction_refusals(slices, message):
    with pytest.raises(QuorvaneError) as info:
        TtState(slices)
    assert info.value.args == (message,)


@pytest.mark.parametrize("slices", [((1.0,),), np.ones(3), None])
def test_slices_must_be_a_list(slices):
    with pytest.raises(TypeError, match="argument 'slices'"):
        TtState(slices)


def test_queries_of_a_fresh_state():
    s = TtState([np.arange(3.0), [1, 2, 3, 4], np.linspace(0, 1, 5)])
    assert (s.ndim(), s.n_j(0), s.n_j(1), s.n_j(2)) == (3, 3, 4, 5)
    assert s.peak_rank() == 1
    assert s.storage_size() == 12
    with pytest.raises(QuorvaneError) as info:
        s.n_j(3)
    assert info.value.args == ("[OutOfDomain] j = 3; the state's axes are 0 to 2",)
    with pytest.raises(OverflowError):
        s.n_j(-1)


def test_list_subclass_and_integer_items_are_accepted():
    class Slices(list):
        pass

    s = TtState(Slices([[1, 2], (3.0,)]))
    np.testing.assert_array_equal(full(s), [[3.0], [6.0]])


def test_inner_product_of_rank_one_state_is_product_of_dot_products():
    rng = np.random.default_rng(5)
    f = [rng.standard_normal(n) for n in (3, 4, 5)]
    g = [rng.standard_normal(n) for n in (3, 4, 5)]
    s = TtState(f)
    expected = math.prod(float(np.dot(a, b)) for a, b in zip(f, g))
    assert s.inner_separable(g) == pytest.approx(expected, rel=1e-14)
    dense = np.einsum("i,j,k->ijk", *f)
    np.testing.assert_allclose(full(s), dense, rtol=1e-15)


def test_one_axis_state_of_length_one():
    s = TtState([[1.5]])
    assert s.inner_separable([[2.0]]) == 3.0


@pytest.mark.parametrize(
    "functionals, message",
    [
        ([], "[GridMismatch] TtState.inner_separable: slices list is empty"),
        ([np.ones(3), np.ones(4)],
         "[GridMismatch] TtState.inner_separable: functionals has 2 entries; the state has 3 axes (one per axis)"),
        ([np.ones(3), np.ones(5), np.ones(5)],
         "[GridMismatch] TtState.inner_separable: functionals[1] has 5 values; the state's axis 1 has 4 points"),
        ([np.ones(3), [NAN] * 4], "[NanInf] TtState.inner_separable: NaN/Inf in axis 1"),
        ([np.ones(3), "abcd", np.ones(5)],
         "[GridMismatch] TtState.inner_separable: axis 1 is not a float64 array; got str"),
    ],
    ids=["empty", "too-few", "wrong-length", "nan-before-count", "str"],
)
def test_inner_product_refusals(functionals, message):
    s = TtState([np.ones(3), np.ones(4), np.ones(5)])
    with pytest.raises(QuorvaneError) as info:
        s.inner_separable(functionals)
    assert info.value.args == (message,)


def test_the_count_refusal_counts_one_entry_and_one_axis():
    with pytest.raises(QuorvaneError) as info:
        TtState([np.ones(3), np.ones(4)]).inner_separable([np.ones(3)])
    assert info.value.args == (
        "[GridMismatch] TtState.inner_separable: functionals has 1 entry; the state has 2 axes (one per axis)",)
    with pytest.raises(QuorvaneError) as info:
        TtState([np.ones(3)]).inner_separable([np.ones(3), np.ones(3)])
    assert info.value.args == (
        "[GridMismatch] TtState.inner_separable: functionals has 2 entries; the state has 1 axis (one per axis)",)


def test_inner_product_wants_a_list():
    s = TtState([np.ones(2)])
    with pytest.raises(TypeError, match="argument 'functionals'"):
        s.inner_separable((np.ones(2),))


def test_no_len():
    s = TtState([[1.0]])
    with pytest.raises(TypeError):
        len(s)
