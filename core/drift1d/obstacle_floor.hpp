// Obstacles g of an obstacle problem u >= g, and the projection
// u_i := max(u_i, g_i) onto them.
//
//   ConstantObstacle {level}: g_i = level at every node (any dimension, any
//     layout of the values).
//   ArrayObstacle {values}:   g_i = values[i], one per node.
//
// Construction refuses non-finite data (DomainViolation, value the first bad
// entry): "level must be finite", "obstacle_array contains NaN or Inf".  The projection is one
// in-place pass with no allocation; its comparison is ordered, so a NaN value
// is left as it is.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/core_error.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

struct ConstantObstacle {
  double level = 0.0;

  static Result<ConstantObstacle> create(double level) {
    if (!std::isfinite(level)) return Err(CoreError::domain_violation("level must be finite", level));
    return ConstantObstacle{level};
  }

  double at(std::size_t) const { return level; }

  // u_i := level wherever level > u_i.  Cannot fail.
  Status project_in_place(std::span<double> u) const {
    for (double& v : u)
      if (level > v) v = level;
    return ok_status();
  }
};

struct ArrayObstacle {
  std::vector<double> values;

  static Result<ArrayObstacle> create(std::vector<double> values) {
    // Polled for an interrupt: an obstacle of millions of nodes is checked
    // in a set-up call.
    WorkPoll poll;
    QV_ASSIGN_OR_RETURN(const std::size_t i, first_non_finite_polled(std::span<const double>(values), poll));
    if (i < values.size())
      return Err(CoreError::domain_violation("obstacle_array contains NaN or Inf", values[i]));
    return ArrayObstacle{std::move(values)};
  }

  double at(std::size_t i) const { return values[i]; }

  // u_i := g_i wherever g_i > u_i; u must have one value per obstacle entry,
  // else DomainViolation "ArrayObstacle::project_in_place: obstacle length !=
  // grid n" (value the obstacle's length) with u untouched.
  Status project_in_place(std::span<double> u) const {
    if (u.size() != values.size())
      return Err(CoreError::domain_violation("the obstacle does not hold one value per grid node",
                                             static_cast<double>(values.size())));
    for (std::size_t i = 0; i < u.size(); ++i)
      if (values[i] > u[i]) u[i] = values[i];
    return ok_status();
  }
};

using Obstacle1D = std::variant<ConstantObstacle, ArrayObstacle>;

}  // namespace quorvane
