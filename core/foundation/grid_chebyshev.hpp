// Chebyshev sampling of 1-D grid functions.
//
// Inside [xmin, xmax] the value is one global polynomial: the barycentric
// interpolant on the m + 1 Chebyshev-Lobatto points x_i = t_i*H + M
// (t_i = cos(i*pi/m), M = (xmin + xmax)*0.5, H = (xmax - xmin)*0.5; x_0 is the
// xmax end, x_m the xmin end) whose node values S(x_i) are septic Hermite
// samples of the grid function under the effective boundary policy.  Outside
// the interval a rule chosen by the effective policy applies (folds for
// Reflect/Robin/OddReflect/Periodic, 0 for Zero, the constant for Constant,
// the septic value at the nearer end for Clamp, a secant through the two
// outermost Chebyshev points for Linear).
//
// Error contract: m must be a power of two in [8, 512], checked on every call
// before x is looked at ("Chebyshev M must be in {8,16,32,64,128,256,512}",
// DomainViolation with m as value).  Nothing else fails; a NaN position gives
// NaN.
//
// The sampler is split into two pieces so that a kernel may cache node values
// for a whole step and get identical results:
//   chebyshev_node_values   the m + 1 values S(x_i)
//   chebyshev_interpolate   the value at x from given node values
// chebyshev_sample recomputes the node values on every call and evaluates them
// with chebyshev_interpolate.  Nothing allocates: the sampler keeps its node
// values in a stack buffer of 513 entries.
//
// Two members over doubles: the generic one (`<double>`, floor-form folds
// y - P*floor(y/P)) and the kernel copy (`_f64`, exact floating remainder
// fmod in the folds, double septic copy for S).  They agree up to rounding.
// The float member computes everything, the tolerance included, in single
// precision; the dual members carry derivative parts through node positions,
// folds, quotients and the secant, while every comparison looks at the value.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/hermite.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr std::size_t kChebyshevMaxM = 512;
inline constexpr const char* kChebyshevBadM = "Chebyshev M must be in {8,16,32,64,128,256,512}";

inline bool chebyshev_m_valid(std::size_t m) { return m >= 8 && m <= kChebyshevMaxM && (m & (m - 1)) == 0; }

inline Status chebyshev_check_m(std::size_t m) {
  if (!chebyshev_m_valid(m)) return Err(CoreError::domain_violation(kChebyshevBadM, static_cast<double>(m)));
  return ok_status();
}

// Reference nodes t_i = cos(i*pi/m), i = 0..m (from 1 down to -1), for a valid
// m; built once per process.
const double* chebyshev_reference_nodes(std::size_t m);

// Barycentric weight of node i: 0.5, -1, 1, ..., -1, 0.5 (m even).
inline double chebyshev_weight(std::size_t i, std::size_t m) {
  if (i == 0 || i == m) return 0.5;
  return (i & 1) ? -1.0 : 1.0;
}

// Policy used by Chebyshev sampling: 1 -> Reflect, 2 -> Periodic, 3 -> Zero;
// any other override keeps the grid's own policy with its payload.
template <class F>
BoundaryPolicy<F> chebyshev_effective_policy(const BoundaryPolicy<F>& own, std::uint8_t boundary_override) {
  switch (boundary_override) {
    case 1: return BoundaryPolicy<F>::reflect();
    case 2: return BoundaryPolicy<F>::periodic();
    case 3: return BoundaryPolicy<F>::zero();
    default: return own;
  }
}

namespace chebyshev_detail {

template <class F>
F qabs(const F& x) { return primal(x) < 0.0 ? neg(x) : x; }

// Septic value S(y): the double kernel copy uses the double septic copy.
template <class F, bool Kernel>
F septic(const F* values, const Grid1D<F>& grid, const F& y) {
  if constexpr (Kernel) return septic_hermite_sample_f64(values, grid, y);
  else return septic_hermite_sample(values, grid, y);
}

// Remainder of y by the period p.
template <class F, bool Kernel>
F remainder(const F& y, const F& p) {
  if constexpr (Kernel) return std::fmod(y, p);
  else return y - p * qfloor(y / p);
}

template <class F>
F midpoint(const Grid1D<F>& g) { return (g.xmin + g.xmax) * lit<F>(0.5); }
template <class F>
F half_length(const Grid1D<F>& g) { return (g.xmax - g.xmin) * lit<F>(0.5); }

template <class F, bool Kernel>
void node_values(const F* values, const Grid1D<F>& grid, std::size_t m, F* out) {
  const double* t = chebyshev_reference_nodes(m);
  const F mid = midpoint(grid);
  const F half = half_length(grid);
  for (std::size_t i = 0; i <= m; ++i) out[i] = septic<F, Kernel>(values, grid, lit<F>(t[i]) * half + mid);
}

// Barycentric sums over the nodes, in node order; a position within tol of a
// node returns that node's value.
template <class F>
F barycentric(const Grid1D<F>& grid, std::size_t m, const F* nodes, const F& x) {
  const double* t = chebyshev_reference_nodes(m);
  const F mid = midpoint(grid);
  const F half = half_length(grid);
  const F tol = qabs(grid.spacing()) * lit<F>(1.7763568394002505e-15);
  const double tol_v = primal(tol);
  F num = lit<F>(0.0);
  F den = lit<F>(0.0);
  for (std::size_t i = 0; i <= m; ++i) {
    const F d = x - (lit<F>(t[i]) * half + mid);
    if (std::abs(primal(d)) < tol_v) return nodes[i];
    const F q = lit<F>(chebyshev_weight(i, m)) / d;
    num = num + nodes[i] * q;
    den = den + q;
  }
  return num / den;
}

template <class F>
bool outside(const Grid1D<F>& grid, const F& x) {
  const double v = primal(x);
  return v < primal(grid.xmin) || v > primal(grid.xmax);
}

// Outside rules that need no node values.
template <class F>
bool outside_without_nodes(const Grid1D<F>& grid, const F& x) {
  if (!outside(grid, x)) return false;
  const BoundaryTag tag = grid.boundary.tag;
  return tag == BoundaryTag::Zero || tag == BoundaryTag::Constant || tag == BoundaryTag::Clamp;
}

template <class F, bool Kernel>
F interpolate(const F* values, const Grid1D<F>& grid, std::size_t m, const F* nodes, const F& x) {
  if (!outside(grid, x)) return barycentric(grid, m, nodes, x);
  const F len = grid.xmax - grid.xmin;
  switch (grid.boundary.tag) {
    case BoundaryTag::Reflect:
    case BoundaryTag::Robin:  // a plain mirror here: no Robin factor
    case BoundaryTag::OddReflect: {
      const F period = lit<F>(2.0) * len;
      F r = remainder<F, Kernel>(x - grid.xmin, period);
      if (primal(r) < 0.0) r = r + qabs(period);
      const F folded = grid.xmin + (primal(r) > primal(len) ? period - r : r);
      // The fold lands in [xmin, xmax]: evaluate the interpolant there.
      const F v = barycentric(grid, m, nodes, folded);
      return grid.boundary.tag == BoundaryTag::OddReflect ? neg(v) : v;
    }
    case BoundaryTag::Periodic: {
      F r = remainder<F, Kernel>(x - grid.xmin, len);
      if (primal(r) < 0.0) r = r + qabs(len);
      // Keep the folded position below xmax; a NaN remainder stays NaN.
      const F cap = len - qabs(len) * lit<F>(2.220446049250313e-16);
      if (primal(r) > primal(cap)) r = cap;
      return barycentric(grid, m, nodes, grid.xmin + r);
    }
    case BoundaryTag::Zero:
      return lit<F>(0.0);
    case BoundaryTag::Constant:
      return grid.boundary.p0;
    case BoundaryTag::Clamp:
      return septic<F, Kernel>(values, grid, primal(x) > primal(grid.xmax) ? grid.xmax : grid.xmin);
    case BoundaryTag::Linear: {
      // Secant through the outermost Chebyshev point and its neighbour, with
      // their septic values: x_0 = M + H and x_1 above, x_m = M - H and x_{m-1}
      // below.  The positions are formed exactly as the node positions, so
      // the node values are those septic values.
      const double* t = chebyshev_reference_nodes(m);
      const F mid = midpoint(grid);
      const F half = half_length(grid);
      const bool above = primal(x) > primal(grid.xmax);
      const F xa = above ? mid + half : mid - half;
      const F xb = mid + half * lit<F>(t[above ? 1 : m - 1]);
      const F fa = nodes[above ? 0 : m];
      const F fb = nodes[above ? 1 : m - 1];
      const F dx = xa - xb;
      const F slope = std::abs(primal(dx)) > 2.220446049250313e-16 ? (fa - fb) / dx : lit<F>(0.0);
      return (x - xa) * slope + fa;
    }
  }
  return lit<F>(0.0);
}

template <class F, bool Kernel>
Result<F> sample(const F* values, const Grid1D<F>& grid, std::size_t m, const F& x) {
  QV_TRY(chebyshev_check_m(m));
  if (outside_without_nodes(grid, x)) return interpolate<F, Kernel>(values, grid, m, nullptr, x);
  F nodes[kChebyshevMaxM + 1];
  node_values<F, Kernel>(values, grid, m, nodes);
  return interpolate<F, Kernel>(values, grid, m, nodes, x);
}

}  // namespace chebyshev_detail

// ---- generic members (double, float, Dual<double>, Dual<Dual<double>>) -------
// grid carries the effective policy; values are its n node values; m must be
// valid (checked by chebyshev_sample, a precondition of the two pieces).

// out[0..m] = S(x_i).
template <class F>
void chebyshev_node_values(const F* values, const Grid1D<F>& grid, std::size_t m, F* out) {
  chebyshev_detail::node_values<F, false>(values, grid, m, out);
}

// Value at x from node values computed by chebyshev_node_values.  nodes may
// be null when x is outside and the policy is Zero, Constant or Clamp.
template <class F>
F chebyshev_interpolate(const F* values, const Grid1D<F>& grid, std::size_t m, const F* nodes, const F& x) {
  return chebyshev_detail::interpolate<F, false>(values, grid, m, nodes, x);
}

template <class F>
Result<F> chebyshev_sample(const F* values, const Grid1D<F>& grid, std::size_t m, const F& x) {
  return chebyshev_detail::sample<F, false>(values, grid, m, x);
}

// ---- double kernel copy ---------------------------------------------------------

inline void chebyshev_node_values_f64(const double* values, const Grid1D<double>& grid, std::size_t m,
                                      double* out) {
  chebyshev_detail::node_values<double, true>(values, grid, m, out);
}

inline double chebyshev_interpolate_f64(const double* values, const Grid1D<double>& grid, std::size_t m,
                                        const double* nodes, double x) {
  return chebyshev_detail::interpolate<double, true>(values, grid, m, nodes, x);
}

inline Result<double> chebyshev_sample_f64(const double* values, const Grid1D<double>& grid, std::size_t m,
                                           double x) {
  return chebyshev_detail::sample<double, true>(values, grid, m, x);
}

// ---- at local coordinate r = x - xmin --------------------------------------------
// The same members on the grid shifted to xmin = 0 ([0, xmax - xmin]: the same
// n, spacing, policy and kind), at r.  The node positions t_i*H + H, the snap
// test, the folds and the secant are then formed from r and the interval's
// length alone, never from the coordinates, whose rounding far from 0 moves
// them by a sizeable part of a cell (1.9e-7 of one on [2^24, 2^24 + 1] with
// 101 nodes, whole cells on a spacing of a few ulps).  So a grid far from 0
// gives the values of the same grid shifted to 0 bit for bit, and on a grid
// with xmin = 0 the local members are the members above at x = r.

// The grid shifted to xmin = 0.
template <class F>
Grid1D<F> chebyshev_local_grid(const Grid1D<F>& grid) {
  Grid1D<F> local = grid;
  local.xmin = lit<F>(0.0);
  local.xmax = grid.xmax - grid.xmin;
  return local;
}

template <class F>
void chebyshev_node_values_local(const F* values, const Grid1D<F>& grid, std::size_t m, F* out) {
  chebyshev_node_values(values, chebyshev_local_grid(grid), m, out);
}
template <class F>
F chebyshev_interpolate_local(const F* values, const Grid1D<F>& grid, std::size_t m, const F* nodes, const F& r) {
  return chebyshev_interpolate(values, chebyshev_local_grid(grid), m, nodes, r);
}
template <class F>
Result<F> chebyshev_sample_local(const F* values, const Grid1D<F>& grid, std::size_t m, const F& r) {
  return chebyshev_sample(values, chebyshev_local_grid(grid), m, r);
}

inline void chebyshev_node_values_local_f64(const double* values, const Grid1D<double>& grid, std::size_t m,
                                            double* out) {
  chebyshev_node_values_f64(values, chebyshev_local_grid(grid), m, out);
}
inline double chebyshev_interpolate_local_f64(const double* values, const Grid1D<double>& grid, std::size_t m,
                                              const double* nodes, double r) {
  return chebyshev_interpolate_f64(values, chebyshev_local_grid(grid), m, nodes, r);
}
inline Result<double> chebyshev_sample_local_f64(const double* values, const Grid1D<double>& grid, std::size_t m,
                                                 double r) {
  return chebyshev_sample_f64(values, chebyshev_local_grid(grid), m, r);
}

}  // namespace quorvane
