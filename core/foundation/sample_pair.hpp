// The convex pair of diffusion samples of a node: the two samples at ±d of
// a shift step's diffusion taken so that together they are a convex
// combination of node values with the diffusion's second moment.
//
// The shift step's diffusion samples are otherwise the grid's interpolant
// (sample.hpp, or the septic rows of septic_rows.hpp), which is not convex:
// beside a transport sample that is convex by choice (convex_shape,
// transport_shape.hpp) its pair makes the node's row non-convex again, and
// the step grows.  Those nodes take this pair instead.  Header-only, double
// type only; allocates and locks nothing; fails only with the position check
// of step_range.hpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"
#include "foundation/fd_stencils.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// One of the two diffusion samples of node i at displacement d (the sample
// at local coordinate r_i + d, r_i = i·h), taken so that the pair at +d and
// −d sums to a convex combination of node values (the policy's values beyond
// the ends) whose second moment is d², the diffusion's, as the grid's
// interpolant has.  With t = |d|/h:
//   t <= 1: the quadratic through nodes i − 1, i, i + 1; the pair sums to
//     (2 − 2t²)·v_i + t²·(v_{i−1} + v_{i+1});
//   t = m + θ > 1 (m >= 1, 0 <= θ < 1): α·v_i + (1 − α)·((1 − θ)·v_{i±m} +
//     θ·v_{i±(m+1)}), α = θ(1 − θ)/(m² + θ(2m + 1)), the two-node rule in the
//     sample's cell with the part α of its weight moved to the node so that
//     the second moment is d² (the two-node rule alone adds θ(1 − θ)·h², a
//     spread that per unit time grows like h²/τ as τ → 0).
// Continuous in d, exact for cubics as a pair, an O(a·τ·h²) error per step.
// At d = 0 the value is v_i.  Under Zero beyond an end the value is 0; under
// Linear the policy's line (not convex).  Behind the position check of
// step_range.hpp.
// The nodes and weights of one sample of the pair at displacement d from
// node c (c = i) on a grid of spacing h, as above: within a cell (|d| <= h)
// the weights wm, w0, wp of nodes c − 1, c, c + 1; beyond it α on node c
// and (1 − α)·(1 − θ), (1 − α)·θ on `near` and `far`.
struct PairStencil {
  bool within;
  double wm, w0, wp;
  double alpha, theta;
  std::int64_t near, far;
};
inline PairStencil pair_stencil(std::int64_t c, double d, double h) {
  PairStencil p{};
  const double t = d / h;
  p.within = std::fabs(t) <= 1.0;
  if (p.within) {
    p.wm = 0.5 * t * (t - 1.0);
    p.w0 = 1.0 - t * t;
    p.wp = 0.5 * t * (t + 1.0);
    return p;
  }
  const double u = std::fabs(t);
  const double fm = std::floor(u);
  p.theta = u - fm;
  p.alpha = (p.theta * (1.0 - p.theta)) / (fm * fm + p.theta * (2.0 * fm + 1.0));
  const std::int64_t m = to_index_saturating(fm);
  const std::int64_t dir = t > 0.0 ? 1 : -1;
  p.near = offset_index(c, dir * m);
  p.far = offset_index(p.near, dir);
  return p;
}

inline Result<double> diffusion_pair_sample_local(const GridFn1D<double>& f, std::size_t i, double d) {
  const Grid1D<double>& g = f.grid;
  const double h = g.spacing();
  QV_TRY(check_sample_local(g, h * static_cast<double>(i) + d));
  const double* v = f.values.data();
  const auto at = [&](std::int64_t j) { return node_value(g.boundary, v, g.n, j, h); };
  const auto c = static_cast<std::int64_t>(i);
  const PairStencil p = pair_stencil(c, d, h);
  if (p.within) return (p.w0 * at(c) + p.wm * at(c - 1)) + p.wp * at(c + 1);
  return p.alpha * at(c) + (1.0 - p.alpha) * ((1.0 - p.theta) * at(p.near) + p.theta * at(p.far));
}

}  // namespace quorvane
