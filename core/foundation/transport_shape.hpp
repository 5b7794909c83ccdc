// The shape of a node's transport sample under a drift that varies in space,
// and the nodes whose diffusion samples are then taken convex.
//
// Provides varying_drift_shape (the window of one node's sample, from the
// drift at the nodes read through drift_at), VaryingDriftOptions,
// convex_shape and on_drift_zero.  Header templates over the drift's reader
// drift_at(j) -> Result<double>, whose errors pass through; nothing else
// fails (data entering by the linear policy's line are the continued
// problem's own and are taken).  Nothing here allocates or locks; the crowded-zero analysis
// it consults is drift_zeros.hpp's (its cells, when given, are read only).
// The rows themselves are transport_row.hpp's.
//
// A drift that varies.  Where a drift has a zero with b' < 0 the feet of
// neighbouring nodes lie closer than the nodes: the data spread apart, and a
// grid-scale mode there is stretched at |b'|/2 per unit time while the
// interpolant's damping, which scales with the fraction of a cell the foot
// moves, vanishes with b.  Where a zero has b' > 0 the data of the two sides
// meet and, as t grows, form a jump there.  The centred window crosses both
// kinds freely at an isolated zero and keeps ρ(M) <= 1 there, but not
// everywhere, so the shape follows the drift given at the nodes:
//   - Zeros.  Where the data meet (between nodes j and j + 1 with b_j <= 0 <=
//     b_{j+1}) a window crossing the meeting point oscillates about the jump
//     the state converges to (b = x − 0.5 under reflect, 33 nodes, t = 1000:
//     13 % of the data's range past it; 2.9 times the range on 34 nodes), and
//     with two spreading zeros beside it the jump mode grows (b = 0.5 sin(3πx
//     + 0.3): ρ − 1 from 3.5e-10 per step on 129 nodes to 1.9e-6 on 33, at
//     τ = 1e-5).  So no window crosses a meeting point: the side towards it
//     stops there, and the other takes five nodes (one-sided there, stable
//     because the flow itself contracts the data into the zero).  Spreading
//     zeros are crossed.
//   - Zeros that are not isolated (drift_zeros.hpp).  Within ten cells of
//     them the window stops at every zero (two nodes next to it, four in the
//     next cell, ...).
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
// A diffusion beside a varying drift.  Where the drift sample is convex by
// choice (convex_shape), a diffusion pair taken by the grid's non-convex
// interpolant makes the node's row non-convex again, and the step grows (the
// shift kernel with a = 1e-4 on 33 nodes: radius − 1 up to 1.2e-3, 0.016·τ).
// Those nodes, and the nodes on a zero of the drift (on_drift_zero), take
// their pair by diffusion_pair_sample_local (sample_pair.hpp), convex with
// the diffusion's second moment.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/boundary.hpp"
#include "foundation/drift_zeros.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/transport_row.hpp"

namespace quorvane {

// Options of varying_drift_shape.
//   isolated_zeros: the windows of "Windows" (transport_row.hpp) and
//     "Zeros" at the top of this file (crossing isolated zeros, cut where
//     data meet, leaning at the ends); otherwise every zero bounds the
//     window, as within ten cells of crowded zeros (the shape the
//     anisotropic classes' transport pass and its model take).
//   diffusion: the diffusion coefficient beside the drift at the node (a
//     shift step's): where a >= 2h·|Δb| (|Δb| the largest change of the
//     drift between neighbouring nodes within the zeros' reach) the diffusion
//     damps what crowded zeros would grow, and the isolated zeros' windows
//     serve there too.
//   cells: the drift's answers per cell to whether a foot lies near
//     crowded zeros (transport_detail::crowded_zero_cells, drift_zeros.hpp,
//     built from the same drift_at), read where they hold the answer; null:
//     computed.
struct VaryingDriftOptions {
  bool isolated_zeros = false;
  double diffusion = 0.0;
  const transport_detail::CrowdedZeroCells* cells = nullptr;
};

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
    QV_ASSIGN_OR_RETURN(const double bj, drift_at(transport_detail::wrapped_node(j, n)));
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
  const auto node_drift = [&](std::int64_t j) { return drift_at(transport_detail::wrapped_node(j, n)); };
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
  std::size_t below = 1;
  std::size_t above = 1;
  const std::size_t kept_cell = transport_detail::wrapped_node(j, n);
  if (options.cells != nullptr && kept_cell < options.cells->size()) {
    // Read once for the drift (drift_zeros.hpp).
    below = options.cells->below(kept_cell);
    above = options.cells->above(kept_cell);
  } else {
    QV_ASSIGN_OR_RETURN(const bool meet_in_cell, meet(j));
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
    QV_ASSIGN_OR_RETURN(const double bj, drift_at(transport_detail::wrapped_node(j, n)));
    if (!(bj == 0.0)) return true;
  }
  return false;
}

}  // namespace quorvane
