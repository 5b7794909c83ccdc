// Uniform 1-D grids and grid functions.
//
// Grid1D: nodes x_i = xmin + i*h, h = (xmax - xmin)/(n - 1) (one subtraction,
// then one division, everywhere the spacing is needed).  Invariants
// established by Grid1D::create: xmin, xmax finite, xmin < xmax, n >= 4, the
// spacing finite and > 0 with every computed node distinct.
// GridFn1D: a grid and its n node values, checked for length and finiteness.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/finite.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

enum class InterpTag : std::uint8_t {
  SepticHermite = 0,
  Octonic = 1,
  CubicHermite = 2,
  Linear = 3,
  Chebyshev = 4,
};

// How a grid function is sampled between nodes.  Only Chebyshev carries data:
// m (degree of the interpolant) and boundary_override
// (0 = grid's own policy, 1 = Reflect, 2 = Periodic, 3 = Zero).
struct InterpKind {
  InterpTag tag = InterpTag::SepticHermite;
  std::size_t m = 0;
  std::uint8_t boundary_override = 0;

  static InterpKind septic_hermite() { return {InterpTag::SepticHermite, 0, 0}; }
  static InterpKind octonic() { return {InterpTag::Octonic, 0, 0}; }
  static InterpKind cubic_hermite() { return {InterpTag::CubicHermite, 0, 0}; }
  static InterpKind linear() { return {InterpTag::Linear, 0, 0}; }
  static InterpKind chebyshev(std::size_t m, std::uint8_t boundary_override) {
    return {InterpTag::Chebyshev, m, boundary_override};
  }
};

template <class F>
struct Grid1D {
  F xmin{};
  F xmax{};
  std::size_t n = 0;
  BoundaryPolicy<F> boundary{};
  InterpKind interp{};

  static Result<Grid1D> create(F xmin, F xmax, std::size_t n,
                               BoundaryPolicy<F> boundary = BoundaryPolicy<F>::reflect()) {
    if (!qisfinite(xmin)) return Err(CoreError::domain_violation("xmin must be finite", primal(xmin)));
    if (!qisfinite(xmax)) return Err(CoreError::domain_violation("xmax must be finite", primal(xmax)));
    if (!(primal(xmin) < primal(xmax)))
      return Err(CoreError::domain_violation("xmin must be < xmax", primal(xmin)));
    if (n < 4) {
      const char* what = std::is_same_v<F, double> ? "n must be >= 4 (septic Hermite stencil)"
                                                   : "n must be >= 4 (cubic Hermite stencil)";
      return Err(CoreError::domain_violation(what, static_cast<double>(n)));
    }
    Grid1D g{xmin, xmax, n, boundary, InterpKind::septic_hermite()};
    QV_TRY(g.check_spacing());
    return g;
  }

  // The spacing is finite and > 0 and rounding keeps every node apart (a
  // range that overflows, or underflows over n - 1 intervals, or nodes too
  // close for their magnitude, would make every step NaN).  The error is
  // "grid spacing must be finite and > 0" whatever the spacing (value 0).
  Status check_spacing() const {
    using P = std::remove_cvref_t<decltype(primal(xmin))>;
    const auto fail = [] { return Err(CoreError::domain_violation("grid spacing must be finite and > 0", 0.0)); };
    const P h = primal(spacing());
    if (!(std::isfinite(h) && h > P(0))) return fail();
    // Consecutive nodes differ by h up to a few units in the last place of
    // the largest coordinate; only closer spacings need the node-by-node test.
    const P magnitude = std::max(std::fabs(primal(xmin)), std::fabs(primal(xmax)));
    if (h > P(8) * std::numeric_limits<P>::epsilon() * magnitude) return ok_status();
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (!(primal(node(i)) < primal(node(i + 1)))) return fail();
    return ok_status();
  }

  // h = (xmax - xmin)/(n - 1).
  F spacing() const { return (xmax - xmin) / from_count<F>(n - 1); }
  // x_i = xmin + i*h.
  F node(std::size_t i) const { return xmin + from_count<F>(i) * spacing(); }
};

template <class F>
struct GridFn1D {
  Grid1D<F> grid{};
  std::vector<F> values;

  static Result<GridFn1D> create(const Grid1D<F>& grid, std::vector<F> values) {
    if (values.size() != grid.n)
      return Err(CoreError::domain_violation("values.len() must equal grid.n",
                                             static_cast<double>(values.size())));
    for (const F& v : values)
      if (!qisfinite(v))
        return Err(CoreError::domain_violation(kAllFiniteMessage, primal(v)));
    return GridFn1D{grid, std::move(values)};
  }

  std::size_t size() const { return values.size(); }
  // h of the grid, by the one expression every sampler uses.
  F spacing() const { return grid.spacing(); }
};

// One step of a 1-D kernel on a line held in plain arrays (the line sweeps of
// the multi-dimensional splittings).  src and dst have grid.n values; the two
// work grid functions borrow their buffers from `pool`.  On success dst holds
// the step and both buffers go back to the pool with length 0 (capacity kept),
// so the next take zero-fills them; on failure dst is untouched and the buffers
// are freed, not returned.  A dst of another length than the step's result is
// an internal invariant failure.
template <class K>
Status apply_into_line(const K& kernel, std::span<const double> src, std::span<double> dst, double tau,
                       const Grid1D<double>& grid, ScratchPool<double>& pool) {
  GridFn1D<double> u{grid, pool.take(src.size())};
  std::copy(src.begin(), src.end(), u.values.begin());
  GridFn1D<double> o{grid, pool.take(src.size())};
  QV_TRY(kernel.apply_into(tau, u, o, pool));
  if (o.values.size() != dst.size()) panic("apply_into_line: dst length differs from the step result");
  std::copy(o.values.begin(), o.values.end(), dst.begin());
  u.values.clear();
  o.values.clear();
  pool.give(std::move(u.values));
  pool.give(std::move(o.values));
  return ok_status();
}

}  // namespace quorvane
