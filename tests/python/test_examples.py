"""Every example in examples/ runs at a short size and reaches the accuracy its method
gives there, against the exact or SciPy reference the example computes.  The bounds are a
few times the errors the methods reach at these sizes, so a class that loses accuracy (or an
example that does not match the library) fails here."""
import re
import runpy
import subprocess
import sys
import types
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def load(name):
    path = EXAMPLES / f"{name}.py"
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name=f"quorvane_example_{name}"))


# (example, main's size arguments, {printed name: bound on its max error})
CASES = [
    ("heat1d", (201, 64), {"Heat1D": 1e-5, "Heat1D6th": 5e-8, "Heat1D.with_a_array": 1e-5}),
    ("drift_obstacle", (101, 50), {"Strang1D": 4e-6, "DriftReaction4th1D": 1e-6,
                                   "ObstacleChernoff": 7e-5, "Shift1D (call)": 3e-3,
                                   "Shift1D (call, slope)": 2e-3}),
    ("multid", (33, 25), {"Heat2D": 2e-4, "Heat3D": 1.5e-3, "NonSeparable2D": 2e-2}),
    ("graphs", (16, 100), {"GraphHeat4th": 1e-8, "GraphKrylov": 1e-11, "QuantumGraphHeat": 1e-4}),
    ("operators", (12, 10), {"SymmetricOperator": 1e-11, "GeneralOperator": 1e-12,
                             "phi_action": 1e-12, "Etdrk4": 1e-5}),
    ("magnus", (40, 20), {"MagnusGraphHeat": 1e-5, "graph_expmv_frechet": 1e-11}),
    ("tensor_train", (16, 10), {"TtEvolver": 3e-2, "TtCoupledEvolver": 1e-2}),
    ("hypoelliptic", (32, 20), {"Kolmogorov": 1e-3, "Manifold2D torus": 2e-2,
                                "Manifold2D sphere2": 2e-2,
                                "heisenberg_heat_kernel (relative)": 3e-3}),
    ("schrodinger", (256, 100), {"SchrodingerComplex1D": 5e-3, "ResolventJumpV8": 1e-3,
                                 "Resolvent1D": 1e-7}),
]


@pytest.mark.parametrize("name, sizes, bounds", CASES, ids=[c[0] for c in CASES])
def test_example_reaches_its_accuracy(name, sizes, bounds, capsys):
    errors = load(name).main(*sizes)
    assert set(errors) == set(bounds)
    printed = capsys.readouterr().out
    for label, bound in bounds.items():
        assert errors[label] <= bound, (label, errors[label], bound)
        assert f"{errors[label]:.2e}" in printed, label


def test_every_example_is_covered():
    scripts = {p.stem for p in EXAMPLES.glob("*.py")}
    assert scripts == {c[0] for c in CASES} | {"demo", "dirichlet"}


def run_script(name):
    out = subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py")], capture_output=True,
                         text=True, timeout=100, check=True)
    return out.stdout


def test_dirichlet_example_separates_the_policies_from_the_dirichlet_classes():
    errors = {m[0].strip(): float(m[1])
              for m in re.findall(r"^(.*?):\s+([0-9.e+-]+)$", run_script("dirichlet"), re.M)}
    assert errors["DirichletHeat2nd1D"] < 1e-5
    assert errors["KilledDirichlet1D"] < 1e-4
    # The conservative operator with "dirichlet:0": second order in dx (3e-5 here), for k = 1
    # and for the variable conductivity k = (1 + x)^2 alike.
    assert errors["ConservativeDiffusionChernoff, k = 1"] < 6e-5
    assert errors["ConservativeDiffusionChernoff, k = (1+x)^2"] < 6e-5
    # The boundary policies do not hold u = 0 at the ends: their error is far larger.
    assert min(v for k, v in errors.items() if k.startswith("Heat1D")) > 1e-2


def test_demo_runs_and_its_heat_error_is_small():
    err = float(re.search(r"Heat1D max error .*?: ([0-9.e+-]+)", run_script("demo")).group(1))
    assert err < 1e-4
