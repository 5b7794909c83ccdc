#include "diffusion1d/subordinated.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

// A parameter refused (CoreError::refusal, a = its value): NanInf when it is
// not finite, else OutOfDomain.
CoreError parameter_refusal(const char* pattern, double value) {
  return CoreError::refusal(std::isfinite(value) ? Refused::Value : Refused::NonFinite, pattern, value);
}

}  // namespace

Result<Subordinator> Subordinator::stable(double alpha) {
  if (!std::isfinite(alpha) || !(alpha > 0.0) || !(alpha < 1.0))
    return Err(parameter_refusal(kStableAlpha, alpha));
  return Subordinator{Kind::Stable, alpha};
}

Result<Subordinator> Subordinator::gamma(double c) {
  if (!std::isfinite(c) || !(c > 0.0))
    return Err(parameter_refusal(kGammaC, c));
  return Subordinator{Kind::Gamma, c};
}

Result<Subordinator> Subordinator::inverse_gaussian(double c) {
  if (!std::isfinite(c) || !(c > 0.0))
    return Err(parameter_refusal(kInverseGaussianC, c));
  return Subordinator{Kind::InverseGaussian, c};
}

std::size_t SubordinatedPlan::sweeps() const {
  std::size_t total = limit_sub_steps + lead_in_steps;
  for (std::size_t s : sub_steps) total += s;
  return total;
}

namespace {

constexpr const char* kUnrepresentableLengths =
    "the grid's lengths h^2/64 and 16*(xmax - xmin)^2 must be finite and > 0";

}  // namespace

Result<SubordinatedChernoff> SubordinatedChernoff::create(const Grid1D<double>& grid, const Subordinator& subordinator,
                                                          std::size_t n_nodes) {
  // The plan's lengths run from h²/64 to 16·(xmax − xmin)²: both must be
  // positive doubles (a range near the double limit, or a spacing whose square
  // underflows, has no such lengths).
  const double len = grid.xmax - grid.xmin;
  const double h = grid.spacing();
  if (!(std::isfinite(16.0 * len * len) && h * h / 64.0 > 0.0))
    return Err(CoreError::domain_violation(kUnrepresentableLengths, len));
  if (n_nodes < 1 || n_nodes > 32)
    return Err(CoreError::refusal(Refused::Value, kSubordinatorNodes, static_cast<double>(n_nodes)));
  return SubordinatedChernoff(DiffusionChernoff::unit(grid), subordinator, n_nodes);
}

namespace {

// Stop summing a lumped tail once a term is this small against the sum.
constexpr double kTailTolerance = 1e-18;
constexpr std::size_t kMaxTailTerms = 100000;

// e^y − 1 − y without the cancellation of expm1(y) − y near y = 0.
double expm1_minus_identity(double y) {
  if (std::fabs(y) < 1e-3) return y * y * (0.5 + y * (1.0 / 6.0 + y * (1.0 / 24.0 + y / 120.0)));
  return std::expm1(y) - y;
}

// log(τ^τ e^{−τ}/Γ(τ)): directly while τ·log τ and lgamma(τ) are small, by
// Stirling's series where they would cancel.
double gamma_log_normaliser(double tau) {
  if (tau < 16.0) return tau * std::log(tau) - tau - std::lgamma(tau);
  const double r = 1.0 / tau;
  const double r2 = r * r;
  return 0.5 * std::log(tau) - 0.5 * std::log(2.0 * std::numbers::pi) -
         r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 / 1680.0)));
}

// s·p(s), the density of S_τ per unit of log s, at s = μ·e^y with μ = τ/c
// the mean.  Written in y so that a narrow law (large τ) keeps its shape:
//   gamma             τ^τ e^{−τ}/Γ(τ) · exp(−τ(e^y − 1 − y))
//   inverse Gaussian  √(τc/(2π)) · exp(−y/2 − 2τc·sinh²(y/2))
// (products taken as √τ·√c so that τc may exceed the double range).
struct LawDensity {
  bool gamma;
  double tau;
  double root_tc;   // √τ·√c
  double log_norm;  // gamma: log(τ^τ e^{−τ}/Γ(τ))

  double operator()(double y) const {
    if (gamma) return std::exp(log_norm - tau * expm1_minus_identity(y));
    const double q = root_tc * std::sinh(0.5 * y);
    return root_tc / std::sqrt(2.0 * std::numbers::pi) * std::exp(-0.5 * y - 2.0 * q * q);
  }
};

// Σ_{j >= 1} term(j) until the terms are negligible, but not before term
// `first_stop` (the terms of a tail that starts on the far side of the
// density's peak grow, possibly from 0, until they pass it).
template <class Term>
double lumped_tail(Term&& term, double first_stop = 1.0) {
  double sum = 0.0;
  for (std::size_t j = 1; j <= kMaxTailTerms; ++j) {
    const double t = term(static_cast<double>(j));
    sum += t;
    if (static_cast<double>(j) >= first_stop && !(t > kTailTolerance * sum)) break;
  }
  return sum;
}

// Nodes x_0 + kΔ in log s: the full range [x_lo, x_hi] when n nodes span it
// at a spacing of at most `cap`, else n nodes at the cap around `centre`,
// kept inside the range (a range much shorter than the cap, as when every
// length is beyond relaxation, also takes the cap).
struct LogNodes {
  double x0;
  double dx;
};
LogNodes place_nodes(double x_lo, double x_hi, std::size_t m, double centre, double cap) {
  if (m >= 2) {
    const double d = (x_hi - x_lo) / static_cast<double>(m - 1);
    if (d >= 0.125 * cap && d <= cap) return {x_lo, d};
  }
  const double width = cap * static_cast<double>(m - 1);
  const double x0 = std::clamp(centre - 0.5 * width, x_lo, std::max(x_lo, x_hi - width));
  return {x0, cap};
}

// The log-s range of the lengths a plan starts from, and where every heat
// evolution on the grid has relaxed (the slowest mode is down by e^{−16π²}):
// longer lengths are evaluated there.
struct LengthRange {
  double x_lo;       // log(h²/64)
  double x_hi;       // log(4·(xmax − xmin)²)
  double x_relaxed;  // log(16·(xmax − xmin)²)
};

// Stable, φ(λ) = λ^α: the jumps of the Lévy measure longer than s_0 on the
// nodes, the shorter ones as the diffusion limit σ.
void plan_stable(double alpha_in, double tau, std::size_t m, const LengthRange& range, SubordinatedPlan& p) {
  const double alpha = std::clamp(alpha_in, 1e-10, 0.9999999999);
  const double log_g = std::lgamma(1.0 - alpha);  // Γ(1 − α) > 0
  // ρ(s) = τ·ν per unit of log s = τ·C·s^{−α}, C = α/Γ(1−α).
  const double log_tc = std::log(tau) + std::log(alpha) - log_g;
  // s_min with τ·ν([s_min, ∞)) = τ·s_min^{−α}/Γ(1−α) = ½, not below x_lo;
  // capped so that the nodes stay representable.
  const double x_min = (std::log(2.0 * tau) - log_g) / alpha;
  const double x0 = std::min(std::max(x_min, range.x_lo), range.x_relaxed);
  const LogNodes nodes = place_nodes(x0, std::max(range.x_hi, x0), m, x0, SubordinatedChernoff::kMaxLogSpacing);
  const double dx = nodes.dx;
  if (m == 1) {
    // Exact masses: τ·ν([s_0, ∞)) and τ·∫_0^{s_0} s ν(ds).
    p.lengths.push_back(std::exp(x0));
    p.weights.push_back(std::exp(log_tc - alpha * x0) / alpha);
    p.diffusion_limit = std::exp(log_tc + (1.0 - alpha) * x0) / (1.0 - alpha);
    return;
  }
  for (std::size_t k = 0; k < m; ++k) {
    const double x = nodes.x0 + static_cast<double>(k) * dx;
    p.lengths.push_back(std::exp(x));
    p.weights.push_back(dx * std::exp(log_tc - alpha * x));
  }
  // The grid continued beyond the last node (lumped there, the lengths
  // beyond being relaxed like it) and below the first (jumps whose diffusion
  // limit adds s·ρ(s) to σ): geometric series.
  p.weights.back() /= -std::expm1(-alpha * dx);
  const double q = std::exp(-(1.0 - alpha) * dx);
  p.diffusion_limit = dx * std::exp(log_tc + (1.0 - alpha) * nodes.x0) * q / -std::expm1(-(1.0 - alpha) * dx);
}

// The law of S_τ as the expectation rule below needs it: its density per
// log s around the mean μ, its relative spread σ/μ (once small, log S_τ is
// about normal with that deviation), the peak of the density at y = log(s/μ),
// and the log-s range where its weight is not negligible.
struct SubordinatorLaw {
  LawDensity density;
  double log_mean;
  double spread;
  double y_peak;
  double x_lo;
  double x_hi;
};

// F(τ) = E[D(S_τ)] by the trapezoid rule in log s over the law: the mass
// left of the first node by its first moment on that node, the mass right of
// the last node on it.
void plan_expectation(const SubordinatorLaw& law, std::size_t m, const LengthRange& range, SubordinatedPlan& p) {
  const double log_mean = law.log_mean;
  const double spread = law.spread;
  const LawDensity& density = law.density;
  // Beyond ten deviations above the mean the weight is negligible; below the
  // first length the lumping takes over, so a narrow law only needs ten
  // deviations below its mean.
  double x_lo = law.x_lo;
  const double x_hi = std::max(law.x_hi, log_mean + std::log1p(10.0 * spread));
  const bool narrow = spread < 0.5;
  if (narrow) x_lo = std::min(x_lo, log_mean - 10.0 * spread);
  // Every length beyond relaxation acts as the relaxed one: the nodes end
  // there at the latest, and the weight beyond is lumped onto the last.  A
  // narrow law entirely beyond it is the relaxed evolution itself.
  const double x_top = std::min(x_hi, range.x_relaxed);
  if (narrow && log_mean - 10.0 * spread > x_top) {
    p.lengths.push_back(std::exp(x_top));
    p.weights.push_back(1.0);
    return;
  }
  // The trapezoid rule in log s resolves the law with a spacing of at most
  // 3/4 of its width (an error of about e^{-2π²/0.75²} for a normal law).
  const LogNodes nodes =
      place_nodes(x_lo, x_top, m, log_mean, std::min(SubordinatedChernoff::kMaxLogSpacing, 0.75 * spread));
  const double dx = nodes.dx;
  const double y0 = nodes.x0 - log_mean;
  for (std::size_t k = 0; k < m; ++k) {
    const double y = y0 + static_cast<double>(k) * dx;
    p.lengths.push_back(std::exp(log_mean + y));
    p.weights.push_back(dx * density(y));
  }
  // Below the first node D(s)u − u ≈ (s/s_0)(D(s_0)u − u): the first moment
  // of that mass, over s_0, goes to node 0.  Beyond the last node the mass
  // goes to it.  Both sums run at least to the peak.
  const double y_peak = law.y_peak;
  const double y_last = y0 + static_cast<double>(m - 1) * dx;
  p.weights.front() += lumped_tail([&](double j) { return dx * std::exp(-j * dx) * density(y0 - j * dx); },
                                   (y0 - y_peak) / dx);
  p.weights.back() += lumped_tail([&](double j) { return dx * density(y_last + j * dx); }, (y_peak - y_last) / dx);
}

// Gamma, φ(λ) = log(1 + λ/c): S_τ ~ Gamma(shape τ, rate c), mean τ/c,
// relative spread 1/√τ, density peak per log s at the mean; its right tail
// is negligible beyond c·s = 40.
void plan_gamma(double c, double tau, std::size_t m, const LengthRange& range, SubordinatedPlan& p) {
  const double root_tc = std::sqrt(tau) * std::sqrt(c);
  const SubordinatorLaw law{LawDensity{true, tau, root_tc, gamma_log_normaliser(tau)},
                            std::log(tau) - std::log(c),
                            1.0 / std::sqrt(tau),
                            0.0,
                            range.x_lo,
                            std::max(range.x_hi, std::log(40.0) - std::log(c))};
  plan_expectation(law, m, range, p);
}

// Inverse Gaussian, φ(λ) = √(c² + 2λ) − c: S_τ ~ IG(mean τ/c, shape τ²),
// relative spread 1/√(τc), density peak per log s at
// y = log(2x/(1 + √(1 + 4x²))), x = τc; its right tail is negligible beyond
// c²s/2 = 40, and the lengths start from τ²/200 at the latest.
void plan_inverse_gaussian(double c, double tau, std::size_t m, const LengthRange& range, SubordinatedPlan& p) {
  const double root_tc = std::sqrt(tau) * std::sqrt(c);
  const double x = root_tc * root_tc;
  const double y_peak = x <= 1.0 ? std::log(2.0) + 2.0 * std::log(root_tc) - std::log1p(std::sqrt(1.0 + 4.0 * x * x))
                                 : std::log(2.0 / (1.0 / x + std::sqrt(1.0 / (x * x) + 4.0)));
  const SubordinatorLaw law{LawDensity{false, tau, root_tc, 0.0},
                            std::log(tau) - std::log(c),
                            1.0 / root_tc,
                            y_peak,
                            std::min(range.x_lo, 2.0 * std::log(tau) - std::log(200.0)),
                            std::max(range.x_hi, std::log(80.0) - 2.0 * std::log(c))};
  plan_expectation(law, m, range, p);
}

// Scales the weights down to a sum of 1 where the quadrature's sum exceeds
// it, so that F(τ) stays a convex combination.
void cap_weight_sum(std::vector<double>& weights) {
  double sum = 0.0;
  for (double w : weights) sum += w;
  if (sum > 1.0)
    for (double& w : weights) w /= sum;
}

// The walk through the lengths: lengths beyond relaxation evaluated at it,
// equal lengths merged, trailing nodes without weight dropped, the sub-steps
// of every gap, the lead-in and the sub-steps of the diffusion limit.
void plan_walk(double h, const LengthRange& range, SubordinatedPlan& p) {
  // Lengths beyond relaxation are evaluated at it, and equal lengths merged;
  // trailing nodes that carry nothing are dropped (the walk need not reach
  // them).
  const double s_relaxed = std::exp(range.x_relaxed);
  p.diffusion_limit = std::min(p.diffusion_limit, s_relaxed);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < p.lengths.size(); ++k) {
    const double s = std::min(p.lengths[k], s_relaxed);
    if (kept > 0 && s == p.lengths[kept - 1]) {
      p.weights[kept - 1] += p.weights[k];
    } else {
      p.lengths[kept] = s;
      p.weights[kept] = p.weights[k];
      ++kept;
    }
  }
  p.lengths.resize(kept);
  p.weights.resize(kept);
  while (!p.weights.empty() && !(p.weights.back() > 0.0)) {
    p.weights.pop_back();
    p.lengths.pop_back();
  }
  const double h2 = h * h / 4.0;
  double prev = 0.0;
  for (double s : p.lengths) {
    const double bound = std::max(s / 8.0, h2);
    p.sub_steps.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil((s - prev) / bound))));
    prev = s;
  }
  // A first length beyond the lead-in's unit steps (kLeadInUnitSteps of h²/4)
  // is reached by a lead-in instead of eight equal steps: the unit steps,
  // then steps that each add at most 1/8 of the length walked so far (a
  // fixed ratio, ending exactly at the first length).  Every step is then
  // short against the heat flow it continues, so each mode is resolved until
  // it has decayed; eight equal steps of a length far beyond the grid's
  // diffusive scale would not damp the low modes at all.
  constexpr std::size_t kUnitSteps = SubordinatedPlan::kLeadInUnitSteps;
  const double unit_walk = static_cast<double>(kUnitSteps) * h2;
  if (!p.lengths.empty() && p.lengths.front() > unit_walk) {
    const double growth = std::log(p.lengths.front() / unit_walk);
    const auto geometric = static_cast<std::size_t>(std::ceil(growth / std::log(1.125)));
    p.lead_in_unit = h2;
    p.lead_in_ratio = std::exp(growth / static_cast<double>(geometric));
    p.lead_in_steps = kUnitSteps + geometric;
    p.sub_steps.front() = 0;
  }
  if (p.diffusion_limit > 0.0)
    p.limit_sub_steps = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(p.diffusion_limit / std::max(p.diffusion_limit / 8.0, h2))));
}

// τ finite and >= 0, else DomainViolation `text` (value τ).
Status check_tau(double tau, const char* text) {
  if (!std::isfinite(tau) || tau < 0.0) return Err(CoreError::domain_violation(text, tau));
  return ok_status();
}

constexpr const char* kPlanTau = "tau must be finite and >= 0";
constexpr const char* kApplyTau = "tau must be finite and >= 0";

}  // namespace

Result<SubordinatedPlan> SubordinatedChernoff::plan(double tau) const {
  QV_TRY(check_tau(tau, kPlanTau));
  SubordinatedPlan p;
  if (tau == 0.0) return p;  // S_0 = 0: the identity
  const Grid1D<double>& g = inner_.grid;
  const double h = g.spacing();
  const double len = g.xmax - g.xmin;
  const LengthRange range{std::log(h * h / 64.0), std::log(4.0 * len * len), std::log(16.0 * len * len)};
  switch (sub_.kind) {
    case Subordinator::Kind::Stable:
      plan_stable(sub_.parameter, tau, n_nodes_, range, p);
      break;
    case Subordinator::Kind::Gamma:
      plan_gamma(sub_.parameter, tau, n_nodes_, range, p);
      break;
    case Subordinator::Kind::InverseGaussian:
      plan_inverse_gaussian(sub_.parameter, tau, n_nodes_, range, p);
      break;
  }
  cap_weight_sum(p.weights);
  plan_walk(h, range, p);
  return p;
}

Result<PlannedSubordinatedStep> SubordinatedChernoff::plan_steps(double tau) const {
  QV_ASSIGN_OR_RETURN(SubordinatedPlan p, plan(tau));
  return PlannedSubordinatedStep{this, std::move(p)};
}

Status SubordinatedChernoff::apply_plan(const SubordinatedPlan& plan, const GridFn1D<double>& src,
                                        GridFn1D<double>& dst, ScratchPool<double>& pool) const {
  const std::size_t n = src.values.size();
  dst.values.assign(src.values.begin(), src.values.end());
  if (plan.lengths.empty() && plan.limit_sub_steps == 0) return ok_status();
  GridFn1D<double> a{src.grid, pool.take(n)};
  GridFn1D<double> b{src.grid, pool.take(n)};
  const auto finish = [&](Status s) {
    pool.give(std::move(a.values));
    pool.give(std::move(b.values));
    return s;
  };
  // n sub-steps of length `step` from a, the result left in a.
  const auto evolve = [&](double step, std::size_t count) -> Status {
    for (std::size_t j = 0; j < count; ++j) {
      QV_TRY(poll_interrupt());
      QV_TRY(inner_.apply_into(step, a, b, pool));
      std::swap(a, b);
    }
    return ok_status();
  };
  // The walk: a holds D(s_k) src after node k.
  std::copy(src.values.begin(), src.values.end(), a.values.begin());
  double prev = 0.0;
  if (plan.lead_in_steps > 0) {
    constexpr std::size_t kUnitSteps = SubordinatedPlan::kLeadInUnitSteps;
    if (Status st = evolve(plan.lead_in_unit, kUnitSteps); !st.ok()) return finish(st);
    double walked = static_cast<double>(kUnitSteps) * plan.lead_in_unit;
    for (std::size_t j = kUnitSteps; j < plan.lead_in_steps; ++j) {
      const double next = j + 1 == plan.lead_in_steps ? plan.lengths.front() : walked * plan.lead_in_ratio;
      if (Status st = evolve(next - walked, 1); !st.ok()) return finish(st);
      walked = next;
    }
    prev = plan.lengths.front();
  }
  for (std::size_t k = 0; k < plan.lengths.size(); ++k) {
    const double s = plan.lengths[k];
    const std::size_t count = plan.sub_steps[k];
    if (count > 0)
      if (Status st = evolve((s - prev) / static_cast<double>(count), count); !st.ok()) return finish(st);
    prev = s;
    const double w = plan.weights[k];
    for (std::size_t i = 0; i < n; ++i) dst.values[i] += w * (a.values[i] - src.values[i]);
  }
  if (plan.limit_sub_steps > 0) {
    std::copy(dst.values.begin(), dst.values.end(), a.values.begin());
    const std::size_t count = plan.limit_sub_steps;
    if (Status st = evolve(plan.diffusion_limit / static_cast<double>(count), count); !st.ok()) return finish(st);
    std::copy(a.values.begin(), a.values.end(), dst.values.begin());
  }
  return finish(check_all_finite(dst.values));
}

Status SubordinatedChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                        ScratchPool<double>& pool) const {
  QV_TRY(check_tau(tau, kApplyTau));
  QV_ASSIGN_OR_RETURN(const SubordinatedPlan p, plan(tau));
  return apply_plan(p, src, dst, pool);
}

Status PlannedSubordinatedStep::apply_into(double, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                           ScratchPool<double>& pool) const {
  return kernel->apply_plan(plan, src, dst, pool);
}

}  // namespace quorvane
