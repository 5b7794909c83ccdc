// The characteristics of a drift that varies, for every step size at once:
// the time the flow X' = b(X) takes to cross each cell of the grid, under the
// linear boundary policy (the drift read as the integrated foot reads it,
// characteristic.hpp: the Catmull-Rom cubic of its node values within the
// nodes' span, its end lines beyond).
//
// In one dimension a characteristic never turns: from node i it runs the way
// b(x_i) points, cell after cell, and the time it takes to cross cell j is
// θ_j = ∫_cell dy/|b(y)|, which depends on the drift alone.  So the foot of
// node i after a time T is found without stepping the path: the cells whose
// summed crossing times from x_i stay within T are crossed whole, and in the
// cell where T runs out the path is the quintic Hermite interpolant of X(t)
// through that cell's end nodes, with X' = ±b and X'' = b'·b there (b' the
// cubic's slope at its nodes).  Where the path reaches an end of the grid
// (data enter there) it runs on along the end line in closed form, as the
// integrated foot does (characteristic_foot); where it reaches a slow cell
// it takes the integrated foot's Runge-Kutta substeps from that cell's edge
// for the time left.  A reaction c is integrated alike: ∫_cell c/|b| per
// cell, Simpson's rule along the Hermite path in the last one.
//
// A cell is fast where b keeps one sign on it with room to spare: the least
// |b| its ends give, less half a cell times the largest |b'| on the cubic,
// at least kCellSpread cells times that |b'| (so b cannot vanish on it and
// 1/b varies by at most a sixteenth across it).  A cell where that holds
// for each of q <= kMaxCellParts equal parts of it, but not for the whole
// (b changes across it by more than a sixteenth of its size: a coarse grid
// beside a curved drift), is coarse; every other cell (one holding a rest
// point of the flow, or near one) is slow.  θ_j is taken by the five-point
// Gauss-Legendre rule on each of the cell's parts (one for a fast cell),
// and the path in the last cell by the quintic Hermite interpolant, to the
// accuracies kCellSpread states; in a coarse last cell its parts are walked
// the way the path runs, each part's time by the same rule, and the path
// in the part where the time runs out is the quintic Hermite interpolant
// through that part's ends (b and b' there from the cubic).  So the cells
// a path crosses on a coarse grid beside a curved drift are summed, and
// its last cell interpolated, as on a fine one.
//
// The table costs 16 bytes per node (32 with a reaction), is built once per
// drift and reaction (five drift reads per cell, and five reaction reads
// with a reaction), its cells spread over the workers and polled per
// stride; a foot then costs a search over the cells it crosses (doubling,
// then halving) and one cell's interpolant (a coarse cell's parts walked
// to the one the path ends in).  One table may hold the cells
// of many lines of n nodes each, every line with its own drift and end
// lines (the lines along one axis of an N-D grid), each read as one
// line's table (CrossingLine).  The drift and reaction readers' errors
// pass through.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "foundation/characteristic.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// A fast cell's least |b| is at least kCellSpread times a cell's change of
// b at its steepest: there the quintic Hermite path errs by at most about
// 2e-11 of a cell (beside a line 1.8e-11, 4.9e-10 and 1.2e-8 of a cell
// where |b| is 16, 8 and 4 times a cell's change), and the five-point
// rule's crossing time by about 1e-16 of itself.
inline constexpr double kCellSpread = 16.0;
// The most parts a coarse cell's crossing time is taken in: a cell whose
// least |b| is at least its change of b (kCellSpread / kMaxCellParts cells'
// change) is coarse, else slow.
inline constexpr double kMaxCellParts = 16.0;

// One line's crossing times, viewed in a CrossingTimes (see the top of this
// file): of its n nodes' n − 1 cells.
struct CrossingLine {
  const double* time = nullptr;     // n − 1: θ_j of fast cell j; 0 for a slow cell
  const double* elapsed = nullptr;  // n: the sum of θ_k over k < j
  const double* reacted = nullptr;  // n: the sum of ∫ c/|b| over fast cells k < j; null without
  std::span<const std::size_t> slow;  // the slow cells, ascending
};

// The crossing times of the drifts of `lines` lines of `nodes` nodes each
// (see the top of this file), line after line.
struct CrossingTimes {
  std::size_t nodes = 0;
  std::vector<double> time;      // n − 1 a line: θ_j of fast cell j; 0 for a slow cell
  std::vector<double> elapsed;   // n a line: the sum of θ_k over k < j
  std::vector<double> reaction;  // n − 1 a line: ∫ c/|b| over fast cell j; empty without a reaction
  std::vector<double> reacted;   // n a line: the sum of reaction[k] over k < j; empty without
  std::vector<std::size_t> slow;        // each line's slow cells, ascending, the lines in turn
  std::vector<std::size_t> slow_start;  // lines + 1: line l's are slow[slow_start[l] .. slow_start[l + 1])

  std::size_t lines() const { return slow_start.empty() ? 0 : slow_start.size() - 1; }

  CrossingLine line(std::size_t l) const {
    CrossingLine out;
    out.time = time.data() + l * (nodes - 1);
    out.elapsed = elapsed.data() + l * nodes;
    if (!reacted.empty()) out.reacted = reacted.data() + l * nodes;
    out.slow = std::span<const std::size_t>(slow).subspan(slow_start[l], slow_start[l + 1] - slow_start[l]);
    return out;
  }

  std::uint64_t bytes() const {
    return sizeof(double) * (time.size() + elapsed.size() + reaction.size() + reacted.size()) +
           sizeof(std::size_t) * (slow.size() + slow_start.size());
  }
};

// What a drift's crossing times are found by: the identities of the drift
// and reaction functions (0: none integrated) and the grid (the linear
// policy's alone).
struct CrossingKey {
  std::uintptr_t b;
  std::uintptr_t c;
  std::size_t n;
  double xmin;
  double xmax;
  bool operator==(const CrossingKey& o) const {
    return b == o.b && c == o.c && n == o.n && std::memcmp(&xmin, &o.xmin, sizeof xmin) == 0 &&
           std::memcmp(&xmax, &o.xmax, sizeof xmax) == 0;
  }
};
using CrossingTimesCache = KeptTables<CrossingKey, CrossingTimes>;

namespace crossing_detail {

// The five-point Gauss-Legendre rule on [0, 1]: nodes and weights.
inline constexpr double kGaussNode[5] = {0.046910077030668, 0.230765344947158, 0.5, 0.769234655052842,
                                          0.953089922969332};
inline constexpr double kGaussWeight[5] = {0.118463442528095, 0.239314335249683, 0.284444444444444,
                                            0.239314335249683, 0.118463442528095};

// The Catmull-Rom cubic's slope per unit length at node j.
template <class ValueAt>
double node_slope(std::size_t j, std::size_t n, double h, const EndLines& lines, const ValueAt& v) {
  const auto at = [&](std::ptrdiff_t k) { return node_or_ghost(k, n, h, lines, v); };
  const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(j);
  return (at(i + 1) - at(i - 1)) / (h + h);
}

// The Catmull-Rom cubic of cell j (catmull_rom_cell, characteristic.hpp)
// and the equal parts its crossing time is taken in: 1 for a fast cell, up
// to kMaxCellParts for a coarse one, 0 for a slow one (see the top of this
// file).
struct CellCubic : CatmullRomCell {
  double parts = 0.0;
};

template <class ValueAt>
CellCubic cell_cubic(std::size_t j, std::size_t n, double h, const EndLines& lines, const ValueAt& v) {
  CellCubic out{catmull_rom_cell(j, n, h, lines, v)};
  const double f1 = out.f1, f2 = v(j + 1);
  if (!(f1 > 0.0 && f2 > 0.0) && !(f1 < 0.0 && f2 < 0.0)) return out;
  // The cubic's slope per cell, 0.5·(c + 2b·s + 3a·s²), at its largest on
  // [0, 1]: at an end or at the vertex of the quadratic.
  const auto slope = [&](double s) { return std::fabs(0.5 * (out.c + s * (2.0 * out.b + s * (3.0 * out.a)))); };
  double steepest = std::fmax(slope(0.0), slope(1.0));
  if (out.a != 0.0) {
    const double vertex = -out.b / (3.0 * out.a);
    if (vertex > 0.0 && vertex < 1.0) steepest = std::fmax(steepest, slope(vertex));
  }
  // The cubic's second derivative per cell², b + 3a·s, at its largest.
  const double bend = std::fmax(std::fabs(out.b), std::fabs(out.b + 3.0 * out.a));
  const double least = std::fmin(std::fabs(f1), std::fabs(f2)) - 0.5 * steepest;
  if (least >= kCellSpread * steepest && (kCellSpread * kCellSpread) * bend <= least) {
    out.parts = 1.0;
    return out;
  }
  // Each of q parts changes by steepest/q and bends by bend/q², and keeps
  // at least `least`.
  const double need = std::ceil(kCellSpread * std::fmax(steepest / least, std::sqrt(bend / least)));
  if (least > 0.0 && need <= kMaxCellParts) out.parts = need;
  return out;
}

// Cell j's crossing time (NaN for a slow cell).
template <class ValueAt>
double cell_time(std::size_t j, std::size_t n, double h, const EndLines& lines, const ValueAt& v) {
  const CellCubic cell = cell_cubic(j, n, h, lines, v);
  if (cell.parts == 0.0) return std::nan("");
  double sum = 0.0;
  for (double p = 0.0; p < cell.parts; p += 1.0) {
    for (int q = 0; q < 5; ++q) sum += kGaussWeight[q] / std::fabs(cell.at((p + kGaussNode[q]) / cell.parts));
  }
  // A time that overflows (a drift below the reciprocal of the largest
  // double) leaves the cell to the substeps.
  const double time = (sum / cell.parts) * h;
  return std::isfinite(time) ? time : std::nan("");
}

// ∫ c/|b| over fast or coarse cell j (on the parts its time is taken in),
// c read as reaction(r) -> Result<double>.
template <class ValueAt, class Reaction>
Result<double> cell_reaction(std::size_t j, std::size_t n, double h, const EndLines& lines, const ValueAt& v,
                             const Reaction& reaction) {
  const double parts = cell_cubic(j, n, h, lines, v).parts;
  double sum = 0.0;
  for (double p = 0.0; p < parts; p += 1.0) {
    for (int q = 0; q < 5; ++q) {
      const double r = (static_cast<double>(j) + (p + kGaussNode[q]) / parts) * h;
      QV_ASSIGN_OR_RETURN(const double c, reaction(r));
      sum += kGaussWeight[q] * c / std::fabs(continued_catmull_rom(n, h, lines, r, v));
    }
  }
  return (sum / parts) * h;
}

// The running sums of each line's n − 1 cell values (`cells`, line after
// line) into its n values (`sums`), polled per stride.
inline Status running_sums(std::size_t nodes, const std::vector<double>& cells, std::vector<double>& sums) {
  const std::size_t lines = cells.size() / (nodes - 1);
  sums.resize(lines * nodes);
  WorkPoll poll;
  for (std::size_t l = 0; l < lines; ++l) {
    const double* c = cells.data() + l * (nodes - 1);
    double* s = sums.data() + l * nodes;
    s[0] = 0.0;
    for (std::size_t j = 0; j + 1 < nodes; ++j) {
      QV_TRY(poll.tick());
      s[j + 1] = s[j] + c[j];
    }
  }
  return ok_status();
}

}  // namespace crossing_detail

// The crossing times of the drifts of `lines` lines of n >= 4 nodes each on
// a grid of spacing h: line l's node values v(l, j) -> double and its end
// lines ends(l) -> EndLines; with_reaction: the reaction read as
// reaction_of(l)(r) -> Result<double> at local coordinate r within line l's
// span, integrated alike.  The cells of every line are spread over the
// workers together; each line's sums are formed in its own order, so the
// values do not depend on the thread count.
template <class Ends, class ValueAt, class ReactionOf>
Result<std::shared_ptr<const CrossingTimes>> build_crossing_times(std::size_t lines, std::size_t n, double h,
                                                                  const Ends& ends, const ValueAt& v,
                                                                  const ReactionOf& reaction_of, bool with_reaction) {
  using namespace crossing_detail;
  const std::size_t cells = n - 1;
  auto made = std::make_shared<CrossingTimes>();
  made->nodes = n;
  made->time.resize(lines * cells);
  QV_TRY(fill_polled(std::span<double>(made->time), parallel_threshold(), kWorkUnitsPerPoll / 8,
                     [&](std::size_t c) {
                       const std::size_t l = c / cells;
                       const auto value = [&](std::size_t j) { return v(l, j); };
                       return Result<double>(cell_time(c - l * cells, n, h, ends(l), value));
                     }));
  made->slow_start.assign(lines + 1, 0);
  WorkPoll poll;
  for (std::size_t l = 0; l < lines; ++l) {
    double* time = made->time.data() + l * cells;
    for (std::size_t j = 0; j < cells; ++j) {
      QV_TRY(poll.tick());
      if (std::isnan(time[j])) {
        made->slow.push_back(j);
        time[j] = 0.0;
      }
    }
    made->slow_start[l + 1] = made->slow.size();
  }
  QV_TRY(running_sums(n, made->time, made->elapsed));
  // A line whose times' sum overflows: every cell of it is left to the
  // substeps.
  std::size_t overflowing = 0;
  for (std::size_t l = 0; l < lines; ++l) {
    QV_TRY(poll.tick());
    if (!std::isfinite(made->elapsed[l * n + cells])) ++overflowing;
  }
  if (overflowing > 0) {
    std::vector<std::size_t> slow;
    slow.reserve(made->slow.size() + overflowing * cells);
    for (std::size_t l = 0; l < lines; ++l) {
      QV_TRY(poll.tick(n + n));
      const std::size_t first = made->slow_start[l];
      const std::size_t end = made->slow_start[l + 1];
      made->slow_start[l] = slow.size();
      if (std::isfinite(made->elapsed[l * n + cells])) {
        slow.insert(slow.end(), made->slow.begin() + static_cast<std::ptrdiff_t>(first),
                    made->slow.begin() + static_cast<std::ptrdiff_t>(end));
        continue;
      }
      for (std::size_t j = 0; j < cells; ++j) slow.push_back(j);
      std::fill_n(made->time.begin() + static_cast<std::ptrdiff_t>(l * cells), cells, 0.0);
      std::fill_n(made->elapsed.begin() + static_cast<std::ptrdiff_t>(l * n), n, 0.0);
    }
    made->slow_start[lines] = slow.size();
    made->slow = std::move(slow);
  }
  if (with_reaction) {
    made->reaction.resize(lines * cells);
    QV_TRY(fill_polled(std::span<double>(made->reaction), parallel_threshold(), kWorkUnitsPerPoll / 8,
                       [&](std::size_t c) -> Result<double> {
                         if (made->time[c] == 0.0) return 0.0;
                         const std::size_t l = c / cells;
                         const auto value = [&](std::size_t j) { return v(l, j); };
                         return cell_reaction(c - l * cells, n, h, ends(l), value, reaction_of(l));
                       }));
    QV_TRY(running_sums(n, made->reaction, made->reacted));
  }
  return std::shared_ptr<const CrossingTimes>(std::move(made));
}

// The crossing times of one drift of n >= 4 node values v(j) -> double on a
// grid of spacing h with end lines `lines`, and with_reaction: the reaction
// read as reaction(r) -> Result<double> at local coordinate r within the
// nodes' span, integrated alike.
template <class ValueAt, class Reaction>
Result<std::shared_ptr<const CrossingTimes>> build_crossing_times(std::size_t n, double h, const EndLines& lines,
                                                                  const ValueAt& v, const Reaction& reaction,
                                                                  bool with_reaction) {
  return build_crossing_times(
      1, n, h, [&lines](std::size_t) -> const EndLines& { return lines; },
      [&v](std::size_t, std::size_t j) { return v(j); }, [&reaction](std::size_t) -> const Reaction& { return reaction; },
      with_reaction);
}

namespace crossing_detail {

// The quintic Hermite interpolant at t = s·T (0 <= s <= 1) of a path through
// x0 and x1 over a time T with velocities d0, d1 and accelerations a0, a1 at
// its two ends, given as the lengths T·d0, T·d1, T²·a0, T²·a1 (formed by the
// caller from T·b and T·b', so that no rate's square overflows).
inline double hermite_path(double x0, double x1, double move0, double move1, double turn0, double turn1,
                           double s) {
  const double s2 = s * s;
  const double s3 = s2 * s;
  const double u = 1.0 - s;
  const double u2 = u * u;
  const double u3 = u2 * u;
  // The basis in Bernstein-like factored form: s³(10 − 15s + 6s²) rises
  // from 0 to 1, and the derivative terms vanish with their order at the far
  // end.
  const double rise = s3 * (10.0 + s * (-15.0 + 6.0 * s));
  const double v0 = s * u3 * (1.0 + 3.0 * s);
  const double v1 = -s3 * u * (4.0 - 3.0 * s);
  const double w0 = 0.5 * s2 * u3;
  const double w1 = 0.5 * s3 * u2;
  return x0 + (x1 - x0) * rise + (move0 * v0 + move1 * v1) + (turn0 * w0 + turn1 * w1);
}

}  // namespace crossing_detail

// The drift reads a foot read from the crossing times costs beside its
// substeps, at most about: the search over the cells it crosses and the
// piece of its last cell (a coarse cell's parts, five evaluations of its
// cubic each), or the line's flow (line_foot).
inline constexpr std::uint64_t kClosedFootReads = 16 + 5 * static_cast<std::uint64_t>(kMaxCellParts);

// The drift reads a foot of time T in m substeps (long_step_rule) may cost,
// at most about: without a table (null) its substeps whole, 4m + 1; read
// from the crossing times `t`, kClosedFootReads, and where a cell is slow
// the substeps from its edge for the time left.
inline std::uint64_t crossing_foot_reads(const CrossingTimes* t, std::uint64_t m) {
  const std::uint64_t whole = 4 * m + 1;
  if (t == nullptr) return whole;
  return t->slow.empty() ? kClosedFootReads : kClosedFootReads + whole;
}

// The Runge-Kutta substeps of the rule (m for the whole time T) for the
// time `left` of T a foot has left beyond a slow cell's edge: m·left/T
// rounded up, at least 1.
inline std::uint64_t substeps_left(std::uint64_t m, double left, double time) {
  const double share = std::ceil(static_cast<double>(m) * (left / time));
  return share >= 1.0 ? static_cast<std::uint64_t>(share) : 1;
}

// The foot of node i (local coordinate r0) over time T along sign·b (sign
// +1: the forward feet, −1: the backward ones), read from the crossing
// times `t` (one line's) of the drift of node values v(j) -> double (n of
// them, spacing h, end lines `lines`), as at the top of this file.  Beyond
// a fast run's end at a slow cell, `rest(r, time)` ->
// Result<CharacteristicFoot> gives the integrated foot from there
// (characteristic_foot).  The reaction: reaction(r) -> Result<double>
// within the nodes' span, its end lines `reaction_lines` beyond;
// with_reaction false: none is read (0).
template <class ValueAt, class Reaction, class Rest>
Result<CharacteristicFoot> crossing_foot(const CrossingLine& t, std::size_t i, double r0, double time, double sign,
                                         std::size_t n, double h, const EndLines& lines,
                                         const EndLines& reaction_lines, const ValueAt& v,
                                         const Reaction& reaction, bool with_reaction, const Rest& rest) {
  using namespace crossing_detail;
  const double b0 = sign * v(i);
  const auto c_at = [&](double r) -> Result<double> {
    if (!with_reaction) return 0.0;
    return reaction(r);
  };
  if (std::isnan(b0)) return CharacteristicFoot{b0, 0.0};
  if (b0 == 0.0) {
    // A rest point of the flow.
    QV_ASSIGN_OR_RETURN(const double c, c_at(r0));
    return CharacteristicFoot{r0, c * time};
  }
  const bool right = b0 > 0.0;
  const double* e = t.elapsed;
  // The last node the fast run from i reaches: the near edge of the first
  // slow cell that way, or the end node.
  std::size_t last;
  if (right) {
    const auto s = std::lower_bound(t.slow.begin(), t.slow.end(), i);
    last = s == t.slow.end() ? n - 1 : *s;
  } else {
    const auto s = std::lower_bound(t.slow.begin(), t.slow.end(), i);
    last = s == t.slow.begin() ? 0 : *(s - 1) + 1;
  }
  // The time from node i to node k along the run, and the reaction.
  const auto since = [&](std::size_t k) { return right ? e[k] - e[i] : e[i] - e[k]; };
  const auto reacted = [&](std::size_t k) {
    if (!with_reaction) return 0.0;
    return right ? t.reacted[k] - t.reacted[i] : t.reacted[i] - t.reacted[k];
  };
  const double to_last = since(last);
  if (to_last <= time) {
    const double left_over = time - to_last;
    const double r_last = static_cast<double>(last) * h;
    const double inside = reacted(last);
    const bool end = right ? last == n - 1 : last == 0;
    if (!end) {
      // A slow cell next: the integrated foot from its edge.
      QV_ASSIGN_OR_RETURN(CharacteristicFoot foot, rest(r_last, left_over));
      foot.reaction += inside;
      if (foot.beyond >= 0.0) foot.inside_reaction += inside;
      return foot;
    }
    // The end of the grid, where the drift points out of it: on along the end
    // line in closed form, as characteristic_foot runs beyond an end.
    const double bx = sign * (right ? lines.hi_value : lines.lo_value);
    CharacteristicFoot foot;
    foot.r = characteristic_detail::beyond_flow(right ? lines.span : 0.0, bx, left_over, right, sign, lines);
    foot.beyond = left_over;
    foot.inside_reaction = inside;
    foot.reaction = inside;
    if (with_reaction) {
      const double g = sign * (right ? lines.hi_slope : lines.lo_slope);
      const double c0 = right ? reaction_lines.hi_value : reaction_lines.lo_value;
      const double gc = right ? reaction_lines.hi_slope : reaction_lines.lo_slope;
      foot.reaction +=
          c0 * left_over + ((gc * (bx * left_over)) * left_over) * characteristic_detail::phi2(g * left_over);
    }
    return foot;
  }
  // The node k at which the path enters the cell where the time runs out:
  // the farthest node from i reached within T, found by doubling then
  // halving the cells crossed.
  const std::size_t far = right ? last - i : i - last;
  const auto node = [&](std::size_t d) { return right ? i + d : i - d; };
  std::size_t lo = 0;  // reached
  std::size_t hi = far;  // not reached
  for (std::size_t step = 1; lo + step < hi; step *= 2) {
    if (since(node(lo + step)) <= time) {
      lo += step;
    } else {
      hi = lo + step;
      break;
    }
  }
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (since(node(mid)) <= time) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const std::size_t k = node(lo);
  const std::size_t k1 = node(lo + 1);
  const std::size_t cell = right ? k : k1;
  const double rho = time - since(k);
  const double x0 = static_cast<double>(k) * h;
  const double x1 = static_cast<double>(k1) * h;
  // The piece of the cell the path ends in: from xa to xb over time
  // piece_t, b and b' (per unit length) at its ends, the time `left` spent
  // on it and the reaction up to xa.  A fast cell is one piece, its
  // crossing time the table's; a coarse cell's parts are walked the way
  // the path runs, each part's time by the five-point rule, to the one
  // where the time runs out.
  double xa = x0, xb = x1, ba = v(k), bb = v(k1);
  double slope_a = 0.0, slope_b = 0.0;
  double piece_t = t.time[cell];
  double left = rho;
  double before = reacted(k);
  const CellCubic cubic = cell_cubic(cell, n, h, lines, v);
  if (cubic.parts > 1.0) {
    const double q = cubic.parts;
    const double base = static_cast<double>(cell);
    const auto slope_at = [&](double s) { return (0.5 * (cubic.c + s * (2.0 * cubic.b + s * (3.0 * cubic.a)))) / h; };
    for (double step = 0.0; step < q; step += 1.0) {
      const double part = right ? step : q - 1.0 - step;
      double sum = 0.0;
      double c_sum = 0.0;
      for (int g = 0; g < 5; ++g) {
        const double s = (part + kGaussNode[g]) / q;
        const double inverse = kGaussWeight[g] / std::fabs(cubic.at(s));
        sum += inverse;
        if (with_reaction) {
          QV_ASSIGN_OR_RETURN(const double c, c_at((base + s) * h));
          c_sum += c * inverse;
        }
      }
      piece_t = (sum / q) * h;
      const double sa = (right ? part : part + 1.0) / q;
      const double sb = (right ? part + 1.0 : part) / q;
      xa = (base + sa) * h;
      xb = (base + sb) * h;
      if (left <= piece_t || step + 1.0 >= q) {
        ba = cubic.at(sa);
        bb = cubic.at(sb);
        slope_a = slope_at(sa);
        slope_b = slope_at(sb);
        break;
      }
      left -= piece_t;
      before += (c_sum / q) * h;
    }
  } else {
    slope_a = node_slope(k, n, h, lines, v);
    slope_b = node_slope(k1, n, h, lines, v);
  }
  const double s = std::fmin(std::fmax(left / piece_t, 0.0), 1.0);
  // T·X' = T·sign·b and T²·X'' = (T·b')·(T·b) at the piece's ends.
  const double move0 = piece_t * (sign * ba);
  const double move1 = piece_t * (sign * bb);
  const double turn0 = (piece_t * slope_a) * (piece_t * ba);
  const double turn1 = (piece_t * slope_b) * (piece_t * bb);
  const double at = hermite_path(xa, xb, move0, move1, turn0, turn1, s);
  CharacteristicFoot foot{std::fmin(std::fmax(at, std::fmin(xa, xb)), std::fmax(xa, xb)), 0.0};
  if (with_reaction) {
    // Simpson's rule along the path in the last piece.
    const double mid = hermite_path(xa, xb, move0, move1, turn0, turn1, 0.5 * s);
    QV_ASSIGN_OR_RETURN(const double ca, c_at(xa));
    QV_ASSIGN_OR_RETURN(const double cm, c_at(mid));
    QV_ASSIGN_OR_RETURN(const double cb, c_at(foot.r));
    foot.reaction = before + (left / 6.0) * ((ca + 4.0 * cm) + cb);
  }
  return foot;
}

}  // namespace quorvane
