/*
 * Implements the two backward costate sweeps declared in the header. Each one panics on a costate
 * of the wrong length, checks the step once, and takes its work buffers from the pool once. It
 * then gives backward_sweep a closure that samples the kernel at t_k = k tau and applies the
 * transposed Magnus exponential from `from` into `to`. The variable-coefficient sweep also checks
 * each step's raw weight samples and turns them into square roots before applying the step.
 */
#include "magnus/adjoint_sweep.hpp"

#include <cmath>

#include "foundation/core_error.hpp"

namespace quorvane {

namespace {

constexpr const char* kLengthMessage = "VarCoef adjoint: a(t).len() != n_nodes";
constexpr const char* kValueMessage = "VarCoef adjoint: a(t) not positive/finite";

// A costate of the wrong length is a caller error, so it panics rather than returning an Err.
template <class F>
void check_lengths(const char* who, std::uint64_t n, std::span<const F> lambda_n) {
  if (lambda_n.size() != n)
    panic(std::string(who) + ": lambda_n has " + std::to_string(lambda_n.size()) + " values for " +
          std::to_string(n) + " nodes");
}

}  // namespace

template <class F>
Status adjoint_sqrt_weights(std::span<const F> a1, std::span<const F> a2, std::span<F> s1, std::span<F> s2) {
  // All square roots are formed first and checked afterwards, s1 in full before s2. For example,
  // a1 = {4, -1} gives s1 = {2, NaN}, and the error value is NaN. An a of 0 gives 0, which also
  // fails the > 0 test.
  for (std::size_t i = 0; i < a1.size(); ++i) s1[i] = std::sqrt(a1[i]);
  for (std::size_t i = 0; i < a2.size(); ++i) s2[i] = std::sqrt(a2[i]);
  for (const std::span<F> s : {s1, s2})
    for (const F v : s)
      if (!(v > F{0}) || !std::isfinite(v)) return Err(CoreError::domain_violation(kValueMessage, static_cast<double>(v)));
  return ok_status();
}

template <class F>
Status magnus_adjoint_sweep(const MagnusGraphHeatChernoff<F>& kernel, std::span<const F> lambda_n,
                            std::span<F> lambda_0, std::uint64_t n_steps, F tau, ScratchPool<F>& pool) {
  check_lengths("magnus_adjoint_sweep", kernel.n_nodes(), lambda_n);
  QV_TRY(kernel.check_step(tau));
  // Allocated once, outside the closure, and reused by every step of the sweep.
  Magnus4Work<F> work(pool, lambda_n.size());
  return backward_sweep<F>(n_steps, lambda_n, lambda_0, pool,
                           [&](std::uint64_t k, std::span<const F> from, std::span<F> to) -> Status {
                             // backward_sweep passes k from n_steps - 1 down to 0. Step k covers
                             // [k tau, (k + 1) tau], so the transposed step samples at the same
                             // times as the forward step.
                             const F t_k = static_cast<F>(k) * tau;
                             QV_ASSIGN_OR_RETURN(const Magnus4Samples<F> s, kernel.sample(t_k, tau));
                             magnus4_exp_apply_adjoint<F>(*s.l1, *s.l2, from, to, tau, work);
                             return ok_status();
                           });
}

template <class F>
Status varcoef_magnus_adjoint_sweep(const VarCoefMagnusGraphHeatChernoff<F>& kernel, std::span<const F> lambda_n,
                                    std::span<F> lambda_0, std::uint64_t n_steps, F tau, ScratchPool<F>& pool) {
  const std::uint64_t n = kernel.n_nodes();
  check_lengths("varcoef_magnus_adjoint_sweep", n, lambda_n);
  QV_TRY(kernel.check_step(tau));  // its tau message, then the radius test
  VarCoefMagnusWork<F> work(pool, lambda_n.size());
  // These hold the square-root weights and are overwritten on each step.
  PooledVector<F> s1(pool, lambda_n.size()), s2(pool, lambda_n.size());
  return backward_sweep<F>(
      n_steps, lambda_n, lambda_0, pool, [&](std::uint64_t k, std::span<const F> from, std::span<F> to) -> Status {
        const F t_k = static_cast<F>(k) * tau;
        QV_ASSIGN_OR_RETURN(const VarCoefMagnus4RawSamples<F> r, kernel.sample_raw(t_k, tau));
        // This must come before adjoint_sqrt_weights, which writes a1.size() and a2.size() entries
        // into s1 and s2 of n values. For n = 4, with a1 of 3 values and a2 of 5, the reported
        // value is 5.
        if (r.a1.size() != n || r.a2.size() != n)
          return Err(CoreError::domain_violation(kLengthMessage,
                                                 static_cast<double>(std::max(r.a1.size(), r.a2.size()))));
        QV_TRY(adjoint_sqrt_weights<F>(r.a1, r.a2, s1.span(), s2.span()));
        varcoef_magnus4_exp_apply_adjoint<F>(*r.l1, s1.span(), *r.l2, s2.span(), tau, from, to, work);
        return ok_status();
      });
}

// These are the double instantiations that the header declares extern.
template Status magnus_adjoint_sweep<double>(const MagnusGraphHeatChernoff<double>&, std::span<const double>,
                                             std::span<double>, std::uint64_t, double, ScratchPool<double>&);
template Status varcoef_magnus_adjoint_sweep<double>(const VarCoefMagnusGraphHeatChernoff<double>&,
                                                     std::span<const double>, std::span<double>, std::uint64_t,
                                                     double, ScratchPool<double>&);
template Status adjoint_sqrt_weights<double>(std::span<const double>, std::span<const double>, std::span<double>,
                                             std::span<double>);

}  // namespace quorvane
