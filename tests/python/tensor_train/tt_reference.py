"""Dense views of tensor-train states through their public queries, and the SIGINT probe."""
import itertools
import os
import subprocess
import sys
import time

import numpy as np
import pytest


def shape(state):
    return tuple(state.n_j(j) for j in range(state.ndim()))


def full(state):
    """The represented array, one unit-vector inner product per entry."""
    dims = shape(state)
    out = np.empty(dims)
    units = [np.eye(n) for n in dims]
    for idx in itertools.product(*(range(n) for n in dims)):
        out[idx] = state.inner_separable([units[k][i] for k, i in enumerate(idx)])
    return out


def mode(n, k):
    """cos(2 pi k j / n) on the periodic grid of n points."""
    return np.cos(2.0 * np.pi * k * np.arange(n) / n)


def sigint_latency(call, delay=0.3):
    """Runs call() until a SIGINT sent by a separate process after `delay` seconds stops it
    with KeyboardInterrupt; returns the time from the signal to the exception."""
    code = f"import os, signal, time; time.sleep({delay}); print(time.monotonic(), flush=True); os.kill({os.getpid()}, signal.SIGINT)"
    killer = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
        caught = time.monotonic()
    finally:
        sent, _ = killer.communicate()
    return caught - float(sent)
