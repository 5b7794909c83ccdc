// The 1-D obstacle problem (a parabolic variational inequality): evolve u
// under L = a·∂² + b·∂ + c·u with constant coefficients while keeping u >= g.
//
// One step is a Chernoff step of the linear part followed by the projection
// onto the obstacle, u <- max(F(τ)u, g) node by node; the projection caps the
// order at 1 whatever the linear step's order.  The linear step is chosen once:
//   b = 0 and c = 0 (−0.0 counts as 0): DiffusionChernoff with the constant a;
//   otherwise: the Strang split D(τ/2) R(τ) D(τ/2) of that diffusion and the
//   drift-reaction kernel with constant b and c.
//
// Error contract:
//   apply_into: the linear step's errors (a bad τ among them) and the
//     projection's (ArrayObstacle length check), unchanged.
//   apply_inactive_gamma_into: fewer than 3 values, DomainViolation
//     "there are fewer than 3 nodes (no interior stencil)" (value n);
//     outputs or an obstacle array of another length than v,
//     "v does not hold one value per node" (value the offending length);
//     interrupted_error() when a poll of its passes over the nodes reports an
//     interrupt (gamma and defined then partly written).
//   apply_active_set_adjoint_into: w_fwd, lam and lam_next of different
//     lengths, "apply_active_set_adjoint_into: w_fwd/lam/lam_next length
//     mismatch" (value len(lam)); an obstacle array of another length,
//     "the obstacle does not hold one value per node"; then the
//     transpose of the linear step, which neither linear step offers:
//     UnsupportedOperation (kNoTransposeApply).
#pragma once

#include <cstddef>
#include <span>
#include <variant>

#include "diffusion1d/diffusion.hpp"
#include "diffusion1d/drift_reaction.hpp"
#include "drift1d/obstacle_floor.hpp"
#include "drift1d/strang.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

using ObstacleStrangStep = StrangSplit<DiffusionChernoff, DriftReactionChernoff>;
using ObstacleLinearStep = std::variant<DiffusionChernoff, ObstacleStrangStep>;

class ObstacleChernoff {
 public:
  // The step of a·∂² + b·∂ + c on copies of `grid`; a > 0, b and c finite
  // (the caller checks them).
  static ObstacleChernoff create(const Grid1D<double>& grid, double a, double b, double c, Obstacle1D obstacle);
  // Unit diffusion (built-in a = 1) with the obstacle.
  static ObstacleChernoff unit_diffusion(const Grid1D<double>& grid, Obstacle1D obstacle);

  // dst = max(F(τ) src, g): the linear step, then the projection of dst in
  // place on the calling thread (after the step's workers have joined).
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  std::size_t order() const { return 1; }

  // Γ = v'' by the central second difference at every node whose three-point
  // stencil lies strictly above the obstacle (v_j > g_j for j = i−1, i, i+1);
  // gamma_i = 0 and defined_i = false elsewhere, at both ends included.
  // gamma and defined have one entry per value of v.  Returns the number of
  // defined nodes.
  Result<std::size_t> apply_inactive_gamma_into(const GridFn1D<double>& v, std::span<double> gamma,
                                                std::span<bool> defined) const;

  // The adjoint of one obstacle step for a backward sweep: the costate lam
  // masked to the inactive set of the forward state (m_i = lam_i where
  // w_fwd_i > g_i, else 0), then the transpose of the linear step over τ
  // applied to m into lam_next.  The masked costate takes a buffer from pool.
  Status apply_active_set_adjoint_into(const GridFn1D<double>& w_fwd, const GridFn1D<double>& lam,
                                       GridFn1D<double>& lam_next, double tau, ScratchPool<double>& pool) const;

  const ObstacleLinearStep& linear() const { return linear_; }
  const Obstacle1D& obstacle() const { return obstacle_; }

 private:
  ObstacleChernoff(ObstacleLinearStep linear, Obstacle1D obstacle)
      : linear_(std::move(linear)), obstacle_(std::move(obstacle)) {}

  ObstacleLinearStep linear_;
  Obstacle1D obstacle_;
};

}  // namespace quorvane
