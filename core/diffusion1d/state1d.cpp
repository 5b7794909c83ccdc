/*
 * Validates inputs and assembles 1-D states. check_state_inputs scans u0, then runs the grid
 * checks. state_grid then fixes septic Hermite sampling on an unchecked grid. Each builder routes
 * through build_state, and they differ only in the kernel maker they pass, which runs after the
 * grid checks and before u0's length check.
 */
#include "diffusion1d/state1d.hpp"

#include <cmath>

#include "foundation/interrupt.hpp"

namespace quorvane {

Status check_state_inputs(std::span<const double> u0, double xmin, double xmax, std::size_t n) {
  // One poll for the whole scan, so it ticks once per value and polls once per stride.
  WorkPoll poll;
  for (double v : u0) {
    // u0 is scanned before the grid checks, so a bad entry is reported even when the grid is also
    // invalid; the error value is the first bad entry.
    if (!std::isfinite(v)) return Err(CoreError::domain_violation("u0 contains NaN or Inf", v));
    QV_TRY(poll.tick());
  }
  // Grid1D::create holds the four grid checks in this order.
  QV_TRY(Grid1D<double>::create(xmin, xmax, n));
  return ok_status();
}

Result<GridFn1D<double>> polled_grid_fn(const char* name, const Grid1D<double>& grid, std::vector<double> values) {
  WorkPoll poll;
  // A fresh poll that GridFn1D::create ticks once per value.
  return GridFn1D<double>::create(name, grid, std::move(values), poll);
}

Grid1D<double> state_grid(double xmin, double xmax, std::size_t n, const BoundaryPolicy<double>& policy) {
  // Built directly, with no checks of its own; it relies on check_state_inputs having passed.
  return Grid1D<double>{xmin, xmax, n, policy, InterpKind::septic_hermite()};
}

Result<State1D<DiffusionChernoff>> build_diffusion_state(std::size_t n, std::size_t steps, std::vector<double> u0,
                                                         const BoundaryPolicy<double>& policy, double xmin,
                                                         double xmax) {
  return build_unit_state<DiffusionChernoff>(n, steps, std::move(u0), policy, xmin, xmax);
}

Result<State1D<Diffusion4thChernoff>> build_diffusion4th_state(std::size_t n, std::size_t steps,
                                                               std::vector<double> u0,
                                                               const BoundaryPolicy<double>& policy, double xmin,
                                                               double xmax) {
  return build_unit_state<Diffusion4thChernoff>(n, steps, std::move(u0), policy, xmin, xmax);
}

Result<State1D<DriftReactionChernoff>> build_drift_reaction_state(std::size_t n, std::size_t steps,
                                                                  std::vector<double> u0,
                                                                  const BoundaryPolicy<double>& policy,
                                                                  double xmin, double xmax, double b, double c) {
  return build_state(n, steps, std::move(u0), policy, xmin, xmax,
                     [&](const Grid1D<double>& g) -> Result<DriftReactionChernoff> {
                       // Checking b and c inside the maker places their refusal after the grid
                       // checks and before the length check of u0.
                       QV_TRY(check_finite_drift_reaction(b, c));
                       return DriftReactionChernoff::constant(g, b, c);
                     });
}

Result<State1D<DiffusionChernoff>> build_varcoef_diffusion_state(std::size_t n, std::vector<double> u0,
                                                                 const BoundaryPolicy<double>& policy,
                                                                 double xmin, double xmax, double a_norm_bound,
                                                                 SharedCoeff a, SharedCoeff a_prime,
                                                                 SharedCoeff a_double_prime) {
  // This builder takes no step count: it always uses kDefaultStateSteps.
  return build_state(n, kDefaultStateSteps, std::move(u0), policy, xmin, xmax, [&](const Grid1D<double>& g) {
    DiffusionChernoff k;
    // The closures are moved into the kernel only when the maker runs; if an earlier check fails,
    // they are released with this function's parameters.
    k.coeffs = CoeffSource::closures(std::move(a), std::move(a_prime), std::move(a_double_prime));
    k.grid = g;
    k.a_norm_bound = a_norm_bound;
    // Each state built here gets its own fresh step cache.
    k.step_cache = new_variable_step_cache();
    return k;
  });
}

}  // namespace quorvane
