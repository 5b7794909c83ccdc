"""Memory the grid heat classes keep between calls: one store for the whole process, capped,
read through its own counters (`_quorvane_kept_memory_hooks`), the count of tap tables built and
malloc's count of the bytes in use; no timing."""
import gc
import hashlib
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from quorvane import Heat2D, Heat2DVarA, Heat3D, Heat3DVarA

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


@pytest.mark.timeout(600)
def test_ten_idle_heat2d_instances_at_2048_keep_what_the_docstring_states(store):
    # The stated default cap, and the figures the docstring gives for it.
    assert store.cap == min(256 * MIB, PHYSICAL // 16)
    doc = " ".join(Heat2D.__doc__.split())
    assert "keeps at most 256 MiB (at most 1/16 of the physical memory)" in doc
    assert "keep 256 MiB together, where one alone keeps 128 MiB." in doc
    if store.cap < 256 * MIB:
        pytest.skip("the docstring's figures are those of the 256 MiB cap")
    n = 2048
    array = n * n * 8
    u0 = np.random.default_rng(0).uniform(size=n * n)
    tau = (1.0 / (n - 1)) ** 2
    in_use = hooks.malloc_in_use()
    instances = []
    for k in range(10):
        instances.append(Heat2D(0, 1, n, 0, 1, n))
        instances[-1].evolve(u0, tau, 3)  # the result dropped at once
        kept = store.counters()["kept_bytes"]
        assert kept <= 256 * MIB
        if k == 0:
            assert kept == 4 * array == 128 * MIB
    assert kept == 256 * MIB
    # All ten alive and idle: beyond the store's cap the process holds no more than a few MiB
    # (the instances' objects, the worker threads' line buffers); an instance that kept its own
    # arrays would add 128 MiB each.
    assert hooks.malloc_in_use() - in_use <= store.cap + 16 * MIB
    # The cap keeps what the instance used last needs: its next call takes every block it uses.
    before = store.counters()
    instances[-1].evolve(u0, tau, 1)
    after = store.counters()
    assert after["missed"] == before["missed"] and after["taken"] > before["taken"]


LOOPS = {
    "Heat2D.evolve": (lambda: Heat2D(0, 1, 256, 0, 1, 200), 256 * 200, "evolve"),
    "Heat2D.evolve_into": (lambda: Heat2D(0, 1, 256, 0, 1, 200), 256 * 200, "evolve_into"),
    "Heat3D.evolve": (lambda: Heat3D(0, 1, 40, 0, 1, 36, 0, 1, 32), 40 * 36 * 32, "evolve"),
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
    # from the store, so it neither allocates nor first-touches them.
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
    assert after["missed"] == before["missed"]
    assert after["taken"] - before["taken"] >= 4 * (2 if method == "evolve" else 1)
    assert after["kept_bytes"] <= store.cap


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


@pytest.mark.timeout(600)
def test_ten_idle_with_grid_arrays_instances_at_1024_keep_at_most_the_cap_together(store):
    if store.cap < 256 * MIB:
        pytest.skip("with a smaller cap a step size's tables at 1024^2 are not kept")
    doc = " ".join(Heat2DVarA.with_grid_arrays.__doc__.split())
    assert "ten idle instances share the cap instead of each holding its tables" in doc
    n = 1024
    a_x, a_y = grid_coefficients(n, n)
    u0 = np.random.default_rng(5).uniform(size=n * n)
    tau = (1.0 / (n - 1)) ** 2
    samples = 2 * n * n * 8  # the coefficient samples an instance holds itself
    in_use = hooks.malloc_in_use()
    instances = []
    for _ in range(10):
        instances.append(Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a_x, a_y))
        instances[-1].evolve(u0, tau, 1)  # the result dropped at once
        assert store.counters()["kept_bytes"] <= store.cap
    # All ten alive and idle: beyond their samples the process holds the store's cap and a few MiB;
    # an instance that kept its own tables would add about 120 MiB each.
    assert hooks.malloc_in_use() - in_use <= store.cap + 10 * (samples + MIB) + 16 * MIB
    # The instance used last finds its tables in the store.
    built = store.tables_built()
    instances[-1].evolve(u0, tau, 1)
    assert store.tables_built() == built
    # Dropped, the instances take their tables out of the store: what stays is grid arrays.
    del instances
    gc.collect()
    assert store.counters()["kept_bytes"] <= 4 * n * n * 8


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
from quorvane import Heat2D, Heat2DVarA, Heat3D, Heat3DVarA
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
