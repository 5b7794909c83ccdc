/*
 * Builds and steps the slot-shifting lift: create fixes δs from the horizon and slice count,
 * apply_into fills every slot from the slot before it through one inner step, and
 * evolve_first_slice runs only the chain of steps that carries slice 0 to the end.
 */
#include "drift1d/howland.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "diffusion1d/state1d.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {

HowlandState HowlandState::replicate(const GridFn1D<double>& u0, std::size_t n_t) {
  return HowlandState{std::vector<GridFn1D<double>>(n_t, u0), n_t};
}

Result<HowlandLift> HowlandLift::create(const Grid1D<double>& grid, double t_horizon, std::size_t n_t) {
  // With one slice, n_t − 1 below would be zero, so the spacing needs at least two.
  if (n_t < 2) return Err(CoreError::refusal(Refused::Value, kHowlandSlices, static_cast<double>(n_t)));
  if (!std::isfinite(t_horizon) || !(t_horizon > 0.0))
    return Err(CoreError::refusal(std::isfinite(t_horizon) ? Refused::Value : Refused::NonFinite, kHowlandHorizon,
                                  t_horizon));
  // Example: t_horizon 2 and n_t 5 give δs = 2 / 4 = 0.5.
  return HowlandLift{DiffusionChernoff::unit(grid), t_horizon, n_t, t_horizon / static_cast<double>(n_t - 1)};
}

Status HowlandLift::apply_into(double tau, const HowlandState& src, HowlandState& dst, ScratchPool<double>& pool) const {
  // 2^-52 relative: one unit in the last place of δs passes, two fail.
  if (std::fabs(tau - delta_s) > 2.220446049250313e-16 * delta_s)
    return Err(CoreError::domain_violation("tau must equal delta_s (the step matched to the time slices)",
                                           tau));
  if (src.n_t != n_t || dst.n_t != n_t || src.slices.size() != n_t || dst.slices.size() != n_t)
    return Err(CoreError::domain_violation("the source and destination do not have n_t time slices",
                                           static_cast<double>(src.n_t)));
  // Slot 0 has no predecessor, so it is zeroed first; it stays zeroed even when a later inner step
  // fails.
  std::fill(dst.slices[0].values.begin(), dst.slices[0].values.end(), 0.0);
  // Slice i feeds slot i + 1 in increasing i, so src's last slice is never read; every inner step
  // takes the stored δs rather than tau.
  for (std::size_t i = 0; i + 1 < n_t; ++i) QV_TRY(inner.apply_into(delta_s, src.slices[i], dst.slices[i + 1], pool));
  return ok_status();
}

Result<std::vector<double>> HowlandLift::evolve_first_slice(const Grid1D<double>& grid,
                                                            std::vector<double> first) const {
  return run_state_steps(inner, grid, std::move(first), delta_s, n_t - 1);
}

}  // namespace quorvane
