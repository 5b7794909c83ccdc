// The module's registration list: every class, the exception and every module
// function, in the order in which the module adds them (and lists them in
// `__all__`), grouped in three waves.
//
// Each class and function is declared here as a weak symbol.  A family file
// that defines a class adds one line,
//     QV_REGISTER_CLASS(PointEval, PointEvalClass)
// and a module function one line,
//     QV_REGISTER_FUNCTION(sample_gridfn2d, kSampleGridfn2dDef)
// The symbols are weak so that an entry no file defines still links (as a
// null address): registration then fails the import with an ImportError
// naming the entry (module/registration.cpp), a clearer report than the
// loader's "undefined symbol" with a mangled name.
#pragma once

#include "binding/pending_error.hpp"

// X(kind, name): kind is CLASS, EXCEPTION or FUNCTION.
#define QV_REGISTRATION_WAVE_1(X)                                                                        \
  X(CLASS, Heat1D) X(CLASS, Heat2D) X(CLASS, Heat3D) X(CLASS, Heat1D4th) X(CLASS, Heat1D6th)             \
  X(CLASS, DriftReaction1D) X(CLASS, Shift1D) X(CLASS, Schrodinger1D) X(CLASS, GraphPath)               \
  X(CLASS, GraphHeat) X(CLASS, MagnusGraphHeat) X(CLASS, Graph) X(CLASS, Laplacian)                     \
  X(CLASS, GraphHeat4th) X(CLASS, VarCoefGraphHeat) X(CLASS, MagnusGraphHeat6) X(CLASS, GraphHeat6)     \
  X(CLASS, VarCoefMagnusGraph) X(CLASS, NonSeparable2D) X(CLASS, Adjoint) X(CLASS, GraphAdjoint)        \
  X(CLASS, GraphAdjointPresampled) X(CLASS, AdaptivePI) X(EXCEPTION, QuorvaneError) X(FUNCTION, version)

#define QV_REGISTRATION_WAVE_2(X)                                                                           \
  X(CLASS, GrowthV3) X(CLASS, EvolverHeat1DUnitV3) X(CLASS, HypoellipticChernoffHeisenberg)                 \
  X(FUNCTION, heisenberg_heat_kernel) X(CLASS, Heat1DZeta4) X(CLASS, Heat1DZeta6) X(CLASS, DiffusionExpmv1D) \
  X(CLASS, DriftReaction4th1D) X(CLASS, Killing2nd1D) X(CLASS, MatrixDiffusion2D) X(CLASS, MatrixDiffusion3D) \
  X(CLASS, Heat1DZeta8) X(CLASS, TruncatedExp1D) X(CLASS, TruncatedExp4th1D) X(CLASS, Strang1D)              \
  X(CLASS, SchrodingerComplex1D) X(CLASS, Resolvent1D) X(CLASS, Killing1D) X(CLASS, Reflected1D)             \
  X(CLASS, Robin1D) X(CLASS, DirichletHeat2nd1D) X(CLASS, Howland1D) X(CLASS, Subordinated1D)               \
  X(CLASS, Manifold2D) X(CLASS, HypoellipticChernoffKolmogorov) X(CLASS, HypoellipticChernoffEngel)          \
  X(CLASS, QuantumGraph) X(CLASS, QuantumGraphHeat) X(CLASS, MatrixDiffusion1D) X(CLASS, PointEval)          \
  X(CLASS, GraphTraj) X(CLASS, StrangGraph) X(FUNCTION, sample_gridfn2d) X(CLASS, AnisotropicShiftND2)       \
  X(CLASS, AnisotropicShiftND3) X(CLASS, NonSeparable2DAniso) X(CLASS, Heat2DVarA) X(CLASS, Heat3DVarA)      \
  X(FUNCTION, edge_weight_grad) X(FUNCTION, edge_weight_grad_batched)

#define QV_REGISTRATION_WAVE_3(X)                                                                         \
  X(CLASS, ObstacleChernoff) X(CLASS, EvolverHeat1DGreeksV3) X(CLASS, KilledDirichlet1D)                  \
  X(CLASS, ResolventJumpV8) X(CLASS, ResolventJump2DV8) X(CLASS, ResolventJump3DV8)                       \
  X(CLASS, AdjointFokkerPlanckV8) X(CLASS, SmolyakD6V8) X(CLASS, ComplexTripleJumpV8)                     \
  X(CLASS, ObstacleGammaV8) X(CLASS, ObstacleNDV8) X(CLASS, WentzellV8) X(CLASS, GammaFamily)             \
  X(CLASS, ReverseHeat1D) X(CLASS, TtState) X(CLASS, TtEvolver) X(CLASS, TtCoupledEvolver)                \
  X(CLASS, MeasureState) X(CLASS, GridlessEvolver) X(CLASS, VarCoefTtEvolver) X(CLASS, GraphKrylov)       \
  X(FUNCTION, graph_expmv_frechet) X(CLASS, ConservativeDiffusionChernoff)                                \
  X(FUNCTION, assemble_conservative_csr_1d) X(CLASS, MassKOperator) X(FUNCTION, mass_lumped_evolve)       \
  X(CLASS, Etdrk4) X(FUNCTION, phi_action) X(FUNCTION, phi_action_batched) X(CLASS, SymmetricOperator)    \
  X(FUNCTION, symmetric_op_expmv_frechet) X(CLASS, GeneralOperator) X(FUNCTION, shift1d_coeff_grad)

namespace quorvane::py::registry {

#define QV_DECLARE_ENTRY_CLASS(name) PyResult<PyTypeObject*> name##_type_object() __attribute__((weak));
#define QV_DECLARE_ENTRY_EXCEPTION(name)
#define QV_DECLARE_ENTRY_FUNCTION(name) PyMethodDef* name##_function() __attribute__((weak));
#define QV_DECLARE_ENTRY(kind, name) QV_DECLARE_ENTRY_##kind(name)
QV_REGISTRATION_WAVE_1(QV_DECLARE_ENTRY)
QV_REGISTRATION_WAVE_2(QV_DECLARE_ENTRY)
QV_REGISTRATION_WAVE_3(QV_DECLARE_ENTRY)
#undef QV_DECLARE_ENTRY
#undef QV_DECLARE_ENTRY_CLASS
#undef QV_DECLARE_ENTRY_EXCEPTION
#undef QV_DECLARE_ENTRY_FUNCTION

}  // namespace quorvane::py::registry

// One line in the family file that defines the class / function.
#define QV_REGISTER_CLASS(name, ClassType)                                          \
  quorvane::py::PyResult<PyTypeObject*> quorvane::py::registry::name##_type_object() { \
    return ClassType::type_object();                                               \
  }
#define QV_REGISTER_FUNCTION(name, method_def) \
  PyMethodDef* quorvane::py::registry::name##_function() { return &(method_def); }
