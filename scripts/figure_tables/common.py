"""What every figure family shares: the checkout's paths, loading a module of the checkout by
path, the measured number (Fig), the row and table of docs/figures/measured.md, observed orders,
step windows, error cells, the log-log plot, and best-of-n wall times.  Nothing here imports
Matplotlib until a plot is drawn."""
import functools
import sys
import time
from pathlib import Path

import numpy as np

import quorvane

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "docs" / "figures"
STEPS = (4, 8, 16, 32, 64, 128, 256, 512, 1024)


def load(path):
    """A module of the checkout by file path (the examples' exact solutions and SciPy
    references, references of the tests, and the search of bench/heat1d.py serve here too)."""
    import runpy
    import types
    # The module imports its neighbours (bench/heat2d_varcoef.py imports bench/heat2d.py) as it
    # does when run as a script.
    sys.path.insert(0, str(path.parent))
    try:
        return types.SimpleNamespace(**runpy.run_path(str(path), run_name=f"figures_{path.stem}"))
    finally:
        sys.path.remove(str(path.parent))


def quietly(fn, *args):
    """fn(*args) with its printout discarded (an example's main prints its errors)."""
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args)


# References that several families use: the graph Laplacian as a SciPy matrix, and the
# zero-flux 1-D Laplacian with its SymmetricOperator.
scipy_laplacian = load(ROOT / "examples" / "graphs.py").scipy_laplacian
_operators = load(ROOT / "examples" / "operators.py")
neumann, symmetric = _operators.neumann_1d, _operators.symmetric


# ---- tables, rows and measured numbers -----------------------------------------------------

class Fig:
    """A measured number and the format it is printed in."""
    __slots__ = ("value", "fmt")

    def __init__(self, value, fmt):
        self.value, self.fmt = float(value), fmt

    def __str__(self):
        return format(self.value, self.fmt)


class Row:
    """One row of a table: its label (the first cell) and measure(), which returns the other
    cells (str or Fig) and the curves it adds to the table's plot ({name: (xs, ys)}).  cheap
    marks a row that measures in about a second or less; the figures test re-measures those."""

    def __init__(self, label, measure, cheap=True):
        self.label, self.measure, self.cheap = label, measure, cheap


class Table:
    """A table of docs/figures/measured.md.  plot(curves) draws its PNG (None: no plot);
    timed tables hold wall times, which the figures test does not compare."""

    def __init__(self, title, header, rows, plot=None, timed=False):
        self.title, self.header, self.rows, self.plot, self.timed = title, header, rows, plot, timed


def once(fn):
    """fn() computed on first use and kept: a reference that several rows share is computed
    only when a row that needs it is measured."""
    return functools.lru_cache(maxsize=None)(fn)


def fmt(e):
    """An error cell: "refused" for a refused step, else the error to two digits."""
    return "refused" if e is None else Fig(e, ".1e")


# The kinds with which a class refuses a step size or step count.
STEP_REFUSALS = ("CflViolated", "OutOfDomain")


def try_error(run, exact):
    """Max error of run() against exact, or None when the class refuses the step."""
    try:
        return float(np.max(np.abs(np.asarray(run()) - exact)))
    except quorvane.QuorvaneError as err:
        if err.kind in STEP_REFUSALS:
            return None
        raise


def slopes(steps, errs):
    """Observed orders log(e0/e1)/log(s1/s0) along the first run of falling errors, while
    both stay at least four times above the curve's smallest error (its spatial or rounding
    floor) and above 1e-12."""
    seen = [e for e in errs if e is not None]
    if not seen:
        return []
    floor = max(4 * min(seen), 1e-12)
    pairs = [(s0, e0, s1, e1) for (s0, e0), (s1, e1) in zip(zip(steps, errs), zip(steps[1:], errs[1:]))
             if e0 is not None and e1 is not None]
    out = []
    for s0, e0, s1, e1 in pairs:
        if e1 >= e0 or e1 <= floor:
            if out:
                break
            continue
        out.append(np.log(e0 / e1) / np.log(s1 / s0))
    return out


def order_cell(steps, errs):
    """The median observed order, or "-" when fewer than two step doublings show one."""
    s = slopes(steps, errs)
    return Fig(np.median(s), ".1f") if len(s) >= 2 else "-"


def refused(run):
    try:
        run()
        return False
    except quorvane.QuorvaneError as err:
        if err.kind in STEP_REFUSALS:
            return True
        raise


def step_window(run_with, hi):
    """(fewest, most): the smallest and the largest n_steps in [1, hi] that run_with(n_steps)
    accepts, or None when it refuses all of them.  The accepted counts are taken to be one
    interval (a largest step, and for some classes a smallest one too) that contains a power
    of two; its ends are found by bisection."""
    powers = [1 << k for k in range(hi.bit_length()) if 1 << k <= hi]
    first = next((p for p in powers if not refused(lambda: run_with(p))), None)
    if first is None:
        return None

    def edge(ok, bad):  # the accepted count next to the refused one
        while abs(bad - ok) > 1:
            mid = (ok + bad) // 2
            if refused(lambda: run_with(mid)):
                bad = mid
            else:
                ok = mid
        return ok
    fewest = 1 if first == 1 else edge(first, first // 2)
    if not refused(lambda: run_with(hi)):
        return fewest, hi
    last = first
    for p in powers:
        if p > first and not refused(lambda: run_with(p)):
            last = p
        elif p > first:
            break
    return fewest, edge(last, min(2 * last, hi))


def fewest_text(window, hi, per_step):
    """The step-limit cell of a table in step counts: the fewest steps accepted and what one
    step is then (per_step(n)), and the most steps accepted where that is bounded."""
    if window is None:
        return f"none up to {hi}"
    fewest, most = window
    text = f"{fewest} ({per_step(fewest)})" if fewest > 1 else "1 (no limit met)"
    return text if most == hi else f"{text}; at most {most}"


def convergence_cells(run, exact, steps, at_steps, hi, per_step):
    """(cells, errs) of a convergence row: the errors of run(n) against exact over steps, and
    the cells observed order, error at at_steps, best error and fewest steps accepted."""
    errs = [try_error(lambda: run(ns), exact) for ns in steps]
    cells = [order_cell(steps, errs), fmt(errs[steps.index(at_steps)]),
             fmt(min((e for e in errs if e is not None), default=None)),
             fewest_text(step_window(run, hi), hi, per_step)]
    return cells, errs


def lines(name, title, xlabel, ylabel="max error"):
    """A plot(curves) drawing every curve on log-log axes into docs/figures/<name>.png."""
    def draw(curves):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import matplotlib.ticker  # noqa: F401 (matplotlib.ticker below)
        fig, ax = plt.subplots(figsize=(5.2, 3.6), dpi=80)
        for label, (xs, ys) in curves.items():
            pts = [(x, y) for x, y in zip(xs, ys) if y is not None and y > 0]
            if pts:
                ax.loglog(*zip(*pts), marker="o", ms=3, lw=1.2, label=label)
        ticks = sorted({x for xs, _ in curves.values() for x in xs})
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xticks(ticks, [f"{x:g}" for x in ticks], fontsize=7)
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.set_title(title, fontsize=10)
        ax.grid(True, which="major", lw=0.4, alpha=0.5)
        ax.legend(fontsize=7, frameon=False)
        fig.tight_layout()
        fig.savefig(OUT / f"{name}.png", dpi=80)
        plt.close(fig)
    return draw


def label_of(name):
    """`Class` and the rest of a run's name: "Shift1D (a = 1)" -> "`Shift1D` (a = 1)"."""
    head = name.split()[0]
    return f"`{head}`" + name[len(head):]


def ev(state, t, ns):
    state.evolve(t, ns)
    return state.values()


def curve_row(name, run, exact, steps, cells, cheap=True):
    """A row of errors of run(n_steps) against exact over steps; cells(errs) gives the cells
    after the label."""
    def measure():
        errs = [try_error(lambda: run(ns), exact() if callable(exact) else exact) for ns in steps]
        return cells(errs), {name: (steps, errs)}
    return Row(label_of(name), measure, cheap)


def at(steps, errs, *which):
    return [fmt(errs[steps.index(k)]) for k in which]


# ---- shared exact solutions and timing -----------------------------------------------------

def gauss(x, t):
    """The heat flow u_t = u_xx of exp(-x^2) at time t."""
    return np.exp(-x**2 / (1 + 4 * t)) / np.sqrt(1 + 4 * t)


def best_of(fn, reps=3):
    """(the shortest wall time of reps calls of fn(), the last call's result)."""
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result

