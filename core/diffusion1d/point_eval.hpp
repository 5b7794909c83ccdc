// Point evaluation of grid functions.
//
// sample_gridfn2d: bilinear value of a 2-D grid function at (cx, cy), clamped
// to the rectangle (no extrapolation).  Reads only the axes' bounds and node
// counts and the nx*ny values (x fastest); boundary policies and
// interpolation kinds are not consulted.  A NaN coordinate gives NaN.
// Precondition: values.size() == nx*ny, nx >= 2, ny >= 2.  Allocates nothing.
//
// eval_at: the value at the single point x[0] of the grid function reached
// from u0 by n_steps full-grid steps of size tau of `kernel` (each through
// the kernel's apply_into), sampled by the grid's own interpolation kind and
// boundary policy.  Bit-identical to evolving the whole grid and sampling the
// result.  Each step's grid and the value at x must be finite (the NanInf
// error of check_all_finite otherwise); an interrupt is polled between steps.
// Errors: DomainViolation "n_steps must be >= 1" (value 0),
// "x must be one point on the line" (value len(x)); the step's tau
// check and sampling errors pass through.  Two grid-sized buffers per call:
// u0 itself (taken by value, so a caller that moves it in pays no copy) and
// one destination.
#pragma once

#include <cstdint>
#include <span>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"

namespace quorvane {

Result<double> eval_at(const DiffusionChernoff& kernel, GridFn1D<double> u0, std::span<const double> x,
                       std::uint32_t n_steps, double tau);

}  // namespace quorvane

namespace quorvane::point_eval {

double sample_gridfn2d(const GridFn2D<double>& grid_fn, double cx, double cy);

}  // namespace quorvane::point_eval
