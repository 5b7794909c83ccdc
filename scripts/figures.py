#!/usr/bin/env python3
"""Measures the figures of docs/guide.md and draws them as PNG plots into docs/figures/.

Every error is measured against an exact solution or a SciPy reference; every time is a
best-of-three wall time measured in this run next to the SciPy/NumPy alternative.  The
tables go to docs/figures/measured.md (and to stdout), the plots to docs/figures/*.png, and
the speed tables also into docs/guide.md between its two markers.  Measuring needs SciPy
(scripts/test.sh installs it), drawing needs Matplotlib (the "docs" extra of pyproject.toml,
installed by no script of the checkout); where one is missing the script says what to install
and stops before measuring anything.  From the checkout, on the current build:

    PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py [--only NAME ...] [--timings]

The tables are written by family in the package figure_tables beside this script (one module
per family, what they share in figure_tables/common.py); this file assembles them into TABLES,
in the order of docs/figures/measured.md, and writes that file and the guide's speed block.
Each entry of TABLES builds a Table: a title, a header and rows, each row a label and a
function that measures its cells.  A measured number is kept as a Fig (the value and the
format it is printed in), so that tests/python/test_figures.py can re-measure the rows
marked cheap and compare them with docs/figures/measured.md: a change of behaviour fails
that test until the figures are regenerated with this script.  Nothing here imports
Matplotlib until a plot is drawn.
"""
import argparse
import importlib.util
import sys
import time
from pathlib import Path


def install_hint(what, requirement):
    """The message that stops the script when `what` cannot be imported: what to install, with
    the interpreter that runs this script."""
    return (f"scripts/figures.py: {what} is not installed for {sys.executable}; install it with\n"
            f"    {sys.executable} -m pip install '{requirement}'")


# Both checks come before the families are imported, which import SciPy and quorvane.
try:
    import scipy  # noqa: F401
except ModuleNotFoundError:
    raise SystemExit(install_hint("SciPy", "scipy>=1.11,<2")) from None

try:
    import quorvane
except ModuleNotFoundError:
    raise SystemExit("scripts/figures.py: the quorvane module is not importable; run it on the build tree with\n"
                     "    PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py") from None

# The package of the families sits beside this file, which the tests also run by path.
HERE = str(Path(__file__).resolve().parent)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from figure_tables import (boundaries, drift, graphs, heat1d, hypoelliptic, magnus, multid,  # noqa: E402
                           obstacle, operators, resolvent, responsiveness, schrodinger, speed, step_limits,
                           tensor_train)
from figure_tables.common import OUT, ROOT, Fig  # noqa: E402,F401 (Fig: the cells the tests compare)

MEASURED = OUT / "measured.md"
GUIDE = ROOT / "docs" / "guide.md"

# The tables in the order of docs/figures/measured.md; the speed tables come last (the bars of
# speed.png collect the ratios of both).
TABLES = {"heat1d": heat1d.heat1d, "mode_factor": heat1d.mode_factor, "heat1d_rough": heat1d.heat1d_rough,
          "boundaries": boundaries.boundaries, "dirichlet_k": boundaries.dirichlet_k,
          "subordinated": heat1d.subordinated, "drift": drift.drift, "obstacle": obstacle.obstacle,
          "wentzell": boundaries.wentzell, "multid": multid.multid,
          "multid_var_a": multid.multid_var_a, "aniso_linear": multid.aniso_linear,
          "graphs": graphs.graphs, "operators": operators.operators, "magnus": magnus.magnus,
          "tensor_train": tensor_train.tensor_train, "tt_coupled": tensor_train.tt_coupled,
          "hypoelliptic": hypoelliptic.hypoelliptic, "schrodinger": schrodinger.schrodinger,
          "schrodinger_step": schrodinger.schrodinger_step, "resolvent": resolvent.resolvent,
          "step_limits": step_limits.step_limits, "speed_heat1d": speed.speed_heat1d,
          "speed_varcoef": speed.speed_varcoef, "speed_call_tax": speed.speed_call_tax,
          "speed_table_budget": speed.speed_table_budget, "speed_kept_tables": speed.speed_kept_tables,
          "speed_varcoef_numpy": speed.speed_varcoef_numpy, "speed_transport": speed.speed_transport,
          "speed": speed.speed, "responsiveness": responsiveness.responsiveness}


def measure(table, timings=False):
    """Every row measured: (list of [label, cell, ...], curves of the plot)."""
    rows, curves = [], {}
    for row in table.rows:
        start = time.perf_counter()
        cells, drawn = row.measure()
        if timings:
            print(f"  {time.perf_counter() - start:6.2f} s{'' if row.cheap else ' (not cheap)'}  {row.label}")
        rows.append([row.label] + cells)
        curves.update(drawn)
    return rows, curves


def markdown(table, rows):
    return "\n".join([f"## {table.title}", "", "| " + " | ".join(table.header) + " |",
                      "|" + "---|" * len(table.header)]
                     + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows] + [""])


def parse_measured(text):
    """docs/figures/measured.md as {title: (header, {label: [cell, ...]})}."""
    tables, title = {}, None
    for line in text.splitlines():
        if line.startswith("## "):
            title = line[3:]
            tables[title] = (None, {})
        elif title is not None and line.startswith("| "):
            cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
            header, rows = tables[title]
            if header is None:
                tables[title] = (cells, rows)
            else:
                rows[cells[0]] = cells[1:]
    return tables


SPEED_BEGIN = "<!-- The speed tables of figures/measured.md, copied here by scripts/figures.py. -->"
SPEED_END = "<!-- End of the copied speed tables. -->"


def measured_parts(text):
    """The tables of a measured.md text, each "## title" with its rows, in order."""
    return ["## " + part for part in text.split("\n## ")[1:]]


def speed_block(timed_parts):
    """The guide's copy of the timed tables: each title in bold in place of a heading."""
    return "\n".join(f"**{part.splitlines()[0][3:]}**\n\n" + "\n".join(part.splitlines()[1:]).strip("\n") + "\n"
                     for part in timed_parts)


def with_speed_tables(guide, timed_parts):
    """guide with the block between the speed markers replaced by the timed tables."""
    head, _, rest = guide.partition(SPEED_BEGIN + "\n")
    _, found, tail = rest.partition(SPEED_END)
    if not found:
        raise SystemExit(f"{GUIDE}: the speed-table markers are missing")
    return head + SPEED_BEGIN + "\n" + speed_block(timed_parts) + SPEED_END + tail


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", nargs="*", choices=sorted(TABLES),
                    help="measure only these tables (measured.md and the guide are then left as they are)")
    ap.add_argument("--timings", action="store_true", help="print the time each row takes")
    args = ap.parse_args()
    tables = {name: build() for name, build in TABLES.items() if not args.only or name in args.only}
    if any(table.plot for table in tables.values()) and importlib.util.find_spec("matplotlib") is None:
        raise SystemExit(install_hint("Matplotlib, which draws the plots,", "matplotlib>=3.6,<4"))
    OUT.mkdir(parents=True, exist_ok=True)
    parts, timed = [], []
    for name, table in tables.items():
        start = time.perf_counter()
        rows, curves = measure(table, args.timings)
        if table.plot:
            table.plot(curves)
        parts.append(markdown(table, rows))
        if table.timed:
            timed.append(parts[-1])
        print(parts[-1])
        print(f"[{name}: {time.perf_counter() - start:.0f} s]\n")
    if not args.only:
        MEASURED.write_text("# Figures measured by scripts/figures.py\n\n"
                            f"quorvane {quorvane.version()}.\n\n" + "\n".join(parts))
        GUIDE.write_text(with_speed_tables(GUIDE.read_text(), timed))


if __name__ == "__main__":
    main()
