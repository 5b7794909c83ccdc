// Heat flow on a two-dimensional Riemannian manifold given by one chart.
//
// One step of size τ replaces the value at every chart node by the 5 x 5
// Gauss-Hermite average (weight e^(-ξ²), tensor rule normalised by π) of the
// values at the points reached by geodesic steps of length 2√τ·ξ along the two
// chart directions, read from the chart grid by bilinear interpolation
// clamped at its edges.  The shifts have variance 2τ per direction, so the
// step approximates e^(τΔ).  With the curvature correction the average is
// multiplied by 1 + τR/12 (R the scalar curvature), so the steps approximate
// e^(τ(Δ + R/12)), the heat flow with the potential R/12: constants are then
// multiplied by 1 + τR/12 per step.
//
// Built-in manifolds:
//   torus       flat; the chart is one period in each direction (the period
//               is the chart extent), R = 0;
//   sphere      radius r, chart (θ, φ) = (colatitude, azimuth), R = 2/r²;
//   hyperbolic  the Poincaré disk of scale s, chart = Cartesian coordinates of
//               the unit disk, R = -2/s².  Chart nodes with 1 - (x² + y²) <=
//               1e-10 are not points of the disk: their values are kept.
// Every node is computed independently, so the rows are spread over the
// worker pool; the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "hypoelliptic/clamped_linear.hpp"

namespace quorvane {

enum class ManifoldKind { Torus, Sphere, Hyperbolic };

struct ManifoldBackend {
  ManifoldKind kind = ManifoldKind::Torus;
  double scale = 1.0;  // sphere radius or hyperbolic scale (> 0); unused on the torus
  bool curvature_correction = false;

  // 2 for the sphere and the disk with the correction, else 1.
  std::size_t order() const {
    return kind != ManifoldKind::Torus && curvature_correction ? 2 : 1;
  }
};

// Per-step tables of the torus: the interpolation cells of the wrapped
// shifted coordinates of every (node, rule point) pair, per axis.
struct ManifoldWork {
  std::vector<LinearCell> cells0;
  std::vector<LinearCell> cells1;
};

struct ManifoldChernoff {
  // dst = F(τ) src; dst takes src's grid and every value is overwritten.  τ
  // is finite and >= 0 (checked by the caller).  Cannot fail.
  static void apply_into(const ManifoldBackend& backend, const GridFn2D<double>& src, GridFn2D<double>& dst,
                         double tau, ManifoldWork& work);
};

// The chart range of a step: the 5 x 5 rule reaches 2√τ·ξ_max (ξ_max =
// 2.0202) along each chart direction, geodesics of up to 2√2·√τ·ξ_max in
// all.  A step is refused (CflViolated, step-limit form, naming a τ and the
// step count of this evolution that pass) when these samples leave the
// range the chart represents:
//   torus   a shift longer than one period of a chart axis (τ <= period²/16.33;
//           beyond, samples wrap around more than once: t = 1e20 in one step
//           spread cos(2πx) over 0.95 where the exact result is a constant);
//   sphere  a geodesic longer than half a great circle, 2√2·√τ·ξ_max > πr
//           (τ <= 0.3023 r²);
//   disk    a geodesic longer than the chart's hyperbolic width, measured
//           between the ends of each chart axis on the line through the
//           chart point nearest the origin, within 1 - |z|² > 1e-10 (for
//           [-0.9, 0.9]² and s = 1: width 5.889, τ <= 1.062); beyond, the
//           samples read the chart's edges.
// This also keeps every shift far inside the representable range of the
// chart (step_range.hpp).
bool within_manifold_chart(const ManifoldBackend& backend, const Grid2D<double>& grid, double tau);
// The largest τ that within_manifold_chart accepts.
double max_manifold_tau(const ManifoldBackend& backend, const Grid2D<double>& grid);
Status check_manifold_step(const ManifoldBackend& backend, const Grid2D<double>& grid, double tau,
                           std::size_t n_steps);

// n_steps steps of τ from a flat state (axis 0 fastest) on the chart grid:
// the values are checked by GridFn2D::create, then check_manifold_step, then the steps alternate two
// buffers; every step's output must be finite (the first non-finite value
// fails with "the result is not finite (overflow from finite input)"); interrupts are
// polled between steps.  The values are returned only on success.
Result<std::vector<double>> evolve_manifold(const ManifoldBackend& backend, const Grid2D<double>& grid,
                                            std::vector<double> values, std::size_t n_steps, double tau);

}  // namespace quorvane
