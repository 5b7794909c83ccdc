"""Forks while other threads compute with the grid and drift classes, and counts the children that hang.

Run: ./scripts/bench.sh fork_stress [--forks N] [--threads T] [--drift-threads D]
                                    [--drift-nodes M] [--calls C] [--timeout S]

T threads (default 4) loop over one-step and three-step `evolve` calls of Heat2D and
Heat2DVarA.with_grid_arrays at 128^2 and of Heat3D at 32^3 (instances shared by all threads, so
that they take and keep memory in the process-wide store of kept memory, its tables and its
result blocks, all the time) and over `GraphKrylov.evolve_batched` calls of four columns (run on
the worker pool, whose threads are started, parked and woken all the time), and D more (default
2) step the 1-D drift classes with a varying drift on M nodes (default 50001) at three
alternating step sizes (drift_case: feet built and kept in the threads), while the main thread
forks N times (default 2000), one child at a time.  Each child makes C calls (default 6) on the
same instances and on a new with_grid_arrays instance, and six of the drift classes, checks their
values against those the parent computed before the threads started, and exits; the parent waits
for it at most S seconds (default 20), then kills it and counts a hang.  Prints the forks, the
hangs, the children that failed otherwise, and the wall time.  Any lock a thread may hold at a
fork (the store's, a cache's, the worker pool's, the binding's registries) shows here as a
hang."""
import argparse
import os
import signal
import sys
import threading
import time
import warnings

import numpy as np

import quorvane as q


class Batched:
    """GraphKrylov.evolve_batched as a state class: evolve(columns, t, steps) is exp(-steps t L)
    of the columns (shape (2000, 4) flattened)."""

    def __init__(self, nodes=2000):
        self.nodes = nodes
        self.k = q.GraphKrylov(q.Laplacian.combinatorial(q.Graph.path(nodes)))

    def evolve(self, u, t, steps):
        return self.k.evolve_batched(steps * t, u.reshape(self.nodes, 4)).ravel()


def instances():
    n, m = 128, 32
    x = np.linspace(0.0, 1.0, n)
    a = (1.0 + x[None, :] * x[:, None]).ravel()
    h = 1.0 / (n - 1)
    return {
        "Heat2D": (q.Heat2D(0, 1, n, 0, 1, n), n * n, h * h),
        "with_grid_arrays": (q.Heat2DVarA.with_grid_arrays(0, 1, n, 0, 1, n, a, a), n * n, h * h),
        "Heat3D": (q.Heat3D(0, 1, m, 0, 1, m, 0, 1, m), m ** 3, (1.0 / (m - 1)) ** 2),
        "GraphKrylov.evolve_batched": (Batched(), 2000 * 4, 2.0),
    }, a


def drift_case(n):
    """The 1-D drift classes with a varying drift on n nodes: Shift1D.with_arrays (a = 1e-3)
    shared by the threads through evolve_batched, which leaves it unchanged, at three step sizes
    taking turns (two are kept at a time: the third's feet are built in the threads), and
    DriftReaction1D.with_arrays, one per thread, at the same sizes (the feet of a size met again
    built and kept, the drift read once).  Returns work(k), the loop body of thread k's i-th call
    (False when a value differs from the parent's), and child(), the calls of a child."""
    x = np.linspace(0.0, 1.0, n)
    b = 0.5 * np.sin(3.0 * np.pi * x + 0.3)
    shift = q.Shift1D.with_arrays(0.0, 1.0, n, np.full(n, 1e-3), b, np.zeros(n), 0.0, np.cos(x))
    cols = np.stack([np.cos(3.0 * x), x * x], axis=1)
    taus = [0.3 / (n - 1), 0.7 / (n - 1), 1.1 / (n - 1)]
    batched = [shift.evolve_batched(tau, cols, 1) for tau in taus]

    def drift():
        return q.DriftReaction1D.with_arrays(0.0, 1.0, n, b, np.zeros(n), 0.0, np.cos(3.0 * x))

    drifted = []
    for tau in taus:
        d = drift()
        d.evolve(tau, 1)
        drifted.append(d.values())
    owned = {}

    def work(k, i):
        own = owned.setdefault(k, drift())
        own.evolve(taus[i % 3], 1)
        return np.array_equal(shift.evolve_batched(taus[i % 3], cols, 1), batched[i % 3])

    def child():
        ok = True
        for j, tau in enumerate(taus):
            d = drift()
            d.evolve(tau, 1)
            ok &= np.array_equal(d.values(), drifted[j]) and np.array_equal(shift.evolve_batched(tau, cols, 1),
                                                                            batched[j])
        return ok

    return work, child


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--forks", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--calls", type=int, default=6)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--drift-threads", type=int, default=2,
                    help="threads stepping the 1-D drift classes besides the grid classes' (drift_case)")
    ap.add_argument("--drift-nodes", type=int, default=50001)
    args = ap.parse_args()
    drift_work, drift_child = drift_case(args.drift_nodes)

    cases, a = instances()
    rng = np.random.default_rng(0)
    starts = {name: rng.uniform(size=size) for name, (_, size, _) in cases.items()}
    want = {name: (h.evolve(starts[name], tau, 1), h.evolve(starts[name], tau, 3))
            for name, (h, _, tau) in cases.items()}
    names = list(cases)

    stop = threading.Event()
    errors = []

    def work(k):
        try:
            i = k
            while not stop.is_set():
                name = names[i % len(names)]
                h, size, tau = cases[name]
                u = h.evolve(starts[name], tau, 1 + 2 * (i % 2))
                if not np.array_equal(u, want[name][i % 2]):
                    errors.append(f"{name}: a thread got other values")
                i += 1
        except BaseException as exc:  # noqa: BLE001 - reported at the end
            errors.append(repr(exc))

    def drift_loop(k):
        try:
            i = k
            while not stop.is_set():
                if not drift_work(k, i):
                    errors.append("a drift thread got other values")
                i += 1
        except BaseException as exc:  # noqa: BLE001 - reported at the end
            errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(k,), daemon=True) for k in range(args.threads)]
    threads += [threading.Thread(target=drift_loop, args=(k,), daemon=True) for k in range(args.drift_threads)]
    for t in threads:
        t.start()
    hangs = failed = 0
    t0 = time.perf_counter()
    try:
        for f in range(args.forks):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork of a threaded process
                pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    ok = True
                    for c in range(args.calls):
                        name = names[c % len(names)]
                        h, size, tau = cases[name]
                        ok &= np.array_equal(h.evolve(starts[name], tau, 1 + 2 * (c % 2)), want[name][c % 2])
                    n = 128
                    fresh = q.Heat2DVarA.with_grid_arrays(0, 1, n, 0, 1, n, a, a)
                    ok &= np.array_equal(fresh.evolve(starts["with_grid_arrays"], (1.0 / (n - 1)) ** 2, 1),
                                         want["with_grid_arrays"][0])
                    ok &= drift_child()
                    code = 0 if ok else 2
                finally:
                    os._exit(code)
            deadline = time.monotonic() + args.timeout
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
                        failed += 1
                    break
                if time.monotonic() > deadline:
                    hangs += 1
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    break
                time.sleep(0.0005)
            if (f + 1) % 250 == 0:
                print(f"  {f + 1} forks: {hangs} hung, {failed} failed", flush=True)
    finally:
        stop.set()
        for t in threads:
            t.join()
    wall = time.perf_counter() - t0
    print(f"forks: {args.forks}, threads: {args.threads} (and {args.drift_threads} on the drift classes), "
          f"calls per child: {args.calls} (and the drift classes' six)")
    print(f"hung: {hangs} (no exit within {args.timeout:g} s), failed otherwise: {failed}, "
          f"thread errors: {len(errors)}, wall time: {wall:.1f} s")
    return 1 if hangs or failed or errors else 0


if __name__ == "__main__":
    sys.exit(main())
