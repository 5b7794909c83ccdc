// The sub-Laplacian X1² + X2² of the Engel group on ℝ⁴, X1 = ∂0 and
// X2 = ∂1 + x0 ∂2 + (x0²/2) ∂3, by the palindromic three-stage step
//   F(τ) = exp(τ/4·X1²) ∘ exp(τ/2·X2²) ∘ exp(τ/4·X1²)
// in the half-time convention: a stage "exp(s·X²)" averages over shifts of
// variance s along the flow of X, which is exp((s/2)·X²), so a step
// approximates exp((τ/4)·(X1² + X2²)).  Each stage is a 32-point
// Gauss-Hermite average (weight e^(-ξ²)/√π) of shifted samples:
//   X1 stage with parameter s: u(x0 - ξ·√(2s), x1, x2, x3);
//   X2 stage with parameter s, h = ξ·√(2s): u at the time -h flow of X2,
//     (x0, x1 - h, x2 - x0·h, x3 - (x0²/2)·h).
// Both flows are exact translations (x0 is constant along X2), so on
// polynomial data each stage is the exact Gaussian average along its field;
// what remains is the splitting error and the interpolation below.  Samples
// are read by linear interpolation clamped at the chart edges (along axis 0
// for X1, quadrilinear over 16 corners for X2): data of degree > 1 in a
// coordinate that a stage shifts pick up an interpolation error of order
// h² per step, so over a time t the error grows like (t/τ)·h².
//
// The state is a GridFnND<double, 4>: four identical axes, axis 0 fastest.
// Every node is computed independently, so the nodes are spread over the
// worker pool; the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/grid_nd.hpp"
#include "foundation/result.hpp"
#include "hypoelliptic/clamped_linear.hpp"
#include "hypoelliptic/vector_fields.hpp"

namespace quorvane {

// Work buffers of one evolve: the two intermediate states and the per-axis
// interpolation cells of the shifted coordinates that do not depend on the
// other axes.  Sized by the first step, reused afterwards.
struct EngelWork {
  std::vector<double> buf1;
  std::vector<double> buf2;
  std::vector<LinearCell> cells;  // n*32: X1 cells of (i0, m), or X2 axis-1 cells of (i1, m)
};

struct EngelHypoelliptic {
  // out = exp(s·X1²) src on the grid (values of length grid.len()).  s <= 0
  // (or NaN) copies.
  static void x1_substep(const GridND<4>& grid, std::span<const double> src, std::span<double> out, double s,
                         EngelWork& work);
  // out = exp(s·X2²) src.  s <= 0 (or NaN) copies.
  static void x2_substep(const GridND<4>& grid, std::span<const double> src, std::span<double> out, double s,
                         EngelWork& work);

  // dst = F(τ) src; dst takes src's grid and its values are overwritten.  τ
  // must be finite and >= 0 ("tau must be finite and non-negative").  The
  // fields describe the operator; the step does not evaluate them.
  static Status apply_into(const CarnotFields& fields, double tau, const GridFnND<double, 4>& src,
                           GridFnND<double, 4>& dst, EngelWork& work);

  static constexpr std::size_t order() { return 2; }
};

// n_steps steps of τ from a flat state on the grid (axis 0 fastest), the
// work buffers made once; every step's output must be finite (the first
// non-finite value fails with "the result is not finite (overflow from finite input)");
// interrupts are polled between steps.  The values are returned only on
// success.
Result<std::vector<double>> evolve_engel(const GridND<4>& grid, std::vector<double> values, std::size_t n_steps,
                                         double tau);

}  // namespace quorvane
