"""Helpers of the tests that fork while other threads use quorvane.

`fork_and_wait` runs a function in a forked child and reports its exit code, or None when the
child hangs (it is killed after a timeout).  `holding(name)` keeps one of the module's fork-safe
locks held by another thread, which signals from inside the lock (through a pipe) and keeps it
until a fork waits for it: a fork made inside the block therefore starts while the lock is held,
and a lock the fork did not take is inherited held by the child, which hangs.  `fork_calls`
and `calls_agree` are calls whose values a child checks against the parent's: they take every
such lock (the store of kept memory, the array borrows, the deferred releases, and in a fresh
child the worker pool's start lock)."""
import contextlib
import ctypes
import os
import signal
import threading
import time
import warnings

import numpy as np

import quorvane as qv

_lib = ctypes.CDLL(qv.__file__)  # the loaded module itself (dlopen finds it loaded)
_hold = _lib.quorvane_hold_lock_until_fork
_hold.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_double]
_hold.restype = ctypes.c_int
_NameCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
_lib.quorvane_fork_lock_names.argtypes = [_NameCallback, ctypes.c_void_p]
_lib.quorvane_fork_lock_names.restype = None


def lock_names():
    """The names of the module's fork-safe locks, in the order a fork takes them."""
    names = []
    callback = _NameCallback(lambda _, name: names.append(name.decode()))
    _lib.quorvane_fork_lock_names(callback, None)
    return names


def fork_and_wait(child, timeout=20.0):
    """Runs child() in a forked process; its exit code (0 when child() returned True), or None
    when it has not exited within `timeout` seconds (it is killed then)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the fork of a process with threads
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if child() else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.001)


class Held:
    """What `holding` found: `known` (the module has a lock of that name) and, once the block
    has ended, `forked` (a fork waited for the lock while the thread held it)."""
    known = None
    forked = None


@contextlib.contextmanager
def holding(name, timeout=10.0):
    """A thread holds the module's fork-safe lock `name` for the block: it signals from inside
    the lock, and lets go when a fork waits for it (or after `timeout` seconds)."""
    held = Held()
    r, w = os.pipe()
    result = []

    def hold():
        # ctypes releases the interpreter lock for the call, which writes 1 once it holds the
        # lock; the 0 after it wakes the reader when there is no such lock.
        result.append(_hold(name.encode(), w, timeout))
        os.write(w, b"\0")

    thread = threading.Thread(target=hold)
    thread.start()
    try:
        held.known = os.read(r, 1) == b"\x01"
        yield held
    finally:
        thread.join()
        os.close(r)
        os.close(w)
        held.forked = result == [1]


def fork_calls():
    """Calls whose values a child checks against the parent's: one-step and three-step evolve
    calls of Heat2D and with_grid_arrays at 128^2 and of Heat3D at 32^3, and GraphKrylov's
    evolve_batched of four columns, whose columns run on the worker pool at any size.  A list
    of (call, values) pairs."""
    n, m = 128, 32
    x = np.linspace(0.0, 1.0, n)
    a = (1.0 + x[None, :] * x[:, None]).ravel()
    rng = np.random.default_rng(12)
    calls = []
    for h, size, tau in [(qv.Heat2D(0, 1, n, 0, 1, n), n * n, (1.0 / (n - 1)) ** 2),
                         (qv.Heat2DVarA.with_grid_arrays(0, 1, n, 0, 1, n, a, a), n * n, (1.0 / (n - 1)) ** 2),
                         (qv.Heat3D(0, 1, m, 0, 1, m, 0, 1, m), m ** 3, (1.0 / (m - 1)) ** 2)]:
        u = rng.uniform(size=size)
        for steps in (1, 3):
            calls.append(lambda h=h, u=u, tau=tau, steps=steps: h.evolve(u, tau, steps))
    krylov = qv.GraphKrylov(qv.Laplacian.combinatorial(qv.Graph.path(2000)))
    columns = rng.uniform(size=(2000, 4))
    calls.append(lambda: krylov.evolve_batched(5.0, columns))
    return [(call, call()) for call in calls]


def calls_agree(calls):
    """Whether every call of fork_calls() gives the values the parent computed."""
    return all(np.array_equal(call(), values) for call, values in calls)
