// Heat flow with node conductivities: du/dt = -L_a u, L_a = A^1/2 L A^1/2,
// A = diag(a), L the combinatorial Laplacian of the graph.  One step of
// VarCoefGraphHeatChernoff is the second-order Taylor polynomial
//
//   F(tau) u = u - tau L_a u + (tau^2/2) L_a^2 u,
//
// formed without L_a: every product with L_a is a product with L between two
// multiplications by sqrt(a) (apply_scaled_laplacian).  Generic over F
// (double; float for the single-precision path, all arithmetic in float).
//
// Error contract (DomainViolation unless noted; checks in this order):
//   create:
//     a.size() != n_nodes             "a must have one value per node of the graph; len(a) = "  value a.size() (shown)
//     a[i] not finite                 "a must be finite at every node"                          value a[i]
//     a[i] < 1e-12*m                  "a must be at least 1e-12 * max(a) at every node; it is not at node "
//                                                                                               value i (shown)
//         (m = running maximum of a from 0, NaN never enters; first offender)
//     rho_bar not finite or <= 0      "rho_bar must be finite and > 0"                          value rho_bar
//     (create walks the graph and the values of a several times and polls for
//     an interrupt as it goes: interrupted_error(), interrupt.hpp)
//   apply_into (nothing taken from the pool, dst untouched on failure):
//     tau NaN, infinite or < 0        "tau must be finite and >= 0"           value tau
//     ((tau*rho_bar)*m)*m > 0.5       CflViolated in the step-limit form (kVarCoefHeatStep states
//     or tau*rho_a > 2                both bounds): tau, and the longest step of four significant
//                                     digits that passes both
// The second step-size test is a stability guard: rho_a, the largest absolute
// row sum of A^1/2 L A^1/2 (computed once by create, in F), bounds the spectrum
// of L_a, and |1 - x + x^2/2| <= 1 holds for 0 <= x <= 2.  The first test
// alone admits unstable steps when max(a) < 1/4 or rho_bar is below the
// Laplacian's own bound.
// src and dst have the graph's n_nodes values (a violation panics).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"
#include "graph/graph_heat.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

// The step the CflViolated refusal of apply_into names, with both of its bounds.
inline constexpr const char* kVarCoefHeatStep =
    "VarCoefGraphHeat steps (tau\u00b7rho_bar\u00b7max(a)\u00b2 <= 1/2 and tau\u00b7rho_a <= 2, rho_a the largest "
    "absolute row sum of A^1/2 L A^1/2)";

// y[i] = s[i]*(L (s o x))[i] for i < m = x.size(); afterwards t1[i] = s[i]*x[i]
// (i < m) and t2 = L t1 over t2's rows.  s, t1 and y hold at least m values,
// t2 at most L's rows.  Entries of y at positions >= m are left alone.  l is a
// Laplacian or a view of one (stored values on a fixed pattern).
template <class F>
void apply_scaled_laplacian(LaplacianView<F> l, std::span<const F> s, std::span<const F> x, std::span<F> y,
                            std::span<F> t1, std::span<F> t2) {
  const std::size_t m = x.size();
  for (std::size_t i = 0; i < m; ++i) t1[i] = s[i] * x[i];
  l.matvec_parallel(std::span<const F>(t1.data(), m), t2);
  for (std::size_t i = 0; i < m; ++i) y[i] = s[i] * t2[i];
}

template <class F>
class VarCoefGraphHeatChernoff {
 public:
  static Result<VarCoefGraphHeatChernoff> create(GraphHandle<F> graph, std::vector<F> a, F rho_bar);

  // dst = F(tau) src (error contract at the top).
  Status apply_into(F tau, std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) const;

  // One step of the batched column driver (graph_batched.hpp); a member
  // template, so that an explicit instantiation of the class for float leaves
  // it out.
  template <class D = F>
    requires std::is_same_v<D, double>
  Status apply_into(double tau, const GraphSignal<D>& src, GraphSignal<D>& dst, ScratchPool<D>& pool) const {
    return apply_into(tau, std::span<const double>(src.values), std::span<double>(dst.values), pool);
  }

  const std::vector<F>& a() const noexcept { return a_; }
  const LaplacianHandle<F>& laplacian() const noexcept { return laplacian_; }
  F rho_bar() const noexcept { return rho_bar_; }
  // The largest absolute row sum of A^1/2 L A^1/2.
  F scaled_bound() const noexcept { return rho_a_; }

 private:
  std::vector<F> a_;
  std::vector<F> sqrt_a_;
  GraphHandle<F> graph_;
  LaplacianHandle<F> laplacian_;
  F rho_bar_{};
  F rho_a_{};
};

namespace detail {

// Running maximum from 0: a value replaces it only when greater.  `poll` (a
// WorkPoll or NoWorkPoll) is ticked after every value; fails only with an
// interrupt.
template <class F, class Poll>
Result<F> running_max(std::span<const F> a, Poll& poll) {
  F m = F{0};
  for (const F v : a) {
    if (v > m) m = v;
    QV_TRY(poll.tick());
  }
  return m;
}

inline Result<Laplacian<double>> combinatorial_laplacian(const Graph<double>& g) {
  return laplacian_from_graph_polled(g, false);
}
inline Result<Laplacian<float>> combinatorial_laplacian(const Graph<float>& g) {
  return laplacian_from_graph_polled(g);
}

}  // namespace detail

template <class F>
Result<VarCoefGraphHeatChernoff<F>> VarCoefGraphHeatChernoff<F>::create(GraphHandle<F> graph, std::vector<F> a,
                                                                       F rho_bar) {
  if (a.size() != graph->n_nodes)
    return Err(CoreError::domain_violation("a must have one value per node of the graph; len(a) = ",
                                           static_cast<double>(a.size())));
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(const F largest, detail::running_max<F>(a, poll));
  const F threshold = largest * F(1e-12);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const F v = a[i];
    // A value beyond the range of F (a double narrowed to float) is NanInf.
    if (!std::isfinite(v))
      return Err(CoreError::domain_violation("a must be finite at every node", static_cast<double>(v)));
    if (v < threshold)
      return Err(CoreError::domain_violation_shown(
          "a must be at least 1e-12 * max(a) at every node; it is not at node ", static_cast<double>(i)));
    QV_TRY(poll.tick());
  }
  if (!std::isfinite(rho_bar) || !(rho_bar > F{0}))
    return Err(CoreError::domain_violation("rho_bar must be finite and > 0", static_cast<double>(rho_bar)));
  VarCoefGraphHeatChernoff k;
  QV_ASSIGN_OR_RETURN(Laplacian<F> assembled, detail::combinatorial_laplacian(*graph));
  k.laplacian_ = share_laplacian(std::move(assembled));
  k.sqrt_a_.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    k.sqrt_a_[i] = std::sqrt(a[i]);
    QV_TRY(poll.tick());
  }
  const Laplacian<F>& l = *k.laplacian_;
  F best = F{0};
  for (std::uint64_t i = 0; i < l.n_nodes; ++i) {
    F sum = F{0};
    for (std::uint64_t j = l.row_ptr[i]; j < l.row_ptr[i + 1]; ++j)
      sum += std::abs((k.sqrt_a_[i] * l.vals[j]) * k.sqrt_a_[l.col_idx[j]]);
    if (sum > best) best = sum;
    QV_TRY(poll.tick(1 + l.row_ptr[i + 1] - l.row_ptr[i]));
  }
  k.rho_a_ = best;
  k.a_ = std::move(a);
  k.graph_ = std::move(graph);
  k.rho_bar_ = rho_bar;
  return k;
}

template <class F>
Status VarCoefGraphHeatChernoff<F>::apply_into(F tau, std::span<const F> src, std::span<F> dst,
                                               ScratchPool<F>& pool) const {
  if (std::isnan(tau) || std::isinf(tau) || tau < F{0})
    return Err(CoreError::domain_violation("tau must be finite and >= 0",
                                           static_cast<double>(tau)));
  NoWorkPoll none;
  const F m = detail::running_max<F>(a_, none).value();
  const auto passes = [&](F t) { return !(((t * rho_bar_) * m) * m > F(0.5) || t * rho_a_ > F(2)); };
  if (!passes(tau)) {
    const double md = static_cast<double>(m);
    const double limit = std::min({0.5 / static_cast<double>(rho_bar_) / md / md,
                                   2.0 / static_cast<double>(rho_a_), std::numeric_limits<double>::max()});
    const double passing = four_digit_passing(limit, [&](double t) { return passes(static_cast<F>(t)); });
    return Err(CoreError::cfl_step_limit(kVarCoefHeatStep, static_cast<double>(tau), passing));
  }
  const std::size_t n = src.size();
  if (n != a_.size() || dst.size() != n)
    panic("VarCoefGraphHeatChernoff: src/dst of " + std::to_string(n) + "/" + std::to_string(dst.size()) +
          " values for " + std::to_string(a_.size()) + " nodes");
  std::vector<F> w1 = pool.take(n), w2 = pool.take(n), w3 = pool.take(n), w4 = pool.take(n);
  const Laplacian<F>& l = *laplacian_;
  for (std::size_t i = 0; i < n; ++i) w1[i] = sqrt_a_[i] * src[i];
  l.matvec_parallel(std::span<const F>(w1), std::span<F>(w2));
  for (std::size_t i = 0; i < n; ++i) w3[i] = sqrt_a_[i] * w2[i];
  apply_scaled_laplacian<F>(l, sqrt_a_, w3, w4, w1, w2);
  std::copy(src.begin(), src.end(), dst.begin());
  for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] - w3[i] * tau;
  const F c = (tau * tau) * F(0.5);
  for (std::size_t i = 0; i < n; ++i) dst[i] = w4[i] * c + dst[i];
  for (std::vector<F>* w : {&w4, &w3, &w2, &w1}) detail::give_back(pool, *w);
  return ok_status();
}

// The single-precision evolution (dtype "f32"): the graph's to_f32 copy (its
// error passes through), a and rho_bar rounded to float and the float kernel
// built from them (its checks see the rounded values), f0 rounded, t_final
// rounded and required finite and >= 0 (DomainViolation "t must be finite and
// >= 0", value the rounded t), tau = t / float(n_steps), n_steps steps.
Result<std::vector<float>> evolve_var_coef_heat_f32(const Graph<double>& graph, std::span<const double> a,
                                                    double rho_bar, std::span<const double> f0, double t_final,
                                                    std::uint64_t n_steps);

extern template class VarCoefGraphHeatChernoff<double>;
extern template class VarCoefGraphHeatChernoff<float>;

}  // namespace quorvane
