"""The last resort of the tests' time limit.  pytest-timeout's signal method ends a test that
runs past its limit (120 s, or its own @pytest.mark.timeout) with a failure at the next point
where the interpreter runs its signal handlers (between two bytecodes, or at a poll of a
quorvane call), and the run goes on with the next test.  A test stuck where no handler runs (a
deadlock in native code) would never end, so this plugin also arms faulthandler's watchdog, a
thread of its own that needs no interpreter lock: BACKSTOP seconds after the test's limit (60,
or the environment's QUORVANE_TIMEOUT_BACKSTOP) it writes every thread's stack to the terminal
and ends the run with exit status 1.  tests/python/conftest.py takes its hooks."""
import faulthandler
import os

import pytest

_TERMINAL = pytest.StashKey[int]()
BACKSTOP = float(os.environ.get("QUORVANE_TIMEOUT_BACKSTOP", "60"))


def pytest_configure(config):
    # Between two captures descriptor 2 is the terminal (or the run's own stderr); a copy of it
    # stays so while the tests' output is captured.
    config.stash[_TERMINAL] = os.dup(2)


def pytest_unconfigure(config):
    if _TERMINAL in config.stash:
        os.close(config.stash[_TERMINAL])
        del config.stash[_TERMINAL]


def time_limit(item):
    """The test's limit in seconds as pytest-timeout reads it (its mark, else --timeout, else
    the ini option); 0 for none."""
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        value = marker.kwargs.get("timeout", marker.args[0] if marker.args else None)
    else:
        value = item.config.getoption("timeout", None)
        if value is None:
            value = item.config.getini("timeout")
    return float(value or 0)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = time_limit(item)
    if limit <= 0 or _TERMINAL not in item.config.stash:
        return (yield)
    faulthandler.dump_traceback_later(limit + BACKSTOP, exit=True,
                                      file=item.config.stash[_TERMINAL])
    try:
        return (yield)
    finally:
        faulthandler.cancel_dump_traceback_later()
