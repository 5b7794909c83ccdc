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
// For one step size τ the transform of the step-wise semigroup
// S_τ(t) = F(τ)^⌊t/τ⌋ is a geometric series, summed exactly:
//
//     R_τ(λ)g = ((1 − e^{−λτ})/λ)·Σ_k e^{−λkτ}F(τ)^k g
//             = ((1 − e^{−λτ})/λ)·(I − e^{−λτ}F(τ))^{-1}g
//             = (λ − c·G_τ)^{-1}g,   G_τ = (F(τ) − I)/τ,  c = λτ/(e^{λτ} − 1),
//
// one banded solve with the step's fixed stencil.  The last form is the one
// solved: G_τ's weights are polynomials in s = 2·sqrt(τ)/h taken without
// cancellation (step_generator_weights), so no 1 − e^{−λτ}·(≈1) is formed
// and any τ is as well conditioned as the limit.  So:
//   1. The trapezoid mean m of g (the k = 0 component, which F keeps
//      exactly) contributes m/λ exactly.
//   2. The rest is solved for through its node differences d = Dg: D maps
//      the stencil reflected evenly at the end nodes to the same stencil on
//      differences continued oddly about the end nodes, on which λ − c·G_τ is
//      symmetric positive definite with eigenvalues λ + c·(G_τ's decay
//      rates of k = 1 … n − 1), so the solve stays accurate however small λ
//      is (solving on the nodes, the constants would make it singular as
//      λ → 0).  The node
//      values are the running sums of the solution, shifted to trapezoid
//      mean zero.
//   3. Level ℓ = 0, 1, … takes τ_ℓ = τ_0/4^ℓ, τ_0·max(λ, ρ) = 1/(2048·
//      n_chernoff), i.e. s halves per level.  R_τ has an expansion in
//      s², s³, s⁴, … (G_τ's weights are polynomials in s; odd powers from the
//      septic interpolant's asymmetry), which Richardson extrapolation over
//      the levels removes term by term: T_{ℓ,k} = T_{ℓ,k−1} + (T_{ℓ,k−1} −
//      T_{ℓ−1,k−1})/(2^{k+1} − 1).  The change max|T_{ℓ,ℓ} − T_{ℓ,ℓ−1}|
//      relative to max|R| estimates the error of T_{ℓ,ℓ−1}, so it bounds the
//      error of T_{ℓ,ℓ}; the first T_{ℓ,ℓ} (ℓ >= 1) whose estimate is at
//      most the tolerance is returned, else after kResolventMaxLevels levels
//      the evaluation is refused.  The steps are small enough (s <= 0.018)
//      for the expansion to be in its asymptotic range on every mode the
//      grid carries: smooth data finish in 2 levels, data with content at
//      the grid scale in 3 or 4.
// Error contract:
//   create: n_chernoff = 0 → DomainViolation "LaplaceChernoffResolvent n must
//       be >= 1" (value 0); the grid is checked by whoever built it.
//   apply/apply_into: λ NaN, infinite or <= 0 → DomainViolation "lambda must
//       be finite and > 0 (real-λ contract; complex λ deferred v4.0)" with λ;
//       g (then out) of another length than the grid → the length form
//       "g has 7 values; the grid has n = 8 nodes"; an estimated relative error above
//       the tolerance, or a grid whose ρ is not finite → ConvergenceFailed
//       (estimate_exceeds, "Resolvent1D.eval", with the estimate, the
//       tolerance and the levels run); a result that is not finite (m/λ
//       overflowing) → "the result is not finite (overflow from finite
//       input)"; the band solver's errors pass through.  A working set beyond the machine's
//       memory is refused (MemoryRequestRefused) before it is allocated.
//       Interrupts are polled between levels and between the solver's rows.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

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

// How far the unit step's stencil reaches (nodes) while every sample lies in
// a cell next to its node, and the largest s = 2·sqrt(τ)/h for which it does
// (the widest sample pair sits at ±sqrt(3)·s nodes).
inline constexpr std::size_t kStepGeneratorReach = 5;
inline constexpr double kStepGeneratorMaxS = 0.57735026918962573;  // 1/sqrt(3)

// The generator G_τ = (F(τ) − I)/τ of the unit Chernoff step, s = 2·sqrt(τ)/h
// in [0, kStepGeneratorMaxS):
//   (G_τ u)_i = (4/h²)·Σ_{m=1..5} c_m·((u_{i+m} − u_i) + (u_{i−m} − u_i)),
// returned as c_1 … c_5, each a polynomial in s (c(0) = (270, −27, 2, 0, 0)/720,
// the 7-point second difference).  The step's own symmetric weights are
// Ŵ_m = s²·c_m.
std::array<double, kStepGeneratorReach> step_generator_weights(double s);

// The degree-7 polynomials of septic_basis (fixed_stencil.hpp), coefficients
// of t⁰ … t⁷ per basis function, which step_generator_weights is built on.
const std::array<std::array<long double, 8>, 8>& septic_basis_coefficients();

class LaplaceChernoffResolvent {
 public:
  static Result<LaplaceChernoffResolvent> create(const Grid1D<double>& grid, std::size_t n_chernoff);

  // R(λ)g as a new grid function on g's grid (n values on the resolvent's
  // grid); apply_into with a pool of its own.
  Result<GridFn1D<double>> apply(const GridFn1D<double>& g, double lambda) const;

  // out (n values) = R(λ)g, accepted once the estimated relative error is at
  // most `tolerance`.  Work buffers come from pool, taken once per call: a
  // band of 11(n − 1) values, two vectors of n values and one of n per level
  // run (a pool that served a call serves the next without allocating).
  // Cost per level: one band solve of bandwidth 5 (about 80 flops per node)
  // and a few passes over the nodes, about 40 ns per node on one core; a
  // refusal runs all kResolventMaxLevels levels.
  Status apply_into(std::span<const double> g, double lambda, std::span<double> out, ScratchPool<double>& pool,
                    double tolerance = kResolventTolerance) const;

  // out = R_τ(λ)g, the exact transform of the step-wise semigroup of step τ
  // (0 < τ and 2·sqrt(3τ) < h, else DomainViolation "LaplaceChernoffResolvent:
  // tau must be > 0 with every sample in a neighbouring cell (2*sqrt(3*tau) <
  // h)" with τ).  Other errors as apply_into's (no estimate).
  Status step_transform_into(std::span<const double> g, double lambda, double tau, std::span<double> out,
                             ScratchPool<double>& pool) const;

  const Grid1D<double>& grid() const { return grid_; }
  std::size_t n_chernoff() const { return n_chernoff_; }

 private:
  LaplaceChernoffResolvent(const Grid1D<double>& grid, std::size_t n_chernoff)
      : grid_(grid), n_chernoff_(n_chernoff) {}

  Grid1D<double> grid_;
  std::size_t n_chernoff_;
};

}  // namespace quorvane
