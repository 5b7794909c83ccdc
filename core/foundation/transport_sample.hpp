// The sample a transport step takes at the foot of a characteristic.
//
// A step of u_t = b(x)·u_x (a characteristic step) gives node x the value of
// the state at the foot x + τ·b.  Sampled by the grid's own interpolation
// (hermite.hpp) with the boundary policy answering every node index beyond
// the ends, such a step is not consistent with any boundary condition of
// the transport equation: near the end where the data leave, the
// interpolation window reads ghost values (the mirror of reflect, the line
// of linear) that the data never left behind, so they cannot leave; a
// reflected mirror pins the derivative at the end node to 0, and the central
// derivative rows of the septic rule have no dissipation to absorb what
// reflects.  Each step then adds an error that does not shrink with τ, so
// more steps give a worse answer.  Under linear the lines stay exact and the
// other modes nearly neutral, yet what the ghosts feed back piles up: sin πx
// + x/2 on 33 nodes, b = 0.5, t = 10 (its limit at most 12.7 in size) reached
// 33.5 at 10⁴ steps and 58.1 at 10⁵.
//
// The transport sample reads only values the transport limit of the policy
// defines.  With s = r/h the position in cells (r = x − xmin, the local
// coordinate of sample.hpp):
//   inside [0, n − 1]: the Lagrange interpolant through the 2p nodes
//     i − p + 1 … i + p of the cell i = floor(s), p = min(5, i + 1, n − 1 − i):
//     ten nodes centred on the cell in the interior, fewer near the ends, so
//     the window never leaves the grid (linear in the two end cells);
//   beyond an end, by the policy:
//     Reflect, Clamp, Robin   the end value (held: the zero-gradient reading)
//     Zero, OddReflect        0
//     Constant                its value
//     Linear                  the policy's line, v_e + δ·(one-sided second-
//                             order slope at the end), δ the distance in cells
//   Periodic: the 10-node interpolant of every cell with node indices taken
//     modulo n (period n·h, the wrap cell [n − 1, n] included).
// At a position that is exactly a node (t = 0) the value is that node's.
//
// Why this interpolation (measured on the one-step matrices M(θ), θ = b·τ/h
// cells, and on the method-of-lines operator lim (M(θ) − I)/θ):
//   - the centred Lagrange rule on 2p nodes has |symbol| <= 1 at every
//     fraction t and wavenumber (the septic rule of hermite.hpp reaches
//     1 + 1.5e-6 at t = 1/2, so its periodic step grows); the spectral radius
//     of M is <= 1 + 1e-14 on 5 to 129 nodes for θ from 1e-6 to 6.3 cells,
//     both signs, all four keyword policies (linear: off the lines, which it
//     moves exactly);
//   - in the limit τ → 0 it is an upwind-biased derivative (the window of
//     the foot's cell leans towards the foot), whose method-of-lines
//     eigenvalues have real parts <= −0.187·|b|/h (5 to 65 nodes) on every
//     mode but the ones the policy keeps; the septic rule's central rows give
//     real parts near 0, or above it under linear;
//   - ten nodes are exact for degree 9; over 10⁴ steps of a periodic
//     transport (33 and 129 nodes, t = 1 and 10) the errors were 5 to 18
//     times smaller than the septic rule's;
//   - linear in the two end cells is a convex combination there: an O(h²)
//     interpolation error at the ends.
//
// Only the double type; no allocation, no lock, no failure (n >= 4 and the
// grid's spacing as Grid1D::create guarantees).  A NaN or infinite position
// gives NaN (an infinite one beyond an end: the end rule with δ = ∞).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// The node weights of one transport sample: value = Σ weight[k]·v[node[k]]
// (summed in k order), or `empty_value` when count is 0 (beyond an end under
// Zero, OddReflect or Constant).  Under Periodic on fewer than ten nodes a
// node may appear more than once.
struct TransportRow {
  static constexpr std::size_t kMax = 10;
  std::size_t count = 0;
  std::size_t node[kMax];
  double weight[kMax];
  double empty_value = 0.0;
};

namespace transport_detail {

// Π_{j≠k} (k − j) over j = 0 … 2p − 1: the denominators of the Lagrange
// weights on 2p consecutive nodes (exact integers).
inline constexpr double kDenominators[5][10] = {
    {-1.0, 1.0},
    {-6.0, 2.0, -2.0, 6.0},
    {-120.0, 24.0, -12.0, 12.0, -24.0, 120.0},
    {-5040.0, 720.0, -240.0, 144.0, -144.0, 240.0, -720.0, 5040.0},
    {-362880.0, 40320.0, -10080.0, 4320.0, -2880.0, 2880.0, -4320.0, 10080.0, -40320.0, 362880.0},
};

// Weights of the 2p nodes at offsets 1 − p … p from the cell's left node at
// fraction t: w_k = Π_{j≠k}(t − o_j) / Π_{j≠k}(o_k − o_j), the numerator a
// product of the factors before k times the product of those after.  At t = 0
// the weight of the cell's node is exactly 1 and every other exactly ±0.
inline void lagrange_weights(std::size_t p, double t, double* w) {
  const std::size_t m = 2 * p;
  double d[TransportRow::kMax];
  for (std::size_t j = 0; j < m; ++j) d[j] = t - (static_cast<double>(j) + 1.0 - static_cast<double>(p));
  double after[TransportRow::kMax];
  after[m - 1] = 1.0;
  for (std::size_t j = m - 1; j-- > 0;) after[j] = after[j + 1] * d[j + 1];
  double before = 1.0;
  for (std::size_t k = 0; k < m; ++k) {
    w[k] = (before * after[k]) / kDenominators[p - 1][k];
    before = before * d[k];
  }
}

}  // namespace transport_detail

// The row of the transport sample at local coordinate r on `grid` (see the
// top of this file).
inline TransportRow transport_row_local(const Grid1D<double>& grid, double r) {
  TransportRow row;
  const std::size_t n = grid.n;
  const double s = r / grid.spacing();
  const BoundaryPolicy<double>& policy = grid.boundary;
  if (policy.tag == BoundaryTag::Periodic) {
    const double fl = std::floor(s);
    const std::int64_t i = to_index_saturating(fl);
    transport_detail::lagrange_weights(5, s - fl, row.weight);
    for (std::size_t k = 0; k < 10; ++k)
      row.node[k] = periodic_index(offset_index(i, static_cast<std::int64_t>(k) - 4), n);
    row.count = 10;
    return row;
  }
  const double last = static_cast<double>(n - 1);
  if (s < 0.0 || s > last) {
    const bool high = s > 0.0;
    const std::size_t end = high ? n - 1 : 0;
    switch (policy.tag) {
      case BoundaryTag::Reflect:
      case BoundaryTag::Clamp:
      case BoundaryTag::Robin:
        row.count = 1;
        row.node[0] = end;
        row.weight[0] = 1.0;
        return row;
      case BoundaryTag::Constant:
        row.empty_value = policy.p0;
        return row;
      case BoundaryTag::Linear: {
        // v_e + δ·(3v_e − 4v_{e±1} + v_{e±2})/2, the slope pointing outwards.
        const double delta = high ? s - last : -s;
        const std::size_t in1 = high ? n - 2 : 1;
        const std::size_t in2 = high ? n - 3 : 2;
        row.count = 3;
        row.node[0] = end;
        row.weight[0] = 1.0 + 1.5 * delta;
        row.node[1] = in1;
        row.weight[1] = -2.0 * delta;
        row.node[2] = in2;
        row.weight[2] = 0.5 * delta;
        return row;
      }
      default:  // Zero, OddReflect (Periodic returned above)
        return row;
    }
  }
  const double fl = std::floor(s);
  const std::size_t i = static_cast<std::size_t>(to_index_saturating(fl));
  if (i >= n - 1) {  // s = n − 1 exactly
    row.count = 1;
    row.node[0] = n - 1;
    row.weight[0] = 1.0;
    return row;
  }
  const std::size_t p = std::min<std::size_t>({5, i + 1, n - 1 - i});
  transport_detail::lagrange_weights(p, s - fl, row.weight);
  row.count = 2 * p;
  for (std::size_t k = 0; k < row.count; ++k) row.node[k] = i + 1 + k - p;
  return row;
}

// Σ weight·value over a row, in row order.
inline double transport_row_value(const TransportRow& row, const double* values) {
  if (row.count == 0) return row.empty_value;
  double acc = row.weight[0] * values[row.node[0]];
  for (std::size_t k = 1; k < row.count; ++k) acc = acc + row.weight[k] * values[row.node[k]];
  return acc;
}

// The transport sample of f at local coordinate r (f's values and grid).
inline double transport_sample_local(const GridFn1D<double>& f, double r) {
  return transport_row_value(transport_row_local(f.grid, r), f.values.data());
}

// The transport sample a step takes at local coordinate r: refused when r
// lies beyond the representable grid range (step_range.hpp), as every step
// sample is.
inline Result<double> step_transport_sample_local(const GridFn1D<double>& f, double r) {
  QV_TRY(check_sample_local(f.grid, r));
  return transport_sample_local(f, r);
}

// step_transport_sample_local of one grid function as the sampler of a
// kernel's rule (sample.hpp's StepSampler with the transport sample).
struct StepTransportSampler {
  const GridFn1D<double>* f;
  Result<double> operator()(double r) const { return step_transport_sample_local(*f, r); }
};

// Which sample a kernel takes at the foot of its characteristic: the grid's
// interpolation with the policy's ghost values (GridInterpolant), or the
// transport sample of this file (Transport).
enum class FootSampling : std::uint8_t { GridInterpolant = 0, Transport = 1 };

}  // namespace quorvane
