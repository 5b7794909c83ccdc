"""Calls whose result would hold NaN or inf from finite input fail with NanInf, say that the
result overflowed, and change nothing: the state, the caller's buffer and the returned value;
non-finite input keeps the refusal of the input, also where it reaches a step unchecked;
grids whose steps could only give NaN are refused when they are built."""
import re

import numpy as np
import pytest

import quorvane as qv
from quorvane import QuorvaneError

NON_FINITE = re.compile(r"^\[NanInf\] the result is not finite \(overflow from finite input\): (NaN|inf|-inf)$")
NON_FINITE_INPUT = re.compile(r"^\[NanInf\] all values must be finite \(no NaN/Inf\): (NaN|inf|-inf)$")
N = 33
# Finite, but sums and differences of two neighbours overflow, so every
# rule's weighted sum does (the difference form of the constant-coefficient
# stencil keeps a constant state exactly, so the signs alternate).
BIG = np.where(np.arange(N) % 2 == 0, 1.5e308, -1.5e308)
BIG_F32 = np.full(N, 3e38)

STATES = [
    ("Heat1D", lambda: qv.Heat1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 3)),
    ("Heat1D chunked", lambda: qv.Heat1D(0.0, 1.0, N, BIG), lambda s: s.evolve_chunked(1e-3, 4, 2)),
    ("Heat1D f32", lambda: qv.Heat1D(0.0, 1.0, N, BIG_F32, dtype="f32"), lambda s: s.evolve(1e-3, 1)),
    ("Heat1D with_a_array", lambda: qv.Heat1D.with_a_array(0.0, 1.0, N, np.ones(N), BIG),
     lambda s: s.evolve(1e-3, 1)),
    ("Reflected1D", lambda: qv.Reflected1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("Robin1D", lambda: qv.Robin1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("DirichletHeat2nd1D", lambda: qv.DirichletHeat2nd1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("Heat1D4th", lambda: qv.Heat1D4th(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("Heat1DZeta4", lambda: qv.Heat1DZeta4(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-3, 1)),
    ("TruncatedExp1D", lambda: qv.TruncatedExp1D(0.0, 1.0, N, BIG), lambda s: s.evolve(1e-5, 1)),
    # The same check in the other subsystems' step loops.
    ("Shift1D", lambda: qv.Shift1D(0.0, 1.0, N, np.ones(N), c=1e300), lambda s: s.evolve(0.1, 2)),
    ("MatrixDiffusion1D", lambda: qv.MatrixDiffusion1D(0.0, 1.0, 8, np.ones(16), c_coupling=800.0),
     lambda s: s.evolve(1.0, 1)),
    ("HypoellipticChernoffEngel", lambda: qv.HypoellipticChernoffEngel(0, 1, 4, np.full(256, 1.7e308)),
     lambda s: s.evolve(0.1, n_steps=2)),
    ("Manifold2D", lambda: qv.Manifold2D(0, 1, 4, 0, 1, 4, np.full(16, 1.7e308)), lambda s: s.evolve(0.1, n_steps=2)),
]


@pytest.mark.parametrize("make, call", [c[1:] for c in STATES], ids=[c[0] for c in STATES])
def test_state_keeps_values_when_the_result_is_not_finite(make, call):
    state = make()
    before = state.values()
    with pytest.raises(QuorvaneError, match=NON_FINITE) as e:
        call(state)
    assert e.value.kind == "NanInf"
    np.testing.assert_array_equal(state.values(), before)


def _with_nan(shape, at):
    v = np.ones(shape)
    v[at] = np.nan
    return v


PATH4 = qv.Graph.path(4)
# Non-finite input that no check refuses before the steps: each step loop (and the gradient and
# exponential engines) reports it as the input's fault, not as an overflow of the result.
NON_FINITE_INPUTS = [
    ("KilledDirichlet1D", lambda: qv.KilledDirichlet1D(0.0, 1.0, 4, [0.0, np.nan, 0.0, 0.0], 1)),
    ("GraphHeat.evolve", lambda: qv.GraphHeat(PATH4, rho_bar=4.0).evolve(1.0, 2, _with_nan(4, 1))),
    ("GraphHeat.evolve_batched",
     lambda: qv.GraphHeat(PATH4, rho_bar=4.0).evolve_batched(0.1, 1, _with_nan((4, 3), (2, 1)))),
    *[(f"GraphKrylov {path}", lambda path=path: qv.GraphKrylov(qv.Laplacian.combinatorial(PATH4), path=path)
       .evolve_batched(1.0, _with_nan((4, 2), (2, 1)))) for path in ("chebyshev", "lanczos")],
    ("MagnusGraphHeat.evolve_batched", lambda: qv.MagnusGraphHeat(PATH4, lap_at_t=lambda t: PATH4, rho_bar_max=4.0)
     .evolve_batched(1.0, 4, _with_nan((4, 1), (1, 0)))),
    ("GraphAdjoint.evolve_state_adjoint", lambda: qv.GraphAdjoint(PATH4, lap_at_t=lambda t: PATH4, rho_bar=4.0)
     .evolve_state_adjoint(_with_nan(4, 2), 0.4, 8)),
    ("edge_weight_grad", lambda: qv.edge_weight_grad(PATH4, u0=_with_nan(4, 1), dj_du_n=np.ones(4), t=1.0, n_steps=4,
                                                     rho_bar=4.0, params=[(0, 1)])),
    ("ComplexTripleJumpV8", lambda: qv.ComplexTripleJumpV8(0.0, 1.0, 4).apply_real(0.04, _with_nan(1024, 17))),
]


@pytest.mark.parametrize("call", [c[1] for c in NON_FINITE_INPUTS], ids=[c[0] for c in NON_FINITE_INPUTS])
def test_non_finite_input_keeps_the_refusal_of_the_input(call):
    with pytest.raises(QuorvaneError, match=NON_FINITE_INPUT) as e:
        call()
    assert e.value.kind == "NanInf"


def test_evolve_into_leaves_state_and_buffer_when_the_result_is_not_finite():
    ev = qv.EvolverHeat1DUnitV3(0.0, 1.0, N, BIG, 2)
    buf = np.full(N, -7.0)
    with pytest.raises(QuorvaneError, match=NON_FINITE) as e:
        ev.evolve_into(1e-3, buf)
    assert e.value.kind == "NanInf"
    np.testing.assert_array_equal(buf, np.full(N, -7.0))
    np.testing.assert_array_equal(ev.values(), BIG)


def test_killed_dirichlet_apply_refuses_a_non_finite_result():
    kd = qv.KilledDirichlet1D(0.0, 1.0, N, BIG, 1)
    with pytest.raises(QuorvaneError, match=NON_FINITE):
        kd.apply(1e-3)


def test_eval_at_refuses_a_non_finite_value():
    pe = qv.PointEval(0.0, 1.0, N)
    with pytest.raises(QuorvaneError, match=NON_FINITE):
        pe.eval_at(1e-3, BIG, 0.5)


# ---- grids whose every step would be NaN are refused at construction ------------------------

SPACING = "[GridMismatch] grid spacing must be finite and > 0"
COINCIDE = ("[GridMismatch] grid nodes xmin + i*h coincide in double precision: the spacing is below the "
            "rounding of the coordinates, h = ")
# (grid, message): a spacing that is inf or rounds to 0, and positive spacings whose nodes round
# together (the message then shows h).
DEGENERATE_GRIDS = [((-1e308, 1e308, 4), SPACING), ((0.0, 5e-324, 4), SPACING),
                    ((1e16, 1e16 + 2.0, 4), COINCIDE + "0.6666666666666666"),
                    ((1.0, 1.0 + 1e-12, 100000), COINCIDE + "1.0000989015713567e-17")]
CONSTRUCTORS = [
    ("Heat1D", lambda lo, hi, n: qv.Heat1D(lo, hi, n, np.zeros(n))),
    ("Heat1DZeta4", lambda lo, hi, n: qv.Heat1DZeta4(lo, hi, n, np.zeros(n))),
    ("Robin1D", lambda lo, hi, n: qv.Robin1D(lo, hi, n, np.zeros(n))),
    ("EvolverHeat1DUnitV3", lambda lo, hi, n: qv.EvolverHeat1DUnitV3(lo, hi, n, np.zeros(n), 1)),
    ("KilledDirichlet1D", lambda lo, hi, n: qv.KilledDirichlet1D(lo, hi, n, np.zeros(n), 1)),
    ("PointEval", lambda lo, hi, n: qv.PointEval(lo, hi, n)),
]


@pytest.mark.parametrize("grid, message", DEGENERATE_GRIDS, ids=["overflow", "underflow", "rounded", "rounded_inside"])
@pytest.mark.parametrize("make", [c[1] for c in CONSTRUCTORS], ids=[c[0] for c in CONSTRUCTORS])
def test_degenerate_spacing_is_refused_at_construction(make, grid, message):
    with pytest.raises(QuorvaneError) as e:
        make(*grid)
    assert str(e.value) == message
