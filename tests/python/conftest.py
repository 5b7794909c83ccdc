"""Fixtures shared by every Python test folder.  pytest puts this folder on sys.path, so
tests import the helper module ctrl_c from here.  The hooks of time_limits.py (the time
limit's last resort) are this file's.  Nothing here needs the test hook modules, which only
scripts/test.sh builds: the tests that use them import them, so the examples' test also runs
against an installed module alone."""
import pytest

from time_limits import pytest_configure, pytest_runtest_protocol, pytest_unconfigure  # noqa: F401


@pytest.fixture
def default_sigint():
    """The interpreter's default SIGINT handler for the duration of a test that sends SIGINT
    (see ctrl_c.py)."""
    from ctrl_c import default_sigint_handler

    with default_sigint_handler():
        yield
