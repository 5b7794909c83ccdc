"""Schrödinger evolution of a coherent state: time per step, and time to a given accuracy, against a
NumPy FFT split-step of the same equation.

Run: ./scripts/bench.sh schrodinger [--quick] [--work-cap N]

The displaced ground state psi0 = pi^-1/4 exp(-(x - x0)^2 / 2), x0 = 2, of H0 = (p^2 + x^2)/2 stays a
coherent state; at time s
    psi(x, s) = pi^-1/4 exp(-i s/2) exp(-(x - q)^2/2 + i p x - i q p/2),  q = x0 cos s,  p = -x0 sin s.
Schrodinger1D with V = x^2 solves i psi_t = (-Delta + x^2) psi = 2 H0 psi (so s = 2t);
SchrodingerComplex1D with V = x^2/2 solves i psi_t = H0 psi (s = t).  Domain [-10, 10], t = 1;
|psi| < 1e-13 at the ends, so the Dirichlet ends of the classes and the periodic grid of the FFT
method see the same problem.

1. Time per step (best of three evolutions) of each class and of the NumPy split-step
   e^{-iV tau/2} . ifft(e^{-i kappa k^2 tau} fft(.)) . e^{-iV tau/2} (kappa = 1 or 1/2, phases
   precomputed, n points of a periodic grid) at n = 1024, 4096, 16384, and the ratio class/NumPy.
2. For max errors 1e-3, 1e-4 and 1e-5 against the exact solution at t = 1 at the nodes: each
   method's pair (n, n_steps) with the shortest wall time, n on a ladder of powers of two and
   n_steps on a ladder of factor sqrt(2) (the search walks n_steps upwards for every n until the
   smallest target is met, the error stops falling or n * n_steps exceeds the work cap); the
   chosen pair is timed again (construction, evolution and values, best of three) and printed
   with its error and the ratio to NumPy's time at the same target.
All methods run on one thread (the classes step serially; numpy.fft is single-threaded).
"""
import argparse
import math
import time

import numpy as np

import quorvane as qv

XMIN, XMAX, X0, T_END = -10.0, 10.0, 2.0, 1.0
TARGETS = (1e-3, 1e-4, 1e-5)


def coherent(x, s):
    q, p = X0 * math.cos(s), -X0 * math.sin(s)
    return np.pi ** -0.25 * np.exp(-0.5j * s) * np.exp(-((x - q) ** 2) / 2 + 1j * p * x - 0.5j * q * p)


class ClassMethod:
    def __init__(self, name, cls, v_scale, kappa):
        self.name, self.cls, self.v_scale, self.kappa = name, cls, v_scale, kappa

    def nodes(self, n):
        return np.linspace(XMIN, XMAX, n)

    def prepare(self, n, n_steps):
        x = self.nodes(n)
        return self.cls.with_potential(XMIN, XMAX, n, self.v_scale * x * x, coherent(x, 0.0))

    def run(self, n, n_steps, t=T_END):
        s = self.prepare(n, n_steps)
        s.evolve(t, n_steps)
        return s.values()

    def per_step(self, n, n_steps, reps):
        s = self.prepare(n, n_steps)
        s.evolve(1e-3, 2)
        return best(lambda: s.evolve(1e-3 * n_steps, n_steps), reps) / n_steps


class NumpySplitStep:
    name = "NumPy FFT split-step"

    def __init__(self, v_scale, kappa):
        self.v_scale, self.kappa = v_scale, kappa

    def nodes(self, n):
        return XMIN + (XMAX - XMIN) * np.arange(n) / n

    def factors(self, n, tau):
        x = self.nodes(n)
        k = 2 * np.pi * np.fft.fftfreq(n, (XMAX - XMIN) / n)
        return np.exp(-0.5j * tau * self.v_scale * x * x), np.exp(-1j * self.kappa * k * k * tau), coherent(x, 0.0)

    def run(self, n, n_steps, t=T_END):
        half, kinetic, u = self.factors(n, t / n_steps)
        fft, ifft = np.fft.fft, np.fft.ifft
        for _ in range(n_steps):
            u = half * ifft(kinetic * fft(half * u))
        return u

    def per_step(self, n, n_steps, reps):
        self.run(n, 2, 1e-3)
        return best(lambda: self.run(n, n_steps, 1e-3 * n_steps), reps) / n_steps


def best(f, reps):
    b = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        b = min(b, time.perf_counter() - t0)
    return b


def error(method, n, n_steps, s_end):
    return float(np.max(np.abs(method.run(n, n_steps) - coherent(method.nodes(n), s_end))))


def search(method, s_end, n_ladder, cap):
    """(n, n_steps, error, seconds) of every evaluated pair."""
    found = []
    for n in n_ladder:
        prev = None
        k = 4.0
        while True:
            n_steps = int(round(k))
            if n * n_steps > cap:
                break
            t0 = time.perf_counter()
            err = error(method, n, n_steps, s_end)
            found.append((n, n_steps, err, time.perf_counter() - t0))
            if err < min(TARGETS) or (prev is not None and err > 0.8 * prev):
                break
            prev = err
            k *= math.sqrt(2.0)
    return found


def cheapest(found, target):
    ok = [f for f in found if f[2] <= target]
    return min(ok, key=lambda f: f[3]) if ok else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="less work: per-step figures from fewer steps, cap 3e7")
    ap.add_argument("--work-cap", type=float, default=None, help="largest n * n_steps the search evaluates")
    args = ap.parse_args()
    cap = args.work_cap or (3e7 if args.quick else 1.5e8)
    work = 4e6 if args.quick else 2e7

    pairs = [
        (ClassMethod("Schrodinger1D", qv.Schrodinger1D, 1.0, 1.0), NumpySplitStep(1.0, 1.0), 2.0 * T_END),
        (ClassMethod("SchrodingerComplex1D", qv.SchrodingerComplex1D, 0.5, 0.5), NumpySplitStep(0.5, 0.5), T_END),
    ]
    print("== time per step, one thread (best of 3)")
    print(f"{'equation':<22}{'n':>7}{'class us':>11}{'NumPy us':>11}{'class/NumPy':>13}")
    for ours, ref, _ in pairs:
        for n in (1024, 4096, 16384):
            n_steps = max(20, int(work // n))
            a = ours.per_step(n, n_steps, 3)
            b = ref.per_step(n, n_steps, 3)
            print(f"{ours.name:<22}{n:>7}{a * 1e6:>11.1f}{b * 1e6:>11.1f}{a / b:>13.2f}", flush=True)

    print(f"\n== time to max error at t = {T_END} (n: powers of two, n_steps: factor sqrt 2, work cap {cap:.1e})")
    print(f"{'method':<46}{'target':>8}{'n':>7}{'steps':>7}{'error':>10}{'seconds':>10}{'/NumPy':>8}")
    for ours, ref, s_end in pairs:
        found_ours = search(ours, s_end, [2**k for k in range(7, 17)], cap)
        found_ref = search(ref, s_end, [2**k for k in range(5, 11)], cap)
        for target in TARGETS:
            rows = []
            for label, method, found in ((ours.name, ours, found_ours), (f"{ref.name} ({ours.name})", ref, found_ref)):
                c = cheapest(found, target)
                if c is None:
                    rows.append((label, None))
                    continue
                n, n_steps, err, _ = c
                rows.append((label, (n, n_steps, err, best(lambda: method.run(n, n_steps), 3))))
            ref_time = rows[1][1][3] if rows[1][1] else None
            for label, r in rows:
                if r is None:
                    print(f"{label:<46}{target:>8.0e}   not reached within the work cap")
                    continue
                ratio = f"{r[3] / ref_time:>8.1f}" if ref_time else f"{'-':>8}"
                print(f"{label:<46}{target:>8.0e}{r[0]:>7}{r[1]:>7}{r[2]:>10.1e}{r[3]:>10.4f}{ratio}", flush=True)


if __name__ == "__main__":
    main()
