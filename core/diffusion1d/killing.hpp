// Unit heat flow with killing: hard killing outside a box region and soft
// killing at a constant rate.
//
//   KillingChernoff      one unit-diffusion step, then every node outside the
//                        half-open box [lo, hi) set to 0: u_t = u_xx with u = 0
//                        outside the box (absorbed paths are removed); order 1.
//   SoftKillingChernoff  e^{−τκ/2} · C(τ) · e^{−τκ/2} with C the unit-diffusion
//                        step: u_t = u_xx − κ u for a constant κ >= 0; order 2.
//
// Error contract:
//   BoxRegion::create: lo < hi (false for NaN), else DomainViolation
//     kBoxBounds (pattern form, a = lo, b = hi; NanInf when lo is not finite).
//   SoftKillingChernoff::create: κ finite and >= 0 (−0.0 passes), else
//     DomainViolation "kappa must be finite and >= 0" (value κ).
//   apply_into: the inner step's errors unchanged (a negative or non-finite τ
//     is the driver's "tau must be finite and >= 0"); dst is then garbage.
#pragma once

#include <cstddef>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The refusal of a killing region's bounds, named as Killing1D takes them.
inline constexpr const char* kBoxBounds = "lo = {a} and hi = {b}; lo must be < hi";

// The half-open interval [lo, hi).
struct BoxRegion {
  double lo = 0.0;
  double hi = 1.0;

  static Result<BoxRegion> create(double lo, double hi);
  // lo <= x < hi; false for a NaN x.
  bool contains(double x) const { return lo <= x && x < hi; }
};

struct KillingChernoff {
  DiffusionChernoff inner{};
  BoxRegion region{};

  static KillingChernoff unit(const Grid1D<double>& grid, const BoxRegion& region);

  // dst = unit-diffusion step of src, then dst[i] = 0 for every node
  // x_i = i·h + xmin of dst's grid outside the box.  One extra sweep; the
  // pool serves the diffusion step.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }
};

struct SoftKillingChernoff {
  DiffusionChernoff inner{};
  double kappa = 0.0;

  static Result<SoftKillingChernoff> create(const Grid1D<double>& grid, double kappa);

  // dst = e·C(τ)(e·src), e = exp(−(τ/2)·κ).  The scaled source is a buffer of
  // len(src) values taken from the pool and given back; the diffusion step
  // writes straight into dst, which is then scaled in place.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 2; }
};

}  // namespace quorvane
