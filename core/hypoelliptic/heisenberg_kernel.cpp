#include "hypoelliptic/heisenberg_kernel.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

#include "foundation/complex_pair.hpp"
#include "hypoelliptic/quadrature.hpp"

namespace quorvane {

// A kernel value beyond the largest double (NanInf, a = h): the kernel grows
// like 1/h^2 as h falls.
constexpr const char* kBeyondDouble =
    "the kernel at h = {a} is beyond the largest double (it grows like 1/h^2; a larger h passes)";

namespace {

using std::numbers::pi;

constexpr double kTwoPi = 2.0 * pi;
constexpr double kInvFourPiSquared = 1.0 / (4.0 * pi * pi);

// The rule as the formula reads, in the unscaled variables.  Every decision
// is taken on a scale-free quantity: the nodes ξ_i are at least 0.048 from 0,
// so λh/2 = 8ξ_i never approaches 0 and the λ → 0 limit of the integrand is
// needed only for λ = 0 exactly, which a positive finite h never produces.
// (A test |λ| < 1e-10 on λ = 16ξ/h itself would replace the inner nodes by
// that limit once h exceeds 7.7e9 and break the scaling law there.)
double direct_rule(double h, double x, double y, double tc) {
  const GaussRule& rule = gauss_legendre_32();
  const double cutoff = 16.0 / h;
  const double r2 = y * y + x * x;
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
    const double lambda = rule.nodes[i] * cutoff;
    double f;
    if (lambda == 0.0) {
      f = (2.0 / h) * std::exp(-r2 / (2.0 * h));
    } else {
      const double half = h * lambda * 0.5;
      const double s = std::sinh(half);
      if (std::fabs(s) < 1e-10) {
        f = 0.0;
      } else {
        const double c = std::cosh(half);
        f = std::cos(tc * lambda) * (std::exp((c / s) * (-0.25 * lambda) * r2) * (lambda / s));
      }
    }
    sum += rule.weights[i] * f;
  }
  return cutoff * sum * kInvFourPiSquared;
}

// The same rule with λ = 16 ξ/h substituted: λh/2 = 8ξ, so
//   p_h = (256/(4π²h²)) Σ w_i (ξ_i/sinh 8ξ_i) e^{-4ξ_i coth(8ξ_i) R} cos(16 ξ_i T),
// every term bounded (the rule has no node at 0 and 4ξ coth 8ξ >= 1/2).
Result<double> scaled_rule(double h, double x, double y, double tc) {
  const double root = std::sqrt(h);
  const double xs = x / root;
  const double ys = y / root;
  const double r = xs * xs + ys * ys;
  const double t = tc / h;
  if (!(std::fabs(16.0 * t) <= std::numeric_limits<double>::max())) return 0.0;
  const GaussRule& rule = gauss_legendre_32();
  double sum = 0.0;
  for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
    const double xi = rule.nodes[i];
    const double s = std::sinh(8.0 * xi);
    const double decay = std::exp(-(4.0 * xi * (std::cosh(8.0 * xi) / s)) * r);
    sum += rule.weights[i] * ((xi / s) * decay * std::cos(16.0 * xi * t));
  }
  if (sum == 0.0) return 0.0;
  const double value = ((256.0 * kInvFourPiSquared) * sum) / h / h;
  if (!std::isfinite(value))
    return Err(CoreError::refusal(Refused::NonFinite, kBeyondDouble, h));
  return value;
}

// ---------------------------------------------------------------------------
// |tc| > h: the untruncated kernel p_h = S(R, T)/h², R = (x²+y²)/h, T = |tc|/h,
//   S = 1/(4π²) ∫ G(λ) dλ over the real line,  G(λ) = f(λ) e^{iλT},
//   f(λ) = λ/sinh(λ/2) · e^{-(λ/4) coth(λ/2) R}.
// f is even, real on the real axis and analytic except at λ = 2πik, k ≠ 0
// (λ = 0 is removable): a pole at R = 0, an essential singularity for R > 0.
// On the real line the integral is e^{2πT} smaller than its integrand, so the
// line is moved up, through the saddle point of Φ(λ) = iλT - (λ/4)coth(λ/2)R on
// the imaginary axis, where the integrand is no larger than the result.  With
// λ = iθ the saddle solves (R/4) Q(θ/2) = T, Q(x) = x/sin²x - cot x.
//   - Saddle at θ* <= 3π/2 (R large against T): the horizontal line Im λ = θ*.
//   - Saddle above 3π/2 (R small against T, R = 0 included): the line would pass
//     close to the singularity at 2πi, so the integral is split as
//       ∫_real G = ∮_{|λ - 2πi| = ρ} G + ∫_{Im λ = 3π} G
//     (the circle through the saddle, radius ρ = 2π - θ*, at least min(1/T, π/2)),
//     the second term being at most e^{-3πT}·74 in absolute value.
// Every line integral is the trapezoid rule, halved until two successive sums
// agree to 1e-10, relative to the sum or to a thousandth of the size it is
// part of, whichever is larger (the rule converges exponentially for these
// analytic integrands, so the last sum is far more accurate than that); the
// circle is the trapezoid rule in the angle, doubled in the same way.  All
// terms are scaled by e^{-Φ_ref}, Φ_ref real, so that no intermediate
// overflows.

// The complex sinh, cosh and exp spelled out on the parts, like the pair's
// arithmetic (foundation/complex_pair.hpp).
Cplx csinh(Cplx z) { return {std::sinh(z.re) * std::cos(z.im), std::cosh(z.re) * std::sin(z.im)}; }
Cplx ccosh(Cplx z) { return {std::cosh(z.re) * std::cos(z.im), std::sinh(z.re) * std::sin(z.im)}; }
Cplx cexp(Cplx z) {
  const double m = std::exp(z.re);
  return {m * std::cos(z.im), m * std::sin(z.im)};
}

// G(λ) e^{-Φ_ref} = λ/s · e^{iλT - (R/4) λ coth - Φ_ref}, given s = sinh(λ/2) and
// coth = coth(λ/2) from whichever argument computes them accurately.
Cplx g_of(Cplx lambda, Cplx s, Cplx coth, double r, double t, double phi_ref) {
  const Cplx phase = csub(cmul(Cplx{0.0, t}, lambda), cscale(cmul(lambda, coth), 0.25 * r));
  return cmul(cdiv(lambda, s), cexp(Cplx{phase.re - phi_ref, phase.im}));
}

// G(λ) e^{-Φ_ref} from λ itself: accurate near λ = 0, where λ/sinh(λ/2) -> 2.
Cplx g_from_lambda(Cplx lambda, double r, double t, double phi_ref) {
  const Cplx half = cscale(lambda, 0.5);
  const Cplx s = csinh(half);
  return g_of(lambda, s, cdiv(ccosh(half), s), r, t, phi_ref);
}

// G(λ) e^{-Φ_ref} from μ = λ - 2πi: accurate near the singularity at 2πi, where
// sinh(λ/2) = -sinh(μ/2) and coth(λ/2) = coth(μ/2).
Cplx g_from_mu(Cplx mu, double r, double t, double phi_ref) {
  const Cplx half = cscale(mu, 0.5);
  const Cplx s = csinh(half);
  return g_of(Cplx{mu.re, mu.im + kTwoPi}, cscale(s, -1.0), cdiv(ccosh(half), s), r, t, phi_ref);
}

struct Quadrature {
  double value;
  double gap;  // |difference of the last two sums| relative to the value
  bool converged;
};

constexpr double kAgreement = 1e-10;
constexpr double kTailCut = 1e-18;
constexpr double kLineEnd = 400.0;   // |f| on the lines falls like |u| e^{-|u|/2}
constexpr double kSmallestStep = 1e-4;
// A sum's gap is measured against at least this fraction of the size it is
// part of: a sum that is small against that size, or cancels, has settled
// once it agrees to kAgreement·kGapFloor = 1e-13 of it, the accuracy the
// kernel is stated with, instead of chasing digits of its own that do not
// count.
constexpr double kGapFloor = 1e-3;
// The circle's first sum.  ρ <= π/2 on the circle, and the integrand's
// nearest other singularity, λ = 4πi, lies 2π from its centre, so its part
// of the integrand falls like (ρ/2π)^k <= 4^-k with the Fourier index k: 32
// points leave 4^-32 ≈ 5e-20 of it (16 would leave 2e-10, the size of the
// agreement asked for), and the doubling has only e^{iμT} and the
// singularity at the centre left to resolve.
constexpr std::size_t kCircleFirstCount = 32;
// The line Im λ = 3π is summed only where its bound exceeds this fraction of
// the circle's value: below it is less than half a rounding unit of the sum
// (2^-54 ≈ 5.6e-17 relative at the least) and cannot change it.
constexpr double kNegligibleLine = 1e-17;
// The exponent down to which e^{φ_ref} is applied as a factor: e^{-700} ≈
// 1e-304 is a normal double with room to spare (the smallest is e^{-708.4});
// below, the factor would lose digits as a subnormal, so h² is taken into the
// exponent instead.
constexpr double kLogFactorFloor = -700.0;

// ∫ G(u + iθ) du e^{-Φ_ref} (real: G(-u + iθ) is the conjugate of G(u + iθ)),
// by the trapezoid rule with step halving; the walk outwards stops where the
// modulus of the integrand falls below 1e-18 of the sum (or of `scale`).
template <class Eval>
Quadrature trapezoid_line(Eval eval, double first_step, double scale) {
  auto walk = [&](double start, double step, double reference) {
    double sum = 0.0;
    for (double u = start; u <= kLineEnd; u += step) {
      const Cplx v = eval(u);
      sum += v.re;
      if (u > 2.0 && cabs(v) < kTailCut * std::fmax(std::fabs(sum) + reference, scale)) break;
    }
    return sum;
  };
  double step = first_step;
  double last_gap = 1.0;
  const double centre = eval(0.0).re;
  double total = step * (centre + 2.0 * walk(step, step, std::fabs(centre)));
  while (step > kSmallestStep) {
    const double odd = walk(0.5 * step, step, std::fabs(total / step));
    const double refined = 0.5 * total + step * odd;
    step *= 0.5;
    const double gap = std::fabs(refined - total) / std::fmax(std::fabs(refined), scale);
    total = refined;
    if (gap <= kAgreement) return {total, gap, true};
    last_gap = gap;
  }
  return {total, last_gap, false};
}

// ∮ G dλ e^{-Φ_ref} on |λ - 2πi| = ρ, counter-clockwise, by the trapezoid rule
// in the angle (real: the points at φ and π - φ give conjugate terms).  The
// size the sum is part of is that of its terms, 2π·mean|term|.
Quadrature trapezoid_circle(double rho, double r, double t, double phi_ref) {
  auto term = [&](double phi) {
    const Cplx mu{rho * std::cos(phi), rho * std::sin(phi)};
    return cmul(cmul(g_from_mu(mu, r, t, phi_ref), Cplx{0.0, 1.0}), mu).re;
  };
  std::size_t count = kCircleFirstCount;
  double last_gap = 1.0;
  double sum = 0.0;
  double magnitude = 0.0;  // Σ|term|
  const auto add = [&](double phi) {
    const double v = term(phi);
    sum += v;
    magnitude += std::fabs(v);
  };
  for (std::size_t j = 0; j < count; ++j) add(kTwoPi * static_cast<double>(j) / static_cast<double>(count));
  double total = kTwoPi * sum / static_cast<double>(count);
  while (count < (std::size_t{1} << 17)) {
    for (std::size_t j = 0; j < count; ++j) add(kTwoPi * (static_cast<double>(j) + 0.5) / static_cast<double>(count));
    count *= 2;
    const double refined = kTwoPi * sum / static_cast<double>(count);
    const double size = kTwoPi * magnitude / static_cast<double>(count);
    const double gap = std::fabs(refined - total) / std::fmax(std::fabs(refined), kGapFloor * size);
    total = refined;
    if (gap <= kAgreement) return {total, gap, true};
    last_gap = gap;
  }
  return {total, last_gap, false};
}

// θ* in (0, 2π) with (R/4) Q(θ*/2) = T, by bisection (Q increases from 0 to ∞).
double saddle_height(double r, double t) {
  if (r == 0.0) return kTwoPi;
  const double target = 4.0 * t / r;
  double lo = 0.0;
  double hi = pi;
  for (int i = 0; i < 64; ++i) {
    const double x = 0.5 * (lo + hi);
    const double s = std::sin(x);
    const double q = x / (s * s) - std::cos(x) / s;
    if (q < target) {
      lo = x;
    } else {
      hi = x;
    }
  }
  return lo + hi;
}

// p_h for |tc| > h (finite positive h, no NaN argument).
Result<double> shifted_kernel(double h, double x, double y, double tc) {
  const double root = std::sqrt(h);
  const double xs = x / root;
  const double ys = y / root;
  const double r = xs * xs + ys * ys;
  const double t = std::fabs(tc) / h;
  if (!(t <= std::numeric_limits<double>::max()) || !(r <= std::numeric_limits<double>::max())) return 0.0;
  // |S| <= min(0.88 e^{-πT}, e^{-R/2}/2) (the integral of |f| along Im λ = π,
  // and along the real line, where (λ/4)coth(λ/2) >= 1/2).
  const double log_h2 = 2.0 * std::log(h);
  const double log_bound = std::fmin(-pi * t, -0.5 * r);
  constexpr double kLogSmallest = -745.2;  // below half the smallest subnormal
  if (log_bound - log_h2 < kLogSmallest) return 0.0;

  const double theta = saddle_height(r, t);
  double phi_ref;
  Quadrature integral;
  if (theta <= 1.5 * pi) {
    phi_ref = -theta * t - 0.25 * theta * (std::cos(0.5 * theta) / std::sin(0.5 * theta)) * r;
    integral = trapezoid_line([&](double u) { return g_from_lambda(Cplx{u, theta}, r, t, phi_ref); },
                              std::fmin(0.5, pi / (t + 4.0)), 0.0);
  } else {
    const double rho = std::fmax(kTwoPi - theta, std::fmin(1.0 / t, 0.5 * pi));
    phi_ref = -(kTwoPi - rho) * t + 0.25 * (kTwoPi - rho) * (std::cos(0.5 * rho) / std::sin(0.5 * rho)) * r;
    integral = trapezoid_circle(rho, r, t, phi_ref);
    // The line Im λ = 3π: |G| <= (|u| + 3π)/cosh(u/2) e^{-3πT}, 74 e^{-3πT} in all.
    if (integral.converged &&
        74.0 * std::exp(-3.0 * pi * t - phi_ref) > kNegligibleLine * std::fabs(integral.value)) {
      const Quadrature upper = trapezoid_line(
          [&](double u) { return g_from_mu(Cplx{u, pi}, r, t, phi_ref); }, std::fmin(0.5, pi / (t + 4.0)),
          kGapFloor * std::fabs(integral.value));
      integral = {integral.value + upper.value, upper.gap, upper.converged};
    }
  }
  if (!integral.converged)
    return Err(CoreError::estimate_exceeds("the trapezoid sums on the shifted contour", integral.gap,
                                           kAgreement, 0));
  if (integral.value == 0.0) return 0.0;
  const double scaled = integral.value * kInvFourPiSquared;
  double value;
  if (phi_ref >= kLogFactorFloor) {
    value = scaled * std::exp(phi_ref) / h / h;
  } else {
    value = scaled * std::exp(phi_ref - log_h2);
  }
  if (!std::isfinite(value))
    return Err(CoreError::refusal(Refused::NonFinite, kBeyondDouble, h));
  return value;
}

}  // namespace

Result<double> heisenberg_heat_kernel(double h, double x, double y, double tc) {
  if (h <= 0.0 || h == std::numeric_limits<double>::infinity()) return 0.0;
  if (std::fabs(tc) > h) {
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    return shifted_kernel(h, x, y, tc);
  }
  const double value = direct_rule(h, x, y, tc);
  if (std::isfinite(value) || std::isnan(h) || std::isnan(x) || std::isnan(y) || std::isnan(tc)) return value;
  return scaled_rule(h, x, y, tc);
}

}  // namespace quorvane
