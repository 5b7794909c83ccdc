// The constructor arguments (domain_lo, domain_hi, n_per_axis) of the classes
// whose grid has the same interval and node count on every axis.
#pragma once

#include <cmath>
#include <cstddef>

#include "binding/args.hpp"
#include "binding/quorvane_error.hpp"

namespace quorvane::py {

inline constexpr Param kCubeNewParams[] = {{"domain_lo"}, {"domain_hi"}, {"n_per_axis", kRequired, 4}};

struct CubeArgs {
  double lo;
  double hi;
  std::size_t n_per_axis;
};

// Arguments 0, 1, 2 converted in that order (a failure is the argument error
// naming the parameter), then: a bound not finite → OutOfDomain "domain
// bounds must be finite"; domain_lo >= domain_hi → GridMismatch "domain_lo
// must be < domain_hi"; n_per_axis < 4 → GridMismatch "n_per_axis must be >= 4".
inline PyResult<CubeArgs> read_cube_args(const Args& args) {
  QV_PY_ASSIGN(const double lo, args.f64(0));
  QV_PY_ASSIGN(const double hi, args.f64(1));
  QV_PY_ASSIGN(const std::size_t n, args.usize(2));
  if (!std::isfinite(lo) || !std::isfinite(hi))
    return make_py_error(ReportKind::OutOfDomain, "domain bounds must be finite");
  if (!(lo < hi)) return make_py_error(ReportKind::GridMismatch, "domain_lo must be < domain_hi");
  if (n < 4) return make_py_error(ReportKind::GridMismatch, "n_per_axis must be >= 4");
  return CubeArgs{lo, hi, n};
}

}  // namespace quorvane::py
