// Boundary conditions for the unit heat equation by the method of images.
//
// Each kernel wraps a unit-diffusion DiffusionChernoff and steps a copy of the
// state whose boundary policy produces the image beyond both ends of the grid:
//   ReflectedHeatChernoff    Reflect      Neumann (zero flux), order 2
//   RobinHeatChernoff        Robin(α, β)  α·u − β·u_x = 0,     order 1
//   DirichletHeat2ndChernoff OddReflect   absorbing u = 0,     order 2
// The region's origin is carried for callers; the mirror is always the grid's
// end, so the origin does not enter a step.
//
// Error contract: the constructors of the regions fail with DomainViolation
// (messages below); apply_into returns the driver's and the point rule's
// errors unchanged (bad τ, sampling errors), the destination is then garbage.
#pragma once

#include <cstddef>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusals of a Robin condition's coefficients, named as Robin1D takes
// them (CoreError::refusal, a = the value).
inline constexpr const char* kRobinAlpha = "alpha = {a}; it must be finite and >= 0";
inline constexpr const char* kRobinBeta = "beta = {a}; it must be finite and > 0";

struct HalfSpaceRegion {
  double origin = 0.0;  // the point on the boundary
  double normal = 1.0;

  // Both coordinates finite, else "HalfSpaceRegion: coordinates must be
  // finite" with the first non-finite one (origin first).
  static Result<HalfSpaceRegion> create(double origin, double normal = 1.0);
};

struct HalfSpaceRobin {
  HalfSpaceRegion region{};
  double alpha = 0.0;  // >= 0
  double beta = 1.0;   // > 0

  // α, β finite (kRobinAlpha, kRobinBeta, NanInf), then α >= 0 and β > 0
  // (the same texts, OutOfDomain); the pattern form with the value.
  static Result<HalfSpaceRobin> create(const HalfSpaceRegion& region, double alpha, double beta);
};

struct ReflectedHeatChernoff {
  DiffusionChernoff inner{};
  HalfSpaceRegion region{};

  static ReflectedHeatChernoff unit(const Grid1D<double>& grid, const HalfSpaceRegion& region);
  // dst = F(τ) src.  The state copy with the replaced policy is taken from the
  // pool and given back, so repeated steps reuse one buffer.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 2; }
};

struct RobinHeatChernoff {
  DiffusionChernoff inner{};
  HalfSpaceRobin robin{};

  static RobinHeatChernoff unit(const Grid1D<double>& grid, const HalfSpaceRobin& robin);
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }
};

struct DirichletHeat2ndChernoff {
  DiffusionChernoff inner{};
  HalfSpaceRegion region{};

  static DirichletHeat2ndChernoff unit(const Grid1D<double>& grid, const HalfSpaceRegion& region);
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 2; }
};

// One step of `inner` on a copy of src whose boundary policy is `policy`.
Status apply_with_image_policy(const DiffusionChernoff& inner, const BoundaryPolicy<double>& policy, double tau,
                               const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool);

}  // namespace quorvane
