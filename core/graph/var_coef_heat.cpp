/*
 * Runs the single-precision variable-coefficient heat evolution. It rounds the graph, a, rho_bar,
 * f0 and t_final to float, builds the float kernel, and takes n_steps steps of size t/n_steps. It
 * also instantiates the double and float kernels that the header declares extern.
 */
#include "graph/var_coef_heat.hpp"

namespace quorvane {

template class VarCoefGraphHeatChernoff<double>;
template class VarCoefGraphHeatChernoff<float>;

Result<std::vector<float>> evolve_var_coef_heat_f32(const Graph<double>& graph, std::span<const double> a,
                                                    double rho_bar, std::span<const double> f0, double t_final,
                                                    std::uint64_t n_steps) {
  QV_ASSIGN_OR_RETURN(Graph<float> g32, to_f32(graph));
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(std::vector<float> a32, values_to_f32(a, poll));
  // The kernel's checks on a and rho_bar see the rounded float values, so its errors come before
  // any check on t.
  QV_ASSIGN_OR_RETURN(const VarCoefGraphHeatChernoff<float> kernel,
                      VarCoefGraphHeatChernoff<float>::create(share_graph(std::move(g32)), std::move(a32),
                                                              static_cast<float>(rho_bar)));
  QV_ASSIGN_OR_RETURN(std::vector<float> u, values_to_f32(f0, poll));
  const auto t = static_cast<float>(t_final);
  if (!std::isfinite(t) || t < 0.0f)
    return Err(CoreError::domain_violation("t must be finite and >= 0", static_cast<double>(t)));
  // The division is done in float after the count is rounded, e.g. t = 1, n_steps = 4 gives tau =
  // 0.25f.
  const float tau = t / static_cast<float>(static_cast<double>(n_steps));
  return ping_pong_steps<float>(kernel, n_steps, tau, std::move(u));
}

}  // namespace quorvane
