// Arguments and results shared by the Schrödinger classes: the grid arguments
// of every constructor, the wave-function converters, complex128 results and
// the step count of `evolve`.
#pragma once

#include <cstddef>
#include <span>

#include "binding/args.hpp"
#include "binding/pending_error.hpp"
#include "foundation/boundary.hpp"
#include "binding/quorvane_error.hpp"
#include "module/convert.hpp"
#include "module/state_args.hpp"
#include "schrodinger/schrodinger_complex.hpp"

namespace quorvane::py {

// xmin, xmax, n (arguments 0, 1, 2, read as every state class reads them) and
// the keyword-only boundary at `boundary_index`, parsed by
// parse_boundary_policy.  No grid check here.
struct WaveGridArgs : GridArgs {
  BoundaryPolicy<double> boundary;

  // (xmax - xmin)/(n - 1).
  double dx() const { return (xmax - xmin) / (static_cast<double>(n) - 1.0); }
};
PyResult<WaveGridArgs> read_wave_grid_args(const Args& args, std::size_t boundary_index);

// The two float parts of a wave function, held for a compute phase (hold_f64):
// their values are read there.
struct HeldParts {
  HeldF64 re;
  HeldF64 im;
};
// psi0 as two float lists: its "real" and "imag" attributes, each through the
// shared float-sequence conversion (GridMismatch "psi0 must be a
// numpy.ndarray[complex128]", "psi0.real must be extractable as float64",
// "psi0.imag must be extractable as float64", "psi0.real and psi0.imag length
// mismatch").  A complex128 array's parts are strided views, read in bulk.
PyResult<HeldParts> hold_complex_parts(PyObject* psi0);
// A named float64 argument of one value per node of the n nodes, held for a
// compute phase (hold_f64): GridMismatch "{name} must be a
// numpy.ndarray[float64] or a sequence of n = 9 floats (one per node)" when
// it does not convert.
PyResult<HeldF64> hold_named_f64_list(PyObject* object, const char* name, std::size_t n);
// A new 1-D complex128 array from split parts of equal length.
PyResult<Ref> new_complex_array(const double* re, const double* im, std::size_t n);
// A new 1-D complex128 array holding `values`.
PyResult<Ref> new_complex_array(std::span<const Cplx> values);

// t (argument 0) and n_steps (argument 1, default 200); OutOfDomain
// "n_steps must be >= 1" before t is looked at.
struct EvolveArgs {
  double t;
  std::size_t n_steps;
};
PyResult<EvolveArgs> read_evolve_args(const Args& args);

}  // namespace quorvane::py

// Pieces of the classes' docstrings: the Parameters heading with the grid
// parameters that open every Parameters section, the keyword-only boundary
// that closes it, the parameters several factories share, and the Returns and
// Raises sections of the constructors and factories.
#define QV_SCHRODINGER_PARAMETERS_DOC                                          \
  "Parameters\n"                                                               \
  "----------\n"                                                               \
  "xmin, xmax : float\n"                                                       \
  "    Domain ends, finite, xmin < xmax.\n"                                    \
  "n : int\n"                                                                  \
  "    Number of grid nodes, >= 4; dx = (xmax - xmin)/(n - 1).\n"
#define QV_SCHRODINGER_BOUNDARY_DOC                                            \
  "boundary : str, optional, keyword-only\n"                                   \
  "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\", matched without\n" \
  "    regard to case.  Validated and stored only: the kinetic operator always has\n" \
  "    homogeneous Dirichlet ends.\n"
#define QV_SCHRODINGER_POTENTIAL_DOC                                           \
  "v : numpy.ndarray[float64]\n"                                               \
  "    The potential at the n nodes, finite.\n"
#define QV_SCHRODINGER_PARTS_DOC                                               \
  "psi_re, psi_im : numpy.ndarray[float64] or sequence of float\n"             \
  "    Real and imaginary parts of the initial wave function, length n each, finite.\n"
#define QV_SCHRODINGER_RETURNS_DOC(CLASS_NAME)                                 \
  "\n"                                                                         \
  "Returns\n"                                                                  \
  "-------\n"                                                                  \
  CLASS_NAME "\n"
// UNUSABLE completes "for an unusable ..." (the arrays, a wrong length, a bad
// grid); NON_FINITE names the arrays whose entries must be finite.
#define QV_SCHRODINGER_RAISES_DOC(UNUSABLE, NON_FINITE)                        \
  "\n"                                                                         \
  "Raises\n"                                                                   \
  "------\n"                                                                   \
  "QuorvaneError\n"                                                            \
  "    kind='`GridMismatch`' for an unusable " UNUSABLE ".\n"                  \
  "    kind='`NanInf`' for non-finite " NON_FINITE " entries, xmin or xmax.\n" \
  "    kind='`OutOfDomain`' for an unknown boundary.\n"

// The accuracy paragraph of the classes' docstrings: H_TEXT names the operator a
// step exponentiates, BOUND_TEXT bounds its largest eigenvalue, V_TEXT and
// LAMBDA_TEXT give the potential and largest eigenvalue of the measured case.
// The figures are the same for both classes (they depend on tau*lambda_max).
#define QV_SCHRODINGER_ACCURACY_DOC(H_TEXT, BOUND_TEXT, V_TEXT, LAMBDA_TEXT)                          \
  "Accuracy: the norm is kept at any step, the accuracy is not.  A step of tau approximates\n"       \
  "exp(-i tau H), H = " H_TEXT ", Delta_h the three-point Laplacian with zero values\n"             \
  "beyond the end nodes; its largest eigenvalue lambda_max is at most " BOUND_TEXT ".\n"            \
  "Measured on 256 nodes of [-10, 10] with V = " V_TEXT " (lambda_max = " LAMBDA_TEXT "), on the eigenvectors\n" \
  "of H, the worst relative 2-norm error of one step is 5.6e-8, 5.6e-5, 1.5e-3, 5.1e-2 and\n"       \
  "0.77 at tau*lambda_max = 0.01, 0.1, 0.3, 1 and 3 (about (tau*lambda_max)^3 / 18), and 2.0\n"     \
  "(nothing left) at 10; one step of tau = 10 is off by 1.4 even on the smooth packet\n"            \
  "exp(-(x-1)^2 + 2ix).  Errors add up over the steps (n_steps times the one-step error), so\n"     \
  "take n_steps >= 10 * t * lambda_max (tau*lambda_max <= 0.1) for every state to be accurate; a\n" \
  "smooth state needs it only for the largest eigenvalue it occupies (the packet above is off\n"    \
  "by 3.1e-10 per step at tau*lambda_max = 0.1 and by 3.0e-4 at 10).\n"

// The parameters and errors of the classes' constructors.
#define QV_SCHRODINGER_CONSTRUCTOR_DOC                                         \
  QV_SCHRODINGER_PARAMETERS_DOC                                                \
  "psi0 : numpy.ndarray[complex128]\n"                                         \
  "    Initial wave function, length n, finite (a float64 array is taken as real).\n" \
  QV_SCHRODINGER_BOUNDARY_DOC                                                  \
  QV_SCHRODINGER_RAISES_DOC("psi0, a wrong length or a bad grid", "psi0")
