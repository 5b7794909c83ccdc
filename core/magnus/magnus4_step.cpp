#include "magnus/magnus4_step.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"

namespace quorvane {

namespace {

constexpr const char* kRhoMessage = "MagnusGraphHeatChernoff: rho_bar_max must be finite and > 0";
constexpr const char* kNodesMessage = "MagnusGraphHeatChernoff: graph must have at least one node";
constexpr const char* kTauMessage = "MagnusGraphHeatChernoff: tau must be finite and >= 0";
constexpr const char* kSampleMessage = "MagnusGraphHeatChernoff: lap_at_t(t).n_nodes() != n_nodes";

template <class F>
void exp_apply(const Laplacian<F>& l1, const Laplacian<F>& l2, std::span<const F> src, std::span<F> dst, F tau,
               F sigma, ScratchPool<F>& pool) {
  if (dst.size() != src.size())
    panic("magnus4_exp_apply: dst has " + std::to_string(dst.size()) + " values, src " +
          std::to_string(src.size()));
  const std::size_t n = src.size();
  PooledVector<F> term_buf(pool, n), previous_buf(pool, n), w1(pool, n), w2(pool, n), w3(pool, n);
  std::span<F> term = term_buf.span();
  std::span<F> previous = previous_buf.span();
  magnus4_omega_apply(l1, l2, src, term, tau, sigma, w1.span(), w2.span(), w3.span());
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  for (std::size_t i = 0; i < n; ++i) dst[i] = term[i] + dst[i];
  for (const F coefficient : Magnus4Constants<F>::taylor) {
    std::swap(term, previous);
    magnus4_omega_apply(l1, l2, std::span<const F>(previous), term, tau, sigma, w1.span(), w2.span(), w3.span());
    for (std::size_t i = 0; i < n; ++i) dst[i] = term[i] * coefficient + dst[i];
  }
}

}  // namespace

template <class F>
void magnus4_omega_apply(const Laplacian<F>& l1, const Laplacian<F>& l2, std::span<const F> v, std::span<F> out,
                         F tau, F sigma, std::span<F> w1, std::span<F> w2, std::span<F> w3) {
  const std::size_t n = v.size();
  l1.matvec_parallel(v, w1);                          // L1 v
  l2.matvec_parallel(v, w2);                          // L2 v
  l2.matvec_parallel(std::span<const F>(w1), w3);     // L2 L1 v
  const F mean = Magnus4Constants<F>::mean_factor * tau;
  for (std::size_t i = 0; i < n; ++i) out[i] = (w1[i] + w2[i]) * mean;
  l1.matvec_parallel(std::span<const F>(w2), w1);     // L1 L2 v
  const F c = ((sigma * Magnus4Constants<F>::commutator) * tau) * tau;
  for (std::size_t i = 0; i < n; ++i) out[i] = (w3[i] - w1[i]) * c + out[i];
}

template <class F>
void magnus4_exp_apply(const Laplacian<F>& l1, const Laplacian<F>& l2, std::span<const F> src, std::span<F> dst,
                       F tau, ScratchPool<F>& pool) {
  exp_apply(l1, l2, src, dst, tau, F{1}, pool);
}

template <class F>
void magnus4_exp_apply_adjoint(const Laplacian<F>& l1, const Laplacian<F>& l2, std::span<const F> src,
                               std::span<F> dst, F tau, ScratchPool<F>& pool) {
  exp_apply(l1, l2, src, dst, tau, F{-1}, pool);
}

template <class F>
Status check_magnus_step(F tau, F rho_bar_max, bool check_radius, const char* tau_message) {
  if (!(tau >= F{0}) || !std::isfinite(tau))
    return Err(CoreError::domain_violation(tau_message, static_cast<double>(tau)));
  if (check_radius && tau * rho_bar_max >= Magnus4Constants<F>::radius)
    return Err(CoreError::out_of_magnus_radius(static_cast<double>(tau), static_cast<double>(rho_bar_max)));
  return ok_status();
}

template <class F>
Result<MagnusGraphHeatChernoff<F>> MagnusGraphHeatChernoff<F>::create(GraphHandle<F> graph,
                                                                      LaplacianProvider<F> lap_at_t,
                                                                      bool convergence_check, F rho_bar_max) {
  if (!(rho_bar_max > F{0}) || !std::isfinite(rho_bar_max))
    return Err(CoreError::domain_violation(kRhoMessage, static_cast<double>(rho_bar_max)));
  if (!graph || graph->n_nodes == 0) return Err(CoreError::domain_violation(kNodesMessage, 0.0));
  if (!lap_at_t) panic("MagnusGraphHeatChernoff: no provider");
  return MagnusGraphHeatChernoff(std::move(graph), std::move(lap_at_t), convergence_check, rho_bar_max);
}

template <class F>
Status MagnusGraphHeatChernoff<F>::check_step(F tau) const {
  return check_magnus_step(tau, rho_bar_max_, convergence_check_, kTauMessage);
}

template <class F>
Result<Magnus4Samples<F>> MagnusGraphHeatChernoff<F>::sample(F t, F tau) const {
  const F t1 = Magnus4Constants<F>::c1 * tau + t;
  const F t2 = Magnus4Constants<F>::c2 * tau + t;
  QV_ASSIGN_OR_RETURN(LaplacianHandle<F> l1, lap_at_t_->at(t1));
  QV_TRY(check_sample_nodes(*l1, n_nodes(), kSampleMessage));
  QV_ASSIGN_OR_RETURN(LaplacianHandle<F> l2, lap_at_t_->at(t2));
  QV_TRY(check_sample_nodes(*l2, n_nodes(), kSampleMessage));
  return Samples{std::move(l1), std::move(l2)};
}

template <class F>
Status MagnusGraphHeatChernoff<F>::apply_into(std::span<const F> src, std::span<F> dst, F t, F tau,
                                              ScratchPool<F>& pool) const {
  return step(src, dst, t, tau, pool, F{1});
}

template <class F>
Status MagnusGraphHeatChernoff<F>::apply_adjoint_into(std::span<const F> src, std::span<F> dst, F t, F tau,
                                                      ScratchPool<F>& pool) const {
  return step(src, dst, t, tau, pool, F{-1});
}

template <class F>
Status MagnusGraphHeatChernoff<F>::step(std::span<const F> src, std::span<F> dst, F t, F tau, ScratchPool<F>& pool,
                                        F sigma) const {
  if (src.size() != n_nodes() || dst.size() != n_nodes())
    panic("MagnusGraphHeatChernoff: src/dst of " + std::to_string(src.size()) + "/" + std::to_string(dst.size()) +
          " values for " + std::to_string(n_nodes()) + " nodes");
  QV_TRY(check_step(tau));
  QV_ASSIGN_OR_RETURN(const Samples s, sample(t, tau));
  exp_apply(*s.l1, *s.l2, src, dst, tau, sigma, pool);
  return ok_status();
}

#define QV_MAGNUS4_INSTANTIATE(F)                                                                              \
  template void magnus4_omega_apply<F>(const Laplacian<F>&, const Laplacian<F>&, std::span<const F>,           \
                                       std::span<F>, F, F, std::span<F>, std::span<F>, std::span<F>);          \
  template void magnus4_exp_apply<F>(const Laplacian<F>&, const Laplacian<F>&, std::span<const F>,             \
                                     std::span<F>, F, ScratchPool<F>&);                                         \
  template void magnus4_exp_apply_adjoint<F>(const Laplacian<F>&, const Laplacian<F>&, std::span<const F>,     \
                                             std::span<F>, F, ScratchPool<F>&);                                 \
  template Status check_magnus_step<F>(F, F, bool, const char*);                                               \
  template class MagnusGraphHeatChernoff<F>;

QV_MAGNUS4_INSTANTIATE(double)
QV_MAGNUS4_INSTANTIATE(float)

}  // namespace quorvane
