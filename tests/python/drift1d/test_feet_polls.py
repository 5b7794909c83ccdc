"""The feet of the drift classes' steps are built polling for Ctrl-C, counted (not timed): the
drift read at the nodes, each pass of its zero analysis, a step's feet computed node by node, a
step size's table of feet built when met again, a kept table's application and the adjoint's
backward feet each poll once per stride of nodes, and a kept table is not built again; and a
Ctrl-C at any of those polls stops the call there, the state kept and nothing half built kept
for later calls.

The counts are those of the calling thread, so the calls run in a child process held to one
processor: there every fan-out runs its tickets on the calling thread, which polls between
them, and a count does not depend on how the tickets fell to the threads."""
import math

import pytest

from ctrl_c import run_json
from polls import DRIFT_CHILD_PRELUDE as PRELUDE, FOOT_SUBSTEP_REACH, SHIFT_FOOT_SUBSTEP_REACH, WORK_UNITS_PER_POLL

CHILD = PRELUDE + r"""
from polls import polls_during


def polls(call):
    counts, _ = polls_during(call)
    return counts._asdict()


out = {}
for name, make in [("drift", lambda: qv.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u)),
                   ("shift", lambda: qv.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u))]:
    s = make()
    out[name] = {"first": polls(lambda: s.evolve(tau, 1)),
                 "met_again": polls(lambda: s.evolve(tau, 1)),
                 "kept": polls(lambda: s.evolve(tau, 1)),
                 "two_steps": polls(lambda: s.evolve(4.0 * tau, 2))}
adjoint = qv.Adjoint(0.0, 1.0, n, u, kernel="drift")
out["adjoint"] = {"three_steps": polls(lambda: adjoint.evolve(3.0 * tau, 3)),
                  "kept": polls(lambda: adjoint.evolve(3.0 * tau, 3))}
print(json.dumps(out))
"""

# 2^18 + 1 nodes: 16 strides of nodes in every pass over them.
NODES = 2**18 + 1
STRIDES = NODES // WORK_UNITS_PER_POLL
# A pass polls between its strides, or after each: at least STRIDES - 1 polls.
PASS = STRIDES - 1


@pytest.fixture(scope="module")
def counts():
    return run_json(CHILD, str(NODES), timeout=100)


def every_call(counts):
    return [c for calls in counts.values() for c in calls.values()]


def test_every_poll_comes_with_the_lock_released(counts):
    for c in every_call(counts):
        assert c["released"] > 0 and c["held"] == 0, c


@pytest.mark.parametrize("cls", ["drift", "shift"])
def test_a_new_drift_and_step_size_poll_in_every_pass_over_the_nodes(counts, cls):
    # The drift read at the nodes, the window sides of its cells, its zeros (a pass that marks
    # the cells near crowded ones), then the step's feet computed node by node.
    assert counts[cls]["first"]["released"] >= 4 * PASS, counts[cls]


# The passes over the nodes of a step that applies a kept table: the table applied and the values
# made checked, and for Shift1D first the septic rows of the state (its three buffers readied,
# then their values); and of a table's build: the table, and for Shift1D the reach of its samples.
APPLY = {"drift": 2, "shift": 6}
BUILD = {"drift": 1, "shift": 2}


def passes(c, k):
    # k passes over the nodes, each polled once per stride (STRIDES polls), beside the step
    # loop's own few polls: one pass more (a table built again) would pass the upper bound.
    return k * STRIDES <= c < (k + 1) * STRIDES


@pytest.mark.parametrize("cls", ["drift", "shift"])
@pytest.mark.parametrize("call, steps", [("met_again", 1), ("two_steps", 2)])
def test_a_table_of_feet_is_built_polling_per_stride(counts, cls, call, steps):
    # The step size met again (or used twice in one call) builds its table (the drift's
    # analysis kept from the first call), and each step applies it, every pass polled per stride.
    c = counts[cls][call]["released"]
    assert passes(c, BUILD[cls] + steps * APPLY[cls]), counts[cls]


@pytest.mark.parametrize("cls", ["drift", "shift"])
def test_a_kept_table_is_applied_without_a_build(counts, cls):
    c = counts[cls]["kept"]["released"]
    assert passes(c, APPLY[cls]), counts[cls]


def test_the_adjoints_backward_feet_poll_per_stride_and_are_kept(counts):
    # The first step computes its feet node by node, the second builds their table, the third
    # applies it; a later call of three steps applies the kept table: two passes over the nodes
    # fewer, whatever else both calls poll.
    c = counts["adjoint"]
    assert c["three_steps"]["released"] - c["kept"]["released"] >= 2 * PASS, c


# ---- Ctrl-C inside the passes ------------------------------------------------------------------
#
# In a child held to one processor too, so that the k-th poll of a call falls in the same pass
# every time: with 2^18 + 1 nodes, polls 3, 20, 40 and 55 of a first step fall in the drift's
# read, its cells' window sides, its zeros and the feet computed node by node.

INTERRUPT_CHILD = PRELUDE + r"""
from ctrl_c import default_sigint_handler
from polls import watched_polls

b[n // 2 - 50:n // 2 + 50] = 0.01 * (-1.0) ** np.arange(100)  # crowded zeros: an analysis cut short shows
make = {
    "DriftReaction1D.with_arrays": lambda: qv.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u),
    "Shift1D.with_arrays": lambda: qv.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u),
    "Adjoint": lambda: qv.Adjoint(0.0, 1.0, n, u, kernel="drift"),
    "Shift1D.with_arrays linear": lambda: qv.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u,
                                                                 boundary="linear"),
}
# A long step under linear: 2 tau L = 2, its drift samples' feet integrated in 20 substeps.
long_tau = 1.0 / (np.abs(np.diff(b)).max() * (n - 1))


def interrupted(call, at_poll):
    with default_sigint_handler(), watched_polls(trip_at=at_poll) as watch:
        try:
            call()
        except KeyboardInterrupt:
            return True, watch
    return False, watch


def case(name, steps, warm, at_poll, step=tau):
    # An instance stopped at poll `at_poll` of a call of `steps` steps of size `step` (after
    # `warm` calls of it), beside one never stopped: whether it stopped, its state, and then
    # whether three more calls give the other's values.
    s, fresh = make[name](), make[name]()
    call = lambda o: o.evolve(steps * step, steps)
    for _ in range(warm):
        call(s)
        call(fresh)
    before = s.values()
    stopped, watch = interrupted(lambda: call(s), at_poll)
    kept = bool(np.array_equal(s.values(), before))
    same = True
    for _ in range(3):
        call(s)
        call(fresh)
        same = same and bool(np.array_equal(s.values(), fresh.values()))
    return {"stopped": stopped, "kept": kept, "same_after": same, "after_stop": watch.counts.after_stop}


out = {}
for name in ("DriftReaction1D.with_arrays", "Shift1D.with_arrays"):
    for at_poll in (3, 20, 40, 55):
        out[f"{name}|first|{at_poll}"] = case(name, 1, 0, at_poll)
    out[f"{name}|met_again|5"] = case(name, 1, 1, 5)
out["Adjoint|backward|5"] = case("Adjoint", 3, 0, 5)
out["Adjoint|backward|25"] = case("Adjoint", 3, 0, 25)
for at_poll in (100, 300, 380, 450):
    out[f"Shift1D.with_arrays linear|long|{at_poll}"] = case("Shift1D.with_arrays linear", 1, 0, at_poll, long_tau)
print(json.dumps(out))
"""

INTERRUPTS = [f"{name}|first|{k}" for name in ("DriftReaction1D.with_arrays", "Shift1D.with_arrays")
              for k in (3, 20, 40, 55)] + [
    "DriftReaction1D.with_arrays|met_again|5", "Shift1D.with_arrays|met_again|5",
    "Adjoint|backward|5", "Adjoint|backward|25"] + [
    f"Shift1D.with_arrays linear|long|{k}" for k in (100, 300, 380, 450)]


@pytest.fixture(scope="module")
def interrupts():
    return run_json(INTERRUPT_CHILD, str(NODES), timeout=100)


@pytest.mark.parametrize("case", INTERRUPTS)
def test_ctrl_c_at_a_poll_stops_the_call_and_keeps_the_state(interrupts, case):
    # Stopped there (the call raised KeyboardInterrupt, a poll or two after the stop), the state
    # as it was, and the calls after it give a fresh instance's values: nothing half read or
    # half built was kept (a first step, the table of a step size met again, the adjoint's
    # backward feet at its first and second step, and the table of integrated feet a first
    # long step builds: polls 100 and 300 fall in its feet, 380 in the reach of its samples,
    # 450 in the step that applies it).
    c = interrupts[case]
    assert c["stopped"] and c["kept"] and c["same_after"], c
    assert c["after_stop"] <= 2, c


# ---- the integrated feet of a long step under the linear boundary -----------------------------
#
# Beside a drift that varies, a long step integrates each foot of time T in ceil(T L / reach)
# Runge-Kutta substeps (L the drift's slope bound; T = tau and FOOT_SUBSTEP_REACH for
# DriftReaction1D, 2 tau and SHIFT_FOOT_SUBSTEP_REACH for Shift1D's drift sample): the feet
# pass polls once per stride of substeps, not of nodes.  Both compute the integrated feet of a step size once: the first call
# keeps them in a table, which a second call applies.

LONG_CHILD = r"""
import json
import os
import sys

os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

import numpy as np

import quorvane as qv
from polls import polls_during

n = int(sys.argv[1])
x = np.linspace(0.0, 1.0, n)
b = -((x - 0.5) ** 3)  # slope bound 0.75; the feet converge on 0.5 too slowly to stop early
tau = 5.0 / 0.75        # tau L = 5
out = {}
for name, make in [("drift", lambda: qv.DriftReaction1D.with_arrays(0.0, 1.0, n, b, np.zeros(n), 0.0,
                                                                     np.cos(3.0 * x), boundary="linear")),
                   ("shift", lambda: qv.Shift1D.with_arrays(0.0, 1.0, n, np.zeros(n), b, np.zeros(n), 0.0,
                                                            np.cos(3.0 * x), boundary="linear"))]:
    s = make()
    counts, _ = polls_during(lambda: s.evolve(tau, 1))
    out[name] = counts._asdict()
    counts, _ = polls_during(lambda: s.evolve(tau, 1))
    out[name + " again"] = counts._asdict()
print(json.dumps(out))
"""

LONG_NODES = 4 * WORK_UNITS_PER_POLL + 1


@pytest.fixture(scope="module")
def long_counts():
    return run_json(LONG_CHILD, str(LONG_NODES), timeout=100)


@pytest.mark.parametrize("cls, foot_time, reach", [("drift", 1, FOOT_SUBSTEP_REACH), ("shift", 2, SHIFT_FOOT_SUBSTEP_REACH)])
def test_integrated_feet_poll_per_stride_of_substeps(long_counts, cls, foot_time, reach):
    # One step of a new drift and step size: the drift's read and analysis (a few passes of four
    # strides each) and the feet, whose time is tau for DriftReaction1D and 2 tau for Shift1D
    # (its drift sample moves over 2 tau), tau L = 5.  Each stride of substeps polls once, so
    # the feet alone poll substeps * nodes / WORK_UNITS_PER_POLL times; polled per stride of
    # nodes they would poll four times, and per two strides of substeps half as often.
    substeps = math.ceil(foot_time * 5.0 / reach - 1e-9)
    c = long_counts[cls]
    assert c["held"] == 0
    assert c["released"] >= substeps * (LONG_NODES - 1) // WORK_UNITS_PER_POLL - 8, c


def test_shift_integrated_feet_are_computed_once_for_a_step_size(long_counts):
    # The second one-step call at the step size applies the table its first call kept: the
    # state's septic rows (three buffers and their values), the table applied and the values
    # checked, six passes of four strides, beside the step loop's few polls; computing the
    # feet again would poll once per stride of substeps (400 times).
    c = long_counts["shift again"]
    assert c["held"] == 0
    assert c["released"] <= 6 * (LONG_NODES - 1) // WORK_UNITS_PER_POLL + 8, c
