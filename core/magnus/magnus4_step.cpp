#include "magnus/magnus4_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "magnus/taylor_exp.hpp"

namespace quorvane {

namespace {

constexpr const char* kRhoMessage = "rho_bar_max must be finite and > 0";
constexpr const char* kNodesMessage = "the graph has no nodes; it needs at least 1";
constexpr const char* kTauMessage = "tau must be finite and >= 0";

// Row i of a view times x: the sum of vals * x[col] over the row in storage
// order, from +0, exactly as the sparse product forms it.
template <class F>
inline F row_dot(const std::uint64_t* rp, const std::uint32_t* ci, const F* va, const F* x, std::size_t i) {
  F acc = F{0};
  for (std::uint64_t j = rp[i]; j < rp[i + 1]; ++j) acc += va[j] * x[ci[j]];
  return acc;
}

// The Taylor exponential with each generator application fused into two row
// passes (A: w1 = L1 v, w2 = L2 v and the mean term; B: the commutator term and
// the Taylor update of dst), each pass cut into row chunks on the worker pool
// for large graphs.  Every value is formed by the same operations in the same
// order as magnus4_omega_apply followed by the element-wise Taylor updates of
// taylor4_exp_apply, so the result is bit-identical to that composition,
// whatever the chunking.  For one operator in both samples a single pass per
// application does: w1 = w2 = L v, and the commutator term (b3 - b1) c with
// b3 = b1 is (+0) c, added to the mean term as the two passes add it.
template <class F>
struct FusedExp {
  LaplacianView<F> l1;
  LaplacianView<F> l2;
  F mean;         // -0.5 tau
  F c;            // sigma sqrt(3)/12 tau^2
  F zero_commutator;  // (+0) c, the commutator term of one operator
  const F* v;     // the vector Omega acts on
  F* out;         // Omega v
  F* w1;
  F* w2;
  const F* base;  // first application: src (dst = Omega src + src); later null (dst += Omega v * coefficient)
  F coefficient;
  F* dst;
  bool pass_b;
  bool same;      // l1 and l2 are one operator: single pass
  std::size_t n;
  std::size_t chunk;

  void rows(std::size_t begin, std::size_t end) const {
    const std::uint64_t *rp1 = l1.row_ptr.data(), *rp2 = l2.row_ptr.data();
    const std::uint32_t *ci1 = l1.col_idx.data(), *ci2 = l2.col_idx.data();
    const F *va1 = l1.vals.data(), *va2 = l2.vals.data();
    const auto finish = [&](std::size_t i, F o) {
      out[i] = o;
      dst[i] = base != nullptr ? o + base[i] : o * coefficient + dst[i];
    };
    if (same) {
      for (std::size_t i = begin; i < end; ++i) {
        const F a = row_dot(rp1, ci1, va1, v, i);
        finish(i, zero_commutator + (a + a) * mean);
      }
      return;
    }
    if (!pass_b) {
      for (std::size_t i = begin; i < end; ++i) {
        const F a1 = row_dot(rp1, ci1, va1, v, i);
        const F a2 = row_dot(rp2, ci2, va2, v, i);
        w1[i] = a1;
        w2[i] = a2;
        out[i] = (a1 + a2) * mean;
      }
      return;
    }
    for (std::size_t i = begin; i < end; ++i) {
      const F b3 = row_dot(rp2, ci2, va2, w1, i);  // (L2 L1 v)_i
      const F b1 = row_dot(rp1, ci1, va1, w2, i);  // (L1 L2 v)_i
      finish(i, (b3 - b1) * c + out[i]);
    }
  }
  static void run(void* ctx, std::size_t k) {
    const auto* self = static_cast<const FusedExp*>(ctx);
    const std::size_t begin = k * self->chunk;
    self->rows(begin, std::min(begin + self->chunk, self->n));
  }
};

template <class F>
void exp_apply(LaplacianView<F> l1, LaplacianView<F> l2, std::span<const F> src, std::span<F> dst, F tau, F sigma,
               Magnus4Work<F>& work) {
  const std::size_t n = src.size();
  if (work.size() != n || dst.size() != n || l1.n_nodes != n || l2.n_nodes != n)
    panic("magnus4_exp_apply: src/dst/work of " + std::to_string(n) + "/" + std::to_string(dst.size()) + "/" +
          std::to_string(work.size()) + " values for samples of " + std::to_string(l1.n_nodes) + "/" +
          std::to_string(l2.n_nodes) + " nodes");
  F* term = work.term.data();
  F* previous = work.previous.data();
  const ChunkPlan plan = magnus_row_plan(n);
  const F c = ((sigma * Magnus4Constants<F>::commutator) * tau) * tau;
  FusedExp<F> job{l1,         l2,   Magnus4Constants<F>::mean_factor * tau,
                  c,          F{0} * c,
                  src.data(), term, work.w1.data(), work.w2.data(), src.data(), F{1}, dst.data(), false,
                  same_samples(l1, l2), n, plan.chunk};
  const auto pass = [&](bool b) {
    job.pass_b = b;
    if (plan.inline_run()) {
      job.rows(0, n);
    } else {
      detail::run_chunks(plan.chunks, plan.workers, &FusedExp<F>::run, &job);
    }
  };
  const auto apply = [&] {
    pass(false);
    if (!job.same) pass(true);
  };
  apply();
  job.base = nullptr;
  for (const F coefficient : Taylor4Coefficients<F>::values) {
    std::swap(term, previous);
    job.v = previous;
    job.out = term;
    job.coefficient = coefficient;
    apply();
  }
}

}  // namespace

ChunkPlan magnus_row_plan(std::size_t n) {
  return plan_chunks(n, detail::on_pool_thread() ? 1 : thread_budget(), 8 * parallel_threshold());
}

template <class F>
void magnus4_omega_apply(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                         std::span<const F> v, std::span<F> out, F tau, F sigma, std::span<F> w1, std::span<F> w2,
                         std::span<F> w3) {
  const std::size_t n = v.size();
  const F mean = Magnus4Constants<F>::mean_factor * tau;
  const F c = ((sigma * Magnus4Constants<F>::commutator) * tau) * tau;
  if (same_samples(l1, l2)) {
    // L1 v = L2 v, and the commutator term is (+0) c.
    l1.matvec_parallel(v, w1);
    const F zero_commutator = F{0} * c;
    for (std::size_t i = 0; i < n; ++i) out[i] = zero_commutator + (w1[i] + w1[i]) * mean;
    return;
  }
  l1.matvec_parallel(v, w1);                          // L1 v
  l2.matvec_parallel(v, w2);                          // L2 v
  l2.matvec_parallel(std::span<const F>(w1), w3);     // L2 L1 v
  for (std::size_t i = 0; i < n; ++i) out[i] = (w1[i] + w2[i]) * mean;
  l1.matvec_parallel(std::span<const F>(w2), w1);     // L1 L2 v
  for (std::size_t i = 0; i < n; ++i) out[i] = (w3[i] - w1[i]) * c + out[i];
}

template <class F>
void magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                       std::span<const F> src, std::span<F> dst, F tau, ScratchPool<F>& pool) {
  Magnus4Work<F> work(pool, src.size());
  exp_apply<F>(l1, l2, src, dst, tau, F{1}, work);
}

template <class F>
void magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                               std::span<const F> src, std::span<F> dst, F tau, ScratchPool<F>& pool) {
  Magnus4Work<F> work(pool, src.size());
  exp_apply<F>(l1, l2, src, dst, tau, F{-1}, work);
}

template <class F>
void magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                               std::span<const F> src, std::span<F> dst, F tau, Magnus4Work<F>& work) {
  exp_apply<F>(l1, l2, src, dst, tau, F{-1}, work);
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
  QV_TRY(check_sample_nodes(*l1, n_nodes()));
  QV_ASSIGN_OR_RETURN(LaplacianHandle<F> l2, lap_at_t_->at(t2));
  QV_TRY(check_sample_nodes(*l2, n_nodes()));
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
  Magnus4Work<F> work(pool, src.size());
  exp_apply<F>(*s.l1, *s.l2, src, dst, tau, sigma, work);
  return ok_status();
}

#define QV_MAGNUS4_INSTANTIATE(F)                                                                              \
  template void magnus4_omega_apply<F>(LaplacianView<F>, LaplacianView<F>, std::span<const F>, std::span<F>, F, F, \
                                       std::span<F>, std::span<F>, std::span<F>);                              \
  template void magnus4_exp_apply<F>(LaplacianView<F>, LaplacianView<F>, std::span<const F>, std::span<F>, F,   \
                                     ScratchPool<F>&);                                                          \
  template void magnus4_exp_apply_adjoint<F>(LaplacianView<F>, LaplacianView<F>, std::span<const F>,           \
                                             std::span<F>, F, ScratchPool<F>&);                                 \
  template void magnus4_exp_apply_adjoint<F>(LaplacianView<F>, LaplacianView<F>, std::span<const F>,           \
                                             std::span<F>, F, Magnus4Work<F>&);                                 \
  template Status check_magnus_step<F>(F, F, bool, const char*);                                               \
  template class MagnusGraphHeatChernoff<F>;

QV_MAGNUS4_INSTANTIATE(double)
QV_MAGNUS4_INSTANTIATE(float)

}  // namespace quorvane
