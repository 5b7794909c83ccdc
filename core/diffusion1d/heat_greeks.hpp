// Sensitivities of the heat evolution u_t = θ·u_xx with respect to θ.
//
// heat_greeks runs n_chernoff diffusion steps of length τ = t/n_chernoff
// (a ≡ θ, septic Hermite sampling with the grid's boundary policy) in
// hyper-dual arithmetic, seeded with Θ = θ + ε1 + ε2: the value part is the
// evolved state, the ε2 part ∂u/∂θ and the ε1ε2 part ∂²u/∂θ², all exact
// derivatives of the discrete scheme.  The initial values do not depend on θ.
//
// Checks, first failure wins (each a DomainViolation):
//   len(values) != grid.n         the length form "values has 7 values; the grid has
//                                 n = 8 nodes" (CoreError::length_mismatch)
//   a value not finite            "all values must be finite (no NaN/Inf)"
//   θ = 0 with t > 0              "scale_theta must be > 0 for delta and gamma when t > 0"
//                                 (sqrt(θτ) has no derivative at θ = 0)
//   t not finite or negative      "tau must be finite and >= 0"
//   θ negative or not finite      the ellipticity error, value the first node
//   a result entry not finite     "the result is not finite (overflow from finite input)"
//                                 (value, then delta, then gamma, in index order)
// t = 0 (θ >= 0): every step is the identity for every θ, so value is a copy
// of the input and delta = gamma = 0 exactly.  Serial; two hyper-dual
// buffers alternate over the steps; polls for interrupts between steps.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

struct HeatGreeks {
  std::vector<double> value;
  std::vector<double> delta;
  std::vector<double> gamma;
};

inline constexpr const char* kGreeksThetaZero = "scale_theta must be > 0 for delta and gamma when t > 0";

// The inputs of a sensitivity evolver, first failure wins (DomainViolation):
// every u0 value finite ("u0 contains NaN or Inf"), θ finite ("scale_theta
// must be finite"), n_chernoff >= 1 ("n_chernoff must be >= 1", value 0), the
// checks of Grid1D::create, then len(u0) = n ("values.len() must equal
// grid.n", value the length).
Status check_greeks_inputs(std::span<const double> u0, double theta, std::size_t n_chernoff, double xmin,
                           double xmax, std::size_t n);

Result<HeatGreeks> heat_greeks(const Grid1D<double>& grid, double theta, std::span<const double> values, double t,
                               std::size_t n_chernoff);

}  // namespace quorvane
