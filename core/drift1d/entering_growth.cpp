#include "drift1d/entering_growth.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvane {

namespace {

// log of the largest double, and the margin by which the data's own answer
// must exceed it to be refused as an overflow.
constexpr double kLogMax = 709.782712893384;
constexpr double kOverflowMargin = 20.0;
constexpr double kLn2 = 0.6931471805599453;

// The outward change per node of the linear policy's line at an end:
// (3 f(end) − 4 f(next) + f(third)) / 2, grouped as the policy groups it.
double outward_change(const EndNodes& v) { return ((3.0 * v.end - 4.0 * v.next) + v.third) * 0.5; }

// v times 2^-e (exact while no value falls below the normal range).
EndNodes scaled(const EndNodes& v, int e) {
  return EndNodes{std::ldexp(v.end, -e), std::ldexp(v.next, -e), std::ldexp(v.third, -e)};
}

// The binary exponent of the largest magnitude of v (none for zeros).
int exponent_of(const EndNodes& v) {
  return std::ilogb(std::fmax(std::fabs(v.end), std::fmax(std::fabs(v.next), std::fabs(v.third))));
}

bool all_zero(const EndNodes& v) { return v.end == 0.0 && v.next == 0.0 && v.third == 0.0; }

// The quantities of an end that do not depend on t.  The drift is scaled by a
// power of two (its ratios are those of the unscaled drift), the data by that
// of their largest magnitude `size`, so no line's change overflows.
struct EndShape {
  bool grows = false;
  double log_g = 0.0;     // log of the drift's outward slope g (per unit time)
  double log_beta = 0.0;  // log of beta = b / (g h), the cells the end's drift moves per unit of growth
  double c = 0.0;         // the reaction at the end
  double q = 0.0;         // 4 b c' / g^2: M's eigenvalues are c + g (1 ± sqrt(1 + q)) / 2
  double u = 0.0;         // the data's end value, over 2^data_e
  double ps = 0.0;        // their outward change per node, over 2^data_e
  double log_unit = 0.0;  // log of size / 2^data_e
  int data_e = 0;
};

EndShape shape_of(const EnteringEnd& end, double size) {
  EndShape s;
  if (all_zero(end.drift)) return s;
  const EndNodes b = scaled(end.drift, exponent_of(end.drift));
  const double gn = outward_change(b);
  // The change of a drift equal at the three nodes is rounding (up to
  // 8 units of its last place); it grows only beyond that.
  const double rounding = 0x1p-49 * std::fmax(std::fabs(b.end), std::fmax(std::fabs(b.next), std::fabs(b.third)));
  if (!(b.end > 0.0) || !(gn > rounding) || !std::isfinite(gn) || !(end.h > 0.0)) return s;
  s.grows = true;
  const int eb = exponent_of(end.drift);
  s.log_g = std::log(gn) + eb * kLn2 - std::log(end.h);
  s.log_beta = std::log(b.end) - std::log(gn);
  s.c = end.reaction.end;
  if (!all_zero(end.reaction)) {
    const int ec = exponent_of(end.reaction);
    const double cn = outward_change(scaled(end.reaction, ec));
    // 4 (b / g) (c' / g) with b / g = beta h and c' = cn / h, cn the change per node:
    // 4 beta cn / g.
    if (cn != 0.0)
      s.q = std::copysign(4.0 * std::exp(s.log_beta + std::log(std::fabs(cn)) + ec * kLn2 - s.log_g), cn);
  }
  if (size > 0.0) {
    s.data_e = std::ilogb(size);
    const EndNodes d = scaled(end.data, s.data_e);
    s.u = d.end;
    s.ps = outward_change(d);
    s.log_unit = std::log(std::ldexp(size, -s.data_e));
  }
  return s;
}

// (1 − e^-x) / x for x >= 0 (1 at 0), without cancellation.
double one_minus_exp_over(double x) { return x < 1e-5 ? 1.0 - 0.5 * x : -std::expm1(-x) / x; }

// log(e^a + e^b).
double log_add(double a, double b) {
  const double hi = std::fmax(a, b);
  const double lo = std::fmin(a, b);
  return hi == -std::numeric_limits<double>::infinity() ? hi : hi + std::log1p(std::exp(lo - hi));
}

EnteringFate fate_of(const EndShape& s, double t, std::size_t steps) {
  if (!s.grows || !(t > 0.0)) return EnteringFate::Determined;
  const double log_gt = s.log_g + std::log(t);
  const double gt = std::exp(log_gt);
  // With M = c I + N, over t the end's value becomes e^X (A u + P p_node):
  // A and P the entries [e^(Nt)]_00 and [e^(Nt)]_01 / h over e^(X − c t),
  // X = c t + the larger real part of N's eigenvalues g (1 ± sqrt(1 + q)) / 2
  // times t (`growth`).  The rounding of the end's slope made over the run,
  // a share of the values' size per step and per cell the end's feet move,
  // is carried into the value as
  //   e^(ct) (|[e^(Nt)]_01| + (b / h) ∫_0^t |[e^(Ns)]_01| ds) / h,
  // over e^X the terms P and `second` (for a complex pair bounded by the
  // envelope of its sine).  log_value is log |A u + P p_node| (-inf where no
  // bound below is known).
  double log_p, log_second, growth, log_value;
  const double log_abs_ps = std::log(std::fabs(s.ps));
  const double log_beta2 = 2.0 * s.log_beta;
  // log |a u + sign e^log_q p_node|, the second term alone where it is far
  // beyond the first (|a u| <= 4 here).
  const auto value_of = [&](double a, double log_q, double sign) {
    const double log_term = log_q + log_abs_ps;
    if (log_term > 700.0) return log_term;
    const double term = s.ps == 0.0 ? 0.0 : sign * std::exp(log_q) * s.ps;
    return std::log(std::fabs(a * s.u + term));
  };
  if (1.0 + s.q >= 0.0) {
    const double r = std::sqrt(1.0 + s.q);
    const double st = gt * r;
    double a;
    if (st < 1.0) {
      // P = beta g t (1 − e^-st) / st, A = 1 − (1 + r) / 2 · g t (1 − e^-st) / st.
      const double phi = one_minus_exp_over(st);
      log_p = s.log_beta + log_gt + std::log(phi);
      a = 1.0 - 0.5 * (1.0 + r) * gt * phi;
    } else {
      // P = beta (1 − e^-st) / r, A = ((1 + r) e^-st + r − 1) / (2 r).
      const double e = -std::expm1(-st);
      log_p = s.log_beta + std::log(e) - std::log(r);
      a = ((1.0 + r) * std::exp(-st) + (r - 1.0)) / (2.0 * r);
    }
    growth = 0.5 * (gt + st);
    // The rounding of step j (of n, tau = t / n) is carried over the (n − 1 − j) tau that
    // follow it: (b / h) sum_j tau [e^(N j tau)]_01 / h, a left sum of the integral.
    const double n = static_cast<double>(steps);
    if (gt < 1e-3) {
      // beta^2 (g t)^2 (1 − 1 / n) / 2 e^-growth, to the next order in g t.
      log_second = log_beta2 + std::log(0.5 * gt * gt * (1.0 - 1.0 / n)) - growth;
    } else {
      // beta^2 g t / (n r) · (expm1(m) / expm1(m / n) − expm1(k) / expm1(k / n)) over e^m,
      // m and k the eigenvalues of N times t.
      const double rr = std::fmax(r, 1e-6);
      const double m = 0.5 * gt * (1.0 + rr);
      const double k = 0.5 * gt * (1.0 - rr);
      const double km = k / n;
      const double sum_k = km == 0.0 ? n : std::expm1(k) / std::expm1(km);
      const double d = -std::expm1(-m) / std::expm1(m / n) - std::exp(-m) * sum_k;
      log_second = log_beta2 - std::log(rr) + log_gt - std::log(n) + std::log(std::fmax(d, 0.0));
    }
    log_value = value_of(a, log_p, 1.0);
  } else {
    const double rc = std::sqrt(-(1.0 + s.q));
    // P = beta g t sin(y) / y, A = cos y − sin(y) / rc, y = g t rc / 2.
    log_p = s.log_beta + std::log(std::fmin(gt, 2.0 / rc));
    growth = 0.5 * gt;
    // beta^2 ∫_0^(gt) w e^(w/2) dw over e^(gt/2): beta^2 (2 g t − 4 (1 − e^(-gt/2))).
    const double w = gt < 1e-3 ? gt * gt * (0.5 - gt / 12.0) : 2.0 * gt + 4.0 * std::expm1(-0.5 * gt);
    log_second = log_beta2 + std::log(w);
    const double y = 0.5 * gt * rc;
    if (std::isfinite(y)) {
      const double sinc = y > 0.0 ? std::sin(y) / y : 1.0;
      log_value = sinc == 0.0 ? std::log(std::fabs((std::cos(y) - std::sin(y) / rc) * s.u))
                              : value_of(std::cos(y) - std::sin(y) / rc,
                                         s.log_beta + log_gt + std::log(std::fabs(sinc)), sinc < 0.0 ? -1.0 : 1.0);
    } else {
      log_value = -std::numeric_limits<double>::infinity();
    }
  }
  // The rounding of every step: `second` times (1 / tau) / (b / h) = n / (beta g t).
  const double log_steps = log_second + std::log(static_cast<double>(steps)) - s.log_beta - log_gt;
  // The stretched rounding against the answer's size, both over e^X:
  // S / e^X = max(|A u + P p_node|, size e^(min(c, 0) t) / e^X).
  const double log_rounding = std::log(kRoundingMargin) - 52.0 * kLn2 + s.log_unit +
                              log_add(log_p, log_add(log_second, log_steps));
  const double beyond = std::fmax(s.c, 0.0) * t + growth;  // X − min(c, 0) t
  const double log_size = std::fmax(log_value, s.log_unit - beyond);
  if (log_rounding > std::log(kDeterminedShare) + log_size) return EnteringFate::Undetermined;
  if (s.c * t + growth + log_value + s.data_e * kLn2 > kLogMax + kOverflowMargin) return EnteringFate::Overflows;
  return EnteringFate::Determined;
}

}  // namespace

bool entering_grows(const EnteringEnd& end) { return shape_of(end, 0.0).grows; }

EnteringFate entering_fate(const EnteringEnd& end, double size, double t, std::size_t steps) {
  return fate_of(shape_of(end, size), t, steps);
}

double entering_limit(const EnteringEnd& end, double size, double t, std::size_t steps) {
  const EndShape s = shape_of(end, size);
  // Bisection on the bits of the non-negative doubles, ordered as they are.
  std::uint64_t lo = 0;
  std::uint64_t hi = std::bit_cast<std::uint64_t>(t);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (fate_of(s, std::bit_cast<double>(mid), steps) == EnteringFate::Determined) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::bit_cast<double>(lo);
}

Status check_entering_growth(const ShiftChernoff1D& kernel, double t, std::size_t steps, std::span<const double> u) {
  const Grid1D<double>& grid = kernel.grid;
  return check_entering_growth_1d(
      grid, u, t, steps, [&kernel](std::size_t j) { return kernel.drift_at_node(j); },
      [&kernel, &grid](std::size_t j) -> Result<double> {
        const double x = grid.node(j);
        return kernel.coeffs ? kernel.coeffs->eval(2, x) : Result<double>(kernel.c(x));
      });
}

Status check_entering_growth(const DriftReactionChernoff& kernel, double t, std::size_t steps,
                             std::span<const double> u) {
  return check_entering_growth_1d(
      kernel.grid, u, t, steps, [&kernel](std::size_t j) { return kernel.drift_at_node(j); },
      [&kernel](std::size_t j) { return kernel.reaction_at_node(j); });
}

}  // namespace quorvane
