// The foot of a transport step under a drift that varies, for steps long
// beside the drift's change, under the linear boundary policy.
//
// A transport step takes node x's value at the foot X(T) of the
// characteristic X' = b(X), X(0) = x, over the step's time T.  The kernels'
// own feet are one step of a simple rule: one midpoint step (the drift-
// reaction step, T = τ), or one Euler step (the shift step's drift sample,
// T = 2τ; the N-D transport pass along each axis, T = τ).  Such a foot is
// accurate while T·|b′| is small.  Beyond that it leaves the characteristic:
// for a drift that falls towards an end (b = 1 − 0.3x) the midpoint foot at
// T·|b′| = 2 maps every node to itself (1 − z + z²/2 = 1) and beyond it moves
// away from the rest point the characteristic approaches; the Euler foot does
// so from T·|b′| = 1.  Beside a drift that grows towards an end the foot
// falls short of the stretch (1 + z + z²/2 < e^z).  Under the linear policy
// the drift and the state beyond an end are their lines, and a foot d cells
// beyond the end reads the state's line there: an error in the foot is an
// error in the value, growing with d.  So under the linear policy the foot is
// the characteristic of the continued drift, to a tolerance that does not
// depend on T:
//
//   - where T·L <= the kernel's own reach (each kernel names its own: the
//     drift-reaction step none, the shift step 1.5, the N-D transport pass
//     its kTransportPlainReach; L = slope_bound_of: the drift's largest
//     change between neighbouring nodes per unit length, and the slopes of
//     its two end lines), the kernel's own foot, its bits unchanged;
//   - otherwise m = ceil(T·L / kSubstepReach) classical Runge-Kutta substeps
//     of T/m (the drift read as the kernel reads it: its function within the
//     nodes' span, its line beyond), and from the first substep that starts
//     beyond an end where the drift points out of the grid, the rest of T in
//     closed form (the drift is the line b_e + g·(x − x_e) there, whose flow
//     X(s) = X + b(X)·(e^{gs} − 1)/g stays beyond the end).  A substep that
//     does not move its foot is a rest point: the remaining substeps, the same
//     map, leave it there.  The reaction is integrated along the same path
//     (Simpson's rule per substep, in closed form beyond the end with the
//     reaction's own line), so the factor is exp(∫c).  A path that leaves
//     through such an end also gives the time it spent beyond it (the line's
//     flow time from the end to where its crossing substep ended, plus the
//     rest of T) and the reaction up to the end: where the reaction varies
//     at that end the kernel reads the far-field problem's value there
//     (far_field_map) rather than the state's line at the foot.
//
// A kernel may find the same characteristic at a cost that does not grow
// with T (the drift-reaction step does): where the drift's node values lie
// so near one line that the feet its departure moves move by no more than
// the substeps' own error (line_flow_holds), the line's flow in closed form
// (line_foot); elsewhere from the time the flow takes to cross each cell
// (crossing_times.hpp), with the substeps above only from the edge of a
// cell beside a rest point.  The rule and its refusals are the same.
//
// m is capped at kMaxFootSubsteps.  One rule (long_step_rule) decides both
// the foot a step takes and whether it is refused: a step with T·L above
// kMaxFootSubsteps·kSubstepReach (204.8), or whose feet would leave the
// representable grid range (step_range.hpp; bounded in closed form from the
// drift's end lines, LongStepBounds), is refused before any node is
// written, as CflViolated naming the largest step that the same rule passes
// below the smallest of those limits (long_step_substeps).  The bounds are
// formed so that scaling the drift by s and the time by 1/s (s from 1e-301
// to 1e300) takes the same feet and the same refusals.  A foot costs at most
// 4m + 1 drift reads (and with a reaction 2m + 1 reaction reads).
//
// Header templates; nothing allocates or locks (a FootPlan holds shared
// tables it is given).  The drift and reaction readers' errors pass through.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/end_line.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// Largest substep times the drift's slope bound (σ·L) of the integrated
// foot: a Runge-Kutta substep errs by about (σL)^5/120 (2.6e-9) of its move
// beside a linear drift, so the feet of a run over time t err by about
// t·L·(σL)^4/120 (5.2e-8·tL) of their moves however its steps are cut
// (beside b = 1 + 0.3x, t = 3 in 10 steps: within 2.3e-8 of the solution's
// size, where a reach of 0.1 leaves 5.5e-7).
inline constexpr double kSubstepReach = 0.05;
// Most substeps a foot takes: 4096·0.05 = 204.8 is the largest T·L taken.
inline constexpr std::uint64_t kMaxFootSubsteps = 4096;

// The most substeps of a foot whose substeps reach `substep_reach` (a
// kernel that names a coarser one than kSubstepReach, the shift step's):
// the same largest T·L, 204.8.
inline double max_foot_substeps(double substep_reach) {
  return std::round(static_cast<double>(kMaxFootSubsteps) * kSubstepReach / substep_reach);
}

// A coefficient's two lines beyond the ends of a grid, in local coordinates
// r = x − xmin (the high end at r = span): value at the end and slope per
// unit of r.
struct EndLines {
  double span = 0.0;
  double lo_value = 0.0;
  double lo_slope = 0.0;
  double hi_value = 0.0;
  double hi_slope = 0.0;

  // The line's value at r beyond the span (r < 0: the low end's).
  double beyond(double r) const {
    return r < 0.0 ? lo_value + lo_slope * r : hi_value + hi_slope * (r - span);
  }
};

// The lines of a coefficient with end node values e0 = v(0), e1 = v(1),
// e2 = v(2) (low) and f0 = v(n − 1), f1 = v(n − 2), f2 = v(n − 3) (high) on
// a grid of spacing h and span (n − 1)·h: the one-sided second-order slopes
// of the linear policy (boundary.hpp), per unit length, formed from the
// differences (end_slope), so that a coefficient equal at its end nodes has
// a line of slope exactly 0.
inline EndLines end_lines(double h, double span, double e0, double e1, double e2, double f0, double f1,
                          double f2) {
  EndLines l;
  l.span = span;
  l.lo_value = e0;
  l.lo_slope = -end_slope(e0, e1, e2) / h;
  l.hi_value = f0;
  l.hi_slope = end_slope(f0, f1, f2) / h;
  return l;
}

// The lines beyond both ends of the coefficient with node values
// value_at(j) -> Result<double> (its errors pass through) on n >= 3 nodes of
// spacing h.
template <class ValueAt>
Result<EndLines> coefficient_lines(std::size_t n, double h, const ValueAt& value_at) {
  double v[6];
  const std::size_t at[6] = {0, 1, 2, n - 1, n - 2, n - 3};
  for (std::size_t k = 0; k < 6; ++k) {
    QV_ASSIGN_OR_RETURN(v[k], value_at(at[k]));
  }
  return end_lines(h, h * static_cast<double>(n - 1), v[0], v[1], v[2], v[3], v[4], v[5]);
}

// Node j's value of n node values v(j), or its ghost value one cell beyond
// an end on that end's line (j = −1 or n), as continued_catmull_rom reads.
template <class ValueAt>
double node_or_ghost(std::ptrdiff_t j, std::size_t n, double h, const EndLines& lines, const ValueAt& v) {
  if (j < 0) return lines.beyond(-h);
  if (static_cast<std::size_t>(j) >= n) return lines.beyond(lines.span + h);
  return v(static_cast<std::size_t>(j));
}

// The Catmull-Rom cubic of cell j (between nodes j and j + 1, j <= n − 2)
// of continued_catmull_rom: 0.5·(2·f1 + s·(c + s·(b + s·a))) at s in
// [0, 1] (the cell's fraction).
struct CatmullRomCell {
  double f1 = 0.0;
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  double at(double s) const { return 0.5 * ((2.0 * f1) + s * (c + s * (b + s * a))); }
};

template <class ValueAt>
CatmullRomCell catmull_rom_cell(std::size_t j, std::size_t n, double h, const EndLines& lines, const ValueAt& v) {
  const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(j);
  const double f0 = node_or_ghost(i - 1, n, h, lines, v), f1 = v(j), f2 = v(j + 1);
  const double f3 = node_or_ghost(i + 2, n, h, lines, v);
  return CatmullRomCell{f1, (3.0 * (f1 - f2) + f3) - f0, (2.0 * f0 - 5.0 * f1) + (4.0 * f2 - f3), f2 - f0};
}

// A drift given by n >= 3 node values v(j) -> double (spacing h, lines
// `lines` beyond the ends) at local coordinate r: beyond the nodes' span its
// line; within it the uniform Catmull-Rom cubic of the node values, whose
// ghost values one cell beyond the ends lie on the lines (so a linear drift
// is reproduced everywhere).
template <class ValueAt>
double continued_catmull_rom(std::size_t n, double h, const EndLines& lines, double r, const ValueAt& v) {
  if (!(r >= 0.0 && r <= lines.span)) return std::isnan(r) ? r : lines.beyond(r);
  const double t = r / h;
  std::size_t i = static_cast<std::size_t>(t);
  if (i > n - 2) i = n - 2;
  return catmull_rom_cell(i, n, h, lines, v).at(t - static_cast<double>(i));
}

// The bound L of the top of this file from n node values v (n >= 3) on a
// grid of spacing h: the largest |v_{j+1} − v_j|/h and the two end lines'
// slopes.  NaN values give NaN; finite values whose differences overflow
// give +inf (LongStepBounds keeps the bound's scale for them).
template <class ValueAt>
double slope_bound_of(std::size_t n, double h, const ValueAt& v) {
  double largest = 0.0;
  bool nan = false;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const double d = std::fabs(v(j + 1) - v(j));
    nan = nan || std::isnan(d);
    largest = std::fmax(largest, d);
  }
  const double lo = std::fabs(end_slope(v(0), v(1), v(2)));
  const double hi = std::fabs(end_slope(v(n - 1), v(n - 2), v(n - 3)));
  nan = nan || std::isnan(lo) || std::isnan(hi);
  if (nan) return std::nan("");
  return std::fmax(largest, std::fmax(lo, hi)) / h;
}

// What decides the feet of a long step beside a drift that varies under
// the linear policy, read once from the drift's node values
// (long_step_bounds) and then asked for any step size in O(1):
//   - the slope bound L (slope_bound_of);
//   - the longest foot time T whose feet stay within the representable grid
//     range (step_range.hpp: 2^52 cells from the first node, less a margin
//     of 2^-10 of it): a kernel's own foot x + T·b(x) reaches at most
//     T·max|b| beyond the nodes' span; an integrated foot leaves the span
//     only beyond an end where the drift points out of the grid, on the
//     flow of the drift's line there, b_e·(e^{gT} − 1)/g beyond the end at
//     the most (b_e the outward drift at the end, g its outward slope:
//     unbounded only where g >= 0).  forward_time follows b, backward_time
//     −b (the adjoint's backward characteristic).
// Both are formed so that the drift scaled by s and the time by 1/s give
// the same rule (T·L, and the times by ratios of the drift's values).  A
// drift whose finite node values change faster than the largest double
// allows per unit length (L overflows; so would the end lines every foot
// reads) is `overflow`: its steps are refused (check_long_step_bounds).  A
// NaN drift gives a NaN L (the rule then keeps the kernel's own foot, whose
// sample reports the NaN).
struct LongStepBounds {
  double slope_bound = 0.0;
  bool overflow = false;
  double own_time = HUGE_VAL;
  double forward_time = HUGE_VAL;
  double backward_time = HUGE_VAL;
  // The line through the first and the last node value (its slope per unit
  // length), the largest distance of a node value from it, and the largest
  // |value| (line_flow_holds).  NaN or overflowing values: deviation +inf.
  double line_slope = 0.0;
  double line_deviation = HUGE_VAL;
  double largest = 0.0;

  // T·L.
  double reach(double time) const { return time * slope_bound; }
  // The T at which T·L equals `reach`.
  double reach_time(double reach) const { return reach / slope_bound; }
  // The longest integrated foot time along sign·b.
  double integrated_time(double sign) const { return sign > 0.0 ? forward_time : backward_time; }
};

// The refusal of every step beside a drift whose slope bound overflows.
inline constexpr const char* kOverflowingSlope =
    "under the linear boundary the drift changes between neighbouring nodes faster than the largest double "
    "per unit length (scale x or b)";
inline Status check_long_step_bounds(const LongStepBounds& b) {
  if (!b.overflow) return ok_status();
  return Err(CoreError::domain_violation(kOverflowingSlope, HUGE_VAL));
}

namespace characteristic_detail {

// log(1 + z)/z, by series near 0.
inline double log1p_ratio(double z) {
  if (std::fabs(z) < 1e-4) return 1.0 + z * (-0.5 + z * (1.0 / 3.0 - z / 4.0));
  return std::log1p(z) / z;
}

// The time the flow X' = b + g·X of a drift's line beyond an end (outward
// coordinate X from the end, b > 0 the outward drift there, g its outward
// slope) takes to reach `cells` cells of spacing h beyond the end,
// log(1 + g·cells·h/b)/g, given b/8 and g·h/8 (formed from the node values
// divided by 8: finite for every finite drift), by the ratio g·h/b, so that
// it overflows only where the time does.  +inf where the flow never gets
// there (g < 0 and the distance at or beyond the line's rest point) or no
// foot leaves there (b <= 0).
inline double line_flow_time(double b8, double g8_cell, double cells, double h) {
  if (!(b8 > 0.0)) return HUGE_VAL;
  const double z = (g8_cell / b8) * cells;
  if (!(z > -1.0)) return HUGE_VAL;
  if (std::fabs(z) < 1e-4) return ((cells * h) * 0.125 / b8) * log1p_ratio(z);
  // log(1 + z) as log z from 2^60 on, where the two agree to the last bit,
  // formed from its factors (z itself may overflow).
  const double log1p_z = z < 0x1p60 ? std::log1p(z) : (std::log(g8_cell) + std::log(cells)) - std::log(b8);
  return ((log1p_z * 0.125) * h) / g8_cell;
}

}  // namespace characteristic_detail

// The bounds of a drift with node values v(j) -> double on n >= 3 nodes of
// spacing h (LongStepBounds).
template <class ValueAt>
LongStepBounds long_step_bounds(std::size_t n, double h, const ValueAt& v) {
  using characteristic_detail::line_flow_time;
  LongStepBounds b;
  b.slope_bound = slope_bound_of(n, h, v);
  if (std::isnan(b.slope_bound)) {
    for (std::size_t j = 0; j < n; ++j)
      if (std::isnan(v(j))) return b;
  }
  // Finite values whose differences (or the end lines' sums) overflow give
  // an infinite L (or NaN from inf − inf).
  if (!std::isfinite(b.slope_bound)) {
    b.slope_bound = HUGE_VAL;
    b.overflow = true;
    return b;
  }
  double largest = 0.0;
  for (std::size_t j = 0; j < n; ++j) largest = std::fmax(largest, std::fabs(v(j)));
  b.largest = largest;
  // The end lines' values and outward slopes per cell, from the values
  // divided by 8 (their sums cannot overflow).
  const auto e = [&v](std::size_t j) { return v(j) * 0.125; };
  {
    // The line through the first and the last value, and the values'
    // largest distance from it (formed from the values divided by 8, so
    // that no difference overflows).
    const double cells = static_cast<double>(n - 1);
    const double first = e(0);
    const double rise = e(n - 1) - first;
    double deviation = 0.0;
    for (std::size_t j = 1; j + 1 < n; ++j) {
      const double off = std::fabs((e(j) - first) - rise * (static_cast<double>(j) / cells));
      deviation = std::isnan(off) ? HUGE_VAL : std::fmax(deviation, off);
    }
    b.line_deviation = deviation * 8.0;
    b.line_slope = ((rise / cells) * 8.0) / h;
  }
  const double lo_value = e(0), lo_cell = -end_slope(e(0), e(1), e(2));
  const double hi_value = e(n - 1), hi_cell = end_slope(e(n - 1), e(n - 2), e(n - 3));
  // The room of a foot beyond each end, in cells: 2^52 from the first
  // node, less the margin and (beyond the high end) the nodes' span.
  const double cells_max = kMaxStepCells * (1.0 - 0x1p-10);
  const double span_cells = static_cast<double>(n - 1);
  const double room_low = cells_max;
  const double room_high = cells_max - span_cells;
  if (largest > 0.0) b.own_time = (room_high * h) / largest;
  // Forward: out of the high end where its drift is > 0 (outward slope the
  // line's), out of the low end where it is < 0 (outward drift −lo_value,
  // outward slope the line's, measured outward); backward the same for −b.
  b.forward_time = std::fmin(line_flow_time(hi_value, hi_cell, room_high, h),
                             line_flow_time(-lo_value, lo_cell, room_low, h));
  b.backward_time = std::fmin(line_flow_time(-hi_value, -hi_cell, room_high, h),
                              line_flow_time(lo_value, -lo_cell, room_low, h));
  return b;
}

// The tighter of two bounds (the drifts of several lines along one axis,
// which have no one line).
inline LongStepBounds tighter_bounds(const LongStepBounds& a, const LongStepBounds& b) {
  LongStepBounds out = a;
  if (std::isnan(b.slope_bound) || b.slope_bound > a.slope_bound) out.slope_bound = b.slope_bound;
  out.overflow = a.overflow || b.overflow;
  out.own_time = std::fmin(a.own_time, b.own_time);
  out.forward_time = std::fmin(a.forward_time, b.forward_time);
  out.backward_time = std::fmin(a.backward_time, b.backward_time);
  out.largest = std::fmax(a.largest, b.largest);
  out.line_deviation = HUGE_VAL;
  return out;
}

// The substeps of a foot of time T = tau·time_per_tau along sign·b: 1 where
// T·L <= plain_reach (the kernel's own foot, also where T·L is NaN), else
// ceil(T·L / substep_reach); 0 where the step is refused: its foot beyond
// the representable time of the foot it takes, or T·L beyond
// max_foot_substeps(substep_reach) substeps (204.8).
inline std::uint64_t long_step_rule(double tau, double time_per_tau, const LongStepBounds& b, double plain_reach,
                                    double sign, double substep_reach = kSubstepReach) {
  if (b.overflow) return 0;
  const double time = tau * time_per_tau;
  const double reach = b.reach(time);
  if (!(reach > plain_reach)) return time > b.own_time ? 0 : 1;
  if (std::ceil(reach / substep_reach) > max_foot_substeps(substep_reach)) return 0;
  if (time > b.integrated_time(sign)) return 0;
  return static_cast<std::uint64_t>(std::ceil(reach / substep_reach));
}

// The step's names in its refusals (CoreError::cfl_step_limit): the reach
// of the integrated foot, and the representable grid range.
inline constexpr const char* kLongStepFoot =
    "a transport step beside a varying drift under the linear boundary (tau times the drift's largest "
    "slope at most 204.8)";
inline constexpr const char* kLongStepRange =
    "a transport step beside a varying drift under the linear boundary (its feet within the representable "
    "grid range, 2^52 cells)";

// The longest time T at which every limit of long_step_rule holds (the
// passing steps lie below it): the integrated reach, the integrated foot's
// representable time, and the own foot's where the own foot is taken below
// it.  `range` says whether a representable time is the smallest.
struct LongStepLimit {
  double time = HUGE_VAL;
  bool range = false;
};
inline LongStepLimit long_step_limit(const LongStepBounds& b, double plain_reach, double sign,
                                     double substep_reach = kSubstepReach) {
  LongStepLimit out;
  out.time = b.reach_time(max_foot_substeps(substep_reach) * substep_reach);
  const double integrated = b.integrated_time(sign);
  if (integrated < out.time) out = LongStepLimit{integrated, true};
  // The own foot is taken up to T·L = plain_reach.
  const double own_end = plain_reach > 0.0 ? b.reach_time(plain_reach) : 0.0;
  if (b.own_time < std::fmin(out.time, own_end)) out = LongStepLimit{b.own_time, true};
  return out;
}

// The substeps of a step tau's feet (long_step_rule), or its refusal:
// CflViolated naming the largest step (four significant digits) that the
// same rule passes, below the smallest of the limits (long_step_limit), and
// the name of that limit (kLongStepFoot, or kLongStepRange where the
// representable range is the smaller); `reach_name` and `range_name` name
// them for a kernel whose texts say more (time_per_tau 2: "2 tau").
inline Result<std::uint64_t> long_step_substeps(double tau, double time_per_tau, const LongStepBounds& b,
                                                double plain_reach, double sign,
                                                const char* reach_name = kLongStepFoot,
                                                const char* range_name = kLongStepRange) {
  QV_TRY(check_long_step_bounds(b));
  const std::uint64_t m = long_step_rule(tau, time_per_tau, b, plain_reach, sign);
  if (m > 0) return m;
  const LongStepLimit limit = long_step_limit(b, plain_reach, sign);
  const double passing = four_digit_passing(
      limit.time / time_per_tau, [&](double t) { return long_step_rule(t, time_per_tau, b, plain_reach, sign) > 0; });
  return Err(CoreError::cfl_step_limit(limit.range ? range_name : reach_name, tau, passing));
}

struct CrossingTimes;

// How the feet of one step size are found: the substeps of each foot (1:
// the kernel's own foot) and, for integrated feet, the lines of the drift
// and the reaction beyond the ends.  far_low and far_high: the reaction's
// line at that end has a slope, so a foot beyond it where data enter takes
// the far-field problem's value (FarFieldMap) rather than the line read at
// the foot; both lines are then set whatever the substeps.
struct FootPlan {
  std::uint64_t substeps = 1;
  // The integrated foot in `substeps` substeps rather than the kernel's own
  // (a kernel whose integrated foot starts from one substep sets it; else
  // substeps > 1 says so).
  bool integrated = false;
  // The integrated foot as the flow of the drift's line (line_foot, where
  // line_flow_holds), of slope line_slope per unit length within the
  // nodes' span, rather than in substeps.
  bool line = false;
  double line_slope = 0.0;
  // The drift's node values, where the kernel reads its integrated feet's
  // drift from them (continued_catmull_rom); null otherwise.
  std::shared_ptr<const std::vector<double>> drift_nodes{};
  // The drift's crossing times (crossing_times.hpp), where the kernel reads
  // its integrated feet from them; null otherwise.
  std::shared_ptr<const CrossingTimes> crossing{};
  EndLines drift{};
  EndLines reaction{};
  bool far_low = false;
  bool far_high = false;
};

// A foot reached by the integrated characteristic: its local coordinate and
// the reaction integrated along the path (0 without a reaction).  Where the
// path left the grid through an end where the drift points out of it (data
// enter there), `beyond` is the time it spent beyond that end and
// `inside_reaction` the reaction integrated up to the end (`reaction` less
// the part along the reaction's line beyond it); beyond < 0 otherwise.
struct CharacteristicFoot {
  double r = 0.0;
  double reaction = 0.0;
  double beyond = -1.0;
  double inside_reaction = 0.0;
};

namespace characteristic_detail {

// (e^z − 1)/z and (e^z − 1 − z)/z², by series near 0.
inline double phi1(double z) {
  if (std::fabs(z) < 1e-5) return 1.0 + z * (0.5 + z / 6.0);
  return std::expm1(z) / z;
}
inline double phi2(double z) {
  if (std::fabs(z) < 1e-3) return 0.5 + z * (1.0 / 6.0 + z * (1.0 / 24.0 + z / 120.0));
  return (std::expm1(z) - z) / (z * z);
}
}  // namespace characteristic_detail

// The time the flow of the drift's line beyond an end (outward drift b_e at
// the end, outward slope g) takes from the end to the outward distance d:
// log(1 + g·d/b_e)/g.  Negative where no such path exists (b_e <= 0, or d at
// or beyond the line's rest point).
inline double time_beyond_end(double b_e, double g, double d) {
  if (!(b_e > 0.0)) return -1.0;
  const double z = g * (d / b_e);
  if (!(z > -1.0)) return -1.0;
  return (d / b_e) * characteristic_detail::log1p_ratio(z);
}

// The far-field problem at an end of the linear policy where data enter:
// beyond the end the state is the line of the end's value U and outward
// slope P (u_xx = 0), which the equation u_t = b u_x + c u and its
// x-derivative carry at the end, in the outward coordinate, by
//   d/ds (U, P) = [[c, b], [c', b' + c]] (U, P),
// b > 0 the outward drift at the end, b' = g its outward slope, c the
// reaction there and c' its outward slope.  Over a time s, U(s) = m00·U +
// m01·P and P(s) = m10·U + m11·P.  For c' = 0 the first row is the line
// read at the characteristic's foot (m01/m00 = b·(e^{gs} − 1)/g, its
// distance beyond the end) times e^{cs}, and P(s) = e^{(g+c)s}·P.
struct FarFieldMap {
  double m00 = 1.0;
  double m01 = 0.0;
  double m10 = 0.0;
  double m11 = 1.0;
};

// e^{sM} of FarFieldMap in closed form: e^{cs}·e^{sN} with N = [[0, b],
// [c', g]], formed in the step's own units (G = g·s, c·s, bs = b·s, cs' =
// c'·s, so that a drift scaled by any factor with the time by its inverse
// gives the same map, and no square of a rate overflows or underflows).
// sN's eigenvalues hi >= lo are G/2 ± δ, δ² = G²/4 + bs·cs' (each formed
// without cancellation: hi·lo = −bs·cs').  Real δ, with p = (1 −
// e^{−2δ})/(2δ) and e = e^{cs + hi}:
//   m01 = e·bs·p, m10 = e·cs'·p,
//   m00 = (hi·e^{cs+lo} − lo·e)/(2δ) where lo <= 0 < hi (two terms of one
//         sign), e·(1 − hi·p) otherwise,
//   m11 = (hi·e + (−lo)·e^{cs+lo})/(2δ) where lo <= 0 < hi, e·(1 + lo·p)
//         otherwise,
// so that no term outgrows the result but where the result itself crosses
// 0, and c' = 0 gives m10 = 0 exactly; imaginary δ = iω: e^{cs+G/2} times
// cos ω ∓ (G/2)·sinc ω on the diagonal, bs·sinc ω and c'·s·sinc ω off it.
// An overflowing exponent gives infinities (the problem's own solution
// overflows).
inline FarFieldMap far_field_map(double b, double g, double c, double c_slope, double s) {
  const double big_g = g * s;
  const double bs = b * s;
  const double cps = c_slope * s;
  const double cs = c * s;
  // Where every rate times s is below 1e-8 the closed form's δ, the root of
  // a square that underflows, vanishes and the map would divide by it (a
  // step of 1e-300 beside a drift that grows where data enter): there the
  // series to second order, e^{cs}·(I + sN + (sN)²/2), which errs by
  // (s|M|)³/6 < 2e-25 of the map.
  constexpr double kSeries = 1e-8;
  if (std::fabs(big_g) < kSeries && std::fabs(cs) < kSeries && std::fabs(bs * cps) < kSeries * kSeries) {
    const double ec = std::exp(cs);
    const double half_bc = 0.5 * (bs * cps);
    return FarFieldMap{ec * (1.0 + half_bc), ec * (bs * (1.0 + 0.5 * big_g)), ec * (cps * (1.0 + 0.5 * big_g)),
                       ec * ((1.0 + big_g) + (half_bc + 0.5 * (big_g * big_g)))};
  }
  const double d2 = 0.25 * (big_g * big_g) + bs * cps;
  if (d2 >= 0.0) {
    const double delta = std::sqrt(d2);
    double hi;
    double lo;
    if (big_g > 0.0) {
      hi = 0.5 * big_g + delta;
      lo = -(bs * cps) / hi;
    } else {
      lo = 0.5 * big_g - delta;
      hi = lo != 0.0 ? -(bs * cps) / lo : 0.0;
    }
    const double e = std::exp(cs + hi);
    const double p = characteristic_detail::phi1(-2.0 * delta);
    if (lo <= 0.0 && hi > 0.0) {
      const double e_lo = std::exp(cs + lo);
      const double m00 = (hi * e_lo + (-lo) * e) / (2.0 * delta);
      const double m11 = (hi * e + (-lo) * e_lo) / (2.0 * delta);
      return FarFieldMap{m00, e * (bs * p), e * (cps * p), m11};
    }
    return FarFieldMap{e * (1.0 - hi * p), e * (bs * p), e * (cps * p), e * (1.0 + lo * p)};
  }
  const double w = std::sqrt(-d2);
  const double sinc = std::fabs(w) < 1e-4 ? 1.0 - w * w / 6.0 : std::sin(w) / w;
  const double e = std::exp(cs + 0.5 * big_g);
  const double skew = (0.5 * big_g) * sinc;
  return FarFieldMap{e * (std::cos(w) - skew), e * (bs * sinc), e * (cps * sinc), e * (std::cos(w) + skew)};
}

// Spread of a departure of the drift's node values from a line in the drift
// a foot reads (the Catmull-Rom cubic between the nodes, its end cells'
// ghost values on the end lines), with a margin.
inline constexpr double kLineSpread = 8.0;

// Whether the flow of the drift's line (line_foot) stands in for the
// integrated foot of time T in m substeps (long_step_rule): where the
// drift's node values lie so near one line (LongStepBounds::line_deviation
// δ) that the feet its departure from the line moves, by at most
// kLineSpread·δ·T·φ1(TL), move by no more than the Runge-Kutta substeps' own
// error, (σL)^4/120 of a move of max|b|·T·φ1(TL) (σ = T/m).  A linear drift
// read with its rounding takes the line's flow from T·L of about 0.001 up.
inline bool line_flow_holds(double time, std::uint64_t m, const LongStepBounds& b) {
  const double sl = b.reach(time) / static_cast<double>(m);
  const double substep_error = ((sl * sl) * (sl * sl)) / 120.0;
  return kLineSpread * b.line_deviation <= substep_error * b.largest;
}

namespace characteristic_detail {

// The flow over time `rest` of the drift's line beyond the end (high or
// low) from local coordinate r at or beyond it, where the path's drift is
// bx: where it ends.
inline double beyond_flow(double r, double bx, double rest, bool high, double sign, const EndLines& lines) {
  const double g = sign * (high ? lines.hi_slope : lines.lo_slope);
  return r + bx * rest * phi1(g * rest);
}

}  // namespace characteristic_detail

// The foot of a path along sign·b from local coordinate r0 within the
// nodes' span over time T, where the drift is the line through r0's value
// b0 of slope g per unit length (within the span) and its end lines
// `lines` beyond: the line's flow r0 + sign·b0·T·φ1(sign·g·T) in closed
// form, and where that leaves the span, the time t_c it takes to the end
// and from there the end line's flow over T − t_c (the time spent beyond
// that end, `beyond`; data enter there).  No reaction is integrated.
inline CharacteristicFoot line_foot(double r0, double time, double sign, double b0, double g,
                                    const EndLines& lines) {
  using characteristic_detail::phi1;
  const double b = sign * b0;
  const double slope = sign * g;
  CharacteristicFoot foot{r0 + b * time * phi1(slope * time), 0.0};
  const bool high = foot.r > lines.span;
  if (!(high || foot.r < 0.0)) return foot;
  // The path reaches the end, so its drift points out there all the way.
  const double crossing = time_beyond_end(high ? b : -b, slope, high ? lines.span - r0 : r0);
  const double rest = time - std::fmin(std::fmax(crossing, 0.0), time);
  const double end = high ? lines.span : 0.0;
  foot.r = characteristic_detail::beyond_flow(end, sign * (high ? lines.hi_value : lines.lo_value), rest, high, sign,
                                              lines);
  foot.beyond = rest;
  return foot;
}

// The foot of the characteristic from local coordinate r0 over time T in m
// substeps (long_step_rule), as at the top of this file.  sign = +1 follows b,
// −1 follows −b (a backward characteristic).  drift(r) -> Result<double> and
// reaction(r) -> Result<double> read b and c at any local coordinate (their
// lines beyond the ends); lines: the drift's and the reaction's end lines.
// with_reaction false: no reaction is read (0).
template <class Drift, class Reaction>
Result<CharacteristicFoot> characteristic_foot(double r0, double time, std::uint64_t m, double sign,
                                               const EndLines& drift_lines, const EndLines& reaction_lines,
                                               const Drift& drift, const Reaction& reaction, bool with_reaction) {
  using characteristic_detail::phi1;
  using characteristic_detail::phi2;
  const double sigma = time / static_cast<double>(m);
  const auto b = [&](double r) -> Result<double> {
    QV_ASSIGN_OR_RETURN(const double v, drift(r));
    return sign * v;
  };
  const auto c = [&](double r) -> Result<double> {
    if (!with_reaction) return 0.0;
    return reaction(r);
  };
  // A path at `at` beyond the end (high or low) where the drift points out
  // of the grid, with `rest` of its time still to go and the reaction
  // integrated so far: the time from the end to `at` on the flow of the
  // drift's line (the path crossed the end within its last substep), plus
  // the rest, and the reaction up to the end (the part beyond it along the
  // reaction's line taken off).
  const auto leave = [&](CharacteristicFoot& foot, double at, bool high, double integral_so_far, double rest) {
    const double v_end = sign * (high ? drift_lines.hi_value : drift_lines.lo_value);
    const double g = sign * (high ? drift_lines.hi_slope : drift_lines.lo_slope);
    const double part = time_beyond_end(high ? v_end : -v_end, g, high ? at - drift_lines.span : -at);
    if (part < 0.0) return;
    foot.beyond = part + rest;
    if (!with_reaction) return;
    const double c_end = high ? reaction_lines.hi_value : reaction_lines.lo_value;
    const double gc = high ? reaction_lines.hi_slope : reaction_lines.lo_slope;
    foot.inside_reaction = integral_so_far - (c_end * part + ((gc * (v_end * part)) * part) * phi2(g * part));
  };
  double x = r0;
  double integral = 0.0;
  QV_ASSIGN_OR_RETURN(double c0, c(x));
  QV_ASSIGN_OR_RETURN(double bx, b(x));
  for (std::uint64_t k = 0; k < m; ++k) {
    const double rest = static_cast<double>(m - k) * sigma;
    const bool beyond_high = x > drift_lines.span;
    const bool beyond_low = x < 0.0;
    if ((beyond_high && bx >= 0.0) || (beyond_low && bx <= 0.0)) {
      // The drift's line beyond the end, followed in closed form: it points
      // out of the grid here, so the path stays beyond the end.
      CharacteristicFoot foot;
      leave(foot, x, beyond_high, integral, rest);
      const double g = sign * (beyond_high ? drift_lines.hi_slope : drift_lines.lo_slope);
      const double gc = beyond_high ? reaction_lines.hi_slope : reaction_lines.lo_slope;
      if (with_reaction) integral += c0 * rest + ((gc * (bx * rest)) * rest) * phi2(g * rest);
      foot.r = characteristic_detail::beyond_flow(x, bx, rest, beyond_high, sign, drift_lines);
      foot.reaction = integral;
      return foot;
    }
    // The classical Runge-Kutta substep; the reaction by Simpson's rule at
    // the path's cubic Hermite midpoint.
    QV_ASSIGN_OR_RETURN(const double k2, b(x + (sigma / 2.0) * bx));
    QV_ASSIGN_OR_RETURN(const double k3, b(x + (sigma / 2.0) * k2));
    QV_ASSIGN_OR_RETURN(const double k4, b(x + sigma * k3));
    const double next = x + (sigma / 6.0) * ((bx + 2.0 * k2) + (2.0 * k3 + k4));
    QV_ASSIGN_OR_RETURN(const double b1, b(next));
    QV_ASSIGN_OR_RETURN(const double c1, c(next));
    if (with_reaction) {
      QV_ASSIGN_OR_RETURN(const double cm, c(0.5 * (x + next) + (sigma / 8.0) * (bx - b1)));
      integral += (sigma / 6.0) * ((c0 + 4.0 * cm) + c1);
    }
    if (next == x) {
      // A rest point of the substep's map: the remaining substeps leave the
      // foot here.
      integral += c1 * (rest - sigma);
      return CharacteristicFoot{x, integral};
    }
    x = next;
    bx = b1;
    c0 = c1;
  }
  CharacteristicFoot foot{x, integral};
  if ((x > drift_lines.span && bx >= 0.0) || (x < 0.0 && bx <= 0.0)) leave(foot, x, x > 0.0, integral, 0.0);
  return foot;
}

}  // namespace quorvane
