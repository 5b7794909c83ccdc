"""The steps of Heat2DVarA.with_grid_arrays poll for Ctrl-C in every part of their work, counted
(not timed): the build of a step size's tap tables polls per stride of the nodes it plans and
fills, a step polls before it and between its three sweeps, and a sweep whose taps are built
chunk by chunk (the tables beyond the kept memory's cap) polls between its chunks; all of it with
the interpreter lock released.

The counts are those of the calling thread, so the calls run in a child process held to one
processor: there every fan-out runs its chunks on the calling thread, which polls between
them, and a count does not depend on how the chunks fell to the threads."""
import json

import pytest

from ctrl_c import run_python
from polls import WORK_UNITS_PER_POLL

pytest.importorskip("_quorvane_kept_memory_hooks")

CHILD = r"""
import json
import os
import sys

os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import numpy as np

import quorvane as qv
import _quorvane_kept_memory_hooks as kept
from polls import polls_during

n = int(sys.argv[1])
x = np.linspace(0.0, 1.0, n)
a = (1.0 + x[None, :] * x[:, None]).ravel()  # a = 1 + x y: no line is constant
h = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a)
u0 = np.cos(3.0 * x)[None, :] * np.cos(2.0 * x)[:, None]
u0 = u0.ravel()
tau = (4.0 / (n - 1)) ** 2
probe = qv.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)  # a handle on the store


def polls(steps, tau):
    counts, out = polls_during(lambda: h.evolve(u0, tau, steps))
    assert np.isfinite(out).all()
    return counts._asdict()


out = {"built": polls(1, tau), "kept": [polls(1, tau), polls(3, tau)]}
cap = kept.set_store_cap(probe, 0)  # no table fits: every sweep builds its taps chunk by chunk
try:
    polls(1, 1.5 * tau)  # the step size's first call learns that its tables do not fit
    out["streamed"] = [polls(1, 1.5 * tau), polls(3, 1.5 * tau)]
finally:
    kept.set_store_cap(probe, cap)
print(json.dumps(out))
"""

# A grid of 513^2 nodes: 16 strides of nodes per sweep.
SIDE = 513
NODES = SIDE * SIDE


@pytest.fixture(scope="module")
def counts():
    r = run_python(CHILD, str(SIDE), timeout=100)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def calls(counts):
    return [counts["built"], *counts["kept"], *counts["streamed"]]


def test_every_poll_of_a_step_comes_with_the_lock_released(counts):
    for c in calls(counts):
        assert c["released"] > 0 and c["held"] == 0, c


@pytest.mark.parametrize("route, steps", [("kept", 1), ("kept", 3), ("streamed", 1), ("streamed", 3)])
def test_a_step_polls_before_it_and_between_its_sweeps(counts, route, steps):
    c = counts[route][0 if steps == 1 else 1]
    assert c["released"] >= 3 * steps, c


def test_a_step_sizes_tables_are_built_polling_per_stride_of_nodes(counts):
    # The step's own three polls, and two tables (rows and columns), each planned and then
    # filled node by node.
    assert counts["built"]["released"] >= 3 + 4 * NODES // WORK_UNITS_PER_POLL, counts


def test_a_streamed_sweep_polls_between_its_chunks(counts):
    # Chunks of taps far below a sweep: a poll for every four strides of nodes a sweep steps
    # leaves room for chunks four times the stride (with tables of a few bytes per tap).
    for steps, c in zip((1, 3), counts["streamed"]):
        assert c["released"] >= steps * (3 + 3 * NODES // (4 * WORK_UNITS_PER_POLL)), c
