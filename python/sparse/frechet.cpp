// symmetric_op_expmv_frechet: the gradient of sum_c <dj_c, exp(-tA) u0_c> with
// respect to symmetric entry pairs of a SymmetricOperator.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binding/entry.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"
#include "sparse/entry_sensitivity.hpp"
#include "sparse/symmetric_operator_class.hpp"

namespace quorvane::py {

namespace {

// Exposes a module-level function that returns, for each listed entry pair, the derivative of a
// loss built from the operator exponential. frechet_body first reads the operator, two 2-D arrays
// checked against its row count, the keyword t and the entries list. It then checks the column
// counts and shapes and bounds every pair by n. Only after all checks pass does it gather the
// arrays' columns and call the core routine with the lock released; the routine writes one value
// per pair into grad. extract_entries converts the Python sequence into IndexPair values.
constexpr Param kParams[] = {{"op"}, {"u0"}, {"dj"}, {"t", kKwOnly}, {"entries", kKwOnly}};
constexpr ArgSpec kSpec{nullptr, "symmetric_op_expmv_frechet", kParams};
// Must equal the position of "entries" in kParams; reordering the parameters requires changing
// this.
constexpr std::size_t kEntriesArg = 4;

// A TypeError attached to the entries argument and naming the type actually given.
PendingError entries_type_error(const Args& args, PyObject* o) {
  return args.argument_error(kEntriesArg,
                             PendingError::type_error("must be a sequence of (int, int) tuples, not " + type_name(o)));
}

// A sequence (not a str) of tuples of exactly two non-negative ints, entries
// of an operator of n rows.  A negative or too large index is an
// OverflowError naming the entry as given: "entries[0] = (-1, 2) names row
// -1; the operator has N = 8 rows".
PyResult<std::vector<IndexPair>> extract_entries(const Args& args, std::uint64_t n) {
  PyObject* obj = args.get(kEntriesArg);
  // A str is refused explicitly, since it also passes PySequence_Check and would otherwise be read
  // item by item.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return entries_type_error(args, obj);
  // Ref takes ownership of the new reference; on failure the result is null and the pending Python
  // error is fetched below.
  const Ref seq = Ref::steal(PySequence_Fast(obj, "entries must be a sequence"));
  if (!seq) return args.argument_error(kEntriesArg, PendingError::fetch());
  const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq.get());
  // Indices are bounded here only by the size_t range; the bound by n is checked in frechet_body,
  // after t and the shapes.
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  std::vector<IndexPair> pairs;
  pairs.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t p = 0; p < len; ++p) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), p);
    // A list [i, j] is refused like any non-tuple. For example, entries = [(1, 2, 3)] reports
    // "item 0 must be a tuple of two ints, not a tuple of 3".
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      const std::string got = PyTuple_Check(item) ? "a tuple of " + format_integer(PyTuple_GET_SIZE(item)) : type_name(item);
      return args.argument_error(kEntriesArg, PendingError::type_error("item " + format_integer(p) +
                                                                        " must be a tuple of two ints, not " + got));
    }
    PyResult<BoundedInt> i = read_bounded_int(PyTuple_GET_ITEM(item, 0), kMax);
    if (!i.ok()) return args.argument_error(kEntriesArg, std::move(i).error());
    PyResult<BoundedInt> j = read_bounded_int(PyTuple_GET_ITEM(item, 1), kMax);
    if (!j.ok()) return args.argument_error(kEntriesArg, std::move(j).error());
    // The message names i when both indices are out of range. Here OverflowError is raised
    // directly and fetched, not wrapped by argument_error.
    if (i->outside || j->outside) {
      const std::string text = pair_beyond_text("entries", static_cast<std::size_t>(p), i->text(), j->text(),
                                                (i->outside ? *i : *j).text(), "row", "operator", n);
      PyErr_SetString(PyExc_OverflowError, text.c_str());
      return PendingError::fetch();
    }
    // Pairs keep the given order; duplicates and both (i, j) and (j, i) stay separate entries of
    // the result.
    pairs.emplace_back(i->value, j->value);
  }
  return pairs;
}

PyResult<Ref> frechet_body(PyObject*, const Args& args) {
  PyResult<Shared<SymmetricOperator>> s = SymmetricOperatorClass::borrow_shared(args.get(0));
  if (!s.ok()) return args.argument_error(0, std::move(s).error());
  // Shape text for the 2-D extraction errors, derived from the operator's row count.
  const std::string shape = rows_shape(s.value()->n());
  QV_PY_ASSIGN(const F64Array2D u0, extract_f64_array_2d(args, 1, shape));
  QV_PY_ASSIGN(const F64Array2D dj, extract_f64_array_2d(args, 2, shape));
  QV_PY_ASSIGN(const double t, args.f64(3));
  const SymmetricOperator& op = *s.value();
  const std::uint64_t n = op.n();
  // Read before t is validated, so a malformed entries list is reported ahead of a bad t.
  QV_PY_ASSIGN(const std::vector<IndexPair> pairs, extract_entries(args, n));
  if (!(t > 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and positive");
  // Each check returns a pair whose second member is the column count, which is later passed to
  // the core.
  QV_PY_ASSIGN(const auto u0_nc, check_f0_2d(u0, n, "u0", RowsOf::OperatorRows));
  QV_PY_ASSIGN(const auto dj_nc, check_f0_2d(dj, n, "dj", RowsOf::OperatorRows));
  // u0 and dj must agree in shape, since column c of one pairs with column c of the other.
  QV_PY_TRY(check_same_shape("dj", dj_nc, "u0", u0_nc));
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto [i, j] = pairs[k];
    // An index below the size_t limit but >= n is OutOfDomain, not OverflowError. For example,
    // with n = 8, entries[2] = (3, 8) names index 8.
    if (i >= n || j >= n)
      return make_py_error(ReportKind::OutOfDomain,
                           pair_beyond_text("entries", k, format_integer(i), format_integer(j),
                                            format_integer(i >= n ? i : j), "row", "operator", n));
  }
  // One slot per pair; an empty entries list gives an empty array.
  std::vector<double> grad(pairs.size(), 0.0);
  QV_PY_TRY(compute([&]() -> Status {
    // One poll serves both gathers, so an interrupt during either one ends the phase.
    WorkPoll poll;
    // Copies the columns into a contiguous vector, because the arrays may have any strides.
    QV_ASSIGN_OR_RETURN(const std::vector<double> u0_cols, gather_columns(u0, u0_nc.first, u0_nc.second, poll));
    QV_ASSIGN_OR_RETURN(const std::vector<double> dj_cols, gather_columns(dj, dj_nc.first, dj_nc.second, poll));
    return symmetric_op_expmv_frechet(op, pairs, u0_cols, dj_cols, u0_nc.second, t, grad);
  }));
  return new_f64_array(grad);
}

// The method definition that QV_REGISTER_FUNCTION exports as a module-level function.
PyMethodDef kFrechetDef = fastcall_method<kSpec, &frechet_body>(
    "symmetric_op_expmv_frechet",
    "symmetric_op_expmv_frechet(op, u0, dj, *, t, entries)\n--\n\n"
    "Gradient of J = sum_c <dj_c, exp(-t A) u0_c> with respect to symmetric entries of A.\n"
    "\n"
    "Parameter k is the entry pair named by entries[k] = (i, j): for i != j it changes A_ij\n"
    "and A_ji together, for i == j the diagonal entry A_ii; (j, i) names the same parameter\n"
    "(the convention i <= j is not enforced).  For columns u0_c and loss gradients\n"
    "dj_c = dJ/du_c(t) the result is the Frechet-Duhamel integral\n"
    "    dJ/dtheta_k = -t sum_c int_0^1 <exp(-(1-s)tA) dj_c, E_k exp(-stA) u0_c> ds\n"
    "by the 8-point Gauss-Legendre rule on P panels, each exponential by the Chebyshev\n"
    "path with tolerance 1e-12 (16 P exponential actions per column).  With w the width\n"
    "of A's spectral interval (lambda_max_bound(), and more for an indefinite A) P = 1 for\n"
    "t * w <= 6; beyond, panels of width 6 / (t w) at both ends grow by 1.5 towards the\n"
    "middle (P = 4 at t * w = 20, 10 at 100, 30 at 1e4).  Each term of the integrand is\n"
    "then integrated to 3e-11 of its size, so for a positive semidefinite A the result is\n"
    "within about 3e-11 * t * |E_k| * sum_c |dj_c| |u0_c| of the exact derivative, plus\n"
    "2e-12 times that scale from the exponentials (measured against SciPy's expm_frechet:\n"
    "1e-12 relative up to t (lambda_max - lambda_min) = 1000).  The columns and the\n"
    "exponentials' results are kept at unit size with their powers of two, multiplied out\n"
    "once per term: a gradient that is a double is returned for data from 1e-300 to 1e300\n"
    "at any t, also where the products of the unit-size exponentials lie below the\n"
    "smallest double.  Runs on the calling thread with the interpreter lock released.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "op : SymmetricOperator\n"
    "    The operator A (positive semidefinite).\n"
    "u0 : numpy.ndarray[float64]\n"
    "    Initial values, shape (N, C), N = op.n(), C >= 1, any strides.\n"
    "dj : numpy.ndarray[float64]\n"
    "    Loss gradients at time t, the shape of u0.\n"
    "t : float, keyword-only\n"
    "    Evolution time, finite and > 0.\n"
    "entries : sequence of (int, int), keyword-only\n"
    "    The entry pairs (i, j), each index < N.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    New array of len(entries) values, summed over the columns.\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`OutOfDomain`' if t is not finite and > 0, u0 or dj has no column, the shapes\n"
    "    differ, an index is >= N, or t is beyond the Chebyshev path's sub-step range.\n"
    "    kind='`GridMismatch`' if u0 or dj does not have N rows.\n"
    "    kind='`NanInf`' if an exponential is not finite (NaN or inf in u0 or dj), or the\n"
    "    gradient lies beyond the double range.\n"
    "TypeError\n"
    "    If op is not a SymmetricOperator, u0 or dj not a 2-D float64 array, or entries not a\n"
    "    sequence of 2-tuples of ints.\n"
    "OverflowError\n"
    "    For a negative index.\n"
    QV_INTERRUPT_RAISES_NOTHING_CHANGED_DOC);

}  // namespace

}  // namespace quorvane::py

QV_REGISTER_FUNCTION(symmetric_op_expmv_frechet, quorvane::py::kFrechetDef)
