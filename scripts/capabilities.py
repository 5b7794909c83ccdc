"""Prints the README's table of what the module provides and what it does not yet.

The full list of names comes from python/module/registry.hpp; a name counts as
provided when the importable `quorvane` module exports it.  With --write the
table between the README's capability markers is replaced.

    PYTHONPATH=build/test/py .venv/bin/python scripts/capabilities.py --write
"""
import pathlib
import re
import sys

import quorvane

ROOT = pathlib.Path(__file__).resolve().parent.parent

# (area, pattern) in the order they are tried; the first match wins.
AREAS = [
    ("Schrödinger", r"Schrodinger|ComplexTripleJump"),
    ("Hypoelliptic", r"Hypoelliptic|heisenberg"),
    ("Tensor trains", r"^Tt|VarCoefTt"),
    ("Graphs", r"Graph|graph|Laplacian|edge_weight"),
    ("Multi-dimensional grids and systems", r"2D|3D|ND|Smolyak|Manifold|NonSeparable|Anisotropic|Matrix"),
    ("Operators and exponential integrators",
     r"Operator|Etdrk|phi_action|Conservative|assemble|Mass|mass_|Krylov|frechet|Resolvent"),
    ("1-D boundaries, killing, obstacles", r"Reflected|Robin|Dirichlet|Kill|Wentzell|GammaFamily|Obstacle"),
    ("1-D drift, shift, splitting, adjoints",
     r"Drift|Shift|shift|Strang|Subordinated|Howland|Adjoint|Adaptive|Measure|Gridless|Reverse|FokkerPlanck"),
    ("1-D heat", r"Heat1D|Evolver|Growth|PointEval|TruncatedExp|DiffusionExpmv|Greeks"),
    ("Module", r"."),
]
BEGIN, END = "<!-- capabilities: begin -->", "<!-- capabilities: end -->"


def fmt(names):
    return ", ".join(f"`{n}`" for n in sorted(names)) or "—"


def table():
    registry = (ROOT / "python/module/registry.hpp").read_text()
    names = re.findall(r"X\((?:CLASS|FUNCTION|EXCEPTION), (\w+)\)", registry)
    provided = set(quorvane.__all__)
    rows = {area: ([], []) for area, _ in AREAS}
    for name in names:
        area = next(a for a, pattern in AREAS if re.search(pattern, name))
        rows[area][name not in provided].append(name)
    lines = ["| Area | Provided | Not yet |", "|---|---|---|"]
    for area, _ in AREAS:
        have, missing = rows[area]
        lines.append(f"| {area} | {fmt(have)} | {fmt(missing)} |")
    done = sum(len(h) for h, _ in rows.values())
    lines.append("")
    lines.append(f"{done} of {len(names)} names (version {quorvane.version()}).")
    return "\n".join(lines)


def main():
    text = table()
    if "--write" not in sys.argv[1:]:
        print(text)
        return
    readme = ROOT / "README.md"
    old = readme.read_text()
    head, rest = old.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    readme.write_text(f"{head}{BEGIN}\n{text}\n{END}{tail}")


if __name__ == "__main__":
    main()
