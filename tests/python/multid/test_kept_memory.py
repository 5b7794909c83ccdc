"""Memory the grid heat classes keep between calls: one store for the whole process, capped,
read through its own counters (`_quorvane_kept_memory_hooks`) and malloc's count of the bytes
in use; no timing."""
import os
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
