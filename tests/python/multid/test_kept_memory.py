"""Memory the grid heat classes keep between calls: one store for the whole process, capped at an
eighth of the memory the process may use, whose values belong to the instances that kept them;
read through its own counters (`_quorvane_kept_memory_hooks`), the count of tap tables built,
malloc's count of the bytes in use and the resident set; no timing.  Children forked while threads
use the store complete their calls."""
import gc
import hashlib
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from quorvane import DriftReaction1D, Heat2D, Heat2DVarA, Heat3D, Heat3DVarA, Shift1D
from forks import calls_agree, fork_and_wait, fork_calls
from sanitizers import UNDER_ASAN

hooks = pytest.importorskip("_quorvane_kept_memory_hooks")

MIB = 1 << 20
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


class Store:
    """The module's store, reached through the handler of one of its result arrays."""

    def __init__(self):
        self.probe = Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)
        self.cap = self.counters()["cap_bytes"]

    def counters(self):
        return hooks.store_counters(self.probe)

    def set_cap(self, cap):
        hooks.set_store_cap(self.probe, cap)

    def tables_built(self):
        return hooks.tap_tables_built(self.probe)

    def empty(self):
        cap = self.counters()["cap_bytes"]
        self.set_cap(0)
        self.set_cap(cap)


@pytest.fixture
def store():
    """The store, emptied, its cap restored afterwards."""
    s = Store()
    s.empty()
    yield s
    s.set_cap(s.cap)


CAP_CHILD = r"""
import json, resource, sys
resource.setrlimit(getattr(resource, sys.argv[1]), (int(sys.argv[2]), resource.RLIM_INFINITY))
import numpy as np
import quorvane as q
import _quorvane_kept_memory_hooks as hooks
print(hooks.store_counters(q.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1))["cap_bytes"])
"""


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space cap cannot hold the sanitizer's shadow memory")
@pytest.mark.parametrize("limit", ["RLIMIT_DATA", "RLIMIT_AS"])
def test_the_cap_is_an_eighth_of_the_memory_the_process_may_use(store, limit):
    # In this process the limit is the machine's memory or a lower cgroup or resource limit; a
    # child under a resource limit of half of it gets an eighth of that limit as its cap.
    doc = " ".join(Heat2D.__doc__.split())
    assert "The store keeps at most an eighth of the memory the process may use" in doc
    own = 8 * store.cap
    assert own <= PHYSICAL
    half = own // 2
    r = subprocess.run([sys.executable, "-c", CAP_CHILD, limit, str(half)], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == half // 8


def test_instances_of_one_grid_share_their_arrays_and_the_last_ones_end_returns_them(store):
    # Ten Heat2D instances at 1024^2, each used in turn for a three-step call whose result is
    # dropped: the first leaves four arrays of the grid's size in the store (the steps' two work
    # arrays, the evolve's last step into the result, and the dropped result's memory), and each
    # later one takes those instead of making its own, so that all ten keep four arrays together
    # while they live.  Deleting them returns all of it: the store is empty and malloc's count
    # back where it was.
    doc = " ".join(Heat2D.__doc__.split())
    assert ("ten ``Heat2D`` instances at 1024 x 1024, each used for a three-step call in turn, keep "
            "32 MiB there together, as one alone does") in doc
    n = 1024
    array = n * n * 8
    u0 = np.random.default_rng(0).uniform(size=n * n)
    tau = (1.0 / (n - 1)) ** 2
    gc.collect()
    in_use = hooks.malloc_in_use()
    instances = []
    for _ in range(10):
        instances.append(Heat2D(0, 1, n, 0, 1, n))
        instances[-1].evolve(u0, tau, 3)
        assert store.counters()["kept_bytes"] == 4 * array
    assert hooks.malloc_in_use() - in_use <= 4 * array + 16 * MIB
    before = store.counters()
    instances[0].evolve(u0, tau, 1)
    after = store.counters()
    assert after["missed"] == before["missed"] and after["taken"] > before["taken"]
    del instances[1:]
    gc.collect()
    assert store.counters()["kept_bytes"] == 4 * array  # the first may still take them
    del instances
    gc.collect()
    c = store.counters()
    assert c["kept_bytes"] == 0 and c["kept_entries"] == 0
    assert hooks.malloc_in_use() - in_use <= 2 * MIB


# A fresh process: every grid class in a create-use-delete loop, with and without another live
# instance on the same grid.  After each cycle, the store's counters, malloc's count of the bytes
# in use and the resident set (after malloc_trim), against the cycle before and the start.
LOOP_CHILD = r"""
import ctypes, gc, json, sys
import numpy as np
import quorvane as q
import _quorvane_kept_memory_hooks as hooks

libc = ctypes.CDLL(None)
probe = q.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)
n2, n3 = 512, 96  # 3-D planes of 96^2 values: kept in the store as the sweeps' buffers
x = np.linspace(0.0, 1.0, n2)
a = (1.0 + x[None, :] * x[:, None]).ravel()
lin3 = np.linspace(1.0, 2.0, n3)
makers = {
    "Heat2D": (lambda: q.Heat2D(0, 1, n2, 0, 1, n2), n2 * n2),
    "Heat3D": (lambda: q.Heat3D(0, 1, n3, 0, 1, n3, 0, 1, n3), n3 ** 3),
    "Heat2DVarA": (lambda: q.Heat2DVarA(0, 1, n2, 0, 1, n2, np.linspace(1, 2, n2), np.linspace(2, 1, n2)), n2 * n2),
    "with_grid_arrays": (lambda: q.Heat2DVarA.with_grid_arrays(0, 1, n2, 0, 1, n2, a, a), n2 * n2),
    "Heat3DVarA": (lambda: q.Heat3DVarA(0, 1, n3, 0, 1, n3, 0, 1, n3, lin3, lin3, lin3), n3 ** 3),
}

def resident():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def use(h, size, tau):
    u = np.random.default_rng(1).uniform(size=size)
    u = h.evolve(u, tau, 3)
    u = h.evolve(u, tau, 1)
    if hasattr(h, "evolve_into"):
        h.evolve_into(u, tau, 2)
    return u

name, sibling = sys.argv[1], sys.argv[2] == "1"
make, size = makers[name]
tau = 4.0 / size ** (2.0 / (3 if "3D" in name else 2))  # (2 h)^2
other = make() if sibling else None
if other is not None:
    use(other, size, tau)
for _ in range(2):
    use(make(), size, tau)  # threads started, first-use memory made
start = (hooks.malloc_in_use(), resident())
rows = []
for cycle in range(4):
    h = make()
    use(h, size, tau)
    del h
    c = hooks.store_counters(probe)
    rows.append({"kept": c["kept_bytes"], "entries": c["kept_entries"], "owners": c["owners"],
                 "in_use": hooks.malloc_in_use() - start[0], "resident": resident() - start[1]})
del other
gc.collect()
c = hooks.store_counters(probe)
end = {"kept": c["kept_bytes"], "owners": c["owners"], "in_use": hooks.malloc_in_use() - start[0],
       "resident": resident() - start[1]}
print(json.dumps({"rows": rows, "end": end, "array": size * 8}))
"""


@pytest.mark.parametrize("sibling", [False, True], ids=["alone", "beside-a-live-instance"])
@pytest.mark.parametrize("name", ["Heat2D", "Heat3D", "Heat2DVarA", "with_grid_arrays", "Heat3DVarA"])
def test_a_create_use_delete_loop_leaves_the_store_and_the_process_flat(name, sibling):
    # Alone, a deleted instance leaves nothing in the store.  Beside a live instance on the same
    # grid, what the deleted one kept stays (the live one may take it) but the next new instance
    # takes it instead of making its own, so the store does not grow from cycle to cycle.  Either
    # way malloc's count and the resident set stay flat, and once every instance is gone the
    # process holds at most a few grid arrays more than at the start.
    r = subprocess.run([sys.executable, "-c", LOOP_CHILD, name, "1" if sibling else "0"], capture_output=True,
                       text=True, timeout=100)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    rows, array = out["rows"], out["array"]
    for row in rows:
        assert row["owners"] == rows[0]["owners"] and (row["owners"] > 0) == sibling
        if not sibling:
            assert row["kept"] == 0 and row["entries"] == 0
        # Beside a live instance the store holds its arrays, and a 3-D step's plane buffers, one
        # per thread that joined its sweeps (more of them where more threads joined): far below
        # one array kept per cycle.
        assert abs(row["kept"] - rows[0]["kept"]) <= array // 4, rows
    assert out["end"]["kept"] == 0 and out["end"]["owners"] == 0, out
    if UNDER_ASAN:
        return  # the sanitizer's allocator holds freed memory in quarantine and counts none in malloc's
    for row in rows:
        # A few worker threads' line buffers and malloc's own rounding, far below one array
        # kept per cycle.
        assert abs(row["in_use"] - rows[0]["in_use"]) <= array // 4, rows
        assert row["resident"] - rows[0]["resident"] <= array // 2, rows
    assert out["end"]["in_use"] <= 3 * array and out["end"]["resident"] <= 3 * array, out


LOOPS = {
    "Heat2D.evolve": (lambda: Heat2D(0, 1, 256, 0, 1, 200), 256 * 200, "evolve"),
    "Heat2D.evolve_into": (lambda: Heat2D(0, 1, 256, 0, 1, 200), 256 * 200, "evolve_into"),
    "Heat3D.evolve": (lambda: Heat3D(0, 1, 40, 0, 1, 36, 0, 1, 32), 40 * 36 * 32, "evolve"),
    # Planes of 96^2 values: the 3-D sweeps' buffers go to the store too.
    "Heat3D.evolve, planes": (lambda: Heat3D(0, 1, 96, 0, 1, 96, 0, 1, 12), 96 * 96 * 12, "evolve"),
    "Heat2DVarA": (lambda: Heat2DVarA(0, 1, 256, 0, 1, 200, np.linspace(1, 2, 256), np.linspace(2, 1, 200)),
                   256 * 200, "evolve"),
    "with_grid_arrays": (lambda: Heat2DVarA.with_grid_arrays(
        0, 1, 256, 0, 1, 200, np.random.default_rng(1).uniform(0.5, 2, (256, 200)),
        np.random.default_rng(2).uniform(0.5, 2, (256, 200))), 256 * 200, "evolve"),
    "Heat3DVarA": (lambda: Heat3DVarA(0, 1, 40, 0, 1, 36, 0, 1, 32, np.linspace(1, 2, 40), np.linspace(2, 1, 36),
                                      np.linspace(1, 3, 32)), 40 * 36 * 32, "evolve"),
}


@pytest.mark.parametrize("name", list(LOOPS))
def test_a_one_step_loop_takes_every_block_from_the_store(store, name):
    # u = h.evolve(u, tau, 1), or evolve_into on one buffer: once the first calls have made
    # them, every call takes its work arrays and its result's memory (all of 64 KiB or more)
    # from the store, so it neither allocates nor first-touches them; and everything a call
    # gives back is kept for its instance (none released as nobody's).
    make, size, method = LOOPS[name]
    h = make()
    u = np.random.default_rng(0).uniform(size=size)
    tau = 1e-6

    def step(u):
        if method == "evolve":
            return h.evolve(u, tau, 1)
        h.evolve_into(u, tau, 1)
        return u

    for _ in range(2):
        u = step(u)
    before = store.counters()
    for _ in range(4):
        u = step(u)
    after = store.counters()
    if "planes" not in name:  # a 3-D step takes a plane buffer per thread that joins its sweeps
        assert after["missed"] == before["missed"]
    assert after["unowned"] == before["unowned"]
    assert after["taken"] - before["taken"] >= 4 * (2 if method == "evolve" else 1)
    assert after["kept_bytes"] <= store.cap


def test_the_chunk_buffers_of_a_streamed_call_are_kept_for_its_instance(store):
    # A cap below the columns' table: the columns' taps are built chunk by chunk on the worker
    # threads into chunk buffers, which the workers keep in the store for the instance whose call
    # it is (none released as nobody's); the instance's end releases them.
    nx, ny = 400, 300
    store.set_cap(16 * MIB)
    h = per_line(nx, ny)
    u = np.random.default_rng(14).uniform(size=nx * ny)
    tau = (3.0 / (nx - 1)) ** 2
    before = store.counters()
    for _ in range(3):
        h.evolve(u, tau, 2)
    after = store.counters()
    assert after["unowned"] == before["unowned"]
    assert after["kept_entries"] > 0
    del h
    gc.collect()
    assert store.counters()["kept_bytes"] == 0


def test_beyond_the_cap_the_least_recently_kept_blocks_give_way(store):
    # A cap of five 512 KiB arrays: the four of one instance's three-step call fit, the eight of
    # two instances on grids of different sizes do not.  The instance used last keeps its
    # blocks; the other's are released and its next call allocates again.
    a, b = Heat2D(0, 1, 256, 0, 1, 256), Heat2D(0, 1, 200, 0, 1, 256)
    ua, ub = np.random.default_rng(3).uniform(size=256 * 256), np.random.default_rng(4).uniform(size=200 * 256)
    want_a, want_b = a.evolve(ua, 1e-5, 3), b.evolve(ub, 1e-5, 3)
    del want_a, want_b
    store.empty()
    store.set_cap(5 * 256 * 256 * 8)
    a.evolve(ua, 1e-5, 3)
    b.evolve(ub, 1e-5, 3)
    c = store.counters()
    assert c["kept_bytes"] <= 5 * 256 * 256 * 8 and c["released"] > 0
    before = store.counters()
    got_b = b.evolve(ub, 1e-5, 3)
    assert store.counters()["missed"] == before["missed"]
    before = store.counters()
    got_a = a.evolve(ua, 1e-5, 3)
    assert store.counters()["missed"] > before["missed"]
    # Released or taken back, the blocks give the values of fresh instances.
    np.testing.assert_array_equal(got_a, Heat2D(0, 1, 256, 0, 1, 256).evolve(ua, 1e-5, 3))
    np.testing.assert_array_equal(got_b, Heat2D(0, 1, 200, 0, 1, 256).evolve(ub, 1e-5, 3))


def test_threads_stepping_instances_of_one_grid_never_share_a_block(store):
    # Four threads, each a one-step loop on an instance of its own on the same grid, so that
    # they take and keep blocks of one size in one store; the cap holds fewer blocks than they
    # use, so blocks are released meanwhile too.  Every frame is the state after as many steps
    # of one call, bit for bit, and no two frames share memory: no block went to two users.
    n, frames, workers = 128, 6, 4
    store.set_cap(3 * n * n * 8)
    starts = [np.random.default_rng(10 + k).uniform(size=n * n) for k in range(workers)]
    results, errors = [None] * workers, []
    barrier = threading.Barrier(workers)

    def run(k):
        try:
            h = Heat2D(0, 1, n, 0, 1, n)
            barrier.wait()
            u, kept = starts[k], []
            for frame in range(1, frames + 1):
                u = h.evolve(u, 2e-5, 1)
                kept.append(u)
                if frame % 2 == 0:
                    kept.append(h.evolve(u, 2e-5, 3))  # a three-step call between frames
            results[k] = kept
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    h = Heat2D(0, 1, n, 0, 1, n)
    for k in range(workers):
        frame = 0
        for idx, got in enumerate(results[k]):
            if idx % 3 == 2:  # the three-step call after frames 2, 4, 6
                want = h.evolve(starts[k], 2e-5, frame + 3)
            else:
                frame += 1
                want = h.evolve(starts[k], 2e-5, frame)
            np.testing.assert_array_equal(got, want)
    every = [a for r in results for a in r]
    for i, a in enumerate(every):
        for b in every[i + 1:]:
            assert not np.shares_memory(a, b)


def grid_coefficients(nx, ny):
    """a_x, a_y of with_grid_arrays on [0, 1]^2, flat with x fastest: smooth, varying along both axes."""
    x, y = np.linspace(0.0, 1.0, nx), np.linspace(0.0, 1.0, ny)
    a = ((1.0 + 0.5 * np.sin(6.0 * x[None, :])) * (1.0 + 0.25 * np.cos(5.0 * y[:, None]))).ravel()
    return a, 2.0 - a / 2.0


def per_line(nx, ny):
    return Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, 0.0, 1.0, ny, *grid_coefficients(nx, ny))


def test_ten_idle_with_grid_arrays_instances_keep_at_most_the_cap_together(store):
    # A cap of 64 MiB, two step sizes' tables of one instance at 512^2 (about 31 MiB each at
    # tau = h^2) beside its arrays: ten instances, each used once, keep at most the cap together,
    # the instance used last finds its tables, and once they are all deleted the store is empty.
    doc = " ".join(Heat2DVarA.with_grid_arrays.__doc__.split())
    assert "ten idle instances share the cap instead of each holding its tables" in doc
    n = 512
    store.set_cap(64 * MIB)
    a_x, a_y = grid_coefficients(n, n)
    u0 = np.random.default_rng(5).uniform(size=n * n)
    tau = (1.0 / (n - 1)) ** 2
    samples = 2 * n * n * 8  # the coefficient samples an instance holds itself
    gc.collect()
    in_use = hooks.malloc_in_use()
    instances = []
    for _ in range(10):
        instances.append(Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a_x, a_y))
        instances[-1].evolve(u0, tau, 1)  # the result dropped at once
        assert store.counters()["kept_bytes"] <= 64 * MIB
    # All ten alive and idle: beyond their samples the process holds the store's cap and a few MiB;
    # an instance that kept its own tables would add about 30 MiB each.
    assert hooks.malloc_in_use() - in_use <= 64 * MIB + 10 * (samples + MIB) + 16 * MIB
    built = store.tables_built()
    instances[-1].evolve(u0, tau, 1)
    assert store.tables_built() == built
    del instances
    gc.collect()
    assert store.counters()["kept_bytes"] == 0


@pytest.mark.parametrize("cap_mib, builds_per_call", [(None, 0), (48, 2)], ids=["both-kept", "one-fits"])
def test_alternating_two_step_sizes_builds_no_tables_while_the_cap_holds_both(store, cap_mib, builds_per_call):
    # 512^2: a step size's tables take about 32 MiB (tau = h^2) and 28 MiB (h^2 / 2), the call's
    # arrays 2 MiB each.  Under the default cap both step sizes stay kept; under 48 MiB one does
    # beside the arrays, so the least recently used gives way and every call builds its row and
    # column tables again.  Either way the values are those of calls of one step size.
    n = 512
    if cap_mib is not None:
        store.set_cap(cap_mib * MIB)
    h = per_line(n, n)
    taus = [(1.0 / (n - 1)) ** 2, 0.5 * (1.0 / (n - 1)) ** 2]
    u = np.random.default_rng(6).uniform(size=n * n)
    frames = []
    for k in range(8):
        before_built, before = store.tables_built(), store.counters()
        u = h.evolve(u, taus[k % 2], 1)
        frames.append(u.copy())  # u's own memory goes back to the store when the next call drops it
        if k >= 2:
            assert store.tables_built() - before_built == builds_per_call
            if builds_per_call == 0:
                assert store.counters()["missed"] == before["missed"]
    store.set_cap(store.cap)
    ref = per_line(n, n)
    u = np.random.default_rng(6).uniform(size=n * n)
    for k, got in enumerate(frames):
        u = ref.evolve(u, taus[k % 2], 1)
        np.testing.assert_array_equal(got, u)


def test_a_call_steps_with_the_tables_it_prepared_whatever_the_store_releases(store):
    # The same steps with tables kept, streamed chunk by chunk (a cap of 0), and with another
    # thread emptying the store over and over while calls run: the same bits.
    nx, ny = 300, 260
    u0 = np.random.default_rng(7).uniform(size=nx * ny)
    tau = (3.0 / (nx - 1)) ** 2
    h = per_line(nx, ny)
    want = h.evolve(u0, tau, 6)
    store.set_cap(0)
    streamed = per_line(nx, ny).evolve(u0, tau, 6)
    store.set_cap(store.cap)
    np.testing.assert_array_equal(streamed, want)
    stop = threading.Event()

    def squeeze():
        while not stop.is_set():
            store.set_cap(0)
            store.set_cap(store.cap)

    t = threading.Thread(target=squeeze)
    t.start()
    try:
        got = [h.evolve(u0, tau, 6) for _ in range(3)] + [per_line(nx, ny).evolve(u0, tau, 6)]
    finally:
        stop.set()
        t.join()
    for g in got:
        np.testing.assert_array_equal(g, want)


THREADS_CHILD = r"""
import hashlib, json, os, sys
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]))
import numpy as np
import quorvane as q
import _quorvane_kept_memory_hooks as hooks

nx, ny = 260, 96
x, y = np.linspace(0.0, 1.0, nx), np.linspace(0.0, 1.0, ny)
a = ((1.0 + 0.5 * np.sin(6.0 * x[None, :])) * (1.0 + 0.25 * np.cos(5.0 * y[:, None]))).ravel()
u0 = np.random.default_rng(8).uniform(size=nx * ny)
tau = (4.0 / (nx - 1)) ** 2
out = {}
h = q.Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, 0.0, 1.0, ny, a, 2.0 - a / 2.0, boundary="zero")
out["kept"] = h.evolve(u0, tau, 3)
cap = hooks.set_store_cap(out["kept"], 0)
out["streamed"] = q.Heat2DVarA.with_grid_arrays(0.0, 1.0, nx, 0.0, 1.0, ny, a, 2.0 - a / 2.0,
                                                boundary="zero").evolve(u0, tau, 3)
hooks.set_store_cap(out["kept"], cap)
# Planes of 96 x 96 values: buffers of the sweeps taken from the store.
v0 = np.random.default_rng(9).uniform(size=96 * 96 * 12)
out["heat3d"] = q.Heat3D(0.0, 1.0, 96, 0.0, 1.0, 96, 0.0, 1.0, 12, boundary="zero").evolve(v0, 1e-4, 3)
print(json.dumps({k: hashlib.sha256(v.tobytes()).hexdigest() for k, v in out.items()}))
"""


def test_thread_counts_give_the_same_bits_on_every_route():
    cpus = len(os.sched_getaffinity(0))
    counts = [k for k in (1, 2, 8) if k <= cpus]
    if len(counts) < 2:
        pytest.skip("needs two CPUs")
    runs = []
    for k in counts:
        r = subprocess.run([sys.executable, "-c", THREADS_CHILD, str(k)], capture_output=True, text=True,
                           timeout=100)
        assert r.returncode == 0, r.stderr
        runs.append(json.loads(r.stdout))
    assert all(run == runs[0] for run in runs[1:])
    assert runs[0]["kept"] == runs[0]["streamed"]


WORKER_POOLS_CHILD = r"""
import gc, json
import numpy as np
from quorvane import DriftReaction1D, Heat2D, Heat2DVarA, Heat3D, Heat3DVarA, Shift1D
import _quorvane_kept_memory_hooks as hooks

probe = Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)
cap = hooks.store_counters(probe)["cap_bytes"]
in_use = hooks.malloc_in_use()
rng = np.random.default_rng(10)
Heat3D(0, 1, 100, 0, 1, 100, 0, 1, 100).evolve(rng.uniform(size=100 ** 3), 1e-4, 3)
# Planes of 320 x 320 values (800 KiB each), and formed ghost rows (zero boundary).
Heat3D(0, 1, 320, 0, 1, 320, 0, 1, 8, boundary="zero").evolve(rng.uniform(size=320 * 320 * 8), 1e-3, 2)
a = np.linspace(1.0, 2.0, 320)
Heat3DVarA(0, 1, 320, 0, 1, 320, 0, 1, 8, a, a, a[:8]).evolve(rng.uniform(size=320 * 320 * 8), 1e-3, 2)
# Taps built chunk by chunk: the store's cap below any table.
x, y = np.linspace(0.0, 1.0, 400), np.linspace(0.0, 1.0, 300)
c = ((1.0 + 0.5 * np.sin(6.0 * x[None, :])) * (1.0 + 0.25 * np.cos(5.0 * y[:, None]))).ravel()
hooks.set_store_cap(probe, 1 << 20)
Heat2DVarA.with_grid_arrays(0, 1, 400, 0, 1, 300, c, 2.0 - c / 2.0).evolve(rng.uniform(size=400 * 300), 1e-5, 2)
hooks.set_store_cap(probe, 0)
del a, x, y, c
gc.collect()
print(json.dumps({"growth": hooks.malloc_in_use() - in_use}))
"""


def test_worker_threads_keep_at_most_their_line_pools_once_every_instance_is_dropped():
    # Sweeps whose buffers are large (planes of a 3-D step, formed ghost rows, chunks of taps built
    # chunk by chunk) take them from the store and give them back there; a thread keeps only its
    # own pool of small line buffers.  In a fresh process, with every instance dropped and the
    # store emptied, malloc's count is back where it was but for those pools (in the process's
    # threads: the worker pool's and the calling one).
    doc = " ".join(Heat2D.__doc__.split())
    assert "at most 0.25 MiB of line buffers of its own" in doc
    r = subprocess.run([sys.executable, "-c", WORKER_POOLS_CHILD], capture_output=True, text=True, timeout=100)
    assert r.returncode == 0, r.stderr
    threads = len(os.sched_getaffinity(0))
    assert json.loads(r.stdout)["growth"] <= threads * (256 << 10) + 2 * MIB


# ---- fork --------------------------------------------------------------------------------------
# A child forked while a thread holds the store's lock: tests/python/module/test_fork_locks.py.

@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator takes no lock across a fork: its children can "
                                       "hang inside it")
def test_children_forked_while_threads_compute_with_the_grid_classes_complete_their_calls(store):
    # Four threads step the instances (taking and keeping arrays, result memory and tables in the
    # store all the time, and the worker pool's threads) while the main thread forks; every child
    # makes the calls on the same instances, with the values of calls before the fork, within the
    # timeout.  bench/fork_stress.py runs the same for thousands of forks.
    calls = fork_calls()
    stop, errors = threading.Event(), []

    def work(k):
        try:
            i = k
            while not stop.is_set():
                call, values = calls[i % len(calls)]
                if not np.array_equal(call(), values):
                    errors.append("a thread got other values")
                i += 1
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    try:
        codes = [fork_and_wait(lambda: calls_agree(calls)) for _ in range(20)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert codes == [0] * 20


def drift_fork_case():
    """Shift1D.with_arrays with a varying drift and a small diffusion at 2 * 10^4 nodes, shared by
    the threads through evolve_batched (which leaves it unchanged), with three step sizes that
    take turns (two are kept at a time, so the third's table is built in the threads), and a
    DriftReaction1D.with_arrays with the same drift; each with a start and its values at every
    step size, computed before any thread starts."""
    n = 20001
    x = np.linspace(0.0, 1.0, n)
    b = 0.5 * np.sin(3.0 * np.pi * x + 0.3)
    shift = Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, np.zeros(n), 0.0, np.cos(x))
    cols = np.stack([np.cos(3.0 * x), x * x], axis=1)
    taus = [0.3 / (n - 1), 0.7 / (n - 1), 1.1 / (n - 1)]
    batched = [shift.evolve_batched(tau, cols, 1) for tau in taus]

    def drift():
        return DriftReaction1D.with_arrays(0.0, 1.0, n, b, np.zeros(n), 0.0, np.cos(3.0 * x))

    d = drift()
    drifted = []
    for tau in taus:
        e = drift()
        e.evolve(tau, 1)
        drifted.append(e.values())
    return shift, cols, taus, batched, drift, d, drifted


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator takes no lock across a fork: its children can "
                                       "hang inside it")
def test_children_forked_while_threads_step_a_drift_class_at_alternating_step_sizes_complete_their_calls(store):
    # Four threads step one Shift1D through evolve_batched at three step sizes in turn and each its
    # own DriftReaction1D at the same sizes (building feet, reading the drift, keeping both in the
    # store all the time) while the main thread forks; every child steps the shared Shift1D and a
    # DriftReaction1D made before the threads started at each step size, with the values the
    # parent computed, within the timeout.  bench/fork_stress.py runs the same for thousands of
    # forks.
    shift, cols, taus, batched, drift, d, drifted = drift_fork_case()
    stop, errors = threading.Event(), []

    def work(k):
        try:
            own, i = drift(), k
            while not stop.is_set():
                tau = taus[i % 3]
                if not np.array_equal(shift.evolve_batched(tau, cols, 1), batched[i % 3]):
                    errors.append("a thread got other values")
                own.evolve(tau, 1)
                i += 1
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(repr(exc))

    def child():
        ok = True
        for k, tau in enumerate(taus):
            ok &= np.array_equal(shift.evolve_batched(tau, cols, 1), batched[k])
            e = drift()
            e.evolve(tau, 1)
            ok &= np.array_equal(e.values(), drifted[k])
        d.evolve(taus[0], 1)
        return ok and np.array_equal(d.values(), drifted[0])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    try:
        codes = [fork_and_wait(child) for _ in range(20)]
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert errors == []
    assert codes == [0] * 20


# ---- tables that could not be built ------------------------------------------------------------

RETRY_CHILD = r"""
import json, os, resource
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})  # no worker threads to start
import numpy as np
import quorvane as q
import _quorvane_kept_memory_hooks as hooks

n = 512
x = np.linspace(0.0, 1.0, n)
a = (1.0 + x[None, :] * x[:, None]).ravel()
u = np.random.default_rng(13).uniform(size=n * n)
tau = (12.0 / (n - 1)) ** 2  # tables of about 45 MiB per sweep
probe = q.Heat2D(0, 1, 4, 0, 1, 4).evolve(np.zeros(16), 1e-3, 1)
want = q.Heat2DVarA.with_grid_arrays(0, 1, n, 0, 1, n, a, a).evolve(u, tau, 2)
h = q.Heat2DVarA.with_grid_arrays(0, 1, n, 0, 1, n, a, a)
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
out = {}
built = hooks.tap_tables_built(probe)
# Room for the grid arrays and the streamed chunks, not for a table.
resource.setrlimit(resource.RLIMIT_AS, (vm + 32 * 2**20, hard))
try:
    out["streamed"] = bool(np.array_equal(h.evolve(u, tau, 2), want))
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
for call in ("again", "kept"):
    before = hooks.tap_tables_built(probe)
    out[call] = bool(np.array_equal(h.evolve(u, tau, 2), want))
    out[call + "_built"] = hooks.tap_tables_built(probe) - before
out["failed_built"] = hooks.tap_tables_built(probe) - built - out["again_built"] - out["kept_built"]
print(json.dumps(out))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space cap cannot hold the sanitizer's shadow memory")
def test_a_step_size_whose_tables_could_not_be_built_builds_them_in_a_later_call():
    # Under an address-space cap the call cannot build its tables: it streams its sweeps, with the
    # values of the kept route.  Once memory is there again the next call of that step size builds
    # both tables (nothing remembered the step size as streamed), and the one after finds them.
    r = subprocess.run([sys.executable, "-c", RETRY_CHILD], capture_output=True, text=True, timeout=100,
                       env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out == {"streamed": True, "failed_built": 0, "again": True, "again_built": 2, "kept": True,
                   "kept_built": 0}, out
