#include "multid/grid_heat.hpp"

namespace quorvane::py {

PyResult<void> check_step_args(double tau, std::size_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(tau) || !(tau > 0.0)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and > 0");
  return {};
}

}  // namespace quorvane::py
