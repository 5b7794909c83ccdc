#include "diffusion1d/laplace_resolvent.hpp"

#include <cmath>
#include <vector>

#include "foundation/gen_quadrature.hpp"
#include "foundation/state.hpp"

namespace quorvane {

Status check_resolvent_lambda(double lambda) {
  if (!(std::isfinite(lambda) && lambda > 0.0)) return Err(CoreError::domain_violation(kResolventLambdaMessage, lambda));
  return ok_status();
}

Result<LaplaceChernoffResolvent> LaplaceChernoffResolvent::create(const Grid1D<double>& grid, std::size_t n_chernoff) {
  if (n_chernoff == 0) return Err(CoreError::domain_violation("LaplaceChernoffResolvent n must be >= 1", 0.0));
  return LaplaceChernoffResolvent(grid, n_chernoff);
}

Result<GridFn1D<double>> LaplaceChernoffResolvent::apply(const GridFn1D<double>& g, double lambda) const {
  QV_TRY(check_resolvent_lambda(lambda));
  const std::size_t m = g.values.size();
  std::vector<double> acc(m, 0.0);
  GridFn1D<double> a{g.grid, g.values};
  GridFn1D<double> b{g.grid, g.values};
  const std::span<const double, kGaussMaxPoints> nodes = laguerre32_nodes();
  const std::span<const double, kGaussMaxPoints> weights = laguerre32_weights();
  const double steps = static_cast<double>(n_chernoff_);
  for (std::size_t k = 0; k < kGaussMaxPoints; ++k) {
    const double tau = nodes[k] / (steps * lambda);
    const double omega = weights[k] / lambda;
    // Every node restarts from g: S(t_k)g = F(t_k/n)^n g.
    QV_TRY(evolve_steps_into(kernel_, g.values, a, b, tau, n_chernoff_));
    for (std::size_t i = 0; i < m; ++i) acc[i] = a.values[i] * omega + acc[i];
  }
  return GridFn1D<double>{g.grid, std::move(acc)};
}

}  // namespace quorvane
