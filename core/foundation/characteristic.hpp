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
//   - where T·L <= the kernel's own reach (kPlainFootReach unless it sets
//     one; L = slope_bound_of: the drift's largest change between
//     neighbouring nodes per unit length, and the slopes of its two end
//     lines), the kernel's own foot, its bits unchanged;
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
// m is capped at kMaxFootSubsteps: a step with T·L above kMaxFootSubsteps·
// kSubstepReach (204.8) is refused before any node is written, as
// CflViolated naming the largest step that passes (long_step_refusal).  A
// foot costs at most 4m + 1 drift reads (and with a reaction 2m + 1 reaction
// reads).
//
// Header templates; nothing allocates or locks.  The drift and reaction
// readers' errors pass through.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/core_error.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// Largest T·L at which a kernel's own foot is kept.
inline constexpr double kPlainFootReach = 0.5;
// Largest substep times the drift's slope bound (σ·L) of the integrated
// foot: a Runge-Kutta substep errs by about (σL)^5/120 (8e-8) of its move
// beside a linear drift.
inline constexpr double kSubstepReach = 0.1;
// Most substeps a foot takes: 2048·0.1 = 204.8 is the largest T·L taken.
inline constexpr std::uint64_t kMaxFootSubsteps = 2048;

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
// of the linear policy (boundary.hpp), per unit length.
inline EndLines end_lines(double h, double span, double e0, double e1, double e2, double f0, double f1,
                          double f2) {
  EndLines l;
  l.span = span;
  l.lo_value = e0;
  l.lo_slope = ((4.0 * e1 - 3.0 * e0) - e2) * 0.5 / h;
  l.hi_value = f0;
  l.hi_slope = ((3.0 * f0 - 4.0 * f1) + f2) * 0.5 / h;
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
  const double s = t - static_cast<double>(i);
  const auto at = [&](std::size_t j, int off) {
    if (off < 0 && j == 0) return lines.beyond(-h);
    if (j + static_cast<std::size_t>(off > 0 ? off : 0) >= n) return lines.beyond(lines.span + h);
    return v(off < 0 ? j - 1 : j + static_cast<std::size_t>(off));
  };
  const double f0 = at(i, -1), f1 = v(i), f2 = v(i + 1), f3 = at(i, 2);
  return 0.5 * ((2.0 * f1) + s * ((f2 - f0) + s * (((2.0 * f0 - 5.0 * f1) + (4.0 * f2 - f3)) +
                                                  s * ((3.0 * (f1 - f2) + f3) - f0))));
}

// The bound L of the top of this file from n node values v (n >= 3) on a
// grid of spacing h: the largest |v_{j+1} − v_j|/h and the two end lines'
// slopes.  NaN values give NaN.
template <class ValueAt>
double slope_bound_of(std::size_t n, double h, const ValueAt& v) {
  double largest = 0.0;
  bool nan = false;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const double d = std::fabs(v(j + 1) - v(j));
    nan = nan || std::isnan(d);
    largest = std::fmax(largest, d);
  }
  const double lo = std::fabs((4.0 * v(1) - 3.0 * v(0)) - v(2)) * 0.5;
  const double hi = std::fabs((3.0 * v(n - 1) - 4.0 * v(n - 2)) + v(n - 3)) * 0.5;
  nan = nan || std::isnan(lo) || std::isnan(hi);
  if (nan) return std::nan("");
  return std::fmax(largest, std::fmax(lo, hi)) / h;
}

// The step's name in its refusal (CoreError::cfl_step_limit).
inline constexpr const char* kLongStepFoot =
    "a transport step beside a varying drift under the linear boundary (its time times the drift's largest "
    "slope at most 204.8)";

// Whether a foot of time T = tau·time_per_tau under a drift of slope bound L
// is taken: T·L within the largest integrated reach.
inline bool foot_within_reach(double tau, double time_per_tau, double slope_bound) {
  const double reach = (tau * time_per_tau) * slope_bound;
  return !(std::ceil(reach / kSubstepReach) > static_cast<double>(kMaxFootSubsteps));
}

// The refusal of a step tau whose foot (of time tau·time_per_tau) lies
// beyond the largest integrated reach, naming the largest step that passes
// (four significant digits).
inline CoreError long_step_refusal(double tau, double slope_bound, double time_per_tau) {
  const double limit = static_cast<double>(kMaxFootSubsteps) * kSubstepReach / (slope_bound * time_per_tau);
  const double passing = four_digit_passing(
      limit, [&](double t) { return foot_within_reach(t, time_per_tau, slope_bound); });
  return CoreError::cfl_step_limit(kLongStepFoot, tau, passing);
}

// The substeps of a foot of time T = tau·time_per_tau under a drift of slope
// bound L: 1 (the kernel's own foot) where T·L <= plain_reach (the largest
// T·L at which the kernel keeps its own foot) or L is not finite (a
// non-finite drift, which the rule reports as it does without this), else
// ceil(T·L / kSubstepReach); refused beyond kMaxFootSubsteps.
inline Result<std::uint64_t> foot_substeps(double tau, double time_per_tau, double slope_bound,
                                           double plain_reach = kPlainFootReach) {
  const double reach = (tau * time_per_tau) * slope_bound;
  if (!std::isfinite(reach) || !(reach > plain_reach)) return std::uint64_t{1};
  if (!foot_within_reach(tau, time_per_tau, slope_bound))
    return Err(long_step_refusal(tau, slope_bound, time_per_tau));
  return static_cast<std::uint64_t>(std::ceil(reach / kSubstepReach));
}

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
// log(1 + z)/z, by series near 0.
inline double log1p_ratio(double z) {
  if (std::fabs(z) < 1e-4) return 1.0 + z * (-0.5 + z * (1.0 / 3.0 - z / 4.0));
  return std::log1p(z) / z;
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
// m01·P.  For c' = 0 this is the line read at the characteristic's foot
// (m01/m00 = b·(e^{gs} − 1)/g, its distance beyond the end) times e^{cs}.
struct FarFieldMap {
  double m00 = 1.0;
  double m01 = 0.0;
};

// e^{sM} of FarFieldMap in closed form: e^{cs}·e^{sN} with N = [[0, b],
// [c', g]], whose eigenvalues hi >= lo are g/2 ± δ, δ² = g²/4 + b·c'
// (each formed without cancellation: hi·lo = −b·c').  Real δ:
//   m01 = e^{(c+hi)s}·b·p, p = (1 − e^{−2δs})/(2δ),
//   m00 = (hi·e^{(c+lo)s} − lo·e^{(c+hi)s})/(2δ) where lo <= 0 < hi (two
//         terms of one sign), e^{(c+hi)s}(1 − hi·p) otherwise,
// so that no term outgrows the result but where the result itself crosses
// 0; imaginary δ = iω: e^{(c+g/2)s} times cos ωs − (g/2)·s·sinc ωs and
// b·s·sinc ωs.  An overflowing exponent gives infinities (the problem's own
// solution overflows).
inline FarFieldMap far_field_map(double b, double g, double c, double c_slope, double s) {
  const double d2 = 0.25 * (g * g) + b * c_slope;
  if (d2 >= 0.0) {
    const double delta = std::sqrt(d2);
    double hi;
    double lo;
    if (g > 0.0) {
      hi = 0.5 * g + delta;
      lo = -(b * c_slope) / hi;
    } else {
      lo = 0.5 * g - delta;
      hi = lo != 0.0 ? -(b * c_slope) / lo : 0.0;
    }
    const double e = std::exp((c + hi) * s);
    const double p = s * characteristic_detail::phi1(-2.0 * delta * s);
    if (lo <= 0.0 && hi > 0.0) {
      const double m00 = (hi * std::exp((c + lo) * s) + (-lo) * e) / (2.0 * delta);
      return FarFieldMap{m00, e * (b * p)};
    }
    return FarFieldMap{e * (1.0 - hi * p), e * (b * p)};
  }
  const double ws = std::sqrt(-d2) * s;
  const double sinc = std::fabs(ws) < 1e-4 ? 1.0 - ws * ws / 6.0 : std::sin(ws) / ws;
  const double e = std::exp((c + 0.5 * g) * s);
  return FarFieldMap{e * (std::cos(ws) - (0.5 * g) * (s * sinc)), e * (b * (s * sinc))};
}

// The foot of the characteristic from local coordinate r0 over time T in m
// substeps (foot_substeps), as at the top of this file.  sign = +1 follows b,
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
    foot.inside_reaction = integral_so_far - (c_end * part + (gc * v_end) * (part * part) * phi2(g * part));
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
      const double z = g * rest;
      const double moved = bx * rest * phi1(z);
      if (with_reaction) integral += c0 * rest + (gc * bx) * (rest * rest) * phi2(z);
      x += moved;
      foot.r = x;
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
      CharacteristicFoot foot;
      foot.r = x;
      foot.reaction = integral;
      return foot;
    }
    x = next;
    bx = b1;
    c0 = c1;
  }
  CharacteristicFoot foot;
  foot.r = x;
  foot.reaction = integral;
  if ((x > drift_lines.span && bx >= 0.0) || (x < 0.0 && bx <= 0.0)) leave(foot, x, x > 0.0, integral, 0.0);
  return foot;
}

}  // namespace quorvane
