"""docs/figures/measured.md against the build.  scripts/figures.py builds every table of that
file from rows that measure their own cells; here the rows it marks cheap are measured again
and compared with the committed text, so that a change of behaviour (an error, an order or a
step limit) without regenerated figures fails.  After such a change, regenerate with
`PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py` and let the guide follow.

How a re-measured cell agrees with the printed one:
- text (a step limit, "refused", "-", a step count and the step it implies) must be equal;
- an error, printed to two digits, may lie half a unit of the last digit beyond the printed
  value (the printed value is its rounding) plus max(1e-6 relative, 1e-12 absolute): our
  results are the same from run to run and thread count to thread count, but the SciPy and
  NumPy references round differently on other processors' kernels at the 1e-16 level, and
  errors that sit at the rounding floor (1e-13 ... 1e-12 after thousands of steps) move when
  arithmetic is reordered within the project's 1e-13 rule;
- an observed order, printed to one decimal, may differ by 0.1 more than its rounding: it is
  the median of slopes between errors, and an error near a curve's floor may enter or leave
  that set;
- any other number (a step, a rate) within its rounding and 1e-9 relative.
Changes of behaviour move these figures far further.  Wall times are not compared."""
import math
import runpy
import subprocess
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FIGURES = types.SimpleNamespace(**runpy.run_path(str(ROOT / "scripts" / "figures.py"),
                                                 run_name="figures_under_test"))
TABLES = {name: build() for name, build in FIGURES.TABLES.items()}
COMPARED = [name for name, table in TABLES.items() if not table.timed]
REGENERATE = "regenerate the figures with `PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py`"


@pytest.fixture(scope="module")
def measured():
    return FIGURES.parse_measured(FIGURES.MEASURED.read_text())


def half_unit(printed):
    """Half a unit of the last digit of a printed number ("4.5e-05" -> 5e-07)."""
    mantissa, _, exponent = printed.lower().partition("e")
    decimals = len(mantissa.partition(".")[2])
    return 0.5 * 10.0 ** (int(exponent or 0) - decimals)


def slack(fig):
    if fig.fmt == ".1e":
        return max(1e-6 * abs(fig.value), 1e-12)
    if fig.fmt == ".1f":
        return 0.1
    return 1e-9 * abs(fig.value)


def agrees(cell, printed):
    if not isinstance(cell, FIGURES.Fig):
        return str(cell) == printed
    try:
        value = float(printed)
    except ValueError:
        return False
    return math.isfinite(cell.value) and abs(cell.value - value) <= half_unit(printed) + slack(cell)


@pytest.mark.parametrize("cell, printed, ok", [
    ((4.449e-05, ".1e"), "4.4e-05", True),
    ((4.4500001e-05, ".1e"), "4.4e-05", True),  # prints 4.5e-05, yet within 1e-6 relative
    ((4.47e-05, ".1e"), "4.4e-05", False),
    ((4.6e-13, ".1e"), "3.0e-13", True),  # both at the rounding floor
    ((2.0e-12, ".1e"), "3.0e-13", False),
    ((1e-05, ".1e"), "refused", False),
    ((3.14, ".1f"), "3.1", True),
    ((3.3, ".1f"), "3.1", False),
    ((0.000136, ".3g"), "0.000136", True),
    ((0.000137, ".3g"), "0.000136", False),
    ("refused", "refused", True),
    ("refused", "1.0e-05", False),
    ("26 (tau = 1.92e-02)", "27 (tau = 1.85e-02)", False),
])
def test_agreement_rule(cell, printed, ok):
    if isinstance(cell, tuple):
        cell = FIGURES.Fig(*cell)
    assert agrees(cell, printed) is ok


def test_every_table_is_in_the_docs(measured):
    """measured.md holds the tables of figures.py in order, no more and no fewer (the timed
    tables' titles carry the load average of their run, so only their place is checked)."""
    assert len(measured) == len(TABLES), REGENERATE
    for (name, table), title in zip(TABLES.items(), measured):
        if not table.timed:
            assert title == table.title, (name, REGENERATE)


def test_the_guide_copies_the_speed_tables_of_the_docs():
    parts = FIGURES.measured_parts(FIGURES.MEASURED.read_text())
    timed = [part for part, table in zip(parts, TABLES.values()) if table.timed]
    guide = FIGURES.GUIDE.read_text()
    assert FIGURES.with_speed_tables(guide, timed) == guide, REGENERATE


@pytest.mark.parametrize("name", COMPARED)
def test_cheap_rows_match_the_build(name, measured):
    table = TABLES[name]
    assert table.title in measured, (table.title, REGENERATE)
    header, printed = measured[table.title]
    assert header == table.header, REGENERATE
    assert list(printed) == [row.label for row in table.rows], REGENERATE
    cheap = [row for row in table.rows if row.cheap]
    mismatches = []
    for row in cheap:
        cells, _ = row.measure()
        assert len(cells) == len(printed[row.label]), (row.label, REGENERATE)
        mismatches += [f"{row.label} | {column}: docs {want!r}, build {str(got)!r}"
                       for column, got, want in zip(table.header[1:], cells, printed[row.label])
                       if not agrees(got, want)]
    assert not mismatches, "\n".join(mismatches + [REGENERATE])


def test_tables_are_built_and_measured_without_matplotlib():
    """The test above must run where Matplotlib is missing: figures.py and the family modules
    beside it import it only to draw."""
    before = set(sys.modules)
    FIGURES.measure(FIGURES.TABLES["boundaries"]())
    assert not any(m == "matplotlib" or m.startswith("matplotlib.") for m in set(sys.modules) - before)
    scripts = ROOT / "scripts"
    families = [m for m in list(sys.modules.values())
                if Path(getattr(m, "__file__", None) or "/").resolve().is_relative_to(scripts)]
    assert len(families) > 1, "the family modules were not found"
    for namespace in [FIGURES.__dict__] + [vars(m) for m in families]:
        assert "matplotlib" not in namespace


def test_every_table_has_a_re_measured_row():
    """Each table of measured.md is tied to the build by at least one row this file measures."""
    assert [name for name in COMPARED if not any(row.cheap for row in TABLES[name].rows)] == []


@pytest.mark.parametrize("missing, argv, install", [
    ("matplotlib", ["--only", "boundaries"], "'matplotlib>=3.6,<4'"),
    ("scipy", [], "'scipy>=1.11,<2'"),
])
def test_a_missing_package_stops_the_script_with_what_to_install(missing, argv, install):
    """Run as a maintainer would, with the package unimportable: one message naming the pip
    command for this interpreter, a non-zero status, no traceback, nothing measured."""
    code = ("import runpy, sys\n"
            f"sys.modules[{missing!r}] = None\n"
            f"sys.argv = ['figures.py', *{argv!r}]\n"
            f"runpy.run_path({str(ROOT / 'scripts' / 'figures.py')!r}, run_name='__main__')\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=100)
    assert out.returncode == 1
    assert f"{sys.executable} -m pip install {install}" in out.stderr
    assert "Traceback" not in out.stderr and out.stdout == ""
