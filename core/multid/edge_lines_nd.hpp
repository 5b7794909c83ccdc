// The state's lines beyond the edges of a tensor grid under the linear
// boundary policy, as one pass of a step reads them (D = 2 and 3).
//
// Beyond an edge the linear policy continues the data by their line: along
// axis d, d cells beyond the end of a line of nodes, the end node's value U
// plus d times the line's outward slope P per cell (end_line.hpp).  Where a
// point lies beyond the edges of several axes at once the policy's tensor
// product holds: U + Σ_d δ_d P_d + Σ_{d<e} δ_d δ_e P_de + …, P_de the slope
// along e of the slopes P_d of the lines beside it (a corner's cross slope).
// EdgeLines reads every slope once for a pass, from that pass's source:
//   - the slope of each edge line by read_end_slope over the cells the
//     pass reads beyond that end of it (`span`): from differences, so equal
//     values give exactly 0, and over the cells the data there are one line
//     to rounding, so that the rounding of single values reaches P divided
//     by the span rather than multiplied by the distance the pass reads out;
//   - a cross slope by read_end_slope along the last of its axes, of the
//     slopes of its other axes, over the widest span read along that axis;
//   - where the run carries an edge line (CarriedEdgeLines: where data
//     enter, the slope a step leaves by the far-field problem's map over it,
//     carry_entering_lines in anisotropic_shift_nd.hpp), that slope in the
//     part the run keeps, the rest read as above: a slope read once is
//     never read again off the values a step set beside it, whose one-sided
//     read errs by h²u'''/3 each step where the entering data curve (beside
//     b = 0.5 + 0.2 cos 2πx, 65 nodes, t = 100: 0.32 of the answer in 1,000
//     steps, 5.3e-8 carried).
// The steps then read every tap beyond an edge from these tables (row
// contraction or point value below), so that a pass reads one line per edge
// line, a loop of calls and a run of steps read the same lines, and a
// constant's lines are flat: its taps beyond the edges are the constant.
//
// EdgeRow is one axis's part of a tensor sample in the form the tables are
// read in: weights on nodes of the axis and a weight on the slope of the
// line at one end (a tap δ cells beyond that end is the end node's weight
// plus δ on the slope).  contract_edge_rows contracts one row per axis, axis
// 0 innermost, an anchored row as its anchor's value plus the weighted
// differences of the others from it (equal values give that value).
//
// FarEdges holds, per edge line where data enter and the reaction varies
// along the line at its end (its three end nodes differ), the coefficients
// of the far-field problem there: beyond such an end the state is the line
// of the end's value U and outward slope P that the equation and its
// derivative carry, d/ds (U, P) = [[c, b], [c', b' + c]] (U, P)
// (characteristic.hpp, far_field_map), rather than the line read at the
// foot times the reaction at the node.  A foot that spent the time σ beyond
// such an end takes far_field_row: e^{∫c within the grid}·(m00·U + m01·P),
// divided by the node's own e^{τc}, which the quadrature then applies.  So
// that the values the step sets inside the grid carry the reaction as the
// far-field value does (their differences at the end are the line's slope
// the next step reads: a reaction taken at the node inside, integrated along
// the path at the end, would feed the slope a difference of order τ² a step
// that the line then carries out, an error of order τ/h), every foot on such
// a line takes the reaction integrated along its path as well
// (e^{∫c − τc}, path_factor).  A reaction equal at the end's three nodes
// leaves the line read at the foot and the reaction at the node.
//
// Header-only; the tables live in a caller's buffer kept across steps
// (read() allocates only when the grid grows), nothing locks or fails.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/characteristic.hpp"
#include "foundation/end_line.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/merged_taps.hpp"

namespace quorvane {

// One axis's row of a sample on a grid whose axes follow the linear policy:
// value = Σ weight[k]·v(node[k]) (anchored: v(node[anchor]) + Σ_{k≠anchor}
// weight[k]·(v(node[k]) − v(node[anchor]))), plus slope times the outward
// slope of the line at the low (high = false) or high end, all times factor.
template <std::size_t Max>
struct BasicEdgeRow {
  static constexpr std::size_t kMax = Max;
  std::size_t count = 0;
  std::array<std::size_t, kMax> node;
  std::array<double, kMax> weight;
  bool anchored = false;
  std::uint8_t anchor = 0;
  double slope = 0.0;
  bool high = false;
  // The row's value times factor (after the anchored sum).
  double factor = 1.0;

  // Adds w to the weight of node j (a new node at the end of the row).
  void add(std::size_t j, double w) { merge_or_append(node, weight, count, j, w); }
  // Adds a tap of weight w at signed index j of an axis of n nodes: a node,
  // or beyond an end its line (w on the end node, w times the distance on
  // the slope).
  void add_tap(std::int64_t j, double w, std::size_t n) {
    const auto last = static_cast<std::int64_t>(n - 1);
    if (j < 0) {
      add(0, w);
      slope += w * static_cast<double>(-j);
      high = false;
    } else if (j > last) {
      add(n - 1, w);
      slope += w * static_cast<double>(j - last);
      high = true;
    } else {
      add(static_cast<std::size_t>(j), w);
    }
  }
  // The line of the end `high`, delta cells beyond it, with weight w on its
  // value and w·delta on its slope.
  static BasicEdgeRow line(std::size_t n, bool high, double w_value, double w_slope) {
    BasicEdgeRow r;
    r.count = 1;
    r.node[0] = high ? n - 1 : 0;
    r.weight[0] = w_value;
    r.slope = w_slope;
    r.high = high;
    return r;
  }
};
// A row of a transport or quadrature sample (at most ten nodes), and of a
// lattice line (at most four readings of nine taps, lattice_diffusion.hpp).
using TapRow = BasicEdgeRow<10>;
using EdgeRow = BasicEdgeRow<40>;

// The outward slopes per cell of the edge lines where data enter that a run
// of steps carries (see the top of this file): per axis d and end (2d + 1
// the high end) one slope per edge line, in EdgeLines's line order, and the
// part `keep` of it the next pass takes, the rest read from that pass's
// source (keep 0: read whole).
struct CarriedEdgeLines {
  static constexpr std::size_t kEnds = 6;
  std::array<std::vector<double>, kEnds> slope{};
  std::array<std::vector<double>, kEnds> keep{};
  // The kernel whose step set them and the values they are the lines of.
  const void* owner = nullptr;
  const double* values = nullptr;

  double kept(std::size_t end, std::size_t line) const { return line < keep[end].size() ? keep[end][line] : 0.0; }
  // Nothing kept: the next pass reads every line.
  void clear() {
    for (auto& k : keep) k.clear();
  }
};

// The slope tables of one pass (see the top of this file), for D <= 3 axes,
// all following the linear policy.
class EdgeLines {
 public:
  static constexpr std::size_t kMaxDims = 3;

  // Reads the tables of the values v (x fastest) on grid: span(d, high,
  // first) -> double the cells the pass reads beyond the end `high` of the
  // line along axis d whose node at index 0 along d is `first` (flat).
  // An edge line `carried` keeps takes its slope in the part kept, the
  // rest read.
  template <std::size_t D, class Span>
  void read(const GridND<D>& grid, const double* v, const Span& span, const CarriedEdgeLines* carried = nullptr) {
    static_assert(D >= 1 && D <= kMaxDims);
    dims_ = D;
    for (std::size_t d = 0; d < D; ++d) {
      n_[d] = grid.axes[d].n;
      stride_[d] = grid.stride(d);
    }
    // Table sizes and rest strides: a mask's table runs over the other
    // axes' indices, the lowest fastest.
    std::size_t total = 0;
    for (unsigned mask = 1; mask < (1u << D); ++mask) {
      std::size_t size = 1;
      for (std::size_t d = 0; d < D; ++d) {
        rest_stride_[mask][d] = 0;
        if (mask & (1u << d)) continue;
        rest_stride_[mask][d] = size;
        size *= n_[d];
      }
      for (unsigned sides = 0; sides < (1u << D); ++sides) {
        if ((sides & ~mask) != 0) continue;
        offset_[mask][sides] = total;
        total += size;
      }
    }
    if (table_.size() < total) table_.resize(total);
    widest_.fill(0.0);
    // One axis: each edge line's slope over its own span.
    for (std::size_t d = 0; d < D; ++d) {
      const unsigned mask = 1u << d;
      const std::size_t n = n_[d];
      const std::size_t s = stride_[d];
      const std::size_t lines = grid.len() / n;
      for (unsigned side = 0; side < 2; ++side) {
        double* out = table_.data() + offset_[mask][side ? mask : 0];
        for (std::size_t l = 0; l < lines; ++l) {
          // Line l of the others' indices, the lowest fastest: its first node.
          const std::size_t first = (l / s) * (s * n) + l % s;
          const double cells = span(d, side != 0, first);
          widest_[2 * d + side] = std::fmax(widest_[2 * d + side], cells);
          const double keep = carried != nullptr ? carried->kept(2 * d + side, l) : 0.0;
          if (keep == 1.0) {
            out[l] = carried->slope[2 * d + side][l];
            continue;
          }
          const double* at0 = v + first + (side ? (n - 1) * s : 0);
          const std::ptrdiff_t step = side ? -static_cast<std::ptrdiff_t>(s) : static_cast<std::ptrdiff_t>(s);
          out[l] = read_end_slope([at0, step](std::size_t j) { return at0[static_cast<std::ptrdiff_t>(j) * step]; },
                                  n, cells);
          if (keep > 0.0) out[l] = keep * carried->slope[2 * d + side][l] + (1.0 - keep) * out[l];
        }
      }
    }
    // Several axes: along the last of them, the table of the others.
    for (unsigned mask = 1; mask < (1u << D); ++mask) {
      if (std::popcount(mask) < 2) continue;
      const std::size_t m = std::bit_width(mask) - 1;
      const unsigned lower = mask & ~(1u << m);
      const std::size_t size = rest_size(mask);
      for (unsigned sides = 0; sides < (1u << D); ++sides) {
        if ((sides & ~mask) != 0) continue;
        const bool high = (sides >> m) & 1u;
        const double* from = table_.data() + offset_[lower][sides & lower];
        double* out = table_.data() + offset_[mask][sides];
        const std::size_t n = n_[m];
        const std::size_t step = rest_stride_[lower][m];
        for (std::size_t r = 0; r < size; ++r) {
          // The lower mask's rest index of rest index r, with axis m at 0.
          std::size_t base = 0;
          std::size_t rest = r;
          for (std::size_t d = 0; d < D; ++d) {
            if (mask & (1u << d)) continue;
            const std::size_t i = rest % n_[d];
            rest /= n_[d];
            base += i * rest_stride_[lower][d];
          }
          const double* at0 = from + base + (high ? (n - 1) * step : 0);
          const std::ptrdiff_t st = high ? -static_cast<std::ptrdiff_t>(step) : static_cast<std::ptrdiff_t>(step);
          out[r] = read_end_slope([at0, st](std::size_t j) { return at0[static_cast<std::ptrdiff_t>(j) * st]; }, n,
                                  widest_[2 * m + (high ? 1 : 0)]);
        }
      }
    }
  }

  // The slope of mask's axes at the ends `sides` (bit d: the high end of
  // axis d), at the node of per-axis indices idx (the mask's axes' indices
  // not read).
  template <class Index>
  double slope(unsigned mask, unsigned sides, const Index& idx) const {
    std::size_t r = 0;
    for (std::size_t d = 0; d < dims_; ++d) r += static_cast<std::size_t>(idx[d]) * rest_stride_[mask][d];
    return table_[offset_[mask][sides] + r];
  }

  // The value of the policy's continuation at signed per-axis indices idx
  // less ref: (v at the node nearest within the grid − ref) plus, for every
  // set T of the axes idx lies beyond, the product of its distances times
  // T's slope there, the sets taken in increasing order.
  template <std::size_t D>
  double offset_value(const double* v, const std::array<std::int64_t, D>& idx, double ref) const {
    std::array<std::size_t, D> base{};
    std::array<double, D> dist{};
    unsigned beyond = 0;
    unsigned sides = 0;
    std::size_t flat = 0;
    for (std::size_t d = 0; d < D; ++d) {
      const auto last = static_cast<std::int64_t>(n_[d] - 1);
      if (idx[d] < 0) {
        beyond |= 1u << d;
        dist[d] = static_cast<double>(-idx[d]);
        base[d] = 0;
      } else if (idx[d] > last) {
        beyond |= 1u << d;
        sides |= 1u << d;
        dist[d] = static_cast<double>(idx[d] - last);
        base[d] = n_[d] - 1;
      } else {
        base[d] = static_cast<std::size_t>(idx[d]);
      }
      flat += base[d] * stride_[d];
    }
    double value = v[flat] - ref;
    for (unsigned t = 1; t <= beyond; ++t) {
      if ((t & ~beyond) != 0) continue;
      double w = 1.0;
      for (std::size_t d = 0; d < D; ++d)
        if (t & (1u << d)) w *= dist[d];
      value = value + w * slope(t, sides & t, base);
    }
    return value;
  }

 private:
  std::size_t rest_size(unsigned mask) const {
    std::size_t size = 1;
    for (std::size_t d = 0; d < dims_; ++d)
      if (!(mask & (1u << d))) size *= n_[d];
    return size;
  }

  std::size_t dims_ = 0;
  std::array<std::size_t, kMaxDims> n_{};
  std::array<std::size_t, kMaxDims> stride_{};
  std::array<std::array<std::size_t, kMaxDims>, 1u << kMaxDims> rest_stride_{};
  std::array<std::array<std::size_t, 1u << kMaxDims>, 1u << kMaxDims> offset_{};
  std::array<double, 2 * kMaxDims> widest_{};
  std::vector<double> table_;
};

namespace edge_detail {

// The contraction of contract_edge_rows over axes d and below, the axes
// above at idx (`flat`: their part of the node's flat index);
// mask/sides: the axes read as slopes so far.  The axis is a template
// argument so that the whole product unrolls into one function.
template <std::size_t D, std::size_t d, class Row, class Leaf>
[[gnu::always_inline]] inline double contract_from(const std::array<const Row*, D>& rows, std::array<std::size_t, D>& idx, std::size_t flat,
                     unsigned mask, unsigned sides, const Leaf& leaf, const std::array<std::size_t, D>& n,
                     const std::array<std::size_t, D>& stride) {
  const Row& row = *rows[d];
  const auto sub = [&](std::size_t i, unsigned m, unsigned s) {
    idx[d] = i;
    const std::size_t at = flat + i * stride[d];
    if constexpr (d == 0) {
      return leaf(idx, at, m, s);
    } else {
      return contract_from<D, d - 1, Row>(rows, idx, at, m, s, leaf, n, stride);
    }
  };
  double acc;
  if (row.count == 0) {
    acc = 0.0;
  } else if (row.anchored) {
    const double a = sub(row.node[row.anchor], mask, sides);
    double diff = 0.0;
    for (std::size_t k = 0; k < row.count; ++k)
      if (k != row.anchor) diff = diff + row.weight[k] * (sub(row.node[k], mask, sides) - a);
    acc = a + diff;
  } else {
    acc = row.weight[0] * sub(row.node[0], mask, sides);
    for (std::size_t k = 1; k < row.count; ++k) acc = acc + row.weight[k] * sub(row.node[k], mask, sides);
  }
  if (row.slope != 0.0) {
    const unsigned bit = 1u << d;
    acc = acc + row.slope * sub(row.high ? n[d] - 1 : 0, mask | bit, row.high ? sides | bit : sides);
  }
  if (row.factor != 1.0) acc = row.factor * acc;
  return acc;
}

}  // namespace edge_detail

// Σ over the tensor product of one row per axis (axis 0 innermost, the last
// outermost), each row contracted as EdgeRow says, a slope read from
// `lines`: leaf values v[node] − ref (ref 0: the values themselves).
template <std::size_t D, class Row>
double contract_edge_rows(const std::array<const Row*, D>& rows, const GridND<D>& grid, const double* v,
                          const EdgeLines& lines, double ref = 0.0) {
  std::array<std::size_t, D> n{};
  std::array<std::size_t, D> stride{};
  for (std::size_t d = 0; d < D; ++d) {
    n[d] = grid.axes[d].n;
    stride[d] = grid.stride(d);
  }
  std::array<std::size_t, D> idx{};
  const auto leaf = [&](const std::array<std::size_t, D>& at, std::size_t flat, unsigned mask, unsigned sides) {
    if (mask == 0) return v[flat] - ref;
    return lines.slope(mask, sides, at);
  };
  return edge_detail::contract_from<D, D - 1, Row>(rows, idx, 0u, 0u, 0u, leaf, n, stride);
}

// The far-field problem's coefficients at one end of a line of nodes, in
// the outward coordinate (see the top of this file): the drift b and its
// slope g, the reaction c and its slope c_slope (per unit length, the
// policy's one-sided slopes of the three end nodes).  enters: data enter
// there (b > 0); far: and the reaction varies there (its three end nodes
// differ), so that a foot beyond takes the far-field value.
struct FarEdge {
  double b = 0.0;
  double g = 0.0;
  // |b_0 − 2b_1 + b_2|/h: how much faster the drift stretches the first
  // cell than the second (per unit time).
  double bend = 0.0;
  double c = 0.0;
  double c_slope = 0.0;
  bool enters = false;
  bool far = false;
};

// The ends of the edge lines of a grid where data enter, and among them
// those where a foot beyond takes the far-field value (D <= 3 axes).
class FarEdges {
 public:
  // Reads drift(k, d) and reaction(k) at the three end nodes of every edge
  // line of grid.
  template <std::size_t D, class Drift, class Reaction>
  void tabulate(const GridND<D>& grid, const Drift& drift, const Reaction& reaction) {
    any_ = false;
    entering_ = false;
    dims_ = D;
    for (std::size_t d = 0; d < D; ++d) {
      const std::size_t n = grid.axes[d].n;
      const std::size_t s = grid.stride(d);
      const std::size_t lines = grid.len() / n;
      const double h = grid.axes[d].spacing();
      stride_[d] = s;
      n_[d] = n;
      lines_[d] = lines;
      ends_[d].assign(2 * lines, FarEdge{});
      for (std::size_t side = 0; side < 2; ++side)
        for (std::size_t l = 0; l < lines; ++l) {
          const std::size_t first = (l / s) * (s * n) + l % s;
          const auto at = [&](std::size_t j) { return first + (side ? n - 1 - j : j) * s; };
          const double sign = side ? 1.0 : -1.0;
          const double b0 = sign * drift(at(0), d);
          if (!(b0 > 0.0)) continue;
          const double c0 = reaction(at(0));
          const double c1 = reaction(at(1));
          const double c2 = reaction(at(2));
          FarEdge& e = ends_[d][side * lines + l];
          e.enters = true;
          e.far = !(c0 == c1 && c1 == c2);
          e.b = b0;
          const double b1 = sign * drift(at(1), d);
          const double b2 = sign * drift(at(2), d);
          e.g = end_slope(b0, b1, b2) / h;
          e.bend = std::fabs((b0 - b1) - (b1 - b2)) / h;
          e.c = c0;
          e.c_slope = end_slope(c0, c1, c2) / h;
          any_ = any_ || e.far;
          entering_ = true;
        }
    }
  }

  // Whether some end takes the far-field value.
  bool any() const { return any_; }
  // Whether data enter at some end.
  bool entering() const { return entering_; }
  std::size_t dims() const { return dims_; }
  // Whether some line along axis d has a far end.
  bool along(std::size_t d) const {
    return any_ && std::ranges::any_of(ends_[d], [](const FarEdge& e) { return e.far; });
  }

  // Whether the line along axis d through node k has a far end.
  bool on_far_line(std::size_t d, std::size_t k) const {
    return at(d, false, k) != nullptr || at(d, true, k) != nullptr;
  }

  // The far end `high` of the line along axis d through node k, or null.
  const FarEdge* at(std::size_t d, bool high, std::size_t k) const {
    if (!any_ || ends_[d].empty()) return nullptr;
    const FarEdge& e = end(d, high, line_of(d, k));
    return e.far ? &e : nullptr;
  }

  // The lines along axis d, their first nodes in EdgeLines's order, and the
  // end `high` of line l.
  std::size_t lines(std::size_t d) const { return lines_[d]; }
  std::size_t first_node(std::size_t d, std::size_t l) const {
    const std::size_t s = stride_[d];
    return (l / s) * (s * n_[d]) + l % s;
  }
  const FarEdge& end(std::size_t d, bool high, std::size_t l) const { return ends_[d][(high ? lines_[d] : 0) + l]; }

  // The rate at which a step's entering lines grow away from what the
  // diffusion and the lines beside them make of them, the largest over the
  // ends where data enter (0 where none do): at an end of outward drift
  // slope g (its line grows as e^{gτ} over a step, before the step's
  // diffusion and its moves along the edge act on it),
  //   min(g⁺, 2A_nn/h_n², bend) + min(max |g − g'|, Σ_t (2A_tt/h_t² + |b_t|/h_t)),
  // the first the growth that the diffusion across the edge ties to the
  // data beside the line (as fast as it spreads across a cell, on the
  // curvature the drift's bend gives the entering data), the second the
  // growth apart of the lines beside it (g' of the neighbouring lines along
  // each other axis t, 0 where data leave there) that the diffusion and the
  // drift along the edge mix (as fast as they cross a cell).  a_dd(k, d):
  // A(d, d) at node k; drift(k, d).  NaN where a coefficient is.
  template <std::size_t D, class DiffusionAt, class DriftAt>
  double entering_growth_rate(const GridND<D>& grid, const DiffusionAt& a_dd, const DriftAt& drift) const {
    double rate = 0.0;
    const auto larger = [](double r, double v) { return v > r || std::isnan(v) ? v : r; };
    for (std::size_t d = 0; d < D; ++d) {
      const double h = grid.axes[d].spacing();
      for (std::size_t side = 0; side < 2; ++side) {
        const bool high = side != 0;
        for (std::size_t l = 0; l < lines_[d]; ++l) {
          const FarEdge& e = end(d, high, l);
          if (!e.enters) continue;
          const std::size_t k = first_node(d, l) + (high ? (n_[d] - 1) * stride_[d] : 0);
          const double grows = e.g > 0.0 ? e.g : 0.0;
          const double across = std::fmin(grows, std::fmin(2.0 * a_dd(k, d) / (h * h), e.bend));
          double apart = 0.0;
          double mixing = 0.0;
          std::size_t rest = k;
          for (std::size_t t = 0; t < D; ++t) {
            const std::size_t i = rest % grid.axes[t].n;
            rest /= grid.axes[t].n;
            if (t == d) continue;
            const double ht = grid.axes[t].spacing();
            mixing = mixing + (2.0 * a_dd(k, t) / (ht * ht) + std::fabs(drift(k, t)) / ht);
            const std::size_t st = grid.stride(t);
            for (int dir = -1; dir <= 1; dir += 2) {
              if ((dir < 0 && i == 0) || (dir > 0 && i + 1 == grid.axes[t].n)) continue;
              const std::size_t nb = dir < 0 ? k - st : k + st;
              const FarEdge& o = end(d, high, line_of(d, nb));
              apart = larger(apart, std::fabs(e.g - (o.enters ? o.g : 0.0)));
            }
          }
          rate = larger(rate, across + std::fmin(apart, mixing));
        }
      }
    }
    return rate;
  }

 private:
  std::size_t line_of(std::size_t d, std::size_t k) const {
    const std::size_t s = stride_[d];
    return k % s + (k / (s * n_[d])) * s;
  }

  bool any_ = false;
  bool entering_ = false;
  std::size_t dims_ = 0;
  std::array<std::size_t, EdgeLines::kMaxDims> stride_{};
  std::array<std::size_t, EdgeLines::kMaxDims> n_{};
  std::array<std::size_t, EdgeLines::kMaxDims> lines_{};
  std::array<std::vector<FarEdge>, EdgeLines::kMaxDims> ends_{};
};

// The far-field problem's map e^{sM} at end e over the time s.
inline FarFieldMap edge_far_field_map(const FarEdge& e, double s) { return far_field_map(e.b, e.g, e.c, e.c_slope, s); }

// The row of a foot beyond the far end `high` of an axis of n nodes and
// spacing h: the far-field value of a foot that spent the time sigma beyond
// it, the reaction integrated within the grid `inside`, divided by the
// node's own factor e^{tau·ck} (the quadrature applies it).
inline TapRow far_field_row(const FarEdge& e, std::size_t n, bool high, double h, double sigma, double inside,
                            double tau, double ck) {
  const FarFieldMap m = edge_far_field_map(e, sigma);
  const double f = std::exp(inside - tau * ck);
  return TapRow::line(n, high, f * m.m00, f * (m.m01 / h));
}

// The factor of a foot on a line with a far end whose path integrates the
// reaction to `integral`: e^{integral − tau·ck} (the quadrature applies the
// node's own e^{tau·ck}).
inline double path_factor(double integral, double tau, double ck) { return std::exp(integral - tau * ck); }

// The reaction of a line of n nodes (spacing h, node values c(j)) at local
// coordinate y: the Catmull-Rom cubic of its node values within their span,
// their lines beyond (continued_catmull_rom), as the drift is read.
template <class ValueAt>
double line_coefficient_at(std::size_t n, double h, double y, const ValueAt& c) {
  const EndLines lines = end_lines(h, h * static_cast<double>(n - 1), c(0), c(1), c(2), c(n - 1), c(n - 2), c(n - 3));
  return continued_catmull_rom(n, h, lines, y, c);
}

// The time a foot delta cells beyond far end e spent beyond it on the flow
// of the drift's line there (within the step's tau; all of it where the
// foot lies at or beyond the line's rest point), and the reaction
// integrated within the grid by the trapezoidal rule from the node's ck to
// the end's: the far field of a foot x + tau·b.
struct PlainFarFoot {
  double sigma;
  double inside;
};
inline PlainFarFoot plain_far_foot(const FarEdge& e, double delta, double h, double tau, double ck) {
  const double s = time_beyond_end(e.b, e.g, delta * h);
  const double sigma = s < 0.0 ? tau : std::fmin(s, tau);
  return {sigma, ((tau - sigma) / 2.0) * (ck + e.c)};
}

}  // namespace quorvane
