// The range of sample displacements a grid step can represent, and the one
// refusal of every step that leaves it.
//
// A sample at position x of a uniform grid (spacing h) is located by
// s = (x − xmin)/h: the cell floor(s) and the fraction s − floor(s).  A float
// type with p significant bits (53 for double, 24 for float) spaces its
// representable values near s by 2^(e − p + 1) for |s| in [2^e, 2^(e+1)), so
// below 2^(p − 1) cells the spacing is at most half a cell: the cell is exact
// and the fraction keeps at least one bit.  From 2^(p − 1) cells on every
// representable s is an integer: the fraction is always 0 and the position
// x + d itself is off by up to half a cell or more, so a sample no longer
// depends on where in a cell its position lies, and a folding boundary policy
// (reflect, periodic) returns the value of an arbitrary node.  A step whose
// samples reach that far returns meaningless values; it is refused with
//   [OutOfDomain] step displacement exceeds the representable grid range: <cells>
// before any node is written.  The limit, 2^52 cells for double, keeps every
// ordinary step far inside (a step reaches a few cells, a long one millions)
// and keeps the cell indices (and the ghost nodes around them) far from the
// int64 range.
//
// Two places apply it:
//   - the step drivers (parallel1d.hpp, septic_rows.hpp, the constant-stencil
//     step), before the node loop, from the reach a kernel knows in advance
//     (`std::optional<double> step_reach(double tau) const`: the largest
//     distance in x of any sample from its node when it follows from the
//     kernel's constant coefficients; none when it depends on values met node
//     by node, or when a coefficient is invalid, which the rule reports);
//   - every sample a step takes (step_sample_local, step_sample_f64 and
//     StepSampler of sample.hpp, the prepared rows of septic_rows.hpp), which
//     catches displacements that depend on per-node coefficients.
// A NaN position passes the sample check: it yields NaN, which the step's
// finiteness check reports.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>

#include "foundation/core_error.hpp"
#include "foundation/dual.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr const char* kUnrepresentableStep = "step displacement exceeds the representable grid range";

// 2^(p − 1) for the p significant bits of P's innermost type: 2^52 for double
// (and the dual types over it), 2^23 for float.
namespace step_range_detail {
template <class F>
struct Innermost {
  using type = F;
};
template <class T>
struct Innermost<Dual<T>> {
  using type = typename Innermost<T>::type;
};
}  // namespace step_range_detail

template <class F>
constexpr double max_step_cells() {
  using P = typename step_range_detail::Innermost<F>::type;
  double v = 1.0;
  for (int k = 1; k < std::numeric_limits<P>::digits; ++k) v *= 2.0;
  return v;
}
inline constexpr double kMaxStepCells = max_step_cells<double>();

inline CoreError unrepresentable_step(double cells) {
  return CoreError::step_out_of_range(kUnrepresentableStep, cells);
}

// A step whose samples reach `reach` (x units; sign ignored) on a grid of
// spacing h: refused from `limit` cells on.  A NaN reach passes (the kernel's
// rule reports the coefficient behind it); an infinite one is refused.
inline Status check_step_reach(double reach, double h, double limit = kMaxStepCells) {
  const double cells = std::fabs(reach) / h;
  if (!(cells >= limit)) return ok_status();
  return Err(unrepresentable_step(cells));
}

// The same for a kernel that knows its reach (see the top of this file);
// kernels without step_reach pass.
template <class K>
concept HasStepReach = requires(const K& k, double tau) {
  { k.step_reach(tau) } -> std::same_as<std::optional<double>>;
};
template <class K>
Status check_kernel_reach(const K& kernel, double tau, double h) {
  if constexpr (HasStepReach<K>) {
    if (const std::optional<double> r = kernel.step_reach(tau)) return check_step_reach(*r, h);
  }
  return ok_status();
}

namespace step_range_detail {
// A sample `dist` (x units, >= 0 or NaN) from the first node of `grid`:
// refused max_step_cells<F>() cells or more from it (NaN passes).  Decided by
// products only, so the common case costs no division.
template <class F>
Status check_sample_distance(const Grid1D<F>& grid, double dist) {
  const double span = primal(grid.xmax) - primal(grid.xmin);
  const double nm1 = static_cast<double>(grid.n - 1);
  if (dist * nm1 < max_step_cells<F>() * span || std::isnan(dist)) return ok_status();
  return Err(unrepresentable_step(dist / primal(grid.spacing())));
}
}  // namespace step_range_detail

// One sample at local coordinate r = x − xmin on `grid`: refused when it lies
// max_step_cells<F>() cells or more from the first node (NaN passes).
template <class F>
Status check_sample_local(const Grid1D<F>& grid, const F& r) {
  return step_range_detail::check_sample_distance(grid, std::fabs(primal(r)));
}

// The same for a sample at position x.
template <class F>
Status check_sample_position(const Grid1D<F>& grid, const F& x) {
  return step_range_detail::check_sample_distance(grid, std::fabs(primal(x) - primal(grid.xmin)));
}

}  // namespace quorvane
