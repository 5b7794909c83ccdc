"""The source folders depend on each other in one direction, the one the README's Layout section
states: its table of core folders is the include graph of core/, and the Python folders follow it."""
import pathlib
import re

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
