"""When the drift classes build a table of a step size's feet, counted by the polls of the passes
over the nodes (not timed): only where the table is read again while it is kept (step sizes used
in turn build tables only while their rotation fits the kept slots), only where the memory the
machine has available leaves room beside it (the figure faked through the module's test hook;
the values are the same bit for bit either way), and the batched call polls per stride in its
table's build as in every other pass.

The counts are those of the calling thread, so the calls run in a child process held to one
processor (see test_feet_polls.py)."""
import json
import math

import pytest

from ctrl_c import run_json, run_python
from polls import DRIFT_CHILD_PRELUDE, FOOT_SUBSTEP_REACH, WORK_UNITS_PER_POLL

PRELUDE = DRIFT_CHILD_PRELUDE + r"""
import ctypes

from polls import polls_during

fake_available = ctypes.CDLL(qv.__file__).quorvane_fake_available_memory
fake_available.argtypes = [ctypes.c_longlong]
make = {
    "drift": lambda: qv.DriftReaction1D(0.0, 1.0, n, u, b=0.3),
    "drift_arrays": lambda: qv.DriftReaction1D.with_arrays(0.0, 1.0, n, b, z, 0.0, u),
    "shift": lambda: qv.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u),
    "shift_linear": lambda: qv.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, z, 0.0, u, boundary="linear"),
}
# The step of each: under linear a long one, 2 tau L = 2, whose integrated feet are kept from the
# step size's first call.
step = {"drift": tau, "drift_arrays": tau, "shift": tau, "shift_linear": 1.0 / (np.abs(np.diff(b)).max() * (n - 1))}


def polls(call):
    counts, _ = polls_during(call)
    return counts.released
"""

ROTATION_CHILD = PRELUDE + r"""
# Three periods of one-step calls cycling through k step sizes: the polls of each call.
out = {}
for k in (1, 2, 3, 4):
    s = make["drift"]()
    taus = [tau * (1.0 + 0.01 * j) for j in range(k)]
    out[k] = [[polls(lambda: s.evolve(t, 1)) for t in taus] for _ in range(3)]
print(json.dumps(out))
"""

NODES = 2**18 + 1
STRIDES = NODES // WORK_UNITS_PER_POLL
# A one-step call of DriftReaction1D with a constant drift: its feet computed node by node (or a
# kept table applied), then the values made checked, two passes over the nodes; a call that
# builds its table makes one more.
STEP = 2 * STRIDES
BUILDS = 3 * STRIDES


@pytest.fixture(scope="module")
def rotation():
    r = run_python(ROTATION_CHILD, str(NODES), timeout=100)
    assert r.returncode == 0, r.stderr
    return {int(k): v for k, v in json.loads(r.stdout).items()}


@pytest.mark.parametrize("k", [1, 2])
def test_step_sizes_in_turn_that_fit_the_kept_slots_build_their_tables_once(rotation, k):
    # Met first (computed node by node), built at the second period, applied at the third.
    first, second, third = rotation[k]
    assert all(STEP <= c < BUILDS for c in first), rotation[k]
    assert all(c >= BUILDS for c in second[:1]), rotation[k]
    assert all(STEP <= c < BUILDS for c in third), rotation[k]


@pytest.mark.parametrize("k", [3, 4])
def test_step_sizes_in_turn_beyond_the_kept_slots_build_no_table(rotation, k):
    # Each table would be evicted before its next use: every call computes its feet node by node.
    assert all(STEP <= c < BUILDS for period in rotation[k] for c in period), rotation[k]


MEMORY_CHILD = PRELUDE + r"""
# Two instances stepped alike by calls of one step of one step size, the second with the
# machine's available memory faked at a quarter of its table (13 bytes a node and more): the polls
# of its calls, and whether the values agree bit for bit; then, the figure real again, whether
# it builds.
out = {}
for name in ("drift", "drift_arrays", "shift", "shift_linear"):
    real, starved = make[name](), make[name]()
    counts = []
    same = True
    for call in range(3):
        real.evolve(step[name], 1)
        fake_available(n * 13 * 8 // 4)
        try:
            counts.append(polls(lambda: starved.evolve(step[name], 1)))
        finally:
            fake_available(-1)
        same = same and bool(np.array_equal(real.values(), starved.values()))
    built = polls(lambda: starved.evolve(step[name], 1))
    out[name] = {"starved": counts, "same": same, "then": built,
                 "kept": polls(lambda: starved.evolve(step[name], 1))}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def memory():
    return run_json(MEMORY_CHILD, str(NODES), timeout=100)


@pytest.mark.parametrize("name", ["drift", "drift_arrays", "shift", "shift_linear"])
def test_no_table_is_built_where_the_available_memory_leaves_no_room(memory, name):
    # Starved, the calls after the first compute their feet node by node as the first does (a
    # build would add a pass); the values agree bit for bit with those of the instance that
    # builds (for the long step under linear, at its first call); with the real figure the next
    # call builds (one pass more) and the one after finds the table kept (one pass fewer than a
    # call computing its feet for a varying drift or the shift's positions, or as many for a
    # constant drift).
    m = memory[name]
    assert m["same"], m
    first, *later = m["starved"]
    assert all(c <= first for c in later), m
    assert m["then"] >= later[-1] + STRIDES, m
    assert m["kept"] < m["then"] - STRIDES + 2, m


BATCHED_CHILD = PRELUDE + r"""
# Shift1D.with_arrays.evolve_batched of two columns of one step: at a step size met first (the
# table built, as two columns use it) and then at the same step size again (the table kept).
s = make["shift"]()
s.evolve(2.0 * tau, 1)  # the drift read and analysed at the nodes, kept
cols = np.stack([u, u[::-1]], axis=1)
print(json.dumps({"new": polls(lambda: s.evolve_batched(tau, cols, 1)),
                  "kept": polls(lambda: s.evolve_batched(tau, cols, 1))}))
"""


def test_the_batched_call_polls_per_stride_in_its_table_build_and_every_pass():
    c = run_json(BATCHED_CHILD, str(NODES), timeout=100)
    # The columns gathered, checked and the result block zeroed (three passes over 2n values),
    # the two work arrays zeroed, each column copied in, stepped (its state's septic rows: three
    # buffers and their values; the table applied; the values checked: six passes) and copied
    # out, and the result scattered (2n values): 2 * 3 + 2 + 2 * 8 + 2 = 26 passes over n
    # nodes, each polled per stride (a pass may end a stride short), beside the table's build
    # (its feet and the reach of its samples: two passes more).  A pass of 2n values that did
    # not poll would leave the count two strides per pass short.
    passes = 2 * 3 + 2 + 2 * 8 + 2
    assert c["kept"] >= passes * (STRIDES - 1), c
    assert c["new"] - c["kept"] >= 2 * (STRIDES - 1), c


INTEGRATED_CHILD = PRELUDE + r"""
from ctrl_c import default_sigint_handler
from polls import watched_polls

# Under linear beside a curved drift with a rest point (x = 1/2) every foot is integrated, and
# those that reach the cells beside the rest point take Runge-Kutta substeps from there: one step
# of tau L = 3 may take 60 substeps a foot, so its feet are kept from their first call.
b = -0.5 * np.cos(np.pi * x)
c = -0.5 + 0.8 * x
T = 3.0 / (np.abs(np.diff(b)).max() * (n - 1))
integrated = lambda: qv.DriftReaction1D.with_arrays(0.0, 1.0, n, b, c, 1.0, u, boundary="linear")
out = {}
# A new step size: its first call builds the table, the next two apply it.
real = integrated()
out["calls"] = [polls(lambda: real.evolve(T, 1)) for _ in range(3)]
# The available memory faked at a quarter of the table: every call computes its feet node by
# node, with the bits of the table's steps.
starved = integrated()
fake_available(n * 13 * 8 // 4)
try:
    out["starved"] = [polls(lambda: starved.evolve(T, 1)) for _ in range(3)]
finally:
    fake_available(-1)
out["same"] = bool(np.array_equal(real.values(), starved.values()))
# Ctrl-C halfway through the first call's build: the state kept, and the next call builds the
# table anew (nothing half built was kept), the calls after it giving a fresh instance's bits.
stopped, fresh = integrated(), integrated()
out["stop_at"] = out["calls"][0] // 2
with default_sigint_handler(), watched_polls(trip_at=out["stop_at"]) as watch:
    try:
        stopped.evolve(T, 1)
        out["interrupted"] = False
    except KeyboardInterrupt:
        out["interrupted"] = True
out["kept"] = bool(np.array_equal(stopped.values(), u))
out["after_stop"] = [polls(lambda: stopped.evolve(T, 1)) for _ in range(2)]
fresh.evolve(T, 1)
fresh.evolve(T, 1)
out["same_after"] = bool(np.array_equal(stopped.values(), fresh.values()))
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def integrated():
    return run_json(INTEGRATED_CHILD, str(NODES), timeout=100)


def test_dear_integrated_feet_are_kept_from_their_first_call(integrated):
    # The feet pass of the first call polls once per stride of substeps, 60 strides of substeps
    # per stride of nodes; the next calls apply the kept table and check the values (two passes
    # over the nodes, and nothing like the feet again).
    first, *later = integrated["calls"]
    substeps = math.ceil(3.0 / FOOT_SUBSTEP_REACH - 1e-9)
    assert first >= substeps * (STRIDES - 1), integrated
    assert all(c < 4 * STRIDES for c in later), integrated


def test_dear_integrated_feet_without_room_for_their_table_are_computed_each_call_alike(integrated):
    substeps = math.ceil(3.0 / FOOT_SUBSTEP_REACH - 1e-9)
    assert all(c >= substeps * (STRIDES - 1) for c in integrated["starved"]), integrated
    assert integrated["same"], integrated


def test_ctrl_c_while_dear_integrated_feet_are_built_keeps_nothing_half_built(integrated):
    substeps = math.ceil(3.0 / FOOT_SUBSTEP_REACH - 1e-9)
    assert integrated["interrupted"] and integrated["kept"], integrated
    rebuilt, applied = integrated["after_stop"]
    assert rebuilt >= substeps * (STRIDES - 1) and applied < 4 * STRIDES, integrated
    assert integrated["same_after"], integrated
