// The two-dimensional obstacle step by projective splitting: one step is
//   u <- max(S(tau)u, level)   at every node,
// S(tau) the unit-diffusion shift step (anisotropic_shift_nd.hpp, A = I,
// b = 0, c = 0: a Chernoff step of u_t = u_xx + u_yy) and the constant
// obstacle g = level (ConstantObstacle, shared with the 1-D obstacle).
//
// Error contract of ObstacleChernoffND::create: fewer than 25 nodes ->
// kTooFewNodes2D (anisotropic_shift_nd.hpp: "the grid has 4 x 6 = 24 nodes;
// the step needs at least 25"); a non-finite level -> "level must be
// finite".  apply_into: the tau check of the inner step.  A NaN value stays
// NaN through the projection (the comparison is false).
#pragma once

#include <span>

#include "drift1d/obstacle_floor.hpp"
#include "foundation/grid_nd.hpp"
#include "foundation/result.hpp"
#include "multid/anisotropic_shift_nd.hpp"

namespace quorvane {

struct ObstacleChernoffND {
  AnisotropicShiftChernoffND<2> inner;
  ConstantObstacle obstacle;

  static Result<ObstacleChernoffND> create(const GridND<2>& grid, double level) {
    QV_ASSIGN_OR_RETURN(AnisotropicShiftChernoffND<2> inner, AnisotropicShiftChernoffND<2>::unit(grid));
    QV_ASSIGN_OR_RETURN(const ConstantObstacle obstacle, ConstantObstacle::create(level));
    return ObstacleChernoffND{std::move(inner), obstacle};
  }

  // dst = max(S(tau) src, level); dst holds one value per node of src.
  Status apply_into(double tau, const GridFnND<double, 2>& src, std::span<double> dst, ShiftStepWork& work) const {
    QV_TRY(inner.apply_into(tau, src, dst, work));
    return obstacle.project_in_place(dst.first(src.values.size()));
  }
  Status apply_into(double tau, const GridFnND<double, 2>& src, std::span<double> dst) const {
    ShiftStepWork work;
    return apply_into(tau, src, dst, work);
  }

  std::size_t order() const { return 1; }
};

}  // namespace quorvane
