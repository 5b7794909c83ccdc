"""The binding toolkit through the test-only extension `_quorvane_testhooks`.

The hooks module is written on the same toolkit as `quorvane` and adds what
the public module cannot show on purpose: classes with every slot kind, C++
exceptions inside and outside the lock-free phase, borrow conflicts between
threads, deferred releases, converters and keyword parsers.
"""
import inspect
import threading
import time
import weakref

import numpy as np
import pytest

h = pytest.importorskip("_quorvane_testhooks")

PANIC_MESSAGE = "[Panic] internal C++ panic \u2014 please file an issue"


# ---- class machinery -------------------------------------------------------------------

def test_class_identity_signature_and_repr():
    p = h.Probe(2.5, label="x")
    assert type(p).__module__ == "builtins"
    assert type(p).__name__ == type(p).__qualname__ == "Probe"
    assert h.Probe.__text_signature__ == '(value, *, label="p")'
    assert list(inspect.signature(h.Probe).parameters) == ["value", "label"]
    assert h.Probe.__doc__ == "A payload holding one float."
    assert repr(p) == "Probe(value=2.5, label=x)"
    assert len(h.Probe(7.0)) == 7
    assert p.value == 2.5


def test_class_cannot_be_subclassed_extended_or_weakly_referenced():
    p = h.Probe(1.0)
    with pytest.raises(TypeError):
        type("Sub", (h.Probe,), {})
    with pytest.raises(AttributeError):
        p.other = 1
    assert not hasattr(p, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(p)
    with pytest.raises(AttributeError):
        p.value = 3.0  # getters are read-only


def test_class_without_constructor_is_not_instantiable():
    with pytest.raises(TypeError):
        h.Frozen()
    f = h.make_frozen(1.25, 2.0)
    assert type(f) is h.Frozen and f.a == 1.25


def test_receiver_of_another_class_is_refused():
    with pytest.raises(TypeError) as info:
        h.Probe.read_at_gate(h.make_frozen(1.0, 2.0), False)
    assert "Probe" in str(info.value) and "Frozen" in str(info.value)


def test_length_beyond_signed_size_is_overflow_without_message():
    with pytest.raises(OverflowError) as info:
        len(h.Probe(-1.0))
    assert info.value.args == ()


def test_instances_are_freed_with_their_payload():
    import gc
    import sys
    cls = h.Probe
    before = sys.getrefcount(cls)
    probes = [cls(float(i), label="L" * 100) for i in range(1000)]
    during = sys.getrefcount(cls)
    del probes
    gc.collect()
    after = sys.getrefcount(cls)
    assert during == before + 1000  # each instance holds its type
    assert after == before  # and drops it in its deallocation


# ---- argument parsing --------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: h.Probe(), "Probe.__new__() missing 1 required positional argument: 'value'"),
        (lambda: h.Probe(1.0, "x"), "Probe.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: h.Probe(1.0, lbl="x"), "Probe.__new__() got an unexpected keyword argument 'lbl'"),
        (lambda: h.Probe(1.0).read_at_gate(), "Probe.read_at_gate() missing 1 required positional argument: 'wait'"),
        (lambda: h.sig(1, True, 3), "sig() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: h.sig(1), "sig() missing 3 required keyword arguments: 'c', 'e', and 'f'"),
        (lambda: h.sig(1, c="x", e=0), "sig() missing 1 required keyword argument: 'f'"),
        (lambda: h.sig(c="x", e=0, f=0), "sig() missing 1 required positional argument: 'a'"),
        (lambda: h.sig(1, a=1, c="x", e=0, f=0), "sig() got multiple values for argument 'a'"),
        (lambda: h.sig(1, b=1, c="x", e=0, f=0), "argument 'b': must be bool, not int"),
        (lambda: h.sig(1, c=5, e=0, f=0), "argument 'c': must be str, not int"),
        (lambda: h.sig(1, c="x", d="1", e=0, f=0), "argument 'd': must be real number, not str"),
        (lambda: h.Probe(1.0, label=None), "argument 'label': must be str, not NoneType"),
    ],
    ids=["new-missing", "new-too-many", "new-unexpected", "method-missing", "range-too-many",
         "kwonly-missing-3", "kwonly-missing-1", "positional-before-kwonly", "multiple",
         "bool", "str", "float", "str-none"],
)
def test_argument_error_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_parsed_values_and_defaults():
    assert h.sig(7, c="abc", e=None, f=None) == (7, False, "abc", None)
    assert h.sig(0, True, c="", d=2, e=0, f=0) == (0, True, "", 2.0)
    assert h.sig(2**32 - 1, c="x", d=None, e=0, f=0)[0] == 2**32 - 1


@pytest.mark.parametrize("value", [2**32, -1, 2**70], ids=["u32-max+1", "negative", "huge"])
def test_unsigned_32_bit_out_of_range_is_overflow(value):
    with pytest.raises(OverflowError):
        h.sig(value, c="x", e=0, f=0)


def test_conversion_type_error_keeps_its_cause_and_other_errors_pass_unchanged():
    class ChainedFloat:
        def __float__(self):
            try:
                raise ValueError("root")
            except ValueError as root:
                raise TypeError("inner") from root

    with pytest.raises(TypeError) as info:
        h.Probe(ChainedFloat())
    assert str(info.value) == "argument 'value': inner"
    assert isinstance(info.value.__cause__, ValueError) and str(info.value.__cause__) == "root"

    class ValueFloat:
        def __float__(self):
            raise ValueError("not a TypeError")

    with pytest.raises(ValueError, match="^not a TypeError$"):
        h.Probe(ValueFloat())

    # An array of one or more dimensions is refused in the binding's words, with its shape.
    for array, shape in [(np.ones(3), "(3,)"), (np.ones((2, 1)), "(2, 1)")]:
        with pytest.raises(TypeError) as info:
            h.Probe(array)
        assert str(info.value) == f"argument 'value': must be real number, not ndarray of shape {shape}"
        assert info.value.__cause__ is None
    assert repr(h.Probe(np.array(2.5))) == "Probe(value=2.5, label=p)"  # a 0-d array is one number


# ---- exception fences ----------------------------------------------------------------------

@pytest.mark.parametrize("kind, message", [("panic", "deliberate panic"), ("std", "deliberate std::runtime_error")])
def test_exception_outside_compute_is_binding_panic(kind, message):
    with pytest.raises(BaseException) as info:
        h.throw_in_body(kind)
    assert type(info.value) is h.BindingPanic
    assert not isinstance(info.value, Exception)
    assert str(info.value) == message


@pytest.mark.parametrize("kind", ["panic", "std"])
def test_exception_inside_compute_is_panic_kind_quorvane_error(kind):
    with pytest.raises(Exception) as info:
        h.throw_in_compute(kind)
    assert type(info.value).__name__ == "QuorvaneError"
    assert info.value.args == (PANIC_MESSAGE,)


@pytest.mark.parametrize("where", [h.throw_in_body, h.throw_in_compute], ids=["body", "compute"])
def test_bad_alloc_is_memory_error(where):
    with pytest.raises(MemoryError):
        where("bad_alloc")


def test_core_error_from_compute_is_converted_after_the_lock_is_back():
    assert h.core_error_in_compute(3.0, 1.0) == 2.0
    with pytest.raises(Exception) as info:
        h.core_error_in_compute(-1.0, 0.0)
    assert type(info.value).__name__ == "QuorvaneError"
    assert info.value.args == ("[OutOfDomain] t must be finite and >= 0",)
    with pytest.raises(Exception, match=r"^\[NanInf\] t must be finite and >= 0: NaN$"):
        h.core_error_in_compute(float("nan"), 0.0)


# ---- borrows across threads ------------------------------------------------------------------

@pytest.fixture
def gate():
    """The hook module's gate closed for the test (calls with wait=True wait at it, holding
    their borrows, until the test opens it), and open again afterwards."""
    h.close_gate()
    yield
    h.open_gate()


def _start_at_gate(fn, *args):
    """fn(*args) on a new thread, once it waits at the closed gate (so it holds its borrows)."""
    before = h.gate_waiters()
    t = threading.Thread(target=fn, args=args)
    t.start()
    while h.gate_waiters() == before:
        time.sleep(0.001)
    return t


def test_exclusive_borrow_refuses_every_other_call_at_once(gate):
    p = h.Probe(1.0)
    worker = _start_at_gate(p.add_at_gate, True)
    # Each call is refused while the borrow is held, not after waiting for it (the borrow
    # lasts until the gate opens).
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.read_at_gate(False)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.add_at_gate(False)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        repr(p)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.value
    h.open_gate()
    worker.join()
    assert p.value == 2.0  # the running call completed and wrote back
    p.add_at_gate(False)  # the counter returned to free
    assert p.value == 3.0


def test_shared_borrows_overlap_but_exclude_writers(gate):
    p = h.Probe(5.0)
    results = []
    worker = _start_at_gate(lambda: results.append(p.read_at_gate(True)))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.add_at_gate(False)
    assert p.read_at_gate(False) == 5.0  # a second shared borrow is fine
    assert repr(p) == "Probe(value=5, label=p)"
    h.open_gate()
    worker.join()
    assert results == [5.0]


# ---- deferred releases ---------------------------------------------------------------------------

def test_reference_dropped_without_lock_is_queued_then_released_at_next_entry():
    finalized = []

    class Tracked:
        def __del__(self):
            finalized.append(True)

    obj = Tracked()
    queued = h.drop_later(obj)
    assert queued >= 1
    del obj  # our queued reference still keeps it alive
    assert finalized == []
    assert h.deferred_count() == 0  # this entry drained the queue first
    assert finalized == [True]


def test_worker_drop_inside_compute_is_released_when_lock_returns():
    obj = object()
    import sys
    before = sys.getrefcount(obj)
    assert h.drop_on_worker(obj) >= 1
    assert h.deferred_count() == 0
    assert sys.getrefcount(obj) == before


# ---- converters ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, expected",
    [((1, 2, 3), [1.0, 2.0, 3.0]), ([1, 2.5, 3], [1.0, 2.5, 3.0]),
     (np.array([1.5, -2.0], dtype=np.float32), [1.5, -2.0]), (np.array([4, 5], dtype=np.int64), [4.0, 5.0]),
     (range(3), [0.0, 1.0, 2.0]), ([], [])],
    ids=["tuple", "list", "float32", "int64", "range", "empty"],
)
def test_float_vector_accepts_numeric_sequences(obj, expected):
    for which in ("u0", "f64_list", "f0"):
        assert h.convert(which, obj) == expected


@pytest.mark.parametrize(
    "which, message",
    [("u0", "u0 must be a numpy.ndarray[float64] or a sequence of floats"),
     ("f64_list", "expected a numpy.ndarray[float64] or list of floats"),
     ("f0", "f0 must be a numpy.ndarray[float64] or a sequence of floats")],
)
@pytest.mark.parametrize("obj, given", [("abc", "; got str"), (1.0, "; got float"), ({1: 2}, "; got dict"),
                                        ([1.0, "x"], ""), (np.float64(2.0), "; got float64")],
                         ids=["str", "float", "dict", "bad-item", "numpy-scalar"])
def test_float_vector_refusals(which, message, obj, given):
    # An object that is no sequence at all is named by its type; a sequence with a bad item is not.
    with pytest.raises(TypeError) as info:
        h.convert(which, obj)
    assert str(info.value) == message + given


def test_bulk_copy_gives_the_same_doubles_as_elementwise_conversion():
    rng = np.random.default_rng(7)
    special = [0.0, -0.0, 5e-324, -1.7976931348623157e308, np.inf, -np.inf, np.nan]
    a = np.concatenate([rng.normal(size=1000) * 10.0 ** rng.integers(-300, 300, size=1000), special])
    bulk = np.array(h.convert("u0", a))  # contiguous float64: bulk path
    swapped = np.array(h.convert("u0", a.astype(">f8")))  # byte-swapped: element-wise path
    listed = np.array(h.convert("u0", a.tolist()))  # list: element-wise path
    for other in (swapped, listed):
        assert bulk.view(np.uint64).tolist() == other.view(np.uint64).tolist()
    assert a.view(np.uint64).tolist() == bulk.view(np.uint64).tolist()


def test_named_and_positive_arrays():
    assert h.convert("named", [], 0, "w") == []
    with pytest.raises(Exception) as info:
        h.convert("named", [1.0, float("nan")], 3, "a_values", "the grid has n = 3 nodes")
    assert info.value.args == ("[GridMismatch] a_values has 2 values; the grid has n = 3 nodes",)
    with pytest.raises(Exception) as info:
        h.convert("named", [1.0, float("inf")], 2, "a_values")
    assert info.value.args == ("[NanInf] a_values contains NaN or Inf",)
    with pytest.raises(Exception) as info:
        h.convert("named", "ab", 2, "a_values", "the grid has n = 2 nodes")
    assert info.value.args == ("[GridMismatch] a_values must be a numpy.ndarray[float64] or a sequence of 2 floats (the "
                               "grid has n = 2 nodes); got str",)
    with pytest.raises(Exception) as info:
        h.convert("positive", [1.0, 0.0, 2.0], 3, "a_x")
    assert info.value.args == ("[OutOfDomain] a_x must be > 0 everywhere",)
    assert h.convert("positive", [1.0, 2.0], 2, "a_x") == [1.0, 2.0]


def test_grid_values_flatten_x_fastest():
    g = np.arange(12.0).reshape(3, 4)  # (nx, ny)
    assert h.convert("grid", g, 12) == g.ravel(order="F").tolist()
    assert h.convert("grid", g.ravel(order="F"), 12) == g.ravel(order="F").tolist()
    with pytest.raises(Exception) as info:
        h.convert("grid", [1.0, 2.0], 3)
    assert info.value.args == ("[GridMismatch] g flat length does not match grid size",)
    with pytest.raises(Exception) as info:
        h.convert("grid", g, 10)
    assert info.value.args == ("[GridMismatch] g length does not match grid size after ravel",)
    # An object without a ravel method is no grid values: a TypeError naming g, not the
    # AttributeError of the missing method.
    for not_values in (["a", "b"], "ab", None, {"g": 1.0}):
        with pytest.raises(TypeError, match=r"^g must be a numpy.ndarray\[float64\] or a sequence of 2 floats \(the grid "
                                            r"has 2 nodes\)"):
            h.convert("grid", not_values, 2)
    with pytest.raises(TypeError, match=r"^g must be a numpy.ndarray\[float64\] or a sequence of 4 floats \(the grid has "
                                        r"4 nodes\)$"):
        h.convert("grid", np.array([["a", "b"], ["c", "d"]]), 4)


# ---- typed array views -------------------------------------------------------------------------------

def test_views_read_and_write():
    buf = np.zeros(5)
    total = h.views(indices=np.array([1, 2], dtype=np.int32), indptr=np.array([0, 10], dtype=np.int64), buf=buf)
    assert total == 13.0
    assert buf.tolist() == [1.5] * 5
    assert h.active_borrows() == 0


@pytest.mark.parametrize(
    "kwargs, name",
    [({"indices": np.array([1.0])}, "indices"),
     ({"indptr": np.array([1], dtype=np.int16)}, "indptr"),
     ({"indptr": np.array([1], dtype=">i8" if np.little_endian else "<i8")}, "indptr"),
     ({"indices": np.array([[1]], dtype=np.int32)}, "indices"),
     ({"indices": [1, 2]}, "indices"),
     ({"buf": np.zeros((2, 2))}, "buf"),
     ({"buf": np.zeros(3, dtype=np.float32)}, "buf")],
    ids=["float-indices", "int16-indptr", "swapped-indptr", "2d-indices", "list-indices", "2d-buf", "float32-buf"],
)
def test_views_refuse_wrong_type_with_argument_error(kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        h.views(**kwargs)
    assert h.active_borrows() == 0


# longlong and ulonglong are 64-bit types of their own, distinct from int64 and uint64 on Linux.
@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64, np.longlong, np.ulonglong],
                         ids=["int32", "uint32", "int64", "uint64", "longlong", "ulonglong"])
def test_index_arrays_of_every_integer_type_read_the_same(dtype):
    assert h.views(indices=np.array([3, 0, 7], dtype=dtype), indptr=np.array([0, 5, 2**31 - 1], dtype=dtype)) == (
        10 + 5 + 2**31 - 1)
    assert h.active_borrows() == 0


@pytest.mark.parametrize(
    "kwargs, total",
    [({"indices": np.array([2**32 - 1], dtype=np.uint64)}, 2**32 - 1),
     ({"indptr": np.array([2**63], dtype=np.uint64)}, 2**63)],
    ids=["uint64-col", "uint64-row"],
)
def test_the_largest_value_of_the_target_width_is_read_as_it_is(kwargs, total):
    assert h.views(**kwargs) == float(total)


U32 = "0 .. 4294967295"
U64 = "0 .. 1.8446744073709552e19"


@pytest.mark.parametrize(
    "kwargs, text",
    [({"indices": np.array([0, -1], dtype=np.int32)}, f"item 1 = -1 is not an integer in {U32}"),
     ({"indices": np.array([0, -1], dtype=np.int64)}, f"item 1 = -1 is not an integer in {U32}"),
     ({"indices": np.array([0, -(2**31) - 1], dtype=np.int64)}, f"item 1 = -2147483649 is not an integer in {U32}"),
     ({"indices": np.array([0, 2**32], dtype=np.uint64)}, f"item 1 = 4294967296 is not an integer in {U32}"),
     ({"indices": np.array([0, 2**40], dtype=np.uint64)}, f"item 1 = 1099511627776 is not an integer in {U32}"),
     ({"indptr": np.array([-1], dtype=np.int32)}, f"item 0 = -1 is not an integer in {U64}"),
     ({"indptr": np.array([0, -(2**63)], dtype=np.int64)}, f"item 1 = -9.2233720368547758e18 is not an integer in {U64}")],
    ids=["int32-col", "int64-col", "int64-col-below-32-bits", "uint64-col-2^32", "uint64-col-2^40", "int32-row",
         "int64-row-min"],
)
def test_a_value_the_target_cannot_hold_is_refused_as_given(kwargs, text):
    # Negative values of any source type, and values beyond the target's width, whatever the dtype.
    with pytest.raises(TypeError) as info:
        h.views(**kwargs)
    assert str(info.value) == text
    assert h.active_borrows() == 0
    assert h.active_borrows() == 0


def test_read_only_or_aliased_buffers_are_argument_errors():
    ro = np.zeros(4)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match="^argument 'buf': array is not writeable$"):
        h.views(buf=ro)
    a = np.zeros(8)
    with pytest.raises(TypeError, match="^argument 'buf2': array is already borrowed$"):
        h.views(buf=a, buf2=a)
    with pytest.raises(TypeError, match="^argument 'buf2': array is already borrowed$"):
        h.views(buf=a[0:5], buf2=a[3:8])  # overlapping views of one buffer
    assert h.views(buf=a[:4], buf2=a[4:]) == 0.0  # disjoint halves are fine
    assert a.tolist() == [1.5] * 8
    assert h.active_borrows() == 0  # released on failure too


def test_buffer_held_by_a_running_call_is_refused_to_another(gate):
    a = np.zeros(6)
    worker = _start_at_gate(lambda: h.views(buf=a, wait=True))
    with pytest.raises(TypeError, match="^argument 'buf': array is already borrowed$"):
        h.views(buf=a)
    h.open_gate()
    worker.join()
    assert h.active_borrows() == 0
    assert a.tolist() == [1.5] * 6


# ---- keyword options as Python errors ------------------------------------------------------------------

@pytest.mark.parametrize(
    "which, text, expected",
    [("boundary", "PERIODIC", "Periodic"), ("boundary", "Linear", "Linear"), ("dtype", "f32", "F32"),
     ("path", "chebyshev", "Chebyshev"), ("path", "lanczos", "Lanczos(18)"), ("path", "implicit", "Implicit(100, None)")],
)
def test_options_accepted(which, text, expected):
    assert h.option(which, text) == expected


def test_option_settings_and_refusals():
    assert h.option("path", "implicit", 5, 7, 30) == "Implicit(7, 30)"
    assert h.option("path", "implicit", 5, 7, None) == "Implicit(7, None)"
    with pytest.raises(Exception) as info:
        h.option("boundary", ' Re"flect')
    assert info.value.args == ('[OutOfDomain] unknown boundary policy " re\\"flect"; valid options are: '
                               '"reflect", "periodic", "zero", "linear"',)
    with pytest.raises(Exception) as info:
        h.option("path", "Chebyshev")
    assert info.value.args == ("[Unsupported] path must be 'chebyshev', 'lanczos', or 'implicit', got 'Chebyshev'",)
    with pytest.raises(Exception) as info:
        h.option("dtype", "float64")
    assert info.value.args[0].startswith("[OutOfDomain] dtype 'float64' is not supported")
    with pytest.raises(TypeError, match="^argument 'text': must be str, not int$"):
        h.option("boundary", 3)
