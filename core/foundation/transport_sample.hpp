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
//
// The transport sample reads only values the transport limit of the policy
// defines.  With s = r/h the position in cells (r = x − xmin, the local
// coordinate of sample.hpp):
//   inside [0, n − 1]: the Lagrange interpolant through a window of at most
//     ten consecutive nodes around the cell i = floor(s) (see "Windows");
//   beyond an end, by the policy:
//     Reflect, Clamp, Robin   the end value (held: the zero-gradient reading)
//     Zero, OddReflect        0
//     Constant                its value
//     Linear                  the policy's line, v_e + δ·(one-sided second-
//                             order slope at the end), δ the distance in cells
//   Periodic: the interpolant of every cell with node indices taken modulo n
//     (period n·h, the wrap cell [n − 1, n] included).
// At a position that is exactly a node (t = 0) the value is that node's.
//
// Windows.  A window has `upwind` nodes on the side of the foot's cell the
// foot moved to (where the data come from) and `downwind` nodes on the other,
// at most five each: ten nodes centred on the cell in the interior.  Near an
// end of the grid:
//   - where data leave (the end lies downwind), the downwind side stops at
//     the end node and the upwind side takes up to two nodes more: 4, 6, 8,
//     9 nodes in the four end cells (the centred window there, 2, 4, 6, 8
//     nodes, erred by O(h²) at the end node: 2.6e-4 against 1.3e-5 inside on
//     101 nodes; now 2.5e-7 against 1.6e-6);
//   - where data enter (the end lies upwind), the window reads the policy's
//     inflow value beyond the end as further nodes under Reflect, Clamp,
//     Robin, Zero and OddReflect (the transport limit's own continuation);
//     under Linear and Constant it stays centred inside the grid.
// A window whose upwind side has one node more than its downwind side, or as
// many, is a stable interpolation at every fraction of a cell; more upwind
// nodes are not, in the interior.  At an end the one-step matrices stay
// within radius 1 with two more (measured as below).
//
// Why Lagrange interpolation (measured on the one-step matrices M(θ), θ =
// b·τ/h cells, and on the method-of-lines operator lim (M(θ) − I)/θ):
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
//     times smaller than the septic rule's.
//
// A drift that varies.  Where a drift has a zero with b' < 0 the feet of
// neighbouring nodes lie closer than the nodes: the data spread apart, and a
// grid-scale mode there is stretched at |b'|/2 per unit time while the
// interpolant's damping, which scales with the fraction of a cell the foot
// moves, vanishes with b.  Where a zero has b' > 0 the data of the two sides
// meet and, as t grows, form a jump there.  The centred window crosses both
// kinds freely at an isolated zero and keeps ρ(M) <= 1 there, but not
// everywhere (varying_drift_shape with the drift given at the nodes):
//   - Zeros.  Where the data meet (between nodes j and j + 1 with b_j <= 0 <=
//     b_{j+1}) a window crossing the meeting point oscillates about the jump
//     the state converges to (b = x − 0.5 under reflect, 33 nodes, t = 1000:
//     13 % of the data's range past it; 2.9 times the range on 34 nodes), and
//     with two spreading zeros beside it the jump mode grew (b = 0.5 sin(3πx +
//     0.3): ρ − 1 from 3.5e-10 per step on 129 nodes to 1.9e-6 on 33, at τ =
//     1e-5).  So no window crosses a meeting point: the side towards it stops
//     there, and the other takes five nodes (one-sided there, stable because
//     the flow itself contracts the data into the zero).  Spreading zeros are
//     crossed.
//   - Zeros that are not isolated.  Where two zeros lie within ten cells, or
//     the drift nearly vanishes over more than two nodes, centred windows
//     still grew on coarse grids (random drifts on 7 to 16 nodes: ρ − 1 up to
//     0.04).  A node is zero-like where its drift is 0 or smaller in size
//     than 0.99 times its change to a neighbour (a simple zero makes at most
//     two such nodes); a zero is a run of them, and it is not isolated where
//     it spans more than two nodes or another lies within ten cells; within
//     ten cells of such a zero the window stops at every zero
//     (two nodes next to it, four in the next cell, ...), as a drift with
//     crowded zeros always had.
//   - Large steps.  The two-node rule where the node does not move, where the
//     midpoint's drift points the other way, where a neighbour's drift moves
//     its foot more than half a cell further or less far, or where a node of
//     the window moves a cell further or less far; beyond an end where the
//     drift there does not point out of the grid (no data enter there; the
//     foot is the midpoint rule's overshoot) the end value, whatever the
//     policy.
//   - An end whose node does not move (b = 0 there, the data spreading from
//     it) lets the downwind side take one node more than the upwind.
// The weights depend on the drift, τ and the grid only: the step stays linear
// in the data.
//
// The linear boundary.  Where data enter by the linear policy's line the
// line continues the state by its end slope, read from data that entered a
// few cells before and that a varying drift has stretched since; the slope
// then drifts from the transported tangent, at up to |b'| per unit time (|b'|
// the largest change of the drift per unit length over the end's last three
// cells; measured on b = 1 + 0.3x, 17 and 65 nodes: 0.28 and 0.20).  A run
// of time t is refused where exp(|b'|·t) − 1 exceeds 1e-3
// (check_linear_inflow_growth), which passes b = 1 + 1e-12·x at every time
// and a drift equal over the end's last cells; the per-step refusal of
// varying_drift_shape (its default) refuses any inflow where the drift there
// is not equal at the four end nodes.
//
// A diffusion beside a varying drift.  Where the drift sample is convex by
// choice (convex_shape), a diffusion pair taken by the grid's non-convex
// interpolant made the node's row non-convex again, and the step grew (the
// shift kernel with a = 1e-4 on 33 nodes: radius − 1 up to 1.2e-3, 0.016·τ).
// Those nodes take their pair by diffusion_pair_sample_local, convex with the
// diffusion's second moment.  The anisotropic classes' quadrature keeps its
// own interpolant.
//
// Only the double type; no allocation, no lock, no failure (n >= 4 and the
// grid's spacing as Grid1D::create guarantees) but the refusals above.  A NaN
// or infinite position gives NaN (an infinite one beyond an end: the end rule
// with δ = ∞).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/first_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// How one node's transport sample is taken (see the top of this file).  The
// default is the centred window of a sample with no direction known: at most
// half_width nodes on each side of the foot's cell, bounded by the grid.  A
// shape with `below` and `above` set (both > 0) is an explicit window: the
// `below` nodes at or below the cell's left node and the `above` nodes above
// it; beyond an end where data enter its nodes read the policy's inflow value
// (held end value or 0), the only ends the shape builders let it reach.
struct TransportShape {
  std::uint8_t half_width = 5;
  bool hold_beyond = false;
  // The sample is a convex combination because of the drift (the two-node
  // rule where neighbouring feet spread, or the end value held), not because
  // the foot lies in an end cell.
  bool convex_by_drift = false;
  std::uint8_t below = 0;
  std::uint8_t above = 0;

  bool explicit_window() const { return below != 0 && above != 0; }
};

// A shape as a double holding a small integer (exactly), so that per-node
// shapes share the buffers of the kernels' per-step tables.
inline double encode_shape(const TransportShape& s) {
  const std::uint32_t code = static_cast<std::uint32_t>(s.half_width) | (static_cast<std::uint32_t>(s.below) << 3) |
                             (static_cast<std::uint32_t>(s.above) << 7) |
                             (static_cast<std::uint32_t>(s.hold_beyond) << 11) |
                             (static_cast<std::uint32_t>(s.convex_by_drift) << 12);
  return static_cast<double>(code);
}
inline TransportShape decode_shape(double d) {
  const auto code = static_cast<std::uint32_t>(d);
  TransportShape s;
  s.half_width = static_cast<std::uint8_t>(code & 7u);
  s.below = static_cast<std::uint8_t>((code >> 3) & 15u);
  s.above = static_cast<std::uint8_t>((code >> 7) & 15u);
  s.hold_beyond = ((code >> 11) & 1u) != 0;
  s.convex_by_drift = ((code >> 12) & 1u) != 0;
  return s;
}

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

// Π_{j≠k} (k − j) over j = 0 … m − 1: the denominators of the Lagrange
// weights on m consecutive nodes (exact integers), m = 1 … 10.
inline constexpr std::array<std::array<double, 10>, 10> kWindowDenominators = [] {
  std::array<std::array<double, 10>, 10> t{};
  for (std::size_t m = 1; m <= 10; ++m)
    for (std::size_t k = 0; k < m; ++k) {
      double d = 1.0;
      for (std::size_t j = 0; j < m; ++j)
        if (j != k) d *= static_cast<double>(k) - static_cast<double>(j);
      t[m - 1][k] = d;
    }
  return t;
}();

// Weights of the m nodes at offsets 1 − below … m − below from the cell's
// left node at fraction t: w_k = Π_{j≠k}(t − o_j) / Π_{j≠k}(o_k − o_j), the
// numerator a product of the factors before k times the product of those
// after.  At t = 0 the weight of the cell's node is exactly 1 and every other
// exactly ±0.
inline void window_weights(std::size_t below, std::size_t m, double t, double* w) {
  double d[TransportRow::kMax];
  for (std::size_t j = 0; j < m; ++j) d[j] = t - (static_cast<double>(j) + 1.0 - static_cast<double>(below));
  double after[TransportRow::kMax];
  after[m - 1] = 1.0;
  for (std::size_t j = m - 1; j-- > 0;) after[j] = after[j + 1] * d[j + 1];
  double before = 1.0;
  for (std::size_t k = 0; k < m; ++k) {
    w[k] = (before * after[k]) / kWindowDenominators[m - 1][k];
    before = before * d[k];
  }
}

// Whether the policy's transport value beyond an end is a node's (the end
// value held) or 0: the ends an explicit window may reach beyond.
inline bool inflow_reads_end_or_zero(const BoundaryPolicy<double>& p) {
  switch (p.tag) {
    case BoundaryTag::Reflect:
    case BoundaryTag::Clamp:
    case BoundaryTag::Robin:
    case BoundaryTag::Zero:
    case BoundaryTag::OddReflect:
      return true;
    default:
      return false;
  }
}

inline bool inflow_is_zero(const BoundaryPolicy<double>& p) {
  return p.tag == BoundaryTag::Zero || p.tag == BoundaryTag::OddReflect;
}

}  // namespace transport_detail

// The row of the transport sample at local coordinate r on `grid` (see the
// top of this file), in the given shape.
inline TransportRow transport_row_local(const Grid1D<double>& grid, double r, TransportShape shape = {}) {
  TransportRow row;
  const std::size_t n = grid.n;
  const double s = r / grid.spacing();
  const BoundaryPolicy<double>& policy = grid.boundary;
  const std::size_t cap = std::clamp<std::size_t>(shape.half_width, 1, 5);
  const bool explicit_window = shape.explicit_window();
  if (policy.tag == BoundaryTag::Periodic) {
    const double fl = std::floor(s);
    const std::int64_t i = to_index_saturating(fl);
    const std::size_t below = explicit_window ? shape.below : cap;
    const std::size_t m = explicit_window ? std::size_t{shape.below} + shape.above : 2 * cap;
    transport_detail::window_weights(below, m, s - fl, row.weight);
    const auto first = 1 - static_cast<std::int64_t>(below);
    for (std::size_t k = 0; k < m; ++k)
      row.node[k] = periodic_index(offset_index(i, static_cast<std::int64_t>(k) + first), n);
    row.count = m;
    return row;
  }
  const double last = static_cast<double>(n - 1);
  if (s < 0.0 || s > last) {
    const bool high = s > 0.0;
    const std::size_t end = high ? n - 1 : 0;
    if (shape.hold_beyond) {
      row.count = 1;
      row.node[0] = end;
      row.weight[0] = 1.0;
      return row;
    }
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
  if (!explicit_window) {
    const std::size_t p = std::min<std::size_t>({cap, i + 1, n - 1 - i});
    transport_detail::window_weights(p, 2 * p, s - fl, row.weight);
    row.count = 2 * p;
    for (std::size_t k = 0; k < row.count; ++k) row.node[k] = i + 1 + k - p;
    return row;
  }
  // An explicit window; its nodes beyond an end fold onto the policy's
  // inflow value there: the end node's weight (held) or nothing (0).
  const std::size_t m = std::size_t{shape.below} + shape.above;
  double w[TransportRow::kMax];
  transport_detail::window_weights(shape.below, m, s - fl, w);
  const std::int64_t first = static_cast<std::int64_t>(i) + 1 - static_cast<std::int64_t>(shape.below);
  const bool zero = transport_detail::inflow_is_zero(policy);
  double low_fold = 0.0;
  double high_fold = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const std::int64_t idx = first + static_cast<std::int64_t>(k);
    if (idx < 0) {
      low_fold = low_fold + w[k];
    } else if (idx >= static_cast<std::int64_t>(n)) {
      high_fold = high_fold + w[k];
    } else {
      row.node[row.count] = static_cast<std::size_t>(idx);
      row.weight[row.count++] = w[k];
    }
  }
  if (!zero) {
    if (first < 0) row.weight[0] = row.weight[0] + low_fold;
    if (first + static_cast<std::int64_t>(m) > static_cast<std::int64_t>(n)) {
      row.weight[row.count - 1] = row.weight[row.count - 1] + high_fold;
    }
  }
  return row;
}

namespace transport_detail {

// The sides of an explicit window around the foot's cell, counted from the
// cell: `upwind` nodes on the side the foot moved to (the data come from
// there), `downwind` nodes on the other, and why each side is as short as it
// is.
struct WindowSides {
  std::size_t upwind = 5;
  std::size_t downwind = 5;
  bool down_cut = false;       // the downwind side stops at a point where data meet
  bool down_end = false;       // the downwind side stops at the end of the grid
  bool up_still_end = false;   // the upwind side stops at an end whose node does not move
};

// The window (upwind, downwind) taken on the available sides (see "Windows"
// at the top of this file): the most nodes whose counts keep
//   a side cut where data meet:  downwind <= upwind (one-sided upwind)
//   the grid's end downwind:     downwind <= upwind <= downwind + 2
//   a still end upwind:          |upwind − downwind| <= 1
//   otherwise:                   downwind <= upwind <= downwind + 1
// and, among those, the most upwind.
inline std::array<std::size_t, 2> choose_window(const WindowSides& a) {
  std::size_t best_u = 1;
  std::size_t best_d = 1;
  for (std::size_t u = 1; u <= a.upwind; ++u)
    for (std::size_t d = 1; d <= a.downwind; ++d) {
      bool ok;
      if (a.down_cut) {
        ok = d <= u;
      } else if (a.down_end) {
        ok = d <= u && u <= d + 2;
      } else if (a.up_still_end) {
        ok = u <= d + 1 && d <= u + 1;
      } else {
        ok = d <= u && u <= d + 1;
      }
      if (!ok) continue;
      const bool more = u + d > best_u + best_d || (u + d == best_u + best_d && u > best_u);
      if (more) {
        best_u = u;
        best_d = d;
      }
    }
  return {best_u, best_d};
}

// The explicit shape of a window whose foot lies in cell j and moved up
// (towards higher indices) or down.
inline TransportShape window_shape(bool up, std::size_t upwind, std::size_t downwind) {
  TransportShape shape;
  shape.below = static_cast<std::uint8_t>(up ? downwind : upwind);
  shape.above = static_cast<std::uint8_t>(up ? upwind : downwind);
  return shape;
}

// Nodes of the grid within `avail` of the foot's cell j on each side: below
// j, j − 1, … (at most j + 1) and above j + 1, j + 2, … (at most n − 1 − j).
inline std::array<std::size_t, 2> grid_sides(const Grid1D<double>& grid, std::size_t j) {
  if (grid.boundary.tag == BoundaryTag::Periodic) return {5, 5};
  return {std::min<std::size_t>(5, j + 1), std::min<std::size_t>(5, grid.n - 1 - j)};
}

}  // namespace transport_detail

// The shape of node i's transport sample at local coordinate r under a drift
// constant in space: the centred window, leaning one or two nodes upwind
// where the grid's end cuts the downwind side (data leave there), and
// reading the policy's inflow value beyond the end the data enter through
// (under Reflect, Clamp, Robin, Zero and OddReflect; Linear and Constant keep
// the window inside the grid).  Any other position (beyond an end, a node,
// NaN) takes the default shape.
inline TransportShape constant_drift_shape(const Grid1D<double>& grid, std::size_t i, double r) {
  const double s = r / grid.spacing();
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  const double fl = std::floor(s);
  if (periodic || !(s >= 0.0 && s < static_cast<double>(grid.n - 1)) || s == fl) return {};
  const auto j = static_cast<std::size_t>(fl);
  const bool up = s > static_cast<double>(i);
  const auto [below_av, above_av] = transport_detail::grid_sides(grid, j);
  transport_detail::WindowSides sides;
  sides.upwind = up ? above_av : below_av;
  sides.downwind = up ? below_av : above_av;
  sides.down_end = sides.downwind < 5;
  if (sides.upwind < 5 && transport_detail::inflow_reads_end_or_zero(grid.boundary)) sides.upwind = 5;
  const auto [u, d] = transport_detail::choose_window(sides);
  return transport_detail::window_shape(up, u, d);
}

// The refusal of a step whose data enter by the linear policy's line through
// an end where the drift varies (varying_drift_shape with the refusal on).
inline constexpr const char* kLinearInflowVaryingDrift =
    "data entering by the linear boundary's line where the drift varies over the end's last three "
    "cells (the slope the line continues by grows); a drift equal at the four end nodes, or the "
    "reflect, zero or periodic boundary, passes";

// Options of varying_drift_shape.
//   refuse_linear_inflow: a step taking data in by the linear policy's line
//     where the drift is not equal at the four end nodes fails
//     (kLinearInflowVaryingDrift) — for callers that do not bound that
//     growth over a run themselves (check_linear_inflow_growth).
//   isolated_zeros: the windows of "Windows" and "Zeros" at the top of this
//     file (crossing isolated zeros, cut where data meet, leaning at the
//     ends); otherwise every zero bounds the window, as within ten cells of
//     crowded zeros (the shape the anisotropic classes' transport pass and
//     its model take).
//   diffusion: the diffusion coefficient beside the drift at the node (a
//     shift step's): where a >= 2h·|Δb| (|Δb| the largest change of the
//     drift between neighbouring nodes within the zeros' reach) the diffusion
//     damps what crowded zeros would grow, and the isolated zeros' windows
//     serve there too.
//   cells: the drift's answers per cell to whether a foot lies near
//     crowded zeros (transport_detail::crowded_zero_cells, built from the
//     same drift_at), read where they hold the answer; null: computed.
namespace transport_detail {
struct CrowdedZeroCells;
}
struct VaryingDriftOptions {
  bool refuse_linear_inflow = true;
  bool isolated_zeros = false;
  double diffusion = 0.0;
  const transport_detail::CrowdedZeroCells* cells = nullptr;
};

namespace transport_detail {

// Cells within which two zeros of a drift count as beside each other, and
// within which of such a zero a foot takes the bounded shape.
inline constexpr std::int64_t kCrowdedZeros = 10;
// A node is zero-like where its drift is smaller in size than this part of
// its change to a neighbour: at most the two nodes around a simple zero (one
// on it where it lies on a node: the change to the nodes beside equals their
// drift, up to rounding).
inline constexpr double kZeroLike = 0.99;

// Whether a foot at s (in cells) lies within kCrowdedZeros cells of a zero of
// the drift that is not isolated (see "Zeros" at the top of this file).  A
// node is zero-like where its drift is 0 or smaller in size than kZeroLike
// times its change to a neighbour; a run of such nodes is a zero; it is not
// isolated if it spans more than two nodes or another zero lies within
// kCrowdedZeros cells.
// The drift is read over at most 2·kCrowdedZeros + 7 nodes on each side of
// the foot (all nodes of a periodic grid shorter than that).
// With `largest` given (and no diffusion) it also stores there the largest
// change of the drift between neighbouring nodes read.
template <class DriftAt>
Result<bool> near_crowded_zero(const Grid1D<double>& grid, double s, const DriftAt& drift_at, double diffusion = 0.0,
                               double* largest_out = nullptr) {
  constexpr std::int64_t W = kCrowdedZeros;
  constexpr std::int64_t R = 2 * W + 6;  // nodes read beyond the foot's cell on each side
  const auto n = static_cast<std::int64_t>(grid.n);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  const bool ring = periodic && n <= 2 * R + 2;  // the whole period is read
  const std::int64_t c = to_index_saturating(std::floor(s));
  std::int64_t lo, hi;  // node indices read (unwrapped under Periodic)
  if (ring) {
    lo = 0;
    hi = n - 1;
  } else if (periodic) {
    lo = c - R;
    hi = c + R;
  } else {
    lo = std::max<std::int64_t>(0, c - R);
    hi = std::min<std::int64_t>(n - 1, c + R);
  }
  const std::size_t count = static_cast<std::size_t>(hi - lo + 1);
  std::array<double, 2 * R + 4> b{};
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t j = lo + static_cast<std::int64_t>(k);
    QV_ASSIGN_OR_RETURN(b[k], drift_at(periodic ? periodic_index(j, grid.n) : static_cast<std::size_t>(j)));
  }
  // A diffusion of at least 2h times the largest change of the drift
  // between neighbours read damps the growth of crowded zeros.
  if (diffusion > 0.0 || largest_out != nullptr) {
    double largest = 0.0;
    for (std::size_t k = 0; k + 1 < count; ++k) largest = std::max(largest, std::fabs(b[k + 1] - b[k]));
    if (largest_out != nullptr) *largest_out = largest;
    if (diffusion > 0.0 && diffusion >= 2.0 * grid.spacing() * largest) return false;
  }
  // Zero-like nodes; a node at the edge of what was read (not of the grid)
  // is judged on the neighbour read only.
  std::array<bool, 2 * R + 4> like{};
  for (std::size_t k = 0; k < count; ++k) {
    double step = 0.0;
    const bool has_left = k > 0 || ring;
    const bool has_right = k + 1 < count || ring;
    if (has_left) step = std::max(step, std::fabs(b[k > 0 ? k - 1 : count - 1] - b[k]));
    if (has_right) step = std::max(step, std::fabs(b[k + 1 < count ? k + 1 : 0] - b[k]));
    like[k] = b[k] == 0.0 || std::fabs(b[k]) < kZeroLike * step;
  }
  // Runs of zero-like nodes, [first, last] in read indices (a ring's run
  // through its end continues at its start).
  struct Run {
    std::int64_t first, last;
  };
  std::array<Run, 2 * R + 4> runs{};
  std::size_t n_runs = 0;
  for (std::size_t k = 0; k < count;) {
    if (!like[k]) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e + 1 < count && like[e + 1]) ++e;
    runs[n_runs++] = {static_cast<std::int64_t>(k), static_cast<std::int64_t>(e)};
    k = e + 1;
  }
  if (ring && n_runs > 1 && runs[0].first == 0 && runs[n_runs - 1].last == n - 1) {
    runs[0].first = runs[n_runs - 1].first - n;
    --n_runs;
  }
  const double foot = s - static_cast<double>(lo);
  const auto gap = [&](const Run& a, const Run& z) {
    std::int64_t g = std::max<std::int64_t>({z.first - a.last, a.first - z.last, 0});
    if (ring) g = std::min(g, std::max<std::int64_t>(0, n - (std::max(a.last, z.last) - std::min(a.first, z.first))));
    return g;
  };
  const auto distance = [&](const Run& a, double x) {
    return std::max({static_cast<double>(a.first) - x, x - static_cast<double>(a.last), 0.0});
  };
  for (std::size_t a = 0; a < n_runs; ++a) {
    double d = distance(runs[a], foot);
    if (ring) d = std::min({d, distance(runs[a], foot - static_cast<double>(n)),
                           distance(runs[a], foot + static_cast<double>(n))});
    if (!(d <= static_cast<double>(W))) continue;
    if (runs[a].last - runs[a].first + 1 > 2) return true;
    for (std::size_t z = 0; z < n_runs; ++z)
      if (z != a && gap(runs[a], runs[z]) < W) return true;
  }
  return false;
}

// The answer of near_crowded_zero (no diffusion) for a foot inside each cell
// (c, c + 1) of the grid (n − 1 cells, n under Periodic), and the largest
// change of the drift between neighbouring nodes it reads there.  For a foot
// strictly inside a cell the answer is the same wherever it lies: the foot
// enters only through its distances to whole nodes, compared with a whole
// number of cells.  So a drift read once serves the feet of every step size.
struct CrowdedZeroCells {
  std::vector<std::uint8_t> crowded;
  std::vector<double> largest;
};

template <class DriftAt>
Result<CrowdedZeroCells> crowded_zero_cells(const Grid1D<double>& grid, const DriftAt& drift_at) {
  const std::size_t cells = grid.boundary.tag == BoundaryTag::Periodic ? grid.n : grid.n - 1;
  CrowdedZeroCells out;
  out.crowded.resize(cells);
  out.largest.resize(cells);
  FirstErrorCell slot;
  parallel_ranges_1d(cells, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      double largest = 0.0;
      Result<bool> near = near_crowded_zero(grid, static_cast<double>(c) + 0.5, drift_at, 0.0, &largest);
      if (!near.ok()) {
        slot.store_first(near.error());
        return;
      }
      out.crowded[c] = *near ? 1 : 0;
      out.largest[c] = largest;
    }
  });
  if (auto e = slot.take_error()) return Err(*e);
  return out;
}

// near_crowded_zero(grid, s, drift_at, diffusion) read from the cells where
// they hold it: a foot strictly inside a cell (as near_crowded_zero computes
// its position within the nodes read, so that its rounding is the same) of a
// grid not read whole (a periodic grid of at most 2·(2·kCrowdedZeros + 6) + 2
// nodes is, and its distances are taken a period away too): 1 near crowded
// zeros, 0 not; −1 elsewhere.
inline int crowded_from_cells(const Grid1D<double>& grid, double s, const CrowdedZeroCells& cells, double diffusion) {
  constexpr std::int64_t R = 2 * kCrowdedZeros + 6;
  const auto n = static_cast<std::int64_t>(grid.n);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  if ((periodic && n <= 2 * R + 2) || !(s >= 0.0) || !(s < static_cast<double>(cells.crowded.size())))
    return -1;
  const std::int64_t c = to_index_saturating(std::floor(s));
  const std::int64_t lo = periodic ? c - R : std::max<std::int64_t>(0, c - R);
  const double foot = s - static_cast<double>(lo);
  const auto base = static_cast<double>(c - lo);
  if (!(foot > base && foot < base + 1.0)) return -1;
  const auto k = static_cast<std::size_t>(c);
  if (diffusion > 0.0 && diffusion >= 2.0 * grid.spacing() * cells.largest[k]) return 0;
  return cells.crowded[k] != 0 ? 1 : 0;
}

// near_crowded_zero, from the cells where they hold the answer.
template <class DriftAt>
Result<bool> crowded_near(const Grid1D<double>& grid, double s, const DriftAt& drift_at, double diffusion,
                          const CrowdedZeroCells* cells) {
  const int kept = cells != nullptr ? crowded_from_cells(grid, s, *cells, diffusion) : -1;
  if (kept >= 0) return kept == 1;
  return near_crowded_zero(grid, s, drift_at, diffusion);
}

}  // namespace transport_detail

// The CrowdedZeroCells of the drift read last, shared by a kernel and its
// copies: a call whose grid has the same size and kind (periodic or not) and
// whose node drifts equal those kept bit for bit reuses them; others are
// built and kept in their place (at most `budget` bytes: a larger grid's
// serve the call that built them).  Safe to use from several threads.
class CrowdedZeroCellsCache {
 public:
  explicit CrowdedZeroCellsCache(std::uint64_t budget) : budget_(budget) {}

  // The cells of the drift with node values `drift` on grid.
  std::shared_ptr<const transport_detail::CrowdedZeroCells> get(const Grid1D<double>& grid,
                                                                std::span<const double> drift) {
    const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (kept_ && periodic_ == periodic && drift_.size() == drift.size() &&
          std::memcmp(drift_.data(), drift.data(), drift.size() * sizeof(double)) == 0)
        return kept_;
    }
    // Read from the node values, which cannot fail.
    const auto at = [&](std::size_t j) { return Result<double>(drift[j]); };
    auto out = std::make_shared<const transport_detail::CrowdedZeroCells>(
        std::move(transport_detail::crowded_zero_cells(grid, at)).value());
    // The drift copied, the flags and the largest changes: 17 bytes a node.
    if (std::uint64_t{17} * drift.size() <= budget_) {
      std::vector<double> copy(drift.begin(), drift.end());
      std::lock_guard<std::mutex> lk(m_);
      drift_ = std::move(copy);
      periodic_ = periodic;
      kept_ = out;
    }
    return out;
  }

 private:
  std::uint64_t budget_;
  std::mutex m_;
  std::vector<double> drift_;
  bool periodic_ = false;
  std::shared_ptr<const transport_detail::CrowdedZeroCells> kept_;
};

// The cells of a varying drift read at the nodes (`drift` null: a uniform
// drift, none needed) from a kernel's cache (null: none kept, every foot
// computes its answer).
inline std::shared_ptr<const transport_detail::CrowdedZeroCells> crowded_cells_of(CrowdedZeroCellsCache* cache,
                                                                                  const Grid1D<double>& grid,
                                                                                  const double* drift) {
  if (cache == nullptr || drift == nullptr) return nullptr;
  return cache->get(grid, std::span<const double>(drift, grid.n));
}

// The shape of the transport sample of node i under a drift that varies in
// space, its foot at local coordinate r (see "A drift that varies" at the top
// of this file).  drift_i is the drift at the node (its sign the way the foot
// moves), path_drift the drift that moved the foot (the midpoint's of a
// midpoint step; drift_i otherwise), move_per_drift the displacement one unit
// of drift gives (τ, or 2τ for the shift step), and drift_at(j) ->
// Result<double> the drift at node j < n, positive where a foot moves towards
// higher indices (the adjoint step passes −b).  Its errors pass through.
template <class DriftAt>
Result<TransportShape> varying_drift_shape(const Grid1D<double>& grid, std::size_t i, double r, double drift_i,
                                           double path_drift, double move_per_drift, const DriftAt& drift_at,
                                           const VaryingDriftOptions& options = {}) {
  TransportShape shape;
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  const double s = r / h;
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  if (!periodic && (s < 0.0 || s > static_cast<double>(n - 1))) {
    // Data enter at an end only where the drift there points out of the grid;
    // a foot beyond any other end is the midpoint rule's overshoot.
    const bool high = s > 0.0;
    QV_ASSIGN_OR_RETURN(const double end_drift, drift_at(high ? n - 1 : 0));
    shape.hold_beyond = high ? !(end_drift > 0.0) : !(end_drift < 0.0);
    shape.convex_by_drift = shape.hold_beyond;
    if (!shape.hold_beyond && options.refuse_linear_inflow && grid.boundary.tag == BoundaryTag::Linear) {
      // The line continues the state by its slope at the end, read from data
      // that entered a few cells ago; a drift that varies there has stretched
      // them since, and the slope fed back grows at b' per unit time.
      for (std::size_t k = 1; k < 4; ++k) {
        QV_ASSIGN_OR_RETURN(const double bk, drift_at(high ? n - 1 - k : k));
        if (!(bk == end_drift)) return Err(CoreError::unsupported_operation(kLinearInflowVaryingDrift));
      }
    }
    return shape;
  }
  if (!periodic && !(s >= 0.0)) return shape;  // NaN: the row is NaN whatever its shape
  const double dir = drift_i > 0.0 ? 1.0 : -1.0;
  shape.half_width = 1;
  shape.convex_by_drift = true;
  // The two-node rule where the node does not move along its own drift all
  // the way, or a neighbour's drift moves its foot more than half a cell
  // further or less far.
  if (!(drift_i * dir > 0.0) || !(path_drift * dir > 0.0)) return shape;
  for (const std::int64_t k : {std::int64_t{-1}, std::int64_t{1}}) {
    const std::int64_t j = static_cast<std::int64_t>(i) + k;
    if (!periodic && (j < 0 || j >= static_cast<std::int64_t>(n))) continue;
    QV_ASSIGN_OR_RETURN(const double bj, drift_at(periodic_index(j, n)));
    if (!(std::fabs(bj - drift_i) * move_per_drift <= 0.5 * h)) return shape;
  }
  const std::int64_t cell = to_index_saturating(std::floor(s));
  if (!periodic && cell >= static_cast<std::int64_t>(n) - 1) {  // s = n − 1: the end node itself
    shape.convex_by_drift = false;
    return shape;
  }
  // Near zeros that are not isolated: the window bounded by every zero.
  bool crowded = true;
  if (options.isolated_zeros) {
    QV_ASSIGN_OR_RETURN(crowded, transport_detail::crowded_near(grid, s, drift_at, options.diffusion, options.cells));
  }
  const auto node_drift = [&](std::int64_t j) { return drift_at(periodic_index(j, n)); };
  if (crowded) {
    // The widest window around the foot's cell whose nodes all move the
    // node's way (a zero of the drift bounds it as an end of the grid does);
    // if one of them moves a cell more or less than the node, the two-node
    // rule.
    std::int64_t widest = 5;
    if (!periodic) widest = std::min<std::int64_t>({5, cell + 1, static_cast<std::int64_t>(n) - 1 - cell});
    double read[TransportRow::kMax];
    std::int64_t width = 0;
    for (std::int64_t k = 0; k < widest; ++k) {
      QV_ASSIGN_OR_RETURN(const double left, node_drift(offset_index(cell, -k)));
      QV_ASSIGN_OR_RETURN(const double right, node_drift(offset_index(cell, k + 1)));
      if (!(left * dir > 0.0) || !(right * dir > 0.0)) break;
      read[2 * k] = left;
      read[2 * k + 1] = right;
      width = k + 1;
    }
    for (std::int64_t k = 0; k < 2 * width; ++k)
      if (!(read[k] * dir > 0.0 && std::fabs(read[k] - drift_i) * move_per_drift <= h)) return shape;
    shape.half_width = static_cast<std::uint8_t>(std::max<std::int64_t>(width, 1));
    // Two nodes because a zero bounds the window, not the end of the grid.
    shape.convex_by_drift = shape.half_width == 1 && (widest > 1 || width == 0);
    return shape;
  }
  // The window around the foot's cell, each side stopping at the grid's end
  // and at a point where data meet: between nodes j and j + 1 with b_j <= 0
  // <= b_{j+1} (the feet move apart there).
  const auto meet = [&](std::int64_t j) -> Result<bool> {
    QV_ASSIGN_OR_RETURN(const double a, node_drift(j));
    QV_ASSIGN_OR_RETURN(const double z, node_drift(offset_index(j, 1)));
    return a <= 0.0 && 0.0 <= z;
  };
  const auto j = cell;
  const auto [below_grid, above_grid] =
      transport_detail::grid_sides(grid, periodic ? 0 : static_cast<std::size_t>(j));
  QV_ASSIGN_OR_RETURN(const bool meet_in_cell, meet(j));
  std::size_t below = 1;
  std::size_t above = 1;
  if (!meet_in_cell) {
    while (below < below_grid) {
      QV_ASSIGN_OR_RETURN(const bool m, meet(offset_index(j, -static_cast<std::int64_t>(below))));
      if (m) break;
      ++below;
    }
    while (above < above_grid) {
      QV_ASSIGN_OR_RETURN(const bool m, meet(offset_index(j, static_cast<std::int64_t>(above))));
      if (m) break;
      ++above;
    }
  }
  // Every node of the window moves within a cell of the node's motion.
  for (std::int64_t k = 1 - static_cast<std::int64_t>(below); k <= static_cast<std::int64_t>(above); ++k) {
    QV_ASSIGN_OR_RETURN(const double bk, node_drift(offset_index(j, k)));
    if (!(std::fabs(bk - drift_i) * move_per_drift <= h)) return shape;
  }
  const bool up = s > static_cast<double>(i);
  transport_detail::WindowSides sides;
  sides.upwind = up ? above : below;
  sides.downwind = up ? below : above;
  const std::size_t down_grid = up ? below_grid : above_grid;
  sides.down_cut = sides.downwind < down_grid;
  sides.down_end = !periodic && sides.downwind == down_grid && down_grid < 5;
  if (!periodic) {
    const bool up_end = up ? static_cast<std::size_t>(j) + sides.upwind >= n - 1
                           : static_cast<std::int64_t>(j) + 1 - static_cast<std::int64_t>(sides.upwind) <= 0;
    if (up_end) {
      QV_ASSIGN_OR_RETURN(const double end_drift, drift_at(up ? n - 1 : 0));
      const bool inflow = up ? end_drift > 0.0 : end_drift < 0.0;
      if (inflow && transport_detail::inflow_reads_end_or_zero(grid.boundary)) {
        sides.upwind = 5;  // beyond the end: the policy's inflow value
      } else if (!inflow) {
        sides.up_still_end = end_drift == 0.0;
      }
    }
  }
  const auto [u, d] = transport_detail::choose_window(sides);
  return transport_detail::window_shape(up, u, d);
}

// A run of time t whose data enter by the linear policy's line where the
// drift varies (see "The linear boundary" at the top of this file): the line
// continues the state by its end slope, read from data that entered a few
// cells before and that the drift has stretched since, and that slope drifts
// away from the transported tangent at up to |b'| per unit time, |b'| the
// largest change of the drift per unit length over the end's last three
// cells.  Refused when exp(|b'|·t) − 1 exceeds kLinearInflowGrowthBound,
// showing the longest t that passes.
inline constexpr double kLinearInflowGrowthBound = 1e-3;
inline constexpr const char* kLinearInflowGrowth =
    "data entering by the linear boundary's line where the drift varies over the end's last three cells: "
    "the end slope the line continues by drifts by up to exp(|b'| t) - 1 over a call of time t (|b'| the "
    "largest change of the drift per unit length there), refused beyond 1e-3; a drift equal at the four "
    "end nodes, the reflect, zero or periodic boundary, or a call of time t <= ";

// The check of a run of time t on `grid` with the drift at node j given by
// drift_at(j) -> Result<double> (its errors pass through): a DomainViolation
// kLinearInflowGrowth (value: the longest time that passes) under the Linear
// policy where data enter through an end whose drift varies too much over
// t; success otherwise.
template <class DriftAt>
Status check_linear_inflow_growth(const Grid1D<double>& grid, double t, const DriftAt& drift_at) {
  if (grid.boundary.tag != BoundaryTag::Linear || !(t > 0.0)) return ok_status();
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  double longest = INFINITY;
  for (const bool high : {false, true}) {
    const std::size_t end = high ? n - 1 : 0;
    QV_ASSIGN_OR_RETURN(const double end_drift, drift_at(end));
    if (!(high ? end_drift > 0.0 : end_drift < 0.0)) continue;  // no data enter there
    double rate = 0.0;
    double prev = end_drift;
    for (std::size_t k = 1; k < 4 && k < n; ++k) {
      QV_ASSIGN_OR_RETURN(const double bk, drift_at(high ? end - k : k));
      rate = std::max(rate, std::fabs(bk - prev) / h);
      prev = bk;
    }
    if (rate > 0.0) longest = std::min(longest, std::log1p(kLinearInflowGrowthBound) / rate);
  }
  if (t > longest) return Err(CoreError::domain_violation_shown(kLinearInflowGrowth, longest));
  return ok_status();
}

// out[j] = drift_at(j) -> Result<double> for every node j < out.size(), the
// nodes spread over the workers as a step's are (parallel1d.hpp).  The first
// error stored is returned (out then partly written).
template <class DriftAt>
Status read_node_drifts(const DriftAt& drift_at, std::span<double> out) {
  FirstErrorCell slot;
  parallel_ranges_1d(out.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      Result<double> v = drift_at(j);
      if (!v.ok()) {
        slot.store_first(v.error());
        return;
      }
      out[j] = *v;
    }
  });
  if (auto e = slot.take_error()) return Err(*e);
  return ok_status();
}

// A coefficient at the nodes for the steps of one step size: read once into
// pooled memory by read_all (a drift or reaction that varies, whose shapes
// read neighbouring nodes), or else read through at(j) where asked.  Called
// as at(j) -> Result<double>, it serves as the steps' drift_at.
template <class At>
class NodeCoefficient {
 public:
  explicit NodeCoefficient(const At& at) : at_(at) {}
  // Reads every node's value, n of them (read_node_drifts).
  Status read_all(ScratchPool<double>& pool, std::size_t n) {
    values_.emplace(pool, n);
    return read_node_drifts(at_, values_->span());
  }
  // The values read, or nullptr before read_all.
  const double* data() const { return values_ ? values_->data() : nullptr; }
  Result<double> operator()(std::size_t j) const {
    if (values_) return (*values_)[j];
    return at_(j);
  }

 private:
  At at_;
  std::optional<PooledVector<double>> values_;
};

// Σ weight·value over a row, in row order.
inline double transport_row_value(const TransportRow& row, const double* values) {
  if (row.count == 0) return row.empty_value;
  double acc = row.weight[0] * values[row.node[0]];
  for (std::size_t k = 1; k < row.count; ++k) acc = acc + row.weight[k] * values[row.node[k]];
  return acc;
}

// A transport row kept for many steps (a kernel's feet of one step size):
// kStoredRow doubles, [first node, code, weight 0 … weight 9], the code
// holding the count (bits 0–3) and how the nodes follow the first: one up
// each (the default), one down each (16: the linear policy's line beyond the
// upper end), or one up each modulo n (32: a periodic window through the
// wrap).  apply_stored_row gives transport_row_value's bits.
inline constexpr std::size_t kStoredRow = 2 + TransportRow::kMax;

inline void store_row(const TransportRow& row, std::size_t n, double* out) {
  std::fill(out, out + kStoredRow, 0.0);
  if (row.count == 0) return;
  const std::size_t first = row.node[0];
  bool up = true;
  bool down = true;
  bool wrap = true;
  for (std::size_t k = 1; k < row.count; ++k) {
    up = up && row.node[k] == first + k;
    down = down && first >= k && row.node[k] == first - k;
    wrap = wrap && row.node[k] == (first + k) % n;
  }
  double code = static_cast<double>(row.count);
  if (!up) {
    if (down) {
      code += 16.0;
    } else if (wrap) {
      code += 32.0;
    } else {
      panic("store_row: the row's nodes do not follow one another");
    }
  }
  out[0] = static_cast<double>(first);
  out[1] = code;
  for (std::size_t k = 0; k < row.count; ++k) out[2 + k] = row.weight[k];
}

inline double apply_stored_row(const double* row, const double* values, std::size_t n, double empty_value) {
  const auto code = static_cast<std::uint32_t>(row[1]);
  const std::size_t count = code & 15u;
  if (count == 0) return empty_value;
  const auto first = static_cast<std::size_t>(row[0]);
  const double* w = row + 2;
  double acc = w[0] * values[first];
  if ((code & 16u) != 0) {
    for (std::size_t k = 1; k < count; ++k) acc = acc + w[k] * values[first - k];
  } else if ((code & 32u) != 0) {
    for (std::size_t k = 1; k < count; ++k) acc = acc + w[k] * values[(first + k) % n];
  } else {
    const double* v = values + first;
    for (std::size_t k = 1; k < count; ++k) acc = acc + w[k] * v[k];
  }
  return acc;
}

// The value of a policy's empty transport row (beyond an end under Zero,
// OddReflect or Constant).
inline double empty_row_value(const Grid1D<double>& grid) {
  return grid.boundary.tag == BoundaryTag::Constant ? grid.boundary.p0 : 0.0;
}

// The transport sample of f at local coordinate r (f's values and grid).
inline double transport_sample_local(const GridFn1D<double>& f, double r, TransportShape shape = {}) {
  return transport_row_value(transport_row_local(f.grid, r, shape), f.values.data());
}

// The transport sample a step takes at local coordinate r: refused when r
// lies beyond the representable grid range (step_range.hpp), as every step
// sample is.
inline Result<double> step_transport_sample_local(const GridFn1D<double>& f, double r, TransportShape shape = {}) {
  QV_TRY(check_sample_local(f.grid, r));
  return transport_sample_local(f, r, shape);
}

// step_transport_sample_local of one grid function as the sampler of a
// kernel's rule (sample.hpp's StepSampler with the transport sample).
struct StepTransportSampler {
  const GridFn1D<double>* f;
  Result<double> operator()(double r, TransportShape shape = {}) const {
    return step_transport_sample_local(*f, r, shape);
  }
};

// Whether a node's transport sample in this shape is a convex combination
// of node values by choice of shape (the two-node rule, or the end value
// held beyond an end): a diffusion sample beside it is then taken by
// diffusion_pair_sample_local, so that the node's whole row stays convex.
inline bool convex_shape(const TransportShape& shape) { return shape.convex_by_drift; }

// Whether node i, whose drift is 0, lies on a zero of a drift that varies: a
// neighbour's drift (drift_at(j) -> Result<double>, as for
// varying_drift_shape) is not 0.  Its diffusion samples are then the convex
// pair as well; a drift 0 all around leaves them the grid's interpolant.
template <class DriftAt>
Result<bool> on_drift_zero(const Grid1D<double>& grid, std::size_t i, const DriftAt& drift_at) {
  const std::size_t n = grid.n;
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  for (const std::int64_t k : {std::int64_t{-1}, std::int64_t{1}}) {
    const std::int64_t j = static_cast<std::int64_t>(i) + k;
    if (!periodic && (j < 0 || j >= static_cast<std::int64_t>(n))) continue;
    QV_ASSIGN_OR_RETURN(const double bj, drift_at(periodic_index(j, n)));
    if (!(bj == 0.0)) return true;
  }
  return false;
}

// One of the two diffusion samples of node i at displacement d (the sample
// at local coordinate r_i + d, r_i = i·h), taken so that the pair at +d and
// −d sums to a convex combination of node values (the policy's values beyond
// the ends) whose second moment is d², the diffusion's, as the grid's
// interpolant has.  With t = |d|/h:
//   t <= 1: the quadratic through nodes i − 1, i, i + 1; the pair sums to
//     (2 − 2t²)·v_i + t²·(v_{i−1} + v_{i+1});
//   t = m + θ > 1 (m >= 1, 0 <= θ < 1): α·v_i + (1 − α)·((1 − θ)·v_{i±m} +
//     θ·v_{i±(m+1)}), α = θ(1 − θ)/(m² + θ(2m + 1)), the two-node rule in the
//     sample's cell with the part α of its weight moved to the node so that
//     the second moment is d² (the two-node rule alone adds θ(1 − θ)·h², a
//     spread that per unit time grows like h²/τ as τ → 0).
// Continuous in d, exact for cubics as a pair, an O(a·τ·h²) error per step.
// At d = 0 the value is v_i.  Under Zero beyond an end the value is 0; under
// Linear the policy's line (not convex).  Behind the position check of
// step_range.hpp.
inline Result<double> diffusion_pair_sample_local(const GridFn1D<double>& f, std::size_t i, double d) {
  const Grid1D<double>& g = f.grid;
  const double h = g.spacing();
  QV_TRY(check_sample_local(g, h * static_cast<double>(i) + d));
  const double* v = f.values.data();
  const auto at = [&](std::int64_t j) { return node_value(g.boundary, v, g.n, j, h); };
  const auto c = static_cast<std::int64_t>(i);
  const double t = d / h;
  if (std::fabs(t) <= 1.0) {
    const double wm = 0.5 * t * (t - 1.0);
    const double w0 = 1.0 - t * t;
    const double wp = 0.5 * t * (t + 1.0);
    return (w0 * at(c) + wm * at(c - 1)) + wp * at(c + 1);
  }
  const double u = std::fabs(t);
  const double fm = std::floor(u);
  const double theta = u - fm;
  const double alpha = (theta * (1.0 - theta)) / (fm * fm + theta * (2.0 * fm + 1.0));
  const std::int64_t m = to_index_saturating(fm);
  const std::int64_t dir = t > 0.0 ? 1 : -1;
  const std::int64_t near = offset_index(c, dir * m);
  const std::int64_t far = offset_index(near, dir);
  return alpha * at(c) + (1.0 - alpha) * ((1.0 - theta) * at(near) + theta * at(far));
}

// Which sample a kernel takes at the foot of its characteristic: the grid's
// interpolation with the policy's ghost values (GridInterpolant), or the
// transport sample of this file (Transport).
enum class FootSampling : std::uint8_t { GridInterpolant = 0, Transport = 1 };

}  // namespace quorvane
