"""Variable-coefficient heat on 2-D and 3-D grids against the constant-coefficient classes and a plain
NumPy explicit scheme, and what one evolve call costs beyond its steps.

Run: ./scripts/bench.sh heat2d_varcoef [--quick] [--taus h2,h2/16,1e-6] [--steps S] [--reps R]
       [--skip-steps] [--skip-throughput] [--skip-tax] [--skip-budget] [--skip-accuracy]
       [--budget-steps 1,10,40] [--tax-across-cases] [--only-alternating] [--baseline PYTHONPATH]

The timings run in subprocesses (OPENBLAS_NUM_THREADS=1, so that no idle BLAS thread shares a CPU):
"one core" ones pinned to one CPU before the module is imported (the worker counts honour the
affinity mask), "all threads" ones with the process's whole affinity mask; the cases take turns in
every round and the best round counts.

0. Every coefficient and step size, on one core (STEP_PAIRS): each variable-coefficient case against
   the constant-coefficient class on the same grid and tau, as a ratio of the marginal steps' times
   per node-step measured in a process of each pair's own, the two taking turns (the instances of
   one process share its store of kept memory, so cases taking turns in one process would push
   each other's tables out and every call would build them again): with_grid_arrays with
   a_x = a_y = 1 + x y on [0, 1]^2 (exactly constant on the lines x = 0 and y = 0) at 256^2 and
   512^2; Heat2DVarA at 1025^2 for sqrt(tau)/h = 1, 12, 24, 48; with_grid_arrays at 513^2 for
   sqrt(tau)/h = 16, 24; Heat3DVarA at 96^3 with sqrt(tau)/h = 12 and at 24^3 with tau = 4 h^2;
   Heat2D at 65^2 with sqrt(tau)/h = 10 against itself at sqrt(tau)/h = 1.  Then (ALTERNATING) one-
   step calls of tau = h^2 of one with_grid_arrays instance right after a call of another tau
   (sqrt(tau)/h = 0.7 at 512^2 and 1024^2, 0.75 at 1024^2), against its calls right after one of
   tau = h^2: a ratio near 1 where the tables of both step sizes stay in the store of kept
   memory, far above it where they do not.  With --only-alternating only these rows run.
1. Time per node-step on [-pi, pi]^d with a_x = 1 + sin(x)/2, a_y = 1 + cos(y)/2 (a_z = 1 + sin(z)/2):
   Heat2D, Heat2DVarA (per-axis constructor) and Heat2DVarA.with_grid_arrays (a_x(x, y) =
   (1 + sin(x)/2)(1 + cos(y)/4), a_y(x, y) = (1 + cos(y)/2)(1 + sin(x)/4)) at 256^2 and 1024^2;
   Heat3D and Heat3DVarA at 24^3 and 40^3; for each tau of --taus (h2 = h^2, h2/16 = h^2/16, or a
   number).  A call of S steps and a call of one step are timed; the time per node-step is their
   difference over (S - 1) steps and the node count (the marginal step), and every variable-
   coefficient class is printed as a multiple of the constant-coefficient class on the same grid
   and tau.
2. Per-call tax, on one core and on all threads: one evolve(u0, tau, 1) call (and evolve_into for
   Heat2D and Heat3D, its buffer evolving from call to call) against the marginal step of the same
   call with S steps, for Heat2D at 1024^2 and 2048^2, Heat3D at 100^3 and the variable-coefficient
   classes at 1024^2, 2048^2 and 100^3 (tau = h^2).  The ratio is the one-step call over the
   marginal step.  Each case's one-step and S-step calls take turns, R rounds, before the next
   case starts: the calls of a caller stepping one instance.  With --tax-across-cases every round
   takes all cases in turn instead, so that other instances' work evicts a case's arrays from the
   caches between its calls and its one-step call also pays their reloading.
3. Tables kept and beyond the cap: Heat2DVarA.with_grid_arrays at 2048^2 (tau = h^2) with its
   tables kept in the process-wide store of kept memory (under the default cap, an eighth of the
   memory the process may use; built once before the timed calls), and with the store's cap
   lowered to 256 MiB through the test hooks (the tables exceed it, so every call builds the
   rows' table and streams the columns' taps), time per node-step of calls of 1, 10 and 40 steps
   (--budget-steps), on one core and on all threads, as a multiple of Heat2D's time per node-step
   in calls of as many steps, each case in a process of its own.  Needs the hook modules (built
   with the bench module) for the lowered cap.  With --baseline a build that steps the lines one
   by one beyond the cap takes about 2 us per node-step on one core: pass --budget-steps 1 then.
4. Time to a stated error on the same grid: u0 = exp(-(x^2 + y^2)/0.4), t = 0.1, the per-axis
   coefficients above, reflecting edges.  The operators of the two axes commute and u0 is a
   product, so the reference is the product of two 1-D flows, each by
   scipy.sparse.linalg.expm_multiply of a fourth-order finite-difference operator on 4097 nodes
   (mirrored ghost nodes) interpolated by a quintic spline.  On 64^2 and 128^2 nodes the stated
   error is twice the larger of the two methods' error floors (their errors with many steps);
   each method runs the fewest steps from which every larger count of its ladder stays below it
   (the explicit scheme also within its stability bound dt <= h^2 / (2 (max a_x + max a_y))),
   timed best of R, and the ratio NumPy / Heat2DVarA is printed.
With --baseline the throughput and tax figures are also measured with another build of the
module (for example the unchanged one) in its own pinned process, and its ratios are printed.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

from heat2d import settled_steps, timed

WORKER = r"""
import json, os, sys, time
cfg = json.loads(sys.argv[1])
if cfg["pinned"]:
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import quorvane as q

S = cfg["steps"]
REPS = cfg["reps"]

def tau_of(choice, h):
    # The step named by --taus: "h2", "h2/16", "s<k>" (sqrt(tau)/h = k) or a number.
    if choice == "h2":
        return h * h
    if choice == "h2/16":
        return h * h / 16.0
    if choice.startswith("s"):
        return (float(choice[1:]) * h) ** 2
    return float(choice)

def axis(n):
    return np.linspace(-np.pi, np.pi, n)

# The kinds on [0, 1]^2; the others are on [-pi, pi]^d.
UNIT_KINDS = ("Heat2D_unit", "with_grid_arrays_xy")

def step_of(kind, n, choice):
    # tau_of with the grid spacing of the kind's domain.
    return tau_of(choice, (1.0 if kind in UNIT_KINDS else 2 * np.pi) / (n - 1))

def make(kind, n):
    x = axis(n)
    if kind in UNIT_KINDS:
        # [0, 1]^2; a_x = a_y = 1 + x y, exactly 1 on the lines x = 0 and y = 0.
        if kind == "Heat2D_unit":
            return q.Heat2D(0.0, 1.0, n, 0.0, 1.0, n), n * n
        u = np.linspace(0.0, 1.0, n)
        a = (1 + u[None, :] * u[:, None]).ravel()
        return q.Heat2DVarA.with_grid_arrays(0.0, 1.0, n, 0.0, 1.0, n, a, a), n * n
    if kind == "Heat2D":
        return q.Heat2D(-np.pi, np.pi, n, -np.pi, np.pi, n), n * n
    if kind == "Heat2DVarA":
        return q.Heat2DVarA(-np.pi, np.pi, n, -np.pi, np.pi, n, 1 + 0.5 * np.sin(x), 1 + 0.5 * np.cos(x)), n * n
    if kind == "with_grid_arrays":
        X, Y = x[None, :], x[:, None]
        ax = ((1 + 0.5 * np.sin(X)) * (1 + 0.25 * np.cos(Y))).ravel()
        ay = ((1 + 0.5 * np.cos(Y)) * (1 + 0.25 * np.sin(X))).ravel()
        return q.Heat2DVarA.with_grid_arrays(-np.pi, np.pi, n, -np.pi, np.pi, n, ax, ay), n * n
    if kind == "Heat3D":
        return q.Heat3D(*([-np.pi, np.pi, n] * 3)), n ** 3
    if kind == "Heat3DVarA":
        a = [1 + 0.5 * np.sin(x), 1 + 0.5 * np.cos(x), 1 + 0.5 * np.sin(x)]
        return q.Heat3DVarA(*([-np.pi, np.pi, n] * 3), *a), n ** 3
    raise ValueError(kind)

def calls(kind, n, tau_choice, into, cap=None):
    if cap is not None:
        # The process's store of kept memory, reached through a result array's memory handler.
        import _quorvane_kept_memory_hooks as hooks
        hooks.set_store_cap(q.Heat2D(0.0, 1.0, 4, 0.0, 1.0, 4).evolve(np.zeros(16), 1e-3, 1), cap)
    obj, size = make(kind, n)
    tau = step_of(kind, n, tau_choice)
    u0 = np.random.default_rng(0).uniform(size=size)
    if into:
        # The buffer evolves from call to call, as a caller's state does (the values stay in [0, 1]).
        buf = u0.copy()
        def run(k):
            obj.evolve_into(buf, tau, k)
    else:
        def run(k):
            obj.evolve(u0, tau, k)
    return size, tau, run

def measure(cases, by_case):
    # by_case: each case's rounds one after another (its calls only, as a caller stepping one
    # instance makes them); otherwise every round takes each case in turn.
    runs = [calls(*c) for c in cases]
    for _, _, run in runs:
        run(1)  # warm-up: worker pool, first allocations
    one = [float("inf")] * len(runs)
    many = [float("inf")] * len(runs)
    order = [[k] * REPS for k in range(len(runs))] if by_case else [list(range(len(runs)))] * REPS
    for group in order:
        for k in group:
            run = runs[k][2]
            t0 = time.perf_counter(); run(1); one[k] = min(one[k], time.perf_counter() - t0)
            t0 = time.perf_counter(); run(S); many[k] = min(many[k], time.perf_counter() - t0)
    return [{"size": size, "one": one[k], "many": many[k]} for k, (size, _, _) in enumerate(runs)]

def measure_calls(cases, counts):
    # Time per call of k steps for every k, calls of one step size one after another.
    runs = [calls(*c) for c in cases]
    for _, _, run in runs:
        run(1)  # warm-up (and tables an instance keeps)
    best = [[float("inf")] * len(counts) for _ in runs]
    for _ in range(REPS):
        for k, (_, tau, run) in enumerate(runs):
            for j, m in enumerate(counts):
                t0 = time.perf_counter(); run(m); best[k][j] = min(best[k][j], time.perf_counter() - t0)
    return [{"size": size, "calls": best[k]} for k, (size, _, _) in enumerate(runs)]

def measure_alternating(cases):
    # Time per one-step call of tau_a of one instance, right after a call of tau_a and right after a
    # call of tau_b: the second costs more only where the tables of both taus do not stay kept
    # (in the store shared by every instance of the process, so one instance per case, and the
    # cases one after another).
    best = []
    for kind, n, tau_a, tau_b in cases:
        obj, size = make(kind, n)
        u0 = np.random.default_rng(0).uniform(size=size)
        ta, tb = step_of(kind, n, tau_a), step_of(kind, n, tau_b)
        obj.evolve(u0, tb, 1)
        obj.evolve(u0, ta, 1)
        one, two = float("inf"), float("inf")
        for _ in range(REPS):
            t0 = time.perf_counter(); obj.evolve(u0, ta, 1); one = min(one, time.perf_counter() - t0)
            obj.evolve(u0, tb, 1)
            t0 = time.perf_counter(); obj.evolve(u0, ta, 1); two = min(two, time.perf_counter() - t0)
        best.append([one, two])
        del obj
    return best

if cfg.get("alternating"):
    print(json.dumps(measure_alternating([tuple(c) for c in cfg["cases"]])))
elif cfg.get("counts"):
    print(json.dumps(measure_calls([tuple(c) for c in cfg["cases"]], cfg["counts"])))
else:
    print(json.dumps(measure([tuple(c) for c in cfg["cases"]], cfg.get("by_case", False))))
"""


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f}"


def run_worker(cases, steps, reps, pythonpath=None, pinned=True, counts=None, by_case=False, alternating=False):
    env = dict(os.environ)
    # NumPy's BLAS threads would spin on the one CPU the worker keeps to.
    env["OPENBLAS_NUM_THREADS"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    cfg = json.dumps({"cases": cases, "steps": steps, "reps": reps, "pinned": pinned, "counts": counts,
                      "by_case": by_case, "alternating": alternating})
    r = subprocess.run([sys.executable, "-c", WORKER, cfg], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit(r.stderr)
    return json.loads(r.stdout)


def marginal(r, steps):
    return max(r["many"] - r["one"], 0.0) / (steps - 1)


THROUGHPUT_2D = [("Heat2D", "Heat2DVarA", "with_grid_arrays"), (256, 1024)]
THROUGHPUT_3D = [("Heat3D", "Heat3DVarA"), (24, 40)]


def throughput_cases(taus):
    cases = []
    for tau in taus:
        for kinds, sizes in (THROUGHPUT_2D, THROUGHPUT_3D):
            for n in sizes:
                for kind in kinds:
                    cases.append([kind, n, tau, False])
    return cases


def throughput_rows(taus, steps, reps, pythonpath=None):
    """[(class, grid, tau, seconds per node-step, multiple of the constant class)] on one core."""
    cases = throughput_cases(taus)
    r = run_worker(cases, steps, reps, pythonpath)
    rows = []
    for k, (kind, n, tau, _) in enumerate(cases):
        const = k - [c for c in cases[: k + 1] if c[1] == n and c[2] == tau].index(cases[k])
        t = marginal(r[k], steps) / r[k]["size"]
        rows.append((kind, grid_text(kind, n), tau, t, t / (marginal(r[const], steps) / r[const]["size"])))
    return rows


def grid_text(kind, n):
    return f"{n}^{3 if kind.startswith('Heat3D') else 2}"


def builds_of(baseline):
    return [("this build", None)] + ([("baseline", baseline)] if baseline else [])


def print_side_by_side(builds, results, head, build_head, label, cells):
    """The rows of every build side by side: `head` then build_head(name) per build, and for row k
    label(the first build's row k) then cells(row k) per build."""
    print(head + "".join(build_head(name) for name, _ in builds))
    for k, first in enumerate(results[0]):
        print(label(first) + "".join(cells(r[k]) for r in results))


def print_ns_rows(builds, results, third, width, ratio):
    """Rows (class, grid, third column, seconds per node-step, ratio) of every build side by side."""
    print_side_by_side(builds, results, f"{'class':>29} {'grid':>7} {third:>{width}}",
                       lambda name: f" | {name + ' ns':>14} {ratio:>8}",
                       lambda r: f"{r[0]:>29} {r[1]:>7} {r[2]:>{width}}",
                       lambda r: f" | {r[3] * 1e9:>14.2f} {r[4]:>8.2f}")


def throughput_table(taus, steps, reps, baseline):
    builds = builds_of(baseline)
    results = [throughput_rows(taus, steps, reps, path) for _, path in builds]
    print(f"time per node-step on one core (marginal step of a {steps}-step call, best of {reps} rounds);"
          f" 'x const' = multiple of Heat2D / Heat3D on the same grid and tau")
    print_ns_rows(builds, results, "tau", 6, "x const")


TAX_CASES = [["Heat2D", 1024, "h2", False], ["Heat2D", 1024, "h2", True], ["Heat2D", 2048, "h2", False],
             ["Heat2D", 2048, "h2", True], ["Heat3D", 100, "h2", False], ["Heat3D", 100, "h2", True],
             ["Heat2DVarA", 1024, "h2", False], ["Heat2DVarA", 2048, "h2", False],
             ["with_grid_arrays", 1024, "h2", False], ["Heat3DVarA", 100, "h2", False]]


def where_text(pinned):
    return "one core" if pinned else f"all threads ({len(os.sched_getaffinity(0))} CPUs)"


def tax_rows(steps, reps, pinned, across=False, pythonpath=None):
    """[(class, method, grid, seconds of a one-step call, marginal step, ratio)] for TAX_CASES."""
    results = run_worker(TAX_CASES, steps, reps, pythonpath, pinned, by_case=not across)
    rows = []
    for (kind, n, _, into), r in zip(TAX_CASES, results):
        m = marginal(r, steps)
        rows.append((kind, "evolve_into" if into else "evolve", grid_text(kind, n), r["one"], m,
                     r["one"] / m if m > 0 else float("inf")))
    return rows


def tax_table(steps, reps, baseline, across):
    builds = builds_of(baseline)
    for pinned in (True, False):
        results = [tax_rows(steps, reps, pinned, across, path) for _, path in builds]
        turns = "every round taking the cases in turn" if across else "the two taking turns"
        print(f"per-call tax on {where_text(pinned)} (tau = h^2): a one-step call against the marginal step of a"
              f" {steps}-step call, {turns}, best of {reps} rounds")
        print_side_by_side(builds, results, f"{'class':>17} {'method':>11} {'grid':>7}",
                           lambda name: f" | {name + ' 1 step':>18} {'marginal':>9} {'ratio':>6}",
                           lambda r: f"{r[0]:>17} {r[1]:>11} {r[2]:>7}",
                           lambda r: f" | {r[3] * 1e3:>15.2f} ms {r[4] * 1e3:>6.2f} ms {r[5]:>6.2f}")
        print()


# Heat2D, then with_grid_arrays with its tables kept and with the store's cap lowered to 256 MiB.
BUDGET_CASES = [["Heat2D", 2048, "h2", False], ["with_grid_arrays", 2048, "h2", False],
                ["with_grid_arrays", 2048, "h2", False, 256 << 20]]


def budget_rows(counts, reps, pinned, pythonpath=None):
    """[(class, grid, k, seconds per node-step in calls of k steps, multiple of Heat2D's)].  Each case
    runs in a process of its own, as a caller stepping that one instance: the instances of one
    process share its store of kept memory, where one case's calls would push out another's tables
    and arrays."""
    results = [run_worker([case], 0, reps, pythonpath, pinned, counts)[0] for case in BUDGET_CASES]
    rows = []
    n = BUDGET_CASES[0][1]
    for k, kind in ((1, "with_grid_arrays"), (2, "with_grid_arrays, cap 256 MiB")):
        for j, m in enumerate(counts):
            const = results[0]["calls"][j] / (m * results[0]["size"])
            t = results[k]["calls"][j] / (m * results[k]["size"])
            rows.append((kind, f"{n}^2", m, t, t / const))
    return rows


def budget_table(counts, reps, baseline):
    builds = builds_of(baseline)
    for pinned in (True, False):
        results = [budget_rows(counts, reps, pinned, path) for _, path in builds]
        print(f"with_grid_arrays at 2048^2, tables kept and beyond a cap of 256 MiB, {where_text(pinned)},"
              f" tau = h^2: time per node-step of calls of k steps, best of {reps};"
              f" 'x Heat2D' = multiple of Heat2D's calls of k steps")
        print_ns_rows(builds, results, "k", 3, "x Heat2D")
        print()


# ---- every coefficient and step size on the stencil routes -----------------------------

# (class, constant-coefficient class it is set against, grid, tau, its tau): each pair measured on
# the same grid, "s<k>" meaning sqrt(tau)/h = k.
STEP_PAIRS = [("with_grid_arrays_xy", "Heat2D_unit", 256, "h2", "h2"),
              ("with_grid_arrays_xy", "Heat2D_unit", 512, "h2", "h2"),
              ("Heat2DVarA", "Heat2D", 1025, "s1", "s1"),
              ("Heat2DVarA", "Heat2D", 1025, "s12", "s12"),
              ("Heat2DVarA", "Heat2D", 1025, "s24", "s24"),
              ("Heat2DVarA", "Heat2D", 1025, "s48", "s48"),
              ("with_grid_arrays", "Heat2D", 513, "s16", "s16"),
              ("with_grid_arrays", "Heat2D", 513, "s24", "s24"),
              ("Heat3DVarA", "Heat3D", 96, "s12", "s12"),
              ("Heat3DVarA", "Heat3D", 24, "s2", "s2"),
              ("Heat2D", "Heat2D", 65, "s10", "s1")]
ALTERNATING = [("with_grid_arrays", 512, "h2", "s0.7"), ("with_grid_arrays", 1024, "h2", "s0.7"),
               ("with_grid_arrays", 1024, "h2", "s0.75")]


def step_rows(steps, reps, pythonpath=None):
    """[(class, grid, tau, against, its tau, ratio per node-step)] on one core.  Each pair runs in a
    process of its own, the class and its reference taking turns, as a caller stepping that one
    instance: the instances of one process share its store of kept memory, where the tables of one
    pair's steps would push out another's between its calls."""
    rows = []
    for kind, const, n, tau, ctau in STEP_PAIRS:
        a, b = run_worker([[kind, n, tau, False], [const, n, ctau, False]], steps, reps, pythonpath)
        ta, tb = marginal(a, steps) / a["size"], marginal(b, steps) / b["size"]
        rows.append((kind, grid_text(kind, n), tau, const, ctau, ta, tb, ta / tb))
    return rows


def alternating_rows(reps, pythonpath=None):
    """[(class, grid, taus, s after a call of the same tau, s after a call of the other, ratio)] on
    one core."""
    alt = run_worker([list(c) for c in ALTERNATING], 0, reps, pythonpath, alternating=True)
    return [(kind, f"{n}^2", f"{ta},{tb}", one, two, two / one) for (kind, n, ta, tb), (one, two) in zip(ALTERNATING, alt)]


def step_table(steps, reps, baseline):
    builds = builds_of(baseline)
    results = [step_rows(steps, reps, path) for _, path in builds]
    print(f"every coefficient and step size, one core (marginal step of a {steps}-step call, best of {reps}"
          f" rounds, each pair in a process of its own, the two taking turns); tau 's<k>': sqrt(tau)/h = k;"
          f" ratio = ns per node-step over the reference class's")
    print_side_by_side(builds, results, f"{'class':>19} {'grid':>6} {'tau':>5} {'against':>12} {'tau':>5}",
                       lambda name: f" | {name + ' ns':>14} {'ref ns':>8} {'ratio':>7}",
                       lambda r: f"{r[0]:>19} {r[1]:>6} {r[2]:>5} {r[3]:>12} {r[4]:>5}",
                       lambda r: f" | {r[5] * 1e9:>14.2f} {r[6] * 1e9:>8.2f} {r[7]:>7.2f}")
    print()


def alternating_table(reps, baseline):
    builds = builds_of(baseline)
    results = [alternating_rows(reps, path) for _, path in builds]
    print(f"one-step calls of tau_a of one instance, one core: right after a call of tau_a, and right after a"
          f" call of tau_b (best of {reps})")
    print_side_by_side(builds, results, f"{'class':>19} {'grid':>6} {'taus':>10}",
                       lambda name: f" | {name + ' same tau':>18} {'other tau':>12} {'ratio':>7}",
                       lambda r: f"{r[0]:>19} {r[1]:>6} {r[2]:>10}",
                       lambda r: f" | {r[3] * 1e3:>15.2f} ms {r[4] * 1e3:>9.2f} ms {r[5]:>7.2f}")
    print()


# ---- time to a stated error ---------------------------------------------------------

T_END = 0.1
FINE = 4097
ACCURACY_GRIDS = (64, 128)


def a_x(x):
    return 1 + 0.5 * np.sin(x)


def a_y(y):
    return 1 + 0.5 * np.cos(y)


def g0(x):
    return np.exp(-x * x / 0.4)


def fine_flow(coef):
    """The 1-D flow u_t = a(x) u_xx, reflecting ends, of g0 at T_END on FINE nodes, as a spline."""
    import scipy.sparse as sp
    from scipy.interpolate import make_interp_spline
    from scipy.sparse.linalg import expm_multiply

    x = np.linspace(-np.pi, np.pi, FINE)
    h = x[1] - x[0]
    n = FINE
    # Fourth-order second difference with mirrored ghost nodes (u_-k = u_k, u_n-1+k = u_n-1-k).
    c = {-2: -1 / 12, -1: 4 / 3, 0: -5 / 2, 1: 4 / 3, 2: -1 / 12}
    rows, cols, vals = [], [], []
    for i in range(n):
        for off, w in c.items():
            j = i + off
            if j < 0:
                j = -j
            if j > n - 1:
                j = 2 * (n - 1) - j
            rows.append(i)
            cols.append(j)
            vals.append(w / (h * h))
    d2 = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    op = sp.diags(coef(x)) @ d2
    return make_interp_spline(x, expm_multiply(T_END * op, g0(x)), k=5)


def explicit_scheme(n, steps):
    """Forward Euler of the five-point scheme, mirrored ghost nodes; u[j, i] = u(x_i, y_j)."""
    x = np.linspace(-np.pi, np.pi, n)
    h = x[1] - x[0]
    dt = T_END / steps
    cx = (dt / (h * h)) * a_x(x)[None, :]
    cy = (dt / (h * h)) * a_y(x)[:, None]
    u = g0(x)[None, :] * g0(x)[:, None]
    p = np.empty((n + 2, n + 2))
    for _ in range(steps):
        p[1:-1, 1:-1] = u
        p[1:-1, 0] = u[:, 1]
        p[1:-1, -1] = u[:, -2]
        p[0, 1:-1] = u[1, :]
        p[-1, 1:-1] = u[-2, :]
        c2 = 2.0 * u
        u = u + cx * (p[1:-1, 2:] - c2 + p[1:-1, :-2]) + cy * (p[2:, 1:-1] - c2 + p[:-2, 1:-1])
    return u


def explicit_min_steps(n):
    h = 2 * np.pi / (n - 1)
    dt_max = h * h / (2 * (1.5 + 1.5))
    return int(np.ceil(T_END / dt_max))


def var_a_solver(n):
    import quorvane as q

    x = np.linspace(-np.pi, np.pi, n)
    solver = q.Heat2DVarA(-np.pi, np.pi, n, -np.pi, np.pi, n, a_x(x), a_y(x))
    u0 = (g0(x)[None, :] * g0(x)[:, None]).ravel()
    return lambda steps: solver.evolve(u0, T_END / steps, steps).reshape(n, n)


def accuracy_rows(reps):
    """[(grid, stated error, Heat2DVarA seconds, steps, error, NumPy seconds, steps, error)] on one core
    (this process runs pinned to one CPU meanwhile)."""
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        return accuracy_rows_here(reps)
    finally:
        os.sched_setaffinity(0, cpus)


def accuracy_rows_here(reps):
    fx, fy = fine_flow(a_x), fine_flow(a_y)
    rows = []
    for n in ACCURACY_GRIDS:
        x = np.linspace(-np.pi, np.pi, n)
        want = fy(x)[:, None] * fx(x)[None, :]
        var_a = var_a_solver(n)
        err_v = lambda s: float(np.max(np.abs(var_a(s) - want)))
        err_e = lambda s: float(np.max(np.abs(explicit_scheme(n, s) - want)))
        s0 = explicit_min_steps(n)
        floor = max(err_v(4096), err_e(16 * s0))
        tol = 2.0 * floor
        ladder_v = [1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 1024, 2048]
        ladder_e = [s0 * k for k in (1, 2, 3, 4, 6, 8, 12, 16)]
        sv = settled_steps(err_v, ladder_v, tol)
        se = settled_steps(err_e, ladder_e, tol)
        tv = timed(lambda: var_a(sv), reps)[0] if sv else float("nan")
        te = timed(lambda: explicit_scheme(n, se), reps)[0] if se else float("nan")
        rows.append((f"{n}^2", tol, tv, sv, err_v(sv) if sv else float("nan"),
                     te, se, err_e(se) if se else float("nan")))
    return rows


def accuracy_table(reps):
    rows = accuracy_rows(reps)
    print(f"time to a stated error on the same grid, one core: u_t = a_x(x) u_xx + a_y(y) u_yy on [-pi, pi]^2,"
          f" t = {T_END}, reflect; best of {reps}")
    print(f"{'grid':>6} {'stated error':>12} | {'Heat2DVarA':>10} {'steps':>5} {'error':>8} |"
          f" {'NumPy explicit':>14} {'steps':>5} {'error':>8} | {'ratio':>6}")
    for grid, tol, tv, sv, ev, te, se, ee in rows:
        print(f"{grid:>6} {tol:>12.2e} | {tv * 1e3:>7.2f} ms {sv or 0:>5} {ev:>8.1e} |"
              f" {te * 1e3:>11.2f} ms {se or 0:>5} {ee:>8.1e} | {te / tv:>6.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer rounds (3) and steps (6)")
    ap.add_argument("--taus", default="h2", help="comma-separated: h2, h2/16 or a number")
    ap.add_argument("--steps", type=int, default=None)
    ap.add_argument("--reps", type=int, default=None)
    ap.add_argument("--skip-throughput", action="store_true")
    ap.add_argument("--skip-tax", action="store_true")
    ap.add_argument("--skip-budget", action="store_true")
    ap.add_argument("--tax-across-cases", action="store_true",
                    help="per-call tax with every round taking all cases in turn (their arrays evicted between calls)")
    ap.add_argument("--budget-steps", default="1,10,40", help="comma-separated step counts per call")
    ap.add_argument("--skip-accuracy", action="store_true")
    ap.add_argument("--skip-steps", action="store_true",
                    help="skip the table of every coefficient and step size (STEP_PAIRS, ALTERNATING)")
    ap.add_argument("--baseline", default=None, help="PYTHONPATH of another build of the module")
    ap.add_argument("--only-alternating", action="store_true",
                    help="only the one-step calls alternating two step sizes (ALTERNATING)")
    args = ap.parse_args()
    steps = args.steps or (6 if args.quick else 11)
    reps = args.reps or (3 if args.quick else 5)
    print(load_line() + f" at the start; {os.cpu_count()} CPUs, runs pinned to one")
    if args.only_alternating:
        alternating_table(reps, args.baseline)
        print(load_line() + " at the end")
        return
    if not args.skip_steps:
        step_table(steps, reps, args.baseline)
        alternating_table(reps, args.baseline)
    if not args.skip_throughput:
        throughput_table(args.taus.split(","), steps, reps, args.baseline)
        print()
    if not args.skip_tax:
        tax_table(steps, reps, args.baseline, args.tax_across_cases)
    if not args.skip_budget:
        budget_table([int(k) for k in args.budget_steps.split(",")], max(1, reps // 2), args.baseline)
    if not args.skip_accuracy:
        accuracy_table(reps)
        print()
    print(load_line() + " at the end")


if __name__ == "__main__":
    main()
