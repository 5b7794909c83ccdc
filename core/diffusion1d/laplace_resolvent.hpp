// Resolvent of the 1-D heat generator by Laplace transform of its semigroup:
//
//     R(λ)g = ∫₀^∞ e^{−λt} S(t)g dt   (λ > 0),
//
// evaluated by the stored 32-point Gauss-Laguerre rule for the weight e^{−x}
// with t_k = x_k/λ and weights w_k/λ.  Each S(t_k)g is n_chernoff steps of
// size t_k/n_chernoff of the unit-diffusion Chernoff function (reflecting
// ends, septic Hermite sampling), always started again from g.
//
// Error contract:
//   create: n_chernoff = 0 → DomainViolation "LaplaceChernoffResolvent n must
//       be >= 1" (value 0); the grid is checked by whoever built it.
//   apply: λ NaN, infinite or <= 0 → DomainViolation "lambda must be finite
//       and > 0 (real-λ contract; complex λ deferred v4.0)" with λ; errors of
//       the inner steps (a step size that overflows: "tau must be finite and
//       >= 0: inf"; a non-finite step result) pass through unchanged and the
//       partial sum is dropped.
#pragma once

#include <cstddef>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr const char* kResolventLambdaMessage =
    "lambda must be finite and > 0 (real-λ contract; complex λ deferred v4.0)";

// Ok for a finite λ > 0, else the λ error above.
Status check_resolvent_lambda(double lambda);

class LaplaceChernoffResolvent {
 public:
  static Result<LaplaceChernoffResolvent> create(const Grid1D<double>& grid, std::size_t n_chernoff);

  // R(λ)g as a new grid function on g's grid.  g lies on the resolvent's grid
  // (n values).  Two work states and the accumulator of n values are
  // allocated once per call; 32·n_chernoff kernel steps over all nodes.
  Result<GridFn1D<double>> apply(const GridFn1D<double>& g, double lambda) const;

  const Grid1D<double>& grid() const { return kernel_.grid; }
  std::size_t n_chernoff() const { return n_chernoff_; }

 private:
  LaplaceChernoffResolvent(const Grid1D<double>& grid, std::size_t n_chernoff)
      : kernel_(DiffusionChernoff::unit(grid)), n_chernoff_(n_chernoff) {}

  DiffusionChernoff kernel_;
  std::size_t n_chernoff_;
};

}  // namespace quorvane
