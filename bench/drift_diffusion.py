"""Advection-diffusion u_t = u_xx + b u_x (b = 0.5): Strang1D and DriftReaction4th1D against a
Crank-Nicolson solver built on scipy.linalg.solve_banded, time to a given accuracy.

Run: ./scripts/bench.sh drift_diffusion

The initial value exp(-x^2 / (4 s)) on [-L, L], far from both ends, has the exact solution
sqrt(s / (t + s)) * exp(-(x + b t)^2 / (4 (t + s))): a Gaussian that spreads and drifts
towards -x.  For each solver the grid size and the step count are found by doubling: for
each n (doubling) the step count doubles until the max error at t = 0.5 is below 1e-6 or
stops improving; of the configurations that reach the accuracy the fastest is kept and
timed again (best of three).  The quorvane classes run on all threads.
"""
import time

import numpy as np

B, S, T_END, L, TOL = 0.5, 0.05, 0.5, 8.0, 1e-6
GRIDS = (201, 401, 801, 1601, 3201, 6401, 12801)


def exact(x, t):
    return np.sqrt(S / (t + S)) * np.exp(-((x + B * t) ** 2) / (4.0 * (t + S)))


def quorvane_solver(cls):
    def solve(n, steps):
        x = np.linspace(-L, L, n)
        s = cls(-L, L, n, exact(x, 0.0)) if cls.__name__ != "Strang1D" else cls(-L, L, n, exact(x, 0.0), b=B)
        t0 = time.perf_counter()
        s.evolve(T_END, steps)
        return time.perf_counter() - t0, s.values(), x

    return solve


def crank_nicolson(n, steps):
    from scipy.linalg import solve_banded

    x = np.linspace(-L, L, n)
    h = x[1] - x[0]
    dt = T_END / steps
    # A = D2 + B D1 (central differences), zero ghost values beyond the ends.
    lo = 1.0 / (h * h) - B / (2 * h)
    di = -2.0 / (h * h)
    up = 1.0 / (h * h) + B / (2 * h)
    ab = np.zeros((3, n))
    ab[0, 1:] = -0.5 * dt * up
    ab[1, :] = 1.0 - 0.5 * dt * di
    ab[2, :-1] = -0.5 * dt * lo
    u = exact(x, 0.0)
    t0 = time.perf_counter()
    for _ in range(steps):
        rhs = (1.0 + 0.5 * dt * di) * u
        rhs[1:] += 0.5 * dt * lo * u[:-1]
        rhs[:-1] += 0.5 * dt * up * u[1:]
        u = solve_banded((1, 1), ab, rhs)
    return time.perf_counter() - t0, u, x


def time_to_tolerance(solve, first_steps=4, max_steps=1 << 16):
    best = None
    for n in GRIDS:
        steps, last = first_steps, np.inf
        while steps <= max_steps:
            try:
                dt, u, x = solve(n, steps)
            except Exception as refusal:  # a step beyond the class's step bound: take more
                if "[CflViolated]" not in str(refusal):
                    raise
                steps *= 2
                continue
            err = np.max(np.abs(u - exact(x, T_END)))
            if err < TOL:
                if best is None or dt < best[0]:
                    best = (dt, n, steps, err)
                break
            if err > last / 1.3:  # limited by the grid: a finer step does not help
                break
            last, steps = err, steps * 2
        if best is not None and n > 4 * best[1]:
            break
    if best is None:
        return None
    _, n, steps, err = best
    dt = min(solve(n, steps)[0] for _ in range(3))
    return dt, n, steps, err


def main():
    from quorvane import DriftReaction4th1D, Strang1D

    cn = time_to_tolerance(crank_nicolson)
    print(f"time to max error {TOL:g} at t = {T_END} for u_t = u_xx + {B} u_x (Gaussian, L = {L}):")
    print(f"  {'solver':<22}{'time [s]':>10}{'n':>8}{'steps':>8}{'error':>11}{'CN / solver':>13}")
    print(f"  {'Crank-Nicolson (SciPy)':<22}{cn[0]:>10.4f}{cn[1]:>8}{cn[2]:>8}{cn[3]:>11.2e}{1.0:>13.2f}")
    for cls in (Strang1D, DriftReaction4th1D):
        r = time_to_tolerance(quorvane_solver(cls))
        if r is None:
            print(f"  {cls.__name__:<22} did not reach the accuracy")
            continue
        print(f"  {cls.__name__:<22}{r[0]:>10.4f}{r[1]:>8}{r[2]:>8}{r[3]:>11.2e}{cn[0] / r[0]:>13.2f}")


if __name__ == "__main__":
    main()
