"""Every lock of quorvane that outlives a call survives a fork: a child forked while another thread
holds it (the holder signals from inside the lock, and the fork waits for it) finds the lock free
and the state behind it whole, and completes calls that take the lock within the timeout.  A lock
the fork did not take would be inherited held by the child, which would wait for it for ever.

The locks: the store of kept memory (tables, work arrays and result memory kept between calls),
the registry of array borrows (an array read in place by a running call), the queue of
references released by threads without the interpreter lock (drained at every call's entry) and
the worker pool's start lock (a fresh child starts pool threads of its own).  Locks taken only
with the interpreter lock held (a state's callback error slot, the Schroedinger state cell, the
type cells) cannot be held by another thread during a fork, which holds that lock."""
import pytest

from forks import calls_agree, fork_and_wait, fork_calls, holding, lock_names

LOCKS = ["kept memory", "array borrows", "deferred releases", "worker pool starts"]


@pytest.fixture(scope="module")
def calls():
    return fork_calls()


def test_every_fork_safe_lock_of_the_module_is_listed_here():
    assert sorted(lock_names()) == sorted(LOCKS)


@pytest.mark.parametrize("name", LOCKS)
def test_a_child_forked_while_a_thread_holds_the_lock_completes_calls_that_take_it(calls, name):
    with holding(name) as held:
        assert held.known, f"the module has no fork-safe lock {name!r}"
        code = fork_and_wait(lambda: calls_agree(calls))
    assert code == 0, "the child hung" if code is None else f"the child exited with {code}"
    assert held.forked, "the fork did not wait for the lock"
