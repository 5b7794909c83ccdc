"""README.md and docs/guide.md against the checkout and the build.

The guide opens with a first program, which runs as written and prints the error the text after
it states.  The numbers of the guide's class tables (every table whose first column is "Class"),
and of the notes listed right under such a table, come from somewhere a test or the figure
script checks: each decimal number of a row or note must be one that
docs/figures/measured.md gives in a row or table about a class the row names, that the
docstring of such a class states, or that an example the row names prints when run.  A number
matches a source number that rounds to it at the number of digits printed, so a changed
figure fails here until the guide follows.  Integers (step and node counts, settings) are not
matched: they are part of the setting as often as of the result.  No table cell of the guide runs
over 300 characters: what does not fit goes into a note under the table.

The shell commands the two files show (indented code blocks, and `code` that starts like a
command) run as written from the checkout's root: a script of the checkout, or the
environment's interpreter .venv/bin/python that the scripts create; never a bare `python` or
`pip`, which on a fresh clone is the system's, without the module.  The files they name
exist, and the examples they run succeed.

The README's account of threads holds: the module's worker threads number one less than the
processors the process may use when the first object is made, and a narrower affinity set after
that changes nothing."""
import math
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import quorvane

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"
README = ROOT / "README.md"
MEASURED = ROOT / "docs" / "figures" / "measured.md"
NUMBER = re.compile(r"(?<![\w.^])\d+(?:\.\d+)?(?:e[-−]?\d+)?(?![\w^])")


# ---- numbers -------------------------------------------------------------------------------

def decimals(text):
    """The decimal numbers of a text (a point or an exponent), as printed ("2.7e−6", "0.9536")."""
    return [m.group(0).replace("−", "-") for m in NUMBER.finditer(text) if "." in m.group(0) or "e" in m.group(0)]


def numbers(text):
    """Every number of a text as a float."""
    return [float(m.group(0).replace("−", "-")) for m in NUMBER.finditer(text)]


def significant(printed):
    """The significant digits of a printed number ("2.7e-06" -> 2, "0.0300" -> 3, "0.9536" -> 4)."""
    mantissa = printed.lower().partition("e")[0]
    digits = mantissa.replace(".", "").lstrip("0")
    return max(len(digits), 1)


def rounds_to(value, printed):
    """Whether value, printed with the digits of `printed`, reads as `printed` does."""
    target = float(printed)
    if target == 0.0:
        return value == 0.0
    digits = significant(printed) - 1
    return f"{value:.{digits}e}" == f"{target:.{digits}e}"


@pytest.mark.parametrize("value, printed, ok", [
    (2.66e-06, "2.7e-6", True),
    (2.66e-06, "2.6e-6", False),
    (2.7e-06, "2.7e-06", True),
    (0.95361, "0.9536", True),
    (0.23, "2.3e-1", True),
    (1318.0, "1.3e3", True),
    (2.0, "2.0", True),
    (2.1, "2.0", False),
])
def test_rounding_rule(value, printed, ok):
    assert rounds_to(value, printed) is ok


# ---- the guide's class tables ----------------------------------------------------------------

def markdown_tables(text):
    """[(header cells, [row cells, ...])] of every Markdown table in text."""
    return [(header, rows) for header, rows, _ in tables_and_notes(text)]


def tables_and_notes(text):
    """[(header cells, [row cells, ...], [note, ...])] of every Markdown table in text, with the
    items of the list that follows it after one blank line (each "- " line and the indented lines
    that continue it, joined into one line)."""
    lines = text.splitlines() + [""]
    found, i = [], 0
    while i < len(lines):
        if not lines[i].startswith("|"):
            i += 1
            continue
        block = []
        while lines[i].startswith("|"):
            block.append([c.strip() for c in lines[i].strip().strip("|").split(" | ")])
            i += 1
        notes = []
        if not lines[i].strip() and i + 1 < len(lines) and lines[i + 1].startswith("- "):
            i += 1
            while lines[i].startswith(("- ", "  ")):
                if lines[i].startswith("- "):
                    notes.append(lines[i][2:])
                else:
                    notes[-1] += " " + lines[i].strip()
                i += 1
        found.append((block[0], block[2:], notes))
    return found


@pytest.mark.parametrize("text, found", [
    ("| A | B |\n|---|---|\n| a | b |\n\n- `X`: one\n  two.\n- `Y`: three.\n\nProse.\n",
     [(["A", "B"], [["a", "b"]], ["`X`: one two.", "`Y`: three."])]),
    ("| A |\n|---|\n| a |\n\nProse.\n\n- not a note.\n", [(["A"], [["a"]], [])]),
    ("| A |\n|---|\n| a |\n- no blank line before it\n", [(["A"], [["a"]], [])]),
], ids=["notes", "a list after prose", "no blank line"])
def test_tables_and_their_notes_are_read(text, found):
    assert tables_and_notes(text) == found


def named_classes(text):
    """The registered names a text puts in backticks (`Heat1D`, `GraphKrylov.evolve_batched`)."""
    return {m.group(1) for m in re.finditer(r"`(\w+)[`.(]", text) if m.group(1) in quorvane.__all__}


def named_examples(text):
    return sorted(set(re.findall(r"examples/(\w+)\.py", text)))


def measured_sources(names):
    """The text of measured.md that speaks of the classes `names`: each table whose title names
    one of them (as a word); in another table each row whose label names one in backticks
    (`Name` or `Name.method(...)`), with the table's title and its rows that name no class (an
    "exact" row)."""
    found = []
    for part in MEASURED.read_text().split("\n## ")[1:]:
        title, _, body = part.partition("\n")
        if any(re.search(rf"\b{n}\b", title) for n in names):
            found.append(part)
            continue
        rows = [line for line in body.splitlines() if line.startswith("| ")]
        labels = [row.split(" | ")[0] for row in rows]
        ours = [row for row, label in zip(rows, labels) if any(f"`{n}`" in label or f"`{n}." in label for n in names)]
        if ours:
            found += [title] + ours + [row for row, label in zip(rows, labels) if "`" not in label]
    return "\n".join(found)


def docstrings(name):
    obj = getattr(quorvane, name)
    texts = [obj.__doc__ or ""]
    if isinstance(obj, type):
        texts += [getattr(obj, attr).__doc__ or "" for attr in vars(obj) if not attr.startswith("__")]
    return "\n".join(texts)


@pytest.fixture(scope="module")
def example_run():
    """An example run as a script from the checkout's root at its own sizes, once per test module
    (the finished process)."""
    cache = {}

    def run(name):
        if name not in cache:
            cache[name] = subprocess.run([sys.executable, f"examples/{name}.py"], cwd=ROOT, capture_output=True,
                                         text=True, timeout=100)
        return cache[name]
    return run


@pytest.fixture(scope="module")
def example_output(example_run):
    """What an example prints; it must have succeeded."""
    def output(name):
        done = example_run(name)
        assert done.returncode == 0, done.stderr
        return done.stdout
    return output


def guide_rows():
    """(header, cells, the classes the row's figures are about): those it names, or for a row
    that names none (an "exact" row) those of its table.  A note under a class table is a row of
    two cells, its label (the words before its first colon) and its text."""
    rows = []
    for header, body, notes in tables_and_notes(GUIDE.read_text()):
        if header[0].startswith("Class"):
            in_table = set().union(*(named_classes(" | ".join(cells)) for cells in body))
            rows += [pytest.param(header, cells, named_classes(" | ".join(cells)) or in_table, id=cells[0][:60])
                     for cells in body]
            rows += [pytest.param([header[0], "note"], [note.partition(":")[0], note],
                                  named_classes(note) or in_table, id="note " + note.partition(":")[0][:55])
                     for note in notes]
    return rows


GUIDE_ROWS = guide_rows()


def test_the_guide_has_class_tables_and_notes():
    assert len(GUIDE_ROWS) > 60
    assert sum(1 for row in GUIDE_ROWS if row.values[0][1:] == ["note"]) >= 10


def test_no_table_cell_of_the_guide_runs_over_300_characters():
    long = [(cells[0][:40], len(cell)) for header, body in markdown_tables(GUIDE.read_text())
            for cells in [header] + body for cell in cells if len(cell) > 300]
    assert long == []


# ---- the first program ----------------------------------------------------------------------

def first_program(text):
    """The code of the guide's first fenced Python block and where it starts."""
    m = re.search(r"^```python\n(.*?)^```$", text, re.M | re.S)
    return m.group(1), m.start()


def test_the_guide_opens_with_a_first_program_that_runs_as_stated():
    """The program comes before any table, runs as written in a fresh interpreter, and prints the
    max error that the sentence after it states (a number that rounds to the printed one)."""
    text = GUIDE.read_text()
    code, start = first_program(text)
    assert start < text.index("\n|") and "import quorvane" in code
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    printed = numbers(done.stdout)
    assert done.stdout.startswith("max error") and len(printed) == 1 and math.isfinite(printed[0])
    stated = re.search(r"prints a max error of about (\S+) ", text).group(1).replace("−", "-")
    assert 0 < printed[0] < 1e-5 and rounds_to(printed[0], stated), (printed, stated)


@pytest.mark.parametrize("header, cells, names", GUIDE_ROWS)
def test_class_table_numbers_come_from_the_figures_docstrings_or_examples(header, cells, names, example_output):
    text = " | ".join(cells)
    sources = [measured_sources(names)] + [docstrings(n) for n in names]
    sources += [example_output(e) for e in named_examples(text)]
    known = numbers("\n".join(sources))
    unsourced = [(column, printed) for column, cell in zip(header[1:], cells[1:]) for printed in decimals(cell)
                 if not any(rounds_to(v, printed) for v in known)]
    assert not unsourced, (cells[0], sorted(names), unsourced)


# ---- commands --------------------------------------------------------------------------------

COMMAND_START = re.compile(r"^(\./|\.venv/|[A-Z_]+=\S|source |python3? |pip3? |sudo |apt-get )")


def commands(text):
    """The shell commands of a Markdown text: lines of indented code blocks whose first line reads
    like a command, and inline code that does (outside fenced blocks, which hold programs)."""
    text = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
    found, lines = [], text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            block = []
            for rest in lines[i:]:
                if not rest.startswith("    "):
                    break
                block.append(rest.strip())
            if COMMAND_START.match(block[0]):
                found += block
    spans = (" ".join(span.split()) for span in re.findall(r"`([^`]+)`", text))
    found += [span for span in spans if COMMAND_START.match(span)]
    return found


def command_problems(command):
    """What keeps a command from running as written from the checkout's root."""
    words = shlex.split(command, comments=True)
    while words and re.fullmatch(r"[A-Z_]+=\S*", words[0]):
        words = words[1:]
    if not words:
        return ["no command"]
    program, args = words[0], words[1:]
    if program in ("python", "python3", "pip", "pip3"):
        return [f"bare {program}: the system's on a fresh clone; use .venv/bin/python"]
    if program == "source":
        return [] if args == [".venv/bin/activate"] else [f"sources {args}"]
    if program in ("sudo", "apt-get"):
        return []
    if program.startswith("./scripts/"):
        script = ROOT / program[2:]
        if not (script.is_file() and script.stat().st_mode & 0o111):
            return [f"{program} is not an executable script of the checkout"]
        if script.name == "bench.sh" and args and args[0] != "NAME":
            if not any((ROOT / "bench" / f"{args[0]}{ext}").is_file() for ext in (".py", ".cpp")):
                return [f"no benchmark {args[0]}"]
        return []
    if program in (".venv/bin/python", ".venv/bin/pip"):
        if args[:2] in (["-m", "pip"], ["install"]) or program.endswith("pip"):
            return []
        paths = args[2:] if args[:2] == ["-m", "pytest"] else args[:1]
        return [f"{p} is not in the checkout" for p in paths if not (ROOT / p).exists()]
    return [f"unknown program {program}"]


DOC_COMMANDS = [pytest.param(command, id=f"{path.name}: {command}")
                for path in (README, GUIDE) for command in commands(path.read_text())]


def test_the_docs_show_their_commands():
    shown = {c.values[0] for c in DOC_COMMANDS}
    assert {"./scripts/demo.sh", "./scripts/test.sh"} <= shown
    assert any("scripts/figures.py" in c for c in shown)


@pytest.mark.parametrize("command", DOC_COMMANDS)
def test_command_names_programs_and_files_of_the_checkout(command):
    assert command_problems(command) == []


@pytest.mark.parametrize("command, found", [
    ("python examples/heat1d.py", ["bare python: the system's on a fresh clone; use .venv/bin/python"]),
    (".venv/bin/python examples/heat1d.py  # after the demo", []),
    (".venv/bin/python examples/nowhere.py", ["examples/nowhere.py is not in the checkout"]),
    ("PYTHONPATH=build/test/py .venv/bin/python scripts/figures.py", []),
    (".venv/bin/python -m pytest tests/python/test_examples.py", []),
    ("./scripts/bench.sh no_such_bench", ["no benchmark no_such_bench"]),
    ("./scripts/bench.sh NAME", []),
])
def test_command_rule(command, found):
    assert command_problems(command) == found


EXAMPLE_RUNS = sorted({c.values[0] for c in DOC_COMMANDS
                       if re.match(r"\.venv/bin/python examples/\w+\.py", c.values[0])})


@pytest.mark.parametrize("command", EXAMPLE_RUNS)
def test_example_commands_succeed(command, example_output):
    """The examples the docs run, with this interpreter in place of .venv/bin/python: they end
    normally and print finite errors."""
    words = shlex.split(command, comments=True)
    assert len(words) == 2, command
    printed = example_output(Path(words[1]).stem)
    assert "max error" in printed and all(math.isfinite(v) for v in numbers(printed))


# ---- threads ---------------------------------------------------------------------------------

THREADS_SCRIPT = r"""
import os, sys
import numpy as np
import quorvane

def threads():
    return len(os.listdir("/proc/self/task"))

two = set(sorted(os.sched_getaffinity(0))[:2])
start = threads()
if sys.argv[1] == "before":
    os.sched_setaffinity(0, two)
quorvane.Heat1D(0.0, 1.0, 8, np.zeros(8))  # the first object, which reads the processor count
if sys.argv[1] == "after":
    os.sched_setaffinity(0, two)
n = 1024
quorvane.Heat2D(0.0, 1.0, n, 0.0, 1.0, n).evolve(np.zeros(n * n), 1e-4, 2)
print(threads() - start)
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three processors")
def test_the_thread_count_follows_the_affinity_set_before_the_first_object():
    """The README's account: the worker threads a call adds are one less than the processors
    the affinity allowed when the first object was made; an affinity narrowed after that object
    changes nothing.  Each case runs in a fresh process, which reads the count anew."""
    def added(when):
        done = subprocess.run([sys.executable, "-c", THREADS_SCRIPT, when], cwd=ROOT, capture_output=True,
                              text=True, timeout=100)
        assert done.returncode == 0, done.stderr
        return int(done.stdout)
    untouched = added("untouched")
    assert added("before") == 1
    assert untouched >= 2 and added("after") == untouched
