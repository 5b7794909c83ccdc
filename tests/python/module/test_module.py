"""Module entry: registration order, __all__, version and its signature."""
import inspect
import pathlib
import re
import tomllib

import pytest

import quorvane

# The full registration order: every entry is built, so __all__ is exactly this list.
REGISTRATION_ORDER = [
    "Heat1D", "Heat2D", "Heat3D", "Heat1D4th", "Heat1D6th", "DriftReaction1D", "Shift1D",
    "Schrodinger1D", "GraphPath", "GraphHeat", "MagnusGraphHeat", "Graph", "Laplacian",
    "GraphHeat4th", "VarCoefGraphHeat", "MagnusGraphHeat6", "GraphHeat6", "VarCoefMagnusGraph",
    "NonSeparable2D", "Adjoint", "GraphAdjoint", "GraphAdjointPresampled", "AdaptivePI",
    "QuorvaneError", "version",
    "GrowthV3", "EvolverHeat1DUnitV3", "HypoellipticChernoffHeisenberg", "heisenberg_heat_kernel",
    "Heat1DZeta4", "Heat1DZeta6", "DiffusionExpmv1D", "DriftReaction4th1D", "Killing2nd1D",
    "MatrixDiffusion2D", "MatrixDiffusion3D", "Heat1DZeta8", "TruncatedExp1D", "TruncatedExp4th1D",
    "Strang1D", "SchrodingerComplex1D", "Resolvent1D", "Killing1D", "Reflected1D", "Robin1D",
    "DirichletHeat2nd1D", "Howland1D", "Subordinated1D", "Manifold2D",
    "HypoellipticChernoffKolmogorov", "HypoellipticChernoffEngel", "QuantumGraph",
    "QuantumGraphHeat", "MatrixDiffusion1D", "PointEval", "GraphTraj", "StrangGraph",
    "sample_gridfn2d", "AnisotropicShiftND2", "AnisotropicShiftND3", "NonSeparable2DAniso",
    "Heat2DVarA", "Heat3DVarA", "edge_weight_grad", "edge_weight_grad_batched",
    "ObstacleChernoff", "EvolverHeat1DGreeksV3", "KilledDirichlet1D", "ResolventJumpV8",
    "ResolventJump2DV8", "ResolventJump3DV8", "AdjointFokkerPlanckV8", "SmolyakD6V8",
    "ComplexTripleJumpV8", "ObstacleGammaV8", "ObstacleNDV8", "WentzellV8", "GammaFamily",
    "ReverseHeat1D", "TtState", "TtEvolver", "TtCoupledEvolver", "MeasureState", "GridlessEvolver",
    "VarCoefTtEvolver", "GraphKrylov", "graph_expmv_frechet", "ConservativeDiffusionChernoff",
    "assemble_conservative_csr_1d", "MassKOperator", "mass_lumped_evolve", "Etdrk4", "phi_action",
    "phi_action_batched", "SymmetricOperator", "symmetric_op_expmv_frechet", "GeneralOperator",
    "shift1d_coeff_grad",
]
FUNCTIONS = {
    "version", "heisenberg_heat_kernel", "sample_gridfn2d", "edge_weight_grad",
    "edge_weight_grad_batched", "graph_expmv_frechet", "assemble_conservative_csr_1d",
    "mass_lumped_evolve", "phi_action", "phi_action_batched", "symmetric_op_expmv_frechet",
    "shift1d_coeff_grad",
}


def test_registration_list_is_complete():
    assert len(REGISTRATION_ORDER) == 98 == len(set(REGISTRATION_ORDER))
    assert REGISTRATION_ORDER.index("QuorvaneError") == 23
    assert len(FUNCTIONS) == 12


def test_all_lists_every_registered_name_in_registration_order():
    assert quorvane.__all__ == REGISTRATION_ORDER


@pytest.mark.parametrize("missing", ["class", "function"])
def test_an_entry_without_registration_fails_with_its_name(missing):
    hooks = pytest.importorskip("_quorvane_testhooks")
    name, macro = {"class": ("Frozen", "QV_REGISTER_CLASS"), "function": ("make_frozen", "QV_REGISTER_FUNCTION")}[missing]
    with pytest.raises(ImportError) as info:
        hooks.register_probe_entries(missing)
    assert str(info.value) == (f"quorvane: the registration list names the {missing} {name}, but no source file "
                               f"defines its registration ({macro}({name}, ...))")
    assert hooks.register_probe_entries("none").__all__ == ["Probe", "Frozen", "make_frozen"]


def test_every_listed_name_is_a_module_attribute_of_the_right_kind():
    for name in quorvane.__all__:
        obj = getattr(quorvane, name)
        if name in FUNCTIONS:
            assert callable(obj) and obj.__name__ == name
            assert obj.__module__ == "quorvane"
            assert obj.__self__ is quorvane
        elif name == "QuorvaneError":
            assert issubclass(obj, Exception)
        else:
            assert isinstance(obj, type) and obj.__name__ == name
            assert obj.__module__ == "builtins"


def test_version_value():
    assert quorvane.version() == "0.13.1-beta"
    assert quorvane.version.__doc__.startswith("Return the version string")
    with pytest.raises(TypeError):
        quorvane.version(1)


def test_dunder_version_is_the_normalised_version_of_the_package():
    with open(pathlib.Path(__file__).parents[3] / "pyproject.toml", "rb") as f:
        assert quorvane.__version__ == tomllib.load(f)["project"]["version"] == "0.13.1b0"
    assert "__version__" not in quorvane.__all__
    packaging_version = pytest.importorskip("packaging.version")
    assert str(packaging_version.Version(quorvane.version())) == quorvane.__version__


def test_module_function_signature_from_docstring():
    sig = inspect.signature(quorvane.sample_gridfn2d)
    assert list(sig.parameters) == ["values", "x0min", "x0max", "nx", "x1min", "x1max", "ny", "cx", "cy"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_module_docstring_present():
    assert "quorvane" in quorvane.__doc__


# ---- docstrings ------------------------------------------------------------------------

KIND_LINE = re.compile(
    r"^    kind='`(GridMismatch|NanInf|OutOfDomain|BoundaryFailure|CflViolated|ConvergenceFailed"
    r"|Unsupported|Panic)`' \S"
)

# Items whose docstrings the module frame writes (the 1-D state frame's shared
# sections included, hence Heat1D6th) and the classes of the frame's families.
FRAME_DOCUMENTED = [
    "Heat1D", "Heat1D.evolve", "Heat1D.evolve_chunked", "Heat1D.with_a_array", "Heat1D.with_a_function",
    "Heat1D4th", "Heat1D4th.evolve", "Heat1D4th.with_a_array", "Heat1D6th", "Heat1D6th.with_a_array",
    "PointEval", "PointEval.eval_at", "sample_gridfn2d",
]


def _item(path):
    obj = quorvane
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path", FRAME_DOCUMENTED)
def test_raises_section_lists_quorvane_kinds_one_per_line(path):
    doc = _item(path).__doc__
    head, sep, tail = doc.partition("\nRaises\n------\n")
    assert sep, f"{path} has no Raises section"
    section = tail.split("\n\n")[0].splitlines()
    assert "QuorvaneError" in section
    kind_lines = [line for line in section if "kind=" in line]
    assert kind_lines
    for line in kind_lines:
        assert KIND_LINE.match(line), line
        assert line.count("kind=") == 1, line
    kinds = [KIND_LINE.match(line).group(1) for line in kind_lines]
    assert len(kinds) == len(set(kinds))
