"""2-D grids: the Gaussian under the 2-D heat classes, the variable-coefficient classes with
coefficients that vary, and the anisotropic shift with the straight continuation at its edges."""
import numpy as np

import quorvane

from .common import (ROOT, STEPS, Fig, Row, Table, at, curve_row, fewest_text, fmt, label_of, lines, load, once,
                     order_cell, step_window, try_error)


def aniso(n, flat, t, ns):
    a = np.tile([1.0, 0.0, 0.0, 1.0], n * n)
    s = quorvane.AnisotropicShiftND2(n, n, -8.0, 8.0, -8.0, 8.0, a)
    s.set_state(flat)
    s.evolve(t, ns)
    return s.values()


def multid():
    n, t, hi = 129, 0.25, 1024
    x = np.linspace(-8.0, 8.0, n)
    xx, yy = np.meshgrid(x, x, indexing="ij")
    flat = np.exp(-xx**2 - yy**2).ravel(order="F")

    def ex(s, c=0.0):
        # covariance 1/2 I + 2 s [[1, c/2], [c/2, 1]] (diag(2, 1/2) for the "var" case)
        gen = np.diag([2.0, 0.5]) if c == "var" else np.array([[1.0, c / 2], [c / 2, 1.0]])
        cov = 0.5 * np.eye(2) + 2 * s * gen
        inv = np.linalg.inv(cov)
        q = inv[0, 0] * xx**2 + 2 * inv[0, 1] * xx * yy + inv[1, 1] * yy**2
        return (0.5 / np.sqrt(np.linalg.det(cov)) * np.exp(-0.5 * q)).ravel(order="F")
    runs = {
        "Heat2D": (lambda ns: quorvane.Heat2D(-8.0, 8.0, n, -8.0, 8.0, n).evolve(flat, t / ns, ns), 0.0),
        "NonSeparable2D (c = 1)": (lambda ns: quorvane.NonSeparable2D(-8.0, 8.0, n, -8.0, 8.0, n, flat,
                                                                      c=1.0).evolve(t, ns), 1.0),
        "AnisotropicShiftND2": (lambda ns: aniso(n, flat, t, ns), 0.0),
        "Heat2DVarA (a_x = 2, a_y = 1/2)": (lambda ns: quorvane.Heat2DVarA(-8.0, 8.0, n, -8.0, 8.0, n, np.full(n, 2.0),
                                                                          np.full(n, 0.5)).evolve(flat, t / ns, ns),
                                            "var"),
    }
    steps = STEPS[:-2]

    def row(name, run, c):
        def measure():
            errs = [try_error(lambda: run(ns), ex(t, c)) for ns in steps]
            window = step_window(run, hi)
            return ([order_cell(steps, errs)] + at(steps, errs, 8, 32, 128, 256)
                    + [fewest_text(window, hi, lambda k: f"tau = {t / k:.2e}, dx = {16 / (n - 1):.3f}")],
                    {name: (steps, errs)})
        # The interpolation of AnisotropicShiftND2 makes its steps far dearer than the others'.
        return Row(label_of(name), measure, cheap=not name.startswith("AnisotropicShiftND2"))
    return Table(f"2-D: Gaussian exp(-x^2 - y^2) on [-8, 8]^2 ({n}^2 nodes, t = {t})",
                 ["class", "observed order", "8 steps", "32 steps", "128 steps", "256 steps",
                  "fewest steps accepted"],
                 [row(name, run, c) for name, (run, c) in runs.items()],
                 lines("multid_error", f"2-D Gaussian on [-8, 8]^2, {n}^2 nodes, t = {t}", "n_steps"))


# The coefficients of the varying rows, one per axis, and the data, exp(-|x|^2).
VAR_A_COEFFICIENTS = (lambda s: 1 + np.sin(s) / 2, lambda s: 1 + np.cos(s) / 2, lambda s: 1 + np.sin(s) / 2)
VAR_A_FINE_NODES = 801


@once
def flow_1d():
    """The 1-D reference of the variable-coefficient tests: u_t = a(x) u_xx with reflecting ends
    by expm_multiply of a fourth-order difference operator on a fine grid."""
    return load(ROOT / "tests" / "python" / "multid" / "test_heat_var_a.py").flow_1d


def multid_var_a():
    """Heat2DVarA and Heat3DVarA with coefficients that vary along their axes.  The operators of
    the axes commute and the data are a product, so the exact flow is the product of the 1-D
    flows of the axes, each a fine method-of-lines solution."""
    t, lo, hi = 0.25, -8.0, 8.0
    steps = STEPS[:-2]

    def product(factors):
        """The flat state (x fastest) of the product f_x(x) f_y(y) [f_z(z)] of the axis factors."""
        out = factors[0]
        for f in factors[1:]:
            out = np.multiply.outer(out, f)
        return out.ravel(order="F")

    def row(cls, n):
        d = 3 if cls is quorvane.Heat3DVarA else 2
        x = np.linspace(lo, hi, n)
        coefficients = VAR_A_COEFFICIENTS[:d]
        u0 = product([np.exp(-x**2)] * d)

        @once
        def exact():
            return product([flow_1d()(a, lambda s: np.exp(-s**2), t, x, VAR_A_FINE_NODES) for a in coefficients])

        @once
        def solver():
            return cls(*[lo, hi, n] * d, *[a(x) for a in coefficients])

        return curve_row(f"{cls.__name__} ({n}^{d} nodes)", lambda ns: solver().evolve(u0, t / ns, ns), exact, steps,
                         lambda errs: [order_cell(steps, errs)] + at(steps, errs, 8, 32, 128, 256))
    return Table(f"Coefficients that vary along their axes: Gaussian exp(-|x|^2) on [-8, 8]^d (t = {t}), "
                 "a_x = 1 + sin(x)/2, a_y = 1 + cos(y)/2, a_z = 1 + sin(z)/2, against the product of the axes' "
                 f"1-D flows (fourth-order differences on {VAR_A_FINE_NODES} nodes, expm_multiply)",
                 ["class", "observed order", "8 steps", "32 steps", "128 steps", "256 steps"],
                 [row(quorvane.Heat2DVarA, 129), row(quorvane.Heat3DVarA, 65)],
                 lines("multid_var_a_error", f"a_x(x), a_y(y), a_z(z) varying, t = {t}", "n_steps"))


ANISO_LINEAR_STEPS = (16, 64, 256, 1024)


def aniso_linear():
    """AnisotropicShiftND2 with boundary="linear" on [0, 1]^2 (17^2 nodes, A = [[1, b], [b, 1]],
    tau = 16 h^2): the bilinear xy, which the equation moves to xy + 2 b t, and standard normal
    values, whose edges the straight continuation extends with slopes of order 1/h.  One state is
    evolved through the step counts in turn (the same steps as one call each)."""
    n = 17
    x = np.linspace(0.0, 1.0, n)
    tau = 16 * (x[1] - x[0]) ** 2
    xx, yy = np.meshgrid(x, x, indexing="ij")
    rough = np.random.default_rng(14).standard_normal((n, n))

    def states(u0, b):
        """The state after each count of ANISO_LINEAR_STEPS, with its time."""
        s = quorvane.AnisotropicShiftND2(n, n, 0.0, 1.0, 0.0, 1.0, np.tile([1.0, b, b, 1.0], n * n),
                                         boundary="linear")
        s.set_state(u0)
        done = 0
        for ns in ANISO_LINEAR_STEPS:
            s.evolve((ns - done) * tau, ns - done)
            done = ns
            yield s.values_2d(), ns * tau

    def bilinear(b):
        def measure():
            return [fmt(np.max(np.abs(u - (xx * yy + 2 * b * t)))) for u, t in states(xx * yy, b)], {}
        return Row(f"bilinear xy, b = {b:g}: largest deviation from xy + 2 b t", measure, cheap=False)

    def growth(b):
        def measure():
            return [Fig(np.max(np.abs(u)) / np.max(np.abs(rough)), ".3g") for u, _ in states(rough, b)], {}
        return Row(f"standard normal values, b = {b:g}: largest value over the largest initial one", measure,
                   cheap=b == 0.5)
    return Table(f"AnisotropicShiftND2 with boundary=\"linear\": {n}^2 nodes of [0, 1]^2, A = [[1, b], [b, 1]], "
                 "tau = 16 h^2 (t = 16 h^2 n_steps)",
                 ["data, b: quantity"] + [f"{k} steps" for k in ANISO_LINEAR_STEPS],
                 [bilinear(0.5), growth(0.0), growth(0.5)])
