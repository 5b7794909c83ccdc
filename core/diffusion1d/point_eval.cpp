#include "diffusion1d/point_eval.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"

namespace quorvane::point_eval {

namespace {

struct AxisWeight {
  std::size_t i;  // lower node of the cell, at most n - 2
  double t;       // fraction within the cell, in [0, 1] (NaN for a NaN coordinate)
};

// Clamping keeps NaN: both comparisons are false for it.
double clamp_keep_nan(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Integer part with saturation; NaN gives 0.
std::size_t saturating_index(double p) {
  if (!(p > 0.0)) return 0;
  if (p >= 18446744073709551616.0) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(p);
}

AxisWeight axis_weight(const Grid1D<double>& axis, double c) {
  const double last = static_cast<double>(axis.n - 1);
  const double p = clamp_keep_nan(((c - axis.xmin) / (axis.xmax - axis.xmin)) * last, 0.0, last);
  const std::size_t i = std::min(saturating_index(p), axis.n - 2);
  const double t = clamp_keep_nan(p - static_cast<double>(i), 0.0, 1.0);
  return {i, t};
}

}  // namespace

double sample_gridfn2d(const GridFn2D<double>& g, double cx, double cy) {
  const std::size_t nx = g.grid.nx();
  const AxisWeight wx = axis_weight(g.grid.x, cx);
  const AxisWeight wy = axis_weight(g.grid.y, cy);
  const double* v = g.values.data();
  const std::size_t i = wx.i, j = wy.i;
  const double tx = wx.t, ty = wy.t;
  const double v00 = v[i + j * nx], v10 = v[i + 1 + j * nx];
  const double v01 = v[i + (j + 1) * nx], v11 = v[i + 1 + (j + 1) * nx];
  // Summed left to right in this grouping; the order fixes the rounding.
  double r = (tx * v10) * (1.0 - ty);
  r = r + ((1.0 - tx) * v00) * (1.0 - ty);
  r = r + ty * ((1.0 - tx) * v01);
  r = r + ty * (tx * v11);
  return r;
}

}  // namespace quorvane::point_eval

namespace quorvane {

Result<double> eval_at(const DiffusionChernoff& kernel, GridFn1D<double> u0, std::span<const double> x,
                       std::uint32_t n_steps, double tau) {
  if (n_steps == 0) return Err(CoreError::domain_violation("n_steps must be >= 1", 0.0));
  if (x.size() != 1)
    return Err(CoreError::domain_violation("x must be one point on the line",
                                           static_cast<double>(x.size())));
  // The destination's initial values do not matter; every step overwrites it.
  GridFn1D<double> dst = u0;
  GridFn1D<double> src = std::move(u0);
  ScratchPool<double> pool;
  for (std::uint32_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    QV_TRY(kernel.apply_into(tau, src, dst, pool));
    std::swap(src, dst);
  }
  QV_ASSIGN_OR_RETURN(const double value, step_sample_f64(src, x[0]));
  QV_TRY(check_finite_result(value));
  return value;
}

}  // namespace quorvane
