// Richardson rung over the fourth-order diffusion step (unit heat equation).
//
// One step from u with step τ runs the inner step S three times, y1 = S(τ)u,
// h = S(τ/2)u, y2 = S(τ/2)h, and combines dst = (W·y2 − y1)/D elementwise with
// W = 2^p, D = W − 1, so a source every inner step leaves unchanged is left
// unchanged.  The three work buffers come from the caller's pool and go back
// to it emptied, so an evolution allocates them once.
//
// Error contract: a bad τ fails first with DomainViolation
// "tau must be finite and >= 0" and touches nothing; an inner failure ends the
// step with that error unchanged, the destination untouched and the step's own
// buffers released (not given back).
#pragma once

#include <cmath>
#include <cstddef>

#include "diffusion1d/diffusion4.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The rung step over an inner Chernoff function (its apply_into(σ, src, dst, pool)).
template <class Inner>
Status richardson_step(const Inner& inner, double weight, double divisor, const Grid1D<double>& grid, double tau,
                       const GridFn1D<double>& u, GridFn1D<double>& dst, ScratchPool<double>& pool) {
  QV_TRY(check_step_tau(tau));
  const std::size_t n = u.values.size();
  GridFn1D<double> y1{grid, pool.take(n)};
  GridFn1D<double> h{grid, pool.take(n)};
  GridFn1D<double> y2{grid, pool.take(n)};
  const double half = tau * 0.5;
  QV_TRY(inner.apply_into(tau, u, y1, pool));
  QV_TRY(inner.apply_into(half, u, h, pool));
  QV_TRY(inner.apply_into(half, h, y2, pool));
  dst.values.resize(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) dst.values[i] = (weight * y2.values[i] - y1.values[i]) / divisor;
  for (GridFn1D<double>* b : {&y1, &h, &y2}) {
    b->values.clear();
    pool.give(std::move(b->values));
  }
  return ok_status();
}

// Stability of the rungs.  On a periodic grid with spacing h the base step
// is a symmetric circulant operator, so it multiplies the mode cos(θj) by its
// symbol g(r, θ), the cosine series of the step's response to a unit impulse,
// where r = 2·sqrt(a·τ)/h.  A rung with weight W multiplies it by
// (W·g_in(r/√2, θ)² − g_in(r, θ))/(W − 1), g_in the symbol of its inner step.
// Every rung keeps |symbol| <= 1 over θ ∈ (0, π] for all r up to a bound and
// amplifies the sawtooth mode θ = π beyond it, by up to 1.17 per step for
// zeta-4 (so a long run diverges while each step looks harmless).  The bounds
// below are those onsets, found by bisection in r on the symbols evaluated
// from the kernels' impulse responses, rounded down in the fourth digit; the
// zeta ladder suite recomputes the symbols from the real rungs and checks
// that the bound is admissible and that a step 0.5% beyond it amplifies.
// The zeta-8 rung's base samples through a global Chebyshev interpolant, so
// its step is not a circulant, and its bounds were measured on the step
// matrices themselves (diffusion8_zeta8.hpp).
//
// The rungs themselves do not check the bound (a single step beyond it is
// accurate; only repeated steps diverge); an evolution loop calls
// check_step_ratio before its first step.

// CflViolated (step-ratio form, named `step`) unless 2·sqrt(a_norm_bound·τ)/h
// <= max_ratio, h the grid spacing.
Status check_zeta_step_ratio(const char* step, double max_ratio, double tau, const Grid1D<double>& grid,
                             double a_norm_bound);
// CflViolated (step-ratio form with a lower bound, named `step`) unless
// 2·sqrt(a_norm_bound·τ)/h >= min_ratio.
Status check_zeta_step_ratio_at_least(const char* step, double min_ratio, double tau, const Grid1D<double>& grid,
                                      double a_norm_bound);

struct Diffusion4thZeta4Chernoff {
  Diffusion4thChernoff base{};
  Grid1D<double> grid{};

  // Unit diffusion on grid; chebyshev switches the base to Chebyshev sampling
  // with 64 intervals.
  static Diffusion4thZeta4Chernoff unit(const Grid1D<double>& grid, bool chebyshev = false);

  // 3 base steps; 3 pool buffers out at once.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 4; }

  static constexpr double kMaxStepRatio = 2.675;
  Status check_step_ratio(double tau) const {
    return check_zeta_step_ratio("zeta-4 rung", kMaxStepRatio, tau, grid, base.a_norm_bound);
  }
};

}  // namespace quorvane
