"""Fixtures shared by every Python test folder.  pytest puts this folder on sys.path, so
tests import the helper module ctrl_c from here."""
import pytest

from ctrl_c import default_sigint_handler


@pytest.fixture
def default_sigint():
    """The interpreter's default SIGINT handler for the duration of a test that sends SIGINT
    (see ctrl_c.py)."""
    with default_sigint_handler():
        yield
