"""Speed against SciPy and NumPy: wall times at a stated accuracy (bench/heat1d.py,
bench/heat2d_varcoef.py, bench/drift_transport.py) and the Krylov and resolvent paths against
expm_multiply.  The bars of
speed.png collect the ratios these tables measure."""
import os

import numpy as np
from scipy.sparse import diags, eye, kron
from scipy.sparse.linalg import expm_multiply

import quorvane

from .common import OUT, ROOT, Row, Table, best_of, fmt, load, once, symmetric


# Bars of the speed plot, (label, SciPy time / quorvane time), filled by the speed tables.
SPEED_BARS = []


def speed_heat1d():
    """Time to a given accuracy on a Gaussian, by the search of bench/heat1d.py: the cheapest
    (n, n_steps) of each method by wall time."""
    bench = load(ROOT / "bench" / "heat1d.py")
    methods = [("Heat1D", bench.state_solver("Heat1D"), bench.state_solver("Heat1D")),
               ("Heat1D6th", bench.state_solver("Heat1D6th"), bench.state_solver("Heat1D6th")),
               ("Crank-Nicolson, solve_banded, 2nd-order Laplacian", bench.cn_spectral(2), bench.cn_banded(2)),
               ("Crank-Nicolson, solve_banded, 4th-order Laplacian", bench.cn_spectral(4), bench.cn_banded(4))]
    found = {}

    def row(tol, name, search, solve):
        def measure():
            found[tol, name] = r = bench.cheapest(search, solve, tol)
            if name.startswith("Crank-Nicolson, solve_banded, 4th"):
                ours = [(found[tol, k][0], k) for k in ("Heat1D", "Heat1D6th") if found.get((tol, k))]
                if r and ours:
                    t_best, best = min(ours)
                    SPEED_BARS.append((f"1-D heat to {tol:g}: {best}\nvs CN solve_banded (4th)", r[0] / t_best))
            return ([f"`{name}`" if name.startswith("Heat") else name]
                    + (["not reached"] * 4 if r is None else
                       [f"{r[0] * 1e3:.3f} ms", str(r[1]), str(r[2]), fmt(r[3])])), {}
        return Row(f"{tol:g}", measure, cheap=False)
    return Table(f"1-D heat, time to a max error on the Gaussian of bench/heat1d.py (t = {bench.T_END}; cheapest "
                 f"n, n_steps by wall time, best of 3; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} "
                 "cores)", ["max error", "method", "time", "n", "n_steps", "error"],
                 [row(tol, *m) for tol in (1e-6, 1e-8) for m in methods], timed=True)


# The variable-coefficient tables of bench/heat2d_varcoef.py: timings in pinned worker processes,
# tau = h^2, calls of 11 steps, best of 3.
VARCOEF_STEPS, VARCOEF_REPS = 11, 3


@once
def varcoef_bench():
    return load(ROOT / "bench" / "heat2d_varcoef.py")


def varcoef_label(kind):
    return "`Heat2DVarA.with_grid_arrays`" if kind == "with_grid_arrays" else f"`{kind}`"


def load_text():
    return f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def speed_varcoef():
    """Time per node-step of the variable-coefficient classes against the constant ones."""
    bench = varcoef_bench()
    cases = bench.throughput_cases(["h2"])
    rows = once(lambda: bench.throughput_rows(["h2"], VARCOEF_STEPS, VARCOEF_REPS))

    def row(k):
        def measure():
            _, _, _, t, ratio = rows()[k]
            return [f"{t * 1e9:.1f} ns", f"{ratio:.2f}"], {}
        kind, n = cases[k][:2]
        return Row(f"{varcoef_label(kind)}, {bench.grid_text(kind, n)}", measure, cheap=False)
    return Table("Variable coefficients on 2-D and 3-D grids, one core: time per node-step of "
                 f"bench/heat2d_varcoef.py (tau = h^2, marginal step of a call of {VARCOEF_STEPS} steps, best of "
                 f"{VARCOEF_REPS}; {load_text()})",
                 ["class, grid", "time per node-step", "× `Heat2D` / `Heat3D`"],
                 [row(k) for k in range(len(cases))], timed=True)


def speed_call_tax():
    """A one-step call against the marginal step of a longer call."""
    bench = varcoef_bench()
    runs = {pinned: once(lambda pinned=pinned: bench.tax_rows(VARCOEF_STEPS, VARCOEF_REPS, pinned))
            for pinned in (True, False)}

    def row(k):
        def measure():
            cells = []
            for pinned in (True, False):
                _, _, _, one, marginal, ratio = runs[pinned]()[k]
                cells += [f"{one * 1e3:.1f} ms", f"{marginal * 1e3:.1f} ms", f"{ratio:.2f}"]
            return cells, {}
        kind, n, _, into = bench.TAX_CASES[k]
        name = "`Heat2DVarA.with_grid_arrays` `evolve`" if kind == "with_grid_arrays" else \
            f"`{kind}.{'evolve_into' if into else 'evolve'}`"
        return Row(f"{name}, {bench.grid_text(kind, n)}", measure, cheap=False)
    return Table(f"One call of one step against the marginal step of a call of {VARCOEF_STEPS} steps (tau = h^2, "
                 f"the two taking turns, best of {VARCOEF_REPS}; {load_text()})",
                 ["call, grid", "one core: one step", "marginal step", "ratio",
                  "all threads: one step", "marginal step", "ratio"],
                 [row(k) for k in range(len(bench.TAX_CASES))], timed=True)


def speed_table_budget():
    """with_grid_arrays at 2048^2 with its tables kept against a store capped below them."""
    bench = varcoef_bench()
    counts = [1, 10, 40]
    runs = {pinned: once(lambda pinned=pinned: bench.budget_rows(counts, 1, pinned)) for pinned in (True, False)}

    def row(k):
        def measure():
            cells = []
            for pinned in (True, False):
                _, _, _, t, ratio = runs[pinned]()[k]
                cells += [f"{t * 1e9:.1f} ns", f"{ratio:.1f}"]
            return cells, {}
        # Rows of budget_rows: the tables kept, then the cap lowered, each for every k.
        case = "tables kept" if k < len(counts) else "cap lowered to 256 MiB"
        return Row(f"2048^2, {case}, k = {counts[k % len(counts)]}", measure, cheap=False)
    return Table("`Heat2DVarA.with_grid_arrays` at 2048^2 with its tables kept (the default cap) and beyond a "
                 "store capped at 256 MiB: time per node-step of calls of k steps (tau = h^2, best of 1; "
                 f"{load_text()})", ["grid, k", "one core", "× `Heat2D`", "all threads", "× `Heat2D`"],
                 [row(k) for k in range(2 * len(counts))], timed=True)


def speed_kept_tables():
    """One-step calls of with_grid_arrays with its tables kept, by bench/kept_tables.py."""
    bench = load(ROOT / "bench" / "kept_tables.py")
    ratios = [1, 4, 12, 24, 48]
    runs = {(n, kind): once(lambda n=n, kind=kind: bench.run(
        {"mode": "calls", "n": n, "kind": kind, "ratios": ratios, "reps": 3, "steps": 5}, None))
        for n in (1024, 2048) for kind in ("1+xy", "bench")}

    def row(n, kind, r):
        def measure():
            c = runs[n, kind]()[str(r)]
            per = 1e9 / (n * n)
            kept = "—" if c["kept"] is None else f"{c['kept'] / (n * n):.0f}"
            return [f"{c['one'] * per:.1f} ns", f"{c['marginal'] * per:.1f} ns", f"{c['one'] / c['marginal']:.2f}",
                    f"{c['one'] / c['heat']:.1f}", kept], {}
        coefficient = "1 + xy" if kind == "1+xy" else "bench"
        return Row(f"{n}^2, {coefficient}, sqrt(tau)/h = {r}", measure, cheap=False)
    alternating = {kind: once(lambda kind=kind: bench.run(
        {"mode": "alternating", "n": 1024, "kind": kind, "reps": 3, "steps": 5}, None)) for kind in ("1+xy", "bench")}

    def alternating_row(kind):
        def measure():
            c = alternating[kind]()
            return [f"{c['alternating'] / 1024 ** 2 * 1e9:.1f} ns", "—", f"{c['alternating'] / c['one']:.2f}", "—",
                    "—"], {}
        coefficient = "1 + xy" if kind == "1+xy" else "bench"
        return Row(f"1024^2, {coefficient}, one-step calls alternating tau = h^2 and 0.7 h^2 (ratio: to tau = h^2 "
                   "alone)", measure, cheap=False)
    return Table("`Heat2DVarA.with_grid_arrays` with its step size's tables kept, one core, by bench/kept_tables.py: "
                 "a call of one step against the marginal step of a call of 5 and against a one-step call of "
                 f"`Heat2D` (best of 3; {load_text()})",
                 ["grid, coefficient, step", "one-step call", "marginal step", "ratio", "× `Heat2D`",
                  "tables, bytes per node"],
                 [row(n, kind, r) for n in (1024, 2048) for kind in ("1+xy", "bench") for r in ratios]
                 + [alternating_row(kind) for kind in ("1+xy", "bench")], timed=True)


def speed_varcoef_numpy():
    """Heat2DVarA against a NumPy explicit scheme at equal error."""
    bench = varcoef_bench()
    rows = once(lambda: bench.accuracy_rows(VARCOEF_REPS))

    def row(k):
        def measure():
            grid, tol, tv, sv, ev, te, se, ee = rows()[k]
            if k == len(rows()) - 1:
                SPEED_BARS.append((f"Heat2DVarA {grid}\nvs NumPy explicit", te / tv))
            return [f"{tol:.1e}", f"{tv * 1e3:.2f} ms", str(sv), fmt(ev), f"{te * 1e3:.2f} ms", str(se), fmt(ee),
                    f"{te / tv:.1f}"], {}
        return Row(f"{bench.ACCURACY_GRIDS[k]}^2", measure, cheap=False)
    return Table(f"`Heat2DVarA` against a NumPy forward-Euler five-point scheme at a stated error (t = "
                 f"{bench.T_END}, one core, best of {VARCOEF_REPS}; {load_text()})",
                 ["grid", "stated error", "`Heat2DVarA`", "steps", "error", "NumPy explicit", "steps", "error",
                  "NumPy / `Heat2DVarA`"], [row(k) for k in range(len(bench.ACCURACY_GRIDS))], timed=True)


@once
def transport_bench():
    return load(ROOT / "bench" / "drift_transport.py")


def speed_transport():
    """Time to a given accuracy of a varying-drift transport, by the search of
    bench/drift_transport.py: DriftReaction1D.with_arrays against a NumPy semi-Lagrangian step."""
    bench = transport_bench()
    targets = (1e-4, 1e-5, 1e-6)
    found = once(lambda: {name: bench.time_to_targets(fn, targets, 3, {}) for name, fn in bench.METHODS})

    def row(tol, name):
        def measure():
            r = found()[name][tol]
            if name == bench.METHODS[1][0] and tol == 1e-5:
                ours = found()[bench.METHODS[0][0]][tol]
                if r and ours:
                    SPEED_BARS.append(("transport to 1e-05: DriftReaction1D\nvs NumPy semi-Lagrangian", r[0] / ours[0]))
            label = f"`{name}`" if name.startswith("Drift") else name
            return ([label] + (["not reached"] * 4 if r is None else
                               [f"{r[0] * 1e3:.3f} ms", str(r[1]), str(r[2]), fmt(r[3])])), {}
        return Row(f"{tol:g}", measure, cheap=False)
    return Table("Transport u_t = b u_x, b = 0.3 + 0.2 sin 2 pi x (period 1), u0 = exp(sin 2 pi x) cos 2 pi x, t = 1: "
                 "time to a max error of bench/drift_transport.py (cheapest n, n_steps by wall time, best of 3; "
                 f"{load_text()})", ["max error", "method", "time", "n", "n_steps", "error"],
                 [row(tol, name) for tol in targets for name, _ in bench.METHODS], timed=True)


def speed():
    t = 2.0
    side = 128
    h1 = diags([-np.ones(side - 1), np.r_[1.0, np.full(side - 2, 2.0), 1.0], -np.ones(side - 1)],
               [-1, 0, 1], format="csr")
    lap2 = (kron(h1, eye(side)) + kron(eye(side), h1)).tocsr()
    lap2.sort_indices()
    n = side * side

    def symmetric_row():
        v = np.random.default_rng(4).standard_normal((n, 1))
        t_ref, ref = best_of(lambda: expm_multiply(-t * lap2, v[:, 0]))
        op = symmetric(lap2)
        t_q, got = best_of(lambda: op.evolve_batched(t, v, tol=1e-10))
        SPEED_BARS.append(("SymmetricOperator\nvs expm_multiply", t_ref / t_q))
        return ["`SymmetricOperator.evolve_batched`", f"{t_q * 1e3:.1f} ms", "`scipy expm_multiply`",
                f"{t_ref * 1e3:.1f} ms", f"{t_ref / t_q:.1f}", fmt(float(np.max(np.abs(got[:, 0] - ref))))], {}

    def krylov_row():
        lapq = quorvane.Laplacian.from_csr(lap2.indptr, lap2.indices, lap2.data, n)
        gk = quorvane.GraphKrylov(lapq, tol=1e-10)
        v16 = np.random.default_rng(5).standard_normal((n, 16))
        # SciPy's peer is the faster of one call on the block and 16 one-column calls.
        t_block, ref = best_of(lambda: expm_multiply(-t * lap2, v16), reps=1)
        t_cols, _ = best_of(lambda: [expm_multiply(-t * lap2, v16[:, c]) for c in range(16)])
        t_ref = min(t_block, t_cols)
        peer = "`expm_multiply`, 16 one-column calls" if t_cols <= t_block else "`expm_multiply` on the block"
        t_q, got = best_of(lambda: gk.evolve_batched(t, v16))
        SPEED_BARS.append(("GraphKrylov 16 cols\nvs expm_multiply", t_ref / t_q))
        return ["`GraphKrylov.evolve_batched`", f"{t_q * 1e3:.1f} ms", peer,
                f"{t_ref * 1e3:.1f} ms (block: {t_block * 1e3:.0f} ms)", f"{t_ref / t_q:.1f}",
                fmt(float(np.max(np.abs(got - ref))))], {}

    m, tj = 64, 0.01

    def jump_row():
        hm = diags([-np.ones(m - 1), np.r_[1.0, np.full(m - 2, 2.0), 1.0], -np.ones(m - 1)], [-1, 0, 1],
                   format="csr") * (m - 1) ** 2
        a2 = (kron(hm, eye(m)) + kron(eye(m), hm)).tocsr()
        g = np.random.default_rng(6).standard_normal(m * m)
        jump = quorvane.ResolventJump2DV8(0.0, 1.0, m, 0.0, 1.0, m, 32)
        t_ref, ref = best_of(lambda: expm_multiply(-tj * a2, g))
        t_q, got = best_of(lambda: np.asarray(jump.jump(tj, g)).ravel(order="F"))
        SPEED_BARS.append(("ResolventJump2DV8\nvs expm_multiply", t_ref / t_q))
        return ["`ResolventJump2DV8.jump`", f"{t_q * 1e3:.1f} ms", "`scipy expm_multiply`", f"{t_ref * 1e3:.1f} ms",
                f"{t_ref / t_q:.1f}", fmt(float(np.max(np.abs(got - ref))))], {}

    def bars(_curves):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        labels, ratios = [b[0] for b in SPEED_BARS], [b[1] for b in SPEED_BARS]
        fig, ax = plt.subplots(figsize=(5.2, 3.6), dpi=80)
        ax.barh(range(len(ratios)), ratios, color="tab:blue")
        ax.set_yticks(range(len(ratios)), labels, fontsize=7)
        ax.axvline(1.0, color="0.3", lw=0.8)
        ax.set_xscale("log")
        ax.set_xlabel("SciPy or NumPy time / quorvane time (> 1: quorvane faster)")
        ax.set_title(f"At equal accuracy (see measured.md), {os.cpu_count()} cores, best of 3", fontsize=9)
        fig.tight_layout()
        fig.savefig(OUT / "speed.png", dpi=80)
        plt.close(fig)
    return Table(f"Speed against SciPy (best of 3 wall times; load average {os.getloadavg()[0]:.1f} on "
                 f"{os.cpu_count()} cores)",
                 ["task", "quorvane", "time", "peer", "time", "peer / quorvane", "max difference"],
                 [Row(f"exp(-tA)v, 2-D grid Laplacian {side}^2, t = {t}", symmetric_row, cheap=False),
                  Row("same, 16 columns", krylov_row, cheap=False),
                  Row(f"exp(tA)g, 2-D zero-flux heat {m}^2, t = {tj}", jump_row, cheap=False)],
                 bars, timed=True)
