"""1-D boundaries: Dirichlet, killed and zero-flux walls against exact eigenmodes, Dirichlet
ends with a variable conductivity, and the Wentzell condition against a method-of-lines
solution."""
import numpy as np

import quorvane

from .common import ROOT, STEPS, Fig, Row, Table, at, curve_row, ev, fmt, label_of, lines, load, once, order_cell

wentzell_reference = load(ROOT / "tests" / "python" / "wentzell_reference.py").wentzell_reference


def killed(n, t, ns):
    m = 2 * (n - 1) + 1
    y = np.linspace(-0.5, 1.5, m)
    u0 = np.where((y > 0) & (y < 1), np.sin(np.pi * y), 0.0)
    s = quorvane.Killing1D(-0.5, 1.5, m, u0, lo=0.0, hi=1.0)
    s.evolve(t, ns)
    return np.asarray(s.values())[(n - 1) // 2:(n - 1) // 2 + n]


def boundaries():
    n, t = 101, 0.1
    x = np.linspace(0.0, 1.0, n)
    u0, exact = np.sin(np.pi * x), np.exp(-np.pi**2 * t) * np.sin(np.pi * x)
    c = np.cos(np.pi * x)
    c_exact = np.exp(-np.pi**2 * t) * c
    kappa = 3.0
    shown = (4, 16, 64, 256, 1024)

    def cells(errs):
        return [order_cell(STEPS, errs)] + at(STEPS, errs, *shown)
    runs = [
        ("DirichletHeat2nd1D", lambda ns: ev(quorvane.DirichletHeat2nd1D(0.0, 1.0, n, u0), t, ns), exact),
        ("KilledDirichlet1D", lambda ns: quorvane.KilledDirichlet1D(0.0, 1.0, n, u0, ns).apply(t), exact),
        # Killing1D zeroes the nodes outside its box [lo, hi): a grid reaching beyond the
        # interval (0, 1) kills the walker at the walls.
        ("Killing1D (box [0, 1) in [-0.5, 1.5])", lambda ns: killed(n, t, ns), exact),
        ("Reflected1D (zero flux, cos(pi x))", lambda ns: ev(quorvane.Reflected1D(0.0, 1.0, n, c), t, ns), c_exact),
        ("Heat1D (zero flux, cos(pi x))", lambda ns: ev(quorvane.Heat1D(0.0, 1.0, n, c), t, ns), c_exact),
        ("Killing2nd1D (kappa = 3, cos(pi x))",
         lambda ns: ev(quorvane.Killing2nd1D(0.0, 1.0, n, c, kappa), t, ns), np.exp(-kappa * t) * c_exact),
    ]
    return Table(f"1-D boundaries: u = 0 at 0 and 1 from sin(pi x) ({n} nodes, t = {t}); "
                 "zero flux from cos(pi x)",
                 ["class", "observed order"] + [f"{k} steps" for k in shown],
                 [curve_row(name, run, ex, STEPS, cells) for name, run, ex in runs],
                 lines("boundaries_error", f"sin(pi x) with u = 0 / cos(pi x) zero flux, {n} nodes, t = {t}",
                       "n_steps"))


def dirichlet_k():
    """u_t = (k u_x)_x with u = 0 at both ends and k = (1 + x)^2 on [0, 1]: with s = log(1 + x),
    u = (1 + x)^(-1/2) sin(mu s) solves (k u')' = -(mu^2 + 1/4) u, and mu = pi / log 2 puts
    its second zero at x = 1.  The conservative operator's exponential is computed to 1e-12,
    so the errors are those of the discretisation in space."""
    t = 0.1
    sizes = (17, 33, 65, 129, 257)
    mu = np.pi / np.log(2.0)

    def mode(x):
        return np.sin(mu * np.log1p(x)) / np.sqrt(1.0 + x)
    cases = [("ConservativeDiffusionChernoff (k = (1 + x)^2)", lambda x: (1.0 + x) ** 2, mode, mu**2 + 0.25),
             ("ConservativeDiffusionChernoff (k = 1, sin(pi x))", np.ones_like,
              lambda x: np.sin(np.pi * x), np.pi**2)]

    def row(name, k, u, lam):
        def measure():
            errs = []
            for n in sizes:
                x = np.linspace(0.0, 1.0, n)
                op = quorvane.ConservativeDiffusionChernoff.from_k_array(
                    n, 0.0, 1.0, k(x), boundary="dirichlet:0").to_symmetric_operator()
                got = op.evolve_batched(t, u(x).reshape(n, 1), tol=1e-12)[:, 0]
                errs.append(float(np.max(np.abs(got - np.exp(-lam * t) * u(x)))))
            cells = [n - 1 for n in sizes]
            return [order_cell(cells, errs)] + [fmt(e) for e in errs], {name: (cells, errs)}
        return Row(label_of(name), measure)
    return Table(f"Dirichlet ends with a variable conductivity: u_t = (k u_x)_x on [0, 1], u = 0 at both ends, "
                 f"boundary=\"dirichlet:0\", exp(-tA) by SymmetricOperator.evolve_batched (tol 1e-12), t = {t}, "
                 "against the exact eigenmode",
                 ["class", "observed order in dx"] + [f"n = {n}" for n in sizes],
                 [row(*case) for case in cases],
                 lines("dirichlet_k_error", f"u_t = (k u_x)_x, u = 0 at the ends, t = {t}", "1 / dx"))


WENTZELL_GRIDS = (26, 51, 101, 201, 401)


def wentzell():
    """WentzellV8 at steps tied to h (h^2/2, h/2) and at the longest step it accepts, L^2/16 (L = 1):
    one step for the wave at t = 1/16; for the bump at t = 0.2 the fewest steps accepted, 4 of
    0.05.  n_steps = ceil(t / tau), so a step is at most the tau named."""
    def bump(x):
        return np.exp(-10.0 * (x - 0.3) ** 2) + 0.5

    def wave(x):
        return np.cos(3 * x) + 0.3 * np.sin(17 * x)
    # name: (u0, gamma(t), the same as a GammaFamily, t)
    data = {"bump": (bump, lambda s: 1.0 + 0.5 * s, lambda: quorvane.GammaFamily.linear(1.0, 0.5), 0.2),
            "wave": (wave, lambda s: 1.0, lambda: quorvane.GammaFamily.constant(1.0), 1 / 16)}

    @once
    def reference(name, c):
        u0, gamma, _, t = data[name]
        return wentzell_reference(gamma, c, t, u0, n_fine=1601)
    rules = {"tau = h^2/2": lambda h: 0.5 * h * h, "tau = h/2": lambda h: 0.5 * h, "longest": lambda h: 1 / 16}

    def row(name, c, rule):
        u0, _, family, t = data[name]

        def measure():
            xr, ur = reference(name, c)
            errs = []
            for n in WENTZELL_GRIDS:
                x = np.linspace(0.0, 1.0, n)
                n_steps = int(np.ceil(t / rules[rule](x[1]) - 1e-9))
                w = quorvane.WentzellV8.from_family(0.0, 1.0, n, u0(x), n_steps, c, family())
                errs.append(float(np.max(np.abs(w.evolve(t) - np.interp(x, xr, ur)))))
            return [Fig(np.max(np.abs(ur)), ".2f")] + [fmt(e) for e in errs], {}
        longest = ("4 steps of 0.05 (the fewest accepted)" if name == "bump"
                   else "1 step of L^2/16 (the longest accepted)")
        return Row(f"{name}, c = {c:g}, {longest if rule == 'longest' else rule}".replace("1e+06", "1e6"), measure,
                   cheap=name == "wave" and c == 1e6 and rule == "longest")
    return Table("WentzellV8 against a method-of-lines solution (BDF, 1601 nodes): bump exp(-10 (x - 0.3)^2) + 0.5 "
                 "with gamma = 1 + t/2 at t = 0.2, wave cos 3x + 0.3 sin 17x with gamma = 1 at t = 1/16, on [0, 1]; "
                 "largest error over the nodes",
                 ["data, reaction, step", "max abs reference"] + [f"{n} nodes" for n in WENTZELL_GRIDS],
                 [row(name, c, rule) for name in data for c in (5.0, 1e6) for rule in rules])
