/*
 * Implements boundary conditions for unit heat stepping by swapping the boundary policy. Each
 * kernel's apply_into forwards to apply_with_image_policy with its own policy: reflect, Robin with
 * its α and β, or odd reflection. That function steps a pooled copy of the state through the
 * wrapped DiffusionChernoff. The region and Robin constructors only validate their numbers, and
 * the region never enters a step.
 */
#include "diffusion1d/image_heat.hpp"

#include <algorithm>
#include <cmath>
#include <utility>


namespace quorvane {

Result<HalfSpaceRegion> HalfSpaceRegion::create(double origin, double normal) {
  // origin is checked before normal, so when both are non-finite the origin's value is reported.
  for (double c : {origin, normal})
    if (!std::isfinite(c)) return Err(CoreError::domain_violation("origin must be finite", c));
  return HalfSpaceRegion{origin, normal};
}

Result<HalfSpaceRobin> HalfSpaceRobin::create(const HalfSpaceRegion& region, double alpha, double beta) {
  // Both finite first, then their signs (a well-posed Robin condition).
  if (!std::isfinite(alpha)) return Err(CoreError::refusal(Refused::NonFinite, kRobinAlpha, alpha));
  if (!std::isfinite(beta)) return Err(CoreError::refusal(Refused::NonFinite, kRobinBeta, beta));
  // NaN is already excluded above, so this tests only the sign: α = 0 is accepted, while β = 0 is
  // refused by the next test.
  if (!(alpha >= 0.0)) return Err(CoreError::refusal(Refused::Value, kRobinAlpha, alpha));
  if (!(beta > 0.0)) return Err(CoreError::refusal(Refused::Value, kRobinBeta, beta));
  return HalfSpaceRobin{region, alpha, beta};
}

Status apply_with_image_policy(const DiffusionChernoff& inner, const BoundaryPolicy<double>& policy, double tau,
                               const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) {
  // src is const and its grid's policy cannot be changed, so the step runs on a copy held in a
  // buffer of src's length taken from the pool.
  GridFn1D<double> image{src.grid, pool.take(src.values.size())};
  image.grid.boundary = policy;
  std::copy(src.values.begin(), src.values.end(), image.values.begin());
  const Status s = inner.apply_into(tau, image, dst, pool);
  // The buffer goes back to the pool whether or not the step failed, because the status was saved
  // first.
  pool.give(std::move(image.values));
  return s;
}

ReflectedHeatChernoff ReflectedHeatChernoff::unit(const Grid1D<double>& grid, const HalfSpaceRegion& region) {
  return {DiffusionChernoff::unit(grid), region};
}

Status ReflectedHeatChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                         ScratchPool<double>& pool) const {
  return apply_with_image_policy(inner, BoundaryPolicy<double>::reflect(), tau, src, dst, pool);
}

RobinHeatChernoff RobinHeatChernoff::unit(const Grid1D<double>& grid, const HalfSpaceRobin& robin) {
  return {DiffusionChernoff::unit(grid), robin};
}

Status RobinHeatChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                     ScratchPool<double>& pool) const {
  return apply_with_image_policy(inner, BoundaryPolicy<double>::robin(robin.alpha, robin.beta), tau, src, dst, pool);
}

DirichletHeat2ndChernoff DirichletHeat2ndChernoff::unit(const Grid1D<double>& grid, const HalfSpaceRegion& region) {
  return {DiffusionChernoff::unit(grid), region};
}

Status DirichletHeat2ndChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                            ScratchPool<double>& pool) const {
  return apply_with_image_policy(inner, BoundaryPolicy<double>::odd_reflect(), tau, src, dst, pool);
}

}  // namespace quorvane
