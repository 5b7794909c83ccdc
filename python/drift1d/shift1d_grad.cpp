// shift1d_coeff_grad: the gradient of a caller's loss with respect to one
// coefficient array of an evolution by the shift rule.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "binding/entry.hpp"
#include "drift1d/shift1d_vjp.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"
#include "module/options.hpp"
#include "module/registry.hpp"
#include "module/state_docs.hpp"

namespace quorvane::py {

namespace {

// The order of these entries fixes the indices the body reads: 0 xmin, 1 xmax, 2 n, 3 to 7 the
// five arrays, 8 t, 9 n_steps, then the keyword-only wrt and boundary at 10 and 11. Inserting or
// reordering an entry shifts every index below and also the array names used in error messages.
constexpr Param kGradParams[] = {{"xmin"}, {"xmax"},    {"n", kRequired, 4}, {"a"},       {"b"},
                                 {"c"},    {"u0"},      {"dj_du_n"}, {"t"}, {"n_steps", kRequired, 1},
                                 {"wrt", kOptional | kKwOnly}, {"boundary", kOptional | kKwOnly}};
// Unlike the class specs in this module, the first field is null: this entry is a module-level
// function registered on its own, not a method of a class.
constexpr ArgSpec kGradSpec{nullptr, "shift1d_coeff_grad", kGradParams};

// Index of "a" in kGradParams: arrays[k] is read from argument kFirstArray + k, and its error name
// is kGradParams[kFirstArray + k].name, so a, b, c, u0 and dj_du_n must stay adjacent and in this
// order.
constexpr std::size_t kFirstArray = 3;
// arrays[0..2] are the coefficients a, b, c; arrays[3] is u0 and arrays[4] the final-time
// cotangent, matching the argument order of shift1d_coeff_gradient below.
constexpr std::size_t kArrayCount = 5;  // a, b, c, u0, dj_du_n

// All arguments are converted first, with the interpreter lock held. Validation then runs in a
// fixed order: wrt, n_steps, t, each array's length and then its finiteness, boundary, and grid.
// The first failing check is the error reported. Only after all of them does the gradient sweep
// run, and its result is returned as a new array.
PyResult<Ref> shift1d_coeff_grad_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  std::vector<double> arrays[kArrayCount];
  for (std::size_t k = 0; k < kArrayCount; ++k) {
    // This only converts the value to doubles. The length against n is compared later, together
    // with finiteness, so a short array is reported as GridMismatch only after wrt, n_steps and t
    // have passed.
    QV_PY_ASSIGN(arrays[k], extract_node_floats(args.get(kFirstArray + k), kGradParams[kFirstArray + k].name, "n", n));
  }
  QV_PY_ASSIGN(const double t, args.f64(8));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize(9));
  QV_PY_ASSIGN(const std::string_view wrt_text, args.str_or(10, "a"));
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(11, "reflect"));

  // Left unset here: each branch either assigns it or returns, so it is always set past the chain.
  ShiftCoeff wrt;
  if (wrt_text == "a") {
    wrt = ShiftCoeff::A;
  } else if (wrt_text == "b") {
    wrt = ShiftCoeff::B;
  } else if (wrt_text == "c") {
    wrt = ShiftCoeff::C;
  } else {
    return make_py_error(ReportKind::OutOfDomain, "wrt must be 'a', 'b' or 'c', got '" + std::string(wrt_text) + "'");
  }
  // Zero steps would make tau = t / 0 infinite.
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  // The negated comparison also rejects NaN, since every comparison with NaN is false; isfinite
  // rejects +Inf.
  if (!(t > 0.0) || !std::isfinite(t)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  for (std::size_t k = 0; k < kArrayCount; ++k) {
    const char* name = kGradParams[kFirstArray + k].name;
    // Arrays are checked in the order a, b, c, u0, dj_du_n, and each array's length is checked
    // before its values. With a of length 3 and n = 4, the error is the length message for "a",
    // even when a later array holds a NaN.
    if (arrays[k].size() != n)
      return make_py_error(ReportKind::GridMismatch,
                           length_mismatch_text(name, format_integer(arrays[k].size()), "n", format_integer(n)));
    for (double v : arrays[k])
      if (!std::isfinite(v)) return make_py_error(ReportKind::NanInf, std::string(name) + " contains NaN or Inf");
  }
  // The boundary text is parsed only after the arrays pass, so an unknown boundary is reported
  // after any array error.
  QV_PY_ASSIGN(const BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  // Grid construction is the last check, so any refusal it makes surfaces only when all earlier
  // checks have passed.
  Result<Grid1D<double>> grid = Grid1D<double>::create(xmin, xmax, n, policy);
  if (!grid.ok()) return core_error_to_py(grid.error());
  // The steps are uniform: t = 1 with n_steps = 4 gives tau = 0.25 for each step.
  const double tau = t / static_cast<double>(n_steps);
  // This is filled in place by shift1d_coeff_gradient through the reference it receives, and it is
  // sized n before the call.
  std::vector<double> out(n, 0.0);
  // The lambda captures the grid, arrays and out by reference. It touches no Python object, only
  // these locals, which outlive the call.
  QV_PY_TRY(compute([&] {
    return shift1d_coeff_gradient(grid.value(), arrays[0], arrays[1], arrays[2], tau, n_steps, wrt, arrays[3],
                                  arrays[4], out);
  }));
  // Converts the filled gradient into a new float64 array for the caller.
  return new_f64_array(out);
}

// The text before "\n--\n\n" in the docstring is the call signature; the rest is the help text.
PyMethodDef kShift1dCoeffGradDef = fastcall_method<kGradSpec, &shift1d_coeff_grad_body>(
    "shift1d_coeff_grad",
    "shift1d_coeff_grad(xmin, xmax, n, a, b, c, u0, dj_du_n, t, n_steps, *, wrt=\"a\", "
    "boundary=\"reflect\")\n--\n\n"
    "Gradient dJ/dtheta of a caller's loss J for one coefficient array theta of a Shift1D-shaped\n"
    "evolution.\n"
    "\n"
    "The evolution is n_steps steps of size tau = t / n_steps of the shift rule with per-node\n"
    "coefficients a, b, c (as ``Shift1D.with_arrays`` builds it) from u0: u_i becomes\n"
    "exp(tau c_i) [1/4 u(x_i + 2 sqrt(a_i tau)) + 1/4 u(x_i - 2 sqrt(a_i tau)) + 1/2 u(x_i + 2 b_i tau)]\n"
    "with the samples ``Shift1D`` takes (septic Hermite, the moving drift sample by the transport\n"
    "sample; under boundary=\"linear\" the lines beyond the ends as ``Shift1D`` takes them: where\n"
    "data enter read once from u0 and carried by each step's own map, elsewhere read off each\n"
    "step's data, one-sided slope or secant, and transposed as taken).  Given the\n"
    "cotangent\n"
    "dj_du_n = dJ/du_N at the final time, the result is dJ/dtheta_i for every node, from an exact\n"
    "transposed sweep; the slopes in d/da and d/db are central differences of those samples\n"
    "with half-width 1e-4 * dx.  The trajectory is not stored: about sqrt(n_steps) checkpoints\n"
    "are kept and each segment is recomputed once.  Runs serially with the interpreter lock\n"
    "released.  Under boundary=\"linear\" the gradient with respect to a or b of a constant's run\n"
    "is zero (its evolution does not depend on them).  With a b that varies, the drift sample\n"
    "differentiated is x + 2 b tau: the steps whose ``Shift1D`` drift sample is that foot are taken\n"
    "(beside an end where data enter and the drift grows, every step ``Shift1D`` takes; otherwise\n"
    "2 tau L <= 0.125 beside an end where data enter and the drift is flat, 2 tau L <= 0.5\n"
    "elsewhere), and the others are refused, naming the largest step that is taken.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    QV_GRID_PARAMS_DOC
    "a, b, c : numpy.ndarray[float64] or sequence of float\n"
    "    Per-node coefficients, n finite values each.\n"
    "u0 : numpy.ndarray[float64] or sequence of float\n"
    "    Initial condition, n finite values.\n"
    "dj_du_n : numpy.ndarray[float64] or sequence of float\n"
    "    dJ/du at the final time, n finite values (for J = 0.5 |u_N - target|^2 pass\n"
    "    u_N - target).\n"
    "t : float\n"
    "    Total time, finite and > 0.\n"
    "n_steps : int\n"
    "    Number of steps (>= 1).\n"
    "wrt : str, optional, keyword-only\n"
    "    \"a\" (default), \"b\" or \"c\": the coefficient to differentiate by.\n"
    QV_BOUNDARY_PARAM_DOC
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[float64]\n"
    "    dJ/dtheta_i, n values (a new array).\n"
    "\n"
    "Raises\n"
    "------\n"
    "QuorvaneError\n"
    "    kind='`GridMismatch`' if an array's length differs from n, n < 4 or xmin >= xmax.\n"
    "    kind='`NanInf`' if an array, xmin or xmax is not finite.\n"
    "    kind='`OutOfDomain`' for another wrt, n_steps == 0, t <= 0 or not finite, an unknown\n"
    "    boundary, some a_i <= 0 with wrt=\"a\" (the chain factor sqrt(tau / a) is undefined\n"
    "    there) or some a_i < 0 with wrt=\"b\" or \"c\".\n"
    "    kind='`CflViolated`' under boundary=\"linear\" with a varying b, for a step whose drift\n"
    "    sample is not x + 2 b tau, and with a varying c for a step beyond the reaction's limit of\n"
    "    ``Shift1D``, naming the largest step that passes.\n"
    "    kind='`NanInf`' under boundary=\"linear\", before any step, if the data's own answer at an\n"
    "    end where data enter passes 1e308 (as ``Shift1D.evolve``), naming the largest t that\n"
    "    passes.\n"
    "TypeError\n"
    "    If an array argument is not a sequence of numbers.\n");

}  // namespace

}  // namespace quorvane::py

// Exposes the method definition in the module under this name.
QV_REGISTER_FUNCTION(shift1d_coeff_grad, quorvane::py::kShift1dCoeffGradDef)
