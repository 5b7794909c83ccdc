// mass_lumped_evolve: M u' = -K u with a diagonal (lumped) mass, many
// right-hand sides at once.
#include <cmath>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "graph/krylov_batched.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/lumped_mass.hpp"
#include "sparse/symmetric_operator_class.hpp"
#include "sparse/operator_args.hpp"

namespace quorvane::py {

namespace {

// Positions in this table are the indices the body reads: 0 is k_op, 1 m_diag, 2 t and 3 v_nc.
// krylov_options reads the optional path, tol, m_max and n_steps from position 4 on, so their
// order here must stay as it is.
constexpr Param kParams[] = {{"k_op"},           {"m_diag"},          {"t"},
                             {"v_nc"},           {"path", kOptional}, {"tol", kOptional},
                             {"m_max", kOptional}, {"n_steps", kOptional}};
// A null first field marks a module-level function; the SymmetricOperator methods put their class
// name there.
constexpr ArgSpec kSpec{nullptr, "mass_lumped_evolve", kParams};

// The operator is borrowed first because its row count sizes the shape checks of m_diag and v_nc.
// Every argument, the masses included, is parsed and checked before evolve_block starts any
// column, so a refused call does no evolution work.
PyResult<Ref> mass_lumped_evolve_body(PyObject*, const Args& args) {
  PyResult<Shared<SymmetricOperator>> k = SymmetricOperatorClass::borrow_shared(args.get(0));
  // A failed borrow is reported against argument 0, k_op.
  if (!k.ok()) return args.argument_error(0, std::move(k).error());
  const std::uint64_t rows = k.value()->n();
  QV_PY_ASSIGN(const ArrayView<double> m_view, extract_f64_array_1d(args, 1, vector_shape(rows)));
  QV_PY_ASSIGN(const double t, args.f64(2));
  QV_PY_ASSIGN(const F64Array2D v, extract_f64_array_2d(args, 3, rows_shape(rows)));
  QV_PY_ASSIGN(const KrylovOptions opts, krylov_options(args, 4, t, false));
  const SymmetricOperator& stiffness = *k.value();
  const std::size_t n = static_cast<std::size_t>(stiffness.n());
  // check_f0_2d checks v_nc against the operator's n rows and yields the pair whose two parts are
  // passed on to evolve_block.
  QV_PY_ASSIGN(const auto nc, check_f0_2d(v, n, "v_nc", RowsOf::OperatorRows));
  // m_view keeps the array registered as borrowed for the call: the masses
  // are read in place, scanned and used by the compute phases.
  QV_PY_ASSIGN(const std::span<const double> m, contiguous_elements(m_view, "m_diag"));
  // The length is compared against n after the contiguity check, and the message names both sides,
  // e.g. "m_diag has 7 values; k_op has N = 8 rows".
  if (m.size() != n)
    return make_py_error(ReportKind::GridMismatch, operator_length_text("m_diag", m.size(), n, "k_op"));
  // The scan returns the index of the first mass that is not finite and positive, or n when all
  // pass; with masses {1, 0, 2} it returns 1 and the call is refused naming m_diag[1]. Writing
  // !(m[i] > 0.0) rather than m[i] <= 0.0 also catches NaN, since every comparison with NaN is
  // false.
  QV_PY_ASSIGN(const std::size_t bad, compute([&]() -> Result<std::size_t> {
                 WorkPoll poll;
                 for (std::size_t i = 0; i < n; ++i) {
                   if (!(m[i] > 0.0) || !std::isfinite(m[i])) return i;
                   // A failing poll.tick() ends the scan early and its error is passed out through
                   // compute, so a long mass array can be interrupted.
                   QV_TRY(poll.tick());
                 }
                 return n;
               }));
  // bad equals n only when the whole array passed, so any smaller value indexes the offending
  // mass.
  if (bad < n)
    return make_py_error(ReportKind::OutOfDomain, "m_diag[" + format_integer(bad) + "] = " +
                                                      format_shortest(m[bad]) + " is not finite-positive");
  // evolve_block calls the lambda with one source and one destination span at a time. The lambda
  // captures the operator, masses, t and options by reference; they stay alive because
  // evolve_block returns before this body does.
  return evolve_block(v, nc.first, nc.second, [&](std::span<const double> src, std::span<double> dst) {
    return mass_lumped_evolve(stiffness, m, opts.path, opts.tol, src, t, dst);
  });
}

// The text up to the signature line ending in "--" is what CPython takes as the text signature;
// the rest is the docstring.
PyMethodDef kMassLumpedEvolveDef = fastcall_method<kSpec, &mass_lumped_evolve_body>(
    "mass_lumped_evolve",
    "mass_lumped_evolve(k_op, m_diag, t, v_nc, path=\"chebyshev\", tol=1e-10, m_max=18, n_steps=100)\n--\n\n"
    "exp(-t D^-1 K) applied to every column of v_nc, D = diag(m_diag): the solution of\n"
    "D u' = -K u with a lumped (diagonal) mass for many right-hand sides at once.\n"
    "\n"
    "With d = sqrt(m_diag) the symmetric congruence A = D^-1/2 K D^-1/2 (K's sparsity\n"
    "pattern, no dense matrix) is evolved on the columns of D^1/2 v_nc, and the result\n"
    "scaled back by D^-1/2: exp(-t D^-1 K) = D^-1/2 exp(-t A) D^1/2.  The columns run on\n"
    "worker threads with the interpreter lock released; each column's result depends only\n"
    "on that column.  This is the cheap counterpart of MassKOperator for large n.\n"
    "\n"
    "Chebyshev path: each column w = D^1/2 v is evolved to within\n"
    "tol * max(1, ||exp(-tA)||) * ||w|| of exp(-tA) w at any t (tol * ||w|| when K is\n"
    "positive semidefinite), plus rounding, as SymmetricOperator.evolve_batched describes;\n"
    "for a K whose Gershgorin lower bound is negative the expansion reaches down to the\n"
    "larger of A's Gershgorin bound and K's over min(m_diag).  The Lanczos path has no\n"
    "tolerance.  Times needing more than 2^32 - 1 sub-steps are refused (use a shorter t,\n"
    "evolving in parts, or the Chebyshev path for the Lanczos one), except where K's\n"
    "Gershgorin lower bound lo(K) is > 0: exp(-tA) then damps every column by\n"
    "e^(-t lo(K) / max(m_diag)) at least, and a column that this bound puts below the\n"
    "smallest double is returned as exact zeros (+0).  A column whose\n"
    "result falls below the smallest double ends there with exact zeros when K's Gershgorin\n"
    "lower bound is >= 0, so a longer t costs no more.  Implicit path: the CG cap of\n"
    "SymmetricOperator.evolve_batched with cg_max_iter=None.  Each column is brought to\n"
    "unit size by a power of two, and that power and the exponential's own are multiplied\n"
    "out once, after the division by D^1/2: for data from 1e-300 to 1e300 a result that is\n"
    "a double is returned, also where exp(-tA) D^1/2 v of the unit-size column lies below\n"
    "the smallest double, and only a result beyond the double range is refused.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "k_op : SymmetricOperator\n"
    "    Stiffness operator K (n x n, meant to be positive semidefinite).\n"
    "m_diag : numpy.ndarray[float64]\n"
    "    The n diagonal masses, contiguous, each finite and > 0.\n"
    "t : float\n"
    "    Time, finite and >= 0.\n"
    "v_nc : numpy.ndarray[float64]\n"
    "    Shape (N, C): N = k_op.n() rows, C >= 1 columns, any strides.\n"
    "path : str, optional\n"
    "    \"chebyshev\" (default) or \"lanczos\"; \"implicit\" runs backward-Euler sub-steps\n"
    "    (first-order accurate).\n"
    "tol : float, optional\n"
    "    Accuracy target, finite and > 0 (default 1e-10): the Chebyshev error of the whole\n"
    "    call in the norm ||D^1/2 .||, relative to ||D^1/2 v||.\n"
    "m_max : int, optional\n"
    "    Lanczos only: largest Krylov dimension, >= 1 (default 18, capped at 18).\n"
    "n_steps : int, optional\n"
    "    Implicit only: backward-Euler sub-steps, >= 1 (default 100).\n"
    "\n"
    QV_BATCHED_RESULT_DOC
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`OutOfDomain`' for a negative or non-finite t, m_max == 0 on the lanczos path,\n"
    "    no column, a mass that is not finite and > 0, tol <= 0, n_steps == 0 on the implicit\n"
    "    path, n == 0, or t beyond the path's sub-step range.\n"
    "    kind='`Unsupported`' for an unknown path.\n"
    "    kind='`GridMismatch`' if v_nc does not have n rows, or m_diag is not contiguous or\n"
    "    not of length n.\n"
    "    kind='`NanInf`' for a NaN or infinite tol, a non-finite input, or a result that is\n"
    "    not finite.\n"
    "    kind='`ConvergenceFailed`' if a CG solve of the implicit path does not converge.\n"
    "TypeError\n"
    "    If k_op is not a SymmetricOperator, m_diag not a 1-D or v_nc not a 2-D float64 array.\n"
    QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC);

}  // namespace

}  // namespace quorvane::py

// Registers the definition under the Python name mass_lumped_evolve.
QV_REGISTER_FUNCTION(mass_lumped_evolve, quorvane::py::kMassLumpedEvolveDef)
