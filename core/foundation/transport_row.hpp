// The transport sample: the value a transport step takes at the foot of a
// characteristic, as a row of node weights, and the windows it is taken on.
//
// Provides TransportShape (how a node's sample is taken) and its encoding in
// a double, TransportRow (the weights of one sample) with transport_row_local
// and transport_row_value, the window of a drift constant in space
// (constant_drift_shape), stored rows for the kernels' per-step tables
// (store_row, apply_stored_row), and the samples of a grid function
// (transport_sample_local, step_transport_sample_local).  Header-only, the
// double type only.  Nothing here allocates, locks or fails but
// step_transport_sample_local, which refuses a position beyond the
// representable grid range (step_range.hpp); store_row panics on a row whose
// nodes do not follow one another (none that transport_row_local makes).
// Needs n >= 4 and the grid's spacing as Grid1D::create guarantees.  A NaN or
// infinite position gives NaN (an infinite one beyond an end: the end rule
// with δ = ∞).  The shapes of a drift that varies are transport_shape.hpp's.
//
// Why a sample of its own.  A step of u_t = b(x)·u_x (a characteristic step)
// gives node x the value of the state at the foot x + τ·b.  Sampled by the
// grid's own interpolation (hermite.hpp) with the boundary policy answering
// every node index beyond the ends, such a step is not consistent with any
// boundary condition of the transport equation: near the end where the data
// leave, the interpolation window reads ghost values (the mirror of reflect,
// the line of linear) that the data never left behind, so they cannot leave;
// a reflected mirror pins the derivative at the end node to 0, and the
// central derivative rows of the septic rule have no dissipation to absorb
// what reflects.  Each step then adds an error that does not shrink with τ,
// so more steps give a worse answer.  Under linear the lines stay exact and
// the other modes nearly neutral, yet what the ghosts feed back piles up:
// sin πx + x/2 on 33 nodes, b = 0.5, t = 10 (its limit at most 12.7 in size)
// reaches 33.5 at 10⁴ steps and 58.1 at 10⁵.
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
//     Linear                  the policy's line, v_e + δ·P, δ the distance
//                             in cells and P the outward slope per cell the
//                             step reads (end_line.hpp: the one-sided
//                             second-order slope, read stably)
//   Periodic: the interpolant of every cell with node indices taken modulo n
//     (period n·h, the wrap cell [n − 1, n] included).
// At a position that is exactly a node (t = 0) the value is that node's.
// Under Linear a window inside the grid sums its weighted differences from
// its first node, so that equal values give that value exactly: the line's
// slope is read off the values a step leaves, and a constant must leave a
// slope of exactly 0.
//
// Windows.  A window has `upwind` nodes on the side of the foot's cell the
// foot moved to (where the data come from) and `downwind` nodes on the other,
// at most five each: ten nodes centred on the cell in the interior.  Near an
// end of the grid:
//   - where data leave (the end lies downwind), the downwind side stops at
//     the end node and the upwind side takes up to two nodes more: 4, 6, 8,
//     9 nodes in the four end cells (error at the end node on 101 nodes:
//     2.5e-7, against 1.6e-6 inside; a centred window there, 2, 4, 6, 8
//     nodes, errs by O(h²));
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
//     transport (33 and 129 nodes, t = 1 and 10) the errors are 5 to 18
//     times smaller than the septic rule's.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/end_line.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// How one node's transport sample is taken (see the top of this file; the
// shapes of a drift that varies are transport_shape.hpp's).  The default is
// the centred window of a sample with no direction known: at most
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
// node may appear more than once.  Under Linear two other forms:
//   - `line`: the policy's line beyond the end node node[0] (0 or n − 1),
//     value = weight[0]·U + weight[1]·P, U the end node's value and P the
//     line's outward slope per cell that the step reads (EndSlopes,
//     end_line.hpp): U + δ·P for a foot δ cells beyond the end, or a
//     far-field value's weights on the line;
//   - `anchored`: a row whose weights sum to 1 (an interpolation window),
//     evaluated as v[a] + Σ_{k≠anchor} weight[k]·(v[node[k]] − v[a]), a =
//     node[anchor] the left node of the foot's cell, so that equal values
//     give that value exactly and a foot on a node its value.
struct TransportRow {
  static constexpr std::size_t kMax = 10;
  std::size_t count = 0;
  std::size_t node[kMax];
  double weight[kMax];
  double empty_value = 0.0;
  bool line = false;
  bool anchored = false;
  std::uint8_t anchor = 0;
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

// Makes `row` the row of the value weight_u·U + weight_p·P of the line
// beyond end node `end` (TransportRow::line).
inline void set_line_row(TransportRow& row, std::size_t end, double weight_u, double weight_p) {
  row.count = 2;
  row.line = true;
  row.anchored = false;
  row.node[0] = end;
  row.node[1] = end;
  row.weight[0] = weight_u;
  row.weight[1] = weight_p;
}
inline TransportRow line_row(std::size_t end, double weight_u, double weight_p) {
  TransportRow row;
  set_line_row(row, end, weight_u, weight_p);
  return row;
}

// The row of the transport sample at s = r/h cells from the first node of
// `grid` (see the top of this file), in the given shape: transport_row_local
// for a caller that has divided already.
// The shape is read by reference: a shape just written byte by byte (a
// foot's) would stall a copy of it read back whole.
// Inlined: the kernels' passes take one row a node, and a row returned from
// a call is copied whole (twenty doubles) where the inlined one is built in
// place.
[[gnu::always_inline]] inline TransportRow transport_row_cells(const Grid1D<double>& grid, double s,
                                                               const TransportShape& shape = {}) {
  TransportRow row;
  const std::size_t n = grid.n;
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
      case BoundaryTag::Linear:
        // U + δ·P, the line's outward slope P per cell read by the step.
        set_line_row(row, end, 1.0, high ? s - last : -s);
        return row;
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
  // Under Linear a window's value is formed from its first node's value
  // and the differences (TransportRow::anchored): the line's slope is read
  // off the values a step leaves, so equal values must stay equal.
  row.anchored = policy.tag == BoundaryTag::Linear;
  if (!explicit_window) {
    const std::size_t p = std::min<std::size_t>({cap, i + 1, n - 1 - i});
    transport_detail::window_weights(p, 2 * p, s - fl, row.weight);
    row.count = 2 * p;
    row.anchor = static_cast<std::uint8_t>(p - 1);
    for (std::size_t k = 0; k < row.count; ++k) row.node[k] = i + 1 + k - p;
    return row;
  }
  // An explicit window; its nodes beyond an end fold onto the policy's
  // inflow value there: the end node's weight (held) or nothing (0).
  const std::size_t m = std::size_t{shape.below} + shape.above;
  const std::int64_t first = static_cast<std::int64_t>(i) + 1 - static_cast<std::int64_t>(shape.below);
  if (first >= 0 && first + static_cast<std::int64_t>(m) <= static_cast<std::int64_t>(n)) {
    // Every node inside the grid: nothing folds.
    transport_detail::window_weights(shape.below, m, s - fl, row.weight);
    row.count = m;
    row.anchor = static_cast<std::uint8_t>(shape.below - 1);
    for (std::size_t k = 0; k < m; ++k) row.node[k] = static_cast<std::size_t>(first) + k;
    return row;
  }
  double w[TransportRow::kMax];
  transport_detail::window_weights(shape.below, m, s - fl, w);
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

// The row of the transport sample at local coordinate r on `grid` (see the
// top of this file), in the given shape.
inline TransportRow transport_row_local(const Grid1D<double>& grid, double r, TransportShape shape = {}) {
  return transport_row_cells(grid, r / grid.spacing(), shape);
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
// and, among those, the most upwind: the search over every window.
constexpr std::array<std::size_t, 2> search_window(const WindowSides& a) {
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

// search_window's answers for sides of at most five nodes (every side a
// shape asks about), made by the search itself when compiled: [rule][upwind]
// [downwind] = upwind | downwind << 4, the rule the first of down_cut,
// down_end, up_still_end that holds (3: none).
inline constexpr std::array<std::array<std::array<std::uint8_t, 6>, 6>, 4> kChosenWindows = [] {
  std::array<std::array<std::array<std::uint8_t, 6>, 6>, 4> t{};
  for (std::size_t rule = 0; rule < 4; ++rule)
    for (std::size_t u = 0; u < 6; ++u)
      for (std::size_t d = 0; d < 6; ++d) {
        WindowSides a;
        a.upwind = u;
        a.downwind = d;
        a.down_cut = rule == 0;
        a.down_end = rule == 1;
        a.up_still_end = rule == 2;
        const std::array<std::size_t, 2> w = search_window(a);
        t[rule][u][d] = static_cast<std::uint8_t>(w[0] | (w[1] << 4));
      }
  return t;
}();

// search_window's answer, read from kChosenWindows where it holds it.
inline std::array<std::size_t, 2> choose_window(const WindowSides& a) {
  if (a.upwind > 5 || a.downwind > 5) return search_window(a);
  const std::size_t rule = a.down_cut ? 0 : a.down_end ? 1 : a.up_still_end ? 2 : 3;
  const std::uint8_t w = kChosenWindows[rule][a.upwind][a.downwind];
  return {static_cast<std::size_t>(w & 15u), static_cast<std::size_t>(w >> 4u)};
}

// The explicit shape of a window whose foot lies in cell j and moved up
// (towards higher indices) or down.
inline TransportShape window_shape(bool up, std::size_t upwind, std::size_t downwind) {
  TransportShape shape;
  shape.below = static_cast<std::uint8_t>(up ? downwind : upwind);
  shape.above = static_cast<std::uint8_t>(up ? upwind : downwind);
  return shape;
}

// periodic_index(j, n), without its division where j lies within [0, n)
// already (every index a grid that is not periodic reads).
inline std::size_t wrapped_node(std::int64_t j, std::size_t n) {
  return j >= 0 && j < static_cast<std::int64_t>(n) ? static_cast<std::size_t>(j) : periodic_index(j, n);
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
// NaN) takes the default shape.  s = r/h, the position in cells.
// Inlined: a shape returned from a call is written byte by byte and read
// back whole at once, a stall costing about a tenth of a step's node.
[[gnu::always_inline]] inline TransportShape constant_drift_shape_cells(const Grid1D<double>& grid, std::size_t i,
                                                                       double s) {
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  const double fl = std::floor(s);
  if (periodic || !(s >= 0.0 && s < static_cast<double>(grid.n - 1)) || s == fl) return {};
  const auto j = static_cast<std::size_t>(fl);
  const bool up = s > static_cast<double>(i);
  // Five nodes on either side within the grid: the centred window of ten.
  if (j >= 4 && j + 6 <= grid.n) return transport_detail::window_shape(up, 5, 5);
  const auto [below_av, above_av] = transport_detail::grid_sides(grid, j);
  transport_detail::WindowSides sides;
  sides.upwind = up ? above_av : below_av;
  sides.downwind = up ? below_av : above_av;
  sides.down_end = sides.downwind < 5;
  if (sides.upwind < 5 && transport_detail::inflow_reads_end_or_zero(grid.boundary)) sides.upwind = 5;
  const auto [u, d] = transport_detail::choose_window(sides);
  return transport_detail::window_shape(up, u, d);
}

// The same at local coordinate r.
inline TransportShape constant_drift_shape(const Grid1D<double>& grid, std::size_t i, double r) {
  return constant_drift_shape_cells(grid, i, r / grid.spacing());
}

// The value of a row, a line row's slope taken from `slopes`: Σ weight·value
// in row order, an anchored row's sum of differences added to its first
// value, a line row's weight_u·U + weight_p·P.
inline double transport_row_value(const TransportRow& row, const double* values, const EndSlopes& slopes) {
  if (row.count == 0) return row.empty_value;
  if (row.line) return row.weight[0] * values[row.node[0]] + row.weight[1] * slopes.at_end(row.node[0] != 0);
  if (row.anchored) {
    const std::size_t anchor = row.anchor;
    const double a = values[row.node[anchor]];
    double acc = 0.0;
    for (std::size_t k = 0; k < anchor; ++k) acc = acc + row.weight[k] * (values[row.node[k]] - a);
    for (std::size_t k = anchor + 1; k < row.count; ++k) acc = acc + row.weight[k] * (values[row.node[k]] - a);
    return a + acc;
  }
  double acc = row.weight[0] * values[row.node[0]];
  for (std::size_t k = 1; k < row.count; ++k) acc = acc + row.weight[k] * values[row.node[k]];
  return acc;
}

// The row as plain node weights, the same linear function of the values as
// transport_row_value with the one-sided end slope (end_slope): a line row
// becomes its three end nodes' weights (w_U + 1.5 w_P, −2 w_P, 0.5 w_P), an
// anchored row its own weights (the sum of differences is that sum in exact
// arithmetic).  For a caller that needs the weights themselves (a
// transpose, a tensor contraction).
inline TransportRow plain_row(const TransportRow& row) {
  if (!row.line) {
    TransportRow out = row;
    out.anchored = false;
    return out;
  }
  const std::size_t end = row.node[0];
  const double wu = row.weight[0];
  const double wp = row.weight[1];
  TransportRow out;
  out.count = 3;
  out.node[0] = end;
  out.node[1] = end == 0 ? 1 : end - 1;
  out.node[2] = end == 0 ? 2 : end - 2;
  out.weight[0] = wu + 1.5 * wp;
  out.weight[1] = -2.0 * wp;
  out.weight[2] = 0.5 * wp;
  return out;
}

// The slope a line row at end node `end` reads when no step gives one: the
// one-sided slope of the end's three values (end_slope).
inline double row_end_slope(std::size_t end, const double* values) {
  return end == 0 ? end_slope(values[0], values[1], values[2])
                  : end_slope(values[end], values[end - 1], values[end - 2]);
}

// The same with a line row's slope read off the values themselves
// (row_end_slope).
inline double transport_row_value(const TransportRow& row, const double* values) {
  EndSlopes slopes;
  if (row.line && row.count != 0) {
    const double p = row_end_slope(row.node[0], values);
    slopes.lo = p;
    slopes.hi = p;
  }
  return transport_row_value(row, values, slopes);
}

// A transport row kept for many steps (a kernel's feet of one step size):
// kStoredRow doubles, [first node, code, weight 0 … weight 9], the code
// holding the count (bits 0–3) and how the nodes follow the first: one up
// each (the default), one down each (16), or one up each modulo n (32: a
// periodic window through the wrap); 64 marks a line row (its two weights
// on the end node's value and the line's slope), 128 an anchored row, whose
// anchor's index in the row is held in bits 8–11.  apply_stored_row gives
// transport_row_value's bits.
inline constexpr std::size_t kStoredRow = 2 + TransportRow::kMax;
inline constexpr std::uint32_t kStoredDown = 16;
inline constexpr std::uint32_t kStoredWrap = 32;
inline constexpr std::uint32_t kStoredLine = 64;
inline constexpr std::uint32_t kStoredAnchored = 128;

inline void store_row(const TransportRow& row, std::size_t n, double* out) {
  std::fill(out, out + kStoredRow, 0.0);
  if (row.count == 0) return;
  const std::size_t first = row.node[0];
  out[0] = static_cast<double>(first);
  if (row.line) {
    out[1] = static_cast<double>(2u | kStoredLine);
    out[2] = row.weight[0];
    out[3] = row.weight[1];
    return;
  }
  bool up = true;
  bool down = true;
  bool wrap = true;
  for (std::size_t k = 1; k < row.count; ++k) {
    up = up && row.node[k] == first + k;
    down = down && first >= k && row.node[k] == first - k;
    wrap = wrap && row.node[k] == (first + k) % n;
  }
  std::uint32_t code = static_cast<std::uint32_t>(row.count);
  if (!up) {
    if (down) {
      code |= kStoredDown;
    } else if (wrap) {
      code |= kStoredWrap;
    } else {
      panic("store_row: the row's nodes do not follow one another");
    }
  }
  if (row.anchored) code |= kStoredAnchored | (static_cast<std::uint32_t>(row.anchor) << 8);
  out[1] = static_cast<double>(code);
  for (std::size_t k = 0; k < row.count; ++k) out[2 + k] = row.weight[k];
}

// A stored row that is neither a line row nor an anchored one (every row
// under a policy other than linear): its weights times its nodes' values,
// apply_stored_row's bits.
inline double apply_plain_stored_row(const double* row, const double* values, std::size_t n, double empty_value) {
  const auto code = static_cast<std::uint32_t>(row[1]);
  const std::size_t count = code & 15u;
  if (count == 0) return empty_value;
  const auto first = static_cast<std::size_t>(row[0]);
  const double* w = row + 2;
  double acc = w[0] * values[first];
  if ((code & kStoredDown) != 0) {
    for (std::size_t k = 1; k < count; ++k) acc = acc + w[k] * values[first - k];
  } else if ((code & kStoredWrap) != 0) {
    for (std::size_t k = 1; k < count; ++k) acc = acc + w[k] * values[(first + k) % n];
  } else {
    const double* v = values + first;
    for (std::size_t k = 1; k < count; ++k) acc = acc + w[k] * v[k];
  }
  return acc;
}

inline double apply_stored_row(const double* row, const double* values, std::size_t n, double empty_value,
                               const EndSlopes& slopes) {
  const auto code = static_cast<std::uint32_t>(row[1]);
  const std::size_t count = code & 15u;
  if (count == 0) return empty_value;
  const auto first = static_cast<std::size_t>(row[0]);
  const double* w = row + 2;
  if ((code & kStoredLine) != 0) return w[0] * values[first] + w[1] * slopes.at_end(first != 0);
  if ((code & kStoredAnchored) != 0) {
    const std::size_t anchor = (code >> 8) & 15u;
    double acc = 0.0;
    if ((code & (kStoredDown | kStoredWrap)) == 0) {
      const double* v = values + first;
      const double a = v[anchor];
      for (std::size_t k = 0; k < anchor; ++k) acc = acc + w[k] * (v[k] - a);
      for (std::size_t k = anchor + 1; k < count; ++k) acc = acc + w[k] * (v[k] - a);
      return a + acc;
    }
    const auto node = [&](std::size_t k) { return (code & kStoredDown) != 0 ? first - k : (first + k) % n; };
    const double a = values[node(anchor)];
    for (std::size_t k = 0; k < count; ++k)
      if (k != anchor) acc = acc + w[k] * (values[node(k)] - a);
    return a + acc;
  }
  return apply_plain_stored_row(row, values, n, empty_value);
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

// Which sample a kernel takes at the foot of its characteristic: the grid's
// interpolation with the policy's ghost values (GridInterpolant), or the
// transport sample of this file (Transport).
enum class FootSampling : std::uint8_t { GridInterpolant = 0, Transport = 1 };

}  // namespace quorvane
