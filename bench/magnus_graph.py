"""Time-dependent graph heat du/dt = -L(t) u by Magnus steps against scipy.integrate.solve_ivp.

Run:

    ./scripts/bench.sh magnus_graph [--full]

Graphs: a ring and a 2-D grid (side x side) of about 10^3 and 10^4 nodes (with --full also 10^5),
edge weights w_e(t) = w_e (1 + sin(3t + e)/2) with w_e = 1 + (e mod 7)/7, on [0, 1], from a smooth
start vector.  The callback lap_at_t builds its Laplacian with Laplacian.from_csr from a fixed
sparsity pattern.  Reference: solve_ivp DOP853 at rtol 1e-13.

Prints, all measured in this run, for max errors 1e-6 and 1e-9:
  - MagnusGraphHeat (order 4): the smallest n_steps reaching the error and its wall time;
  - solve_ivp DOP853 and Radau (sparse Jacobian -L(t)): the loosest rtol of a decade grid
    (atol = 1e-3 rtol) reaching the error, and its wall time;
  - the ratios DOP853 / Magnus and Radau / Magnus (> 1: Magnus is faster);
  - MagnusGraphHeat6 (order 6) at 1e-9 likewise;
and, at the 1e-6 step count, evolve_batched on 16 columns against 16 evolve calls (the batched path
samples lap_at_t once per step for all columns and fans the columns out per step).
Radau runs on the 10^3-node graphs, and with --full also on the rings of 10^4 and 10^5 nodes; never on
the larger grids (one Radau solve of the 100 x 100 grid at rtol 1e-4 took 230 s in a trial run, its
sparse LU of the 2-D operator dominating).  The rtol searches start at
10 * target and move by decades.  Wall times are best of
two runs below 10^5 nodes, single runs at 10^5.
"""
import os
import sys
import time

import numpy as np
import scipy.integrate as si
import scipy.sparse as sp

import quorvane as qv

RADIUS = np.pi / 2


def timed(reps, fn):
    best, out = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


class TimeDependentGraph:
    """Edges (u_e, v_e) with weights w_e(t); the combinatorial Laplacian on a fixed CSR pattern."""

    def __init__(self, n, edges):
        self.n = n
        u, v = edges[:, 0], edges[:, 1]
        self.e = np.arange(len(u), dtype=float)
        self.base = 1.0 + (np.arange(len(u)) % 7) / 7.0
        # pattern: the off-diagonal entries of both directions plus the diagonal
        m = len(u)
        rows = np.concatenate([u, v, np.arange(n)])
        cols = np.concatenate([v, u, np.arange(n)])
        pattern = sp.csr_matrix((np.arange(1, len(rows) + 1, dtype=float), (rows, cols)), shape=(n, n))
        pattern.sort_indices()
        # CSR slot k holds entry order[k] of [-w (u,v), -w (v,u), diagonal]
        self.order = pattern.data.astype(np.int64) - 1
        self.incidence = sp.csr_matrix((np.ones(2 * m), (np.concatenate([u, v]), np.concatenate(
            [np.arange(m), np.arange(m)]))), shape=(n, m))
        self.u, self.v = u, v
        self.indptr = pattern.indptr.astype(np.int64)
        self.indices = pattern.indices.astype(np.int32)
        self.rho_bar_max = 2.0 * 1.5 * (self.incidence @ self.base).max()

    def data(self, t):
        w = self.base * (1.0 + 0.5 * np.sin(3.0 * t + self.e))
        return np.concatenate([-w, -w, self.incidence @ w])[self.order]

    def laplacian(self, t):
        return qv.Laplacian.from_csr(self.indptr, self.indices, self.data(t), self.n)

    def csr(self, t):
        return sp.csr_matrix((self.data(t), self.indices, self.indptr), shape=(self.n, self.n))

    def graph0(self):
        return qv.Graph.from_edges(self.n, np.column_stack([self.u, self.v, np.ones(len(self.u))]).astype(float))


def ring(n):
    k = np.arange(n)
    e = np.column_stack([k, (k + 1) % n])
    return TimeDependentGraph(n, np.sort(e, axis=1))


def grid(side):
    k = np.arange(side * side).reshape(side, side)
    right = np.column_stack([k[:, :-1].ravel(), k[:, 1:].ravel()])
    down = np.column_stack([k[:-1, :].ravel(), k[1:, :].ravel()])
    return TimeDependentGraph(side * side, np.vstack([right, down]))


def start_vector(n):
    x = np.arange(n) / n
    return np.cos(2 * np.pi * x) + 0.5 * np.sin(14 * np.pi * x) + 0.25


def solve(g, f0, method, rtol, atol):
    rhs = lambda t, y: -(g.csr(t) @ y)
    kwargs = {"jac": lambda t, y: -g.csr(t)} if method == "Radau" else {}
    sol = si.solve_ivp(rhs, (0.0, 1.0), f0, method=method, rtol=rtol, atol=atol, **kwargs)
    return sol.y[:, -1]


def smallest_steps(run, ref, target, n_min):
    """Smallest n_steps >= n_min whose max error is <= target (doubling, then bisection)."""
    err = lambda k: np.abs(run(k) - ref).max()
    hi = n_min
    e_hi = err(hi)
    while e_hi > target:
        hi *= 2
        e_hi = err(hi)
    lo = max(n_min, hi // 2)
    if lo == hi:
        return hi, e_hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        e_mid = err(mid)
        if e_mid <= target:
            hi, e_hi = mid, e_mid
        else:
            lo = mid
    return hi, e_hi


def loosest_rtol(g, f0, ref, method, target):
    """The loosest rtol of the decade grid 1e-3 ... 1e-13 (atol = 1e-3 rtol) whose error is <= target,
    searched from rtol = 10 * target."""
    grid = [10.0 ** -k for k in range(3, 14)]
    reached = lambda r: np.abs(solve(g, f0, method, r, 1e-3 * r) - ref).max() <= target
    k = min(range(len(grid)), key=lambda i: abs(np.log10(grid[i]) - np.log10(10 * target)))
    if reached(grid[k]):
        while k > 0 and reached(grid[k - 1]):
            k -= 1
        return grid[k]
    while k + 1 < len(grid):
        k += 1
        if reached(grid[k]):
            return grid[k]
    return None


def bench_case(name, g, radau):
    n = g.n
    f0 = start_vector(n)
    reps = 2 if n < 100000 else 1
    t0 = time.perf_counter()
    ref = solve(g, f0, "DOP853", 1e-13, 1e-15)
    print(f"\n== {name}: {n} nodes, {len(g.u)} edges, rho_bar_max {g.rho_bar_max:.2f} "
          f"(reference {time.perf_counter() - t0:.1f} s) ==")
    n_min = int(np.floor(g.rho_bar_max / RADIUS)) + 1
    h4 = qv.MagnusGraphHeat(g.graph0(), lap_at_t=g.laplacian, rho_bar_max=g.rho_bar_max)
    h6 = qv.MagnusGraphHeat6(g.graph0(), lap_at_t=g.laplacian, rho_bar_max=g.rho_bar_max)
    steps_1e6 = None
    for target in (1e-6, 1e-9):
        k4, e4 = smallest_steps(lambda k: h4.evolve(1.0, k, f0), ref, target, n_min)
        if target == 1e-6:
            steps_1e6 = k4
        t4, _ = timed(reps, lambda: h4.evolve(1.0, k4, f0))
        line = f"err {target:.0e}: Magnus4 n_steps {k4:5d} {t4 * 1e3:9.1f} ms (err {e4:.1e})"
        for method in ("DOP853", "Radau"):
            if method == "Radau" and not radau:
                line += " | Radau skipped"
                continue
            rtol = loosest_rtol(g, f0, ref, method, target)
            if rtol is None:
                line += f" | {method} no rtol reached it"
                continue
            ts, _ = timed(reps, lambda: solve(g, f0, method, rtol, 1e-3 * rtol))
            line += f" | {method} rtol {rtol:.0e} {ts * 1e3:9.1f} ms ratio {ts / t4:6.2f}x"
            if method == "DOP853":
                dop_rtol = rtol
        print(line)
        if target == 1e-9:
            k6, e6 = smallest_steps(lambda k: h6.evolve(1.0, k, f0), ref, target, n_min)
            t6, _ = timed(reps, lambda: h6.evolve(1.0, k6, f0))
            ts, _ = timed(reps, lambda: solve(g, f0, "DOP853", dop_rtol, 1e-3 * dop_rtol))
            print(f"err 1e-09: Magnus6 n_steps {k6:5d} {t6 * 1e3:9.1f} ms (err {e6:.1e}) | "
                  f"DOP853 {ts * 1e3:9.1f} ms ratio {ts / t6:6.2f}x | Magnus4/Magnus6 {t4 / t6:5.2f}x")
    cols = np.column_stack([np.roll(f0, 37 * c) for c in range(16)])
    tb, out = timed(reps, lambda: h4.evolve_batched(1.0, steps_1e6, cols))
    ts, singles = timed(reps, lambda: np.column_stack([h4.evolve(1.0, steps_1e6, cols[:, c].copy())
                                                       for c in range(16)]))
    print(f"16 columns at n_steps {steps_1e6}: evolve_batched {tb * 1e3:9.1f} ms | 16 x evolve "
          f"{ts * 1e3:9.1f} ms | ratio {ts / tb:5.2f}x | bit-identical {np.array_equal(out, singles)}")


def main(full):
    print(f"load average at start {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors "
          f"(timings are wall times on this machine as it is)")
    # (name, graph, run Radau)
    cases = [("ring", ring(1000), True), ("grid 32x32", grid(32), True), ("ring", ring(10000), full),
             ("grid 100x100", grid(100), False)]
    if full:
        cases += [("ring", ring(100000), True), ("grid 316x316", grid(316), False)]
    for name, g, radau in cases:
        bench_case(name, g, radau)


if __name__ == "__main__":
    main("--full" in sys.argv[1:])
