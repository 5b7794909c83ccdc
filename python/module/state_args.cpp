#include "module/state_args.hpp"

#include <cmath>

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

PyResult<void> check_u0_finite(const std::vector<double>& u0) {
  QV_PY_ASSIGN(const std::size_t i, first_non_finite_value(u0));
  if (i < u0.size()) return core_error_to_py(CoreError::domain_violation("u0 contains NaN or Inf", u0[i]));
  return {};
}

PyResult<void> check_evolve_args(double t, std::size_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(t) || t < 0.0) return make_py_error(ReportKind::OutOfDomain, "t must be finite and >= 0");
  return {};
}

PyResult<void> check_positive_evolve_args(double t, std::size_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(t) || !(t > 0.0)) return make_py_error(ReportKind::OutOfDomain, "t must be finite and > 0");
  return {};
}

}  // namespace quorvane::py
