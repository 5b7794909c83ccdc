"""Step limits: the largest single step each refusing class accepts, found by bisection, next
to the limit its docstring states."""
import re

import numpy as np

import quorvane

from .common import Fig, Row, Table, label_of


def accepts(step):
    """True when step() runs, False when the class refuses it as too long (CflViolated)."""
    try:
        step()
        return True
    except quorvane.QuorvaneError as err:
        if err.kind == "CflViolated":
            return False
        raise


def largest_step(step_at, lo, hi):
    """The largest tau in [lo, hi] that step_at(tau) accepts, by bisection on log tau to 1e-9
    relative (lo must run, hi be refused; None otherwise)."""
    if not accepts(lambda: step_at(lo)) or accepts(lambda: step_at(hi)):
        return None
    while hi / lo > 1 + 1e-9:
        mid = np.sqrt(lo * hi)
        if accepts(lambda: step_at(mid)):
            lo = mid
        else:
            hi = mid
    return lo


def refusal_text(step):
    """The kind of step()'s refusal and the passing step its message names."""
    try:
        step()
    except quorvane.QuorvaneError as err:
        named = re.findall(r"n_steps >= \d+|tau <= \d(?:[0-9.e+-]*\d)?", str(err))
        return f"{err.kind}: {', '.join(named) if named else 'names the condition only'}"
    return "runs"


def step_limits():
    """The largest single step each refusing class accepts, found by bisection on tau, next to
    the limit its docstring states; and what it says one step beyond."""
    rng = np.random.default_rng(12)
    x41, x101 = np.linspace(0.0, 1.0, 41), np.linspace(0.0, 1.0, 101)
    wentzell_u0 = np.cos(3 * x41) + 0.3 * np.sin(17 * x41)
    smolyak = quorvane.SmolyakD6V8(0.0, 1.0, 4)
    smolyak_u0 = rng.standard_normal(4**6)
    jump = quorvane.ComplexTripleJumpV8(-np.pi, np.pi, 4)
    jump_u0 = rng.standard_normal(4**5)
    signal = rng.standard_normal(40)
    star = quorvane.QuantumGraph.from_edges([0, 1, 1.0, 0, 2, 0.01, 0, 3, 2.5], 65)
    gridless = quorvane.GridlessEvolver(0.5, 0.0, -1.0)

    def measure_state():
        return quorvane.MeasureState([0.0], [1.0], 1)

    def manifold(lo, hi, kind):
        return lambda tau: quorvane.Manifold2D(lo[0], hi[0], 17, lo[1], hi[1], 17, np.ones(17 * 17),
                                               manifold=kind).evolve(tau, 1)

    def quantum(tau):
        heat = quorvane.QuantumGraphHeat(star)
        heat.set_state(np.ones(3 * 65))
        heat.evolve(tau, 1)
    # (label, the limit as the docstring states it, its value here, step_at(tau))
    cases = [
        ("WentzellV8 (41 nodes on [0, 1], c = 1e6, gamma = 1)", "tau <= L^2/16", 1 / 16,
         lambda tau: quorvane.WentzellV8(0.0, 1.0, 41, wentzell_u0, 1, 1e6, [1.0]).evolve(tau)),
        ("DriftReaction4th1D (101 nodes on [0, 1])", "2 sqrt(tau)/dx <= 3.75", (3.75 * 0.01 / 2) ** 2,
         lambda tau: quorvane.DriftReaction4th1D(0.0, 1.0, 101, np.cos(np.pi * x101)).evolve(tau, 1)),
        ("TruncatedExp4th1D (101 nodes on [0, 1])", "8 tau < 3 dx^2", 3 * 0.01**2 / 8,
         lambda tau: quorvane.TruncatedExp4th1D(0.0, 1.0, 101, np.cos(np.pi * x101)).evolve(tau, 1)),
        ("GridlessEvolver (a = 0.5, c = -1), apply", "-c tau <= 1 (c < 0)", 1.0,
         lambda tau: gridless.apply(tau, measure_state(), measure_state())),
        ("AdjointFokkerPlanckV8 (a = 0.5, c = -1), step", "-c tau <= 1 (c < 0)", 1.0,
         lambda tau: quorvane.AdjointFokkerPlanckV8(0.5, 0.0, -1.0).step(tau, [0.0], [1.0], 1)),
        ("SmolyakD6V8 (4 nodes per axis on [0, 1])", "2 sqrt(tau)/h <= 0.63", 0.099225 / 9,
         lambda tau: smolyak.apply(tau, smolyak_u0, 1)),
        ("ComplexTripleJumpV8 (box [-pi, pi], 4 nodes per axis)", "tau <= L^2/20.15 (1.959 here)", 1.959,
         lambda tau: jump.apply_real(tau, jump_u0)),
        ("Manifold2D torus (period 1, 17^2 nodes)", "tau <= period^2/16.33 (0.06125 for period 1)", 0.06125,
         manifold((0.0, 0.0), (1.0, 1.0), "torus")),
        ("Manifold2D sphere2 (r = 1, 17^2 nodes)", "tau <= 0.3022 r^2", 0.3022,
         manifold((0.0, 0.0), (np.pi, 2 * np.pi), "sphere2")),
        ("Manifold2D hyperbolic2 (s = 1, [-0.9, 0.9]^2, 17^2 nodes)", "tau <= 1.062 s^2", 1.062,
         manifold((-0.9, -0.9), (0.9, 0.9), "hyperbolic2")),
        ("StrangGraph.from_path (Graph.path(40))", "tau <= min(4/rho_A, 2/rho_B) = 1", 1.0,
         lambda tau: quorvane.StrangGraph.from_path(quorvane.Graph.path(40)).evolve(tau, 1, signal)),
        ("StrangGraph.from_cycle (Graph.cycle(40))", "tau <= min(4/rho_A, 2/rho_B) = 2/3", 2 / 3,
         lambda tau: quorvane.StrangGraph.from_cycle(quorvane.Graph.cycle(40)).evolve(tau, 1, signal)),
        ("QuantumGraphHeat (star, arms 1, 0.01, 2.5)", "sqrt(tau) <= the shortest edge at a vertex of "
         "degree >= 2", 1e-4, quantum),
    ]

    def row(label, stated, value, step_at):
        def measure():
            got = largest_step(step_at, value / 2, value * 2)
            if got is None:
                return [stated, Fig(value, ".4g"), "none in [limit/2, 2 limit]", "-", "-"], {}
            return [stated, Fig(value, ".4g"), Fig(got, ".4g"), Fig(got / value, ".4f"),
                    refusal_text(lambda: step_at(1.01 * got))], {}
        return Row(label_of(label), measure)
    return Table("Step limits: the largest single step accepted (bisection on tau to 1e-9), against the "
                 "limit the class's docstring states, and the refusal one percent beyond it",
                 ["class (setting)", "limit stated", "stated tau", "largest tau accepted", "measured / stated",
                  "beyond: kind, the passing step the message names"],
                 [row(*case) for case in cases])
