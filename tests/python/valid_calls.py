"""A valid call of every callable the module registers, on small grids: each of the 98 names,
every constructor and factory, and the methods that take arguments.  CALLS lists (label, make,
args, kwargs), make() returning the callable (a bound method of a fresh instance, so that a call
that changes its object does not change the next one); the calls pass as given (REFUSED_AS_GIVEN
names the one that always refuses).  The table of module/test_refusal_texts.py, which replaces
one argument at a time by a wrong value."""
import numpy as np
import scipy.sparse as sp

import quorvane as qv

N = 16
X = np.linspace(0.0, 1.0, N)
U0 = np.cos(X)
NX, NY, NZ = 6, 5, 5
U2 = np.cos(np.arange(NX * NY) * 0.1)
U3 = np.cos(np.arange(NX * NY * NZ) * 0.1)


def path_csr(n):
    return sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(n, n), format="csr")


CSR = path_csr(N)
PATH = qv.Graph.path(N)
LAP = qv.Laplacian.combinatorial(PATH)
SYM = qv.SymmetricOperator.from_csr(CSR.indptr, CSR.indices, CSR.data, N)
GEN = qv.GeneralOperator.from_csr(N, CSR.indptr, CSR.indices, CSR.data)
F0 = np.cos(np.arange(N) * 0.3)
F2 = np.stack([F0, 2 * F0], axis=1).copy()


def ctor(cls):
    return lambda: cls


def meth(make, name):
    return lambda: getattr(make(), name)


def static(cls, name):
    return lambda: getattr(cls, name)


CALLS = []


def add(label, make, args=(), kwargs=None):
    CALLS.append((label, make, tuple(args), dict(kwargs or {})))


# 1-D state classes (xmin, xmax, n, u0, *, ...)
STATE_1D = {
    "Heat1D": {"boundary": "reflect"},
    "Heat1D4th": {"boundary": "reflect"},
    "Heat1D6th": {"boundary": "reflect"},
    "DriftReaction1D": {"b": 0.5, "c": 0.0, "boundary": "reflect"},
    "Shift1D": {"a": 0.5, "b": 0.0, "c": 0.0, "boundary": "reflect"},
    "Heat1DZeta4": {}, "Heat1DZeta6": {}, "Heat1DZeta8": {}, "DiffusionExpmv1D": {},
    "DriftReaction4th1D": {}, "TruncatedExp1D": {}, "TruncatedExp4th1D": {},
    "Strang1D": {"b": 0.5},
    "Killing1D": {"lo": 0.0, "hi": 1.0},
    "Reflected1D": {"origin": 0.0},
    "Robin1D": {"alpha": 1.0, "beta": 1.0, "origin": 0.0},
    "DirichletHeat2nd1D": {"origin": 0.0},
    "Howland1D": {"n_t": 11, "t_horizon": 0.1},
    "Subordinated1D": {"subordinator": "stable", "alpha": 0.5, "c": 1.0, "n_nodes": 32},
    "AdaptivePI": {"kernel": "heat2", "tol_abs": 1e-6, "tol_rel": 1e-4},
    "Adjoint": {"kernel": "heat2", "self_adjoint": False},
    "ObstacleChernoff": {"a": 1.0, "b": 0.0, "c": 0.0, "level": -2.0},
    "MatrixDiffusion1D": {"a_diag": 1.0, "c_coupling": 0.0},
}
for name, kw in STATE_1D.items():
    cls = getattr(qv, name)
    u0 = np.concatenate([U0, U0]) if name == "MatrixDiffusion1D" else U0
    add(name, ctor(cls), (0.0, 1.0, N, u0), kw)
    mk = (lambda cls=cls, u0=u0: cls(0.0, 1.0, N, u0))
    if name == "Howland1D":
        add(name + ".evolve", meth(mk, "evolve"))
    elif name == "Heat1DZeta8":
        add(name + ".evolve", meth(mk, "evolve"), (0.04, 4))
    elif name in ("TruncatedExp1D", "TruncatedExp4th1D"):
        add(name + ".evolve", meth(mk, "evolve"), (0.001, 4))
    elif name == "ObstacleChernoff":
        add(name + ".evolve", meth(lambda: qv.ObstacleChernoff(0.0, 1.0, N, U0, level=-2.0), "evolve"), (0.01, 4))
    elif name == "AdaptivePI":
        add(name + ".evolve", meth(mk, "evolve"), (0.01,))
    else:
        add(name + ".evolve", meth(mk, "evolve"), (0.01, 4))
add("Killing2nd1D", ctor(qv.Killing2nd1D), (0.0, 1.0, N, U0, 0.5), {"boundary": "reflect"})
add("Killing2nd1D.evolve", meth(lambda: qv.Killing2nd1D(0.0, 1.0, N, U0, 0.5), "evolve"), (0.01, 4))
add("Heat1D.evolve_chunked", meth(lambda: qv.Heat1D(0.0, 1.0, N, U0), "evolve_chunked"), (0.01, 4, 2))
add("Heat1D(dtype)", ctor(qv.Heat1D), (0.0, 1.0, N, U0), {"dtype": "f32"})
A = 1.0 + 0.3 * np.sin(X)
for name in ("Heat1D", "Heat1D4th", "Heat1D6th"):
    add(name + ".with_a_array", static(getattr(qv, name), "with_a_array"), (0.0, 1.0, N, A, U0),
        {"a_prime": 0.3 * np.cos(X), "a_double_prime": -0.3 * np.sin(X), "a_norm_bound": 1.3})
add("Heat1D.with_a_function", static(qv.Heat1D, "with_a_function"),
    (0.0, 1.0, N, lambda x: 1.0, lambda x: 0.0, lambda x: 0.0, 1.0, U0))
B = 0.2 * np.cos(X)
C = -0.1 * np.ones(N)
add("DriftReaction1D.with_arrays", static(qv.DriftReaction1D, "with_arrays"), (0.0, 1.0, N, B, C, 0.1, U0))
add("Shift1D.with_arrays", static(qv.Shift1D, "with_arrays"), (0.0, 1.0, N, A, B, C, 0.1, U0))
add("AdaptivePI.with_arrays", static(qv.AdaptivePI, "with_arrays"), (0.0, 1.0, N, A, B, C, 0.1, U0),
    {"tol_abs": 1e-6, "tol_rel": 1e-4})
add("DriftReaction1D.evolve_with_time_schedule",
    meth(lambda: qv.DriftReaction1D(0.0, 1.0, N, U0), "evolve_with_time_schedule"), (0.1, 4, [0.5, 0.2]),
    {"c": 0.0})
add("Shift1D.evolve_with_time_schedule", meth(lambda: qv.Shift1D(0.0, 1.0, N, U0), "evolve_with_time_schedule"),
    (0.1, 4, [0.5, 0.2]), {"b": 0.1, "c": 0.0})
add("Shift1D.evolve_batched", meth(lambda: qv.Shift1D(0.0, 1.0, N, U0), "evolve_batched"),
    (0.01, F2, 4))
add("Shift1D.evolve_with_coefficient_schedule",
    meth(lambda: qv.Shift1D(0.0, 1.0, N, U0), "evolve_with_coefficient_schedule"), (0.1, 4, [A, A]),
    {"b_schedule": [B, B], "c_schedule": [C, C]})
PSI = np.exp(1j * X) * np.exp(-X)
add("Schrodinger1D", ctor(qv.Schrodinger1D), (0.0, 1.0, N, PSI), {"boundary": "reflect"})
add("Schrodinger1D.evolve", meth(lambda: qv.Schrodinger1D(0.0, 1.0, N, PSI), "evolve"), (0.01, 4))
add("Schrodinger1D.from_parts", static(qv.Schrodinger1D, "from_parts"), (0.0, 1.0, N, PSI.real.copy(), PSI.imag.copy()))
add("Schrodinger1D.with_potential", static(qv.Schrodinger1D, "with_potential"), (0.0, 1.0, N, X * X, PSI))
add("Schrodinger1D.with_potential_parts", static(qv.Schrodinger1D, "with_potential_parts"),
    (0.0, 1.0, N, X * X, PSI.real.copy(), PSI.imag.copy()))
add("SchrodingerComplex1D", ctor(qv.SchrodingerComplex1D), (0.0, 1.0, N, PSI))
add("SchrodingerComplex1D.evolve", meth(lambda: qv.SchrodingerComplex1D(0.0, 1.0, N, PSI), "evolve"), (0.01, 4))
add("SchrodingerComplex1D.with_potential", static(qv.SchrodingerComplex1D, "with_potential"),
    (0.0, 1.0, N, X * X, PSI))
add("ObstacleChernoff(array)", ctor(qv.ObstacleChernoff), (0.0, 1.0, N, U0), {"obstacle_array": U0 - 1.0})
add("ObstacleChernoff.evolve_active_set_adjoint",
    meth(lambda: qv.ObstacleChernoff(0.0, 1.0, N, U0, level=-2.0), "evolve_active_set_adjoint"), (U0, U0, 0.01))

# 2-D/3-D grid heat
add("Heat2D", ctor(qv.Heat2D), (0.0, 1.0, NX, 0.0, 1.0, NY), {"boundary": "reflect"})
add("Heat2D.evolve", meth(lambda: qv.Heat2D(0.0, 1.0, NX, 0.0, 1.0, NY), "evolve"), (U2, 0.01, 4))
add("Heat2D.evolve_into", meth(lambda: qv.Heat2D(0.0, 1.0, NX, 0.0, 1.0, NY), "evolve_into"),
    (U2.copy(), 0.01, 4))
add("Heat3D", ctor(qv.Heat3D), (0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ))
add("Heat3D.evolve", meth(lambda: qv.Heat3D(0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ), "evolve"), (U3, 0.01, 4))
add("Heat3D.evolve_into", meth(lambda: qv.Heat3D(0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ), "evolve_into"),
    (U3.copy(), 0.01, 4))
AX2 = np.ones(NX * NY)
add("Heat2DVarA", ctor(qv.Heat2DVarA), (0.0, 1.0, NX, 0.0, 1.0, NY, np.ones(NX), np.ones(NY)))
add("Heat2DVarA.evolve", meth(lambda: qv.Heat2DVarA(0.0, 1.0, NX, 0.0, 1.0, NY, np.ones(NX), np.ones(NY)), "evolve"),
    (U2, 0.01, 4))
add("Heat2DVarA.with_grid_arrays", static(qv.Heat2DVarA, "with_grid_arrays"),
    (0.0, 1.0, NX, 0.0, 1.0, NY, AX2, AX2))
add("Heat3DVarA", ctor(qv.Heat3DVarA),
    (0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ, np.ones(NX), np.ones(NY), np.ones(NZ)))
add("Heat3DVarA.evolve", meth(lambda: qv.Heat3DVarA(0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ, np.ones(NX),
                                                    np.ones(NY), np.ones(NZ)), "evolve"), (U3, 0.01, 4))
add("NonSeparable2D", ctor(qv.NonSeparable2D), (0.0, 1.0, NX, 0.0, 1.0, NY, U2), {"c": 0.3})
add("NonSeparable2D.evolve", meth(lambda: qv.NonSeparable2D(0.0, 1.0, NX, 0.0, 1.0, NY, U2, c=0.3), "evolve"),
    (0.01, 4))
add("NonSeparable2D.with_beta_array", static(qv.NonSeparable2D, "with_beta_array"),
    (0.0, 1.0, NX, 0.0, 1.0, NY, 0.3 * np.ones(NX * NY), U2), {"beta_norm_bound": 0.3})
add("NonSeparable2DAniso", ctor(qv.NonSeparable2DAniso), (0.0, 1.0, NX, 0.0, 1.0, NY, 0.3 * np.ones(NX * NY), U2),
    {"beta_norm_bound": 0.3})
add("NonSeparable2DAniso.evolve", meth(lambda: qv.NonSeparable2DAniso(0.0, 1.0, NX, 0.0, 1.0, NY,
                                                                      0.3 * np.ones(NX * NY), U2), "evolve"), (0.01, 4))
add("MatrixDiffusion2D", ctor(qv.MatrixDiffusion2D), (0.0, 1.0, NX, 0.0, 1.0, NY, np.concatenate([U2, U2])),
    {"a_diag": 1.0, "c_coupling": 0.1})
add("MatrixDiffusion2D.evolve", meth(lambda: qv.MatrixDiffusion2D(0.0, 1.0, NX, 0.0, 1.0, NY,
                                                                  np.concatenate([U2, U2])), "evolve"), (0.01, 4))
add("MatrixDiffusion3D", ctor(qv.MatrixDiffusion3D), (0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ,
                                                      np.concatenate([U3, U3])), {"a_diag": 1.0, "c_coupling": 0.1})
add("MatrixDiffusion3D.evolve", meth(lambda: qv.MatrixDiffusion3D(0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ,
                                                                  np.concatenate([U3, U3])), "evolve"), (0.01, 4))
add("Manifold2D", ctor(qv.Manifold2D), (0.0, 1.0, NX, 0.0, 1.0, NY, U2),
    {"manifold": "torus", "radius": 1.0, "curvature_correction": False})
add("Manifold2D.evolve", meth(lambda: qv.Manifold2D(0.0, 1.0, NX, 0.0, 1.0, NY, U2), "evolve"), (0.01, 4))
A2 = np.tile(np.eye(2).ravel(), NX * NY)
A3 = np.tile(np.eye(3).ravel(), NX * NY * NZ)
add("AnisotropicShiftND2", ctor(qv.AnisotropicShiftND2), (NX, NY, 0.0, 1.0, 0.0, 1.0, A2),
    {"b_values": np.zeros(2 * NX * NY), "c_values": np.zeros(NX * NY)})
mk2 = lambda: qv.AnisotropicShiftND2(NX, NY, 0.0, 1.0, 0.0, 1.0, A2)
add("AnisotropicShiftND2.set_state", meth(mk2, "set_state"), (U2,))
add("AnisotropicShiftND2.evolve", meth(mk2, "evolve"), (0.01, 4))
add("AnisotropicShiftND3", ctor(qv.AnisotropicShiftND3), (NX, NY, NZ, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, A3),
    {"b_values": np.zeros(3 * NX * NY * NZ), "c_values": np.zeros(NX * NY * NZ)})
mk3 = lambda: qv.AnisotropicShiftND3(NX, NY, NZ, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, A3)
add("AnisotropicShiftND3.set_state", meth(mk3, "set_state"), (U3,))
add("AnisotropicShiftND3.evolve", meth(mk3, "evolve"), (0.01, 4))
add("HypoellipticChernoffKolmogorov", ctor(qv.HypoellipticChernoffKolmogorov), (0.0, 1.0, NX, -1.0, 1.0, NY, U2))
add("HypoellipticChernoffKolmogorov.evolve",
    meth(lambda: qv.HypoellipticChernoffKolmogorov(0.0, 1.0, NX, -1.0, 1.0, NY, U2), "evolve"), (0.01, 4))
U4 = np.cos(np.arange(6**4) * 0.01)
add("HypoellipticChernoffEngel", ctor(qv.HypoellipticChernoffEngel), (-2.0, 2.0, 6, U4))
add("HypoellipticChernoffEngel.evolve", meth(lambda: qv.HypoellipticChernoffEngel(-2.0, 2.0, 6, U4), "evolve"),
    (0.01, 2))
add("HypoellipticChernoffHeisenberg.kernel", meth(lambda: qv.HypoellipticChernoffHeisenberg(), "kernel"),
    (0.1, 0.2, 0.3, 0.4))
add("heisenberg_heat_kernel", lambda: qv.heisenberg_heat_kernel, (0.1, 0.2, 0.3, 0.4))
add("sample_gridfn2d", lambda: qv.sample_gridfn2d, (U2, 0.0, 1.0, NX, 0.0, 1.0, NY, 0.5, 0.5))
add("PointEval", ctor(qv.PointEval), (0.0, 1.0, N))
add("PointEval.eval_at", meth(lambda: qv.PointEval(0.0, 1.0, N), "eval_at"), (0.01, U0, 0.5), {"n_steps": 2})
add("Resolvent1D", ctor(qv.Resolvent1D), (0.0, 1.0, N), {"n_chernoff": 8})
add("Resolvent1D.eval", meth(lambda: qv.Resolvent1D(0.0, 1.0, N), "eval"), (1.0, U0))
add("Resolvent1D.residual", meth(lambda: qv.Resolvent1D(0.0, 1.0, N), "residual"), (1.0, U0))

# V3/V8 classes
add("EvolverHeat1DUnitV3", ctor(qv.EvolverHeat1DUnitV3), (0.0, 1.0, N, U0, 10))
add("EvolverHeat1DUnitV3.evolve_into", meth(lambda: qv.EvolverHeat1DUnitV3(0.0, 1.0, N, U0, 10), "evolve_into"),
    (0.01, U0.copy()))
add("EvolverHeat1DGreeksV3", ctor(qv.EvolverHeat1DGreeksV3), (0.0, 1.0, N, U0, 10, 0.5))
add("EvolverHeat1DGreeksV3.greeks", meth(lambda: qv.EvolverHeat1DGreeksV3(0.0, 1.0, N, U0, 10), "greeks"), (0.01,))
add("KilledDirichlet1D", ctor(qv.KilledDirichlet1D), (0.0, 1.0, N, U0, 4))
add("KilledDirichlet1D.apply", meth(lambda: qv.KilledDirichlet1D(0.0, 1.0, N, U0, 4), "apply"), (0.01,))
add("ResolventJumpV8", ctor(qv.ResolventJumpV8), (0.0, 1.0, N, 8))
add("ResolventJumpV8.jump", meth(lambda: qv.ResolventJumpV8(0.0, 1.0, N, 8), "jump"), (0.01, U0))
add("ResolventJump2DV8", ctor(qv.ResolventJump2DV8), (0.0, 1.0, NX, 0.0, 1.0, NY, 8))
add("ResolventJump2DV8.jump", meth(lambda: qv.ResolventJump2DV8(0.0, 1.0, NX, 0.0, 1.0, NY, 8), "jump"), (0.01, U2))
add("ResolventJump3DV8", ctor(qv.ResolventJump3DV8), (0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ, 8))
add("ResolventJump3DV8.jump", meth(lambda: qv.ResolventJump3DV8(0.0, 1.0, NX, 0.0, 1.0, NY, 0.0, 1.0, NZ, 8),
                                   "jump"), (0.01, U3))
POS = np.linspace(-1.0, 1.0, 8)
W8 = np.full(8, 1.0 / 8)
add("AdjointFokkerPlanckV8", ctor(qv.AdjointFokkerPlanckV8), (1.0, 0.0, 0.0))
mkfp = lambda: qv.AdjointFokkerPlanckV8(1.0, 0.0, 0.0)
add("AdjointFokkerPlanckV8.step", meth(mkfp, "step"), (0.01, POS, W8), {"n_steps": 2})
add("AdjointFokkerPlanckV8.second_moment", meth(mkfp, "second_moment"), (POS, W8))
add("AdjointFokkerPlanckV8.total_variation", meth(mkfp, "total_variation"), (POS, W8))
add("SmolyakD6V8", ctor(qv.SmolyakD6V8), (0.0, 1.0, 4))
add("SmolyakD6V8.apply", meth(lambda: qv.SmolyakD6V8(0.0, 1.0, 4), "apply"), (0.01, np.ones(4**6)), {"n_steps": 1})
add("ComplexTripleJumpV8", ctor(qv.ComplexTripleJumpV8), (0.0, 1.0, 4))
add("ComplexTripleJumpV8.apply_real", meth(lambda: qv.ComplexTripleJumpV8(0.0, 1.0, 4), "apply_real"),
    (0.01, np.ones(4**5)))
add("ObstacleGammaV8", ctor(qv.ObstacleGammaV8), (0.0, 1.0, N), {"level": -1.0})
add("ObstacleGammaV8(array)", ctor(qv.ObstacleGammaV8), (0.0, 1.0, N), {"obstacle_array": U0 - 1.0})
add("ObstacleGammaV8.inactive_gamma", meth(lambda: qv.ObstacleGammaV8(0.0, 1.0, N, level=-1.0), "inactive_gamma"),
    (U0,))
add("ObstacleNDV8", ctor(qv.ObstacleNDV8), (0.0, 1.0, NX, 0.0, 1.0, NY, 0.1))
add("ObstacleNDV8.apply", meth(lambda: qv.ObstacleNDV8(0.0, 1.0, NX, 0.0, 1.0, NY, 0.1), "apply"), (0.01, U2))
add("WentzellV8", ctor(qv.WentzellV8), (0.0, 1.0, N, U0, 4, 0.0, [1.0] * 4))
add("WentzellV8.from_family", static(qv.WentzellV8, "from_family"),
    (0.0, 1.0, N, U0, 4, 0.0, qv.GammaFamily.linear(1.0, 0.5)))
add("WentzellV8.evolve", meth(lambda: qv.WentzellV8(0.0, 1.0, N, U0, 4, 0.0, [1.0] * 4), "evolve"), (0.01,),
    {"t_offset": 0.0})
add("GammaFamily.constant", static(qv.GammaFamily, "constant"), (1.0,))
add("GammaFamily.linear", static(qv.GammaFamily, "linear"), (1.0, 0.5))
add("GammaFamily.exponential", static(qv.GammaFamily, "exponential"), (0.5,))
add("ReverseHeat1D", ctor(qv.ReverseHeat1D), (1.0, 0.0, 1.0, N, 4))
mkrh = lambda: qv.ReverseHeat1D(1.0, 0.0, 1.0, N, 4)
add("ReverseHeat1D.value_and_grad", meth(mkrh, "value_and_grad"), (0.001, U0, U0))
add("ReverseHeat1D.value_and_grad_kvec", meth(mkrh, "value_and_grad_kvec"), (0.001, [1.0], U0, U0))
add("shift1d_coeff_grad", lambda: qv.shift1d_coeff_grad, (0.0, 1.0, N, A, B, C, U0, U0, 0.01, 4),
    {"wrt": "a", "boundary": "reflect"})
add("Howland1D.n_t", meth(lambda: qv.Howland1D(0.0, 1.0, N, U0), "n_t"))

# graphs
add("GraphPath", ctor(qv.GraphPath), (N,))
add("Graph.path", static(qv.Graph, "path"), (N,))
add("Graph.cycle", static(qv.Graph, "cycle"), (N,))
EDGES = np.array([[i, i + 1, 1.0] for i in range(N - 1)])
add("Graph.from_edges", static(qv.Graph, "from_edges"), (N, EDGES))
add("Graph.from_edges(list)", static(qv.Graph, "from_edges"), (N, [(0, 1, 1.0), (1, 2, 0.5)]))
add("Graph.erdos_renyi", static(qv.Graph, "erdos_renyi"), (N, 0.3), {"seed": 7})
add("Graph.degree", meth(lambda: PATH, "degree"), (3,))
add("Laplacian.combinatorial", static(qv.Laplacian, "combinatorial"), (PATH,))
add("Laplacian.normalized", static(qv.Laplacian, "normalized"), (PATH,))
add("Laplacian.from_csr", static(qv.Laplacian, "from_csr"), (CSR.indptr, CSR.indices, CSR.data, N))
for name in ("GraphHeat", "VarCoefGraphHeat", "GraphHeat4th", "GraphHeat6"):
    cls = getattr(qv, name)
    if name == "VarCoefGraphHeat":
        args, kw = (PATH, np.ones(N)), {"rho_bar": 4.0}
        mk = lambda cls=cls: cls(PATH, np.ones(N), rho_bar=4.0)
    else:
        args, kw = (), {"graph": PATH, "rho_bar": 4.0}
        mk = lambda cls=cls: cls(graph=PATH, rho_bar=4.0)
    add(name, ctor(cls), args, kw)
    add(name + ".evolve", meth(mk, "evolve"), (0.1, 4, F0))
    add(name + ".evolve_batched", meth(mk, "evolve_batched"), (0.1, 4, F2))
add("GraphHeat(laplacian)", ctor(qv.GraphHeat), (), {"laplacian": LAP, "rho_bar": 4.0, "dtype": "f32"})
for name in ("MagnusGraphHeat", "MagnusGraphHeat6"):
    cls = getattr(qv, name)
    add(name, ctor(cls), (PATH,), {"lap_at_t": lambda t: LAP, "rho_bar_max": 4.0, "convergence_check": True})
    mk = lambda cls=cls: cls(PATH, lap_at_t=lambda t: LAP, rho_bar_max=4.0)
    add(name + ".evolve", meth(mk, "evolve"), (0.1, 4, F0))
    add(name + ".evolve_batched", meth(mk, "evolve_batched"), (0.1, 4, F2))
ONES = np.ones(N)
add("VarCoefMagnusGraph", ctor(qv.VarCoefMagnusGraph), (N,),
    {"lap_at_t": lambda t: LAP, "a_at_t": lambda t: ONES, "rho_bar_max": 4.0, "a_sup_max": 1.0})
mkvm = lambda: qv.VarCoefMagnusGraph(N, lap_at_t=lambda t: LAP, a_at_t=lambda t: ONES, rho_bar_max=4.0,
                                     a_sup_max=1.0)
add("VarCoefMagnusGraph.evolve", meth(mkvm, "evolve"), (0.1, 4, F0), {"t_start": 0.0})
add("VarCoefMagnusGraph.evolve_batched", meth(mkvm, "evolve_batched"), (0.1, 4, F2))
add("VarCoefMagnusGraph.compute_rho_bar", static(qv.VarCoefMagnusGraph, "compute_rho_bar"),
    (lambda t: LAP, lambda t: ONES, 0.0, 1.0, N), {"n_samples": 4})
add("GraphAdjoint", ctor(qv.GraphAdjoint), (PATH,), {"lap_at_t": lambda t: LAP, "rho_bar": 4.0})
add("GraphAdjoint.evolve_state_adjoint",
    meth(lambda: qv.GraphAdjoint(PATH, lap_at_t=lambda t: LAP, rho_bar=4.0), "evolve_state_adjoint"), (F0, 0.1, 4))
add("GraphAdjointPresampled.from_presampled", static(qv.GraphAdjointPresampled, "from_presampled"),
    (PATH, lambda t: LAP, 4.0, 4, 0.1), {"a": lambda t: ONES, "kernel": "varcoef_magnus_graph"})
mkps = lambda: qv.GraphAdjointPresampled.from_presampled(PATH, lambda t: LAP, 4.0, 4, 0.1)
add("GraphAdjointPresampled.evolve_state_adjoint", meth(mkps, "evolve_state_adjoint"), (F0,), {"n_steps": 4})
add("GraphAdjointPresampled.evolve_state_adjoint_batched", meth(mkps, "evolve_state_adjoint_batched"), (F2,),
    {"n_steps": 4})
add("GraphTraj", ctor(qv.GraphTraj), (PATH, 1.0))
add("StrangGraph.from_path", static(qv.StrangGraph, "from_path"), (PATH,))
add("StrangGraph.from_cycle", static(qv.StrangGraph, "from_cycle"), (qv.Graph.cycle(N),))
add("StrangGraph.evolve", meth(lambda: qv.StrangGraph.from_path(PATH), "evolve"), (0.1, 4, F0))
add("QuantumGraph.path", static(qv.QuantumGraph, "path"), (3, 1.0, 8))
add("QuantumGraph.star", static(qv.QuantumGraph, "star"), (3, 1.0, 8))
add("QuantumGraph.from_edges", static(qv.QuantumGraph, "from_edges"), ([0, 1, 1.0, 1, 2, 1.0],), {"n_grid": 8})
QG = qv.QuantumGraph.path(3, 1.0, 8)
add("QuantumGraphHeat", ctor(qv.QuantumGraphHeat), (QG,))
add("QuantumGraphHeat.set_state", meth(lambda: qv.QuantumGraphHeat(QG), "set_state"), (np.ones(24),))
add("QuantumGraphHeat.evolve", meth(lambda: qv.QuantumGraphHeat(QG), "evolve"), (0.01, 4))
add("edge_weight_grad", lambda: qv.edge_weight_grad, (PATH,),
    {"u0": F0, "dj_du_n": F0, "t": 0.1, "n_steps": 2, "rho_bar": 4.0, "params": [(0, 1), (1, 2)]})
add("edge_weight_grad_batched", lambda: qv.edge_weight_grad_batched, (PATH,),
    {"u0_cols": F2, "dj_du_n_cols": F2, "t": 0.1, "n_steps": 2, "rho_bar": 4.0, "params": [(0, 1), (1, 2)]})
add("GraphKrylov", ctor(qv.GraphKrylov), (LAP,), {"path": "chebyshev", "tol": 1e-10, "m_max": 18})
add("GraphKrylov.evolve_batched", meth(lambda: qv.GraphKrylov(LAP), "evolve_batched"), (0.01, F2))
add("graph_expmv_frechet", lambda: qv.graph_expmv_frechet, (qv.GraphKrylov(LAP), F2, F2),
    {"t": 0.01, "params": [(0, 1), (1, 2)]})

# sparse
add("SymmetricOperator.from_csr", static(qv.SymmetricOperator, "from_csr"), (CSR.indptr, CSR.indices, CSR.data, N),
    {"sym_tol": 1e-10})
add("SymmetricOperator.evolve_batched", meth(lambda: SYM, "evolve_batched"), (0.01, F2),
    {"path": "chebyshev", "tol": 1e-10, "m_max": 18, "n_steps": 10})
add("SymmetricOperator.evolve_batched(cg)", meth(lambda: SYM, "evolve_batched"), (0.01, F2),
    {"path": "implicit", "n_steps": 10, "cg_max_iter": 50})
add("GeneralOperator.from_csr", static(qv.GeneralOperator, "from_csr"), (N, CSR.indptr, CSR.indices, CSR.data))
add("GeneralOperator.evolve_batched", meth(lambda: GEN, "evolve_batched"), (0.01, F2))
add("GeneralOperator.apply_transpose", meth(lambda: GEN, "apply_transpose"), (F0,))
add("symmetric_op_expmv_frechet", lambda: qv.symmetric_op_expmv_frechet, (SYM, F2, F2),
    {"t": 0.01, "entries": [(0, 0), (0, 1)]})
add("ConservativeDiffusionChernoff.from_k_array", static(qv.ConservativeDiffusionChernoff, "from_k_array"),
    (N, 0.0, 1.0, ONES), {"r_contact": None, "boundary": "neumann"})
add("assemble_conservative_csr_1d", lambda: qv.assemble_conservative_csr_1d, (N, 0.0, 1.0, ONES))
add("MassKOperator.from_k_and_mass", static(qv.MassKOperator, "from_k_and_mass"), (SYM, np.eye(N).ravel()))
MK = qv.MassKOperator.from_k_and_mass(SYM, np.eye(N).ravel())
add("MassKOperator.evolve", meth(lambda: MK, "evolve"), (0.01, F0),
    {"path": "chebyshev", "tol": 1e-10, "m_max": 18, "n_steps": 10})
add("mass_lumped_evolve", lambda: qv.mass_lumped_evolve, (SYM, ONES, 0.01, F2),
    {"path": "chebyshev", "tol": 1e-10, "m_max": 18, "n_steps": 10})
add("Etdrk4.from_symmetric_op", static(qv.Etdrk4, "from_symmetric_op"), (SYM, "allen_cahn", 0.05))
ET = lambda: qv.Etdrk4.from_symmetric_op(SYM, "allen_cahn", 0.05)
add("Etdrk4.step", meth(ET, "step"), (0.1 * F0,))
add("Etdrk4.integrate", meth(ET, "integrate"), (0.1 * F0, 3))
add("phi_action", lambda: qv.phi_action, (SYM, 2, 0.1, F0))
add("phi_action_batched", lambda: qv.phi_action_batched, (SYM, 3, 0.1, F0))

# tensor trains and measures
SL = [np.linspace(1.0, 2.0, 8)] * 3
add("TtState", ctor(qv.TtState), (SL,))
add("TtState.n_j", meth(lambda: qv.TtState(SL), "n_j"), (1,))
add("TtState.inner_separable", meth(lambda: qv.TtState(SL), "inner_separable"), ([np.ones(8)] * 3,))
add("TtEvolver", ctor(qv.TtEvolver), ([0.1, 0.2, 0.3], [0.3, 0.0, -0.2], -0.1, [0.0] * 3, [1.0] * 3, 1e-12))
add("TtEvolver.evolve", meth(lambda: qv.TtEvolver([0.1, 0.2, 0.3], [0.3, 0.0, -0.2], -0.1, [0.0] * 3, [1.0] * 3,
                                                  1e-12), "evolve"), (qv.TtState(SL), 0.01, 2))
add("TtCoupledEvolver", ctor(qv.TtCoupledEvolver),
    ([1.0, 0.8, 1.2], [0.0] * 3, -0.1, ("Tridiagonal", 0.4), [0.0] * 3, [1.0] * 3, 1e-12))
add("TtCoupledEvolver.evolve", meth(lambda: qv.TtCoupledEvolver([1.0, 0.8, 1.2], [0.0] * 3, -0.1,
                                                                ("Tridiagonal", 0.4), [0.0] * 3, [1.0] * 3, 1e-12),
                                    "evolve"), (qv.TtState(SL), 0.01, 2))
XA = np.linspace(0.0, 1.0, 8)
add("VarCoefTtEvolver", ctor(qv.VarCoefTtEvolver), ([list(1.0 + 0 * XA)] * 3, [list(0.1 * XA)] * 3,
                                                    [[-0.2] * 8, [], [0.1] * 8], [(0.0, 1.0)] * 3, 1e-12))
add("VarCoefTtEvolver.evolve", meth(lambda: qv.VarCoefTtEvolver([list(1.0 + 0 * XA)] * 3, [list(0.1 * XA)] * 3,
                                                                [[-0.2] * 8, [], [0.1] * 8], [(0.0, 1.0)] * 3, 1e-12),
                                    "evolve"), (qv.TtState(SL), 0.01, 2))
add("MeasureState", ctor(qv.MeasureState), (POS, W8, 1))
add("MeasureState.marginal", meth(lambda: qv.MeasureState(POS, W8, 1), "marginal"),
    (0,))
add("GridlessEvolver", ctor(qv.GridlessEvolver), (1.0, 0.5, 0.0), {"voronoi_cap": 8, "gaussian_background": False})
add("GridlessEvolver.evolve", meth(lambda: qv.GridlessEvolver(1.0, 0.5, 0.0), "evolve"),
    (qv.MeasureState(POS, W8, 1), 0.01, 2))
add("GridlessEvolver.apply", meth(lambda: qv.GridlessEvolver(1.0, 0.5, 0.0), "apply"),
    (0.01, qv.MeasureState(POS, W8, 1), qv.MeasureState(POS, W8, 1)))
add("version", lambda: qv.version, ())

# Refuses whatever its arguments: the obstacle step has no transpose for its adjoint.
REFUSED_AS_GIVEN = {"ObstacleChernoff.evolve_active_set_adjoint"}
