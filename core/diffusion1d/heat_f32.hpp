// Single-precision unit-diffusion steps for a 1-D state held in double.
//
// evolve_unit_heat_f32 rounds the grid bounds, the values and tau = t/n_steps
// to float and applies n_steps times, serially on the calling thread, the
// five-node unit-diffusion rule
//   out_i = corr + ((7/12 f(x_i) + 3/16 (f(x_i + r) + f(x_i - r))) + 1/48 (f(x_i + q) + f(x_i - q)))
// with r = 2 sqrt(tau), q = 2 sqrt(3 tau), sampling by the septic Hermite
// rule under the state's own boundary policy, and corr the variable-
// coefficient correction with zero coefficients (0 unless a difference is
// not finite).  The result is widened back to double.
//
// Errors (DomainViolation): the grid's, from single_precision_grid below;
// "all values must be finite (no NaN/Inf)" (a value beyond the float range),
// "tau must be finite and >= 0" (tau overflowing float); sampling errors pass
// through.  A step whose output is not all finite fails with the NanInf error
// of a result (check_all_finite); an interrupt is polled between steps.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The grid of the single-precision steps: the bounds rounded to float, the
// state's policy, n nodes.  Refused (DomainViolation, kind GridMismatch), so
// that a state built for these steps can check its grid when it is built:
//   a bound beyond the float range   kF32BoundsOutOfRange (the bound)
//   bounds equal once rounded        kF32BoundsCoincide (xmin)
//   nodes coinciding in float        Grid1D<float>'s text naming single
//                                    precision, with h
inline constexpr const char* kF32BoundsOutOfRange =
    "xmin and xmax must lie within the single-precision range (dtype \"f32\")";
inline constexpr const char* kF32BoundsCoincide =
    "xmin and xmax coincide in single precision (dtype \"f32\" needs xmin < xmax once rounded to float)";
Result<Grid1D<float>> single_precision_grid(const Grid1D<double>& grid);

Result<std::vector<double>> evolve_unit_heat_f32(const Grid1D<double>& grid, std::span<const double> values,
                                                 double t, std::size_t n_steps);

}  // namespace quorvane
