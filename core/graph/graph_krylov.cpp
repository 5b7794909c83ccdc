#include "graph/graph_krylov.hpp"

#include <cmath>

namespace quorvane {

double bessel_i_series(std::uint32_t k, double alpha) {
  const double x = 0.5 * alpha;
  const double x2 = x * x;
  double t = 1.0;
  if (k >= 1) {
    t = x;
    for (std::uint32_t i = 2; i <= k; ++i) t *= x / static_cast<double>(i);
  }
  double sum = t;
  for (std::uint32_t j = 1; j <= 1000; ++j) {
    t = t * x2 / (static_cast<double>(j) * static_cast<double>(j + k));
    const double next = sum + t;
    if (next == sum) break;
    sum = next;
  }
  return sum;
}

std::uint32_t chebyshev_degree(double alpha, double tol) {
  if (alpha < 1e-300) return 3;
  const double e = std::exp(-alpha);
  const double bound = tol * 0.25;
  for (std::uint32_t l = 3; l < kChebyshevMaxDegree; ++l)
    if (e * bessel_i_series(l + 1, alpha) <= bound) return l;
  return kChebyshevMaxDegree;
}

ChebyshevPlan chebyshev_plan(double tau, double rho, double tol) {
  ChebyshevPlan p{};
  p.z_total = tau * rho * 0.5;
  p.substeps = 1;
  if (p.z_total > kChebyshevMaxAlpha && std::isfinite(p.z_total)) {
    const double s = std::ceil(p.z_total / kChebyshevMaxAlpha);
    p.substeps = s >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(s);
  }
  p.alpha = (tau / static_cast<double>(p.substeps)) * rho * 0.5;
  p.degree = chebyshev_degree(p.alpha, tol);
  return p;
}

LanczosChoice lanczos_choice(double z) {
  bool found = false;
  LanczosChoice best{18, 1};
  std::uint64_t best_cost = 0;
  for (const ThetaRow& row : kLanczosTheta) {
    double s = std::ceil(z / row.theta);
    if (!(s <= 1e14)) continue;  // too many sub-steps (or no number at all)
    if (s < 1.0) s = 1.0;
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

Result<GraphKrylovChernoff> GraphKrylovChernoff::create(LaplacianHandle<double> op, ExpmvPath path, double tol) {
  if (!(tol > 0.0) || !std::isfinite(tol))
    return Err(CoreError::domain_violation("GraphKrylovChernoff: tol must be finite and positive", tol));
  return GraphKrylovChernoff(std::move(op), path, tol);
}

Status GraphKrylovChernoff::apply(std::span<const double> src, std::span<double> dst, double tau,
                                  ScratchPool<double>& pool) const {
  return apply_with(LaplacianOperator(*op_), src, dst, tau, pool);
}

}  // namespace quorvane
