#include "truncated_exp4.hpp"

#include "truncated_exp4_compute.hpp"

namespace quorvane {

Status TruncatedExp4thDiffusionChernoff::apply_into(double tau, const GridFn1D<double>& src,
                                                    GridFn1D<double>& dst,
                                                    ScratchPool<double>& pool) const {
  const double dx = src.grid.spacing();
  QV_TRY(truncated_exp_checks(tau, a_norm_bound, dx, 8.0, 3.0));
  QV_TRY(truncated_exp_source_check(src));
  const std::size_t n = src.values.size();
  TaylorPowers powers;
  powers.take(pool, n);
  const Status status = taylor_power_passes(&divergence_stencil4_into, a, src, powers, dx);
  if (status.ok()) {
    dst.values.resize(n);
    const std::vector<double>* const arrays[5] = {&src.values, &powers.b[0], &powers.b[1],
                                                  &powers.b[2], &powers.b[3]};
    for (std::size_t i = 0; i < n; ++i) dst.values[i] = taylor4_at(arrays, i, tau);
  }
  powers.give_back(pool);
  return status;
}

}  // namespace quorvane
