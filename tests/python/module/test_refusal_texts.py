"""Refusal texts in the module's own words.  Every callable, given one wrong argument at a time (a
negative, fractional or non-numeric integer, NaN, a value of the wrong type, an array of the wrong
length or shape, a negative index inside an array or a list of pairs), refuses with a text that
names no internal type or function, no C++ type and no argument its signature lacks, and shows a
negative integer as given.  A negative count or index is an OverflowError naming the argument,
its value and the least value that passes, and one less than that bound is indeed refused."""
import re

import numpy as np
import pytest

import quorvane as qv
from valid_calls import CALLS, REFUSED_AS_GIVEN


class Opaque:
    """An object of no type any argument takes."""


def signature_names(obj):
    """The parameter names of a callable's text signature."""
    text = getattr(obj, "__text_signature__", None) or "()"
    names = (p.strip().split("=")[0] for p in text.strip("()").split(","))
    return {p for p in names if p and p not in ("*", "/") and not p.startswith("$")}


def registered_callables():
    for name in qv.__all__:
        obj = getattr(qv, name)
        yield name, obj
        if isinstance(obj, type):
            for attr in vars(obj):
                if not attr.startswith("_"):
                    yield f"{name}.{attr}", getattr(obj, attr)


PUBLIC = {path.split(".")[-1] for path, _ in registered_callables()} | set(qv.__all__)
# The names a refusal may use as words of its own: the classes and kinds, and the type names
# the interpreter gives to what a caller passed.
ALLOWED_CAMEL = set(qv.__all__) | {
    "GridMismatch", "NanInf", "OutOfDomain", "BoundaryFailure", "CflViolated", "ConvergenceFailed", "Unsupported",
    "NoneType", "MaskedArray", "NaN", "NumPy"}
# Parameter names that could only be meant as names: those with an underscore or a digit.
ALL_PARAMS = {p for _, obj in registered_callables() for p in signature_names(obj) if re.search(r"[_\d]", p)}

CPP_TYPE = re.compile(r"\b(size_t|ssize_t|usize|u8|u16|u32|u64|i32|i64|f32|f64|uint32_t|uint64_t|int32_t|int64_t|"
                      r"std|Vec|nullptr)\b")
CAMEL = re.compile(r"\b[A-Z][a-z0-9]+(?:[A-Z][A-Za-z0-9]*)+\b")
FUNCTION_PREFIX = re.compile(r"(?:^|\] )([a-z]\w*_\w*)(?:::\w+)?: ")
UNSIGNED_IMAGE = re.compile(r"4294967295|18446744073709551615|1\.844674407370955\d*e19")


def faults(text, own, negative):
    """What is wrong with a refusal text; own is the set of argument names it may use."""
    found = []
    if "::" in text:
        found.append("'::'")
    # Quoted values ('f64', "all_edges") are the caller's words, not the module's.
    words = re.sub(r"'[^']*'|\"[^\"]*\"", "''", text)
    found += [f"C++ type {m}" for m in CPP_TYPE.findall(words)]
    if re.search(r"\.\w+\(\)", words):
        found.append("a member call")
    found += [f"internal name {m}" for m in CAMEL.findall(words) if m not in ALLOWED_CAMEL]
    found += [f"function prefix {m}" for m in FUNCTION_PREFIX.findall(words) if m not in own | PUBLIC]
    found += [f"argument {m}" for m in set(re.findall(r"\b[a-z]\w*\b", words)) & ALL_PARAMS - own]
    found += [f"argument {m}" for m in re.findall(r"argument '(\w+)'", text) if m not in own]
    if negative and "-1" not in text:
        found.append("the negative value not shown")
    if negative and UNSIGNED_IMAGE.search(text) and "-1" not in text:
        found.append("an unsigned image of -1")
    return found


def wrong_values(value):
    """(tag, wrong value) pairs for an argument whose valid value is `value`."""
    if isinstance(value, bool):
        return [("wrong-type", "x")]
    if isinstance(value, int):
        return [("negative", -1), ("fractional", 2.5), ("nan", float("nan")), ("wrong-type", "x")]
    if isinstance(value, float):
        return [("nan", float("nan")), ("wrong-type", "x")]
    if isinstance(value, str):
        return [("unknown", "bogus"), ("wrong-type", 1)]
    if isinstance(value, np.ndarray):
        out = [("short", value[:-1].copy()), ("wrong-type", 0.3)]
        out.append(("shape", value.ravel().copy() if value.ndim > 1 else value.reshape(-1, 1).copy()))
        if value.dtype.kind in "iu":
            negative = value.astype(np.int64)
            negative[len(negative) // 2] = -1
            out.append(("negative-index", negative))
        elif value.dtype.kind == "f":
            nan = value.copy()
            nan.flat[0] = np.nan
            out.append(("nan", nan))
        return out
    if isinstance(value, (list, tuple)):
        out = [("wrong-type", 0.3)]
        if value and isinstance(value[0], tuple) and all(isinstance(i, int) for i in value[0]):
            out.append(("negative-index", [(value[0][0], -1)] + list(value[1:])))
        return out
    if callable(value):
        return [("wrong-type", 1)]
    return [("wrong-type", Opaque())]


def own_names(label, fn):
    """The argument names a refusal of `fn` may use: its own, and its class constructor's."""
    names = signature_names(fn)
    owner = getattr(qv, label.split(".")[0].split("(")[0], None)
    if "." in label and isinstance(owner, type):
        names |= signature_names(owner)
    return names


def positional_names(fn):
    text = getattr(fn, "__text_signature__", None) or "()"
    params = [p.strip().split("=")[0] for p in text.strip("()").split(",")]
    return [p for p in params if p and p not in ("*", "/") and not p.startswith("$")]


def call(make, args, kwargs):
    try:
        make()(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - every refusal is looked at
        return e
    return None


@pytest.mark.parametrize("label, make, args, kwargs", CALLS, ids=[c[0] for c in CALLS])
def test_every_refusal_names_its_argument_in_the_modules_words(label, make, args, kwargs):
    if label not in REFUSED_AS_GIVEN:
        assert call(make, args, kwargs) is None, label
    fn = make()
    own = own_names(label, fn)
    names = positional_names(fn)
    problems = []
    slots = [(i, names[i], v) for i, v in enumerate(args)] + [(k, k, v) for k, v in kwargs.items()]
    for key, name, valid in slots:
        for tag, wrong in wrong_values(valid):
            a, k = list(args), dict(kwargs)
            if isinstance(key, int):
                a[key] = wrong
            else:
                k[key] = wrong
            error = call(make, a, k)
            if error is None:
                continue
            text = str(error)
            negative = tag in ("negative", "negative-index")
            problems += [f"{name}={tag}: {fault}: {text!r}" for fault in faults(text, own, negative)]
            if tag != "negative":
                continue
            # A negative count or index: its argument, its value and the least value that passes.
            bound = re.fullmatch(rf"{name} must be >= (\d+); got -1", text)
            if type(error) is not OverflowError or bound is None:
                problems.append(f"{name}=-1: {type(error).__name__} {text!r}")
            elif int(bound.group(1)) > 0:
                if isinstance(key, int):
                    a[key] = int(bound.group(1)) - 1
                else:
                    k[key] = int(bound.group(1)) - 1
                if call(make, a, k) is None:
                    problems.append(f"{name}: {bound.group(1)} - 1 passes, yet {text!r} names {bound.group(1)}")
    assert problems == []


CSR_CASES = [
    (np.int32, "indices", "[OutOfDomain] indices[1] = -1 is not a column; n = 3 takes columns 0 to 2"),
    (np.int64, "indices", "[OutOfDomain] indices[1] = -1 is not a column; n = 3 takes columns 0 to 2"),
    (np.int64, "indptr", "[OutOfDomain] indptr[1] = -1 is negative; indptr starts at 0 and does not decrease"),
]


@pytest.mark.parametrize("build", [qv.Laplacian.from_csr, qv.SymmetricOperator.from_csr],
                         ids=["Laplacian", "SymmetricOperator"])
@pytest.mark.parametrize("dtype, where, text", CSR_CASES, ids=["int32-column", "int64-column", "row-pointer"])
def test_a_negative_index_of_a_compressed_row_matrix_is_named_as_given(build, dtype, where, text):
    indptr = np.array([0, 1, 2, 3], dtype=dtype)
    indices = np.array([0, 1, 2], dtype=dtype)
    (indices if where == "indices" else indptr)[1] = -1
    with pytest.raises(qv.QuorvaneError) as e:
        build(indptr, indices, np.ones(3), 3)
    assert str(e.value) == text


# Float arrays whose length no earlier argument fixes when they are read, each with the reason:
# their wrong-type texts say "a sequence of floats" without a count.
FREE_LENGTH = {
    ("ReverseHeat1D.value_and_grad_kvec", "theta_vec"): "read before the problem's region count is looked at",
    ("Laplacian.from_csr", "data"): "read before n and before indptr's last entry is checked",
    ("SymmetricOperator.from_csr", "data"): "read before n and before indptr's last entry is checked",
    ("GeneralOperator.from_csr", "data"): "read before indptr's last entry is checked",
    # The first of two arrays whose lengths must agree: the second names the first one's length.
    ("MeasureState", "positions"): "weights must have its length",
    ("AdjointFokkerPlanckV8.step", "positions"): "weights must have its length",
    ("AdjointFokkerPlanckV8.second_moment", "positions"): "weights must have its length",
    ("AdjointFokkerPlanckV8.total_variation", "positions"): "weights must have its length",
    ("edge_weight_grad_batched", "u0_cols"): "read before the graph that fixes its rows",
    ("edge_weight_grad_batched", "dj_du_n_cols"): "read before the graph that fixes its rows",
}


def length_words(valid):
    """The ways a text may name the length or shape of a float array like `valid`: the count of
    floats ("30 floats", "n = 16 floats") or the shape ("(16,)", "(16, C)")."""
    if valid.ndim == 1:
        return [f"{valid.size} floats", f"({valid.size},)"]
    return [f"({valid.shape[0]}, C)", f"{valid.size} floats"]


FIXED_LENGTH_ARRAYS = [
    (label, make, args, kwargs, key)
    for label, make, args, kwargs in CALLS
    for key, value in list(enumerate(args)) + list(kwargs.items())
    if isinstance(value, np.ndarray) and value.dtype.kind == "f" and value.size > 1]


@pytest.mark.parametrize("label, make, args, kwargs, key", FIXED_LENGTH_ARRAYS,
                         ids=[f"{c[0]}-{c[4]}" for c in FIXED_LENGTH_ARRAYS])
def test_a_wrong_type_for_an_array_of_fixed_length_names_the_length(label, make, args, kwargs, key):
    """An array whose length or row count another argument fixes (a shorter one is refused) is
    refused for a scalar or a str with a text that says what passes, length or shape included."""
    name = positional_names(make())[key] if isinstance(key, int) else key

    def refusal(value):
        a, k = list(args), dict(kwargs)
        if isinstance(key, int):
            a[key] = value
        else:
            k[key] = value
        return call(make, a, k)

    valid = args[key] if isinstance(key, int) else kwargs[key]
    if refusal(valid[:-1].copy()) is None or (label, name) in FREE_LENGTH:
        pytest.skip(f"{name} of {label} has no length fixed when it is read")
    for wrong in (0.3, "x"):
        text = str(refusal(wrong))
        assert name in text and any(w in text for w in length_words(valid)), (wrong, text)
