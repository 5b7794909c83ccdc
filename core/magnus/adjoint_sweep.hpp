// Backward (costate) sweeps through the fourth-order Magnus maps.
//
// For the forward map u_n = S_n ... S_1 u_0, S_k the Magnus step over
// [(k - 1) tau, k tau], a sweep maps a terminal costate lambda_n to
//
//   lambda_0 = S_1^T ... S_n^T lambda_n,
//
// running the transposed steps from the last to the first on the samples the
// forward steps use (t_k = k * tau for the step over [k tau, (k + 1) tau]),
// so <lambda_n, S u_0> = <lambda_0, u_0> holds to rounding.  The transposed
// map is exact whatever tau: the radius tests below only decide whether a
// sweep runs.
//
// Error contract (in this order; lambda_0 unspecified on failure):
//   magnus_adjoint_sweep: the kernel's check_step (its tau message, then
//     OutOfMagnusRadius when its convergence_check is set), once, before any
//     sample; then per step the kernel's sampling errors.
//   varcoef_magnus_adjoint_sweep:
//     tau NaN, infinite or < 0   "tau must be finite and >= 0"   value tau
//     the kernel's radius test (when on), once, before any sample
//     per step: sample_raw's errors (provider errors, Laplacian node count), then
//       len(a1) or len(a2) != n  "VarCoef adjoint: a(t).len() != n_nodes"        value max(len a1, len a2)
//       the first entry of sqrt(a1), then of sqrt(a2), that is not finite and > 0
//                                "VarCoef adjoint: a(t) not positive/finite"     value that sqrt (NaN for a < 0)
//   both, per step: an interrupt (poll_interrupt), and with the first
//     non-finite value of the new costate "the result is not finite (overflow
//     from finite input)", or "all values must be finite (no NaN/Inf)" when
//     lambda_n held NaN or inf (check_finite_from); after the last step, a
//     lambda_0 beyond the double range: "the result is not finite (overflow
//     from finite input)" with its first non-finite value.
//
// Scale: every transposed step runs on the costate divided by the power of
// two that brings its largest entry into [0.5, 1), the running power applied
// to lambda_0 once, at the end (magnus/unit_scale.hpp): bit for bit the
// unscaled numbers for costates of ordinary size, scaled results for costates
// near 1e+-300.
// lambda_n and lambda_0 have the kernel's n_nodes values (else a panic).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "magnus/magnus4_step.hpp"
#include "magnus/unit_scale.hpp"
#include "magnus/var_coef_magnus_step.hpp"

namespace quorvane {

// The loop shared by every backward sweep: lambda_0 = lambda_n, then for
// k = n_steps - 1 down to 0 step(k, from, to) -> Status, alternating lambda_0
// and one pool buffer, `from` brought to unit size first, each new costate
// checked finite, an interrupt polled before every step; the last costate,
// times the running power of two, ends in lambda_0.
template <class F, class Step>
Status backward_sweep(std::uint64_t n_steps, std::span<const F> lambda_n, std::span<F> lambda_0,
                      ScratchPool<F>& pool, Step&& step) {
  if (lambda_0.size() != lambda_n.size())
    panic("backward_sweep: lambda_0 has " + std::to_string(lambda_0.size()) + " values, lambda_n " +
          std::to_string(lambda_n.size()));
  std::copy(lambda_n.begin(), lambda_n.end(), lambda_0.begin());
  PooledVector<F> other(pool, lambda_n.size());
  const std::span<F> a = lambda_0;
  const std::span<F> b = other.span();
  long long scale = 0;  // the costate is the buffer times 2^scale
  int exponent = unit_exponent_parallel(std::span<const F>(a));
  for (std::uint64_t j = 0; j < n_steps; ++j) {
    QV_TRY(poll_interrupt());
    const std::span<F> from = j % 2 == 0 ? a : b;
    const std::span<F> to = j % 2 == 0 ? b : a;
    QV_TRY(unit_size_step(from, to, exponent, scale, [&](std::span<const F> in, std::span<F> out) {
      return step(n_steps - 1 - j, in, out);
    }));
  }
  if (n_steps % 2 == 1) std::copy(b.begin(), b.end(), a.begin());
  // lambda_n was finite (else the first step refused it), so a non-finite
  // value here is an overflow.
  scale_by_pow2_parallel(a, scale);
  return check_all_finite(std::span<const F>(a));
}

// The sweep of the constant-coefficient kernel: sample(k tau, tau) and the
// transposed exponential per step.
template <class F>
Status magnus_adjoint_sweep(const MagnusGraphHeatChernoff<F>& kernel, std::span<const F> lambda_n,
                            std::span<F> lambda_0, std::uint64_t n_steps, F tau, ScratchPool<F>& pool);

// The sweep of the variable-coefficient kernel (error contract above).
template <class F>
Status varcoef_magnus_adjoint_sweep(const VarCoefMagnusGraphHeatChernoff<F>& kernel, std::span<const F> lambda_n,
                                    std::span<F> lambda_0, std::uint64_t n_steps, F tau, ScratchPool<F>& pool);

// s[i] = sqrt(a[i]) for both samples of a step, then the first entry of s1,
// then of s2, that is not finite and > 0 fails with "VarCoef adjoint: a(t)
// not positive/finite" (value that entry).  s1, s2 have the samples' length.
template <class F>
Status adjoint_sqrt_weights(std::span<const F> a1, std::span<const F> a2, std::span<F> s1, std::span<F> s2);

extern template Status magnus_adjoint_sweep<double>(const MagnusGraphHeatChernoff<double>&, std::span<const double>,
                                                    std::span<double>, std::uint64_t, double, ScratchPool<double>&);
extern template Status varcoef_magnus_adjoint_sweep<double>(const VarCoefMagnusGraphHeatChernoff<double>&,
                                                            std::span<const double>, std::span<double>,
                                                            std::uint64_t, double, ScratchPool<double>&);
extern template Status adjoint_sqrt_weights<double>(std::span<const double>, std::span<const double>,
                                                    std::span<double>, std::span<double>);

}  // namespace quorvane
