// The state's line beyond an end under the linear boundary policy, as the
// steps that read it far beyond the end take it.
//
// Beyond an end the linear policy continues the data by their line: the end
// node's value U plus d times the outward slope P per cell, d the distance
// in cells beyond the end, P the one-sided second-order slope of the end
// node and the two inward of it (boundary.hpp).  A transport step reads that
// line at its feet, thousands of cells beyond the end on a fine grid with a
// long step, so whatever rounding P carries is multiplied by the cells the
// feet move.  This file forms and reads the line so that it is not:
//
//   - end_slope forms P from differences, 1.5 (e0 − e1) − 0.5 (e1 − e2):
//     equal values give exactly 0 (data flat at an end stay flat), and P
//     carries the rounding of the differences, not four times that of the
//     values' size;
//   - line_at forms the value d cells beyond as U + d·P, so a flat line
//     gives U exactly at every distance;
//   - read_end_slope reads P for a step that reads its line afresh from
//     values the step before may have set from that line: where the data
//     lie on one line over more cells than three, the secant over the
//     widest such span, found by doubling up to the cells the reading
//     step's feet span, where it agrees with the one-sided slope within
//     kSlopeReadRoundings roundings of the values' size.  The rounding of
//     single values then reaches P divided by the span, at the price of a
//     P that may differ from the one-sided slope by those roundings; where
//     the data curve the one-sided slope stands;
//   - EndSlopes holds both ends' P for a step: read from its source, or
//     carried from the step before by a kernel that carries the line it
//     read through the step as the far-field problem carries it (the
//     drift-reaction step), so that a slope read once is never read again
//     off values a step set from it.  Such a kernel reads the line once, at
//     a run's first step, as the policy's own one-sided slope
//     (end_slope): the data it reads are the run's data, whose
//     rounding is the problem's own.
//
// Header-only, double precision; nothing allocates, locks or fails.
#pragma once

#include <cmath>
#include <cstddef>

namespace quorvane {

// The outward slope per cell of the line through the end value e0 with the
// one-sided second-order slope of e0 and the two values inward of it, e1
// and e2: (3 e0 − 4 e1 + e2)/2, formed from the differences.
inline double end_slope(double e0, double e1, double e2) { return 1.5 * (e0 - e1) - 0.5 * (e1 - e2); }

// The line of end value u and outward slope p per cell, d cells beyond the
// end (d >= 0).
inline double line_at(double u, double p, double d) { return u + d * p; }

// Roundings of the values' size within which the secant over a span and the
// one-sided slope count as the same line: the values a step sets from a line
// carry up to about three roundings each (the line's value, its product with
// the distance, their sum), which reach the one-sided slope four times over;
// and as many again for the passes that follow (a quadrature, a reaction).
inline constexpr double kSlopeReadRoundings = 32.0;

// The slope read_end_slope reads and how: `cells` 0 for the one-sided slope
// end_slope(e0, e1, e2), m >= 4 for the secant (e0 − e_m)/m over m cells (a
// linear function of the values either way, which a transpose of the step
// needs).
struct EndSlopeRead {
  double slope = 0.0;
  std::size_t cells = 0;
};

// The outward slope per cell of the line of n values read as at(j), j = 0 the
// end node and j the node j cells inward of it (n >= 3), for a step whose
// feet reach `span_cells` cells beyond the end (see the top of this file),
// with the span it was read over.  A span that is NaN or below 4 cells reads
// the one-sided slope.
template <class At>
EndSlopeRead read_end_slope_span(const At& at, std::size_t n, double span_cells) {
  const double e0 = at(0);
  const double e1 = at(1);
  const double e2 = at(2);
  const double p3 = end_slope(e0, e1, e2);
  EndSlopeRead best{p3, 0};
  if (!(span_cells >= 4.0) || n < 5 || !std::isfinite(p3)) return best;
  const double top = std::fmin(span_cells, static_cast<double>(n - 1));
  const double size = std::fmax(std::fabs(e0), std::fmax(std::fabs(e1), std::fabs(e2)));
  for (std::size_t m = 4; static_cast<double>(m) <= top; m *= 2) {
    const double em = at(m);
    const double secant = (e0 - em) / static_cast<double>(m);
    const double tol = kSlopeReadRoundings * 0x1p-53 * std::fmax(size, std::fabs(em));
    if (!(std::fabs(secant - p3) <= tol)) break;
    best = EndSlopeRead{secant, m};
  }
  return best;
}

// The slope alone.
template <class At>
double read_end_slope(const At& at, std::size_t n, double span_cells) {
  return read_end_slope_span(at, n, span_cells).slope;
}

// The outward slopes per cell of the lines beyond the low end (node 0) and
// the high end (node n − 1) for one step; carried_lo, carried_hi: that end's
// slope comes from the step before, not from the step's own source.
struct EndSlopes {
  double lo = 0.0;
  double hi = 0.0;
  bool carried_lo = false;
  bool carried_hi = false;
  // The part of a carried slope the step takes, the rest read afresh off
  // its source (end_line_carry.hpp: 1 but beside a diffusion).
  double keep_lo = 1.0;
  double keep_hi = 1.0;

  double at_end(bool high) const { return high ? hi : lo; }
};

// The slopes of n contiguous values (n >= 3) for a step whose feet reach
// span_lo and span_hi cells beyond the low and the high end.
inline EndSlopes read_end_slopes(const double* v, std::size_t n, double span_lo, double span_hi) {
  EndSlopes s;
  s.lo = read_end_slope([v](std::size_t j) { return v[j]; }, n, span_lo);
  s.hi = read_end_slope([v, n](std::size_t j) { return v[n - 1 - j]; }, n, span_hi);
  return s;
}

}  // namespace quorvane
