/*
 * Builds and applies an obstacle-constrained step on a 1-D grid. The step is a linear step
 * followed by projecting dst onto the obstacle in place. The linear step is plain constant
 * diffusion when drift and reaction are both zero, else a Strang pairing of that diffusion with a
 * constant drift-reaction transport. Two helpers work from the inactive set, the nodes whose value
 * lies strictly above the obstacle. One takes the second difference wherever a node and both its
 * neighbours are inactive. The other zeroes the adjoint input on active nodes before applying the
 * linear step's transpose.
 */
#include "drift1d/obstacle.hpp"

#include <cmath>

#include "drift1d/adjoint.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

// The constant-coefficient diffusion a on the grid, bound a.
DiffusionChernoff constant_diffusion(const Grid1D<double>& grid, double a) {
  DiffusionChernoff d;
  d.coeffs = CoeffSource::constant(a);
  d.grid = grid;
  d.a_norm_bound = a;
  return d;
}

// g at node i of an obstacle.
double floor_at(const Obstacle1D& g, std::size_t i) {
  // Each obstacle alternative answers at(i) itself; the visit only dispatches on the variant.
  return std::visit([i](const auto& o) { return o.at(i); }, g);
}

// An obstacle array of another length than n: the error of `what`, else ok.
Status check_floor_length(const Obstacle1D& g, std::size_t n, const char* what) {
  // Only an array obstacle carries a length, so every other alternative passes this check for any
  // n.
  if (const ArrayObstacle* a = std::get_if<ArrayObstacle>(&g); a != nullptr && a->values.size() != n)
    return Err(CoreError::domain_violation(what, static_cast<double>(a->values.size())));
  return ok_status();
}

}  // namespace

ObstacleChernoff ObstacleChernoff::create(const Grid1D<double>& grid, double a, double b, double c,
                                          Obstacle1D obstacle) {
  DiffusionChernoff diffusion = constant_diffusion(grid, a);
  // −0.0 == 0.0, so signed zeros select the plain diffusion step.
  if (b == 0.0 && c == 0.0) return ObstacleChernoff(std::move(diffusion), std::move(obstacle));
  DriftReactionChernoff transport = DriftReactionChernoff::constant(grid, b, c);
  // The diffusion half steps hold the reflecting condition the interpolant's
  // mirrored ghosts match (drift_reaction.hpp).
  transport.feet = FootSampling::GridInterpolant;
  return ObstacleChernoff(ObstacleStrangStep{std::move(diffusion), std::move(transport)}, std::move(obstacle));
}

ObstacleChernoff ObstacleChernoff::unit_diffusion(const Grid1D<double>& grid, Obstacle1D obstacle) {
  return ObstacleChernoff(DiffusionChernoff::unit(grid), std::move(obstacle));
}

Status ObstacleChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool) const {
  // A failed linear step returns here, before any projection; otherwise the projection works on
  // dst's values in place.
  QV_TRY(std::visit([&](const auto& step) { return step.apply_into(tau, src, dst, pool); }, linear_));
  return std::visit([&](const auto& g) { return g.project_in_place(dst.values); }, obstacle_);
}

Result<std::size_t> ObstacleChernoff::apply_inactive_gamma_into(const GridFn1D<double>& v, std::span<double> gamma,
                                                                std::span<bool> defined) const {
  const std::size_t n = v.values.size();
  // Below three nodes, no node has two neighbours, so no second difference exists.
  if (n < 3)
    return Err(CoreError::domain_violation("there are fewer than 3 nodes (no interior stencil)",
                                           static_cast<double>(n)));
  constexpr const char* kLength = "v does not hold one value per node";
  if (gamma.size() != n) return Err(CoreError::domain_violation(kLength, static_cast<double>(gamma.size())));
  if (defined.size() != n) return Err(CoreError::domain_violation(kLength, static_cast<double>(defined.size())));
  QV_TRY(check_floor_length(obstacle_, n, kLength));
  const double h = v.grid.spacing();
  const double h2 = h * h;
  const std::span<const double> u(v.values);
  // Each of the three passes ticks the poll at every node.
  WorkPoll poll;
  // defined holds the inactive mask first, then is narrowed in place: node
  // i − 1's own flag is kept in `left` before it is overwritten.
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison is strict: a node lying exactly on the obstacle counts as active.
    defined[i] = u[i] > floor_at(obstacle_, i);
    QV_TRY(poll.tick());
  }
  bool left = defined[0];
  defined[0] = false;
  std::size_t count = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const bool here = defined[i];
    // Example, mask 1 1 1 1 0 over five nodes: nodes 1 and 2 stay true, node 3 fails on its right
    // neighbour, and count is 2.
    defined[i] = left && here && defined[i + 1];
    left = here;
    count += defined[i] ? 1 : 0;
    QV_TRY(poll.tick());
  }
  // Both ends end up false, which keeps the third pass from reading u[−1] or u[n].
  defined[n - 1] = false;
  for (std::size_t i = 0; i < n; ++i) {
    // ((u[i+1] − u[i]) − u[i]) + u[i−1] is the central second difference; e.g. u = 0, 1, 4 with h
    // = 1 gives 2. Nodes without a defined value get 0.
    gamma[i] = defined[i] ? (((u[i + 1] - u[i]) - u[i]) + u[i - 1]) / h2 : 0.0;
    QV_TRY(poll.tick());
  }
  return count;
}

Status ObstacleChernoff::apply_active_set_adjoint_into(const GridFn1D<double>& w_fwd, const GridFn1D<double>& lam,
                                                       GridFn1D<double>& lam_next, double tau,
                                                       ScratchPool<double>& pool) const {
  const std::size_t n = lam.values.size();
  if (w_fwd.values.size() != n || lam_next.values.size() != n)
    return Err(CoreError::domain_violation("w_fwd and lam differ in length",
                                           static_cast<double>(n)));
  QV_TRY(check_floor_length(obstacle_, n, "the obstacle does not hold one value per node"));
  // The scratch buffer comes from the pool and goes back below whether or not the adjoint
  // succeeds, because the status is held in s first.
  GridFn1D<double> masked{lam.grid, pool.take(n)};
  // lam passes through only where the forward value lies strictly above the obstacle; active nodes
  // contribute 0.
  for (std::size_t i = 0; i < n; ++i) masked.values[i] = w_fwd.values[i] > floor_at(obstacle_, i) ? lam.values[i] : 0.0;
  const Status s = std::visit(
      [&](const auto& step) -> Status {
        // A linear step without a transpose apply leaves lam_next untouched and reports the
        // unsupported operation.
        if constexpr (AdjointApply<std::decay_t<decltype(step)>>) {
          return step.apply_adjoint_into(masked, lam_next, tau);
        } else {
          return Err(CoreError::unsupported_operation(kNoTransposeApply));
        }
      },
      linear_);
  pool.give(std::move(masked.values));
  return s;
}

}  // namespace quorvane
