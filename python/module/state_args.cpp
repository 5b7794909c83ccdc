/*
 * Reads the constructor's shared grid arguments and checks the arguments of evolve and of the
 * initial values. Each refusal is returned as a Python error of the kind its message states. A
 * finiteness check reports the first non-finite value itself, through the core's domain-violation
 * error.
 */
#include "module/state_args.hpp"

#include <cmath>
#include <string>

#include "binding/quorvane_error.hpp"
#include "foundation/core_error.hpp"
#include "module/convert_floats.hpp"

namespace quorvane::py {

PyResult<GridArgs> read_grid_args(const Args& args) {
  QV_PY_ASSIGN(const double xmin, args.f64(0));
  QV_PY_ASSIGN(const double xmax, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  return GridArgs{xmin, xmax, n};
}

PyResult<void> check_values_finite(const std::vector<double>& values, const char* message) {
  QV_PY_ASSIGN(const std::size_t i, first_non_finite_value(values));
  // An index equal to values.size() means that no value failed.
  if (i < values.size()) return core_error_to_py(CoreError::domain_violation(message, values[i]));
  return {};
}

PyResult<void> check_u0_finite(const std::vector<double>& u0) {
  return check_values_finite(u0, "u0 contains NaN or Inf");
}

PyResult<void> check_evolve_args(double t, std::size_t n_steps, std::string_view t_name, std::string_view steps_name) {
  // n_steps is checked before t, so a call that fails both reports n_steps.
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, std::string(steps_name) + " must be >= 1");
  if (!std::isfinite(t) || t < 0.0)
    return make_py_error(ReportKind::OutOfDomain, std::string(t_name) + " must be finite and >= 0");
  return {};
}

PyResult<void> check_positive_evolve_args(double t, std::size_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  // This differs from check_evolve_args only in refusing t = 0.
  if (!std::isfinite(t) || !(t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  return {};
}

}  // namespace quorvane::py
