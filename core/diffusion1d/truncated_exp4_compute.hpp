// Point computations of the fourth-order truncated-exponential step: the
// five-point divergence-form stencil L4 and the Taylor combination at a node.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "diffusion1d/truncated_exp.hpp"

namespace quorvane {

// dst = L4 src at every node, with
//   L4 u_i = [ 5/4 (a(x+dx/2)(u_{i+1}-u_i) - a(x-dx/2)(u_i-u_{i-1}))
//            - 1/12 (a(x+3dx/2)(u_{i+2}-u_{i+1}) - a(x-3dx/2)(u_{i-1}-u_{i-2})) ] / dx^2,
// which for a == 1 is (-u_{i+2} + 16u_{i+1} - 30u_i + 16u_{i-1} - u_{i-2}) / (12 dx^2).
// Neighbours outside [0, n) are src sampled at x_i + (j - i)*dx, so the grid's
// boundary policy decides the boundary treatment.  a is called four times per
// node, at x + 3dx/2, x + dx/2, x - dx/2, x - 3dx/2 in that order.
Status divergence_stencil4_into(PlainCoeff a, const GridFn1D<double>& src,
                                std::vector<double>& dst, double dx);

// sum_{k=0..4} tau^k/k! * arrays[k][i], read directly from the node values.
double taylor4_at(const std::vector<double>* const arrays[5], std::size_t i, double tau);

}  // namespace quorvane
