"""The numpydoc sections of every registered docstring against the text signature the interpreter
reads from its first line: the Parameters section names the signature's parameters in their order,
marks each keyword-only parameter (after `*`) "keyword-only" and no other, and marks a parameter
with a default "optional" (or states its default) and no other; a property (getter) is documented
as an attribute, a summary without a signature line and without Parameters or Returns.

An entry may name several parameters ("xmin, xmax : float") when they share type and text.

Docstrings say what a class does in a user's words: they name no type of the C++ core (a
template such as ``Kernel<Inner, Region>``, a namespace-qualified name, or a name in the shape of
a type that is not one of the module's own names, an error kind, a Python name or a proper noun).
"""
import builtins
import re

import pytest

import quorvane

KEYWORD_ONLY = "keyword-only"
SECTION = re.compile(r"^(\S[^\n]*)\n-{3,}[ \t]*$", re.M)


def sections(doc):
    """{title: body} of a numpydoc docstring (a title is a line underlined by dashes)."""
    heads = list(SECTION.finditer(doc))
    return {m.group(1).strip(): doc[m.end():heads[i + 1].start() if i + 1 < len(heads) else len(doc)]
            for i, m in enumerate(heads)}


def documented_parameters(doc):
    """[(name, type text)] of the Parameters section in order, an entry that names several
    parameters giving each its type; None when there is no such section."""
    body = sections(doc).get("Parameters")
    if body is None:
        return None
    entries = []
    for line in body.splitlines():
        if not line.strip() or line[0].isspace():
            continue  # a description line
        names, _, type_text = line.partition(" : ")
        entries += [(name.strip(), type_text.strip()) for name in names.split(",")]
    return entries


def signature_parameters(text):
    """[(name, keyword_only, has_default)] of a text signature such as
    '($self, t, *, boundary="reflect")', without the $self / $cls receiver.  A default is never
    written with ", " inside it in this module's signatures."""
    inner = text[1:-1]
    params, keyword_only = [], False
    for part in inner.split(", ") if inner else []:
        if part.startswith("$"):
            continue
        if part == "*":
            keyword_only = True
            continue
        name, eq, _ = part.partition("=")
        params.append((name, keyword_only, bool(eq)))
    return params


def qualifiers(type_text):
    """The comma-separated words after the type ("str, optional, keyword-only" -> {"optional",
    "keyword-only"}), and whether a default is stated ("int, default 32")."""
    words = {w.strip() for w in type_text.split(",")}
    return words, any(w.startswith("default") for w in words)


def problems(doc, text):
    """What the docstring's Parameters section gets wrong against the text signature."""
    signature = signature_parameters(text)
    documented = documented_parameters(doc)
    if documented is None:
        return ["no Parameters section"] if signature else []
    names = [name for name, _ in documented]
    wanted = [name for name, _, _ in signature]
    if names != wanted:
        return [f"Parameters name {names}, the signature {wanted}"]
    found = []
    for (name, type_text), (_, keyword_only, has_default) in zip(documented, signature):
        words, states_default = qualifiers(type_text)
        if keyword_only and KEYWORD_ONLY not in words:
            found.append(f"{name}: keyword-only but not marked ({type_text!r})")
        elif not keyword_only and KEYWORD_ONLY in words:
            found.append(f"{name}: marked keyword-only but before `*` ({type_text!r})")
        if has_default != ("optional" in words or states_default):
            found.append(f"{name}: has {'a' if has_default else 'no'} default, typed {type_text!r}")
    return found


def registered():
    """(path, kind, object) for every registered name and every public item of each class."""
    items = []
    for name in quorvane.__all__:
        obj = getattr(quorvane, name)
        items.append((name, "class" if isinstance(obj, type) else "function", obj))
        if not isinstance(obj, type):
            continue
        for attr, raw in vars(obj).items():
            if attr.startswith("__"):
                continue
            kind = "getter" if type(raw).__name__ == "getset_descriptor" else "method"
            items.append((f"{name}.{attr}", kind, getattr(obj, attr) if kind == "method" else raw))
    return items


ITEMS = registered()
SIGNED = [(path, obj) for path, kind, obj in ITEMS
          if kind != "getter" and getattr(obj, "__text_signature__", None) is not None]
GETTERS = [(path, obj) for path, kind, obj in ITEMS if kind == "getter"]


def test_every_registered_callable_with_a_signature_is_checked():
    names = {path.split(".")[0] for path, _ in SIGNED}
    # Every registered name but the exception and GrowthV3 (no constructor, so no signature).
    assert names == set(quorvane.__all__) - {"QuorvaneError", "GrowthV3"}
    assert len(SIGNED) > 300 and len(GETTERS) >= 20


@pytest.mark.parametrize("path, obj", SIGNED, ids=[path for path, _ in SIGNED])
def test_parameters_section_follows_the_signature(path, obj):
    assert problems(obj.__doc__ or "", obj.__text_signature__) == []


@pytest.mark.parametrize("path, getter", GETTERS, ids=[path for path, _ in GETTERS])
def test_properties_are_documented_as_attributes(path, getter):
    doc = getter.__doc__ or ""
    assert doc.strip(), path
    assert "\n--\n" not in doc and not re.match(r"\w+\(", doc), doc  # no signature line
    assert not {"Parameters", "Returns"} & set(sections(doc)), doc


# The rules above on small docstrings, so that the check itself is seen to fail.
PARAMS = "Parameters\n----------\n"


@pytest.mark.parametrize("doc, text, found", [
    (PARAMS + "xmin, xmax : float\n    Ends.\nn : int\n    Nodes.\n", "(xmin, xmax, n)", []),
    (PARAMS + "xmin, xmax, ymin, ymax : float\n    Bounds.\nnx, ny : int\n    Nodes.\n",
     "(xmin, xmax, nx, ymin, ymax, ny)",
     ["Parameters name ['xmin', 'xmax', 'ymin', 'ymax', 'nx', 'ny'], the signature "
      "['xmin', 'xmax', 'nx', 'ymin', 'ymax', 'ny']"]),
    (PARAMS + "t : float\n", "($self, t, n_steps=100)",
     ["Parameters name ['t'], the signature ['t', 'n_steps']"]),
    ("Summary.\n", "($self, t)", ["no Parameters section"]),
    ("Summary.\n", "($self)", []),
    (PARAMS + "op : SymmetricOperator\nt : float\nentries : sequence\n", "(op, *, t, entries)",
     ["t: keyword-only but not marked ('float')", "entries: keyword-only but not marked ('sequence')"]),
    (PARAMS + "u0 : numpy.ndarray, keyword-only\n", "(u0)",
     ["u0: marked keyword-only but before `*` ('numpy.ndarray, keyword-only')"]),
    (PARAMS + "n_steps : int\n", "($self, n_steps=100)", ["n_steps: has a default, typed 'int'"]),
    (PARAMS + "n_grid : int, default 32\n", "(n_grid=32)", []),
    (PARAMS + "t : float, optional\n", "(t)", ["t: has no default, typed 'float, optional'"]),
    (PARAMS + "boundary : str, optional, keyword-only\n    Text.\n\nRaises\n------\nQuorvaneError\n",
     '(*, boundary="reflect")', []),
])
def test_the_rules_on_small_docstrings(doc, text, found):
    assert problems(doc, text) == found


# ---- no C++ type names ---------------------------------------------------------------------------

# Words in the shape of a type name (two or more capitalised parts) that are a user's words.
ERROR_KINDS = {"GridMismatch", "NanInf", "OutOfDomain", "BoundaryFailure", "CflViolated", "ConvergenceFailed",
               "Unsupported", "Panic"}
PROPER_NOUNS = {"NumPy", "SciPy", "SplitMix64", "MiB", "GiB", "NaN"}
# The logger of the copying fallback of evolve_into, which a user configures by this name.
LOGGER = "quorvane::zero_copy"
TYPE_SHAPED = re.compile(r"\b[A-Z][a-z0-9]+(?:[A-Z][A-Za-z0-9]*)+\b")


def cpp_names(doc):
    """The names of a docstring that read as C++ types: templates, qualified names, and
    type-shaped words that are not the module's, an error kind, Python's or a proper noun."""
    found = re.findall(r"\b[A-Za-z_]\w*<", doc)
    found += [m for m in re.findall(r"\b\w+(?:::\w+)+", doc) if m != LOGGER]
    found += [w for w in TYPE_SHAPED.findall(doc)
              if w not in quorvane.__all__ and w not in ERROR_KINDS | PROPER_NOUNS and not hasattr(builtins, w)]
    return found


@pytest.mark.parametrize("doc, found", [
    ("Backed by ``KillingChernoff<DiffusionChernoff, BoxRegion>``.",
     ["KillingChernoff<", "KillingChernoff", "DiffusionChernoff", "BoxRegion"]),
    ("by the second-order Chernoff function ``DiffusionChernoff``.", ["DiffusionChernoff"]),
    ("warns on the logger \"quorvane::zero_copy\"; see quorvane::detail::pool.", ["quorvane::detail::pool"]),
    ("the step of ``Heat1D``; kind='`CflViolated`'; raises MemoryError; a NumPy array of 1 MiB",
     []),
    ("<lambda_n, S u_0> = <lambda_0, u_0>; tau*a/h^2 < 2^53; \"dirichlet:<value>\"", []),
], ids=["template", "type name", "qualified name", "user words", "brackets of mathematics"])
def test_the_cpp_name_rule(doc, found):
    assert cpp_names(doc) == found


# QuorvaneError's docstring is fixed word for word (tests/python/module/test_errors.py pins it).
FIXED_DOCSTRINGS = {"QuorvaneError"}


def test_no_docstring_names_a_cpp_type():
    named = {path: cpp_names(obj.__doc__ or "") for path, _, obj in ITEMS if path not in FIXED_DOCSTRINGS}
    assert {path: names for path, names in named.items() if names} == {}
