// Exponential action y = exp(-tau A) v of a symmetric operator A on one
// vector, without forming exp(-tau A).
//
// Three engines, each a template over the operator (KrylovOperator):
//   chebyshev_expmv  Chebyshev expansion on the interval [lo, rho] (rho the
//                    operator's spectral bound, lo <= 0 a lower bound of its
//                    spectrum: 0 for a positive semidefinite operator) with
//                    modified Bessel coefficients; sub-steps of half-width
//                    alpha <= 200; the degree (3 .. 200) from tol / (number
//                    of sub-steps), so that tol bounds the whole call.
//   lanczos_expmv    Krylov space of dimension <= min(m, m_max, n, 18) by the
//                    three-term Lanczos recurrence (no reorthogonalisation),
//                    exp of the tridiagonal matrix by expm_small_dense;
//                    (m, s) from the theta table; the recurrence stops when
//                    a new off-diagonal falls to 1e-15 rho (relative, so that
//                    scaling A by c and tau by 1/c changes nothing).
//   implicit path    backward-Euler sub-steps by preconditioned CG
//                    (implicit_euler.hpp).
// GraphKrylovChernoff binds a shared double-precision Laplacian (a graph
// Laplacian or a user's symmetric matrix), a path and a tolerance into one
// Chernoff step of length tau.
//
// Scale: all three run every sub-step on the state divided by the power of
// two that brings its largest entry into [0.5, 1), keeping the running power
// aside (foundation/pow2_scale.hpp).  exp(-tau A)(c v) is then c exp(-tau A)
// v to rounding for c from 1e-300 to 1e300 wherever that is a double, the numbers
// of ordinary data are those of the unscaled recurrences bit for bit, and
// only a result beyond the double range is refused.  Each path also has a
// scaled entry (chebyshev_expmv_scaled, lanczos_expmv_scaled,
// implicit_euler_action_scaled, krylov_expmv_scaled,
// GraphKrylovChernoff::apply_scaled) that takes the data as src * 2^e and
// returns the result as out * 2^E, out at unit size (Pow2Scale): a caller
// that scales its data, or multiplies the result by something, before or
// after the exponential (a mass matrix, another exponential's result)
// multiplies the powers out once, at the end, and so keeps a result that is
// a double even where the unit-size result would under- or overflow.
//
// Early end: a state kept at unit size never underflows, so a decaying one
// would cost every remaining sub-step after its result has left the doubles.
// Each path is given a growth rate gamma (SpectrumBounds, krylov_operator.hpp:
// ||exp(-t A)|| <= e^{gamma t}, +inf when unknown) and bounds what one of its
// sub-steps can do to the 2-norm (Chebyshev: e^{gamma tau_s} (1 + 2 tol / s);
// Lanczos: e^{gamma tau_s}; implicit: (1 + r) / (1 - u gamma), r the solves'
// relative residual; each also 1 + 2^-20 for rounding).  Before every
// sub-step, when the state times the bound of all remaining sub-steps lies
// 2^-64 below half the smallest subnormal, the call ends with exact zeros
// (+0), which is what the remaining sub-steps would return.  A result that is
// a double is never affected: its numbers are those of the full run, on
// every path and for every column of a batch (a column's early end costs no
// other column anything).  A scaled entry compares the true scale (the
// caller's power, plus Pow2Scale::gain_bits for what the caller multiplies
// the result by), so it ends only where the caller's result is zeros too.
// The cost at a time t beyond the point where the result underflows is then
// that of the point itself (plus the margin), not linear in t.  For a growth
// rate above 0 (an indefinite operator) the bound grows with the time left,
// so the end comes later, or not at all.
//
// Times beyond the sub-steps: a time whose path would need more than 2^32 - 1
// sub-steps is refused (below), unless the operator is known to damp every
// mode (SpectrumBounds::decay_rate delta > 0, from a positive lower bound of
// the spectrum of A's symmetric part) and e^{-tau delta} ||src||_2 lies 2^-64
// below half the smallest subnormal (the early end's test, with the true
// scale and gain of a scaled entry): the result is then exact zeros (+0),
// what it rounds to, at no cost (krylov_expmv, krylov_expmv_scaled).
//
// Accuracy of the Chebyshev path: the truncated series of every sub-step is
// within (tol / s) e^{-tau_s lo} of exp(-tau_s A) in the 2-norm (a bound of
// the whole Bessel tail, not of its first term), so the call is within
// tol (1 + tol) max(1, ||exp(-tau A)||) ||v|| of exp(-tau A) v, plus
// rounding: tol (1 + tol) ||v|| for a positive semidefinite A, and relative
// to the true growth (not to the wider bound e^{-tau lo}) for an indefinite
// one.  Where the first-term rule e^-alpha I_{d+1}(alpha) <= tol/4 already
// bounds the tail by tol, the degree is that rule's (for lo = 0, single
// sub-steps with alpha up to about 85 at tol 1e-10, 50 at tol 1e-6).
//
// Cost: Chebyshev makes about d operator applications per sub-step with
// ceil(tau (rho - lo) / 400) sub-steps (for lo < 0 at least tau |lo| / 5,
// each with a degree for a tolerance smaller by up to e^5: up to about ten
// times the work of a positive semidefinite operator of the same width when
// |lo| is half of it); Lanczos makes m*s applications.  Both grow linearly
// in tau*rho for large tau*rho; Chebyshev is the cheaper default for
// positive semidefinite operators.
//
// Error contract (DomainViolation unless noted):
//   construction: tol not finite or <= 0   "tol must be finite and > 0" (value tol)
//   step: tau NaN, infinite or < 0         "tau must be finite and >= 0" (value tau)
//   Chebyshev: more than 2^32 - 1 sub-steps (tau (rho - lo) > 1717986918000, or not finite)
//       and a result not known to lie below the doubles (above)
//       kChebyshevRangeText (value tau (rho - lo), the largest double for an infinite product), before any work.
//   Lanczos: a sub-step count beyond the theta table's reach (the chosen row clamped at 2^32 - 1 sub-steps,
//       or every row skipped) and a result not known to lie below the doubles
//       kLanczosRangeText (value tau rho, likewise), before any work.
//   Lanczos: "a small matrix of the step is near-singular" from the small exponential.
//   Implicit: whatever implicit_euler_action returns (incl. ConvergenceFailed).
//   Any path, a result (or a Chebyshev sub-step) that is not finite (value =
//       the first such entry): from non-finite input "all values must be finite
//       (no NaN/Inf)", from finite input whose exponential overflows "the
//       result is not finite (overflow from finite input)".
//   Interrupted: interrupted_error(), from a poll between sub-steps or inside
//       one (once per kWorkUnitsPerPoll units of operator and vector work,
//       apply_work_units); out is then unwritten.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/keyword_options.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/expm_small.hpp"
#include "graph/graph.hpp"
#include "graph/implicit_euler.hpp"
#include "graph/krylov_operator.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

// ---- Chebyshev ------------------------------------------------------------------

// The refusals of a time beyond a path's sub-steps.  Every caller evolves
// over one time t per call (or per step of its own step count), so the
// remedy is the same: a shorter t, evolved in parts, or the path that takes
// longer times.
inline constexpr const char* kChebyshevRangeText =
    "t * spectral bound too large for the chebyshev path (more than 4294967295 sub-steps, t * spectral bound "
    "beyond about 1.7e12): use a shorter t, evolving in parts";
inline constexpr const char* kLanczosRangeText =
    "t * spectral bound too large for the lanczos path (more than 4294967295 sub-steps, t * spectral bound "
    "beyond about 7.8e8): use a shorter t, evolving in parts, or the chebyshev path";

inline constexpr std::uint32_t kChebyshevMaxDegree = 200;
inline constexpr double kChebyshevMaxAlpha = 200.0;
inline constexpr double kMaxSubsteps = 4294967295.0;
// Largest growth tau_s |lo| of one sub-step on an interval reaching below 0:
// the coefficients' magnitudes sum to e^{tau_s |lo|}, which multiplies the
// rounding of the sub-step (by at most e^5 = 148).
inline constexpr double kChebyshevMaxGrowth = 5.0;

// I_k(alpha) by its power series in x = alpha/2: first term x^k/k! as the
// running product (x/1)...(x/k), then t_j = t_{j-1} x^2 / (j (j + k)); the sum
// stops at the first term that leaves it unchanged, or after 1000 terms.
double bessel_i_series(std::uint32_t k, double alpha);

// Smallest l in 3 .. 199 with e^-alpha I_{l+1}(alpha) <= tol/4 whose whole
// tail 2 e^-alpha sum_{k > l} I_k(alpha) is at most tol; 200 if none; 3 when
// alpha < 1e-300.  The tail is bounded by 2 e^-alpha I_{l+1}^2 / (I_{l+1} -
// I_{l+2}): the ratio I_{k+1}/I_k falls as k grows (Turan's inequality
// I_k^2 > I_{k-1} I_{k+1}), so the tail is below a geometric series.
std::uint32_t chebyshev_degree(double alpha, double tol);

struct ChebyshevPlan {
  double z_total;          // tau * (rho - lo) / 2
  std::uint32_t substeps;  // s
  double alpha;            // half-width of one sub-step, (tau / s) * (rho - lo) / 2
  std::uint32_t degree;    // d, for the tolerance (tol / s) e^{-tau_s |lo|}
};
// The plan of exp(-tau A) for a spectrum in [lo, rho] (lo <= 0 <= rho):
// s = ceil(z_total / 200) sub-steps (1 for z_total <= 200), and for lo < 0 at
// least ceil(tau |lo| / 5); refused (the error contract above) when s would
// exceed 2^32 - 1 or z_total is not finite.  For lo = 0 the plan is the
// positive semidefinite one: degree from tol / s.
Result<ChebyshevPlan> chebyshev_plan(double tau, double lo, double rho, double tol);
// The plan's sub-step count alone (and its refusal).
Result<std::uint32_t> chebyshev_substeps(double tau, double lo, double rho);

// log2 of the bound on the growth of a norm by one of s sub-steps of a call
// of length tau (the early end at the top): e^{tau_s growth_rate}
// (1 + 2 tol / s), with rounding.
inline double chebyshev_step_bits(std::uint32_t substeps, double tau, double tol, double growth_rate) {
  const double s = static_cast<double>(substeps);
  return step_growth_bits(growth_rate, tau / s, 2.0 * tol / s);
}

namespace detail {

// chebyshev_expmv (scaled == nullptr) and chebyshev_expmv_scaled.
template <KrylovOperator Op>
Status chebyshev_expmv_impl(const Op& op, double lo, std::span<const double> src, std::span<double> out, double tau,
                            double tol, ScratchPool<double>& pool, double growth_rate, Pow2Scale* scaled) {
  const std::size_t n = src.size();
  const double rho = op.spectral_bound();
  QV_ASSIGN_OR_RETURN(const ChebyshevPlan plan, chebyshev_plan(tau, lo, rho, tol));
  const double alpha = plan.alpha;
  const double width = rho - lo;
  // e^{-tau_s c}; for lo = 0 the same number as e^-alpha.
  const double e = std::exp(-((tau / static_cast<double>(plan.substeps)) * (rho + lo) * 0.5));

  std::vector<double> v = pool.take(n), y = pool.take(n), b1 = pool.take(n), b2 = pool.take(n), b3 = pool.take(n);
  std::copy(src.begin(), src.end(), v.begin());

  // The coefficients c_0 .. c_d, shared by every sub-step.
  std::array<double, kChebyshevMaxDegree + 1> c{};
  const bool tiny = alpha < 1e-300;
  if (!tiny) {
    c[0] = bessel_i_series(0, alpha) * e;
    c[1] = bessel_i_series(1, alpha) * (2.0 * e);
    for (std::uint32_t k = 2; k <= plan.degree; ++k) c[k] = (k % 2 == 1 ? -2.0 * e : 2.0 * e) * bessel_i_series(k, alpha);
  }
  const double two_over_w = 2.0 / width;
  const double four_over_w = 4.0 / width;
  // The shift of X; exactly 1 for lo = 0, where the products by it are exact.
  const double sigma = (rho + lo) / width;

  Status status = ok_status();
  // The state is v * 2^scale, v brought to unit size before every sub-step
  // (foundation/pow2_scale.hpp): bit for bit the unscaled numbers for
  // ordinary data, and no overflow of A v for data near 1e300.
  long long scale = scaled != nullptr ? scaled->exponent : 0;
  // A sub-step's truncated series is within 2 tol / s of exp(-tau_s A) on the
  // spectrum (the tail bound of chebyshev_plan; |T_k| <= 1.001 on an interval
  // whose floor was snapped to 0), so it grows a norm by at most
  // e^{tau_s growth_rate} (1 + 2 tol / s).
  const double norm_bits = unit_size_norm_bits(n) + (scaled != nullptr ? scaled->gain_bits : 0.0);
  const double step_bits = chebyshev_step_bits(plan.substeps, tau, tol, growth_rate);
  // Polled inside a sub-step too: up to 200 applications of the operator.
  WorkPoll poll;
  const std::uint64_t units = apply_work_units(op);
  for (std::uint32_t step = 0; step < plan.substeps && status.ok(); ++step) {
    status = poll_interrupt();
    if (!status.ok()) break;
    if (bring_to_unit_size(v, scale) &&
        ends_as_zeros(scale, norm_bits, static_cast<double>(plan.substeps - step) * step_bits)) {
      std::fill(v.begin(), v.end(), 0.0);
      break;
    }
    if (tiny) {
      // Every term k >= 1 has a zero coefficient: y = e^{-tau_s c} v, without
      // touching the operator (rho = 0 makes T_1 NaN).
      for (std::size_t i = 0; i < n; ++i) y[i] = e * v[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = c[0] * v[i];
      std::vector<double>* tm2 = &v;
      std::vector<double>* tm1 = &b1;
      std::vector<double>* tk = &b2;
      op.apply(v, b1);
      for (std::size_t i = 0; i < n; ++i) {
        b1[i] = b1[i] * two_over_w - v[i] * sigma;
        y[i] = y[i] - b1[i] * c[1];
      }
      for (std::uint32_t k = 2; k <= plan.degree && status.ok(); ++k) {
        status = poll.tick(units);
        if (!status.ok()) break;
        op.apply(*tm1, *tk);
        double* t = tk->data();
        const double* p1 = tm1->data();
        const double* p2 = tm2->data();
        const double ck = c[k];
        for (std::size_t i = 0; i < n; ++i) {
          t[i] = (four_over_w * t[i] - (p1[i] + p1[i]) * sigma) - p2[i];
          y[i] = t[i] * ck + y[i];
        }
        // T_{k-2} is no longer needed; its buffer receives T_{k+1}.  v may be
        // overwritten here: the sub-step's result replaces it anyway.
        std::vector<double>* old = tm2;
        tm2 = tm1;
        tm1 = tk;
        tk = old == &v ? &b3 : old;
      }
      if (!status.ok()) break;
    }
    // Non-finite input, or an exponential that overflows: refused at the
    // first sub-step that shows it.
    status = check_finite_from(std::span<const double>(y), src);
    std::swap(v, y);
  }
  if (status.ok()) status = finish_expmv(v, scale, src, out, scaled);
  for (std::vector<double>* buf : {&v, &y, &b1, &b2, &b3}) {
    buf->clear();
    pool.give(std::move(*buf));
  }
  return status;
}

}  // namespace detail

// out (n values) = exp(-tau A) src by the Chebyshev path on [lo, rho], rho =
// op.spectral_bound() and lo <= 0 a lower bound of A's spectrum.  With
// c = (rho + lo)/2 and w = rho - lo, exp(-tau_s A) = e^{-tau_s c} exp(-alpha X)
// for X = (2/w) A - ((rho + lo)/w) I, whose spectrum lies in [-1, 1].  Five
// work vectors of n values come from the pool (given back emptied on
// success).  growth_rate: see the early end at the top (+inf: none).
template <KrylovOperator Op>
Status chebyshev_expmv(const Op& op, double lo, std::span<const double> src, std::span<double> out, double tau,
                       double tol, ScratchPool<double>& pool, double growth_rate = kUnknownGrowthRate) {
  return detail::chebyshev_expmv_impl(op, lo, src, out, tau, tol, pool, growth_rate, nullptr);
}

// The scaled entry: the data are src * 2^scale.exponent, and out *
// 2^scale.exponent the result on return, out at unit size (see Pow2Scale).
// The same sub-steps as chebyshev_expmv: out times 2^exponent is its result
// before rounding, and the early end waits for the true scale (times
// 2^scale.gain_bits) to leave the doubles.
template <KrylovOperator Op>
Status chebyshev_expmv_scaled(const Op& op, double lo, std::span<const double> src, std::span<double> out,
                              Pow2Scale& scale, double tau, double tol, ScratchPool<double>& pool,
                              double growth_rate = kUnknownGrowthRate) {
  return detail::chebyshev_expmv_impl(op, lo, src, out, tau, tol, pool, growth_rate, &scale);
}

// ---- Lanczos --------------------------------------------------------------------

struct ThetaRow {
  std::uint32_t m;
  double theta;
};
// The first 18 rows of the truncated-Taylor theta table.
inline constexpr std::array<ThetaRow, 18> kLanczosTheta = {{
    {1, 2.22e-16}, {2, 2.581e-08}, {3, 1.386e-05}, {4, 0.0003397}, {5, 0.002401}, {6, 0.009066},
    {7, 0.02384},  {8, 0.04991},   {9, 0.08958},   {10, 0.1442},   {11, 0.2142},  {12, 0.2996},
    {13, 0.3998},  {14, 0.5139},   {15, 0.6411},   {16, 0.7803},   {17, 0.9305},  {18, 1.091},
}};

struct LanczosChoice {
  std::uint32_t m;  // Krylov dimension before the caps
  std::uint32_t s;  // sub-steps
};
// For z = rho*tau: per row s_m = ceil(z / theta_m), rows with s_m > 1e14 (or
// NaN) skipped, s_m clamped to [1, 2^32 - 1]; the least cost m*s_m wins, ties
// keep the smaller m; no row left: (18, 1).
LanczosChoice lanczos_choice(double z);

// Whether the choice for z keeps every sub-step within its row's theta: false
// when the chosen row's sub-step count was clamped at 2^32 - 1 or every row
// was skipped (the sub-steps would then be longer than the table allows).
bool lanczos_choice_covers(double z, LanczosChoice choice);

// The 2-norm as the square root of the sum of squares in index order; where
// that sum leaves the normal range (entries beyond about 1e154, as a growing
// indefinite evolution reaches, or all below about 1e-145) the same sum of
// the vector divided by its largest magnitude, times that magnitude.
inline double krylov_norm(std::span<const double> v) {
  const double sum = detail::dot(v, v);
  if (sum >= 1e-290 && sum <= std::numeric_limits<double>::max()) return std::sqrt(sum);
  double big = 0.0;
  for (double x : v) big = std::max(big, std::abs(x));
  if (!(big > 0.0) || !std::isfinite(big)) return std::sqrt(sum);  // zero, or non-finite input
  double scaled = 0.0;
  for (double x : v) scaled += (x / big) * (x / big);
  return big * std::sqrt(scaled);
}

// A new off-diagonal b <= kLanczosBreakdown * rho ends the recurrence (the
// basis vectors have norm 1, so b is measured against the operator's scale).
// Stopping drops a coupling of relative size b / rho from the sub-step, which
// at 1e-15 stays at the rounding level.  A true breakdown leaves rounding
// noise in w or exactly 0 (which always stops); noise above the threshold
// only continues the recurrence with couplings of that size.
inline constexpr double kLanczosBreakdown = 1e-15;

// log2 of the bound on the growth of a norm by one Lanczos sub-step of
// length tau_s (the early end at the top): e^{tau_s growth_rate}, with
// rounding.
inline double lanczos_step_bits(double tau_s, double growth_rate) { return step_growth_bits(growth_rate, tau_s, 0.0); }

namespace detail {

// lanczos_expmv (scaled == nullptr) and lanczos_expmv_scaled.
template <KrylovOperator Op>
Status lanczos_expmv_impl(const Op& op, std::span<const double> src, std::span<double> out, double tau,
                          std::uint32_t m_max, ScratchPool<double>& pool, double growth_rate, Pow2Scale* scaled) {
  const std::size_t n = src.size();
  const double rho = op.spectral_bound();
  const double z = rho * tau;
  const LanczosChoice ch = lanczos_choice(z);
  if (!lanczos_choice_covers(z, ch))
    return Err(CoreError::domain_violation(kLanczosRangeText, std::min(z, std::numeric_limits<double>::max())));
  const double breakdown = kLanczosBreakdown * rho;
  const std::size_t k = std::min<std::size_t>({ch.m, m_max, n, kSmallDim});
  const double tau_s = tau / static_cast<double>(ch.s);

  std::vector<double> v = pool.take(n), y = pool.take(n);
  std::vector<double> basis = pool.take(k * n), q_prev = pool.take(n), q = pool.take(n), w = pool.take(n);
  std::copy(src.begin(), src.end(), v.begin());
  Coef18 alpha{}, beta{};

  // The state is v * 2^scale, v brought to unit size before every sub-step
  // (foundation/pow2_scale.hpp), so that beta_0 of data near 1e-300 is not
  // taken for zero; the numbers of ordinary data are unchanged.
  long long scale = scaled != nullptr ? scaled->exponent : 0;
  // A sub-step is beta_0 V exp(-tau_s T) e_1 with T = V^T A V: the Ritz values
  // lie in A's spectrum, so it grows a norm by at most e^{tau_s growth_rate},
  // whatever the dimension.
  const double norm_bits = unit_size_norm_bits(n) + (scaled != nullptr ? scaled->gain_bits : 0.0);
  const double step_bits = lanczos_step_bits(tau_s, growth_rate);
  // Polled inside a sub-step too: up to 18 applications of the operator.
  WorkPoll poll;
  const std::uint64_t units = apply_work_units(op);
  for (std::uint32_t step = 0; step < ch.s; ++step) {
    QV_TRY(poll_interrupt());
    if (bring_to_unit_size(v, scale) && ends_as_zeros(scale, norm_bits, static_cast<double>(ch.s - step) * step_bits)) {
      std::fill(v.begin(), v.end(), 0.0);
      break;
    }
    const double beta0 = krylov_norm(v);
    if (beta0 < 1e-300) {  // v = 0
      std::fill(y.begin(), y.end(), 0.0);
    } else {
      alpha.fill(0.0);
      beta.fill(0.0);
      std::fill(q_prev.begin(), q_prev.end(), 0.0);
      const double inv0 = 1.0 / beta0;
      for (std::size_t i = 0; i < n; ++i) q[i] = v[i] * inv0;
      if (k > 0) std::copy(q.begin(), q.end(), basis.begin());
      std::size_t dim = k;
      for (std::size_t j = 0; j < k; ++j) {
        QV_TRY(poll.tick(units));
        op.apply(q, w);
        const double a = detail::dot(q, w);
        alpha[j] = a;
        const double bj = beta[j];
        for (std::size_t i = 0; i < n; ++i) w[i] = (w[i] - a * q[i]) - bj * q_prev[i];
        const double b = krylov_norm(w);
        if (!(b > breakdown)) {
          dim = j + 1;  // happy breakdown: the space is invariant (b = 0 for a zero operator)
          break;
        }
        if (j + 1 < kSmallDim) beta[j + 1] = b;
        const double inv = 1.0 / b;
        for (std::size_t i = 0; i < n; ++i) w[i] = w[i] * inv;
        if (j + 1 < k) std::copy(w.begin(), w.end(), basis.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
        std::swap(q_prev, q);
        std::swap(q, w);
      }
      QV_ASSIGN_OR_RETURN(const Small18 e, expm_small_dense(alpha, beta, tau_s, dim));
      std::fill(y.begin(), y.end(), 0.0);
      for (std::size_t i = 0; i < dim; ++i) {
        const double coef = e[i * kSmallDim] * beta0;
        const double* vi = basis.data() + i * n;
        for (std::size_t l = 0; l < n; ++l) y[l] = y[l] + coef * vi[l];
      }
    }
    std::swap(v, y);
  }
  const Status status = finish_expmv(v, scale, src, out, scaled);
  for (std::vector<double>* buf : {&v, &y, &basis, &q_prev, &q, &w}) {
    buf->clear();
    pool.give(std::move(*buf));
  }
  return status;
}

}  // namespace detail

// out (n values) = exp(-tau A) src by the Lanczos path with dimension cap
// m_max.  Work vectors (n values each, and the basis of k*n) are taken once
// per call.  growth_rate: see the early end at the top (+inf: none).
template <KrylovOperator Op>
Status lanczos_expmv(const Op& op, std::span<const double> src, std::span<double> out, double tau,
                     std::uint32_t m_max, ScratchPool<double>& pool, double growth_rate = kUnknownGrowthRate) {
  return detail::lanczos_expmv_impl(op, src, out, tau, m_max, pool, growth_rate, nullptr);
}

// The scaled entry (as chebyshev_expmv_scaled).
template <KrylovOperator Op>
Status lanczos_expmv_scaled(const Op& op, std::span<const double> src, std::span<double> out, Pow2Scale& scale,
                            double tau, std::uint32_t m_max, ScratchPool<double>& pool,
                            double growth_rate = kUnknownGrowthRate) {
  return detail::lanczos_expmv_impl(op, src, out, tau, m_max, pool, growth_rate, &scale);
}

// ---- the step ---------------------------------------------------------------------

// Gershgorin lower bound min_i (a_ii - sum_{j != i} |a_ij|) of a stored
// symmetric matrix (duplicates of a column in one row summed on the diagonal,
// their magnitudes added off it, which only loosens the bound); 0 for no rows.
double gershgorin_lower_bound(const Laplacian<double>& l);

// Gershgorin lower bound of the symmetric part (A + A^T)/2 of a stored
// matrix, min_i (a_ii - (r_i + c_i)/2) with r_i and c_i the sums of |a_ij|
// and |a_ji| over j != i: a lower bound of x^T A x / |x|^2 whether or not the
// storage is exactly symmetric (a symmetric matrix gives
// gershgorin_lower_bound's number).  One pass over the entries and n doubles
// of column sums; polled for an interrupt.
Result<double> symmetric_part_lower_bound(const Laplacian<double>& l);

// The decay rate (SpectrumBounds) of a stored matrix: decay_rate_above of its
// symmetric part's lower bound when its Gershgorin bound is positive, else 0
// (combinatorial and normalized Laplacians have the eigenvalue 0).
// row_bound is gershgorin_lower_bound(l), which the caller has at hand.
Result<double> laplacian_decay_rate(const Laplacian<double>& l, double row_bound);

// The lower end of the Chebyshev interval for a spectrum known to lie above
// lower_bound, on an operator with spectral bound rho: 0 when lower_bound >=
// -kFloorSnap * rho, else lower_bound.  An eigenvalue down to -kFloorSnap *
// rho lies at x = -1 - eps, eps <= 2e-9, in the scaled variable, where
// |T_k(x)| = cosh(k acosh(1 + eps)) < 1.001 for every k <= 400: the series
// there is as accurate as on [-1, 1].  So rounding-level negative bounds (a
// diagonally dominant matrix whose row sums round below zero) keep the
// interval [0, rho].
inline constexpr double kFloorSnap = 1e-9;
double expansion_floor(double lower_bound, double rho);

// The expansion floor of a stored matrix: 0 for combinatorial and normalized
// Laplacians (positive semidefinite by construction), else that of its
// Gershgorin lower bound.
double laplacian_floor(const Laplacian<double>& l);

// The growth rate of a stored matrix: that of the lower bound 0 for
// combinatorial and normalized Laplacians (positive semidefinite by
// construction), of its Gershgorin lower bound otherwise.
double laplacian_growth_rate(const Laplacian<double>& l);

// Whether tau lies beyond the path's sub-steps (the refusals of the error
// contract at the top) for an operator with spectral bound rho.
bool beyond_substep_range(const ExpmvPath& path, double floor, double rho, double tau);

// Whether exp(-tau A) of the data src * 2^exponent, times 2^gain_bits, is
// exact zeros: decay_rate > 0 and e^{-tau decay_rate} ||src||_2 2^(exponent +
// gain_bits) below the early end's bound (ends_as_zeros).  False for data
// holding NaN or inf.
bool decays_below_doubles(std::span<const double> src, long long exponent, double gain_bits, double decay_rate,
                          double tau);

// out (n values) = exp(-tau A) src by the given path (tau already checked);
// bounds.floor (<= 0) is the lower end of the Chebyshev interval, unused by
// the other paths; bounds.growth_rate allows every path its early end, and
// bounds.decay_rate the zeros of a time beyond the path's sub-steps.
template <KrylovOperator Op>
Status krylov_expmv(const Op& op, const ExpmvPath& path, double tol, SpectrumBounds bounds,
                    std::span<const double> src, std::span<double> out, double tau, ScratchPool<double>& pool) {
  if (beyond_substep_range(path, bounds.floor, op.spectral_bound(), tau) &&
      decays_below_doubles(src, 0, 0.0, bounds.decay_rate, tau)) {
    std::fill(out.begin(), out.end(), 0.0);
    return ok_status();
  }
  switch (path.tag) {
    case ExpmvPath::Tag::Chebyshev:
      return chebyshev_expmv(op, bounds.floor, src, out, tau, tol, pool, bounds.growth_rate);
    case ExpmvPath::Tag::Lanczos:
      return lanczos_expmv(op, src, out, tau, path.m_max, pool, bounds.growth_rate);
    case ExpmvPath::Tag::Implicit:
      return implicit_euler_action(op, src, out, tau, tol, path.n_steps, path.cg_max_iter, pool, bounds.growth_rate);
  }
  return ok_status();
}

// The scaled entry of the given path: the data are src * 2^scale.exponent,
// and out * 2^scale.exponent is the result on return (see Pow2Scale).
template <KrylovOperator Op>
Status krylov_expmv_scaled(const Op& op, const ExpmvPath& path, double tol, SpectrumBounds bounds,
                           std::span<const double> src, std::span<double> out, Pow2Scale& scale, double tau,
                           ScratchPool<double>& pool) {
  if (beyond_substep_range(path, bounds.floor, op.spectral_bound(), tau) &&
      decays_below_doubles(src, scale.exponent, scale.gain_bits, bounds.decay_rate, tau)) {
    std::fill(out.begin(), out.end(), 0.0);
    return ok_status();
  }
  switch (path.tag) {
    case ExpmvPath::Tag::Chebyshev:
      return chebyshev_expmv_scaled(op, bounds.floor, src, out, scale, tau, tol, pool, bounds.growth_rate);
    case ExpmvPath::Tag::Lanczos:
      return lanczos_expmv_scaled(op, src, out, scale, tau, path.m_max, pool, bounds.growth_rate);
    case ExpmvPath::Tag::Implicit:
      return implicit_euler_action_scaled(op, src, out, scale, tau, tol, path.n_steps, path.cg_max_iter, pool,
                                          bounds.growth_rate);
  }
  return ok_status();
}

// log2 of the bound on ||out||_2 / ||src||_2 that the early end of one call
// of length tau on the path relies on (the growth of all its sub-steps, with
// their rounding allowance), for an operator with spectral bound rho; +inf
// when there is none (an unknown growth rate, an implicit path with
// u * growth_rate >= 1, a time the path refuses).
double krylov_growth_bits(const ExpmvPath& path, double tol, SpectrumBounds bounds, double rho, double tau);

class GraphKrylovChernoff {
 public:
  // Fails when tol is not finite and > 0; nothing else is checked.  The
  // Chebyshev interval is [laplacian_floor(*op), rho_bar] and the growth rate
  // laplacian_growth_rate(*op), computed once here.
  static Result<GraphKrylovChernoff> create(LaplacianHandle<double> op, ExpmvPath path, double tol);
  // The same with a given floor (<= 0, a lower bound of the spectrum known to
  // the caller, or 0; a positive value is read as 0).  A negative floor also
  // bounds the growth rate; a floor of 0 may be a rounding-level bound snapped
  // to 0 (expansion_floor), so the rate is then the matrix's own.
  static Result<GraphKrylovChernoff> create(LaplacianHandle<double> op, ExpmvPath path, double tol, double floor);
  // The same for a spectrum known to the caller to lie above lower_bound:
  // with b the larger of lower_bound and the matrix's own lower bound (that
  // of laplacian_growth_rate), floor expansion_floor(b, rho_bar) and growth
  // rate growth_rate_above(b, rho_bar).
  static Result<GraphKrylovChernoff> create_above(LaplacianHandle<double> op, ExpmvPath path, double tol,
                                                  double lower_bound);

  // dst = exp(-tau A) src (see the error contract at the top).  src has the
  // operator's n values; dst is zeroed in full, then receives y_i (stored as
  // 0 + y_i, so -0 arrives as +0) for i < min(dst.size(), n).  On error dst's
  // content is unspecified.
  Status apply(std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool) const;

  // The same as one step of the batched driver (graph_batched.hpp).
  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const {
    return apply(src.values, dst.values, tau, pool);
  }

  // The same step through another view of the operator (a counting wrapper,
  // for instance); op must have this operator's dimension and bound.
  template <KrylovOperator Op>
  Status apply_with(const Op& op, std::span<const double> src, std::span<double> dst, double tau,
                    ScratchPool<double>& pool) const;

  // The scaled entry of the step (krylov_expmv_scaled): the data are src *
  // 2^scale.exponent, and dst * 2^scale.exponent the result on return, dst
  // (as in apply) at unit size.  A result that is not a double is not
  // refused here: the caller multiplies it out and checks it.
  Status apply_scaled(std::span<const double> src, std::span<double> dst, Pow2Scale& scale, double tau,
                      ScratchPool<double>& pool) const;

  // krylov_growth_bits of one step of length tau.
  double growth_bits(double tau) const {
    return krylov_growth_bits(path_, tol_, SpectrumBounds{floor_, growth_rate_}, rho_, tau);
  }

  const ExpmvPath& path() const noexcept { return path_; }
  const LaplacianHandle<double>& op() const noexcept { return op_; }
  double rho() const noexcept { return rho_; }
  double tol() const noexcept { return tol_; }
  // The lower end of the Chebyshev interval (<= 0).
  double floor() const noexcept { return floor_; }
  // rho - floor: the length of an interval holding the spectrum.
  double spectral_width() const noexcept { return rho_ - floor_; }
  // gamma with ||exp(-t A)||_2 <= e^{gamma t} (SpectrumBounds).
  double growth_rate() const noexcept { return growth_rate_; }

  // The spectrum bounds of a step of length tau.  The decay rate serves
  // only a time beyond the path's sub-steps, so only such a step computes
  // it: laplacian_decay_rate of the matrix (a pass over its entries, when
  // its Gershgorin bound is positive), or the one create_above was given if
  // larger; 0 otherwise.
  Result<SpectrumBounds> bounds(double tau) const;

 private:
  GraphKrylovChernoff(LaplacianHandle<double> op, ExpmvPath path, double tol, double floor, double growth_rate,
                      double row_bound, double given_decay)
      : path_(path),
        op_(std::move(op)),
        rho_(op_->rho_bar),
        tol_(tol),
        floor_(floor < 0.0 ? floor : 0.0),
        growth_rate_(growth_rate),
        row_bound_(row_bound),
        given_decay_(given_decay) {}
  ExpmvPath path_;
  LaplacianHandle<double> op_;
  double rho_;
  double tol_;
  double floor_;
  double growth_rate_;
  double row_bound_;    // the matrix's Gershgorin lower bound (0 for graph Laplacians)
  double given_decay_;  // create_above's, else 0
};

namespace detail {

// The step's dispatch for apply_with (scaled == nullptr) and apply_scaled:
// tau checked; dst zeroed in full, then receives y_i as 0 + y_i for i <
// min(dst.size(), n).
template <class Run>
Status krylov_step_into(std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool,
                        Run&& run) {
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const std::size_t n = src.size();
  const std::size_t keep = std::min(dst.size(), n);
  if (dst.size() >= n) {
    QV_TRY(run(dst.first(n)));
  } else {
    std::vector<double> y = pool.take(n);
    QV_TRY(run(std::span<double>(y)));
    std::copy(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(keep), dst.begin());
    y.clear();
    pool.give(std::move(y));
  }
  for (std::size_t i = 0; i < keep; ++i) dst[i] = 0.0 + dst[i];
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(keep), dst.end(), 0.0);
  return ok_status();
}

}  // namespace detail

template <KrylovOperator Op>
Status GraphKrylovChernoff::apply_with(const Op& op, std::span<const double> src, std::span<double> dst, double tau,
                                       ScratchPool<double>& pool) const {
  QV_TRY(detail::krylov_step_into(src, dst, tau, pool, [&](std::span<double> out) -> Status {
    QV_ASSIGN_OR_RETURN(const SpectrumBounds b, bounds(tau));
    return krylov_expmv(op, path_, tol_, b, src, out, tau, pool);
  }));
  // The Chebyshev path has refused a non-finite sub-step already; the others
  // are refused here (non-finite input, or an exponential that overflows).
  return check_finite_from(std::span<const double>(dst.data(), std::min(dst.size(), src.size())), src);
}

}  // namespace quorvane
