"""Steps that no double arithmetic can carry out are refused, and the state is kept.

A sample 2^52 grid cells or more from the grid can no longer be placed within a cell
(the position's rounding reaches a cell), so a step reaching that far is refused with
"[OutOfDomain] step displacement exceeds the representable grid range: <cells>" before
any value changes.  Below that range long steps stay exact.
"""
import re

import numpy as np
import pytest

import quorvane as qv
from quorvane import QuorvaneError

REFUSED = re.compile(r"^\[OutOfDomain\] step displacement exceeds the representable grid range: "
                     r"(\d\.\d{3}e\d+|inf)$")
N = 17
X = np.linspace(0.0, 1.0, N)
U0 = np.cos(3.0 * X) + X
ONES = np.ones(N)


def values_of(obj):
    return np.array(obj.values(), copy=True)


# ---- every 1-D class with a shift: one step far beyond the representable range ------------
#
# (id, make, refused call, read of the state or None).  The data are not constant, so a
# step that were carried out would change them.

def _with_a_function():
    return qv.Heat1D.with_a_function(0.0, 1.0, N, lambda x: 1e308, lambda x: 0.0, lambda x: 0.0, 2.0, U0)


def _evolver_v3():
    return qv.EvolverHeat1DUnitV3(0.0, 1.0, N, U0, 1)


def _evolve_into_v3(e):
    buf = np.zeros(N)
    e.evolve_into(1e40, buf)


def _quantum_graph():
    h = qv.QuantumGraphHeat(qv.QuantumGraph.path(2, n_grid=N))
    h.set_state(np.linspace(0.0, 1.0, h.values().size))
    return h


SHIFTED = [
    ("Shift1D", lambda: qv.Shift1D(0.0, 1.0, 33, np.linspace(0.0, 1.0, 33)), lambda s: s.evolve(1e200, 1), values_of),
    ("Shift1D periodic drift", lambda: qv.Shift1D(0.0, 1.0, N, U0, a=0.0, b=1e20, boundary="periodic"),
     lambda s: s.evolve(1.0, 1), values_of),
    ("Shift1D.with_arrays one far node",
     lambda: qv.Shift1D.with_arrays(0.0, 1.0, N, np.full(N, 0.5), np.where(X > 0.5, 1e300, 0.0), np.zeros(N), 1.0,
                                    U0),
     lambda s: s.evolve(0.1, 1), values_of),
    ("Shift1D time schedule", lambda: qv.Shift1D(0.0, 1.0, N, U0),
     lambda s: s.evolve_with_time_schedule(1e40, 1, [0.5, 0.5]), values_of),
    ("Shift1D coefficient schedule", lambda: qv.Shift1D(0.0, 1.0, N, U0),
     lambda s: s.evolve_with_coefficient_schedule(0.1, 1, [0.5], b_schedule=[np.full(N, 1e300)]), values_of),
    ("Shift1D.evolve_batched", lambda: qv.Shift1D(0.0, 1.0, N, U0),
     lambda s: s.evolve_batched(1e40, np.ones((N, 2)), 1), values_of),
    ("shift1d_coeff_grad", lambda: None,
     lambda _: qv.shift1d_coeff_grad(0.0, 1.0, N, np.full(N, 0.5), np.zeros(N), np.zeros(N), U0, ONES, 1e40, 2),
     None),
    ("Heat1D", lambda: qv.Heat1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("Heat1D f32", lambda: qv.Heat1D(0.0, 1.0, N, U0, dtype="f32"), lambda s: s.evolve(1e20, 1), values_of),
    ("Heat1D.evolve_chunked", lambda: qv.Heat1D(0.0, 1.0, N, U0), lambda s: s.evolve_chunked(1e40, 4, 2), values_of),
    ("Heat1D.with_a_array a_prime",
     lambda: qv.Heat1D.with_a_array(0.0, 1.0, 8, np.ones(8), U0[:8], a_prime=np.full(8, 1e200),
                                    a_double_prime=np.zeros(8), a_norm_bound=2.0),
     lambda s: s.evolve(1e-3, 10), values_of),
    ("Heat1D.with_a_function", _with_a_function, lambda s: s.evolve(1e-3, 10), values_of),
    ("Heat1D4th", lambda: qv.Heat1D4th(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("Heat1D6th", lambda: qv.Heat1D6th(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("DriftReaction1D periodic", lambda: qv.DriftReaction1D(0.0, 1.0, N, U0, b=1e200, boundary="periodic"),
     lambda s: s.evolve(1.0, 1), values_of),
    ("DriftReaction1D b=1e308", lambda: qv.DriftReaction1D(0.0, 1.0, N, U0, b=1e308), lambda s: s.evolve(1.0, 1),
     values_of),
    ("DriftReaction1D long time", lambda: qv.DriftReaction1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e50, 10),
     values_of),
    ("DriftReaction4th1D", lambda: qv.DriftReaction4th1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("Strang1D", lambda: qv.Strang1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e50, 10), values_of),
    ("Killing1D", lambda: qv.Killing1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("Killing2nd1D", lambda: qv.Killing2nd1D(0.0, 1.0, N, U0, 0.5), lambda s: s.evolve(1e40, 1), values_of),
    ("Reflected1D", lambda: qv.Reflected1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("Robin1D", lambda: qv.Robin1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    ("DirichletHeat2nd1D", lambda: qv.DirichletHeat2nd1D(0.0, 1.0, N, U0), lambda s: s.evolve(1e40, 1), values_of),
    *[(f"Adjoint {k}", (lambda k=k: qv.Adjoint(0.0, 1.0, N, U0, kernel=k)), lambda s: s.evolve(1e40, 1), values_of)
      for k in ("heat2", "heat4", "heat6", "drift", "shift")],
    ("ObstacleChernoff a=1e308", lambda: qv.ObstacleChernoff(0.0, 1.0, N, U0, a=1e308, level=-5.0),
     lambda s: s.evolve(1e-3, 10), values_of),
    ("ObstacleChernoff long time", lambda: qv.ObstacleChernoff(0.0, 1.0, N, U0, b=0.5, level=-5.0),
     lambda s: s.evolve(1e50, 10), values_of),
    ("Howland1D", lambda: qv.Howland1D(0.0, 1.0, N, U0, t_horizon=1e200), lambda s: s.evolve(), values_of),
    ("EvolverHeat1DUnitV3.evolve_into", _evolver_v3, _evolve_into_v3, values_of),
    ("EvolverHeat1DGreeksV3", lambda: qv.EvolverHeat1DGreeksV3(0.0, 1.0, N, U0, 1), lambda s: s.greeks(1e40),
     lambda s: s.greeks(0.0)[0]),
    ("ReverseHeat1D", lambda: qv.ReverseHeat1D(1.0, 0.0, 1.0, N, 2),
     lambda s: s.value_and_grad(1e40, U0, ONES), None),
    ("PointEval", lambda: qv.PointEval(0.0, 1.0, N), lambda s: s.eval_at(1e40, U0, 0.3), None),
    ("PointEval far point", lambda: qv.PointEval(0.0, 1.0, N), lambda s: s.eval_at(1e-3, U0, 1e300), None),
    ("QuantumGraphHeat", _quantum_graph, lambda s: s.evolve(1e40, 1), values_of),
]


@pytest.mark.parametrize("make, call, read", [c[1:] for c in SHIFTED], ids=[c[0] for c in SHIFTED])
def test_a_step_beyond_the_representable_grid_range_is_refused(make, call, read):
    obj = make()
    before = read(obj) if read else None
    with pytest.raises(QuorvaneError, match=REFUSED):
        call(obj)
    if read:
        np.testing.assert_array_equal(read(obj), before)


@pytest.mark.parametrize("make", [lambda: qv.AdaptivePI(0.0, 1.0, N, U0),
                                  lambda: qv.WentzellV8(0.0, 1.0, N, U0, 2, 0.0, [1.0, 1.0])],
                         ids=["AdaptivePI", "WentzellV8"])
def test_a_refused_step_keeps_the_state_of_classes_without_values(make):
    # These classes return their new values from evolve: after the refusal, a short
    # evolution gives exactly what it gives from a fresh instance.
    refused, fresh = make(), make()
    with pytest.raises(QuorvaneError, match=REFUSED):
        refused.evolve(1e40)
    np.testing.assert_array_equal(refused.evolve(1e-3), fresh.evolve(1e-3))


@pytest.mark.parametrize("exponent, refused", [(46, False), (48, True)])
def test_a_periodic_shift_by_whole_periods_is_exact_up_to_the_limit(exponent, refused):
    # n = 33 nodes on [0, 1] with the periodic policy: h = 1/32, the period is 33 cells.
    # A drift of 33 * 2**exponent cells lands on the same nodes; its positions are exact
    # below 2**52 cells (exponent 46: 2.3e15 cells), refused from there (exponent 48).
    u0 = np.cos(2.0 * np.pi * np.arange(33) / 33.0)
    s = qv.Shift1D(0.0, 1.0, 33, u0, a=0.0, b=0.5 * 33.0 * 2.0 ** exponent / 32.0, boundary="periodic")
    if refused:
        with pytest.raises(QuorvaneError, match=REFUSED):
            s.evolve(1.0, 1)
    else:
        s.evolve(1.0, 1)
    np.testing.assert_array_equal(s.values(), u0)


# ---- constants at huge times ------------------------------------------------------------
#
# Every class whose evolution keeps a constant state keeps it, or refuses the step with the
# state unchanged.  (id, make() holding ones, step) where step is "evolve" for the classes
# with evolve(t, n_steps) and values(), else a call (obj, t) returning the values.

def _grid_2d(cls, **kw):
    return cls(0.0, 1.0, 9, 0.0, 1.0, 9, **kw)


def _grid_3d(cls, *args):
    return cls(0.0, 1.0, 5, 0.0, 1.0, 5, 0.0, 1.0, 5, *args)


def _evolve_into(obj, t, size):
    buf = np.ones(size)
    try:
        obj.evolve_into(buf, t, 1)
    except QuorvaneError:
        np.testing.assert_array_equal(buf, np.ones(size))  # a refused call leaves the buffer alone
        raise
    return buf


def _quantum_graph_ones():
    h = qv.QuantumGraphHeat(qv.QuantumGraph.path(2, n_grid=N))
    h.set_state(np.ones(h.values().size))
    return h


def _anisotropic(dim):
    if dim == 2:
        s = qv.AnisotropicShiftND2(9, 9, 0.0, 1.0, 0.0, 1.0, np.tile([1.0, 0.0, 0.0, 1.0], 81),
                                   b_values=np.full(162, 0.5))
        s.set_state(np.ones(81))
    else:
        s = qv.AnisotropicShiftND3(5, 5, 5, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, np.tile(np.eye(3).ravel(), 125))
        s.set_state(np.ones(125))
    return s


class _Tt:
    """A TtEvolver (drift along axis 0) with its state; values() reads every entry."""

    def __init__(self):
        self.evolver = qv.TtEvolver([1.0, 1.0], [0.5, 0.0], 0.0, [0.0, 0.0], [1.0, 1.0], 1e-12)
        self.state = qv.TtState([np.ones(8), np.ones(8)])

    def evolve(self, t, n_steps):
        self.evolver.evolve(self.state, t, n_steps)

    def values(self):
        e = np.eye(8)
        return [self.state.inner_separable([e[i], e[j]]) for i in range(8) for j in range(8)]


class _Howland:
    """Howland1D evolves over its horizon: a time t is a lift with t_horizon = t."""

    def evolve(self, t, n_steps):
        self.lift = qv.Howland1D(0.0, 1.0, N, ONES, t_horizon=t)
        self.lift.evolve()

    def values(self):
        return self.lift.values()


CONSTANT_KEEPERS = [
    ("Heat1D", lambda: qv.Heat1D(0.0, 1.0, N, ONES), "evolve"),
    ("Heat1D f32", lambda: qv.Heat1D(0.0, 1.0, N, ONES, dtype="f32"), "evolve"),
    ("Heat1D.with_a_array", lambda: qv.Heat1D.with_a_array(0.0, 1.0, N, 1.0 + X, ONES), "evolve"),
    ("Heat1D4th", lambda: qv.Heat1D4th(0.0, 1.0, N, ONES), "evolve"),
    ("Heat1D6th", lambda: qv.Heat1D6th(0.0, 1.0, N, ONES), "evolve"),
    ("Heat1DZeta4", lambda: qv.Heat1DZeta4(0.0, 1.0, N, ONES), "evolve"),
    ("Heat1DZeta6", lambda: qv.Heat1DZeta6(0.0, 1.0, N, ONES), "evolve"),
    ("Heat1DZeta8", lambda: qv.Heat1DZeta8(0.0, 1.0, N, ONES), "evolve"),
    ("DiffusionExpmv1D", lambda: qv.DiffusionExpmv1D(0.0, 1.0, N, ONES), "evolve"),
    ("TruncatedExp1D", lambda: qv.TruncatedExp1D(0.0, 1.0, N, ONES), "evolve"),
    ("TruncatedExp4th1D", lambda: qv.TruncatedExp4th1D(0.0, 1.0, N, ONES), "evolve"),
    ("DriftReaction1D", lambda: qv.DriftReaction1D(0.0, 1.0, N, ONES), "evolve"),
    ("DriftReaction4th1D", lambda: qv.DriftReaction4th1D(0.0, 1.0, N, ONES), "evolve"),
    ("Shift1D", lambda: qv.Shift1D(0.0, 1.0, N, ONES, b=0.5), "evolve"),
    ("Strang1D", lambda: qv.Strang1D(0.0, 1.0, N, ONES), "evolve"),
    ("Killing2nd1D", lambda: qv.Killing2nd1D(0.0, 1.0, N, ONES), "evolve"),
    ("Reflected1D", lambda: qv.Reflected1D(0.0, 1.0, N, ONES), "evolve"),
    ("Subordinated1D", lambda: qv.Subordinated1D(0.0, 1.0, N, ONES), "evolve"),
    ("Adjoint", lambda: qv.Adjoint(0.0, 1.0, N, ONES, kernel="drift"), "evolve"),
    ("ObstacleChernoff", lambda: qv.ObstacleChernoff(0.0, 1.0, N, ONES, level=0.0), "evolve"),
    ("Howland1D", _Howland, "evolve"),
    ("QuantumGraphHeat", _quantum_graph_ones, "evolve"),
    ("WentzellV8", lambda: qv.WentzellV8(0.0, 1.0, N, ONES, 2, 0.0, [1.0, 1.0]), lambda s, t: s.evolve(t)),
    ("AdaptivePI", lambda: qv.AdaptivePI(0.0, 1.0, N, ONES), lambda s, t: s.evolve(t)),
    ("EvolverHeat1DGreeksV3", lambda: qv.EvolverHeat1DGreeksV3(0.0, 1.0, N, ONES, 2),
     lambda s, t: s.greeks(t)[0]),
    ("PointEval", lambda: qv.PointEval(0.0, 1.0, N), lambda s, t: [s.eval_at(t, ONES, 0.3)]),
    ("Heat2D", lambda: _grid_2d(qv.Heat2D), lambda s, t: s.evolve(np.ones(81), t, 1)),
    ("Heat2D.evolve_into", lambda: _grid_2d(qv.Heat2D), lambda s, t: _evolve_into(s, t, 81)),
    ("Heat3D", lambda: _grid_3d(qv.Heat3D), lambda s, t: s.evolve(np.ones(125), t, 1)),
    ("Heat3D.evolve_into", lambda: _grid_3d(qv.Heat3D), lambda s, t: _evolve_into(s, t, 125)),
    ("Heat2DVarA", lambda: _grid_2d(qv.Heat2DVarA, a_x=1.0 + X[:9], a_y=np.ones(9)),
     lambda s, t: s.evolve(np.ones(81), t, 1)),
    ("Heat3DVarA", lambda: _grid_3d(qv.Heat3DVarA, np.ones(5), np.ones(5), np.ones(5)),
     lambda s, t: s.evolve(np.ones(125), t, 1)),
    ("NonSeparable2D", lambda: qv.NonSeparable2D(0.0, 1.0, 9, 0.0, 1.0, 9, np.ones(81)), lambda s, t: s.evolve(t, 1)),
    # Crank-Nicolson steps: a constant is kept at every step size.
    ("MatrixDiffusion1D", lambda: qv.MatrixDiffusion1D(0.0, 1.0, N, np.ones(2 * N)), "evolve"),
    ("MatrixDiffusion2D", lambda: qv.MatrixDiffusion2D(0.0, 1.0, 9, 0.0, 1.0, 9, np.ones(2 * 81)), "evolve"),
    ("MatrixDiffusion3D", lambda: qv.MatrixDiffusion3D(0.0, 1.0, 5, 0.0, 1.0, 5, 0.0, 1.0, 5, np.ones(2 * 125)),
     "evolve"),
    ("AnisotropicShiftND2", lambda: _anisotropic(2), "evolve"),
    ("AnisotropicShiftND3", lambda: _anisotropic(3), "evolve"),
    ("Manifold2D torus", lambda: qv.Manifold2D(0.0, 1.0, 9, 0.0, 1.0, 9, np.ones(81)), "evolve"),
    ("Manifold2D sphere", lambda: qv.Manifold2D(0.1, 3.0, 9, 0.0, 6.0, 9, np.ones(81), manifold="sphere2"), "evolve"),
    ("Manifold2D disk", lambda: qv.Manifold2D(-0.9, 0.9, 9, -0.9, 0.9, 9, np.ones(81), manifold="hyperbolic2"),
     "evolve"),
    ("Kolmogorov", lambda: qv.HypoellipticChernoffKolmogorov(0.0, 1.0, 9, -1.0, 1.0, 9, np.ones(81)), "evolve"),
    ("Engel", lambda: qv.HypoellipticChernoffEngel(0.0, 1.0, 5, np.ones(625)), "evolve"),
    ("ObstacleNDV8", lambda: qv.ObstacleNDV8(0.0, 1.0, 9, 0.0, 1.0, 9, 0.0), lambda s, t: s.apply(t, np.ones(81))),
    ("SmolyakD6V8", lambda: qv.SmolyakD6V8(0.0, 1.0, 4), lambda s, t: s.apply(t, np.ones(4 ** 6))),
    ("TtEvolver", _Tt, "evolve"),
    ("GraphHeat", lambda: qv.GraphHeat(qv.Graph.path(8), rho_bar=4.0), lambda s, t: s.evolve(t, 1, np.ones(8))),
    ("ResolventJumpV8", lambda: qv.ResolventJumpV8(0.0, 1.0, N, 32), lambda s, t: s.jump(t, ONES)),
    ("ResolventJump2DV8", lambda: qv.ResolventJump2DV8(0.0, 1.0, 9, 0.0, 1.0, 9, 32),
     lambda s, t: s.jump(t, np.ones(81))),
]


@pytest.mark.parametrize("t", [1e40, 1e100, 1e300])
@pytest.mark.parametrize("make, step", [c[1:] for c in CONSTANT_KEEPERS], ids=[c[0] for c in CONSTANT_KEEPERS])
def test_a_constant_state_is_kept_or_the_step_refused(make, step, t):
    obj = make()
    stateful = step == "evolve"
    try:
        out = obj.evolve(t, 1) if stateful else step(obj, t)
    except QuorvaneError as e:
        assert re.match(r"^\[(OutOfDomain|CflViolated)\] ", str(e)), str(e)
        if stateful:
            np.testing.assert_array_equal(np.asarray(obj.values(), dtype=float), 1.0)
        return
    values = np.asarray(obj.values() if stateful else out, dtype=float)
    np.testing.assert_allclose(values, 1.0, rtol=0, atol=1e-12)
