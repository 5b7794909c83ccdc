// How well a computed resolvent solves (λ − ∂²)u = g: the largest
// |λ·R_i − (R_{i+1} − 2R_i + R_{i−1})/h² − g_i| over the interior nodes
// i = 1 … n−2 of R = R(λ)g (three-point Laplacian; the end nodes enter only as
// neighbours).  A NaN r_i never replaces the running maximum, which starts
// at 0.
//
// Error contract: the errors of LaplaceChernoffResolvent::apply; fewer than 3
// values → DomainViolation "verify_residual: grid must have >= 3 nodes for
// central differences" (value the count).
#pragma once

#include "diffusion1d/laplace_resolvent.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// h is taken from `grid` (its xmin, xmax, n), g must lie on the resolvent's grid.
Result<double> verify_residual(const LaplaceChernoffResolvent& resolvent, const Grid1D<double>& grid, double lambda,
                               const GridFn1D<double>& g);

}  // namespace quorvane
