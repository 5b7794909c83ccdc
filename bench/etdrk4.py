"""ETDRK4 on Allen-Cahn: Etdrk4 against a dense NumPy port of the Kassam-Trefethen scheme.

Run: ./scripts/bench.sh etdrk4 [--sizes 64,32x32,64x64] [--port-max-n N] [--steps 0.1,0.05,0.025]
                               [--blas-threads K]

Both sides run on one thread by default: Etdrk4 is serial, and the port's BLAS is limited to
--blas-threads (default 1; set before NumPy is imported), which also keeps the port's timing from
collapsing on a machine shared with other work.

Problem: u_t = eps Lap u + u - u^3, eps = 0.01, on [0, 1] (three-point Laplacian, 64 nodes) and on
the unit square (five-point Laplacian, 32^2 and 64^2 nodes), reflecting (Neumann) ends, so L = -eps Lap
has rows summing to 0; u0 smooth with values in (-1, 1); T = 10.

1. Etdrk4.from_symmetric_op(op, "allen_cahn", h).integrate(u0, T/h): wall time of construction and
   integration (best of two), for each h.
2. The port, written for this bench after Kassam & Trefethen (SIAM J. Sci. Comput. 26, 2005): on the
   same matrix A = -L, dense E = e^{hA} and E2 = e^{hA/2} (scipy.linalg.expm), and Q, f1, f2, f3 by
   the mean over M = 32 points of the upper half of a circle enclosing the spectrum of hA (centre
   -h rho/2, radius h rho/2 + 2, rho the Gershgorin bound; real part of the mean, the contour being
   symmetric), one complex dense inverse per point; then 9 dense products per step.  Wall time
   includes the coefficient set-up.  Skipped above --port-max-n nodes (its set-up is 32 complex
   inversions of an n x n matrix).
3. Errors: max |u - u_ref| at T against Etdrk4 run with the smallest h divided by 16; the ratios
   of successive errors (16 for order 4) for both methods; and the time ratio port / Etdrk4.
"""
import argparse
import os
import sys
import time

if __name__ == "__main__":
    _threads = sys.argv[sys.argv.index("--blas-threads") + 1] if "--blas-threads" in sys.argv else "1"
    for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[_var] = _threads

import numpy as np  # noqa: E402
import scipy.linalg as sl  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quorvane as qv  # noqa: E402

EPS = 0.01
T = 10.0


def laplacian_1d(n):
    h = 1.0 / (n - 1)
    main = np.full(n, 2.0)
    main[[0, -1]] = 1.0
    return sp.diags([-np.ones(n - 1), main, -np.ones(n - 1)], [-1, 0, 1]) / h**2


def problem(size):
    """(L as CSR, u0) for "64" (1-D) or "32x32" (2-D)."""
    if "x" in size:
        n = int(size.split("x")[0])
        l1 = laplacian_1d(n)
        eye = sp.identity(n)
        lap = (sp.kron(eye, l1) + sp.kron(l1, eye)) * EPS
        x = np.linspace(0.0, 1.0, n)
        xx, yy = np.meshgrid(x, x, indexing="xy")
        u0 = 0.5 * np.cos(2.0 * np.pi * xx) * np.cos(np.pi * yy) + 0.3 * np.sin(np.pi * xx * yy)
        return lap.tocsr(), u0.ravel()
    n = int(size)
    x = np.linspace(0.0, 1.0, n)
    return (laplacian_1d(n) * EPS).tocsr(), 0.6 * np.cos(3.0 * np.pi * x) + 0.2


def ours(op, u0, h):
    e = qv.Etdrk4.from_symmetric_op(op, "allen_cahn", h)
    return e.integrate(u0, round(T / h))


def port(lap, u0, h, m=32):
    """Kassam-Trefethen ETDRK4 with dense matrix coefficients."""
    a = -lap.toarray()
    n = a.shape[0]
    rho = np.max(np.abs(a).sum(axis=1))
    ha = h * a
    e = sl.expm(ha)
    e2 = sl.expm(ha / 2.0)
    centre = -h * rho / 2.0
    radius = h * rho / 2.0 + 2.0
    eye = np.eye(n)
    q = np.zeros((n, n), dtype=complex)
    f1 = np.zeros((n, n), dtype=complex)
    f2 = np.zeros((n, n), dtype=complex)
    f3 = np.zeros((n, n), dtype=complex)
    for j in range(m):
        w = radius * np.exp(1j * np.pi * (j + 0.5) / m)  # z - centre: the trapezoidal weight
        z = centre + w
        r = np.linalg.inv(z * eye - ha) * w
        ez = np.exp(z)
        q += r * ((np.exp(z / 2.0) - 1.0) / z)
        f1 += r * ((-4.0 - z + ez * (4.0 - 3.0 * z + z * z)) / z**3)
        f2 += r * ((2.0 + z + ez * (z - 2.0)) / z**3)
        f3 += r * ((-4.0 - 3.0 * z - z * z + ez * (4.0 - z)) / z**3)
    q = h * np.real(q / m)
    f1 = h * np.real(f1 / m)
    f2 = h * np.real(f2 / m)
    f3 = h * np.real(f3 / m)
    v = u0.copy()

    def nl(x):
        return x - x * x * x

    for _ in range(round(T / h)):
        nv = nl(v)
        e2v = e2 @ v
        a_ = e2v + q @ nv
        na = nl(a_)
        b = e2v + q @ na
        nb = nl(b)
        c = e2 @ a_ + q @ (2.0 * nb - nv)
        nc = nl(c)
        v = e @ v + f1 @ nv + 2.0 * (f2 @ (na + nb)) + f3 @ nc
    return v


def timed(f, reps):
    best = float("inf")
    out = None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="64,32x32,64x64")
    ap.add_argument("--steps", default="0.1,0.05,0.025")
    ap.add_argument("--port-max-n", type=int, default=1 << 30)
    ap.add_argument("--blas-threads", default="1")
    args = ap.parse_args()
    steps = [float(s) for s in args.steps.split(",")]
    for size in args.sizes.split(","):
        lap, u0 = problem(size)
        n = lap.shape[0]
        op = qv.SymmetricOperator.from_csr(lap.indptr.astype(np.int64), lap.indices.astype(np.int32), lap.data, n)
        t_ref, ref = timed(lambda: ours(op, u0, min(steps) / 16.0), 1)
        print(f"\n{size} ({n} nodes), lambda_max_bound = {op.lambda_max_bound():.1f}, "
              f"reference h = {min(steps) / 16.0:g} ({t_ref:.2f} s)", flush=True)
        print(f"{'h':>7} {'Etdrk4 s':>10} {'error':>10} {'port s':>10} {'error':>10} {'port/Etdrk4':>12}")
        errs_o, errs_p = [], []
        for h in steps:
            t_o, u_o = timed(lambda: ours(op, u0, h), 2)
            err_o = np.max(np.abs(u_o - ref))
            errs_o.append(err_o)
            if n <= args.port_max_n:
                t_p, u_p = timed(lambda: port(lap, u0, h), 1)
                err_p = np.max(np.abs(u_p - ref))
                errs_p.append(err_p)
                print(f"{h:7g} {t_o:10.3f} {err_o:10.2e} {t_p:10.3f} {err_p:10.2e} {t_p / t_o:12.2f}", flush=True)
            else:
                print(f"{h:7g} {t_o:10.3f} {err_o:10.2e} {'skipped':>10}", flush=True)
        ratios = lambda e: " ".join(f"{e[i] / e[i + 1]:.1f}" for i in range(len(e) - 1))
        print(f"error ratios when h halves: Etdrk4 {ratios(errs_o)}" + (f", port {ratios(errs_p)}" if errs_p else ""))


if __name__ == "__main__":
    main()
