/*
 * Runs one fourth-order Magnus step of graph heat flow whose node coefficients change with time.
 * The generator product Omega v is built from four sparse products, each taken between two
 * diagonal scalings, and exp(Omega) is applied as a degree-4 Taylor polynomial through that
 * product. sigma = +1 gives the forward step and -1 the transposed one. The kernel class checks
 * its bounds once at creation. For each step it samples the Laplacian and coefficient providers at
 * the two Gauss points, checks the coefficients and takes their square roots, and hands the result
 * to the exponential. The work form reuses caller buffers; the pool forms borrow seven vectors for
 * one call.
 */
#include "magnus/var_coef_magnus_step.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "graph/var_coef_heat.hpp"
#include "magnus/taylor_exp.hpp"

namespace quorvane {

namespace {

// The DomainViolation message create returns for n_nodes == 0; the value it carries is 0.
constexpr const char* kNodesMessage = "n_nodes must be >= 1";
// The tau message passed to check_magnus_step by check_step.
constexpr const char* kTauMessage = "tau must be finite and >= 0";
// a = the weight (CoreError::refusal: NonFinite for NaN or inf, else Value).
constexpr const char* kWeightValueMessage = "a_at_t returned a weight {a}; every weight must be finite and > 0";

// Shared body of all four exponential entry points. The work length is checked first because the
// generator writes every scratch vector up to src's length, so shorter work vectors would be
// overrun.
template <class F>
void exp_apply(LaplacianView<F> l1, std::span<const F> s1, LaplacianView<F> l2, std::span<const F> s2, F tau, F sigma,
               std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work) {
  if (work.size() != src.size())
    panic("varcoef_magnus4_exp_apply: work vectors of " + std::to_string(work.size()) + " values, src " +
          std::to_string(src.size()));
  // Binds the samples, tau, sigma and five of the work vectors into a two-span operator. term and
  // previous go to taylor4_exp_apply itself, so the generator's scratch never aliases the Taylor
  // vectors.
  auto omega = [&](std::span<const F> v, std::span<F> out) {
    varcoef_magnus4_omega_apply<F>(l1, s1, l2, s2, v, out, tau, sigma, work.w1.span(), work.w2.span(),
                                   work.w3.span(), work.t1.span(), work.t2.span());
  };
  taylor4_exp_apply<F>(omega, src, dst, work.term.span(), work.previous.span());
}

}  // namespace

// Order matters: w1 = L_a1 v, w2 = L_a2 v, w3 = L_a2 w1. Then w1 is reused for L_a1 w2, which is
// only possible once the mean term no longer needs L_a1 v. t1 and t2 are the scratch of each
// scaled product.
template <class F>
void varcoef_magnus4_omega_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                 std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2,
                                 std::span<const F> v, std::span<F> out, F tau, F sigma, std::span<F> w1,
                                 std::span<F> w2, std::span<F> w3, std::span<F> t1, std::span<F> t2) {
  const std::size_t n = v.size();
  apply_scaled_laplacian<F>(l1, s1, v, w1, t1, t2);                      // L_a1 v
  apply_scaled_laplacian<F>(l2, s2, v, w2, t1, t2);                      // L_a2 v
  apply_scaled_laplacian<F>(l2, s2, std::span<const F>(w1), w3, t1, t2);  // L_a2 L_a1 v
  // The mean factor is scaled by tau once, so that each out[i] costs one multiply.
  const F mean = VarCoefMagnus4Constants<F>::mean_factor * tau;
  // out takes the mean term now, while w1 still holds L_a1 v; the next product overwrites w1.
  for (std::size_t i = 0; i < n; ++i) out[i] = (w1[i] + w2[i]) * mean;
  // w1 is free now, so it receives L_a1 L_a2 v. Doing this before the loop above would lose L_a1 v
  // from the mean term.
  apply_scaled_laplacian<F>(l1, s1, std::span<const F>(w2), w1, t1, t2);  // L_a1 L_a2 v
  // Multiplied as (sigma*commutator)*tau*tau. Example: tau = 0.1 and sigma = +1 give c ≈
  // 0.14433756729740646*0.01 ≈ 0.0014434; sigma = -1 only flips the sign of the commutator term.
  const F c = ((sigma * VarCoefMagnus4Constants<F>::commutator) * tau) * tau;
  // Adds c*(L_a2 L_a1 v - L_a1 L_a2 v) onto the mean term already in out.
  for (std::size_t i = 0; i < n; ++i) out[i] = (w3[i] - w1[i]) * c + out[i];
}

template <class F>
void varcoef_magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                               std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                               std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work) {
  // sigma = +1: the forward generator.
  exp_apply<F>(l1, s1, l2, s2, tau, F{1}, src, dst, work);
}

template <class F>
void varcoef_magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                       std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                                       std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work) {
  // sigma = -1: the commutator changes sign, which for symmetric samples is the transpose.
  exp_apply<F>(l1, s1, l2, s2, tau, F{-1}, src, dst, work);
}

template <class F>
void varcoef_magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                               std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                               std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) {
  // The work is taken at src's length, so the length check in exp_apply always passes here; the
  // vectors go back to the pool when work leaves scope.
  VarCoefMagnusWork<F> work(pool, src.size());
  exp_apply<F>(l1, s1, l2, s2, tau, F{1}, src, dst, work);
}

template <class F>
void varcoef_magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                       std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                                       std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) {
  VarCoefMagnusWork<F> work(pool, src.size());
  exp_apply<F>(l1, s1, l2, s2, tau, F{-1}, src, dst, work);
}

template <class F>
Status check_node_weights(std::span<const F> a1, std::span<const F> a2, std::uint64_t n) {
  // Passes a1's length when it is wrong and a2's otherwise, so the first wrong length is the one
  // reported. Example: n = 3 with lengths 3 and 2 reports 2; with lengths 4 and 2 it reports 4.
  QV_TRY(check_sample_weights(a1.size() != n ? a1.size() : a2.size(), n));
  // Entries are checked only after both lengths pass, a1 before a2, and the first bad entry ends
  // the check.
  for (const std::span<const F> a : {a1, a2})
    for (const F v : a)
      if (!(v > F{0}) || !std::isfinite(v))
        return Err(CoreError::refusal(std::isfinite(v) ? Refused::Value : Refused::NonFinite, kWeightValueMessage,
                                      static_cast<double>(v)));
  return ok_status();
}

// Called only on coefficients that check_node_weights passed, so every input is finite and > 0.
template <class F>
void sqrt_in_place(std::vector<F>& v) {
  for (F& x : v) x = std::sqrt(x);
}

// Checks run in the contract's order: rho_bar_max, then a_sup_max, then n_nodes. The !(x > 0) form
// also refuses NaN.
template <class F>
Result<VarCoefMagnusGraphHeatChernoff<F>> VarCoefMagnusGraphHeatChernoff<F>::create(
    std::uint64_t n_nodes, LaplacianProvider<F> lap_at_t, NodeWeightProvider<F> a_at_t, F rho_bar_max, F a_sup_max,
    bool convergence_check) {
  if (!(rho_bar_max > F{0}) || !std::isfinite(rho_bar_max))
    return Err(CoreError::domain_violation("rho_bar_max", static_cast<double>(rho_bar_max)));
  if (!(a_sup_max > F{0}) || !std::isfinite(a_sup_max))
    return Err(CoreError::domain_violation("a_sup_max", static_cast<double>(a_sup_max)));
  if (n_nodes == 0) return Err(CoreError::domain_violation(kNodesMessage, 0.0));
  // A null provider panics instead of returning an error, and only after the value checks have
  // passed.
  if (!lap_at_t || !a_at_t) panic("VarCoefMagnusGraphHeatChernoff: missing provider");
  VarCoefMagnusGraphHeatChernoff k;
  k.lap_at_t_ = std::move(lap_at_t);
  k.a_at_t_ = std::move(a_at_t);
  k.n_nodes_ = n_nodes;
  k.rho_bar_max_ = rho_bar_max;
  k.a_sup_max_ = a_sup_max;
  k.convergence_check_ = convergence_check;
  return k;
}

template <class F>
Status VarCoefMagnusGraphHeatChernoff<F>::check_step(F tau) const {
  // The radius bound is formed as (rho_bar_max*a_sup_max)*a_sup_max. Example: rho_bar_max 4 and
  // a_sup_max 2 give 16, so with the test on, a tau of at least pi/32 ≈ 0.098 is refused.
  return check_magnus_step<F>(tau, (rho_bar_max_ * a_sup_max_) * a_sup_max_, convergence_check_, kTauMessage);
}

template <class F>
Result<VarCoefMagnus4RawSamples<F>> VarCoefMagnusGraphHeatChernoff<F>::sample_raw(F t, F tau) const {
  // The two Gauss points, formed as written: c1*tau + t and t + c2*tau.
  const F t1 = VarCoefMagnus4Constants<F>::c1 * tau + t;
  const F t2 = t + VarCoefMagnus4Constants<F>::c2 * tau;
  VarCoefMagnus4RawSamples<F> r;
  // Each Laplacian's node count is checked right after it arrives, so a wrong first sample stops
  // the step before any further provider call. Coefficient lengths are left to sample().
  QV_ASSIGN_OR_RETURN(r.l1, lap_at_t_->at(t1));
  QV_TRY(check_sample_nodes(*r.l1, n_nodes_));
  QV_ASSIGN_OR_RETURN(r.l2, lap_at_t_->at(t2));
  QV_TRY(check_sample_nodes(*r.l2, n_nodes_));
  QV_ASSIGN_OR_RETURN(r.a1, a_at_t_->at(t1));
  QV_ASSIGN_OR_RETURN(r.a2, a_at_t_->at(t2));
  return r;
}

template <class F>
Result<VarCoefMagnus4Samples<F>> VarCoefMagnusGraphHeatChernoff<F>::sample(F t, F tau) const {
  QV_ASSIGN_OR_RETURN(VarCoefMagnus4RawSamples<F> r, sample_raw(t, tau));
  // Checked before the square roots, so no negative or NaN entry ever reaches std::sqrt.
  QV_TRY(check_node_weights<F>(r.a1, r.a2, n_nodes_));
  sqrt_in_place(r.a1);
  sqrt_in_place(r.a2);
  return Samples{std::move(r.l1), std::move(r.l2), std::move(r.a1), std::move(r.a2)};
}

// Explicit instantiations for double and float, matching the extern template declarations of the
// header.
#define QV_VARCOEF_MAGNUS4_INSTANTIATE(F)                                                                       \
  template void varcoef_magnus4_omega_apply<F>(LaplacianView<F>, std::span<const F>, LaplacianView<F>,          \
                                               std::span<const F>, std::span<const F>, std::span<F>, F, F,      \
                                               std::span<F>, std::span<F>, std::span<F>, std::span<F>,          \
                                               std::span<F>);                                                   \
  template void varcoef_magnus4_exp_apply<F>(LaplacianView<F>, std::span<const F>, LaplacianView<F>,            \
                                             std::span<const F>, F, std::span<const F>, std::span<F>,           \
                                             VarCoefMagnusWork<F>&);                                            \
  template void varcoef_magnus4_exp_apply_adjoint<F>(LaplacianView<F>, std::span<const F>, LaplacianView<F>,    \
                                                     std::span<const F>, F, std::span<const F>, std::span<F>,   \
                                                     VarCoefMagnusWork<F>&);                                    \
  template void varcoef_magnus4_exp_apply<F>(LaplacianView<F>, std::span<const F>, LaplacianView<F>,            \
                                             std::span<const F>, F, std::span<const F>, std::span<F>,           \
                                             ScratchPool<F>&);                                                  \
  template void varcoef_magnus4_exp_apply_adjoint<F>(LaplacianView<F>, std::span<const F>, LaplacianView<F>,    \
                                                     std::span<const F>, F, std::span<const F>, std::span<F>,   \
                                                     ScratchPool<F>&);                                          \
  template Status check_node_weights<F>(std::span<const F>, std::span<const F>, std::uint64_t);                \
  template void sqrt_in_place<F>(std::vector<F>&);                                                              \
  template class VarCoefMagnusGraphHeatChernoff<F>;

QV_VARCOEF_MAGNUS4_INSTANTIATE(double)
QV_VARCOEF_MAGNUS4_INSTANTIATE(float)

}  // namespace quorvane
