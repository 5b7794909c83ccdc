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
// A drift that varies.  Where a drift has a zero with b' < 0 the feet of
// neighbouring nodes lie closer than the nodes: the data spread apart, and a
// grid-scale mode there is stretched at |b'|/2 per unit time while the
// interpolant's damping, which scales with the fraction of a cell the foot
// moves, vanishes with b.  The ten-node interpolant is not a convex
// combination, so such a mode grew step after step (b = 0.5 sin(3πx + 0.3) on
// 33 nodes: max|u| 3.8 at t = 10, 9.7e32 at t = 1000 under reflect, from data
// of size 1).  The two-node rule is convex, so it cannot grow a maximum.  So
// with a drift known not to be one value (varying_drift_shape, given the
// drift at the nodes):
//   - the window is the widest (up to ten nodes) centred on the foot's cell
//     whose nodes all move the node's way: a zero of the drift bounds it as
//     an end of the grid does (two nodes in the cells next to a zero, four in
//     the next, ...);
//   - the two-node rule where the node does not move, where the midpoint's
//     drift points the other way, where a neighbour's drift moves its foot
//     more than half a cell further or less far, or where a node of the
//     window moves a cell further or less far;
//   - beyond an end where the drift there does not point out of the grid (no
//     data enter there; the foot is the midpoint rule's overshoot) the end
//     value, whatever the policy;
//   - the linear policy's line where data enter is refused unless the drift
//     is equal at the four end nodes: the line continues the state by its end
//     slope, read from data that entered a few cells before and that a
//     varying drift has stretched since, so the slope fed back grows at
//     b'(end) per unit time (b = 0.3 + 0.2 sin 2πx on 33 nodes: 8.3e9 at
//     t = 20), or decays to 0 where b' < 0, away from the transported tangent.
// The weights depend on the drift, τ and the grid only: the step stays linear
// in the data.  Measured on the one-step matrices of DriftReaction1D and the
// shift kernel (a = 0) for drifts with spreading and converging zeros inside
// and at either end, of one sign and of both signs, under the four keyword
// policies, on 9 to 129 nodes for τ from 1e-5 to 6 cells per step: spectral
// radius − 1 <= 8e-15 (before: up to 0.11, and 6.9 under linear).  The
// two-node rule near a zero costs an O(h²) error there (b = −0.7x and a
// reaction on 401 nodes of [−1, 1]: 4.5e-5 at t = 1); against the
// characteristic solution the error falls at second order in h (33 to 257
// nodes).
//
// A diffusion beside a varying drift.  Where the drift sample is convex by
// choice (convex_shape), a diffusion pair taken by the grid's non-convex
// interpolant made the node's row non-convex again, and the step grew (the
// shift kernel with a = 1e-4 on 33 nodes: radius − 1 up to 1.2e-3, 0.016·τ).
// Those nodes take their pair by diffusion_pair_sample_local, convex with the
// diffusion's second moment.  Measured on the shift kernel's one-step
// matrices, a = 1e-6 … 0.1, 9 to 33 nodes, τ from 1e-5 to 6 cells: radius − 1
// <= 6e-15 under periodic (before: up to 1.2e-3), and on the spreading zero
// and the drift of both signs under reflect and linear; it fell from 1.2e-3
// to 2.2e-7 under zero and from 1.2e-4 to 1.2e-7 under reflect with zeros of
// both kinds.  Still above 1, from sources other than the spreading zero's
// samples: under zero with a >= 1e-4 (up to 6.5e-5 at a = 1e-2), zeros of
// both kinds under reflect and linear (up to 1e-6; 0.17 under linear at a =
// 0.1 on 9 nodes and 6 cells per step, as before), a converging zero under
// reflect (up to 2.8e-4 on 9 nodes at 6 cells per step, 2.3e-4 before).  A
// constant drift keeps every bit.  The anisotropic classes' quadrature keeps
// its own interpolant (A = 0.01 on 17 × 5 nodes, reflect: up to 0.02·τ).
//
// Only the double type; no allocation, no lock, no failure (n >= 4 and the
// grid's spacing as Grid1D::create guarantees) but the refusal above.  A NaN
// or infinite position gives NaN (an infinite one beyond an end: the end rule
// with δ = ∞).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/first_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// How one node's transport sample is taken (see "A drift that varies" at the
// top of this file): at most 2·half_width nodes in the window, and whether a
// foot beyond an end takes that end's value whatever the policy.  The default
// is the sample of a drift constant in space.
struct TransportShape {
  std::size_t half_width = 5;
  bool hold_beyond = false;
  // The sample is a convex combination because of the drift (the two-node
  // rule chosen near a zero or where feet spread, or the end value held),
  // not because the foot lies in an end cell.
  bool convex_by_drift = false;
};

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
// top of this file), in the given shape.
inline TransportRow transport_row_local(const Grid1D<double>& grid, double r, TransportShape shape = {}) {
  TransportRow row;
  const std::size_t n = grid.n;
  const double s = r / grid.spacing();
  const BoundaryPolicy<double>& policy = grid.boundary;
  const std::size_t cap = std::clamp<std::size_t>(shape.half_width, 1, 5);
  if (policy.tag == BoundaryTag::Periodic) {
    const double fl = std::floor(s);
    const std::int64_t i = to_index_saturating(fl);
    transport_detail::lagrange_weights(cap, s - fl, row.weight);
    const auto before = static_cast<std::int64_t>(cap) - 1;
    for (std::size_t k = 0; k < 2 * cap; ++k)
      row.node[k] = periodic_index(offset_index(i, static_cast<std::int64_t>(k) - before), n);
    row.count = 2 * cap;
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
  const std::size_t p = std::min<std::size_t>({cap, i + 1, n - 1 - i});
  transport_detail::lagrange_weights(p, s - fl, row.weight);
  row.count = 2 * p;
  for (std::size_t k = 0; k < row.count; ++k) row.node[k] = i + 1 + k - p;
  return row;
}

// The refusal of a step whose data enter by the linear policy's line through
// an end where the drift varies (varying_drift_shape).
inline constexpr const char* kLinearInflowVaryingDrift =
    "data entering by the linear boundary's line where the drift varies over the end's last three "
    "cells (the slope the line continues by grows); a drift equal at the four end nodes, or the "
    "reflect, zero or periodic boundary, passes";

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
                                           double path_drift, double move_per_drift, const DriftAt& drift_at) {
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
    if (!shape.hold_beyond && grid.boundary.tag == BoundaryTag::Linear) {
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
  // Node j moves the node's way, and by within `cells` cells of it.
  const auto moves_along = [&](double bj, double cells) {
    return bj * dir > 0.0 && std::fabs(bj - drift_i) * move_per_drift <= cells * h;
  };
  shape.half_width = 1;
  shape.convex_by_drift = true;
  // The node moves, along its own drift all the way, and its neighbours move
  // within half a cell of it.
  if (!(drift_i * dir > 0.0) || !(path_drift * dir > 0.0)) return shape;
  for (const std::int64_t k : {std::int64_t{-1}, std::int64_t{1}}) {
    const std::int64_t j = static_cast<std::int64_t>(i) + k;
    if (!periodic && (j < 0 || j >= static_cast<std::int64_t>(n))) continue;
    QV_ASSIGN_OR_RETURN(const double bj, drift_at(periodic_index(j, n)));
    if (!(std::fabs(bj - drift_i) * move_per_drift <= 0.5 * h)) return shape;
  }
  // The widest window around the foot's cell whose nodes all move the node's
  // way (a zero of the drift bounds it as an end of the grid does); if one of
  // them moves a cell more or less than the node, the two-node rule.
  const std::int64_t cell = to_index_saturating(std::floor(s));
  std::int64_t widest = 5;
  if (!periodic) {
    if (cell >= static_cast<std::int64_t>(n) - 1) {  // s = n − 1: the end node itself
      shape.convex_by_drift = false;
      return shape;
    }
    widest = std::min<std::int64_t>({5, cell + 1, static_cast<std::int64_t>(n) - 1 - cell});
  }
  double read[TransportRow::kMax];
  std::int64_t width = 0;
  for (std::int64_t k = 0; k < widest; ++k) {
    QV_ASSIGN_OR_RETURN(const double left, drift_at(periodic_index(offset_index(cell, -k), n)));
    QV_ASSIGN_OR_RETURN(const double right, drift_at(periodic_index(offset_index(cell, k + 1), n)));
    if (!(left * dir > 0.0) || !(right * dir > 0.0)) break;
    read[2 * k] = left;
    read[2 * k + 1] = right;
    width = k + 1;
  }
  for (std::int64_t k = 0; k < 2 * width; ++k)
    if (!moves_along(read[k], 1.0)) return shape;
  shape.half_width = static_cast<std::size_t>(std::max<std::int64_t>(width, 1));
  // Two nodes because a zero bounds the window, not the end of the grid.
  shape.convex_by_drift = shape.half_width == 1 && (widest > 1 || width == 0);
  return shape;
}

// out[j] = drift_at(j) -> Result<double> for every node j < out.size(), the
// nodes spread over the workers as a step's are (parallel1d.hpp): the table a
// step with a varying drift reads its shapes from.  The first error stored
// is returned (out then partly written).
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

// A kernel's rule with the drift at the nodes read from a table of them:
// kernel->apply_at_with(f, i, τ, node_drift) with node_drift(j) = table[j].
template <class Kernel>
struct NodeDriftTable {
  const Kernel* kernel;
  const double* drift;
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
    const double* d = drift;
    return kernel->apply_at_with(f, i, tau, [d](std::size_t j) { return Result<double>(d[j]); });
  }
  std::optional<double> step_reach(double tau) const { return kernel->step_reach(tau); }
};

// One step of a kernel whose drift varies: the drift read at the nodes once
// (kernel.drift_at_node), for the nodes' own drifts and the shapes of their
// samples, rather than a dozen times per node; then every node's rule.
template <class Kernel>
Status step_with_node_drifts(const Kernel& kernel, double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                             ScratchPool<double>& pool) {
  QV_TRY(check_kernel_step(kernel, tau, src));
  PooledVector<double> nodes(pool, kernel.grid.n);
  QV_TRY(read_node_drifts([&kernel](std::size_t j) { return kernel.drift_at_node(j); }, nodes.span()));
  return parallel_apply_into_1d(NodeDriftTable<Kernel>{&kernel, nodes.span().data()}, tau, src, dst);
}

// Σ weight·value over a row, in row order.
inline double transport_row_value(const TransportRow& row, const double* values) {
  if (row.count == 0) return row.empty_value;
  double acc = row.weight[0] * values[row.node[0]];
  for (std::size_t k = 1; k < row.count; ++k) acc = acc + row.weight[k] * values[row.node[k]];
  return acc;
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
