/*
 * Computes one fourth-order-stencil step, running the shared checks and the four powers of the
 * five-point stencil, then summing each node's Taylor polynomial directly from the vectors through
 * taylor4_at before returning them to the pool.
 */
#include "diffusion1d/truncated_exp4.hpp"

#include "diffusion1d/truncated_exp4_compute.hpp"

namespace quorvane {

Status TruncatedExp4thDiffusionChernoff::apply_into(double tau, const GridFn1D<double>& src,
                                                    GridFn1D<double>& dst,
                                                    ScratchPool<double>& pool) const {
  TaylorPowers powers;
  // Factors {8, 3} require 8·τ·bound < 3·dx², so dx = 0.1 allows τ·bound below 0.00375.
  QV_TRY(truncated_exp_powers(tau, a, a_norm_bound, {8.0, 3.0}, &divergence_stencil4_into, src, pool, powers));
  const std::size_t n = src.values.size();
  dst.values.resize(n);
  const std::vector<double>* const arrays[5] = {&src.values, &powers.b[0], &powers.b[1],
                                                &powers.b[2], &powers.b[3]};
  for (std::size_t i = 0; i < n; ++i) dst.values[i] = taylor4_at(arrays, i, tau);
  powers.give_back(pool);
  return ok_status();
}

}  // namespace quorvane
