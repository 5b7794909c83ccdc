"""1-D drift: u_t = u_xx + b u_x from a Gaussian, errors and the fewest steps accepted."""
import numpy as np

import quorvane

from .common import STEPS, Row, Table, at, ev, fewest_text, gauss, label_of, lines, order_cell, step_window, try_error


def drift():
    n, t, b, hi = 401, 0.5, 0.5, 1024
    x = np.linspace(-10.0, 10.0, n)

    def ex(s):
        return gauss(x + b * s, s)
    runs = {
        "Strang1D": lambda ns: ev(quorvane.Strang1D(-10.0, 10.0, n, ex(0.0), b=b), t, ns),
        "DriftReaction4th1D": lambda ns: ev(quorvane.DriftReaction4th1D(-10.0, 10.0, n, ex(0.0)), t, ns),
        "Shift1D (a = 1, b = 0.5)": lambda ns: ev(quorvane.Shift1D(-10.0, 10.0, n, ex(0.0), a=1.0, b=b), t, ns),
    }

    def row(name, run):
        def measure():
            errs = [try_error(lambda: run(ns), ex(t)) for ns in STEPS]
            window = step_window(run, hi)
            return ([order_cell(STEPS, errs)] + at(STEPS, errs, 16, 64, 1024)
                    + [fewest_text(window, hi, lambda k: f"tau = {t / k:.2e}")], {name: (STEPS, errs)})
        return Row(label_of(name), measure)
    return Table(f"1-D drift: u_t = u_xx + {b} u_x from a Gaussian ({n} nodes on [-10, 10], t = {t})",
                 ["class", "observed order", "16 steps", "64 steps", "1024 steps", "fewest steps accepted"],
                 [row(name, run) for name, run in runs.items()],
                 lines("drift_error", f"u_t = u_xx + {b} u_x, Gaussian, {n} nodes, t = {t}", "n_steps"))
