"""The source folders depend on each other in one direction, the one the README's Layout section
states: its table of core folders is the include graph of core/, and the Python folders follow it.
The Python tests import their shared helpers as pytest provides them, from their own folder or
from tests/python, so that every test file runs alone."""
import ast
import pathlib
import re
import textwrap
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([^"]+)"', re.M)

if not (ROOT / "core").is_dir() or not (ROOT / "README.md").is_file():
    pytest.skip("needs the source tree", allow_module_level=True)


def _includes(top):
    """{folder: {(kind, folder)}} of every other folder the sources under top/<folder>/ include;
    kind is "core" or "python" (an include resolves to python/ first, as the build's paths do)."""
    deps = {}
    for folder in sorted(p for p in (ROOT / top).iterdir() if p.is_dir()):
        found = set()
        for source in folder.rglob("*.[ch]pp"):
            for name, rest in INCLUDE.findall(source.read_text()):
                kind = "python" if top == "python" and (ROOT / "python" / name / rest).is_file() else "core"
                assert (ROOT / kind / name / rest).is_file(), f"{source}: {name}/{rest} not found"
                found.add((kind, name))
        found.discard((top, folder.name))
        deps[folder.name] = found
    return deps


def _readme_core_table():
    layout = (ROOT / "README.md").read_text().split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    table = {}
    for line in layout.splitlines():
        m = re.match(r"^\| `([a-z_0-9]+)` \| (.*) \|$", line)
        if m:
            table[m.group(1)] = set(re.findall(r"`([a-z_0-9]+)`", m.group(2)))
    return table


CORE = _includes("core")
STATED = _readme_core_table()


def _builds_on(folder):
    """The core folders `folder` builds on, directly or through others."""
    seen, todo = set(), [folder]
    while todo:
        for dep in STATED[todo.pop()]:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def test_readme_states_the_include_graph_of_the_core():
    assert set(STATED) == set(CORE)
    assert {f: {name for _, name in deps} for f, deps in CORE.items()} == STATED


def test_the_core_graph_has_no_cycle():
    for folder in STATED:
        assert folder not in _builds_on(folder)


def test_python_folders_follow_the_core_direction():
    python = _includes("python")
    assert python.pop("binding") <= {("core", "foundation")}
    assert python.pop("module") <= {("core", "foundation"), ("python", "binding")}
    for folder, deps in python.items():
        below = _builds_on(folder) | {folder}
        allowed = ({("core", f) for f in below} | {("python", f) for f in below - {folder}}
                   | {("python", "binding"), ("python", "module")})
        assert deps <= allowed, f"python/{folder}: {sorted(deps - allowed)}"


# ---- the Python tests stand alone ------------------------------------------------------


def _programs(source):
    """The syntax tree of a source and those of the strings in it that are programs of their own
    (the code a test runs in a child interpreter): (tree, line of the source before its first
    line, whether it is such a string)."""
    tree = ast.parse(source)
    yield tree, 0, False
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and "\n" in node.value:
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    yield ast.parse(textwrap.dedent(node.value)), node.lineno - 1, True
            except SyntaxError:
                pass  # prose


def _standalone_faults(tests):
    """What keeps a test file under `tests` from running alone: an edit of sys.path outside a
    conftest.py, an import of a test module, an import of a helper module from another folder
    (a child program finds only those at the top of `tests`), two helpers of one name."""
    helpers = {}
    for path in tests.rglob("*.py"):
        if not path.name.startswith("test_") and path.name != "conftest.py":
            helpers.setdefault(path.stem, []).append(path.parent)
    faults = [f"helper {name} in {len(dirs)} folders" for name, dirs in sorted(helpers.items()) if len(dirs) > 1]
    for path in sorted(tests.rglob("*.py")):
        where = path.relative_to(tests)
        for tree, offset, child in _programs(path.read_text()):
            for node in ast.walk(tree):
                at = f"{where}:{offset + getattr(node, 'lineno', 0)}"
                if (isinstance(node, ast.Attribute) and node.attr == "path" and isinstance(node.value, ast.Name)
                        and node.value.id == "sys" and path.name != "conftest.py"):
                    faults.append(f"{at}: sys.path")
                if isinstance(node, ast.Import):
                    modules = [alias.name for alias in node.names]
                elif isinstance(node, ast.ImportFrom) and node.level == 0:
                    modules = [node.module]
                else:
                    continue
                for module in (m.split(".")[0] for m in modules):
                    if module.startswith("test_"):
                        faults.append(f"{at}: imports the test module {module}")
                    elif module in helpers and tests not in helpers[module] and (
                            child or path.parent not in helpers[module]):
                        faults.append(f"{at}: imports {module} from another folder")
    return sorted(faults)


def test_every_python_test_file_runs_alone():
    assert _standalone_faults(ROOT / "tests" / "python") == []


def test_the_standalone_check_finds_each_fault(tmp_path):
    # Lines, not texts: a string with a line break in this file would be scanned as a program.
    files = {
        "conftest.py": ["import sys", "sys.path.insert(0, 'a')"],
        "shared.py": ["X = 1"],
        "a/local.py": ["Y = 2"],
        "a/test_good.py": ["import local", "import shared", "from shared import X"],
        "a/test_edits.py": ["import sys", "", "sys.path.insert(0, '../b')"],
        "b/test_borrows.py": ["from test_good import local", "import local"],
        "b/test_child.py": ['CODE = """', "import sys", "sys.path.append(sys.argv[1])", "import local",
                            "import shared", '"""'],
        "b/twice/shared.py": ["X = 3"],
    }
    for name, lines in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("\n".join(lines) + "\n")
    assert _standalone_faults(tmp_path) == [
        "a/test_edits.py:3: sys.path",
        "b/test_borrows.py:1: imports the test module test_good",
        "b/test_borrows.py:2: imports local from another folder",
        "b/test_child.py:3: sys.path",
        "b/test_child.py:4: imports local from another folder",
        "helper shared in 2 folders",
    ]
