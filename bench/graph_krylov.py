"""GraphKrylov / SymmetricOperator exponentials against scipy.sparse.linalg.expm_multiply.

Run (it also builds the test-only module _quorvane_graph_hooks that the operator counts use):

    ./scripts/bench.sh graph_krylov [--full] [--reps R] [--underflow-only]

Prints, all measured in this run:
  1. heat on the combinatorial Laplacian of a 256 x 256 grid graph (65 536 nodes), unit impulse at
     the centre, t = 1: best-of time of GraphKrylov(path="chebyshev", tol=1e-12).evolve_batched and
     of expm_multiply, their ratio, and the relative 2-norm difference of the results;
  2. operator applications at ||tA||_1 = 1e3, 1e4, 1e5 for the grid Laplacian and a 1-D
     three-point Laplacian: ours counted by the engine through a counting operator, expm_multiply's
     through a counting LinearOperator (traceA given); counts and ratios for the three paths.
     Without --full the grid skips what takes minutes on one core: the Lanczos path above 1e3
     (1.6e5 applications at 1e4) and expm_multiply at 1e5;
  3. the time ratio for a block of 16 columns;
  4. a result that falls below the smallest double: SymmetricOperator.evolve_batched(t, v,
     path="lanczos") on the 40-node Dirichlet path Laplacian 1600 tridiag(-1, 2, -1) (lambda_min
     9.39, so exp(-tA) v leaves the doubles near t = 80) at t = 100 and t = 1000, one column:
     wall times taken in turns (best of --reps, default 1), their ratio, the operator applications
     of both counted through the engine, and whether both results are exact zeros.  Once such a
     column ends with zeros, t = 1000 costs about what t = 100 does.
"""
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import quorvane as qv
import _quorvane_graph_hooks as hooks


def best_of(reps, fn):
    best = float("inf")
    out = None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def grid_edges(side):
    k = np.arange(side * side).reshape(side, side)
    right = np.column_stack([k[:, :-1].ravel(), k[:, 1:].ravel()])
    down = np.column_stack([k[:-1, :].ravel(), k[1:, :].ravel()])
    e = np.vstack([right, down]).astype(float)
    return np.column_stack([e, np.ones(len(e))])


def csr_of(lap):
    n = lap.n_nodes
    return sp.csr_matrix((lap.vals(), lap.col_idx(), lap.row_ptr()), shape=(n, n))


def counting_operator(a):
    calls = [0]

    def mv(x):
        calls[0] += 1 if x.ndim == 1 or x.shape[1] == 1 else x.shape[1]
        return a @ x

    op = spla.LinearOperator(a.shape, matvec=mv, matmat=mv, rmatvec=mv, dtype=float)
    return op, calls


def main(full):
    side = 256
    n = side * side
    edges = grid_edges(side)
    lap = qv.Laplacian.combinatorial(qv.Graph.from_edges(n, edges))
    a = csr_of(lap)
    v = np.zeros((n, 1))
    v[(side // 2) * side + side // 2, 0] = 1.0

    print("== 1. heat on a 256 x 256 grid graph, unit impulse, t = 1 ==")
    k = qv.GraphKrylov(lap, path="chebyshev", tol=1e-12)
    t_ours, ours = best_of(5, lambda: k.evolve_batched(1.0, v))
    t_scipy, ref = best_of(3, lambda: spla.expm_multiply(-1.0 * a, v))
    diff = np.linalg.norm(ours - ref) / np.linalg.norm(ref)
    print(f"GraphKrylov chebyshev {t_ours * 1e3:8.2f} ms | expm_multiply {t_scipy * 1e3:8.2f} ms | "
          f"time ratio {t_scipy / t_ours:6.2f}x | rel 2-norm diff {diff:.2e}")

    print("\n== 2. operator applications at ||tA||_1 (ours counted by the engine) ==")
    m = 1024
    line = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)).tocsr()
    hooks_grid = hooks.Laplacian.from_csr(a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, n)
    hooks_line = hooks.Laplacian.from_csr(line.indptr.astype(np.int64), line.indices.astype(np.int32), line.data,
                                          m)
    for name, mat, hl in (("grid 256x256", a, hooks_grid), (f"1-D 3-point n={m}", line, hooks_line)):
        norm1 = abs(mat).sum(axis=0).max()
        x = np.random.default_rng(0).standard_normal(mat.shape[0])
        for target in (1e3, 1e4, 1e5):
            t = target / norm1
            slow = name.startswith("grid") and not full
            counts = {p: hooks.count_applications(hl, x, t, path=p, tol=1e-10)[1]
                      for p in ("chebyshev", "lanczos", "implicit") if not (slow and p == "lanczos" and target > 1e3)}
            s = None
            if not (slow and target == 1e5):
                op, calls = counting_operator(-t * mat)
                spla.expm_multiply(op, x, traceA=-t * mat.diagonal().sum())
                s = calls[0]
            ours = "  ".join(f"{p} {c:7d}" for p, c in counts.items())
            theirs = f"expm_multiply {s:7d} | ratio " + "  ".join(
                f"{p} {s / c:6.2f}x" for p, c in counts.items()) if s else "expm_multiply skipped (--full)"
            print(f"{name:20s} ||tA||={target:7.0e}  ours: {ours} | {theirs}")

    print("\n== 3. 16 columns, grid 256 x 256, t = 1 ==")
    v16 = np.random.default_rng(1).standard_normal((n, 16))
    t_ours16, ours16 = best_of(3, lambda: k.evolve_batched(1.0, v16))
    t_scipy16, ref16 = best_of(2, lambda: spla.expm_multiply(-1.0 * a, v16))
    diff16 = np.linalg.norm(ours16 - ref16) / np.linalg.norm(ref16)
    print(f"GraphKrylov chebyshev {t_ours16 * 1e3:8.2f} ms | expm_multiply {t_scipy16 * 1e3:8.2f} ms | "
          f"time ratio {t_scipy16 / t_ours16:6.2f}x | rel 2-norm diff {diff16:.2e}")


def underflow(reps):
    print("\n== 4. a result below the smallest double: path Laplacian 1600 tridiag(-1, 2, -1), n = 40, lanczos ==")
    n = 40
    a = (1600.0 * sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n))).tocsr()
    args = (a.indptr.astype(np.int64), a.indices.astype(np.int32), a.data, n)
    op = qv.SymmetricOperator.from_csr(*args)
    v = np.random.default_rng(2).standard_normal((n, 1))
    best = {100.0: float("inf"), 1000.0: float("inf")}
    zeros = {}
    for _ in range(reps):
        for t in best:
            t0 = time.perf_counter()
            y = op.evolve_batched(t, v, path="lanczos")
            best[t] = min(best[t], time.perf_counter() - t0)
            zeros[t] = not y.any()
    lap = hooks.Laplacian.from_csr(*args)
    counts = {t: hooks.count_applications(lap, v[:, 0], t, path="lanczos")[1] for t in best}
    for t in best:
        print(f"t = {t:6.0f}: {best[t]:8.2f} s, {counts[t]:10d} operator applications, result exact zeros: {zeros[t]}")
    print(f"ratio t = 1000 / t = 100: time {best[1000.0] / best[100.0]:5.2f}, "
          f"applications {counts[1000.0] / counts[100.0]:5.2f}")


if __name__ == "__main__":
    reps = int(sys.argv[sys.argv.index("--reps") + 1]) if "--reps" in sys.argv else 1
    if "--underflow-only" not in sys.argv:
        main("--full" in sys.argv)
    underflow(reps)
