// The fourth-order Magnus step for graph heat flow with a time-dependent node
// coefficient,
//
//   du/dt = -L_a(t) u,   L_a(t) = A(t)^1/2 L(t) A(t)^1/2,   A(t) = diag(a(t)),
//
// L(t) a graph Laplacian of fixed topology and a(t) > 0 per node.  One step
// from t to t + tau samples L and a at the two Gauss-Legendre points
// t + c1 tau, t + c2 tau (c1,2 = 1/2 -+ sqrt(3)/6), with s_i = sqrt(a_i) and
// L_ai x = s_i o L_i (s_i o x) forms the generator
//
//   Omega v = -(tau/2)(L_a1 + L_a2) v + sigma tau^2/(4 sqrt 3) (L_a2 L_a1 - L_a1 L_a2) v
//
// (sigma = +1 forward; sigma = -1 its transpose for symmetric samples) and
// applies the degree-4 Taylor polynomial of exp(Omega) (taylor_exp.hpp).  L_a is
// never formed: each product is a sparse product between two scalings
// (apply_scaled_laplacian).  The commutator factor is 1/(4 sqrt 3) rounded
// in double, 0.14433756729740646, one unit in the last place above the
// sqrt(3)/12 of the constant-coefficient step; each step keeps its own.
//
// Error contract of VarCoefMagnusGraphHeatChernoff (DomainViolation unless noted):
//   create, in this order:
//     rho_bar_max not finite or <= 0   "rho_bar_max"                                               value rho_bar_max
//     a_sup_max not finite or <= 0     "a_sup_max"                                                 value a_sup_max
//     n_nodes == 0                     "n_nodes must be >= 1"      value 0
//   check_step, nothing sampled on failure:
//     tau NaN, infinite or < 0         "tau must be finite and >= 0"  value tau
//     radius test on and tau * ((rho_bar_max * a_sup_max) * a_sup_max) >= pi/2
//                                      OutOfMagnusRadius {tau, (rho_bar_max * a_sup_max) * a_sup_max}
//   sample_step: L(t1), L(t2), a(t1), a(t2) in this order, each provider's
//     error unchanged; a Laplacian sample checked right after it returns:
//     node count != n_nodes            kSampleNodes (laplacian_provider.hpp), its node count and n
//     then len(a1) or len(a2) != n     kSampleWeights, the first wrong length and n
//     then the first entry of a1, then of a2, that is not finite and > 0
//                                      "a_at_t returned a weight {a}; every weight must be finite and > 0"
//                                      (pattern form, the entry; NanInf when it is not finite)
// The free functions check nothing; their vectors have the samples' node count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/laplacian.hpp"
#include "magnus/laplacian_provider.hpp"
#include "magnus/magnus4_step.hpp"

namespace quorvane {

// The nodes, mean factor and radius are those of the constant-coefficient
// step (Magnus4Constants); only the commutator factor is its own.
template <class F>
struct VarCoefMagnus4Constants : Magnus4Constants<F> {
  static constexpr F commutator = static_cast<F>(0.14433756729740646);
};

// Node coefficients a(t) of n nodes at an absolute time t.  Shared, immutable,
// callable from any thread.  It may fail like a Laplacian provider: one that
// wraps a foreign callable keeps the callable's error and returns
// coeff_eval_failed(t).  Values are checked by the steps, not here.
template <class F>
class NodeWeightSource {
 public:
  virtual ~NodeWeightSource() = default;
  virtual Result<std::vector<F>> at(F t) const = 0;
};

template <class F>
using NodeWeightProvider = std::shared_ptr<const NodeWeightSource<F>>;

// The seven work vectors of one exponential (term, previous, three generator
// products w1..w3 and the two vectors t1, t2 of the scaled products), taken
// from a pool for one scope.  A sweep keeps one for all of its steps.
template <class F>
class VarCoefMagnusWork {
 public:
  VarCoefMagnusWork(ScratchPool<F>& pool, std::size_t n)
      : term(pool, n), previous(pool, n), w1(pool, n), w2(pool, n), w3(pool, n), t1(pool, n), t2(pool, n) {}
  std::size_t size() const noexcept { return term.size(); }

  PooledVector<F> term, previous, w1, w2, w3, t1, t2;
};

// out = Omega v (sigma = +1 forward, -1 transposed).  l1, l2 are the samples
// (Laplacians or views), s1, s2 the square roots of the node coefficients;
// every vector has n values and out, w1..w3, t1, t2 do not overlap v or each
// other.  Four sparse products.
template <class F>
void varcoef_magnus4_omega_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                 std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2,
                                 std::span<const F> v, std::span<F> out, F tau, F sigma, std::span<F> w1,
                                 std::span<F> w2, std::span<F> w3, std::span<F> t1, std::span<F> t2);

// dst = degree-4 Taylor polynomial of exp(Omega) applied to src, Omega the
// forward (varcoef_magnus4_exp_apply) or transposed (..._adjoint) generator.
// The work vectors come from `work` (its length must be src's) or, in the
// pool forms, are taken from the pool and given back.  dst and src have one
// length and do not overlap.
template <class F>
void varcoef_magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                               std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                               std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work);
template <class F>
void varcoef_magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                       std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                                       std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work);
template <class F>
void varcoef_magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                               std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                               std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool);
template <class F>
void varcoef_magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                       std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                                       std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool);

// The four samples of one step, as the providers returned them.
template <class F>
struct VarCoefMagnus4RawSamples {
  LaplacianHandle<F> l1, l2;
  std::vector<F> a1, a2;
};

// The operators of one step: the Laplacians and the square roots of the
// checked node coefficients.
template <class F>
struct VarCoefMagnus4Samples {
  LaplacianHandle<F> l1, l2;
  std::vector<F> s1, s2;
};

template <class F>
class VarCoefMagnusGraphHeatChernoff {
 public:
  using Samples = VarCoefMagnus4Samples<F>;
  using Float = F;

  // See the error contract above.  The radius test is on unless a driver
  // builds the kernel with convergence_check = false.  The kernel never
  // changes and may be shared by threads.
  static Result<VarCoefMagnusGraphHeatChernoff> create(std::uint64_t n_nodes, LaplacianProvider<F> lap_at_t,
                                                       NodeWeightProvider<F> a_at_t, F rho_bar_max, F a_sup_max,
                                                       bool convergence_check = true);

  // The step-length checks: tau, then (when on) the radius test on
  // (rho_bar_max * a_sup_max) * a_sup_max.
  Status check_step(F tau) const;
  // L(c1 tau + t), L(t + c2 tau), a(c1 tau + t), a(t + c2 tau): four provider
  // calls in this order, each Laplacian's node count checked as it arrives.
  Result<VarCoefMagnus4RawSamples<F>> sample_raw(F t, F tau) const;
  // sample_raw, the coefficient checks, and the square roots.
  Result<Samples> sample(F t, F tau) const;
  // One forward step from samples taken by sample(); infallible.
  void advance(const Samples& s, std::span<const F> src, std::span<F> dst, F tau, ScratchPool<F>& pool) const {
    varcoef_magnus4_exp_apply<F>(*s.l1, s.s1, *s.l2, s.s2, tau, src, dst, pool);
  }

  std::uint64_t n_nodes() const noexcept { return n_nodes_; }
  F rho_bar_max() const noexcept { return rho_bar_max_; }
  F a_sup_max() const noexcept { return a_sup_max_; }
  bool convergence_check() const noexcept { return convergence_check_; }

 private:
  VarCoefMagnusGraphHeatChernoff() = default;

  LaplacianProvider<F> lap_at_t_;
  NodeWeightProvider<F> a_at_t_;
  std::uint64_t n_nodes_ = 0;
  F rho_bar_max_{};
  F a_sup_max_{};
  bool convergence_check_ = true;
};

// A stepper (magnus_lockstep.hpp) whose samples are taken at times shifted by
// t_start: sample(t_k, tau) asks the wrapped stepper for t_k + t_start, so an
// evolution from 0 runs the steps of one that starts at t_start.
template <class S>
class TimeShiftedStepper {
 public:
  using Samples = typename S::Samples;
  using Float = typename S::Float;

  TimeShiftedStepper(const S& inner, Float t_start) : inner_(&inner), t_start_(t_start) {}
  std::uint64_t n_nodes() const { return inner_->n_nodes(); }
  Status check_step(Float tau) const { return inner_->check_step(tau); }
  Result<Samples> sample(Float t, Float tau) const { return inner_->sample(t + t_start_, tau); }
  void advance(const Samples& s, std::span<const Float> src, std::span<Float> dst, Float tau,
               ScratchPool<Float>& pool) const {
    inner_->advance(s, src, dst, tau, pool);
  }

 private:
  const S* inner_;
  Float t_start_;
};

// The coefficient checks of a step's two samples (see the error contract):
// lengths against n first, then every entry of a1, then of a2, finite and > 0
// (positive subnormals pass).
template <class F>
Status check_node_weights(std::span<const F> a1, std::span<const F> a2, std::uint64_t n);

// v[i] = sqrt(v[i]) for every i.
template <class F>
void sqrt_in_place(std::vector<F>& v);

extern template class VarCoefMagnusGraphHeatChernoff<double>;
extern template class VarCoefMagnusGraphHeatChernoff<float>;

}  // namespace quorvane
