"""The steps of Heat2DVarA.with_grid_arrays poll for Ctrl-C in every part of their work, counted
(not timed): the build of a step size's tap tables polls per stride of the nodes it plans and
fills, a step polls before it and between its three sweeps, and a sweep whose taps are built
chunk by chunk (the tables beyond the kept memory's cap) polls between its chunks; all of it with
the interpreter lock released; no pass of a build touches more than a few MiB without a poll (the
growth of the resident set between two polls, counted by the poll watch).  A Ctrl-C seen in a
build stops the call there and keeps nothing of it.

The counts are those of the calling thread, so the calls run in a child process held to one
processor: there every fan-out runs its chunks on the calling thread, which polls between
them, and a count does not depend on how the chunks fell to the threads."""

import numpy as np
import pytest

import quorvane as qv
from ctrl_c import assert_prompt_interrupt, run_json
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
from polls import watched_polls

n = int(sys.argv[1])
x = np.linspace(0.0, 1.0, n)
a = (1.0 + x[None, :] * x[:, None]).ravel()  # a = 1 + x y: no line is constant
h = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a)
u0 = np.cos(3.0 * x)[None, :] * np.cos(2.0 * x)[:, None]
u0 = u0.ravel()
tau = (4.0 / (n - 1)) ** 2
probe = qv.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)  # a handle on the store


def polls(steps, tau):
    with watched_polls() as watch:
        out = h.evolve(u0, tau, steps)
    assert np.isfinite(out).all()
    return dict(watch.counts._asdict(), most_grown=watch.most_grown)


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
    return run_json(CHILD, str(SIDE), timeout=100)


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


def test_a_table_build_touches_no_more_than_a_few_mib_between_two_polls(counts):
    # The process's resident set grows by little between two polls of the building call: a
    # stride of nodes fills well under a MiB of taps, and the step's own arrays (2 MiB each at
    # 513^2) are the largest things it touches unpolled.  A pass over a whole table without a
    # poll (its weights zeroed before the polled fill, say) touches all of it at once: about
    # 40 MiB here, about 0.9 GB at 2048^2.
    assert counts["built"]["most_grown"] <= 8 * 2**20, counts["built"]


def test_a_streamed_sweep_polls_between_its_chunks(counts):
    # Chunks of taps far below a sweep: a poll for every four strides of nodes a sweep steps
    # leaves room for chunks four times the stride (with tables of a few bytes per tap).
    for steps, c in zip((1, 3), counts["streamed"]):
        assert c["released"] >= steps * (3 + 3 * NODES // (4 * WORK_UNITS_PER_POLL)), c


def test_ctrl_c_in_a_table_build_stops_the_call_and_the_next_call_builds_them_whole(default_sigint):
    # SIGINT tripped at the 20th poll of the first call at a step size (inside the build of its
    # tables, which polls hundreds of times at 513^2): the call raises KeyboardInterrupt, keeps
    # nothing half built, and the same call then gives the bits of a fresh instance.
    n = SIDE
    x = np.linspace(0.0, 1.0, n)
    a = (1.0 + x[None, :] * x[:, None]).ravel()
    u0 = (np.cos(3.0 * x)[None, :] * np.cos(2.0 * x)[:, None]).ravel()
    tau = (4.0 / (n - 1)) ** 2
    h = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a)
    counts = assert_prompt_interrupt(lambda: h.evolve(u0, tau, 1), at_poll=20)
    assert counts.tripped
    fresh = qv.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a)
    np.testing.assert_array_equal(h.evolve(u0, tau, 1), fresh.evolve(u0, tau, 1))
