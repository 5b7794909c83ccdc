#include "drift1d/entering_overflow.hpp"

#include <cmath>
#include <limits>

#include "foundation/end_line.hpp"

namespace quorvane {

namespace {

// log 1e308: where the data's own answer passes it, the evolution is refused
// (1.8 times below the largest double, a margin for the scheme's own error).
constexpr double kLogLimit = 709.1962086421661;
constexpr double kLn2 = 0.6931471805599453;

// The outward change per node of the line at an end (end_slope).
double outward_change(const EndNodes& v) { return end_slope(v.end, v.next, v.third); }

// v times 2^-e (exact while no value falls below the normal range).
EndNodes scaled(const EndNodes& v, int e) {
  return EndNodes{std::ldexp(v.end, -e), std::ldexp(v.next, -e), std::ldexp(v.third, -e)};
}

bool all_zero(const EndNodes& v) { return v.end == 0.0 && v.next == 0.0 && v.third == 0.0; }

// The binary exponent of the largest magnitude of v (0 for zeros).
int exponent_of(const EndNodes& v) {
  if (all_zero(v)) return 0;
  return std::ilogb(std::fmax(std::fabs(v.end), std::fmax(std::fabs(v.next), std::fabs(v.third))));
}

// The quantities of an end that do not depend on t.  The drift, the
// reaction and the data are each scaled by a power of two (their ratios are
// those of the unscaled values), so no line's change overflows.
struct EndShape {
  bool grows = false;
  double log_g = 0.0;     // log of the drift's outward slope g (per unit time)
  double log_beta = 0.0;  // log of beta = b / (g h), the cells the end's drift moves per unit of growth
  double c = 0.0;         // the reaction at the end
  double q = 0.0;         // 4 b c' / g^2: M's eigenvalues are c + g (1 ± sqrt(1 + q)) / 2
  double u = 0.0;         // the data's end value, over 2^data_e
  double ps = 0.0;        // their outward change per node, over 2^data_e
  int data_e = 0;
};

EndShape shape_of(const EnteringEnd& end) {
  EndShape s;
  if (all_zero(end.drift)) return s;
  const int eb = exponent_of(end.drift);
  const EndNodes b = scaled(end.drift, eb);
  const double gn = outward_change(b);
  if (!(b.end > 0.0) || !(gn > 0.0) || !std::isfinite(gn) || !(end.h > 0.0)) return s;
  s.grows = true;
  s.log_g = std::log(gn) + eb * kLn2 - std::log(end.h);
  s.log_beta = std::log(b.end) - std::log(gn);
  s.c = end.reaction.end;
  if (!all_zero(end.reaction)) {
    const int ec = exponent_of(end.reaction);
    const double cn = outward_change(scaled(end.reaction, ec));
    // 4 (b / g) (c' / g) with b / g = beta h and c' = cn / h, cn the change
    // per node: 4 beta cn / g.
    if (cn != 0.0)
      s.q = std::copysign(4.0 * std::exp(s.log_beta + std::log(std::fabs(cn)) + ec * kLn2 - s.log_g), cn);
  }
  s.data_e = exponent_of(end.data);
  const EndNodes d = scaled(end.data, s.data_e);
  s.u = d.end;
  s.ps = outward_change(d);
  return s;
}

// (1 − e^-x) / x for x >= 0 (1 at 0), without cancellation.
double one_minus_exp_over(double x) { return x < 1e-5 ? 1.0 - 0.5 * x : -std::expm1(-x) / x; }

// log |u(t)| over 2^data_e, u(t) the data's own far-field value at time t.
// With M = c I + N, over t the end's value becomes e^X (A u + P p_node): A
// and P the entries [e^(Nt)]_00 and [e^(Nt)]_01 / h over e^(X − c t), X =
// c t plus the larger real part of N's eigenvalues g (1 ± sqrt(1 + q)) / 2
// times t.  -inf where the value is 0.
double log_value_at(const EndShape& s, double t) {
  const double log_gt = s.log_g + std::log(t);
  const double gt = std::exp(log_gt);
  const double log_abs_ps = std::log(std::fabs(s.ps));
  // log |a u + sign e^log_p p_node|, the second term alone where it is far
  // beyond the first (|a u| <= 4 here).
  const auto value_of = [&](double a, double log_p, double sign) {
    const double log_term = log_p + log_abs_ps;
    if (log_term > 700.0) return log_term;
    const double term = s.ps == 0.0 ? 0.0 : sign * std::exp(log_p) * s.ps;
    return std::log(std::fabs(a * s.u + term));
  };
  double growth;
  double log_value;
  if (1.0 + s.q >= 0.0) {
    const double r = std::sqrt(1.0 + s.q);
    const double st = gt * r;
    double a;
    double log_p;
    if (st < 1.0) {
      // P = beta g t (1 − e^-st) / st, A = 1 − (1 + r) / 2 · g t (1 − e^-st) / st.
      const double phi = one_minus_exp_over(st);
      log_p = s.log_beta + log_gt + std::log(phi);
      a = 1.0 - 0.5 * (1.0 + r) * gt * phi;
    } else {
      // P = beta (1 − e^-st) / r, A = ((1 + r) e^-st + r − 1) / (2 r).
      log_p = s.log_beta + std::log(-std::expm1(-st)) - std::log(r);
      a = ((1.0 + r) * std::exp(-st) + (r - 1.0)) / (2.0 * r);
    }
    growth = 0.5 * (gt + st);
    log_value = value_of(a, log_p, 1.0);
  } else {
    // A complex pair: P = beta g t sin(y) / y, A = cos y − sin(y) / rc, y =
    // g t rc / 2.
    const double rc = std::sqrt(-(1.0 + s.q));
    growth = 0.5 * gt;
    const double y = 0.5 * gt * rc;
    if (!std::isfinite(y)) return -std::numeric_limits<double>::infinity();
    const double sinc = y > 0.0 ? std::sin(y) / y : 1.0;
    log_value = sinc == 0.0 ? std::log(std::fabs((std::cos(y) - std::sin(y) / rc) * s.u))
                            : value_of(std::cos(y) - std::sin(y) / rc,
                                       s.log_beta + log_gt + std::log(std::fabs(sinc)), sinc < 0.0 ? -1.0 : 1.0);
  }
  return s.c * t + growth + log_value;
}

// The far-field map of one segment, e^(M t) with M = c I + N, N = [[0, b],
// [c', g]] in the outward coordinate (per unit length), applied to (u, p)
// in long double: N's half trace m = g/2, K = N − m I, mu^2 = m^2 + b c';
// e^(N t) = e^(m t) [cosh(mu t) I + sinh(mu t)/mu K] (mu^2 >= 0) or
// e^(m t) [cos(w t) I + sin(w t)/w K] (mu^2 = −w^2).  The bracket is scaled
// by e^(−mu t) in the real case, so that it stays bounded, and the
// logarithm of the factor taken out, (c + m + mu) t or (c + m) t, is
// returned; (u, p) is then divided by its larger magnitude, whose logarithm
// is added.  NaN where the segment's quantities are not finite.
long double carry_segment(const EnteringEnd& e, double time, long double& u, long double& p) {
  using L = long double;
  const L h = e.h;
  const L b = e.drift.end;
  const L g = (L{1.5} * (L{e.drift.end} - L{e.drift.next}) - L{0.5} * (L{e.drift.next} - L{e.drift.third})) / h;
  const L c = e.reaction.end;
  const L cs =
      (L{1.5} * (L{e.reaction.end} - L{e.reaction.next}) - L{0.5} * (L{e.reaction.next} - L{e.reaction.third})) / h;
  const L t = time;
  const L m = g / L{2};
  const L mu2 = m * m + b * cs;
  L alpha, beta, log_factor;
  if (mu2 >= L{0}) {
    const L mu = std::sqrt(mu2);
    const L decay = std::exp(L{-2} * mu * t);
    alpha = (L{1} + decay) / L{2};
    beta = mu > L{0} ? -std::expm1(L{-2} * mu * t) / (L{2} * mu) : t;
    log_factor = (c + m + mu) * t;
  } else {
    const L w = std::sqrt(-mu2);
    alpha = std::cos(w * t);
    beta = std::sin(w * t) / w;
    log_factor = (c + m) * t;
  }
  const L nu = (alpha - beta * m) * u + (beta * b) * p;
  const L np = (beta * cs) * u + (alpha + beta * m) * p;
  const L size = std::fmax(std::fabs(nu), std::fabs(np));
  if (!std::isfinite(size) || !std::isfinite(log_factor)) return std::numeric_limits<L>::quiet_NaN();
  if (size == L{0}) {
    u = 0;
    p = 0;
    return log_factor;
  }
  u = nu / size;
  p = np / size;
  return log_factor + std::log(size);
}

}  // namespace

bool entering_grows(const EnteringEnd& end) { return shape_of(end).grows; }

bool entering_run_overflows(const EndNodes& data, std::span<const EnteringSegment> run) {
  bool grows = false;
  for (const EnteringSegment& sg : run) grows = grows || (shape_of(sg.end).grows && sg.time > 0.0);
  if (!grows) return false;
  if (run.size() == 1) {
    EnteringEnd e = run[0].end;
    e.data = data;
    return entering_overflows(e, run[0].time);
  }
  using L = long double;
  // The data's value and outward slope per unit length.
  L u = data.end;
  L p = (L{1.5} * (L{data.end} - L{data.next}) - L{0.5} * (L{data.next} - L{data.third})) / L{run[0].end.h};
  L log_scale = 0;
  for (const EnteringSegment& sg : run) {
    if (!(sg.time > 0.0)) continue;
    const L step = carry_segment(sg.end, sg.time, u, p);
    if (std::isnan(step)) return false;
    log_scale += step;
    if (u == L{0} && p == L{0}) return false;
    if (u != L{0} && log_scale + std::log(std::fabs(u)) > L{kLogLimit}) return true;
  }
  return false;
}

bool entering_overflows(const EnteringEnd& end, double t) {
  const EndShape s = shape_of(end);
  if (!s.grows || !(t > 0.0)) return false;
  return log_value_at(s, t) + s.data_e * kLn2 > kLogLimit;
}

Status check_entering_overflow(const ShiftChernoff1D& kernel, double t, std::span<const double> u) {
  const Grid1D<double>& grid = kernel.grid;
  return check_entering_overflow_1d(
      grid, u, t, [&kernel](std::size_t j) { return kernel.drift_at_node(j); },
      [&kernel, &grid](std::size_t j) -> Result<double> {
        const double x = grid.node(j);
        return kernel.coeffs ? kernel.coeffs->eval(2, x) : Result<double>(kernel.c(x));
      });
}

Status check_entering_overflow(const DriftReactionChernoff& kernel, double t, std::span<const double> u) {
  return check_entering_overflow_1d(
      kernel.grid, u, t, [&kernel](std::size_t j) { return kernel.drift_at_node(j); },
      [&kernel](std::size_t j) { return kernel.reaction_at_node(j); });
}

}  // namespace quorvane
