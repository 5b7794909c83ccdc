// Uniform 1-D grids and grid functions.
//
// Grid1D: nodes x_i = xmin + i*h, h = (xmax - xmin)/(n - 1) (one subtraction,
// then one division).  Every kernel and sampler takes h from spacing(): a
// sample placed at a node's local coordinate i*h is located by s = (i*h)/h
// with the same h, so a grid far from 0 samples as its shift to 0.  Invariants
// established by Grid1D::create: xmin, xmax finite, xmin < xmax, n >= 4, the
// spacing finite and > 0 with every computed node distinct (check_spacing).
//
// Error contract of Grid1D::create (DomainViolation, the first failing check):
//   xmin not finite       "xmin must be finite"                      (xmin)
//   xmax not finite       "xmax must be finite"                      (xmax)
//   xmin >= xmax          "xmin must be < xmax"                      (xmin)
//   n < 4                 kTooFewNodes, "n = 3; the grid needs at least 4 nodes"
//                         (the pattern form, reported as GridMismatch)
//   h inf, NaN or 0       "grid spacing must be finite and > 0"      (0): the range
//                         overflows, or the spacing underflows to 0
//   nodes coincide        kNodesCoincide (h, shown in the message)
//   nodes not shown distinct (more than kSpacingWalkLimit nodes within the
//                         rounding of each other)  kNodesNotShownDistinct (h, shown)
// The two node texts name the precision of the grid's float type.
// GridFn1D: a grid and its n node values, checked for length and finiteness.
#pragma once

#include <algorithm>
#include <bit>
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
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusal of a grid of fewer than 4 nodes (CoreError::refusal, a = n).
// A caller whose count has another name tells it by this text and names its
// own argument.
inline constexpr const char* kTooFewNodes = "n = {a}; the grid needs at least 4 nodes";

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

namespace grid_detail {

// The innermost scalar of a float type (float, double, or that of a Dual) and
// a value's innermost part in that type: the arithmetic the nodes' primal
// parts are computed in.
template <class F>
struct Innermost {
  using type = F;
  static F of(const F& x) { return x; }
};
template <class T>
struct Innermost<Dual<T>> {
  using type = typename Innermost<T>::type;
  static type of(const Dual<T>& x) { return Innermost<T>::of(x.value); }
};

// Spacing of the floats at |x| (the subnormal spacing below the normal range).
template <class P>
P ulp_of(P x) {
  x = std::fabs(x);
  if (x < std::numeric_limits<P>::min()) return std::numeric_limits<P>::denorm_min();
  return std::ldexp(P(1), std::ilogb(x) - (std::numeric_limits<P>::digits - 1));
}

// Odd integer k and exponent e with x = k * 2^e, for a finite x != 0.
template <class P>
std::uint64_t odd_significand(P x, int& e) {
  constexpr int digits = std::numeric_limits<P>::digits;
  std::uint64_t k = static_cast<std::uint64_t>(std::ldexp(std::frexp(std::fabs(x), &e), digits));
  e -= digits;
  while ((k & 1u) == 0) {
    k >>= 1;
    ++e;
  }
  return k;
}

// Whether every product i*h (i < n) and every sum lo + i*h is a float, so
// that the computed nodes are the exact ones; h finite and > 0, p_last and
// x_last the computed (n - 1)*h and last node.  h = m*2^q with m odd: every
// i*h is an integer multiple of 2^q no larger than (n - 1)*m*2^q, a float
// when (n - 1)*m <= 2^digits.  lo and every i*h are then multiples of 2^e (e
// the smaller exponent), and such a multiple is a float when its magnitude
// is at most 2^(digits + e).  The sums lie between lo and lo + p_last, which
// is the float x_last when the rounding error of that sum (two-sum) is zero.
template <class P>
bool nodes_exact(P lo, P h, P p_last, P x_last, std::uint64_t n) {
  constexpr int digits = std::numeric_limits<P>::digits;
  int e = 0;
  const std::uint64_t m = odd_significand(h, e);
  if (n - 1 > (std::uint64_t{1} << digits) / m) return false;
  if (lo != P(0)) {
    int s = 0;
    odd_significand(lo, s);
    e = std::min(e, s);
  }
  const P back = x_last - lo;
  if ((lo - (x_last - back)) + (p_last - back) != P(0)) return false;
  return std::max(std::fabs(lo), std::fabs(x_last)) <= std::ldexp(P(1), digits + e);
}

// The number of distinct floats in [a, b] (finite, a <= b; -0 and +0 count
// once): the difference of the values' positions in the order of the floats.
// At most 2^64 - 2^53 + 1 for doubles, so it fits.
template <class P>
std::uint64_t floats_between(P a, P b) {
  using Bits = std::conditional_t<sizeof(P) == 8, std::uint64_t, std::uint32_t>;
  const auto position = [](P x) {
    const std::uint64_t magnitude = std::bit_cast<Bits>(std::fabs(x));
    return x < P(0) ? std::uint64_t{0} - magnitude : magnitude;
  };
  return position(b) - position(a) + 1;
}

}  // namespace grid_detail

// Texts of the node refusals of check_spacing, shown with h ("... h = 0.5"),
// for grids over double and over float (the dual types: their value's type).
template <class P>
inline constexpr const char* kNodesCoincide =
    "grid nodes xmin + i*h coincide in double precision: the spacing is below the rounding of the "
    "coordinates, h = ";
template <>
inline constexpr const char* kNodesCoincide<float> =
    "grid nodes xmin + i*h coincide in single precision: the spacing is below the rounding of the "
    "coordinates, h = ";
template <class P>
inline constexpr const char* kNodesNotShownDistinct =
    "grid nodes xmin + i*h are not shown distinct in double precision: more than 65536 nodes whose "
    "spacing is within the rounding of the coordinates, h = ";
template <>
inline constexpr const char* kNodesNotShownDistinct<float> =
    "grid nodes xmin + i*h are not shown distinct in single precision: more than 65536 nodes whose "
    "spacing is within the rounding of the coordinates, h = ";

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
    if (n < 4) return Err(CoreError::refusal(Refused::Sizes, kTooFewNodes, static_cast<double>(n)));
    Grid1D g{xmin, xmax, n, boundary, InterpKind::septic_hermite()};
    QV_TRY(g.check_spacing());
    return g;
  }

  // The spacing is finite and > 0 and the computed nodes x_i = fl(xmin +
  // fl(fl(i)*h)) are strictly increasing (a range that overflows or
  // underflows over n - 1 intervals, or nodes too close for their magnitude,
  // would make every step NaN).  A spacing that is not finite or is 0 fails
  // with "grid spacing must be finite and > 0" (value 0); nodes that coincide
  // with kNodesCoincide, a grid too long to be shown distinct with
  // kNodesNotShownDistinct (both showing h).  Decided without visiting the
  // nodes, except for a grid of at most kSpacingWalkLimit nodes whose spacing
  // is within the rounding of its own nodes.
  //
  // Nothing here depends on how far the grid lies from 0: the steps place
  // their samples from their nodes' local coordinates i*h (sample.hpp), so a
  // grid samples as the same grid shifted to xmin = 0 however few units in
  // the last place of its coordinates its spacing spans.
  //
  // Rounding is monotone, so the nodes never decrease; two consecutive nodes
  // coincide or they are in order.  With t_i = i*h (exact), p_i = fl(t_i),
  // y_i = xmin + p_i (exact) and x_i = fl(y_i):
  // 1. Index range: every i < n must convert exactly (i <= 2^digits).  If
  //    n - 1 > 2^digits, the indices 2^digits and 2^digits + 1 convert to
  //    the same value and their nodes coincide: refused.
  // 2. Accept if h > V + W, where V = ulp(p_{n-1}) bounds ulp(t_i) (t_i <=
  //    t_{n-1} and ulp(t) <= ulp(fl(t))) and W = max(ulp(xmin), ulp(x_{n-1}))
  //    bounds ulp(y_i) (y_i lies between xmin and y_{n-1}).  Then
  //    y_{i+1} - y_i = p_{i+1} - p_i >= h - V > W, and two reals more than W
  //    apart cannot round to one float whose neighbourhood of radius W/2
  //    holds both.  V and W are powers of two, so V + W is exact or rounds to
  //    the larger of them, below which no float h exceeds V + W.
  // 3. Otherwise the spacing is within the rounding of the nodes.  Accept if
  //    every i*h and xmin + i*h is a float (grid_detail::nodes_exact): the
  //    nodes are then the exact xmin + i*h, increasing as h > 0.
  // 4. Otherwise refuse if there are more nodes than floats from xmin to
  //    x_{n-1} (grid_detail::floats_between): two of them coincide.
  // 5. Otherwise a grid of at most kSpacingWalkLimit nodes is compared node
  //    by node; a larger one is refused (its nodes are not shown distinct
  //    without a walk whose cost grows with n).
  Status check_spacing() const {
    using Inner = grid_detail::Innermost<F>;
    using P = typename Inner::type;
    constexpr int digits = std::numeric_limits<P>::digits;
    const P h = Inner::of(spacing());
    if (!(std::isfinite(h) && h > P(0)))
      return Err(CoreError::domain_violation("grid spacing must be finite and > 0", 0.0));
    const auto coincide = [h] { return Err(CoreError::domain_violation_shown(kNodesCoincide<P>, h)); };
    if (n - 1 > (std::uint64_t{1} << digits)) return coincide();
    const P lo = Inner::of(xmin);
    const P p_last = Inner::of(from_count<F>(n - 1) * spacing());
    const P x_last = Inner::of(node(n - 1));
    const P v = grid_detail::ulp_of(p_last);
    const P w = std::max(grid_detail::ulp_of(lo), grid_detail::ulp_of(x_last));
    if (h > v + w) return ok_status();
    if (grid_detail::nodes_exact(lo, h, p_last, x_last, n)) return ok_status();
    if (n > grid_detail::floats_between(lo, x_last)) return coincide();
    if (n > kSpacingWalkLimit) return Err(CoreError::domain_violation_shown(kNodesNotShownDistinct<P>, h));
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (!(Inner::of(node(i)) < Inner::of(node(i + 1)))) return coincide();
    return ok_status();
  }

  static constexpr std::size_t kSpacingWalkLimit = std::size_t{1} << 16;

  // h = (xmax - xmin)/(n - 1).
  F spacing() const { return (xmax - xmin) / from_count<F>(n - 1); }
  // x_i = xmin + i*h.
  F node(std::size_t i) const { return xmin + from_count<F>(i) * spacing(); }
};

template <class F>
struct GridFn1D {
  Grid1D<F> grid{};
  std::vector<F> values;

  // `name` is the caller's name for the values, shown when their count is
  // not grid.n: CoreError::length_mismatch, "u0 has 64 values; the grid has
  // n = 65 nodes".
  static Result<GridFn1D> create(const char* name, const Grid1D<F>& grid, std::vector<F> values) {
    NoWorkPoll none;
    return create(name, grid, std::move(values), none);
  }
  static Result<GridFn1D> create(const Grid1D<F>& grid, std::vector<F> values) {
    return create(kUnnamedValues, grid, std::move(values));
  }

  // The same checks with poll.tick() after each value's (a WorkPoll for
  // arrays of millions of values read in a set-up call); its error passes
  // through.
  template <class Poll>
  static Result<GridFn1D> create(const char* name, const Grid1D<F>& grid, std::vector<F> values, Poll& poll) {
    if (values.size() != grid.n) return Err(CoreError::length_mismatch(name, values.size(), grid.n));
    for (const F& v : values) {
      if (!qisfinite(v))
        return Err(CoreError::domain_violation(kAllFiniteMessage, primal(v)));
      QV_TRY(poll.tick());
    }
    return GridFn1D{grid, std::move(values)};
  }
  template <class Poll>
  static Result<GridFn1D> create(const Grid1D<F>& grid, std::vector<F> values, Poll& poll) {
    return create(kUnnamedValues, grid, std::move(values), poll);
  }

  // The name the unnamed forms give the values in a length refusal.
  static constexpr const char* kUnnamedValues = "the grid function";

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
