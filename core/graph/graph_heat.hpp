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
// tau is not bounded against the spectrum: on the real axis the Taylor
// polynomials stay bounded by 1 only for tau*lambda_max <= 2 (K = 1 and 2),
// 2.785 (K = 4) and 3.553 (K = 6); beyond, the step amplifies the signal.
//
// Error contract of apply_into (DomainViolation, checked before anything is
// taken from the pool; dst untouched):
//   tau NaN, infinite, or negative and non-zero (-0 passes)
//       "GraphHeatChernoff: tau must be finite and >= 0"      (or GraphHeat4th/6thChernoff), value tau
// src must have the Laplacian's n_nodes values; a dst of another length is an
// internal failure (panic) raised after the products, before dst is written.
// Values are not checked here: NaN and infinities propagate.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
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
std::vector<F> take_product(const Laplacian<F>& l, std::span<const F> x, ScratchPool<F>& pool) {
  std::vector<F> y = pool.take(x.size());
  l.matvec_parallel(x, std::span<F>(y));
  return y;
}

template <class F>
void give_back(ScratchPool<F>& pool, std::vector<F>& v) {
  v.clear();
  pool.give(std::move(v));
}

// dst[i] = dst[i] - v[i]*c   or   dst[i] = dst[i] + v[i]*c
template <class F>
void add_term(std::span<F> dst, const std::vector<F>& v, F c, bool negative) {
  const std::size_t n = dst.size();
  if (negative) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] - v[i] * c;
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] + v[i] * c;
  }
}

// S_K(tau) src for K = 4 or 6: the powers L^k src alternate between two work
// vectors and every term is added to dst as soon as it exists, with the
// coefficient tau^k/k! formed from tau and tau^2 at each call.
template <int K, class F>
void taylor_heat_step(const Laplacian<F>& l, F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool,
                      const char* who) {
  static_assert(K == 4 || K == 6);
  const std::size_t n = src.size();
  std::vector<F> a = pool.take(n);
  std::vector<F> b = pool.take(n);
  const F tau2 = tau * tau;
  l.matvec_parallel(src, std::span<F>(a));
  check_heat_lengths<F>(n, dst.size(), who);
  std::copy(src.begin(), src.end(), dst.begin());
  add_term(dst, a, tau, true);
  l.matvec_parallel(std::span<const F>(a), std::span<F>(b));
  add_term(dst, b, F(0.5) * tau2, false);
  l.matvec_parallel(std::span<const F>(b), std::span<F>(a));
  add_term(dst, a, tau * tau2 / F(6), true);
  l.matvec_parallel(std::span<const F>(a), std::span<F>(b));
  add_term(dst, b, tau2 * tau2 / F(24), false);
  if constexpr (K == 6) {
    l.matvec_parallel(std::span<const F>(b), std::span<F>(a));
    add_term(dst, a, tau * (tau2 * tau2) / F(120), true);
    l.matvec_parallel(std::span<const F>(a), std::span<F>(b));
    add_term(dst, b, (tau * tau2) * (tau * tau2) / F(720), false);
  }
  give_back(pool, b);
  give_back(pool, a);
}

}  // namespace detail

// Order 1 (second_order false; double and single precision) or order 2
// (second_order true; used by the Strang split in double precision).
template <class F>
struct GraphHeatChernoff {
  LaplacianHandle<F> laplacian;
  bool second_order = false;

  static constexpr const char* kTauMessage = "GraphHeatChernoff: tau must be finite and >= 0";

  unsigned order() const noexcept { return second_order ? 2u : 1u; }

  // dst = S_1(tau) src or S_2(tau) src (error contract at the top).
  Status apply_into(F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) const {
    QV_TRY(detail::check_heat_tau(tau, kTauMessage));
    const Laplacian<F>& l = *laplacian;
    const std::size_t n = src.size();
    std::vector<F> a = detail::take_product(l, src, pool);
    if (!second_order) {
      detail::check_heat_lengths<F>(n, dst.size(), "GraphHeatChernoff");
      std::copy(src.begin(), src.end(), dst.begin());
      detail::add_term(dst, a, tau, true);
      detail::give_back(pool, a);
      return ok_status();
    }
    std::vector<F> b = pool.take(n);
    l.matvec_parallel(std::span<const F>(a), std::span<F>(b));
    detail::check_heat_lengths<F>(n, dst.size(), "GraphHeatChernoff");
    std::copy(src.begin(), src.end(), dst.begin());
    detail::add_term(dst, a, tau, true);
    detail::add_term(dst, b, (F(0.5) * tau) * tau, false);
    detail::give_back(pool, b);
    detail::give_back(pool, a);
    return ok_status();
  }

  // One step of the batched column driver (graph_batched.hpp).
  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const
    requires std::is_same_v<F, double>
  {
    return apply_into(tau, std::span<const double>(src.values), std::span<double>(dst.values), pool);
  }
};

// Orders 4 and 6 (double precision in the library).
template <int K, class F>
struct TaylorGraphHeatChernoff {
  static_assert(K == 4 || K == 6);
  LaplacianHandle<F> laplacian;

  static constexpr const char* kName = K == 4 ? "GraphHeat4thChernoff" : "GraphHeat6thChernoff";
  static constexpr const char* kTauMessage = K == 4 ? "GraphHeat4thChernoff: tau must be finite and >= 0"
                                                    : "GraphHeat6thChernoff: tau must be finite and >= 0";

  Status apply_into(F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) const {
    QV_TRY(detail::check_heat_tau(tau, kTauMessage));
    detail::taylor_heat_step<K>(*laplacian, tau, src, dst, pool, kName);
    return ok_status();
  }
  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const
    requires std::is_same_v<F, double>
  {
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
