#include "multid/shift_varying_drift.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "foundation/boundary.hpp"
#include "foundation/characteristic.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/step_range.hpp"
#include "foundation/transport_row.hpp"
#include "foundation/transport_shape.hpp"
#include "multid/anisotropic_shift_nd.hpp"
#include "multid/edge_lines_nd.hpp"
#include "multid/lattice_diffusion.hpp"

namespace quorvane {

namespace {

// Nodes within this many cells (along an axis) of a node where that
// axis's drift is 0 or of the other sign take the two-node transport row
// along the axis, where the diffusion is not negligible: |b|·h <=
// kZonePeclet·2·A_dd (cell Péclet number up to 1000).
constexpr std::size_t kZoneCells = 3;
constexpr double kZonePeclet = 1000.0;
constexpr double kZeroDrift = 1e-12;

// An axis's own lattice line reads the policy's line beyond an end where
// data enter in the part min(1, δ/kLineReadCells) of its weight, δ the cells
// the end node's foot moves beyond that end in the step, and is held within
// the grid in the rest (axis_line_at_linear_ends).
constexpr double kLineReadCells = 0.5;

// Largest tau·L (L an axis's slope bound, characteristic.hpp) at which the
// transport takes the foot x + tau·b along a linear axis: 1e-12, so that
// the foot is the integrated characteristic wherever the axis's drift
// varies along its lines by more than rounding (a drift constant along
// them, as 0.5 + 0.2 x along y, has end-line slopes of the order of its
// rounding; there the two feet differ by at most 1e-12 of the move, and
// x + tau·b is kept).  x + tau·b errs by about tau·|b·b'|/2 per unit time,
// which beside a drift that grows or falls towards an edge where data enter
// is far above the integrated foot's error at every tau·L (b = 1 + 0.3 x,
// A = 1e-12 I, 10 steps: 5e-3, 0.074, 0.55 at tau·L = 0.01, 0.1, 0.45,
// against 3e-8 to 1.2e-6), and where it is not, at small tau·L beside a
// curved drift or a diffusion of 0.1, both feet err alike: the scheme's own
// edge and splitting errors, which x + tau·b at times cancels in part.
constexpr double kTransportPlainReach = 1e-12;

// A(r, r) from the factor L of A.
template <std::size_t D>
double diagonal_of_a(const CholeskyFactor<D>& L, std::size_t r) {
  double a = 0.0;
  for (std::size_t c = 0; c <= r; ++c) a += L.at(r, c) * L.at(r, c);
  return a;
}

// The value of src at the node of (signed) indices idx, each axis's index
// beyond its ends resolved by its policy as the grid's sampling does.
template <std::size_t D>
double value_at_index(const GridFnND<double, D>& src, const std::array<std::int64_t, D>& idx) {
  std::size_t flat = 0;
  bool inside = true;
  for (std::size_t d = 0; d < D; ++d) {
    const std::int64_t i = idx[d];
    inside = inside && i >= 0 && static_cast<std::uint64_t>(i) < src.grid.axes[d].n;
    if (inside) flat += static_cast<std::size_t>(i) * src.grid.stride(d);
  }
  if (inside) return src.values[flat];
  std::array<AxisStencil, D> st;
  for (std::size_t d = 0; d < D; ++d) {
    st[d].count = 1;
    st[d].weights[0] = 1.0;
    st[d].terms[0] = resolve_axis_node(src.grid.axes[d], idx[d]);
    st[d].stride = src.grid.stride(d);
  }
  return GridND<D>::tensor_eval(src, D, st.data(), 0);
}

// The rule of the node at indices idx held within the grid along the axes
// of the linear policy: a tap at offset m along a line of direction e moves
// to sign(m)·min(|m|, r), r the largest number of steps along e that stays
// inside towards the held ends on both sides.  An axis's own line is held at
// both ends (beyond an end where data enter lattice_value reads it on the
// line in part, axis_line_at_linear_ends); a mixed direction's line at the
// ends where no data enter
// (`inflow` bit 2d: data enter by the low end of the node's line along axis
// d, bit 2d + 1 by the high end).  The lines are symmetric (equal weights at
// ±m), so the row keeps its mean (straight data stay straight) and its
// non-negative weights, with less variance within reach of the end.
//   - The axis line across an edge: at the end node nothing diffuses across
//     it, the continued problem's u_nn = 0 there.  Read through the policy's
//     line instead, a tap beyond the end carries a negative weight onto the
//     nodes inside (2.5 v_0 - 2 v_1 + 0.5 v_2 one cell out), and beside a
//     drift that vanishes at the edge the step grows by it.
//   - A mixed direction where no data enter: read through the line it grows
//     the step the same way (b = (0, 0.3 sin 2 pi y), A = 0.01 [[1, 0.6],
//     [0.6, 1]], 17^2 nodes: 0.29 per unit time); held, the edge node drops
//     the coupled term 2 a_nt u_nt.
//   - A mixed direction where data enter: the transport reads the line
//     there, and so does this line, which keeps the coupled term.  Held
//     there, the edge row lacks that term while the entering data continue
//     it by the edge's slope, and the error grows with it (the shear b = (0,
//     0.5 + 0.2 x), A = 0.01 [[1, 0.3], [0.3, 1]], 17^2 nodes, tau = 0.05:
//     0.30 per unit time).
template <std::size_t D>
LatticeDiffusionRule<D> hold_at_linear_ends(const LatticeDiffusionRule<D>& rule,
                                            const std::array<std::int64_t, D>& idx, const GridND<D>& grid,
                                            std::uint8_t inflow) {
  // The steps along e that stay inside towards the held ends; `axis_line`:
  // every end held.
  const auto reach = [&](const std::array<std::int64_t, D>& e, bool axis_line) {
    std::int64_t r = std::numeric_limits<std::int64_t>::max();
    for (std::size_t d = 0; d < D; ++d) {
      if (e[d] == 0 || grid.axes[d].boundary.tag != BoundaryTag::Linear) continue;
      const std::int64_t len = e[d] < 0 ? -e[d] : e[d];
      const bool low_held = axis_line || !((inflow >> (2 * d)) & 1u);
      const bool high_held = axis_line || !((inflow >> (2 * d + 1)) & 1u);
      if (low_held) r = std::min(r, idx[d] / len);
      if (high_held) r = std::min(r, (static_cast<std::int64_t>(grid.axes[d].n) - 1 - idx[d]) / len);
    }
    return r;
  };
  const auto hold = [](LineTaps& line, std::int64_t r) {
    for (std::size_t t = 0; t < line.count; ++t) line.offset[t] = std::clamp(line.offset[t], -r, r);
  };
  LatticeDiffusionRule<D> out = rule;
  for (std::size_t d = 0; d < D; ++d) {
    std::array<std::int64_t, D> e{};
    e[d] = 1;
    hold(out.axis[d], reach(e, true));
  }
  for (std::size_t m = 0; m < out.count; ++m) hold(out.line[m], reach(out.direction[m], false));
  return out;
}

// total plus, in turn, each of the rule's mixed directions' share times its
// line's taps around the node at indices idx, each tap's value value(j) at
// its indices j.
template <std::size_t D, class Value>
double add_mixed_lines_of(double total, const LatticeDiffusionRule<D>& rule, const std::array<std::int64_t, D>& idx,
                          const Value& value) {
  for (std::size_t m = 0; m < rule.count; ++m) {
    const LineTaps& line = rule.line[m];
    double part = 0.0;
    for (std::size_t t = 0; t < line.count; ++t) {
      std::array<std::int64_t, D> j{};
      for (std::size_t d = 0; d < D; ++d) j[d] = idx[d] + line.offset[t] * rule.direction[m][d];
      part = part + line.weight[t] * value(j);
    }
    total = total + rule.share[m] * part;
  }
  return total;
}

// The same with the taps read from src's values.
template <std::size_t D>
double add_mixed_lines(double total, const LatticeDiffusionRule<D>& rule, const std::array<std::int64_t, D>& idx,
                       const GridFnND<double, D>& src) {
  return add_mixed_lines_of<D>(total, rule, idx,
                               [&src](const std::array<std::int64_t, D>& j) { return value_at_index<D>(src, j); });
}

// An axis line as read at a node beside an end where data enter: the four
// readings of its taps (each end held or read on the policy's line) mixed
// with their weights, equal offsets merged in the order they first come.
struct AxisLineTaps {
  static constexpr std::size_t kMax = 4 * LineTaps::kMax;
  std::size_t count = 0;
  std::array<std::int64_t, kMax> offset{};
  std::array<double, kMax> weight{};

  void put(std::int64_t m, double w) { merge_or_append(offset, weight, count, m, w); }
};

// The axis line `line` of a node `low` steps above the low end of its axis
// and `high` below the high end (n >= 4 nodes), each end read on the
// policy's line in the part read_low (read_high) of the weight and held in
// the rest: a held end clamps the taps symmetrically as hold_at_linear_ends
// does (to the room towards every held end), a read end lets them pass
// beyond it, where they read its line.  Every offset of the result is a
// node of the grid.  With both parts 0 it is the held line.
//   Why a part of the line at an end where data enter.  The transport reads
// the state's line beyond such an end (the end value plus δ times the
// one-sided slope (3v_0 - 4v_1 + v_2)/2, δ the cells the foot moves beyond
// it), so the edge node's row is v_0 + δ(v_0 - v_1) + (δ/2)(v_0 - 2v_1 + v_2):
// the edge's second difference enters the edge at δ/2 a step.  A line held
// whole leaves that node without diffusion and the nodes within the
// diffusion's reach with the variance the clamp leaves, so nothing takes
// the second difference away again.  On the one-step matrices of b = (1,
// 1e-6 sin 2 pi y), A = 0.1 I (data entering at x = 1, the far-field problem
// decaying), such a step grows where the transport moves 0.5 to 1.3 cells a
// step: on 65 x 5 nodes at 0.85 cells |λ| = 1.056 (4.1 per unit time), on
// 129 and 257 nodes 11 and 25.  Its eigenvector is linear in y and, along
// x, smooth and concentrated at the inflow edge (e^(3x), whose a k^2 + k =
// 3.9 is that rate: a solution of the interior equation that u_nn = 0 at
// the edge excludes); its edge second difference is 3.6 times its interior
// one, and the edge row alone gives the edge node its factor |λ| (the held
// diffusion gives it 1, the interior 1.013 a step).  Read on the line as
// the transport reads it, the edge's rows diffuse that second difference
// and the step keeps radius 1 at every δ (0.02 to 5 cells, 17 to 513
// nodes, a = 1e-3 to 1).
// Where little enters, though, the line carries the method of lines' own
// edge error: beside a zero of the drift at the edge (b = (0, 0.3 sin 2 pi y
// + e), A = 0.01 I, 17 nodes along y) the method of lines with the edge
// lines grows at 0.52 per unit time on that grid (0.02 on 1025 nodes), and
// so does a step reading the whole line at e = 1e-9, while the held step
// follows the far-field problem (0 at e = 1e-9, 0.12 at e = 0.01 against
// 0.12 converged).  So the part read grows with δ from 0 and is whole from
// kLineReadCells on: the step is continuous in the drift and in τ, and
// neither growth appears (the mixtures on the way keep radius 1 on the
// matrices above).
AxisLineTaps axis_line_at_linear_ends(const LineTaps& line, std::int64_t low, std::int64_t high, double read_low,
                                      double read_high) {
  constexpr std::int64_t kUnheld = std::numeric_limits<std::int64_t>::max();
  const std::array<std::int64_t, 4> room = {std::min(low, high), high, low, kUnheld};
  const std::array<double, 4> part = {(1.0 - read_low) * (1.0 - read_high), read_low * (1.0 - read_high),
                                      (1.0 - read_low) * read_high, read_low * read_high};
  AxisLineTaps out;
  for (std::size_t v = 0; v < room.size(); ++v) {
    if (!(part[v] > 0.0)) continue;
    for (std::size_t t = 0; t < line.count; ++t) {
      // A tap beyond an end reads the policy's line there (the pass's
      // EdgeLines): its offset is kept.
      out.put(std::clamp(line.offset[t], -room[v], room[v]), part[v] * line.weight[t]);
    }
  }
  return out;
}

// Σ over the tensor product of the axis lines around the node at indices
// idx (*lines[d] along axis d, a LineTaps or an AxisLineTaps): where every
// tap is a node of the grid,
// contracted as contract_transport_rows does (axis 0 innermost), otherwise
// over every combination of the taps, axis 0 fastest, each read through the
// axes' policies (a held line of an axis of another policy may reach beyond
// its ends).  from_zero: each partial sum of the contraction starts at 0.0
// and adds its first product to it, rather than starting at that product.
template <std::size_t D, class Line>
double axis_lines_value(const std::array<const Line*, D>& lines, const std::array<std::int64_t, D>& idx,
                        const GridFnND<double, D>& src, bool from_zero) {
  bool inside = true;
  std::size_t base = 0;
  for (std::size_t d = 0; d < D; ++d) {
    base += static_cast<std::size_t>(idx[d]) * src.grid.stride(d);
    const auto n = static_cast<std::int64_t>(src.grid.axes[d].n);
    for (std::size_t t = 0; t < lines[d]->count; ++t)
      inside = inside && idx[d] + lines[d]->offset[t] >= 0 && idx[d] + lines[d]->offset[t] < n;
  }
  if (inside) {
    const double* v = src.values.data();
    const auto along = [&](const auto& self, std::size_t d, std::size_t at_base) -> double {
      const Line& l = *lines[d];
      const auto stride = static_cast<std::int64_t>(src.grid.stride(d));
      const auto node = [&](std::size_t t) {
        return static_cast<std::size_t>(static_cast<std::int64_t>(at_base) + l.offset[t] * stride);
      };
      if (d == 0) {
        double acc = l.weight[0] * v[node(0)];
        if (from_zero) acc = 0.0 + acc;
        for (std::size_t t = 1; t < l.count; ++t) acc = acc + l.weight[t] * v[node(t)];
        return acc;
      }
      double acc = l.weight[0] * self(self, d - 1, node(0));
      if (from_zero) acc = 0.0 + acc;
      for (std::size_t t = 1; t < l.count; ++t) acc = acc + l.weight[t] * self(self, d - 1, node(t));
      return acc;
    };
    return along(along, D - 1, base);
  }
  double part = 0.0;
  std::array<std::size_t, D> at{};
  while (true) {
    std::array<std::int64_t, D> j{};
    double w = 1.0;
    for (std::size_t d = 0; d < D; ++d) {
      j[d] = idx[d] + lines[d]->offset[at[d]];
      w = w * lines[d]->weight[at[d]];
    }
    part = part + w * value_at_index<D>(src, j);
    std::size_t d = 0;
    while (d < D && ++at[d] == lines[d]->count) at[d++] = 0;
    if (d == D) break;
  }
  return part;
}

// The index along each axis of flat node k (axis 0 fastest).
template <std::size_t D>
std::array<std::int64_t, D> node_index(const GridND<D>& grid, std::size_t k) {
  std::array<std::int64_t, D> idx{};
  for (std::size_t d = 0; d < D; ++d) {
    const std::size_t n = grid.axes[d].n;
    idx[d] = static_cast<std::int64_t>(k % n);
    k /= n;
  }
  return idx;
}

// Σ over the rule's taps around node k (lattice_diffusion.hpp): the axis
// lines' tensor product first (axis_lines_value), then each mixed
// direction's line.  line_read[2d] (2d + 1): the part of axis d's line read
// on the policy's line beyond its low (high) end (axis_line_at_linear_ends;
// 0: held).  A row whose axis line reaches beyond an end it reads in part
// takes every axis line as an AxisLineTaps (equal offsets merged) and sums
// from 0.0; the others take the rule's (held) lines as they are.
template <std::size_t D>
double lattice_value(const LatticeDiffusionRule<D>& given, std::size_t k, const GridFnND<double, D>& src,
                     std::uint8_t inflow, const std::array<double, 2 * D>& line_read) {
  const std::array<std::int64_t, D> idx = node_index<D>(src.grid, k);
  const bool any_linear =
      std::ranges::any_of(src.grid.axes, [](const auto& axis) { return axis.boundary.tag == BoundaryTag::Linear; });
  LatticeDiffusionRule<D> held;
  if (any_linear) held = hold_at_linear_ends<D>(given, idx, src.grid, inflow);
  const LatticeDiffusionRule<D>& rule = any_linear ? held : given;
  double total = 0.0;
  if (rule.axis_share > 0.0) {
    // The axes whose line reads beyond an end where data enter and reaches
    // beyond the nearer end (elsewhere every reading is the held line).
    std::array<bool, D> blended{};
    bool any_blended = false;
    for (std::size_t d = 0; d < D; ++d) {
      if (!(line_read[2 * d] > 0.0 || line_read[2 * d + 1] > 0.0)) continue;
      const std::int64_t room = std::min(idx[d], static_cast<std::int64_t>(src.grid.axes[d].n) - 1 - idx[d]);
      for (std::size_t t = 0; t < given.axis[d].count; ++t)
        blended[d] = blended[d] || given.axis[d].offset[t] > room || -given.axis[d].offset[t] > room;
      any_blended = any_blended || blended[d];
    }
    if (any_blended) {
      std::array<AxisLineTaps, D> lines;
      std::array<const AxisLineTaps*, D> read{};
      for (std::size_t d = 0; d < D; ++d) {
        read[d] = &lines[d];
        if (blended[d]) {
          const std::int64_t high = static_cast<std::int64_t>(src.grid.axes[d].n) - 1 - idx[d];
          lines[d] = axis_line_at_linear_ends(given.axis[d], idx[d], high, line_read[2 * d], line_read[2 * d + 1]);
          continue;
        }
        const LineTaps& line = rule.axis[d];
        for (std::size_t t = 0; t < line.count; ++t) lines[d].put(line.offset[t], line.weight[t]);
      }
      total = rule.axis_share * axis_lines_value<D>(read, idx, src, true);
    } else {
      std::array<const LineTaps*, D> read{};
      for (std::size_t d = 0; d < D; ++d) read[d] = &rule.axis[d];
      total = rule.axis_share * axis_lines_value<D>(read, idx, src, false);
    }
  }
  return add_mixed_lines<D>(total, rule, idx, src);
}

// lattice_value on a grid whose every axis follows the linear policy: the
// node's own value plus the rule's weighted differences of its taps from
// it, every tap beyond an edge read on the pass's lines (EdgeLines), so that
// equal values give that value.  The axis lines' tensor product is
// contracted as rows (held, or blended with the part read beyond an end
// where data enter), the mixed directions tap by tap.
template <std::size_t D>
double lattice_value_on_lines(const LatticeDiffusionRule<D>& given, std::size_t k, const GridFnND<double, D>& src,
                              std::uint8_t inflow, const std::array<double, 2 * D>& line_read,
                              const EdgeLines& lines) {
  const std::array<std::int64_t, D> idx = node_index<D>(src.grid, k);
  const LatticeDiffusionRule<D> rule = hold_at_linear_ends<D>(given, idx, src.grid, inflow);
  const double* v = src.values.data();
  const double vk = v[k];
  double total = 0.0;
  if (rule.axis_share > 0.0) {
    std::array<EdgeRow, D> rows;
    std::array<const EdgeRow*, D> ptrs;
    for (std::size_t d = 0; d < D; ++d) {
      ptrs[d] = &rows[d];
      const std::size_t n = src.grid.axes[d].n;
      const std::int64_t high = static_cast<std::int64_t>(n) - 1 - idx[d];
      bool blended = false;
      if (line_read[2 * d] > 0.0 || line_read[2 * d + 1] > 0.0) {
        const std::int64_t room = std::min(idx[d], high);
        for (std::size_t t = 0; t < given.axis[d].count; ++t)
          blended = blended || given.axis[d].offset[t] > room || -given.axis[d].offset[t] > room;
      }
      if (blended) {
        const AxisLineTaps taps =
            axis_line_at_linear_ends(given.axis[d], idx[d], high, line_read[2 * d], line_read[2 * d + 1]);
        for (std::size_t t = 0; t < taps.count; ++t) rows[d].add_tap(idx[d] + taps.offset[t], taps.weight[t], n);
      } else {
        const LineTaps& line = rule.axis[d];
        for (std::size_t t = 0; t < line.count; ++t) rows[d].add_tap(idx[d] + line.offset[t], line.weight[t], n);
      }
    }
    total = rule.axis_share * contract_edge_rows<D, EdgeRow>(ptrs, src.grid, v, lines, vk);
  }
  total = add_mixed_lines_of<D>(total, rule, idx, [&](const std::array<std::int64_t, D>& j) {
    return lines.offset_value<D>(v, j, vk);
  });
  return vk + total;
}

}  // namespace

template <std::size_t D>
Status ShiftVaryingDrift<D>::tabulate(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors,
                                      const DriftFn& drift, const ReactionFn& reaction, const ShiftNodeTables& tables,
                                      WorkPoll& poll) {
  const std::size_t n = grid.len();
  if (tables.drift && tables.drift->size() == n * D) {
    drift_table_ = tables.drift;
  } else {
    std::vector<double> table(n * D, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      QV_TRY(poll.tick());
      Point b{};
      drift(node_coords(grid, k), b);
      for (std::size_t r = 0; r < D; ++r) table[k * D + r] = b[r];
    }
    drift_table_ = std::make_shared<const std::vector<double>>(std::move(table));
  }
  node_drift_ = *drift_table_;
  active_ = true;
  linear_ =
      std::ranges::all_of(grid.axes, [](const auto& axis) { return axis.boundary.tag == BoundaryTag::Linear; });
  // Only the axes of the linear policy take integrated feet.
  if (std::ranges::any_of(grid.axes, [](const auto& axis) { return axis.boundary.tag == BoundaryTag::Linear; })) {
    feet_cache_ = std::make_shared<KeptFeetCache>(kKeptFeet);
    crossing_cache_ = std::make_shared<CrossingCache>(D);
  }
  if (reaction) {
    if (tables.reaction && tables.reaction->size() == n) {
      reaction_table_ = tables.reaction;
    } else {
      std::vector<double> table(n, 0.0);
      for (std::size_t k = 0; k < n; ++k) {
        QV_TRY(poll.tick());
        table[k] = reaction(node_coords(grid, k));
      }
      reaction_table_ = std::make_shared<const std::vector<double>>(std::move(table));
    }
    node_reaction_ = *reaction_table_;
  }
  return mark_drift_zones(grid, factors, poll);
}

template <std::size_t D>
Status ShiftVaryingDrift<D>::step(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors, double tau,
                                  const GridFnND<double, D>& src, std::span<double> dst, ShiftStepWork& work,
                                  const FarEdges* far) const {
  // A step whose feet along a linear axis lie beyond the integrated reach or
  // the representable grid range is refused before any node is written.
  for (std::size_t r = 0; r < D; ++r) QV_TRY(long_step_substeps(tau, 1.0, bounds_[r], kTransportPlainReach, 1.0));
  QV_ASSIGN_OR_RETURN(Feet feet, integrated_feet(grid, tau, work, far));
  feet.far_edges = far;
  const std::size_t n = src.values.size();
  work.transported.resize(n);
  work.two_node.resize(n);
  EdgeLines* lines = linear_ ? &work.lines : nullptr;
  QV_TRY(transport_pass(grid, tau, src, std::span<double>(work.transported), work.two_node.data(), feet, lines,
                        &work.carried));
  // Under linear the lines where data enter, carried through the transport
  // by the far-field problem, are the ones the quadrature reads and the next
  // step's transport (edge_lines_nd.hpp).
  const CarriedEdgeLines* carried = nullptr;
  if (lines != nullptr && far != nullptr && far->entering()) {
    QV_TRY(detail::carry_entering_lines<D>(
        grid, *far, tau, src, *lines, [&](std::size_t k) { return drift_at(k); },
        [&](std::size_t k, std::size_t r, std::size_t i, double y) -> Result<TapRow> {
          QV_ASSIGN_OR_RETURN(const TransportRow row, transport_row(grid, k, r, i, y, tau, feet));
          return tap_row_of(row, grid.axes[r].n);
        },
        [&](std::size_t k, std::size_t r, std::size_t, double) { return foot_local(grid, k, r, tau, feet); },
        work.carry_next));
    carried = &work.carry_next;
  }
  GridFnND<double, D> moved{src.grid, std::move(work.transported)};
  const Status st =
      lattice_quadrature_step(grid, factors, tau, moved, dst, work.two_node.data(), feet, lines, nullptr);
  work.transported = std::move(moved.values);
  QV_TRY(st);
  if (carried != nullptr) {
    detail::add_diffusion_to_lines<D>(
        grid, *far, tau, work.transported.data(), dst.data(),
        [&](std::size_t k) { return node_reaction_.empty() ? 0.0 : node_reaction_[k]; },
        [&](std::size_t k, std::size_t d) { return diagonal_of_a(factors[k], d); }, work.carry_next);
    std::swap(work.carried, work.carry_next);
  }
  return ok_status();
}

template <std::size_t D>
bool ShiftVaryingDrift<D>::long_steps_pass(double tau) const {
  for (std::size_t r = 0; r < D; ++r)
    if (bounds_[r].overflow || long_step_rule(tau, 1.0, bounds_[r], kTransportPlainReach, 1.0) == 0) return false;
  return true;
}

template <std::size_t D>
bool ShiftVaryingDrift<D>::negligible(const GridND<D>& grid, double tau) const {
  for (std::size_t r = 0; r < D; ++r)
    if (!(spread_[r] * tau <= kNegligibleSpread * grid.axes[r].spacing())) return false;
  return true;
}

// drift_zone_[k] bit r: node k lies in the zone along axis r.
template <std::size_t D>
Status ShiftVaryingDrift<D>::mark_drift_zones(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors,
                                               WorkPoll& poll) {
  const std::size_t n = grid.len();
  drift_zone_.assign(n, 0);
  const bool any_linear =
      std::ranges::any_of(grid.axes, [](const auto& axis) { return axis.boundary.tag == BoundaryTag::Linear; });
  inflow_ends_.assign(any_linear ? n : 0, 0);
  // The lines along axis d: their first nodes (index 0 along d) come
  // `stride` at a time in every block of m * stride nodes; line_start(d, l)
  // is the first node of line l.
  const auto line_start = [&](std::size_t d, std::size_t line) {
    const std::size_t stride = grid.stride(d);
    return (line / stride) * (grid.axes[d].n * stride) + line % stride;
  };
  for (std::size_t r = 0; r < D; ++r) {
    const Grid1D<double>& axis = grid.axes[r];
    const std::size_t m = axis.n;
    const std::size_t stride = grid.stride(r);
    const bool periodic = axis.boundary.tag == BoundaryTag::Periodic;
    const double h = axis.spacing();
    // Class of a node along the line: +1, -1, or 0 (drift 0 or NaN, or
    // within kZeroDrift of the line's largest); the distance to the nearest
    // node of another class, capped at kZoneCells + 1.
    constexpr std::uint8_t kFar = kZoneCells + 1;
    std::vector<double> v(m);
    std::vector<std::int8_t> cls(m);
    std::vector<std::uint8_t> dist(m);
    line_bounds_[r].assign(axis.boundary.tag == BoundaryTag::Linear ? n / m : 0, LongStepBounds{});
    for (std::size_t line = 0; line < n / m; ++line) {
      const std::size_t base = line_start(r, line);
      QV_TRY(poll.tick(m));
      // The line's drift gathered, its largest magnitude and its largest
      // difference from node 0's (spread_) in the same pass.
      const double* drift = node_drift_.data() + base * D + r;
      double largest = 0.0, spread = spread_[r];
      for (std::size_t j = 0; j < m; ++j) {
        const double x = drift[j * stride * D];
        v[j] = x;
        largest = std::max(largest, std::fabs(x));
        spread = std::max(spread, std::fabs(x - node_drift_[r]));
      }
      spread_[r] = spread;
      largest_[r] = std::max(largest_[r], largest);
      if (axis.boundary.tag == BoundaryTag::Linear) {
        line_bounds_[r][line] = long_step_bounds(m, h, [&](std::size_t j) { return v[j]; });
        bounds_[r] = tighter_bounds(bounds_[r], line_bounds_[r][line]);
      }
      // A drift within kZeroDrift of the line's largest is a zero sampled
      // with rounding (0.3 sin 2 pi y at y = 1 is -7e-17).
      const double zero = kZeroDrift * largest;
      for (std::size_t j = 0; j < m; ++j) {
        cls[j] = static_cast<std::int8_t>(v[j] > zero ? 1 : (v[j] < -zero ? -1 : 0));
        dist[j] = cls[j] == 0 ? 0 : kFar;
      }
      if (axis.boundary.tag == BoundaryTag::Linear) {
        // Data enter by the low end where its drift points below the grid,
        // by the high end where it points above (a zero-like drift lets none
        // in).
        const unsigned bits = (cls[0] < 0 ? 1u << (2 * r) : 0u) | (cls[m - 1] > 0 ? 1u << (2 * r + 1) : 0u);
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t k = base + j * stride;
          inflow_ends_[k] = static_cast<std::uint8_t>(inflow_ends_[k] | bits);
        }
      }
      // Forward and backward sweeps (twice around on a periodic line): the
      // cells since the last node of another class, none before the line's
      // start.
      const std::size_t laps = periodic ? 2 : 1;
      const auto visit = [&](std::uint8_t& run, std::int8_t& before, std::size_t j) {
        const std::int8_t c = cls[j];
        run = c != before ? 1 : (run < kFar ? static_cast<std::uint8_t>(run + 1) : kFar);
        before = c;
        if (c != 0 && run < dist[j]) dist[j] = run;
      };
      std::uint8_t run = kFar;
      std::int8_t before = cls[0];
      for (std::size_t lap = 0; lap < laps; ++lap)
        for (std::size_t j = 0; j < m; ++j) visit(run, before, j);
      run = kFar;
      before = cls[m - 1];
      for (std::size_t lap = 0; lap < laps; ++lap)
        for (std::size_t j = m; j-- > 0;) visit(run, before, j);
      for (std::size_t j = 0; j < m; ++j) {
        if (dist[j] > kZoneCells) continue;
        const std::size_t k = base + j * stride;
        if (std::fabs(v[j]) * h <= kZonePeclet * 2.0 * diagonal_of_a(factors[k], r))
          drift_zone_[k] = static_cast<std::uint8_t>(drift_zone_[k] | (1u << r));
      }
    }
  }
  return ok_status();
}

// T for a drift that varies: the transported value of every node, and
// per node the axes along which its transport row has two nodes
// (two_node[k] bit r).
template <std::size_t D>
Status ShiftVaryingDrift<D>::transport_pass(const GridND<D>& grid, double tau, const GridFnND<double, D>& src,
                                            std::span<double> dst, std::uint8_t* two_node, const Feet& feet,
                                            EdgeLines* lines, const CarriedEdgeLines* carried) const {
  if (lines != nullptr) {
    // Each edge line's slope over the cells its end node's foot lies beyond
    // that end.
    lines->read(grid, src.values.data(), [&](std::size_t d, bool high, std::size_t first) {
      const Grid1D<double>& axis = grid.axes[d];
      const std::size_t end = first + (high ? (axis.n - 1) * grid.stride(d) : 0);
      const double y = foot_local(grid, end, d, tau, feet) / axis.spacing();
      const double cells = high ? y - static_cast<double>(axis.n - 1) : -y;
      return cells > 0.0 ? cells : 0.0;
    }, carried);
  }
  std::uint64_t taps = 1;
  for (std::size_t d = 0; d < D; ++d) taps *= TransportRow::kMax;
  return detail::for_each_node(src.values.size(), taps, dst, [&](std::size_t k) {
    return transported_at(grid, k, tau, src, two_node[k], feet, lines);
  });
}

// The substeps of the integrated foot along axis r for a step tau, 0 where
// the axis takes x + tau·b: tau times the axis's slope bound within
// kTransportPlainReach (or NaN), or a step the rule refuses, which step
// refuses before any foot is read (long_step_rule).
template <std::size_t D>
std::uint64_t ShiftVaryingDrift<D>::integrated_substeps(double tau, std::size_t r) const {
  if (!(bounds_[r].reach(tau) > kTransportPlainReach)) return 0;
  return long_step_rule(tau, 1.0, bounds_[r], kTransportPlainReach, 1.0);
}

// The local coordinate of node k's integrated foot along axis r for a step
// tau (m substeps by the long-step rule): the characteristic of that axis's
// drift along the node's line (continued_catmull_rom of its node values,
// their lines beyond the ends), found as the 1-D kernels find theirs
// (characteristic.hpp): the flow of the line's drift line in closed form
// where its node values lie that near one line (line_flow_holds, the
// line's own bounds), else from the line's crossing times (`crossing`,
// the axis's table; crossing_times.hpp) with the Runge-Kutta substeps of
// the rule where a cell asks for them, or, without a table, in m substeps
// whole.  The other coordinates stay those of the node, so the foot is
// exact for a drift whose axis component varies along that axis only and a
// step of the kernel's order otherwise.  NaN where the foot cannot be found
// (the transport then reports the sample as beyond the representable
// range).
// with_reaction: the reaction of the node's line (its node values the same
// way) integrated along the path, with the time spent beyond an end where
// data enter (CharacteristicFoot); such feet are never the line's flow,
// which integrates none.
template <std::size_t D>
CharacteristicFoot ShiftVaryingDrift<D>::integrated_foot(const GridND<D>& grid, std::size_t k, std::size_t r,
                                                         double tau, std::uint64_t m, bool with_reaction,
                                                         const CrossingTimes* crossing) const {
  const Grid1D<double>& axis = grid.axes[r];
  const std::size_t stride = grid.stride(r);
  const std::size_t n = axis.n;
  const std::size_t i = (k / stride) % n;
  const double local = axis_node_local(axis, i);
  const std::size_t line = k - i * stride;
  const std::size_t l = k % stride + (k / (stride * n)) * stride;
  const auto value = [&](std::size_t j) { return node_drift_[(line + j * stride) * D + r]; };
  const double h = axis.spacing();
  const EndLines lines = end_lines(h, h * static_cast<double>(n - 1), value(0), value(1), value(2), value(n - 1),
                                   value(n - 2), value(n - 3));
  with_reaction = with_reaction && !node_reaction_.empty();
  if (!with_reaction && line_flow_holds(tau, m, line_bounds_[r][l]))
    return line_foot(local, tau, 1.0, value(i), line_bounds_[r][l].line_slope, lines);
  const auto drift = [&](double y) { return Result<double>(continued_catmull_rom(n, h, lines, y, value)); };
  const auto c_value = [&](std::size_t j) { return with_reaction ? node_reaction_[line + j * stride] : 0.0; };
  const EndLines c_lines = with_reaction ? end_lines(h, h * static_cast<double>(n - 1), c_value(0), c_value(1),
                                                     c_value(2), c_value(n - 1), c_value(n - 2), c_value(n - 3))
                                         : EndLines{};
  const auto reaction = [&](double y) { return Result<double>(continued_catmull_rom(n, h, c_lines, y, c_value)); };
  Result<CharacteristicFoot> foot = CharacteristicFoot{};
  if (crossing != nullptr) {
    // The Runge-Kutta substeps of the rule, for the time left, where a cell
    // asks for them.
    const auto substeps = [&](double from, double left) {
      return characteristic_foot(from, left, substeps_left(m, left, tau), 1.0, lines, c_lines, drift, reaction,
                                 with_reaction);
    };
    foot = crossing_foot(crossing->line(l), i, local, tau, 1.0, n, h, lines, c_lines, value, reaction, with_reaction,
                         substeps);
  } else {
    foot = characteristic_foot(local, tau, m, 1.0, lines, c_lines, drift, reaction, with_reaction);
  }
  if (!foot.ok()) return CharacteristicFoot{std::nan(""), 0.0, -1.0, 0.0};
  return *foot;
}

// How the integrated feet along axis r are found for a step tau in m
// substeps: the crossing times where some line's feet are not its line's
// flow (a reaction integrated with them, or a line whose drift departs from
// a line by more than the substeps' error) and the axis has the four nodes
// the table reads; the drift reads a foot may cost (crossing_foot_reads).
template <std::size_t D>
Result<typename ShiftVaryingDrift<D>::AxisFeet> ShiftVaryingDrift<D>::axis_feet(const GridND<D>& grid, std::size_t r,
                                                                                double tau, std::uint64_t m,
                                                                                bool with_reaction) const {
  AxisFeet out;
  out.reads = kClosedFootReads;
  with_reaction = with_reaction && !node_reaction_.empty();
  bool line_flow = !with_reaction;
  WorkPoll poll;
  for (std::size_t l = 0; line_flow && l < line_bounds_[r].size(); ++l) {
    QV_TRY(poll.tick());
    line_flow = line_flow_holds(tau, m, line_bounds_[r][l]);
  }
  if (line_flow) return out;
  if (grid.axes[r].n >= 4 && crossing_cache_) {
    QV_ASSIGN_OR_RETURN(out.crossing, axis_crossing_times(grid, r, with_reaction));
  }
  out.reads = crossing_foot_reads(out.crossing.get(), m);
  return out;
}

// The crossing times of every line along axis r (all lines in one table,
// 16 bytes a node, 32 with the reaction): kept in the process's store
// (crossing_cache_) for every later step size, or found and kept where they
// fit beside the arrays of a loop of calls (a table that does not fit is
// found again by each step size that reads it).  The cells are spread over
// the worker pool and polled per stride.
template <std::size_t D>
Result<std::shared_ptr<const CrossingTimes>> ShiftVaryingDrift<D>::axis_crossing_times(const GridND<D>& grid,
                                                                                      std::size_t r,
                                                                                      bool with_reaction) const {
  const CrossingAxisKey key{r, with_reaction};
  if (std::shared_ptr<const CrossingTimes> kept = crossing_cache_->find(key)) return kept;
  const Grid1D<double>& axis = grid.axes[r];
  const std::size_t n = axis.n;
  const std::size_t stride = grid.stride(r);
  const std::size_t lines = grid.len() / n;
  const double h = axis.spacing();
  const double span = h * static_cast<double>(n - 1);
  const auto first = [&](std::size_t l) { return (l / stride) * (n * stride) + l % stride; };
  const auto value = [&](std::size_t l, std::size_t j) { return node_drift_[(first(l) + j * stride) * D + r]; };
  const auto ends = [&](std::size_t l) {
    return end_lines(h, span, value(l, 0), value(l, 1), value(l, 2), value(l, n - 1), value(l, n - 2),
                     value(l, n - 3));
  };
  const auto reaction_of = [&](std::size_t l) {
    const std::size_t start = first(l);
    const auto c_value = [this, start, stride](std::size_t j) { return node_reaction_[start + j * stride]; };
    const EndLines c_lines = end_lines(h, span, c_value(0), c_value(1), c_value(2), c_value(n - 1), c_value(n - 2),
                                       c_value(n - 3));
    return [n, h, c_lines, c_value](double y) {
      return Result<double>(continued_catmull_rom(n, h, c_lines, y, c_value));
    };
  };
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const CrossingTimes> made,
                      build_crossing_times(lines, n, h, ends, value, reaction_of, with_reaction));
  const std::uint64_t room = bytes_of(kLoopArrays, bytes_of(grid.len(), sizeof(double)));
  crossing_cache_->keep_within(key, made, made->bytes(), kept_table_limit(crossing_cache_->memory(), room, D));
  return made;
}

// The integrated feet of a step size along every axis that takes them, found
// once for the steps of one evolution (held by work with the kernel and the
// step they belong to) and kept across calls in the process's store of kept
// memory (feet_cache_) where they fit, so that a loop of calls of one step
// size finds them once; found again only for another kernel or another tau,
// or once the store has let them go.  One pass over the nodes per axis,
// spread over the worker pool and polled for an interrupt per ticket of
// about kTapsPerTicket drift reads.
template <std::size_t D>
Result<typename ShiftVaryingDrift<D>::Feet> ShiftVaryingDrift<D>::integrated_feet(const GridND<D>& grid, double tau,
                                                                                  ShiftStepWork& work,
                                                                                  const FarEdges* far) const {
  Feet feet{};
  feet.far_edges = far;
  std::array<std::uint64_t, D> substeps{};
  std::size_t axes = 0;
  for (std::size_t r = 0; r < D; ++r) {
    substeps[r] = integrated_substeps(tau, r);
    if (substeps[r] > 0) ++axes;
  }
  if (axes == 0) return feet;
  const std::size_t n = grid.len();
  // The axes whose feet also carry the far-field time and reaction.
  std::array<bool, D> with_far{};
  std::size_t far_axes = 0;
  for (std::size_t r = 0; r < D; ++r) {
    with_far[r] = substeps[r] > 0 && far != nullptr && far->along(r) && !node_reaction_.empty();
    if (with_far[r]) ++far_axes;
  }
  // The layout of the feet: per axis that takes them n local coordinates,
  // then per axis with far ends 3n doubles.
  const std::size_t count = (axes + 3 * far_axes) * n;
  const auto point = [&](const double* base) {
    std::size_t slot = 0;
    std::size_t far_slot = 0;
    for (std::size_t r = 0; r < D; ++r) {
      if (substeps[r] == 0) continue;
      feet[r] = base + (slot++) * n;
      if (with_far[r]) feet.far[r] = base + axes * n + (far_slot++) * 3 * n;
    }
  };
  const auto compute = [&](double* base) -> Status {
    std::size_t slot = 0;
    std::size_t far_slot = 0;
    for (std::size_t r = 0; r < D; ++r) {
      if (substeps[r] == 0) continue;
      double* out = base + (slot++) * n;
      double* far_out = with_far[r] ? base + axes * n + (far_slot++) * 3 * n : nullptr;
      QV_ASSIGN_OR_RETURN(const AxisFeet how, axis_feet(grid, r, tau, substeps[r], with_far[r]));
      QV_TRY(detail::for_each_node(n, how.reads, std::span<double>(out, n), [&](std::size_t k) {
        const CharacteristicFoot foot =
            integrated_foot(grid, k, r, tau, substeps[r], far_out != nullptr, how.crossing.get());
        if (far_out != nullptr) {
          far_out[3 * k] = foot.beyond;
          far_out[3 * k + 1] = foot.inside_reaction;
          far_out[3 * k + 2] = foot.reaction;
        }
        return Result<double>(foot.r);
      }));
    }
    return ok_status();
  };
  const bool in_work = work.feet_owner == this &&
                       std::bit_cast<std::uint64_t>(work.feet_tau) == std::bit_cast<std::uint64_t>(tau);
  if (in_work && work.kept_feet && work.kept_feet->values.size() == count) {
    point(work.kept_feet->values.data());
    return feet;
  }
  if (in_work && !work.kept_feet && work.feet.size() == count) {
    point(work.feet.data());
    return feet;
  }
  work.feet_owner = nullptr;
  work.kept_feet.reset();
  if (feet_cache_) {
    const std::uint64_t bytes = bytes_of(count, sizeof(double));
    const std::uint64_t limit =
        kept_table_limit(feet_cache_->memory(), bytes_of(kLoopArrays, bytes_of(n, sizeof(double))), kKeptFeet);
    // Integrated feet cost many drift reads a node: kept from their first
    // use (uses 2).
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const KeptFeet> table,
                        find_or_build_table(*feet_cache_, StepKey{tau}, 2, bytes, limit,
                                            [&]() -> Result<std::shared_ptr<const KeptFeet>> {
                                              auto made = std::make_shared<KeptFeet>();
                                              made->values = TableRows(count);
                                              QV_TRY(compute(made->values.data()));
                                              return std::shared_ptr<const KeptFeet>(std::move(made));
                                            }));
    if (table && table->values.size() == count) {
      work.kept_feet = std::move(table);
      point(work.kept_feet->values.data());
      work.feet_owner = this;
      work.feet_tau = tau;
      return feet;
    }
  }
  work.feet.resize(count);
  QV_TRY(compute(work.feet.data()));
  point(work.feet.data());
  work.feet_owner = this;
  work.feet_tau = tau;
  return feet;
}

// The local coordinate of node k's foot along axis r: x + tau·b, or the
// integrated foot where the axis takes it (feet[r]).
template <std::size_t D>
double ShiftVaryingDrift<D>::foot_local(const GridND<D>& grid, std::size_t k, std::size_t r, double tau,
                                        const Feet& feet) const {
  if (feet[r] != nullptr) return feet[r][k];
  const Grid1D<double>& axis = grid.axes[r];
  return node_drift_[k * D + r] * tau + axis_node_local(axis, (k / grid.stride(r)) % axis.n);
}

namespace {

// The fraction of a cell at which a foot at local coordinate y along `axis`
// lies, and whether it lies in the grid (or the axis is periodic).
std::pair<double, bool> foot_cell(const Grid1D<double>& axis, double y) {
  const double p = y / axis.spacing();
  const bool inside =
      axis.boundary.tag == BoundaryTag::Periodic || (p >= 0.0 && p <= static_cast<double>(axis.n - 1));
  return {p - std::floor(p), inside};
}

}  // namespace

// foot_cell of node k's foot along axis r.
template <std::size_t D>
std::pair<double, bool> ShiftVaryingDrift<D>::foot_fraction(const GridND<D>& grid, std::size_t k, std::size_t r,
                                                            double tau, const Feet& feet) const {
  return foot_cell(grid.axes[r], foot_local(grid, k, r, tau, feet));
}

// Node k's transport row along axis r (index i along it) at its foot's
// local coordinate y: the sample in the shape varying_drift_shape gives,
// narrowed to the two-node rule in the node's zone.
template <std::size_t D>
Result<TransportRow> ShiftVaryingDrift<D>::transport_row(const GridND<D>& grid, std::size_t k, std::size_t r,
                                                        std::size_t i, double y, double tau, const Feet& feet) const {
  const Grid1D<double>& axis = grid.axes[r];
  const std::size_t stride = grid.stride(r);
  const std::size_t line = k - i * stride;
  const auto line_drift = [&](std::size_t j) -> Result<double> { return node_drift_[(line + j * stride) * D + r]; };
  const double b = node_drift_[k * D + r];
  // The drift that moved the foot: the node's, or the mean along an
  // integrated characteristic.
  const double moved_by = feet[r] != nullptr ? (y - axis_node_local(axis, i)) / tau : b;
  // Data entering by the linear policy's line are the continued problem's
  // own: taken, not refused.
  QV_ASSIGN_OR_RETURN(TransportShape shape,
                      varying_drift_shape(axis, i, y, b, moved_by, tau, line_drift, VaryingDriftOptions{}));
  if (foot_cell(axis, y).second && ((drift_zone_[k] >> r) & 1u)) shape.half_width = 1;
  return transport_row_local(axis, y, shape);
}

// The transported value at node k under a drift that varies: each axis's
// transport sample in the shape varying_drift_shape gives, narrowed to the
// two-node rule in the node's zone; two_node gets bit r where the row
// along axis r has two nodes (its spread θ(1 − θ) the quadrature takes
// off its own).
template <std::size_t D>
Result<double> ShiftVaryingDrift<D>::transported_at(const GridND<D>& grid, std::size_t k, double tau,
                                                   const GridFnND<double, D>& src, std::uint8_t& two_node,
                                                   const Feet& feet, const EdgeLines* lines) const {
  two_node = 0;
  const auto row_at = [&](std::size_t r, std::size_t i, double y) -> Result<TransportRow> {
    QV_ASSIGN_OR_RETURN(const TransportRow row, transport_row(src.grid, k, r, i, y, tau, feet));
    if (row.count == 2 && foot_cell(src.grid.axes[r], y).second) two_node = static_cast<std::uint8_t>(two_node | (1u << r));
    return row;
  };
  const auto foot_at = [&](std::size_t r, std::size_t, double) { return foot_local(grid, k, r, tau, feet); };
  if (lines != nullptr) {
    // The reaction along the path of the first axis the node moves along
    // whose line has a far end (FarEdges, edge_lines_nd.hpp): the far-field
    // value beyond that end, the reaction integrated along the path
    // elsewhere (the integrated foot's, or the trapezoidal rule along a
    // foot x + tau·b).
    const Point b = drift_at(k);
    std::size_t reaction_axis = D;
    if (feet.far_edges != nullptr && !node_reaction_.empty())
      for (std::size_t r = 0; r < D && reaction_axis == D; ++r)
        if (b[r] * tau != 0.0 && feet.far_edges->on_far_line(r, k) && (feet[r] == nullptr || feet.far[r] != nullptr))
          reaction_axis = r;
    const auto tap_row_at = [&](std::size_t r, std::size_t i, double y) -> Result<TapRow> {
      QV_ASSIGN_OR_RETURN(const TransportRow row, row_at(r, i, y));
      const Grid1D<double>& axis = src.grid.axes[r];
      if (r != reaction_axis) return tap_row_of(row, axis.n);
      const double ck = node_reaction_[k];
      const double h = axis.spacing();
      const double* path = feet[r] != nullptr ? feet.far[r] + 3 * k : nullptr;
      if (row.line) {
        const bool high = row.node[0] != 0;
        if (const FarEdge* e = feet.far_edges->at(r, high, k)) {
          if (path == nullptr) {
            const PlainFarFoot f = plain_far_foot(*e, row.weight[1], h, tau, ck);
            return far_field_row(*e, axis.n, high, h, f.sigma, f.inside, tau, ck);
          }
          if (path[0] >= 0.0) return far_field_row(*e, axis.n, high, h, path[0], path[1], tau, ck);
        }
      }
      TapRow out = tap_row_of(row, axis.n);
      if (path != nullptr) {
        out.factor = path_factor(path[2], tau, ck);
      } else {
        const std::size_t stride = src.grid.stride(r);
        const std::size_t line = k - i * stride;
        const double cy =
            line_coefficient_at(axis.n, h, y, [&](std::size_t j) { return node_reaction_[line + j * stride]; });
        out.factor = path_factor((tau / 2.0) * (ck + cy), tau, ck);
      }
      return out;
    };
    return detail::transported_on_lines<D>(grid, k, drift_at(k), tau, src, *lines, tap_row_at, foot_at);
  }
  return detail::transported_by<D>(grid, k, drift_at(k), tau, src, row_at, foot_at);
}

// The lattice rule lattice_at_node found last in a range of nodes of a
// pass, for the sigma and spread it was found for (valid: one was found).
template <std::size_t D>
struct ShiftVaryingDrift<D>::LastRule {
  bool valid = false;
  std::array<double, D * D> sigma{};
  std::array<double, D> spread{};
  LatticeDiffusionRule<D> rule;
};

// Q for a drift that varies: every node's convex lattice row
// (lattice_diffusion.hpp) for the covariance 2τ·H⁻¹AH⁻¹ less the transport
// row's spread where it fits, times exp(τ c).
template <std::size_t D>
Status ShiftVaryingDrift<D>::lattice_quadrature_step(const GridND<D>& grid, std::span<const CholeskyFactor<D>> factors,
                                                     double tau, const GridFnND<double, D>& src,
                                                     std::span<double> dst, const std::uint8_t* two_node,
                                                     const Feet& feet, EdgeLines* lines,
                                                     const CarriedEdgeLines* carried) const {
  if (lines != nullptr) {
    // Each edge line's slope over the cells its end node's lattice row may
    // reach: the farthest tap of a line of the trace's variance
    // (lattice_at_node's bound).
    lines->read(grid, src.values.data(), [&](std::size_t d, bool high, std::size_t first) {
      const std::size_t end = first + (high ? (grid.axes[d].n - 1) * grid.stride(d) : 0);
      double trace = 0.0;
      for (std::size_t r = 0; r < D; ++r) {
        const double h = grid.axes[r].spacing();
        trace += 2.0 * tau * (diagonal_of_a(factors[end], r) / (h * h));
      }
      return std::sqrt(2.0 * trace) * 2.03 + 1.0;
    }, carried);
  }
  std::uint64_t taps = 1;
  for (std::size_t d = 0; d < D; ++d) taps *= LineTaps::kMax;
  taps += LineTaps::kMax * LatticeDiffusionRule<D>::kTerms;
  return detail::for_each_node<LastRule>(src.values.size(), taps, dst, [&](std::size_t k, LastRule& last) {
    return lattice_at_node(grid, factors[k], k, tau, src, two_node[k], feet, lines, last);
  });
}

// The covariance S = 2τ·H⁻¹AH⁻¹ (cells², column by column) of node k's
// diffusion step, and per axis the spread c_d = min(θ_d(1 − θ_d), S_dd) of
// its transport row where that row has two nodes (θ_d the foot's fraction of
// a cell; 0 along the others).
template <std::size_t D>
typename ShiftVaryingDrift<D>::StepCovariance ShiftVaryingDrift<D>::step_covariance(const GridND<D>& grid,
                                                                                   const CholeskyFactor<D>& L,
                                                                                   std::size_t k, double tau,
                                                                                   std::uint8_t two_node,
                                                                                   const Feet& feet) const {
  std::array<double, D> h{};
  for (std::size_t d = 0; d < D; ++d) h[d] = grid.axes[d].spacing();
  StepCovariance out;
  for (std::size_t c = 0; c < D; ++c)
    for (std::size_t r = 0; r < D; ++r) {
      double a = 0.0;
      for (std::size_t m = 0; m <= std::min(r, c); ++m) a += L.at(r, m) * L.at(c, m);
      out.sigma[c * D + r] = 2.0 * tau * (a / (h[r] * h[c]));
    }
  for (std::size_t d = 0; d < D; ++d) {
    if (!((two_node >> d) & 1u)) continue;
    const double theta = foot_fraction(grid, k, d, tau, feet).first;
    out.spread[d] = std::min(theta * (1.0 - theta), out.sigma[d * D + d]);
  }
  return out;
}

namespace {

// S less κ·diag(c) (S, c as step_covariance gives them): κ = 1 when S is
// diagonal, else the largest κ in [0, 1] (to 2^-40) with S − κ·diag(c) ⪰
// 10⁻³·S.  The covariance of a grid without a linear axis.
template <std::size_t D>
std::array<double, D * D> less_spread(const std::array<double, D * D>& sigma, const std::array<double, D>& comp) {
  bool diagonal = true;
  for (std::size_t c = 0; c < D; ++c)
    for (std::size_t r = 0; r < D; ++r) diagonal = diagonal && (r == c || sigma[c * D + r] == 0.0);
  bool any = false;
  for (std::size_t d = 0; d < D; ++d) any = any || comp[d] > 0.0;
  if (!any) return sigma;
  // Less kappa·diag(comp), tested with a thousandth of the covariance less
  // as well: off the axes a covariance close to singular decomposes along
  // long lattice vectors (without end when singular), so what is kept
  // stays that far from singular.  The test is exact (minors >= 0 as
  // computed): with a tolerance, rounding would let singular ones through,
  // and a tensor of condition number 1e12 would be refused as a step beyond
  // the representable grid range.
  const auto less = [&](double kappa, double margin) {
    std::array<double, D * D> s = sigma;
    for (double& v : s) v = (1.0 - margin) * v;
    for (std::size_t d = 0; d < D; ++d) s[d * D + d] -= kappa * comp[d];
    return s;
  };
  if (diagonal) return less(1.0, 0.0);
  constexpr double kMargin = 1e-3;
  double kappa = 1.0;
  if (!positive_semidefinite<D>(less(1.0, kMargin))) {
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 40; ++it) {
      const double mid = 0.5 * (lo + hi);
      (positive_semidefinite<D>(less(mid, kMargin)) ? lo : hi) = mid;
    }
    kappa = lo;
  }
  return less(kappa, 0.0);
}

}  // namespace

// Node k's lattice row, applied to src.  The two-node rows' spread c comes
// off the step's covariance S so that the step's second moment stays exact.
// Without a linear axis it comes off S before the decomposition
// (less_spread).  On a grid with a linear axis it comes off the axis lines of
// S's own decomposition, at most each axis's weight there
// (lattice_diffusion_rule's axis_less): the lattice directions, their shares
// and the mixed lines stay those of 2τA at every node, and the lines never
// follow the long vectors of a covariance brought close to singular.  Taken
// off S first, the spread moves weight between the axis lines and the mixed
// directions wherever a row has two nodes, and beside an edge where data
// enter that grows the step: the node next to the edge has a two-node row
// (its foot lies in the last cell), and with a coupled A on cells far from
// square, b = (1, 1e-6 sin 2 pi y), A = 0.1 [[1, 0.5], [0.5, 1]] on 33 x 9
// nodes at 0.4 cells a step, the mixed direction (2, 1) takes 8.7 % there
// in place of 7.7 % and its line, which reads the entering line beyond the
// edge, shortens; the one-step matrix grows at 1.5 per unit time (between
// 0.3 and 0.6 cells a step, while the far-field problem decays), by a mode on
// the inflow strip fed by that node's rows alone (the same decomposition on
// one row's node gives the whole band).  Taken off the axis lines, its
// spectral radius is 1 from 0.05 to 3 cells a step (17 to 65 x 9, 33 x 17,
// 33^2 nodes, coupling -0.9 to 0.9, and 17 x 5 x 5 nodes in 3-D).
template <std::size_t D>
Result<double> ShiftVaryingDrift<D>::lattice_at_node(const GridND<D>& grid, const CholeskyFactor<D>& factor,
                                                    std::size_t k, double tau, const GridFnND<double, D>& src,
                                                    std::uint8_t two_node, const Feet& feet,
                                                    const EdgeLines* lines, LastRule& last) const {
  const StepCovariance cov = step_covariance(grid, factor, k, tau, two_node, feet);
  const bool linear =
      std::ranges::any_of(grid.axes, [](const auto& axis) { return axis.boundary.tag == BoundaryTag::Linear; });
  const std::array<double, D * D> sigma = linear ? cov.sigma : less_spread<D>(cov.sigma, cov.spread);
  double trace = 0.0;
  for (std::size_t d = 0; d < D; ++d) trace += sigma[d * D + d];
  // The farthest tap of a line of variance v lies within sqrt(2v)·2.03 + 1
  // steps; every line's variance is at most the trace.
  const double steps = std::sqrt(2.0 * trace) * 2.03 + 1.0;
  if (!(steps < kMaxStepCells)) return Err(unrepresentable_step(steps));
  // The rule is a function of sigma and the spread alone: the one the pass
  // found last is read again where the next node's are the same bit for bit
  // (a diffusion alike over a region), not decomposed afresh.
  const std::array<double, D> spread = linear ? cov.spread : std::array<double, D>{};
  if (!(last.valid && std::memcmp(last.sigma.data(), sigma.data(), sizeof(sigma)) == 0 &&
        std::memcmp(last.spread.data(), spread.data(), sizeof(spread)) == 0)) {
    last.rule = lattice_diffusion_rule<D>(sigma, spread);
    last.sigma = sigma;
    last.spread = spread;
    last.valid = true;
  }
  const LatticeDiffusionRule<D>& rule = last.rule;
  for (std::size_t j = 0; j < rule.count; ++j) {
    double longest = 0.0;
    for (std::size_t d = 0; d < D; ++d)
      longest = std::max(longest, std::fabs(static_cast<double>(rule.direction[j][d])));
    if (!(steps * longest < kMaxStepCells)) return Err(unrepresentable_step(steps * longest));
  }
  const double c = node_reaction_.empty() ? 0.0 : node_reaction_[k];
  const std::uint8_t inflow = inflow_ends_.empty() ? 0 : inflow_ends_[k];
  if (lines != nullptr)
    return std::exp(c * tau) *
           lattice_value_on_lines<D>(rule, k, src, inflow, line_read_parts(grid, k, tau, inflow), *lines);
  return std::exp(c * tau) * lattice_value<D>(rule, k, src, inflow, line_read_parts(grid, k, tau, inflow));
}

// Per axis d and end, the part of node k's axis line read on the policy's
// line beyond that end (axis_line_at_linear_ends): min(1, δ/kLineReadCells)
// where data enter there (inflow bits as inflow_ends_), δ = |b|·τ/h for the
// drift b along d at the end node of k's line; 0 elsewhere.
template <std::size_t D>
std::array<double, 2 * D> ShiftVaryingDrift<D>::line_read_parts(const GridND<D>& grid, std::size_t k, double tau,
                                                                 std::uint8_t inflow) const {
  std::array<double, 2 * D> parts{};
  if (inflow == 0) return parts;
  for (std::size_t d = 0; d < D; ++d) {
    const Grid1D<double>& axis = grid.axes[d];
    const std::size_t stride = grid.stride(d);
    const std::size_t first = k - ((k / stride) % axis.n) * stride;
    const std::array<std::size_t, 2> ends = {first, first + (axis.n - 1) * stride};
    for (std::size_t side = 0; side < 2; ++side) {
      if (!((inflow >> (2 * d + side)) & 1u)) continue;
      const double cells = std::fabs(node_drift_[ends[side] * D + d]) * tau / axis.spacing();
      parts[2 * d + side] = std::min(1.0, cells / kLineReadCells);
    }
  }
  return parts;
}

template class ShiftVaryingDrift<2>;
template class ShiftVaryingDrift<3>;

}  // namespace quorvane
