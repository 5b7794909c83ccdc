/*
 * Builds the box region and two killing steps, each wrapping the unit-diffusion step.
 * KillingChernoff runs the inner step, then zeroes the nodes outside [lo, hi). SoftKillingChernoff
 * applies half of the decay factor before the inner step and half after, using one pool buffer for
 * the scaled source.
 */
#include "diffusion1d/killing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvane {

Result<BoxRegion> BoxRegion::create(double lo, double hi) {
  // The negated test also refuses equal bounds and a NaN in either bound; the kind depends only on
  // lo, so lo = 1, hi = NaN is refused as Value.
  if (!(lo < hi))
    return Err(CoreError::refusal(std::isfinite(lo) ? Refused::Value : Refused::NonFinite, kBoxBounds, lo, hi));
  return BoxRegion{lo, hi};
}

KillingChernoff KillingChernoff::unit(const Grid1D<double>& grid, const BoxRegion& region) {
  return {DiffusionChernoff::unit(grid), region};
}

Status KillingChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                   ScratchPool<double>& pool) const {
  QV_TRY(inner.apply_into(tau, src, dst, pool));
  const double xmin = dst.grid.xmin;
  const double h = dst.grid.spacing();
  for (std::size_t i = 0; i < dst.values.size(); ++i) {
    // With xmin = 0, h = 0.25 and box [0, 1), node i = 4 sits at x = 1.0 and is zeroed, since the
    // box is half-open.
    const double x = static_cast<double>(i) * h + xmin;
    if (!region.contains(x)) dst.values[i] = 0.0;
  }
  return ok_status();
}

Result<SoftKillingChernoff> SoftKillingChernoff::create(const Grid1D<double>& grid, double kappa) {
  if (!std::isfinite(kappa) || kappa < 0.0)
    return Err(CoreError::domain_violation("kappa must be finite and >= 0", kappa));
  return SoftKillingChernoff{DiffusionChernoff::unit(grid), kappa};
}

Status SoftKillingChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                       ScratchPool<double>& pool) const {
  // κ = 0 gives e = 1, so the step reduces to plain diffusion.
  const double e = std::exp(-(0.5 * tau) * kappa);
  GridFn1D<double> scaled{src.grid, pool.take(src.values.size())};
  for (std::size_t i = 0; i < src.values.size(); ++i) scaled.values[i] = src.values[i] * e;
  const Status s = inner.apply_into(tau, scaled, dst, pool);
  // The buffer goes back before the inner status is checked, so a failed step still returns it to
  // the pool.
  pool.give(std::move(scaled.values));
  QV_TRY(s);
  for (double& v : dst.values) v *= e;
  return ok_status();
}

}  // namespace quorvane
