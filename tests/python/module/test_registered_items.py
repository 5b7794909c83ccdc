"""Every registered name as the interpreter sees it: each class, method, static and class method,
getter and function carries a docstring whose first line is its text signature, the signature
parses, and the argument parser behind it takes exactly the parameters the signature lists."""
import ast
import inspect
import keyword

import pytest

import quorvane

# Py_TPFLAGS_DISALLOW_INSTANTIATION: a class without constructor.
NOT_INSTANTIABLE = 1 << 7


def _registered_items():
    """(path, kind, object) for every registered name and every item of each class.

    kind is "class", "function", "method" (instance method), "static", "classmethod",
    "getter" or "exception"; the interpreter's own slots (__new__, __len__, ...) are left out.
    """
    items = []
    for name in quorvane.__all__:
        obj = getattr(quorvane, name)
        if name == "QuorvaneError":
            items.append((name, "exception", obj))
            items.append((f"{name}.kind", "getter", vars(obj)["kind"]))
            continue
        if not isinstance(obj, type):
            items.append((name, "function", obj))
            continue
        items.append((name, "class", obj))
        for attr, raw in vars(obj).items():
            if attr.startswith("__"):
                continue
            kind = {"method_descriptor": "method", "staticmethod": "static", "classmethod_descriptor": "classmethod",
                    "getset_descriptor": "getter"}[type(raw).__name__]
            items.append((f"{name}.{attr}", kind, getattr(obj, attr) if kind in ("static", "classmethod") else raw))
    return items


ITEMS = _registered_items()
# Methods whose description fixes a parameter named `lambda`, a Python keyword: the
# interpreter's inspect module cannot parse their signatures, and callers pass it by position.
KEYWORD_PARAMETERS = {"Resolvent1D.eval", "Resolvent1D.residual"}
CALLABLES = [item for item in ITEMS if item[1] not in ("getter", "exception")]


def test_every_registered_name_and_class_item_is_enumerated():
    assert len([i for i in ITEMS if "." not in i[0]]) == 98
    kinds = {kind for _, kind, _ in ITEMS}
    assert kinds == {"class", "function", "method", "static", "classmethod", "getter", "exception"}


@pytest.mark.parametrize("path, kind, obj", CALLABLES, ids=[i[0] for i in CALLABLES])
def test_signature_comes_from_the_first_docstring_line_and_parses(path, kind, obj):
    text = obj.__text_signature__
    doc = obj.__doc__
    if kind == "class" and obj.__flags__ & NOT_INSTANTIABLE:
        # A class without constructor has no signature line: its docstring starts with its description.
        assert text is None
        assert doc and not doc.startswith(f"{path}(")
        return
    # The interpreter takes the signature only from a first line "<own name>(...)" followed by
    # "--" and a blank line; otherwise __text_signature__ is None and the line stays in __doc__.
    assert text is not None, f"{path}: the docstring does not start with '{path.split('.')[-1]}(...)\\n--\\n\\n'"
    assert doc is None or not doc.lstrip().startswith(("--", f"{path.split('.')[-1]}("))
    first = {"method": "$self", "classmethod": "$cls"}.get(kind)
    params = text[1:-1].split(", ") if text != "()" else []
    if first is None:
        assert not any(p.startswith("$") for p in params), text
    else:
        assert params[:1] == [first], text
    named_as_keyword = [p for p in params if keyword.iskeyword(p.split("=")[0])]
    if named_as_keyword:
        # inspect cannot parse such a signature; the rest of it must still be Python syntax.
        assert path in KEYWORD_PARAMETERS, f"{path}: parameter named as a Python keyword: {named_as_keyword}"
        with pytest.raises(ValueError, match="invalid signature"):
            inspect.signature(obj)
        plain = ", ".join(p.replace("$", "") + ("_" if p in named_as_keyword else "") for p in params)
        ast.parse(f"def f({plain}): pass")
        return
    sig = inspect.signature(obj)
    assert all(p.kind is not p.VAR_POSITIONAL and p.kind is not p.VAR_KEYWORD for p in sig.parameters.values())


def _parser_cases():
    """The callables that can be called without an instance, with their text signature parsed."""
    cases = []
    for path, kind, obj in CALLABLES:
        if kind == "method" or (kind == "class" and obj.__flags__ & NOT_INSTANTIABLE):
            continue
        sig = inspect.signature(obj)
        if not sig.parameters:
            continue  # calling it runs it
        display = f"{path}.__new__()" if kind == "class" else f"{path}()"
        cases.append(pytest.param(obj, sig, display, id=path))
    return cases


def _type_error(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


def _quoted(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


@pytest.mark.parametrize("obj, sig, display", _parser_cases())
def test_argument_parser_takes_the_parameters_of_the_signature(obj, sig, display):
    params = list(sig.parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    required_positional = [p.name for p in positional if p.default is p.empty]
    required_keyword = [p.name for p in params if p.kind is p.KEYWORD_ONLY and p.default is p.empty]

    # Nothing given: the parser names the required parameters of the signature, positional first.
    if required_positional or required_keyword:
        missing, what = (required_positional, "positional") if required_positional else (required_keyword, "keyword")
        plural = "s" if len(missing) > 1 else ""
        assert _type_error(lambda: obj()) == (
            f"{display} missing {len(missing)} required {what} argument{plural}: {_quoted(missing)}")

    # One positional argument too many: the parser's count is the one before `*`.
    given = len(positional) + 1
    count = (f"from {len(required_positional)} to {len(positional)}" if len(required_positional) < len(positional)
             else str(len(positional)))
    assert _type_error(lambda: obj(*[object()] * given)) == (
        f"{display} takes {count} positional arguments but {given} {'was' if given == 1 else 'were'} given")

    # Every parameter by keyword: the parser accepts all names; what fails is the conversion of a value.
    message = _type_error(lambda: obj(**{p.name: object() for p in params}))
    assert "unexpected keyword argument" not in message and "required" not in message, message


def test_no_docstring_says_nothing_is_left_unchanged():
    # A call that changes nothing says so ("nothing is changed"), not the opposite.
    offenders = [path for path, _, obj in ITEMS if "nothing is left unchanged" in (obj.__doc__ or "")]
    assert offenders == []


# The text signatures the class and function descriptions fix, literally.
FIXED_SIGNATURES = {
    "version": "()",
    "heisenberg_heat_kernel": "(h, x, y, tc)",
    "assemble_conservative_csr_1d": "(n, x_lo, x_hi, k_nodes, r_contact=None)",
    # 1-D diffusion
    "Heat1D4th": '(xmin, xmax, n, u0, *, boundary="reflect")',
    "Heat1D4th.evolve": "($self, t, n_steps=100)",
    "Heat1D6th": '(xmin, xmax, n, u0, *, boundary="reflect")',
    "Heat1D6th.with_a_array": (
        '(xmin, xmax, n, a, u0, *, a_prime=None, a_double_prime=None, a_norm_bound=None, boundary="reflect")'),
    **{f"{cls}{item}": sig
       for cls in ("Heat1DZeta4", "Heat1DZeta6", "Heat1DZeta8", "DiffusionExpmv1D", "TruncatedExp1D",
                   "TruncatedExp4th1D")
       for item, sig in (("", '(xmin, xmax, n, u0, *, boundary="reflect")'), (".evolve", "($self, t, n_steps=100)"),
                         (".values", "($self)"), (".order", "($self)"))},
    **{f"{cls}{item}": sig
       for cls, extra in (("Reflected1D", ""), ("Robin1D", "alpha=1.0, beta=1.0, "), ("DirichletHeat2nd1D", ""))
       for item, sig in (("", f'(xmin, xmax, n, u0, *, {extra}origin=..., boundary="reflect")'),
                         (".order", "($self)"), (".evolve", "($self, t, n_steps=100)"))},
    "KilledDirichlet1D": "(domain_lo, domain_hi, n_grid, u0, n_chernoff)",
    "KilledDirichlet1D.apply": "($self, t)",
    "KilledDirichlet1D.size": "($self)",
    "EvolverHeat1DUnitV3": "(domain_lo, domain_hi, n_grid, u0, n_chernoff)",
    "EvolverHeat1DUnitV3.evolve_into": "($self, t, buf)",
    **{f"EvolverHeat1DUnitV3.{m}": "($self)" for m in ("growth", "size", "n_chernoff", "values")},
    "GrowthV3": None,
    # 1-D drift, shift, obstacles
    "Shift1D": '(xmin, xmax, n, u0, *, a=0.5, b=0.0, c=0.0, boundary="reflect")',
    "AdaptivePI": '(xmin, xmax, n, u0, *, kernel="heat2", tol_abs=1e-6, tol_rel=1e-4, boundary="reflect")',
    "AdaptivePI.evolve": "($self, t)",
    "ObstacleChernoff": "(xmin, xmax, n, u0, *, a=1.0, b=0.0, c=0.0, level=..., obstacle_array=None)",
    "ObstacleGammaV8": "(domain_lo, domain_hi, n_grid, *, level=..., obstacle_array=None)",
    # multi-dimensional grids
    "Heat2D": '(xmin, xmax, nx, ymin, ymax, ny, *, boundary="reflect")',
    "Heat3D": '(xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz, *, boundary="reflect")',
    **{f"{cls}.{m}": sig for cls in ("Heat2D", "Heat3D")
       for m, sig in (("evolve", "($self, u0, tau, n_steps)"), ("evolve_into", "($self, buf, tau, n_steps)"))},
    "Heat2DVarA": '(xmin, xmax, nx, ymin, ymax, ny, a_x, a_y, *, boundary="reflect")',
    "Heat2DVarA.with_grid_arrays": '(xmin, xmax, nx, ymin, ymax, ny, a_x, a_y, *, boundary="reflect")',
    "Heat3DVarA": '(xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz, a_x, a_y, a_z, *, boundary="reflect")',
    **{f"{cls}{item}": sig
       for cls, grid in (("MatrixDiffusion1D", "xmin, xmax, n"), ("MatrixDiffusion2D", "xmin, xmax, nx, ymin, ymax, ny"),
                         ("MatrixDiffusion3D", "xmin, xmax, nx, ymin, ymax, ny, zmin, zmax, nz"))
       for item, sig in (("", f"({grid}, u0, *, a_diag=1.0, c_coupling=0.0)"), (".evolve", "($self, t, n_steps=100)"),
                         (".values", "($self)"), (".order", "($self)"))},
    "ConservativeDiffusionChernoff.from_k_array": '(n, x_lo, x_hi, k_nodes, r_contact=None, boundary="neumann")',
    **{f"ConservativeDiffusionChernoff.{m}": "($self)" for m in ("n", "dx", "to_symmetric_operator")},
    # graphs and Magnus steps
    "GraphHeat": '(graph=None, laplacian=None, *, rho_bar, dtype="f64")',
    "GraphHeat4th": "(laplacian=None, graph=None, *, rho_bar)",
    "GraphHeat6": "(laplacian=None, graph=None, *, rho_bar)",
    "VarCoefGraphHeat": '(graph, a, *, rho_bar, dtype="f64")',
    **{f"{cls}.{m}": "($self, t_final, n_steps, f0)"
       for cls in ("GraphHeat", "GraphHeat4th", "GraphHeat6", "VarCoefGraphHeat") for m in ("evolve", "evolve_batched")},
    "StrangGraph.evolve": "($self, t_final, n_steps, f0)",
    "StrangGraph.from_path": "(graph)",
    "VarCoefMagnusGraph": "(n_nodes, *, lap_at_t, a_at_t, rho_bar_max, a_sup_max, convergence_check=True)",
    "VarCoefMagnusGraph.evolve": "($self, t_final, n_steps, f0, *, t_start=0.0)",
    "VarCoefMagnusGraph.compute_rho_bar": "(lap_at_t, a_at_t, t0, t1, n_nodes, *, n_samples=32)",
    "GraphAdjoint": ('(graph=None, laplacian=None, *, lap_at_t, rho_bar, a=None, kernel="magnus_graph", '
                     'convergence_check=True)'),
    "GraphAdjoint.evolve_state_adjoint": "($self, lambda_n, t, n_steps=100)",
    "GraphAdjointPresampled.from_presampled": ('($cls, graph, lap_at_t, rho_bar, n_steps, t_horizon, a=None, '
                                               'kernel="magnus_graph", convergence_check=True)'),
    # tensor trains
    "TtState": "(slices)",
    **{f"TtState.{m}": sig for m, sig in (("ndim", "($self)"), ("n_j", "($self, j)"), ("peak_rank", "($self)"),
                                          ("storage_size", "($self)"), ("inner_separable", "($self, functionals)"))},
    "TtEvolver": "(a, b, c, dom_min, dom_max, eps_round)",
    "TtEvolver.evolve": "($self, state, t_final, n_steps)",
    "TtCoupledEvolver": "(a, b, c, coupling, dom_min, dom_max, eps_round)",
    "VarCoefTtEvolver": "(a_axis, b_axis, v_axis, domain, eps_round)",
    # hypoelliptic and manifolds
    "HypoellipticChernoffEngel": "(xmin, xmax, n, u0)",
    "HypoellipticChernoffEngel.evolve": "($self, t, n_steps=10)",
    "Manifold2D": ('(x0min, x0max, nx, x1min, x1max, ny, u0, *, manifold="torus", radius=1.0, '
                   'curvature_correction=False)'),
    "Manifold2D.evolve": "($self, t, n_steps=100)",
    "ComplexTripleJumpV8": "(domain_lo, domain_hi, n_per_axis)",
    "ComplexTripleJumpV8.apply_real": "($self, tau, u0)",
    "ComplexTripleJumpV8.size": "($self)",
    "ComplexTripleJumpV8.verify_gamma_star": "()",
}


def _item(path):
    obj = quorvane
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path, text", FIXED_SIGNATURES.items(), ids=list(FIXED_SIGNATURES))
def test_fixed_text_signature(path, text):
    assert _item(path).__text_signature__ == text
