// The fourth-order Magnus step for the time-dependent graph heat equation
// du/dt = -L(t) u on a graph of fixed topology.
//
// One step from t to t + tau samples the operator at the two Gauss-Legendre
// points, L1 = L(t + c1 tau) and L2 = L(t + c2 tau) (c1,2 = 1/2 -+ sqrt(3)/6),
// forms the generator
//
//   Omega v = -(tau/2)(L1 + L2) v + sigma (sqrt(3)/12) tau^2 (L2 L1 - L1 L2) v
//
// (sigma = +1: the fourth-order Magnus generator of A = -L; sigma = -1: its
// transpose for symmetric samples, the generator with the samples exchanged)
// and applies the degree-4 Taylor polynomial of exp(Omega):
//
//   dst = src + Omega src + Omega^2 src/2 + Omega^3 src/6 + Omega^4 src/24,
//
// the powers by repeated application of Omega (no Horner scheme), summed in
// rising order.  No matrix is formed: each generator application is four
// sparse products, or one when both samples are the same operator (a constant
// provider): then L1 v = L2 v, the commutator term is exactly +0 times the
// commutator factor, and the single product gives every value bit for bit as
// the four do (as long as the products it skips, L (L v), stay finite).  Generic over F (double; float for the single-precision
// path, every operation in float, the constants the float roundings of the
// double ones).
//
// Error contract of MagnusGraphHeatChernoff (DomainViolation unless noted):
//   create, in this order:
//     rho_bar_max not finite or <= 0   "rho_bar_max must be finite and > 0"  value rho_bar_max
//     graph without nodes              "the graph has no nodes; it needs at least 1"   value 0
//   check_step (and every apply), nothing sampled on failure:
//     tau NaN, infinite or < 0         "tau must be finite and >= 0"         value tau
//     convergence_check and tau * rho_bar_max >= pi/2    OutOfMagnusRadius {tau, rho_bar_max}
//   sample (and every apply): the provider's error unchanged; then a sample
//     whose node count is not n        kSampleNodes (laplacian_provider.hpp), its node count and n
// The free functions check nothing; their vectors must have the samples' node
// count (a violation panics in the sparse product).
#pragma once

#include <cstdint>
#include <numbers>
#include <span>
#include <type_traits>
#include <utility>

#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"
#include "graph/laplacian.hpp"
#include "magnus/laplacian_provider.hpp"

namespace quorvane {

template <class F>
struct Magnus4Constants {
  static constexpr F c1 = static_cast<F>(0.21132486540518713);
  static constexpr F c2 = static_cast<F>(0.7886751345948129);
  static constexpr F mean_factor = static_cast<F>(-0.5);
  static constexpr F commutator = static_cast<F>(0.14433756729740643);
  static constexpr F radius = static_cast<F>(std::numbers::pi / 2.0);
};

// Whether two samples are one operator: the same node count and the same
// pattern and value storage, as when a constant provider hands one Laplacian
// to both samples.  Samples with equal values in separate storage are not
// detected (and take the four-product path, with the same results).
template <class F>
bool same_samples(const LaplacianView<F>& a, const LaplacianView<F>& b) noexcept {
  const auto same = [](auto x, auto y) { return x.data() == y.data() && x.size() == y.size(); };
  return a.n_nodes == b.n_nodes && same(a.row_ptr, b.row_ptr) && same(a.col_idx, b.col_idx) && same(a.vals, b.vals);
}

// out = Omega v with sigma = +1 (forward) or -1 (transposed); w1, w2, w3 are
// work vectors.  v, out and the work vectors have n values; out and the work
// vectors must not overlap v.  l1 and l2 are Laplacians or views of stored
// values on a Laplacian's pattern; for same_samples(l1, l2) only w1 is used.
template <class F>
void magnus4_omega_apply(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                         std::span<const F> v, std::span<F> out, F tau, F sigma, std::span<F> w1, std::span<F> w2,
                         std::span<F> w3);

// The five work vectors of one exponential (term, previous, w1..w3), taken
// from a pool for one scope; a sweep keeps one for all of its steps.
template <class F>
class Magnus4Work {
 public:
  Magnus4Work(ScratchPool<F>& pool, std::size_t n)
      : term(pool, n), previous(pool, n), w1(pool, n), w2(pool, n), w3(pool, n) {}
  std::size_t size() const noexcept { return term.size(); }

  PooledVector<F> term, previous, w1, w2, w3;
};

// dst = degree-4 Taylor polynomial of exp(Omega) applied to src (taylor_exp.hpp),
// Omega the forward (magnus4_exp_apply) or transposed
// (magnus4_exp_apply_adjoint) generator of the samples l1 = L(t + c1 tau),
// l2 = L(t + c2 tau), both with src's node count (a violation panics).  The
// result is bit-identical to taylor4_exp_apply over magnus4_omega_apply; each
// generator application runs as two fused passes over the rows (one for
// same_samples(l1, l2)), in chunks on the worker pool for large graphs
// (magnus_row_plan).  The pool forms take
// five buffers of n values and give them back emptied, so repeated calls with
// one pool allocate only on the first; the work forms use `work` (of src's
// length).  dst and src have the same length and do not overlap.
template <class F>
void magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                       std::span<const F> src, std::span<F> dst, F tau, ScratchPool<F>& pool);
template <class F>
void magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                               std::span<const F> src, std::span<F> dst, F tau, ScratchPool<F>& pool);
template <class F>
void magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::type_identity_t<LaplacianView<F>> l2,
                               std::span<const F> src, std::span<F> dst, F tau, Magnus4Work<F>& work);

// The two operators of one step.
template <class F>
struct Magnus4Samples {
  LaplacianHandle<F> l1;
  LaplacianHandle<F> l2;
};

template <class F>
class MagnusGraphHeatChernoff {
 public:
  using Samples = Magnus4Samples<F>;
  using Float = F;

  // See the error contract above.  The kernel keeps the provider and one
  // reference to the graph; it never changes and may be shared by threads.
  static Result<MagnusGraphHeatChernoff> create(GraphHandle<F> graph, LaplacianProvider<F> lap_at_t,
                                                bool convergence_check, F rho_bar_max);

  // The step-length checks (tau, then the convergence radius).
  Status check_step(F tau) const;
  // L(c1 tau + t), then L(c2 tau + t): two provider calls in this order, each
  // time formed as product first, sum second; each sample's node count checked.
  Result<Samples> sample(F t, F tau) const;
  // One forward step from samples taken by sample(); infallible.
  void advance(const Samples& s, std::span<const F> src, std::span<F> dst, F tau, ScratchPool<F>& pool) const {
    magnus4_exp_apply<F>(*s.l1, *s.l2, src, dst, tau, pool);
  }

  // dst = the state at t + tau from src at t: check_step, sample, advance.
  // src and dst have n values (a violation panics).
  Status apply_into(std::span<const F> src, std::span<F> dst, F t, F tau, ScratchPool<F>& pool) const;
  // The transpose of the forward step over [t, t + tau], same checks and
  // samples; a backward sweep passes the t of the forward step it undoes.
  Status apply_adjoint_into(std::span<const F> src, std::span<F> dst, F t, F tau, ScratchPool<F>& pool) const;

  const GraphHandle<F>& graph() const noexcept { return graph_; }
  std::uint64_t n_nodes() const noexcept { return graph_->n_nodes; }
  const LaplacianProvider<F>& lap_at_t() const noexcept { return lap_at_t_; }
  F rho_bar_max() const noexcept { return rho_bar_max_; }
  bool convergence_check() const noexcept { return convergence_check_; }

 private:
  MagnusGraphHeatChernoff(GraphHandle<F> graph, LaplacianProvider<F> lap_at_t, bool convergence_check,
                          F rho_bar_max)
      : graph_(std::move(graph)),
        lap_at_t_(std::move(lap_at_t)),
        rho_bar_max_(rho_bar_max),
        convergence_check_(convergence_check) {}
  // check_step, sample, then the sigma = +1 or -1 exponential.
  Status step(std::span<const F> src, std::span<F> dst, F t, F tau, ScratchPool<F>& pool, F sigma) const;

  GraphHandle<F> graph_;
  LaplacianProvider<F> lap_at_t_;
  F rho_bar_max_;
  bool convergence_check_;
};

// How the row passes of the Magnus exponentials are cut over the worker pool:
// a row of a pass costs only a few multiply-adds, so a worker needs eight
// times the parallel threshold of rows before a fan-out pays (inline on a
// pool thread or under a thread budget of one).
ChunkPlan magnus_row_plan(std::size_t n);

// The step-length checks shared by the Magnus kernels: `tau_message` for a
// NaN, infinite or negative tau (-0 passes), then, when `check_radius`,
// OutOfMagnusRadius for tau * rho_bar_max >= pi/2 (in F).
template <class F>
Status check_magnus_step(F tau, F rho_bar_max, bool check_radius, const char* tau_message);

extern template class MagnusGraphHeatChernoff<double>;
extern template class MagnusGraphHeatChernoff<float>;

}  // namespace quorvane
