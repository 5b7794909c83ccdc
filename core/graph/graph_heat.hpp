// Constant-coefficient graph heat steps: one step of length tau maps a node
// signal f to the truncated Taylor polynomial of exp(-tau L),
//
//   S_K(tau) f = sum_{k=0..K} (-tau L)^k / k! f,
//
// K = 1 or 2 (GraphHeatChernoff, by its second_order flag), 4
// (GraphHeat4thChernoff) or 6 (GraphHeat6thChernoff).  Applied n times with
// tau = t/n they approximate exp(-tL) f with temporal order K.  A step costs
// exactly K products with L and borrows two work vectors at most from the
// caller's ScratchPool, giving them back emptied, so an evolution that reuses
// one pool allocates only in its first step.
//
// Each product pass also adds its term to the output row by row, so a step
// makes K passes over the matrix and none over the vectors alone.  On large
// matrices (plan_sparse_rows) the K passes of one step run as one pipeline on
// the worker pool: a chunk of rows starts its next pass once the chunks within
// the matrix's band of it have finished the previous one, so no pass waits
// for a whole previous pass.  Every output value is formed by the same
// operations in the same order whatever the thread count: the results are
// bit-identical for every budget.
//
// tau is not bounded against the spectrum: on the real axis the Taylor
// polynomials stay bounded by 1 only for tau*lambda_max <= 2 (K = 1 and 2),
// 2.785 (K = 4) and 3.553 (K = 6); beyond, the step amplifies the signal.
//
// Error contract of apply_into (DomainViolation, checked before anything is
// taken from the pool; dst untouched):
//   tau NaN, infinite, or negative and non-zero (-0 passes)
//       "tau must be finite and >= 0"      (or GraphHeat4th/6thChernoff), value tau
// src must have the Laplacian's n_nodes values; a dst of another length, or
// one that overlaps src, is an internal failure (panic) raised before anything
// is computed or written.
// Values are not checked here: NaN and infinities propagate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

namespace detail {

template <class F>
Status check_heat_tau(F tau, const char* what) {
  if (std::isnan(tau) || std::isinf(tau) || tau < F{0})
    return Err(CoreError::domain_violation(what, static_cast<double>(tau)));
  return ok_status();
}

template <class F>
void check_heat_lengths(std::size_t src, std::size_t dst, const char* who) {
  if (src != dst)
    panic(std::string(who) + ": dst has " + std::to_string(dst) + " values, src has " + std::to_string(src));
}

template <class F>
void give_back(ScratchPool<F>& pool, std::vector<F>& v) {
  v.clear();
  pool.give(std::move(v));
}

// The K passes of one Taylor step over rows [begin, end): pass s forms those
// rows of the power L^(s+1) src from the previous power (src for s = 0, then
// the work vectors a and b in turn: pass s writes a for even s, b for odd s)
// and adds the term to dst at once, with the sign (-1)^(s+1) and the
// coefficient coef[s]; pass 0 starts dst from src.  Every dst[i] is formed by
// the same operations in the same order as the products followed by whole
// passes dst[i] = dst[i] -/+ v[i]*c, so the bits do not depend on how the rows
// are cut or who runs them.
template <class F>
struct TaylorPasses {
  LaplacianView<F> l;
  const F* src;
  F* dst;
  F* a;
  F* b;
  F coef[6];

  void run(std::size_t s, std::size_t begin, std::size_t end) const {
    const F* x = s == 0 ? src : (s % 2 == 1 ? a : b);
    F* y = s % 2 == 0 ? a : b;
    const F c = coef[s];
    const std::uint64_t* rp = l.row_ptr.data();
    const std::uint32_t* ci = l.col_idx.data();
    const F* va = l.vals.data();
    for (std::size_t i = begin; i < end; ++i) {
      F acc = F{0};
      const std::uint64_t stop = rp[i + 1];
      for (std::uint64_t j = rp[i]; j < stop; ++j) acc += va[j] * x[ci[j]];
      y[i] = acc;
      if (s == 0) {
        dst[i] = src[i];
        dst[i] = dst[i] - acc * c;
      } else if (s % 2 == 0) {
        dst[i] = dst[i] - acc * c;
      } else {
        dst[i] = dst[i] + acc * c;
      }
    }
  }
};

// Runs passes 0 .. k-1 of `p` over n rows: inline, pass after pass over all
// rows, when plan_sparse_rows gives one worker; otherwise as one pipeline on
// the worker pool (run_stages) whose chunks of rows wait only for the chunks
// within the matrix's band of their own rows, so that the passes of one step
// take one fan-out.
template <class F>
void run_taylor_passes(const TaylorPasses<F>& p, std::size_t k, std::size_t n, std::uint64_t band) {
  const std::uint64_t entries = n == 0 ? 0 : p.l.row_ptr[n] - p.l.row_ptr[0];
  const ChunkPlan plan = plan_sparse_rows(n, entries);
  if (plan.inline_run()) {
    for (std::size_t s = 0; s < k; ++s) p.run(s, 0, n);
    return;
  }
  const TicketPlan t = plan_tickets(n, plan.workers);
  std::vector<std::size_t> lo(t.count), hi(t.count);
  for (std::size_t c = 0; c < t.count; ++c) {
    const std::size_t begin = c * t.size;
    const std::size_t last = std::min(begin + t.size, n) - 1;
    if (band >= n) {
      lo[c] = 0;
      hi[c] = t.count - 1;
    } else {
      lo[c] = (begin > band ? begin - band : 0) / t.size;
      hi[c] = std::min<std::uint64_t>(n - 1, last + band) / t.size;
    }
  }
  struct Job {
    const TaylorPasses<F>* p;
    std::size_t size;
    std::size_t n;
    static void run(void* ctx, std::uint64_t s, std::size_t c) {
      const auto* j = static_cast<const Job*>(ctx);
      const std::size_t begin = c * j->size;
      j->p->run(static_cast<std::size_t>(s), begin, std::min(begin + j->size, j->n));
    }
  } job{&p, t.size, n};
  detail::run_stages(k, t.count, lo, hi, plan.workers, &Job::run, &job);
}

// dst = sum_{k=0..K} (-tau L)^k / k! src with the coefficients coef[0 .. K-1]
// of the powers 1 .. K, the powers kept in two work vectors from the pool.
template <class F>
void taylor_heat_passes(const Laplacian<F>& l, std::size_t k, const F* coef, std::span<const F> src,
                        std::span<F> dst, ScratchPool<F>& pool, const char* who) {
  const std::size_t n = src.size();
  check_heat_lengths<F>(n, dst.size(), who);
  if (n == 0) return;
  // dst rows are written while other rows still read src.
  if (std::less<const F*>{}(src.data(), dst.data() + n) && std::less<const F*>{}(dst.data(), src.data() + n))
    panic(std::string(who) + ": src and dst overlap");
  l.view().check_product(n, n);
  std::vector<F> a = pool.take(n);
  std::vector<F> b = k > 1 ? pool.take(n) : std::vector<F>{};
  TaylorPasses<F> p{l.view(), src.data(), dst.data(), a.data(), b.data(), {}};
  for (std::size_t s = 0; s < k; ++s) p.coef[s] = coef[s];
  run_taylor_passes(p, k, n, l.band);
  if (k > 1) give_back(pool, b);
  give_back(pool, a);
}

// S_K(tau) src for K = 4 or 6: the powers L^k src alternate between two work
// vectors and every term is added to dst as soon as it exists, with the
// coefficient tau^k/k! formed from tau and tau^2 at each call.
template <int K, class F>
void taylor_heat_step(const Laplacian<F>& l, F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool,
                      const char* who) {
  static_assert(K == 4 || K == 6);
  const F tau2 = tau * tau;
  const F coef[6] = {tau,
                     F(0.5) * tau2,
                     tau * tau2 / F(6),
                     tau2 * tau2 / F(24),
                     tau * (tau2 * tau2) / F(120),
                     (tau * tau2) * (tau * tau2) / F(720)};
  taylor_heat_passes(l, K, coef, src, dst, pool, who);
}

}  // namespace detail

// Order 1 (second_order false; double and single precision) or order 2
// (second_order true; used by the Strang split in double precision).
template <class F>
struct GraphHeatChernoff {
  LaplacianHandle<F> laplacian;
  bool second_order = false;

  static constexpr const char* kTauMessage = "tau must be finite and >= 0";

  unsigned order() const noexcept { return second_order ? 2u : 1u; }

  // dst = S_1(tau) src or S_2(tau) src (error contract at the top).
  Status apply_into(F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) const {
    QV_TRY(detail::check_heat_tau(tau, kTauMessage));
    const F coef[2] = {tau, (F(0.5) * tau) * tau};
    detail::taylor_heat_passes(*laplacian, second_order ? 2 : 1, coef, src, dst, pool, "GraphHeatChernoff");
    return ok_status();
  }

  // One step of the batched column driver (graph_batched.hpp); a member
  // template, so that an explicit instantiation of the class for float leaves
  // it out.
  template <class D = F>
    requires std::is_same_v<D, double>
  Status apply_into(double tau, const GraphSignal<D>& src, GraphSignal<D>& dst, ScratchPool<D>& pool) const {
    return apply_into(tau, std::span<const double>(src.values), std::span<double>(dst.values), pool);
  }
};

// Orders 4 and 6 (double precision in the library).
template <int K, class F>
struct TaylorGraphHeatChernoff {
  static_assert(K == 4 || K == 6);
  LaplacianHandle<F> laplacian;

  static constexpr const char* kName = K == 4 ? "GraphHeat4thChernoff" : "GraphHeat6thChernoff";
  static constexpr const char* kTauMessage = K == 4 ? "tau must be finite and >= 0"
                                                    : "tau must be finite and >= 0";

  Status apply_into(F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) const {
    QV_TRY(detail::check_heat_tau(tau, kTauMessage));
    detail::taylor_heat_step<K>(*laplacian, tau, src, dst, pool, kName);
    return ok_status();
  }
  // One step of the batched column driver (graph_batched.hpp); a member
  // template, so that an explicit instantiation of the class for float leaves
  // it out.
  template <class D = F>
    requires std::is_same_v<D, double>
  Status apply_into(double tau, const GraphSignal<D>& src, GraphSignal<D>& dst, ScratchPool<D>& pool) const {
    return apply_into(tau, std::span<const double>(src.values), std::span<double>(dst.values), pool);
  }
};

template <class F>
using GraphHeat4thChernoff = TaylorGraphHeatChernoff<4, F>;
template <class F>
using GraphHeat6thChernoff = TaylorGraphHeatChernoff<6, F>;

// n_steps steps of `kernel` (apply_into(F tau, span src, span dst, pool)) from
// a into b and back (odd steps a -> b, even steps b -> a) with one pool;
// returns the final signal.  Between steps: an interrupt poll; after each
// step: the finiteness check of its output (a non-finite input, which reaches
// the first step unchecked, is refused as the input).  The first error ends
// the loop.
template <class F, class K>
Result<std::vector<F>> ping_pong_steps(const K& kernel, std::uint64_t n_steps, F tau, std::vector<F> a) {
  std::vector<F> b(a.size(), F{});
  ScratchPool<F> pool;
  for (std::uint64_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    std::vector<F>& from = k % 2 == 0 ? a : b;
    std::vector<F>& to = k % 2 == 0 ? b : a;
    QV_TRY(kernel.apply_into(tau, std::span<const F>(from), std::span<F>(to), pool));
    QV_TRY(check_finite_from(to, from));
  }
  return n_steps % 2 == 1 ? std::move(b) : std::move(a);
}

// The single-precision copy of a double-precision Laplacian: same rows,
// columns and storage order, every value rounded to the nearest float; its
// bound is the row-sum bound of the rounded values.
Laplacian<float> narrow_laplacian(const Laplacian<double>& l);

// The first-order heat evolution in single precision (the dtype "f32" path):
// the operator is `supplied` narrowed (when given), else the combinatorial
// Laplacian of the graph's single-precision copy (its to_f32 error passes
// through).  f0 is rounded to float, t_final too (a t_final that becomes
// +inf: DomainViolation "t must be finite and >= 0", value inf), tau =
// t/n_steps in float, then n_steps steps.  f0 has the operator's node count;
// n_steps >= 1 and t_final finite and >= 0 are the caller's checks.
Result<std::vector<float>> evolve_graph_heat_f32(const Graph<double>& graph, const Laplacian<double>* supplied,
                                                 std::span<const double> f0, double t_final, std::uint64_t n_steps);

extern template struct GraphHeatChernoff<double>;
extern template struct GraphHeatChernoff<float>;
extern template struct TaylorGraphHeatChernoff<4, double>;
extern template struct TaylorGraphHeatChernoff<6, double>;

}  // namespace quorvane
