// Arguments and results shared by the Schrödinger classes: the grid arguments
// of every constructor, the wave-function converters, complex128 results and
// the step count of `evolve`.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/pending_error.hpp"
#include "foundation/boundary.hpp"
#include "binding/quorvane_error.hpp"
#include "schrodinger/schrodinger_complex.hpp"

namespace quorvane::py {

// xmin, xmax, n (arguments 0, 1, 2) and the keyword-only boundary at
// `boundary_index`, parsed by parse_boundary_policy.  No grid check here.
struct GridArgs {
  double xmin;
  double xmax;
  std::size_t n;
  BoundaryPolicy<double> boundary;

  // (xmax - xmin)/(n - 1).
  double dx() const { return (xmax - xmin) / (static_cast<double>(n) - 1.0); }
};
PyResult<GridArgs> read_grid_args(const Args& args, std::size_t boundary_index);

// psi0 as two float lists: its "real" and "imag" attributes, each through the
// shared float-sequence conversion (GridMismatch "psi0 must be a
// numpy.ndarray[complex128]", "psi0.real must be extractable as float64",
// "psi0.imag must be extractable as float64", "psi0.real and psi0.imag length
// mismatch").
PyResult<std::pair<std::vector<double>, std::vector<double>>> extract_complex_parts(PyObject* psi0);
// A named float64 argument: GridMismatch "{name} must be numpy.ndarray[float64]".
PyResult<std::vector<double>> extract_named_f64_list(PyObject* object, const char* name);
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

// The grid parameters of the classes' docstrings.
#define QV_SCHRODINGER_GRID_DOC                                                          \
  "xmin, xmax : float\n"                                                                 \
  "    Domain ends, finite, xmin < xmax.\n"                                              \
  "n : int\n"                                                                            \
  "    Number of grid nodes, >= 4; dx = (xmax - xmin)/(n - 1).\n"                        \
  "boundary : str, keyword-only\n"                                                       \
  "    \"reflect\" (default), \"zero\", \"periodic\" or \"linear\", matched without\n"     \
  "    regard to case.  Validated and stored only: the kinetic operator always has\n"   \
  "    homogeneous Dirichlet ends.\n"

// The parameters and errors of the classes' constructors.
#define QV_SCHRODINGER_CONSTRUCTOR_DOC                                                     \
  QV_SCHRODINGER_GRID_DOC                                                                  \
  "psi0 : numpy.ndarray[complex128]\n"                                                     \
  "    Initial wave function, length n, finite (a float64 array is taken as real).\n"      \
  "\n"                                                                                     \
  "Raises\n"                                                                               \
  "------\n"                                                                               \
  "QuorvaneError\n"                                                                        \
  "    kind='`GridMismatch`' for an unusable psi0, a wrong length or a bad grid.\n"        \
  "    kind='`NanInf`' for non-finite psi0 entries, xmin or xmax.\n"                       \
  "    kind='`OutOfDomain`' for an unknown boundary.\n"
