/*
 * Applies the resolvent once, then returns the largest three-point residual over the interior
 * nodes.
 */
#include "diffusion1d/resolvent_residual.hpp"

#include <cmath>

namespace quorvane {

Result<double> verify_residual(const LaplaceChernoffResolvent& resolvent, const Grid1D<double>& grid, double lambda,
                               const GridFn1D<double>& g) {
  QV_ASSIGN_OR_RETURN(const GridFn1D<double> r, resolvent.apply(g, lambda));
  const std::vector<double>& u = r.values;
  if (u.size() < 3)
    return Err(CoreError::domain_violation("the grid must have at least 3 nodes for central differences",
                                           static_cast<double>(u.size())));
  const double h = grid.spacing();
  const double h2 = h * h;
  double worst = 0.0;
  for (std::size_t i = 1; i + 1 < u.size(); ++i) {
    // Example: u = (0, 1, 4), h = 1, λ = 1, g₁ = 0 gives |1 − ((4 − 2) + 0) − 0| = 1.
    const double ri = std::fabs(lambda * u[i] - (((u[i + 1] - (u[i] + u[i])) + u[i - 1]) / h2) - g.values[i]);
    if (ri > worst) worst = ri;
  }
  return worst;
}

}  // namespace quorvane
