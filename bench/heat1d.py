"""Unit heat flow in 1-D: throughput against a memory triad, and time to a given accuracy.

Run: ./scripts/bench.sh heat1d [--quick] [--baseline PYTHONPATH] [--skip-throughput] [--skip-accuracy]
     [--skip-alternation]

1. Node-steps per second of Heat1D, Heat1D4th, Heat1D6th, Heat1DZeta4 and Heat1D.with_a_array
   (a = 1 + sin(x)/2, the variable-coefficient path) at n = 1e4, 1e5, 1e6, 1e7, on one thread
   and on all threads; the variable path's time per node-step is also printed as a multiple of
   the constant path's (Heat1D), with the cost of its first step of a size, which builds the
   step's weights.  Each step has tau = h^2.  The one-thread figures come from a subprocess
   pinned to one CPU before the module is imported (the processor count honours the affinity
   mask).  In the same run a triad a = b + 3 c over arrays of n doubles (NumPy, two passes:
   a = 3 c, then a += b) gives a memory-bound time per node; each kernel's time per node-step
   is printed as a multiple of it.  With --baseline the one-thread figures are repeated with
   another build of the module (for example the previous version) for n <= 1e6, and the ratio
   is printed.
2. A Gaussian of variance 0.1 on [-8, 8] has the exact solution
   exp(-x^2 / (4 (t + s))) * sqrt(s / (t + s)), s = 0.05.  For targets 1e-6 and 1e-8 on the max
   error at t = 0.5, every method's cheapest (n, n_steps) reaching the target is searched: for
   each n of a geometric ladder the fewest steps that reach it, then the pair with the shortest
   wall time (construction, evolution and the values, best of three).  Methods: Heat1D,
   Heat1D4th, Heat1D6th, Heat1DZeta4, Crank-Nicolson with scipy.linalg.solve_banded with the
   second- and fourth-order central Laplacian (zero values at the ends; the search evaluates
   its errors exactly by the sine transform that diagonalises it, then times the banded solver
   at the chosen pair), and as context the exact flow on the grid by scipy.fft.dct (type I).
   The state classes run on all threads.
3. Heat1D.with_a_array (a = 1 + sin(x)/2) in calls of 1 and 10 steps at n = 1e4, 1e5, 1e6, on one
   thread (a subprocess pinned to one CPU before the import): the time of a call on an object
   that alternates two step sizes, tau = h^2 and 0.7 h^2, against a call on an object that keeps
   to tau = h^2, as a ratio (target: at most 1.5, the weights of both sizes being kept).  The
   calls take turns in one process, best of several rounds; each object has made a call of each
   of its sizes first.  With --baseline the same with another build of the module.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

SIZES = (10_000, 100_000, 1_000_000, 10_000_000)
KERNELS = ("Heat1D", "Heat1D4th", "Heat1D6th", "Heat1DZeta4", "Heat1D.with_a_array")

WORKER = r"""
import json, os, sys, time
cfg = json.loads(sys.argv[1])
if cfg["one"]:
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import quorvane as qv

def make(name, n):
    x = np.linspace(-10.0, 10.0, n)
    u0 = np.exp(-x * x)
    if name == "Heat1D.with_a_array":
        return qv.Heat1D.with_a_array(-10.0, 10.0, n, 1.0 + 0.5 * np.sin(x), u0)
    return getattr(qv, name)(-10.0, 10.0, n, u0)

def best(f, reps):
    b = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        b = min(b, time.perf_counter() - t0)
    return b

out = {"kernels": {}, "triad": {}}
first = {}
for name in cfg["kernels"]:
    rates = {}
    for n in cfg["sizes"]:
        variable = name == "Heat1D.with_a_array"
        if n > cfg["max_n_variable" if variable else "max_n"]:
            continue
        s = make(name, n)
        h = 20.0 / (n - 1)
        work = cfg["work_variable" if variable else "work"]
        steps = max(2, int(work // n))
        t0 = time.perf_counter()
        s.evolve(h * h, 1)  # warm-up: pool start, page faults (and the weights of a variable step)
        first[name + " " + str(n)] = (time.perf_counter() - t0) / n
        t = best(lambda: s.evolve(h * h * steps, steps), cfg["reps"])
        rates[n] = n * steps / t
    out["kernels"][name] = rates
out["first"] = first
if cfg["triad"]:
    rng = np.random.default_rng(1)
    for n in cfg["sizes"]:
        a = np.empty(n)
        b = rng.random(n)
        c = rng.random(n)
        def triad():
            np.multiply(c, 3.0, out=a)
            np.add(a, b, out=a)
        triad()
        out["triad"][n] = best(triad, 5) / n
print(json.dumps(out))
"""


ALTERNATION_WORKER = r"""
import json, os, sys, time
cfg = json.loads(sys.argv[1])
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import quorvane as qv

rows = []
for k in cfg["steps"]:
    for n in cfg["sizes"]:
        x = np.linspace(-10.0, 10.0, n)
        h = x[1] - x[0]
        make = lambda: qv.Heat1D.with_a_array(-10.0, 10.0, n, 1.0 + 0.5 * np.sin(x), np.exp(-x * x))
        one, two = make(), make()
        taus = (h * h, 0.7 * h * h)
        one.evolve(k * taus[0], k)
        for tau in taus:
            two.evolve(k * tau, k)
        turn = [0]

        def call_one():
            one.evolve(k * taus[0], k)

        def call_two():
            turn[0] ^= 1
            two.evolve(k * taus[turn[0]], k)

        # An even number of calls per round, about cfg["seconds"] of the slower kind.
        t0 = time.perf_counter()
        call_two()
        call_two()
        slower = max(time.perf_counter() - t0, 1e-6) / 2
        calls = max(2, int(cfg["seconds"] / slower) // 2 * 2)
        best = {"one": float("inf"), "two": float("inf")}
        for _ in range(cfg["rounds"]):
            for name, f in (("one", call_one), ("two", call_two)):
                t0 = time.perf_counter()
                for _ in range(calls):
                    f()
                best[name] = min(best[name], (time.perf_counter() - t0) / calls)
        rows.append({"steps": k, "n": n, "one": best["one"], "two": best["two"]})
print(json.dumps(rows))
"""


def alternation(quick, pythonpath=None):
    cfg = {"steps": [1, 10], "sizes": [10_000, 100_000, 1_000_000], "seconds": 0.05 if quick else 0.2,
           "rounds": 3 if quick else 5}
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    r = subprocess.run([sys.executable, "-c", ALTERNATION_WORKER, json.dumps(cfg)], capture_output=True, text=True,
                       check=True, env=env)
    return json.loads(r.stdout)


def alternation_table(args):
    print("Heat1D.with_a_array (a = 1 + sin(x)/2), one thread: a call alternating tau = h^2 and 0.7 h^2 "
          "against a call at tau = h^2 (target: ratio <= 1.5)")
    builds = [("this build", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    for label, path in builds:
        for row in alternation(args.quick, path):
            print(f"  {label:>10}  {row['steps']:>2} steps  n={row['n']:<8} one tau {row['one'] * 1e3:9.3f} ms   "
                  f"two taus {row['two'] * 1e3:9.3f} ms   ratio {row['two'] / row['one']:6.2f}")
    print(load_line())


def throughput(one, sizes, kernels, quick, triad, pythonpath=None, max_n=10**7):
    cfg = {
        "one": one,
        "sizes": list(sizes),
        "kernels": list(kernels),
        "max_n": max_n,
        "max_n_variable": min(max_n, 10**6),
        "work": 1e7 if quick else 4e7,
        "work_variable": 1e6 if quick else 3e6,
        "reps": 2 if quick else 3,
        "triad": triad,
    }
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    r = subprocess.run([sys.executable, "-c", WORKER, json.dumps(cfg)], capture_output=True, text=True, check=True,
                       env=env)
    raw = json.loads(r.stdout)
    kern = {k: {int(n): v for n, v in d.items()} for k, d in raw["kernels"].items()}
    tri = {int(n): v for n, v in raw["triad"].items()}
    first = {k: v for k, v in raw["first"].items() if k.startswith("Heat1D.with_a_array")}
    return kern, tri, first


# ---- time to accuracy ------------------------------------------------------------

L, T_END, S0 = 8.0, 0.5, 0.05


def exact(x, t):
    return np.exp(-x * x / (4.0 * (t + S0))) * np.sqrt(S0 / (t + S0))


def timed(f, reps=1):
    best, out = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return best, out


def state_solver(cls_name):
    import quorvane as qv

    cls = getattr(qv, cls_name)

    def solve(n, steps):
        x = np.linspace(-L, L, n)
        s = cls(-L, L, n, exact(x, 0.0))
        try:
            s.evolve(T_END, steps)
        except qv.QuorvaneError:  # a step the class refuses (a rung's step-size bound)
            return None
        return s.values()

    return solve


def cn_theta(n):
    return np.arange(1, n - 1) * np.pi / (n - 1)


def cn_eigen(n, order):
    h = 2 * L / (n - 1)
    th = cn_theta(n)
    if order == 2:
        return (2.0 * np.cos(th) - 2.0) / (h * h)
    return (32.0 * np.cos(th) - 2.0 * np.cos(2.0 * th) - 30.0) / (12.0 * h * h)


def cn_spectral(order):
    """The Crank-Nicolson result by the sine transform that diagonalises its Laplacian."""
    from scipy.fft import dst

    def solve(n, steps):
        x = np.linspace(-L, L, n)
        lam = cn_eigen(n, order)
        dt = T_END / steps
        g = ((1.0 + 0.5 * dt * lam) / (1.0 - 0.5 * dt * lam)) ** steps
        v = np.zeros(n)
        v[1:-1] = dst(g * dst(exact(x, 0.0)[1:-1], type=1), type=1) / (2.0 * (n - 1))
        return v

    return solve


def cn_banded(order):
    """Crank-Nicolson stepped with scipy.linalg.solve_banded; zero values at both ends (for the
    fourth-order Laplacian the node beyond an end mirrors the first interior node with its sign
    changed)."""
    from scipy.linalg import solve_banded

    def solve(n, steps):
        x = np.linspace(-L, L, n)
        h = x[1] - x[0]
        dt = T_END / steps
        m = n - 2
        if order == 2:
            c = np.array([1.0, -2.0, 1.0]) / (h * h)
        else:
            c = np.array([-1.0, 16.0, -30.0, 16.0, -1.0]) / (12.0 * h * h)
        k = len(c) // 2
        ab = np.zeros((2 * k + 1, m))
        for j, cj in enumerate(c):  # diagonal offset j - k
            off = j - k
            if off >= 0:
                ab[k - off, off:] = -0.5 * dt * cj
            else:
                ab[k - off, :m + off] = -0.5 * dt * cj
        ab[k, :] += 1.0
        if order == 4:  # odd ghosts: u_{-1} = -u_1 at both ends
            ab[k, 0] -= -0.5 * dt * c[0]
            ab[k, -1] -= -0.5 * dt * c[0]
        u = exact(x, 0.0)[1:-1].copy()
        for _ in range(steps):
            pad = np.concatenate(([0.0] * k, u, [0.0] * k))
            if order == 4:
                pad[0] = -u[0]
                pad[-1] = -u[-1]
            lap = sum(cj * pad[j:j + m] for j, cj in enumerate(c))
            u = solve_banded((k, k), ab, u + 0.5 * dt * lap)
        v = np.zeros(n)
        v[1:-1] = u
        return v

    return solve


def dct_solve(n, _steps):
    from scipy.fft import dct

    x = np.linspace(-L, L, n)
    k = np.arange(n) * np.pi / (2.0 * L)
    return dct(np.exp(-k * k * T_END) * dct(exact(x, 0.0), type=1), type=1) / (2.0 * (n - 1))


def error(n, values):
    if values is None:
        return math.inf
    return float(np.max(np.abs(values - exact(np.linspace(-L, L, n), T_END))))


def fewest_steps(err_of, tol, start, max_steps=1 << 17):
    """The fewest steps on a x1.25 ladder with err_of(steps) <= tol, or None when the error stops
    falling above tol (the grid's own error) or needs more than max_steps."""
    s = max(1, start)
    if err_of(s) <= tol:
        while s > 1:
            t = max(1, int(s / 1.25))
            if err_of(t) > tol:
                break
            s = t
        return s
    prev = err_of(s)
    while s < max_steps:
        s = max(s + 1, int(math.ceil(s * 1.25)))
        e = err_of(s)
        if e <= tol:
            return s
        if e > 0.97 * prev:
            return None
        prev = e
    return None


def cheapest(search, timed_solve, tol, single_step=False):
    """Cheapest (n, steps) by wall time; search(n, steps) gives the values the errors are read
    from, timed_solve(n, steps) is what is timed."""
    best = None
    guess = 8
    rising = 0
    n = 48
    while n < 400_000:
        if single_step:
            steps = 1 if error(n, search(n, 1)) <= tol else None
        else:
            steps = fewest_steps(lambda s: error(n, search(n, s)), tol, guess)
        if steps is not None:
            guess = steps
            t, vals = timed(lambda: timed_solve(n, steps), reps=3 if n * steps < 5e7 else 1)
            cand = (t, n, steps, error(n, vals))
            if best is None or t < best[0]:
                best, rising = cand, 0
            else:
                rising += 1
                if rising >= 3:
                    break
            if single_step:
                break
        n = int(n * 1.25) | 1
    return best


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="less work per figure, sizes up to 1e6")
    ap.add_argument("--baseline", help="PYTHONPATH of another build of the module to compare one-thread rates with")
    ap.add_argument("--skip-accuracy", action="store_true")
    ap.add_argument("--skip-throughput", action="store_true")
    ap.add_argument("--skip-alternation", action="store_true")
    args = ap.parse_args()
    sizes = SIZES[:3] if args.quick else SIZES

    print(load_line())
    if not args.skip_throughput:
        throughput_table(args, sizes)
    if not args.skip_accuracy:
        accuracy_table()
    if not args.skip_alternation:
        alternation_table(args)


def throughput_table(args, sizes):
    one, triad, first_one = throughput(True, sizes, KERNELS, args.quick, True)
    allt, _, first_all = throughput(False, sizes, KERNELS, args.quick, False)
    p = len(os.sched_getaffinity(0))
    print(f"threads available: {p}")
    print("node-steps per second (tau = h^2); 'x triad' = time per node-step / triad time per node (one thread)")
    print(f"{'kernel':>20} {'n':>10} {'1 thread':>11} {'x triad':>8} {'all threads':>12} {'speed-up':>9}")
    for name in KERNELS:
        for n in sizes:
            if n not in one.get(name, {}):
                continue
            r1, ra = one[name][n], allt[name][n]
            print(f"{name:>20} {n:>10} {r1:>11.3e} {1.0 / (r1 * triad[n]):>8.1f} {ra:>12.3e} {ra / r1:>9.2f}")
    print(f"{'triad':>20} " + " ".join(f"n={n}: {triad[n] * 1e9:.2f} ns/node" for n in sizes))
    print("with_a_array (a = 1 + sin(x)/2) time per node-step / constant path's (Heat1D), same run:")
    var, const = "Heat1D.with_a_array", "Heat1D"
    for n in sizes:
        if n not in one.get(var, {}):
            continue
        print(f"{'':>20} n={n:<9} 1 thread {one[const][n] / one[var][n]:6.2f}   all threads "
              f"{allt[const][n] / allt[var][n]:6.2f}   first step of the size (weights built): "
              f"{first_one[var + ' ' + str(n)] * 1e9:.0f} / {first_all[var + ' ' + str(n)] * 1e9:.0f} ns per node")
    if args.baseline:
        base, _, _ = throughput(True, [n for n in sizes if n <= 10**6], KERNELS, True, False, args.baseline)
        print("one thread, this build / baseline build (node-steps per second):")
        for name in KERNELS:
            for n, r in sorted(base.get(name, {}).items()):
                print(f"{name:>20} {n:>10} {one[name][n]:>11.3e} / {r:>11.3e} = {one[name][n] / r:8.1f}")
    print(load_line())


def accuracy_table():
    methods = [
        ("Heat1D", state_solver("Heat1D"), state_solver("Heat1D"), False),
        ("Heat1D4th", state_solver("Heat1D4th"), state_solver("Heat1D4th"), False),
        ("Heat1D6th", state_solver("Heat1D6th"), state_solver("Heat1D6th"), False),
        ("Heat1DZeta4", state_solver("Heat1DZeta4"), state_solver("Heat1DZeta4"), False),
        ("CN solve_banded, 2nd order", cn_spectral(2), cn_banded(2), False),
        ("CN solve_banded, 4th order", cn_spectral(4), cn_banded(4), False),
        ("exact flow by DCT-I", dct_solve, dct_solve, True),
    ]
    for tol in (1e-6, 1e-8):
        print(f"time to max error {tol:g} on the Gaussian at t = {T_END} (cheapest n, n_steps):")
        results = {}
        for name, search, solve, single in methods:
            r = cheapest(search, solve, tol, single)
            results[name] = r
            if r is None:
                print(f"  {name:<28} not reached")
            else:
                t, n, steps, err = r
                print(f"  {name:<28} {t * 1e3:10.3f} ms  n={n:<7} steps={steps:<6} err={err:.2e}")
        cn, h = results["CN solve_banded, 2nd order"], results["Heat1D"]
        if cn and h:
            print(f"  ratio CN 2nd order / Heat1D: {cn[0] / h[0]:.1f}")
    print(load_line())


if __name__ == "__main__":
    main()
