// The diffusion samples of the shift step (shift1d.hpp) under the linear
// boundary policy: the grid's septic Hermite interpolant and the convex
// pair, with the nodes beyond an end on the line the step reads there.
//
// Beyond an end the linear policy continues the state by its line, U + d·P
// (U the end node's value, d the cells beyond it, P the outward slope per
// cell that the step reads off its source: EndSlopes, end_line.hpp), the
// line the step's drift sample reads too.  A sample is formed as a node's
// value plus weighted differences, so that equal values give that value
// exactly and the line of equal end values is read as flat:
//
//   - septic: on cell i (nodes i, i + 1 at fraction t),
//       v_i + [b_f1·(v_{i+1} − v_i) + Σ b_dk·D_k(i) + Σ b'_dk·D_k(i + 1)],
//     the basis of hermite.hpp (b_f0 + b_f1 = 1) and the derivative rows of
//     fd_stencils.hpp applied to the differences from their centre node,
//     D_k(j) = Σ c_m (v_{j+m} − v_j) / divisor (the same rows in exact
//     arithmetic, since Σ c_m = 0);
//   - a cell whose window (nodes i − 4 … i + 5) lies wholly on the line
//     (at or beyond the end node) takes the line's value U + d·P directly:
//     the degree-7 Hermite of a line is that line;
//   - a window across the end reads its ghost nodes on the line;
//   - the convex pair (sample_pair.hpp) as its node's value plus its
//     weights times the differences from it.
// Under the other policies the shift step samples the grid's interpolant
// itself (sample.hpp, septic_rows.hpp); these rules serve the linear policy
// of the shift step only, so every other class keeps its bits.
//
// ShiftLine samples node by node; ShiftLineRows prepares the derivative
// rows of a step's source once (three buffers of n from the caller's pool
// and eight ghost nodes) and gives the same bits.  Header-only, double
// precision; nothing locks; only the positions' check (step_range.hpp) and
// the pool's polled buffers fail.  Needs n >= 4.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/end_line.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/hermite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/sample_pair.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

namespace shift_line_detail {

// A derivative row of fd_stencils.hpp applied to the differences of its
// window from the centre node: w points at the centre, the coefficients
// from the most negative offset up, divided once.
template <auto Row>
double difference_row(const double* w) {
  constexpr std::size_t kLen = Row.c.size();
  constexpr std::ptrdiff_t kHalf = static_cast<std::ptrdiff_t>(kLen / 2);
  const double centre = w[0];
  double acc = Row.c[0] * (w[-kHalf] - centre);
  for (std::size_t k = 1; k < kLen; ++k) {
    const double c = Row.c[k];
    if (c == 0.0) continue;
    acc = acc + c * (w[static_cast<std::ptrdiff_t>(k) - kHalf] - centre);
  }
  return acc / Row.divisor;
}

}  // namespace shift_line_detail

// The state of one step's source as the linear policy continues it: its n
// values and the line beyond each end.
struct ShiftLine {
  // Ghost nodes beyond each end whose rows a sample may read (cells −4 …
  // n + 2 take the septic rule, the others the line).
  static constexpr std::int64_t kGhosts = 4;

  const double* v;
  std::size_t n;
  double h;
  EndSlopes slopes;

  // The value at signed node index j: the node's, or the line beyond its end.
  double node(std::int64_t j) const {
    const auto nn = static_cast<std::int64_t>(n);
    if (j >= 0 && j < nn) return v[j];
    if (j < 0) return line_at(v[0], slopes.lo, static_cast<double>(-j));
    return line_at(v[n - 1], slopes.hi, static_cast<double>(j - (nn - 1)));
  }

  // The value and the three difference rows at node j (−kGhosts <= j <
  // n + kGhosts): out = {v_j, D1, D2, D3}.
  void rows_at(std::int64_t j, double out[4]) const {
    double buf[9];
    const double* w;
    const auto nn = static_cast<std::int64_t>(n);
    if (j >= 4 && j + 4 < nn) {
      w = v + j;
    } else {
      for (std::int64_t k = 0; k < 9; ++k) buf[k] = node(j - 4 + k);
      w = buf + 4;
    }
    out[0] = w[0];
    out[1] = shift_line_detail::difference_row<fd_detail::kD1_9pt>(w);
    out[2] = shift_line_detail::difference_row<fd_detail::kD2_7pt>(w);
    out[3] = shift_line_detail::difference_row<fd_detail::kD3_7pt>(w);
  }

  // The septic value at local coordinate r, the rows of cell i's two nodes
  // given by rows(j, out) (rows_at, or prepared ones with its bits).
  template <class Rows>
  double septic_with(double r, const Rows& rows) const {
    const double s = r / h;
    const double fl = std::floor(s);
    const std::int64_t i = to_index_saturating(fl);
    const auto nn = static_cast<std::int64_t>(n);
    if (i >= nn - 1 + kGhosts) return line_at(v[n - 1], slopes.hi, s - static_cast<double>(n - 1));
    if (i < -kGhosts) return line_at(v[0], slopes.lo, -s);
    double a[4], b[4];
    rows(i, a);
    rows(i + 1, b);
    const SepticWeights<double> w = septic_weights(s - fl);
    double acc = w.f1 * (b[0] - a[0]);
    acc = acc + w.d1_0 * a[1];
    acc = acc + w.d2_0 * a[2];
    acc = acc + w.d3_0 * a[3];
    acc = acc + w.d1_1 * b[1];
    acc = acc + w.d2_1 * b[2];
    acc = acc + w.d3_1 * b[3];
    return a[0] + acc;
  }

  // The septic value at r, its rows formed here.
  double septic(double r) const {
    return septic_with(r, [this](std::int64_t j, double out[4]) { rows_at(j, out); });
  }

  // The convex pair's sample of node i at displacement d (sample_pair.hpp),
  // as the node's value plus weighted differences.
  double pair(std::size_t i, double d) const {
    const auto c = static_cast<std::int64_t>(i);
    const PairStencil p = pair_stencil(c, d, h);
    const double vc = node(c);
    if (p.within) return vc + (p.wm * (node(c - 1) - vc) + p.wp * (node(c + 1) - vc));
    return vc + (1.0 - p.alpha) * ((1.0 - p.theta) * (node(p.near) - vc) + p.theta * (node(p.far) - vc));
  }
};

// The line of f's values with the given slopes.
inline ShiftLine shift_line(const GridFn1D<double>& f, const EndSlopes& slopes) {
  return ShiftLine{f.values.data(), f.values.size(), f.grid.spacing(), slopes};
}

// ShiftLine's septic samples with the rows of a step's source prepared once
// (bit for bit ShiftLine::septic).
class ShiftLineRows {
 public:
  // The rows of f's n nodes (three buffers taken polled from pool, written
  // in tickets of one poll's stride with the calling thread polling between
  // them) and of the ghost nodes; the interrupt is returned, the buffers
  // then given back.
  static Result<ShiftLineRows> prepare(const GridFn1D<double>& f, const EndSlopes& slopes,
                                       ScratchPool<double>& pool) {
    ShiftLineRows rows(shift_line(f, slopes), f.grid);
    const std::size_t n = f.values.size();
    WorkPoll poll;
    Status made = pool.take_polled_each(n, poll, {&rows.d1_, &rows.d2_, &rows.d3_});
    if (made.ok())
      made = parallel_ranges_polled(n, parallel_threshold(), kWorkUnitsPerPoll,
                                    [&rows](std::size_t begin, std::size_t end) {
                                      for (std::size_t k = begin; k < end; ++k) {
                                        double out[4];
                                        rows.line_.rows_at(static_cast<std::int64_t>(k), out);
                                        rows.d1_[k] = out[1];
                                        rows.d2_[k] = out[2];
                                        rows.d3_[k] = out[3];
                                      }
                                    });
    if (!made.ok()) {
      rows.release(pool);
      return Err(made.error());
    }
    const auto nn = static_cast<std::int64_t>(n);
    for (std::int64_t g = 0; g < ShiftLine::kGhosts; ++g) {
      rows.line_.rows_at(-1 - g, rows.low_[g]);
      rows.line_.rows_at(nn + g, rows.high_[g]);
    }
    return rows;
  }

  const ShiftLine& line() const { return line_; }

  // The septic value at local coordinate r (ShiftLine::septic's bits).
  double sample(double r) const {
    return line_.septic_with(r, [this](std::int64_t j, double out[4]) { node_rows(j, out); });
  }

  // The sample a step takes at r: refused beyond the representable range.
  Result<double> step_sample(double r) const {
    QV_TRY(check_sample_local(grid_, r));
    return sample(r);
  }

  // Gives the buffers back to the pool, empty.
  void release(ScratchPool<double>& pool) {
    for (std::vector<double>* b : {&d1_, &d2_, &d3_}) {
      b->clear();
      pool.give(std::move(*b));
    }
  }

 private:
  ShiftLineRows(const ShiftLine& line, const Grid1D<double>& grid) : line_(line), grid_(grid) {}

  void node_rows(std::int64_t j, double out[4]) const {
    const auto nn = static_cast<std::int64_t>(line_.n);
    if (j >= 0 && j < nn) {
      const auto k = static_cast<std::size_t>(j);
      out[0] = line_.v[k];
      out[1] = d1_[k];
      out[2] = d2_[k];
      out[3] = d3_[k];
      return;
    }
    const double* g = j < 0 ? low_[-j - 1] : high_[j - nn];
    for (int c = 0; c < 4; ++c) out[c] = g[c];
  }

  ShiftLine line_;
  Grid1D<double> grid_;
  std::vector<double> d1_, d2_, d3_;
  double low_[ShiftLine::kGhosts][4];   // nodes −1, −2, …
  double high_[ShiftLine::kGhosts][4];  // nodes n, n + 1, …
};

}  // namespace quorvane
