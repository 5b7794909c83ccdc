// Resolvent of the 1-D heat generator by Laplace transform of its semigroup:
//
//     R(λ)g = ∫₀^∞ e^{−λt} S(t)g dt   (λ > 0),
//
// S the semigroup of the unit-diffusion Chernoff function F(τ) (reflecting
// ends, septic Hermite sampling).  F(τ) = I + τL + O(τ²), L the central
// 7-point second difference of the septic sampler reflected at the end
// nodes, so the products of F converge to e^{tL} and R(λ)g to
// (λ − L)^{-1}g.  F and L are diagonal on the cosines cos(kπ(x − xmin)/
// (xmax − xmin)) at the nodes, k = 0 … n−1, L's decay rates running from
// μ_1 (π²/(xmax − xmin)² up to O(h⁶)) to ρ = 1088/(180h²) (the alternating
// mode).
//
// A mode decaying at rate μ contributes e^{−(λ+μ)t}, and a rule scaled by λ
// alone misses every mode with μ ≫ λ.  So:
//   1. The trapezoid mean m of g (the k = 0 component, which F keeps exactly)
//      contributes m/λ; the rest r = g − m decays at rates in [μ_1, ρ].
//   2. Its integral is the trapezoid rule in ln t with step δ on the nodes
//      t_j = t_0 e^{jδ}, t_0 = 10⁻³/(λ + ρ), up to t_max = 36/(λ + μ_1)
//      (the rule converges like e^{−π²/δ} whatever the spread of the rates);
//      the nodes below t_0 are summed in closed form with S(t)r taken
//      linear in t between r and S(t_0)r.
//   3. S(t_j)r is marched from node to node by n_chernoff steps of F per
//      interval (one step of t_0 to the first node).
//   4. Levels δ = 0.5, 0.25, …: each has twice the nodes and half the steps'
//      size of the one before.  From the third level on, the last three are
//      combined by Richardson extrapolation, (8R_ℓ − 6R_{ℓ−1} + R_{ℓ−2})/3,
//      which removes the terms of first and second order in the step size
//      (smooth data converge at order 2; content near the grid scale at
//      order 1, the sampler's τ² term differing from L²/2 there).  The
//      change of the extrapolation from one level to the next, relative to
//      max|R|, is the error estimate (about the error of the level before,
//      so a bound on the current one).  The first extrapolation whose
//      estimate is at most kResolventTolerance is returned; at most
//      kResolventMaxLevels levels, and none beyond the first whose estimate,
//      shrinking as it has from the level before, cannot reach the
//      tolerance by the last.
// Error contract:
//   create: n_chernoff = 0 → DomainViolation "LaplaceChernoffResolvent n must
//       be >= 1" (value 0); the grid is checked by whoever built it.
//   apply: λ NaN, infinite or <= 0 → DomainViolation "lambda must be finite
//       and > 0 (real-λ contract; complex λ deferred v4.0)" with λ; an
//       estimated relative error above the tolerance → ConvergenceFailed
//       (estimate_exceeds, "Resolvent1D.eval", with the estimate, the
//       tolerance and the levels run); a result that is not finite (m/λ
//       overflowing) → "the result is not finite (overflow from finite input)"; errors of
//       the inner steps pass through unchanged.  Interrupts are polled
//       between steps.
#pragma once

#include <cstddef>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr const char* kResolventLambdaMessage =
    "lambda must be finite and > 0 (real-λ contract; complex λ deferred v4.0)";

// The relative error the evaluation guarantees by its own estimate.
inline constexpr double kResolventTolerance = 1e-6;
inline constexpr std::size_t kResolventMaxLevels = 8;

// Ok for a finite λ > 0, else the λ error above.
Status check_resolvent_lambda(double lambda);

// The decay rates of the Chernoff generator on an n-node grid of spacing h:
// the smallest nonzero one (k = 1) and the largest (k = n − 1).
struct ResolventRates {
  double slowest;
  double fastest;
};
ResolventRates resolvent_rates(const Grid1D<double>& grid);

class LaplaceChernoffResolvent {
 public:
  static Result<LaplaceChernoffResolvent> create(const Grid1D<double>& grid, std::size_t n_chernoff);

  // R(λ)g as a new grid function on g's grid (n values on the resolvent's
  // grid).  Work: a few vectors of n values per call; level ℓ costs
  // 1 + n_chernoff·⌈2^ℓ·ln(36·10³·(λ + ρ)/(λ + μ_1))/0.5⌉ kernel steps
  // (4 levels at least, 2^8 − 1 times level 0 at most).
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
