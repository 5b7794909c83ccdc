#include "magnus/var_coef_magnus_step.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "graph/var_coef_heat.hpp"
#include "magnus/taylor4.hpp"

namespace quorvane {

namespace {

constexpr const char* kWeightLengthMessage = "VarCoefMagnusGraphHeatChernoff: a_at_t(t).len() != n_nodes";
constexpr const char* kWeightValueMessage =
    "VarCoefMagnusGraphHeatChernoff: a_at_t(t) must be strictly positive and finite";

template <class F>
void exp_apply(LaplacianView<F> l1, std::span<const F> s1, LaplacianView<F> l2, std::span<const F> s2, F tau, F sigma,
               std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work) {
  if (work.size() != src.size())
    panic("varcoef_magnus4_exp_apply: work vectors of " + std::to_string(work.size()) + " values, src " +
          std::to_string(src.size()));
  auto omega = [&](std::span<const F> v, std::span<F> out) {
    varcoef_magnus4_omega_apply<F>(l1, s1, l2, s2, v, out, tau, sigma, work.w1.span(), work.w2.span(),
                                   work.w3.span(), work.t1.span(), work.t2.span());
  };
  taylor4_exp_apply<F>(omega, src, dst, work.term.span(), work.previous.span());
}

}  // namespace

template <class F>
void varcoef_magnus4_omega_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                 std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2,
                                 std::span<const F> v, std::span<F> out, F tau, F sigma, std::span<F> w1,
                                 std::span<F> w2, std::span<F> w3, std::span<F> t1, std::span<F> t2) {
  const std::size_t n = v.size();
  apply_scaled_laplacian<F>(l1, s1, v, w1, t1, t2);                      // L_a1 v
  apply_scaled_laplacian<F>(l2, s2, v, w2, t1, t2);                      // L_a2 v
  apply_scaled_laplacian<F>(l2, s2, std::span<const F>(w1), w3, t1, t2);  // L_a2 L_a1 v
  const F mean = VarCoefMagnus4Constants<F>::mean_factor * tau;
  for (std::size_t i = 0; i < n; ++i) out[i] = (w1[i] + w2[i]) * mean;
  apply_scaled_laplacian<F>(l1, s1, std::span<const F>(w2), w1, t1, t2);  // L_a1 L_a2 v
  const F c = ((sigma * VarCoefMagnus4Constants<F>::commutator) * tau) * tau;
  for (std::size_t i = 0; i < n; ++i) out[i] = (w3[i] - w1[i]) * c + out[i];
}

template <class F>
void varcoef_magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                               std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                               std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work) {
  exp_apply<F>(l1, s1, l2, s2, tau, F{1}, src, dst, work);
}

template <class F>
void varcoef_magnus4_exp_apply_adjoint(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                                       std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                                       std::span<const F> src, std::span<F> dst, VarCoefMagnusWork<F>& work) {
  exp_apply<F>(l1, s1, l2, s2, tau, F{-1}, src, dst, work);
}

template <class F>
void varcoef_magnus4_exp_apply(std::type_identity_t<LaplacianView<F>> l1, std::span<const F> s1,
                               std::type_identity_t<LaplacianView<F>> l2, std::span<const F> s2, F tau,
                               std::span<const F> src, std::span<F> dst, ScratchPool<F>& pool) {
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
  if (a1.size() != n || a2.size() != n)
    return Err(CoreError::domain_violation(kWeightLengthMessage,
                                           static_cast<double>(std::max(a1.size(), a2.size()))));
  for (const std::span<const F> a : {a1, a2})
    for (const F v : a)
      if (!(v > F{0}) || !std::isfinite(v))
        return Err(CoreError::domain_violation(kWeightValueMessage, static_cast<double>(v)));
  return ok_status();
}

template <class F>
void sqrt_in_place(std::vector<F>& v) {
  for (F& x : v) x = std::sqrt(x);
}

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
  template void sqrt_in_place<F>(std::vector<F>&);

QV_VARCOEF_MAGNUS4_INSTANTIATE(double)
QV_VARCOEF_MAGNUS4_INSTANTIATE(float)

}  // namespace quorvane
