// The fixed quadrature rules of the hypoelliptic kernels, generated once on
// first use by the Golub-Welsch builders and shared read-only afterwards.
#pragma once

#include "foundation/gen_quadrature.hpp"

namespace quorvane {

// 32-point Gauss-Hermite rule for e^(-x^2) (nodes ascending, weights sum sqrt(pi)).
const GaussRule& gauss_hermite_32();
// 5-point Gauss-Hermite rule for e^(-x^2), the manifold steps' rule.
const GaussRule& gauss_hermite_5();
// 32-point Gauss-Legendre rule on [-1, 1] (nodes ascending, weights sum 2).
const GaussRule& gauss_legendre_32();

}  // namespace quorvane
