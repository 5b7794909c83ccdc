"""Tensor trains: TtEvolver against an exact product of Fourier modes, and TtCoupledEvolver as
examples/tensor_train.py runs it."""
import numpy as np

import quorvane

from .common import ROOT, Row, Table, at, fmt, lines, load, order_cell, quietly

tt_point = load(ROOT / "examples" / "tensor_train.py").point


def tensor_train():
    t, d = 0.02, 4
    a, b = [0.5, 1.0, 0.25, 0.75], [0.0, 0.3, -0.2, 0.0]
    steps = (2, 4, 8, 16, 32, 64, 128)
    rng = np.random.default_rng(10)
    picks = {n: rng.integers(0, n, size=(20, d)) for n in (32, 128)}

    def row(n):
        def measure():
            x = np.arange(n) / (n - 1)
            k = 2 * np.pi / (n / (n - 1))
            pts = picks[n]
            exact = [np.prod([1 + 0.5 * np.exp(-a[j] * k**2 * t) * np.cos(k * (x[i] + b[j] * t))
                              for j, i in enumerate(idx)]) for idx in pts]
            errs = []
            for ns in steps:
                state = quorvane.TtState([1.0 + 0.5 * np.cos(k * x) for _ in range(d)])
                quorvane.TtEvolver(a, b, 0.0, [0.0] * d, [1.0] * d, 1e-12).evolve(state, t, ns)
                errs.append(max(abs(tt_point(state, idx) - e) for idx, e in zip(pts, exact)))
            return [order_cell(steps, errs)] + at(steps, errs, 2, 8, 32, 128), {f"TtEvolver, n = {n}": (steps, errs)}
        return Row(f"`TtEvolver` (d = 4, n = {n} per axis)", measure)
    return Table("Tensor trains: TtEvolver (d = 4, periodic, drift) against the exact product of Fourier modes, "
                 "t = 0.02", ["class", "observed order", "2 steps", "8 steps", "32 steps", "128 steps"],
                 [row(32), row(128)],
                 lines("tensor_train_error", "TtEvolver, d = 4, Fourier mode with drift, t = 0.02", "n_steps"))


def tt_coupled():
    """TtCoupledEvolver as examples/tensor_train.py runs it, on three grids."""
    example = load(ROOT / "examples" / "tensor_train.py")
    sizes = (16, 32, 64)

    def measure():
        return [fmt(quietly(example.main, n, 20)["TtCoupledEvolver"]) for n in sizes], {}
    return Table("Tensor trains: TtCoupledEvolver against the exact product of Fourier modes "
                 "(examples/tensor_train.py: d = 2, tridiagonal coupling rho = 0.6, t = 0.02, 20 steps)",
                 ["class"] + [f"{n} points per axis" for n in sizes],
                 [Row("`TtCoupledEvolver`", measure)])
