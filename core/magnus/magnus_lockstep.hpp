// Evolution of C node signals (a column block, column c at [c*n, (c+1)*n)) by
// n_steps Magnus steps of one time-dependent kernel, all columns in lock step.
//
// The operator changes with time, so every step needs its own samples.  Step k
// (start time t_k = k * tau, formed as the double k times tau and then
// converted to the kernel's float type) first takes the samples on the
// calling thread (a provider that wraps a Python callable takes the
// interpreter lock there), then advances every column by that step: inline
// for one column, else on the process-wide worker pool with at most
// min(C, thread budget) workers, each owning a fixed contiguous run of columns
// and one ScratchPool for the whole call.  Worker threads never call the
// provider.  Every column keeps two state buffers across the steps (the
// destination block and one work block), so nothing is allocated per step
// once the pools are warm.
//
// A column's numbers depend only on its input and the samples, which are
// the same for every column: column c of a C-column call equals the one-column
// call on that column bit for bit, whatever C, the worker count or timing.
//
// Scale: every step runs on the column divided by the power of two that
// brings its largest entry into [0.5, 1), the column's running power kept
// aside and applied once, after the last step (magnus/unit_scale.hpp).  The
// steps are linear, so data of ordinary size give the unscaled numbers bit for
// bit, and data near 1e+-300 give the scaled results (the products L1 L2 v of
// data 1e300 on a graph of weights 1e12 would overflow otherwise); only a
// result beyond the range of F is refused.
//
// Stepper contract (S), with F = S::Float:
//   std::uint64_t n_nodes() const;
//   Status check_step(F tau) const;                    // tau and radius checks
//   Result<S::Samples> sample(F t, F tau) const;       // provider calls
//   void advance(const S::Samples&, std::span<const F> src, std::span<F> dst, F tau,
//                ScratchPool<F>& pool) const;           // one step, infallible
//
// Error contract, in this order, before any work (DomainViolation):
//   n_nodes == 0                    "the block has N = 0 rows; an evolution needs at least 1"                            value 0
//   src.size() != dst.size()        "the source and destination blocks differ in length"        value len(src)
//   src.size() not a multiple of n  "the block's length is not a whole number of columns of n_nodes values" value len(src)
// then (no column: success, nothing written; n_steps = 0: dst = src) the
// stepper's check_step once for the call, and per step: an interrupt
// (interrupted_error()), the sampling errors, and for the lowest column whose
// new state is not finite "the result is not finite (overflow from finite
// input)", or "all values must be finite (no NaN/Inf)" when that column of src
// held NaN or inf (check_finite_from); finally, for the lowest column whose
// result is beyond the range of F, "the result is not finite (overflow from
// finite input)".  On error the content of dst is unspecified.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/grid_batched.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph_batched.hpp"
#include "magnus/unit_scale.hpp"

namespace quorvane {

namespace detail {

// One step of column c at unit size (unit_size_step): `exponent` is the unit
// exponent of `in`, `scale` the column's running power.
template <class S>
void lockstep_column(const S& stepper, const typename S::Samples& samples, typename S::Float tau,
                     std::span<typename S::Float> in, std::span<typename S::Float> out, int& exponent,
                     long long& scale, ScratchPool<typename S::Float>& pool, std::size_t c,
                     LowestColumnError& errors) {
  using F = typename S::Float;
  const Status s = unit_size_step(in, out, exponent, scale, [&](std::span<const F> from, std::span<F> to) {
    stepper.advance(samples, from, to, tau, pool);
    return ok_status();
  });
  if (!s.ok()) errors.store(c, s.error());
}

template <class S>
struct LockstepColumns {
  using F = typename S::Float;
  const S* stepper;
  const typename S::Samples* samples;
  F tau;
  std::span<F> from;
  std::span<F> to;
  std::size_t n;
  std::size_t columns;
  std::size_t per_run;
  std::vector<ScratchPool<F>>* pools;
  std::vector<int>* exponents;
  std::vector<long long>* scales;
  LowestColumnError* errors;

  static void run(void* ctx, std::size_t r) {
    const auto* self = static_cast<const LockstepColumns*>(ctx);
    ThreadOverrideGuard serial(1);
    const std::size_t first = r * self->per_run;
    const std::size_t last = std::min(first + self->per_run, self->columns);
    for (std::size_t c = first; c < last; ++c)
      lockstep_column(*self->stepper, *self->samples, self->tau, self->from.subspan(c * self->n, self->n),
                      self->to.subspan(c * self->n, self->n), (*self->exponents)[c], (*self->scales)[c],
                      (*self->pools)[r], c, *self->errors);
  }
};

}  // namespace detail

template <class S>
Status evolve_magnus_lockstep(const S& stepper, std::uint64_t n_steps, double t_final,
                              std::span<const typename S::Float> src, std::span<typename S::Float> dst) {
  using F = typename S::Float;
  const std::uint64_t n = stepper.n_nodes();
  QV_ASSIGN_OR_RETURN(const std::size_t columns, count_block_columns(n, src.size(), dst.size()));
  if (columns == 0) return ok_status();
  std::copy(src.begin(), src.end(), dst.begin());
  if (n_steps == 0) return ok_status();

  const double tau_d = t_final / static_cast<double>(n_steps);
  const F tau = static_cast<F>(tau_d);
  QV_TRY(stepper.check_step(tau));

  const std::size_t workers = std::max<std::size_t>(std::min(columns, thread_budget()), 1);
  const std::size_t per_run = columns / workers + (columns % workers != 0 ? 1 : 0);
  const std::size_t runs = columns / per_run + (columns % per_run != 0 ? 1 : 0);
  std::vector<ScratchPool<F>> pools(runs);
  std::vector<F> work(dst.size(), F{});
  // Column c of the state is its buffer times 2^scales[c]; exponents[c] is the
  // unit exponent of its buffer.
  std::vector<long long> scales(columns, 0);
  std::vector<int> exponents(columns, 0);
  for (std::size_t c = 0; c < columns; ++c)
    exponents[c] = unit_exponent_parallel(std::span<const F>(dst.subspan(c * n, n)));
  const std::span<F> a = dst;
  const std::span<F> b(work);

  for (std::uint64_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    const F t_k = static_cast<F>(static_cast<double>(k) * tau_d);
    QV_ASSIGN_OR_RETURN(const typename S::Samples samples, stepper.sample(t_k, tau));
    const std::span<F> from = k % 2 == 0 ? a : b;
    const std::span<F> to = k % 2 == 0 ? b : a;
    detail::LowestColumnError errors;
    detail::LockstepColumns<S> job{&stepper, &samples, tau, from, to, static_cast<std::size_t>(n), columns,
                                   per_run, &pools, &exponents, &scales, &errors};
    if (runs == 1) {
      // One run (one column, or a budget of one thread): on the calling
      // thread, whose sparse products may still use the pool.
      for (std::size_t c = 0; c < columns; ++c)
        detail::lockstep_column(stepper, samples, tau, from.subspan(c * n, n), to.subspan(c * n, n), exponents[c],
                                scales[c], pools[0], c, errors);
    } else {
      detail::run_chunks(runs, workers, &detail::LockstepColumns<S>::run, &job);
    }
    QV_TRY(errors.result());
  }
  if (n_steps % 2 == 1) std::copy(b.begin(), b.end(), dst.begin());
  // Every column's power, applied once; the input was finite (a non-finite
  // one is refused by the first step), so a non-finite value is an overflow.
  for (std::size_t c = 0; c < columns; ++c) {
    const std::span<F> column = dst.subspan(c * n, n);
    scale_by_pow2_parallel(column, scales[c]);
    QV_TRY(check_all_finite(std::span<const F>(column)));
  }
  return ok_status();
}

// One node signal (n values) by the same loop: the one-column case.
template <class S>
Status evolve_magnus(const S& stepper, std::uint64_t n_steps, double t_final, std::span<const typename S::Float> f0,
                     std::span<typename S::Float> out) {
  return evolve_magnus_lockstep(stepper, n_steps, t_final, f0, out);
}

}  // namespace quorvane
