/*
 * Applies the degree-4 Taylor step of exp(tau L) with the fourth-order divergence stencil: the
 * shared checks, four stencil passes into pooled vectors, then one Taylor sum per node.
 */
#include "truncated_exp4.hpp"

#include "truncated_exp4_compute.hpp"

namespace quorvane {

Status TruncatedExp4thDiffusionChernoff::apply_into(double tau, const GridFn1D<double>& src,
                                                    GridFn1D<double>& dst,
                                                    ScratchPool<double>& pool) const {
  // The factors 8 and 3 make the CFL test 8*tau*a_norm_bound < 3*dx^2.
  QV_TRY(truncated_exp_checks(tau, a_norm_bound, src, 8.0, 3.0));
  TaylorPowers powers;
  QV_TRY(taylor_power_passes(&divergence_stencil4_into, a, src, pool, powers));
  const std::size_t n = src.values.size();
  dst.values.resize(n);
  const std::vector<double>* const arrays[5] = {&src.values, &powers.b[0], &powers.b[1],
                                                &powers.b[2], &powers.b[3]};
  for (std::size_t i = 0; i < n; ++i) dst.values[i] = taylor4_at(arrays, i, tau);
  powers.give_back(pool);
  return ok_status();
}

}  // namespace quorvane
