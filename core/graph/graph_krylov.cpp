/*
 * Plans and bounds the double-precision action of exp(-tau L) on a vector. Chebyshev plans take
 * sub-steps from the spectral width and a degree from a Bessel-series tail bound. Lanczos plans
 * take the (m, s) pair of least cost m*s from kLanczosTheta. Gershgorin walks over the stored rows
 * give the lower spectral bound from which floors, growth rates and decay rates follow.
 * GraphKrylovChernoff's factories check tol, walk the matrix once with interrupt polling and fix
 * the floor and growth rate; bounds adds a decay rate only when tau outruns the path's sub-step
 * range.
 */
#include "graph/graph_krylov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {

// I_k(alpha) as its power series sum_j x^(2j+k) / (j! (j+k)!) with x = alpha/2, each term obtained
// from the one before. For k = 0 and alpha = 0 the first added term is 0, the sum stays 1 and the
// loop stops at once.
double bessel_i_series(std::uint32_t k, double alpha) {
  const double x = 0.5 * alpha;
  const double x2 = x * x;
  double t = 1.0;
  if (k >= 1) {
    t = x;
    // Builds the leading term x^k / k! one factor at a time, so no factorial or power overflows on
    // its own.
    for (std::uint32_t i = 2; i <= k; ++i) t *= x / static_cast<double>(i);
  }
  double sum = t;
  for (std::uint32_t j = 1; j <= 1000; ++j) {
    t = t * x2 / (static_cast<double>(j) * static_cast<double>(j + k));
    const double next = sum + t;
    // Stops once a term no longer changes the double sum, or after 1000 terms.
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

// Smallest degree l >= 3 whose Chebyshev tail falls within tol, found by scanning upward. Each
// iteration computes one new series and reuses it as the next iteration's cur. Returns
// kChebyshevMaxDegree when no l below it qualifies.
std::uint32_t chebyshev_degree(double alpha, double tol) {
  if (alpha < 1e-300) return 3;
  const double e = std::exp(-alpha);
  const double bound = tol * 0.25;
  double next = bessel_i_series(4, alpha);  // I_{l+1} for l = 3
  for (std::uint32_t l = 3; l < kChebyshevMaxDegree; ++l) {
    const double cur = next;
    next = bessel_i_series(l + 2, alpha);
    // A cheap first filter on the leading tail term; the !(<=) form also skips a NaN.
    if (!(e * cur <= bound)) continue;
    // The whole tail: 2 e^-alpha sum_{k>l} I_k <= 2 e^-alpha I_{l+1} / (1 - q),
    // q = I_{l+2} / I_{l+1} the largest ratio of the tail.
    const double q = cur == 0.0 ? 0.0 : next / cur;
    // A ratio q >= 1 gives no geometric bound, so the scan continues.
    if (q < 1.0 && 2.0 * e * cur / (1.0 - q) <= tol) return l;
  }
  return kChebyshevMaxDegree;
}

Result<std::uint32_t> chebyshev_substeps(double tau, double lo, double rho) {
  const double width = rho - lo;
  const double z_total = tau * width * 0.5;
  // Sub-steps: half-width alpha <= 200 and, below zero, growth tau_s |lo| <= 5.
  const double by_width = z_total / kChebyshevMaxAlpha;
  const double by_growth = lo < 0.0 ? tau * -lo / kChebyshevMaxGrowth : 0.0;
  // Also refuses a NaN or overflowing z_total, since the negated <= is false for NaN.
  if (!std::isfinite(z_total) || !(std::max(by_width, by_growth) <= kMaxSubsteps))
    return Err(CoreError::domain_violation(kChebyshevRangeText,
                                           std::min(tau * width, std::numeric_limits<double>::max())));
  std::uint32_t s = 1;
  // Example with the 200 limit: tau = 1, lo = 0 and rho = 1000 give z_total = 500 and by_width =
  // 2.5, so s = 3.
  if (z_total > kChebyshevMaxAlpha) s = static_cast<std::uint32_t>(std::ceil(by_width));
  if (by_growth > 1.0) s = std::max(s, static_cast<std::uint32_t>(std::ceil(by_growth)));
  return s;
}

Result<ChebyshevPlan> chebyshev_plan(double tau, double lo, double rho, double tol) {
  ChebyshevPlan p{};
  const double width = rho - lo;
  p.z_total = tau * width * 0.5;
  QV_ASSIGN_OR_RETURN(p.substeps, chebyshev_substeps(tau, lo, rho));
  const double tau_s = tau / static_cast<double>(p.substeps);
  p.alpha = tau_s * width * 0.5;
  // Each sub-step's tail, scaled by its growth e^{-tau_s lo} on [lo, rho],
  // stays within tol / s.
  double tol_s = tol / static_cast<double>(p.substeps);
  // When lo < 0 each sub-step can grow by e^{-tau_s lo}, so its tolerance shrinks by the inverse.
  // For example, s = 2, tol = 1e-8 and tau_s lo = -1 give tol_s = 5e-9 * e^-1, about 1.84e-9.
  if (lo < 0.0) tol_s *= std::exp(tau_s * lo);
  p.degree = chebyshev_degree(p.alpha, tol_s);
  return p;
}

// Returns the default {18, 1} when no row fits. Ties keep the earlier row because the comparison
// is strict.
LanczosChoice lanczos_choice(double z) {
  bool found = false;
  LanczosChoice best{18, 1};
  std::uint64_t best_cost = 0;
  for (const ThetaRow& row : kLanczosTheta) {
    double s = std::ceil(z / row.theta);
    if (!(s <= 1e14)) continue;  // too many sub-steps (or no number at all)
    if (s < 1.0) s = 1.0;
    // Clamped so the cast stays in range; lanczos_choice_covers then reports that the clamped s
    // falls short.
    if (s > 4294967295.0) s = 4294967295.0;
    const auto si = static_cast<std::uint32_t>(s);
    const std::uint64_t cost = static_cast<std::uint64_t>(row.m) * si;
    if (!found || cost < best_cost) {
      found = true;
      best = {row.m, si};
      best_cost = cost;
    }
  }
  return best;
}

// False whenever lanczos_choice clamped s or found no fitting row. If no row has choice.m, theta
// stays 0 and z/theta is not finite.
bool lanczos_choice_covers(double z, LanczosChoice choice) {
  double theta = 0.0;
  for (const ThetaRow& row : kLanczosTheta)
    if (row.m == choice.m) theta = row.theta;
  return std::ceil(z / theta) <= static_cast<double>(choice.s);
}

namespace {

// The Gershgorin walk over every row, ticking `poll` (a WorkPoll or
// NoWorkPoll) with the work of each row.  With the off-diagonal column sums
// c_i of |a_ji| (one per row), the radius of row i is (r_i + c_i)/2, that of
// the symmetric part; without, r_i.
template <class Poll>
Result<double> gershgorin_walk(const Laplacian<double>& l, Poll& poll, std::span<const double> column = {}) {
  // With no rows the bound stays 0.
  double lo = 0.0;
  for (std::uint64_t i = 0; i < l.n_nodes; ++i) {
    double diag = 0.0, radius = 0.0;
    for (std::uint64_t p = l.row_ptr[i]; p < l.row_ptr[i + 1]; ++p) {
      if (l.col_idx[p] == i)
        diag += l.vals[p];
      else
        radius += std::abs(l.vals[p]);
    }
    const double row = column.empty() ? diag - radius : diag - 0.5 * (radius + column[i]);
    // Row 0 seeds the minimum, so lo is a true row value and not the starting 0.
    if (i == 0 || row < lo) lo = row;
    // Each row counts one unit beyond its entries, so empty rows still advance the poll.
    QV_TRY(poll.tick(1 + l.row_ptr[i + 1] - l.row_ptr[i]));
  }
  return lo;
}

// The lower bound the growth rate and the floor of a stored matrix start
// from (see laplacian_floor and laplacian_growth_rate), its walk polled for
// an interrupt.
Result<double> polled_lower_bound(const Laplacian<double>& l) {
  // Other kinds count as bounded below by 0 without a walk.
  if (l.kind != LaplacianKind::GeneralSymmetric) return 0.0;
  WorkPoll poll;
  return gershgorin_walk(l, poll);
}

}  // namespace

// The same walk without interrupt polling, so it cannot fail and value() is taken directly.
double gershgorin_lower_bound(const Laplacian<double>& l) {
  NoWorkPoll none;
  return gershgorin_walk(l, none).value();
}

Result<double> symmetric_part_lower_bound(const Laplacian<double>& l) {
  const std::uint64_t n = l.n_nodes;
  std::vector<double> column(static_cast<std::size_t>(n), 0.0);
  WorkPoll poll;
  for (std::uint64_t i = 0; i < n; ++i) {
    // column[j] sums |a_ij| over the off-diagonal entries of column j. The same poll carries on
    // into the walk, so both passes count toward one work total.
    for (std::uint64_t p = l.row_ptr[i]; p < l.row_ptr[i + 1]; ++p)
      if (l.col_idx[p] != i) column[l.col_idx[p]] += std::abs(l.vals[p]);
    QV_TRY(poll.tick(1 + l.row_ptr[i + 1] - l.row_ptr[i]));
  }
  return gershgorin_walk(l, poll, column);
}

Result<double> laplacian_decay_rate(const Laplacian<double>& l, double row_bound) {
  // A non-positive or NaN row_bound gives rate 0 without walking the matrix.
  if (l.kind != LaplacianKind::GeneralSymmetric || !(row_bound > 0.0)) return 0.0;
  QV_ASSIGN_OR_RETURN(const double lower, symmetric_part_lower_bound(l));
  return decay_rate_above(lower, l.rho_bar);
}

// True when tau needs more sub-steps than the path allows. The implicit path has no such limit.
bool beyond_substep_range(const ExpmvPath& path, double floor, double rho, double tau) {
  switch (path.tag) {
    case ExpmvPath::Tag::Chebyshev: return !chebyshev_substeps(tau, floor, rho).ok();
    case ExpmvPath::Tag::Lanczos: {
      const double z = rho * tau;
      return !lanczos_choice_covers(z, lanczos_choice(z));
    }
    case ExpmvPath::Tag::Implicit: return false;
  }
  return false;
}

bool decays_below_doubles(std::span<const double> src, long long exponent, double gain_bits, double decay_rate,
                          double tau) {
  if (!(decay_rate > 0.0)) return false;
  const double big = max_magnitude(src);
  // A NaN or infinite entry gives no decay claim.
  if (!std::isfinite(big)) return false;
  // ||src||_2 < 2^e sqrt(n) for e = exponent_of_magnitude(big), and the
  // operator multiplies it by at most e^{-tau decay_rate}.
  const double decay_bits = tau * decay_rate * 1.4426950408889634;
  return ends_as_zeros(exponent + exponent_of_magnitude(big), unit_size_norm_bits(src.size()) + gain_bits,
                       -decay_bits);
}

double expansion_floor(double lower_bound, double rho) {
  // Lower bounds above -kFloorSnap*rho count as 0, so only a clearly negative bound moves the
  // expansion interval.
  return lower_bound >= -kFloorSnap * rho ? 0.0 : lower_bound;
}

double laplacian_floor(const Laplacian<double>& l) {
  if (l.kind != LaplacianKind::GeneralSymmetric) return 0.0;
  return expansion_floor(gershgorin_lower_bound(l), l.rho_bar);
}

double laplacian_growth_rate(const Laplacian<double>& l) {
  const double lower = l.kind == LaplacianKind::GeneralSymmetric ? gershgorin_lower_bound(l) : 0.0;
  return growth_rate_above(lower, l.rho_bar);
}

// Bits of growth over all sub-steps: per-step bits times the number of steps. Infinity means the
// path cannot reach tau.
double krylov_growth_bits(const ExpmvPath& path, double tol, SpectrumBounds bounds, double rho, double tau) {
  constexpr double kNone = std::numeric_limits<double>::infinity();
  switch (path.tag) {
    case ExpmvPath::Tag::Chebyshev: {
      const Result<std::uint32_t> s = chebyshev_substeps(tau, bounds.floor, rho);
      if (!s.ok()) return kNone;
      return static_cast<double>(*s) * chebyshev_step_bits(*s, tau, tol, bounds.growth_rate);
    }
    case ExpmvPath::Tag::Lanczos: {
      const LanczosChoice ch = lanczos_choice(rho * tau);
      if (!lanczos_choice_covers(rho * tau, ch)) return kNone;
      return static_cast<double>(ch.s) * lanczos_step_bits(tau / static_cast<double>(ch.s), bounds.growth_rate);
    }
    case ExpmvPath::Tag::Implicit: {
      if (path.n_steps == 0) return kNone;
      const double steps = static_cast<double>(path.n_steps);
      const double u = tau / steps;
      // Floored at 1e-12 before the residual bound is formed.
      const double tol_c = std::max(tol, 1e-12);
      return steps * implicit_step_bits(u, implicit_residual_bound(tol_c, u, rho), bounds.growth_rate);
    }
  }
  return kNone;
}

namespace {

Status check_tol(double tol) {
  if (!(tol > 0.0) || !std::isfinite(tol))
    return Err(CoreError::domain_violation("tol must be finite and > 0", tol));
  return ok_status();
}

}  // namespace

Result<GraphKrylovChernoff> GraphKrylovChernoff::create(LaplacianHandle<double> op, ExpmvPath path, double tol) {
  QV_TRY(check_tol(tol));
  QV_ASSIGN_OR_RETURN(const double lower, polled_lower_bound(*op));
  // laplacian_floor and laplacian_growth_rate from one walk.
  const double floor = op->kind == LaplacianKind::GeneralSymmetric ? expansion_floor(lower, op->rho_bar) : 0.0;
  const double rate = growth_rate_above(lower, op->rho_bar);
  return GraphKrylovChernoff(std::move(op), path, tol, floor, rate, lower, 0.0);
}

Result<GraphKrylovChernoff> GraphKrylovChernoff::create(LaplacianHandle<double> op, ExpmvPath path, double tol,
                                                        double floor) {
  QV_TRY(check_tol(tol));
  QV_ASSIGN_OR_RETURN(const double lower, polled_lower_bound(*op));
  double rate = growth_rate_above(lower, op->rho_bar);
  // A negative caller floor can only lower the rate, never raise it above the one from the walk.
  if (floor < 0.0) rate = std::min(rate, growth_rate_above(floor, op->rho_bar));
  return GraphKrylovChernoff(std::move(op), path, tol, floor, rate, lower, 0.0);
}

Result<GraphKrylovChernoff> GraphKrylovChernoff::create_above(LaplacianHandle<double> op, ExpmvPath path, double tol,
                                                              double lower_bound) {
  QV_TRY(check_tol(tol));
  QV_ASSIGN_OR_RETURN(const double lower, polled_lower_bound(*op));
  // Both bounds hold, so the larger does: growth_rate_above falls as its
  // bound rises, so its rate is the smaller of the two.
  const double above = std::max(lower, lower_bound);
  const double floor = expansion_floor(above, op->rho_bar);
  const double rate = growth_rate_above(above, op->rho_bar);
  // Taken from the caller's bound alone; bounds later combines it with the matrix's own decay
  // rate.
  const double given_decay = decay_rate_above(lower_bound, op->rho_bar);
  return GraphKrylovChernoff(std::move(op), path, tol, floor, rate, lower, given_decay);
}

Result<SpectrumBounds> GraphKrylovChernoff::bounds(double tau) const {
  SpectrumBounds b{floor_, growth_rate_, 0.0};
  // Within range the decay rate stays 0 and no symmetric-part walk is done.
  if (!beyond_substep_range(path_, floor_, rho_, tau)) return b;
  QV_ASSIGN_OR_RETURN(const double own, laplacian_decay_rate(*op_, row_bound_));
  b.decay_rate = std::max(own, given_decay_);
  return b;
}

Status GraphKrylovChernoff::apply(std::span<const double> src, std::span<double> dst, double tau,
                                  ScratchPool<double>& pool) const {
  return apply_with(LaplacianOperator(*op_), src, dst, tau, pool);
}

Status GraphKrylovChernoff::apply_scaled(std::span<const double> src, std::span<double> dst, Pow2Scale& scale,
                                         double tau, ScratchPool<double>& pool) const {
  const LaplacianOperator op(*op_);
  // The bounds are fetched inside the callback, so the decay walk runs only when krylov_step_into
  // invokes it, and its error returns through the same Status.
  return detail::krylov_step_into(src, dst, tau, pool, [&](std::span<double> out) -> Status {
    QV_ASSIGN_OR_RETURN(const SpectrumBounds b, bounds(tau));
    return krylov_expmv_scaled(op, path_, tol_, b, src, out, scale, tau, pool);
  });
}

}  // namespace quorvane
