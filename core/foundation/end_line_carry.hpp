// How a run of transport steps carries the state's lines beyond the ends
// under the linear boundary policy.
//
// Beyond an end where data enter (the drift points out of the grid there)
// the state is the line of the end's value U and outward slope P per cell
// (end_line.hpp), and the far-field problem carries that line by
// d/dt (U, P) = [[c, b], [c', b' + c]] (U, P) (far_field_map,
// characteristic.hpp: the equation and its x-derivative at the end, u_xx =
// 0 there).  A step that reads P off its own source instead reads it off
// end values an earlier step set from the line, so each step's error at the
// end nodes enters the slope and the next steps carry it in: the entering
// data then drift away from the far-field problem's as steps are added.  So
// a run reads each end's slope once, from the data it starts from, and
// carries it through every step by the far-field map over the step (P' =
// m10·U + m11·P, U the end value the step read); where no data enter the
// slope is read afresh by every step (the outflowing data's own line).
//
// Header-only, double precision; nothing allocates or fails but the
// callbacks of a step, whose errors pass through.
#pragma once

#include <cstddef>

#include "foundation/characteristic.hpp"
#include "foundation/end_line.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// How a step of one size carries the lines beyond the ends: at an end where
// data enter, the line's outward slope per cell after the step is m10h·U +
// m11·P of the end value U and the slope P the step read; at an end where
// none enter the slope is read afresh by every step.
struct EndLineCarry {
  bool enters[2] = {false, false};  // [low, high]
  double m10h[2] = {0.0, 0.0};
  double m11[2] = {1.0, 1.0};
  // The part of the carried slope the next step takes (the rest read off
  // its source): 1 for a pure transport; beside a diffusion a at the end,
  // e^{−2τa/h²}, for the diffusion ties the line to the data beside it at
  // the rate it spreads across a cell.
  double keep[2] = {1.0, 1.0};
};

// The drift's and the reaction's end lines b and c (characteristic.hpp:
// values and slopes per unit of the local coordinate) in the outward
// coordinate of each end ([low, high]): the drift there (data enter where it
// is > 0), its slope, the reaction and its slope.
struct OutwardEnds {
  double b[2];
  double g[2];
  double c[2];
  double c_slope[2];
};
inline OutwardEnds outward_ends(const EndLines& b, const EndLines& c) {
  return OutwardEnds{{-b.lo_value, b.hi_value}, {b.lo_slope, b.hi_slope}, {c.lo_value, c.hi_value},
                     {-c.lo_slope, c.hi_slope}};
}

// The carry of a step of size tau on a grid of spacing h beside the drift's
// and the reaction's end lines b and c: the far-field problem's map.
inline EndLineCarry far_field_carry(const EndLines& b, const EndLines& c, double h, double tau) {
  EndLineCarry out;
  const OutwardEnds e = outward_ends(b, c);
  for (std::size_t k = 0; k < 2; ++k) {
    out.enters[k] = e.b[k] > 0.0;
    if (!out.enters[k]) continue;
    const FarFieldMap m = far_field_map(e.b[k], e.g[k], e.c[k], e.c_slope[k], tau);
    out.m10h[k] = m.m10 * h;
    out.m11[k] = m.m11;
  }
  return out;
}

// The slopes a step of a run reads off n contiguous values (n >= 3): those
// `lines` carries, the others read afresh (read_end_slope) for feet that
// reach span_lo and span_hi cells beyond the low and the high end.
inline EndSlopes read_uncarried_slopes(const double* v, std::size_t n, double span_lo, double span_hi,
                                       const EndSlopes& lines) {
  EndSlopes s = lines;
  if (!lines.carried_lo || lines.keep_lo < 1.0) {
    const double read = read_end_slope([v](std::size_t j) { return v[j]; }, n, span_lo);
    s.lo = lines.carried_lo ? lines.keep_lo * lines.lo + (1.0 - lines.keep_lo) * read : read;
  }
  if (!lines.carried_hi || lines.keep_hi < 1.0) {
    const double read = read_end_slope([v, n](std::size_t j) { return v[n - 1 - j]; }, n, span_hi);
    s.hi = lines.carried_hi ? lines.keep_hi * lines.hi + (1.0 - lines.keep_hi) * read : read;
  }
  return s;
}

// The slopes a run's step takes where `carry` says data enter and `lines`
// carries none yet (the run's first step): read once from src as the
// policy's one-sided slope (end_slope), then carried; `lines` elsewhere as
// it is.
inline EndSlopes seed_entering_slopes(const EndLineCarry& carry, const EndSlopes& lines,
                                      const GridFn1D<double>& src) {
  EndSlopes out = lines;
  const std::size_t n = src.values.size();
  if (n < 3) return out;
  const double* v = src.values.data();
  if (carry.enters[0] && !lines.carried_lo) {
    out.lo = end_slope(v[0], v[1], v[2]);
    out.carried_lo = true;
    out.keep_lo = 1.0;
  }
  if (carry.enters[1] && !lines.carried_hi) {
    out.hi = end_slope(v[n - 1], v[n - 2], v[n - 3]);
    out.carried_hi = true;
    out.keep_hi = 1.0;
  }
  return out;
}

// The slopes after a step that read `read` from src (its end values U):
// carried by `carry` at an end where data enter, plus what the step's
// diffusion moved them by (`moved`), left to be read afresh elsewhere.
inline EndSlopes carry_end_slopes(const EndLineCarry& carry, const EndSlopes& read, const GridFn1D<double>& src,
                                  const EndSlopes& moved = {}) {
  EndSlopes out;
  const std::size_t n = src.values.size();
  if (n == 0) return out;
  if (carry.enters[0]) {
    out.lo = (carry.m10h[0] * src.values[0] + carry.m11[0] * read.lo) + moved.lo;
    out.carried_lo = true;
    out.keep_lo = carry.keep[0];
  }
  if (carry.enters[1]) {
    out.hi = (carry.m10h[1] * src.values[n - 1] + carry.m11[1] * read.hi) + moved.hi;
    out.carried_hi = true;
    out.keep_hi = carry.keep[1];
  }
  return out;
}

// What a step's diffusion adds to the slope it carries at each end where
// `carry` says data enter (zero elsewhere): the one-sided slope (end_slope)
// of change(j) -> Result<double>, node j's change by its diffusion samples,
// at the end node and the two inward of it (n >= 3 nodes).
template <class ChangeAt>
Result<EndSlopes> entering_slope_changes(const EndLineCarry& carry, std::size_t n, const ChangeAt& change) {
  EndSlopes out;
  for (std::size_t k = 0; k < 2; ++k) {
    if (!carry.enters[k]) continue;
    const bool high = k == 1;
    double d[3];
    for (std::size_t m = 0; m < 3; ++m) {
      QV_ASSIGN_OR_RETURN(d[m], change(high ? n - 1 - m : m));
    }
    (high ? out.hi : out.lo) = end_slope(d[0], d[1], d[2]);
  }
  return out;
}

// One step of a run that carries the lines beyond the ends: the step,
// step(slopes) -> Result<EndSlopes>, takes `lines` with the entering ones
// read once from src where none is carried yet (seed_entering_slopes) and
// returns the slopes it read; `lines` becomes the slopes it leaves
// (carry_end_slopes), plus what its diffusion moved them by,
// moved(read) -> Result<EndSlopes>.  Returns the slopes the step read; a
// failed step leaves `lines` as they were.
template <class Step, class Moved>
Result<EndSlopes> carry_lines_through_step(const EndLineCarry& carry, const GridFn1D<double>& src, EndSlopes& lines,
                                           const Step& step, const Moved& moved) {
  QV_ASSIGN_OR_RETURN(const EndSlopes read, step(seed_entering_slopes(carry, lines, src)));
  QV_ASSIGN_OR_RETURN(const EndSlopes change, moved(read));
  lines = carry_end_slopes(carry, read, src, change);
  return read;
}

}  // namespace quorvane
