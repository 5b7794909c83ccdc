// Reverse-mode gradient of a least-squares misfit of the heat evolution with a
// constant diffusivity θ:
//
//   J(θ) = Σ_i ((F_θ(τ))^N u0 − target)_i²,
//
// F_θ(τ) the serial second-order diffusion step with a ≡ θ on a grid with
// cubic Hermite sampling and reflecting ends.  The gradient is
//
//   dJ/dθ = Σ_{k=N..1} ⟨λ_k, ∂F/∂θ u_{k−1}⟩,  λ_N = 2(u_N − target),
//   λ_{k−1} = Fᵀλ_k,
//
// with ∂F/∂θ u from one step in dual numbers (the exact derivative of the
// discrete step) and Fᵀ applied through the sparse rows of F (cubic Hermite
// with reflection is not symmetric near the ends, so F itself would not do).
//
// Memory: a checkpoint every c = ⌈√N⌉ steps is kept in the forward pass; the
// backward sweep recomputes each segment between two checkpoints once from its
// checkpoint and walks its states backwards, so at most ⌊(N − 1)/c⌋ + 1
// checkpoints and c segment states are alive and fewer than N recomputation
// steps run.  The steps are the same as those of rebuilding every state from
// its checkpoint, so the result does not depend on the schedule.  A working
// set that cannot be addressed is refused with std::bad_alloc before any
// allocation.  Serial, on the calling thread; polls for interrupts between
// steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/diffusion_serial.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The region of every grid cell and the number of regions.
struct RegionMap {
  std::vector<std::uint64_t> regions;
  std::uint64_t region_count = 0;

  // k contiguous blocks of ⌊n/k⌋ cells (the last also takes the remainder);
  // UnsupportedOperation "the region count k must be in 1 .. n_grid" unless
  // 1 <= k <= n.
  static Result<RegionMap> contiguous(std::size_t n, std::size_t k);
};

// Fᵀ for one step of the serial diffusion rule with a constant coefficient a
// (a' = a'' = 0, so the τ² correction vanishes): for every node i the five
// samples' interpolation weights, scaled by the rule weights, with their
// nodes (boundary folding included).
class TransposedDiffusionStep {
 public:
  // The rows on `grid` (its interpolation kind and boundary policy) for step
  // length τ.  a not finite or negative: the ellipticity error (value the
  // first node); a sampling error is passed on.
  static Result<TransposedDiffusionStep> build(const Grid1D<double>& grid, double a, double tau);

  // out = Fᵀλ (len(λ) = len(out) = n).
  void apply(std::span<const double> lambda, std::span<double> out) const;

 private:
  std::vector<std::size_t> start_;  // n + 1 row offsets
  std::vector<std::size_t> node_;
  std::vector<double> weight_;
};

// The refusal of a theta whose length is not the region count (a = its
// length, b = the region count; CoreError::refusal, OutOfDomain), named by
// the Python argument that carries it.
inline constexpr const char* kRegionCountMismatch =
    "theta_vec has {a|value|values}; the problem has {b|region|regions}, one value each";

// The whole input of one evaluation.
struct ReverseHeatProblem {
  DiffusionChernoff step;              // a ≡ θ, a' ≡ a'' ≡ 0; cubic Hermite, Reflect
  DiffusionChernoffDual dual_step;     // a ≡ (θ, 1), a' ≡ a'' ≡ (0, 0)
  RegionMap region_map;                // one region
  std::uint64_t checkpoint_interval = 1;
  std::uint64_t n_steps = 1;
  GridFn1D<double> u0;
  GridFn1D<double> target;

  // The grid checks of Grid1D::create (xmin, xmax, xmin < xmax, n >= 4), then
  // GridFn1D::create of u0 and target (lengths, finiteness).  θ and N are
  // not checked here.
  static Result<ReverseHeatProblem> build(double theta, double xmin, double xmax, std::size_t n_grid,
                                          std::uint64_t n_steps, std::vector<double> u0, std::vector<double> target);
};

struct ReverseHeatResult {
  double value = 0.0;
  std::vector<double> gradient;
  std::uint64_t recompute_steps = 0;  // forward steps rerun by the backward sweep
};

// (J, dJ/dθ) for the problem; theta holds one entry per region and is not
// read otherwise (the evaluation point is the problem's θ).  len(theta) other
// than the region count fails with UnsupportedOperation kRegionCountMismatch
// before any step; only one region is supported.  A non-finite J or gradient
// fails with "the result is not finite (overflow from finite input)".
Result<ReverseHeatResult> value_and_grad(const ReverseHeatProblem& problem, double tau, std::span<const double> theta);

}  // namespace quorvane
