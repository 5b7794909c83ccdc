"""A test that runs past its time limit fails, and the run goes on with the next test: the
project's pytest settings (pyproject.toml) run in a child pytest on a file of two tests, the
first of which never ends by itself, under a limit of one second.  The first fails wherever it
runs, in Python code, in a quorvane call (whose polls run the signal handlers), or waiting for
another thread; the second still runs and passes, and the run prints its count.  A first test
stuck where no signal handler runs (a deadlock in native code) ends the whole run instead, a
little after its limit, with the stacks of its threads (time_limits.py)."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent

HANGS = {
    "python": "while True:\n    time.sleep(0.01)",
    # Minutes of polled steps, the interpreter lock released.
    "quorvane call": ("x = np.linspace(0.0, 1.0, 4001)\n"
                      "qv.Heat1D(0.0, 1.0, 4001, np.exp(-x * x)).evolve(1.0, 10**6)"),
    "joining a thread": ("t = threading.Thread(target=time.sleep, args=(3600,), daemon=True)\n"
                         "t.start()\nt.join()"),
    # A second lock of a mutex the thread holds: a wait no signal ends.
    "native deadlock": ("libc = ctypes.CDLL(None)\n"
                        "mutex = ctypes.create_string_buffer(64)\n"
                        "libc.pthread_mutex_lock(mutex)\nlibc.pthread_mutex_lock(mutex)"),
}


def run_pytest(tmp_path, hang):
    body = textwrap.indent(hang, "    ")
    (tmp_path / "test_hang.py").write_text(
        "import ctypes, threading, time\n\nimport numpy as np\n\nimport quorvane as qv\n\n\n"
        f"def test_first():\n{body}\n\n\ndef test_second():\n    assert True\n")
    # The child runs in tmp_path: the paths it inherits made absolute.
    inherited = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), *inherited]), QUORVANE_TIMEOUT_BACKSTOP="2")
    return subprocess.run([sys.executable, "-m", "pytest", "-c", str(ROOT / "pyproject.toml"), "--rootdir",
                           str(tmp_path), "-p", "time_limits", "-p", "no:cacheprovider", "--timeout", "1", "-q",
                           str(tmp_path / "test_hang.py")],
                          capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)


@pytest.mark.parametrize("where", ["python", "quorvane call", "joining a thread"])
def test_a_test_past_its_limit_fails_and_the_run_goes_on(tmp_path, where):
    done = run_pytest(tmp_path, HANGS[where])
    assert done.returncode == 1, done.stdout + done.stderr
    assert "1 failed, 1 passed" in done.stdout, done.stdout + done.stderr
    assert "Timeout (>1.0s) from pytest-timeout" in done.stdout, done.stdout


def test_a_test_no_signal_reaches_ends_the_run_with_its_stack(tmp_path):
    done = run_pytest(tmp_path, HANGS["native deadlock"])
    assert done.returncode == 1, done.stdout + done.stderr
    assert "passed" not in done.stdout, done.stdout
    # faulthandler's dump: the main thread's stack, in the test.
    assert "Timeout (0:00:03)!" in done.stderr and "in test_first" in done.stderr, done.stderr
