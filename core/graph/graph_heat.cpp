/*
 * Explicitly instantiates the heat kernels for the precisions the library uses, and runs the
 * single-precision heat path. That path narrows a supplied double Laplacian to float, or builds
 * one from the graph's float copy. It rounds the signal and time to float and runs n_steps
 * first-order steps of length t/n_steps through ping_pong_steps.
 */
#include "graph/graph_heat.hpp"

namespace quorvane {

template struct GraphHeatChernoff<double>;
template struct GraphHeatChernoff<float>;
template struct TaylorGraphHeatChernoff<4, double>;
template struct TaylorGraphHeatChernoff<6, double>;

Laplacian<float> narrow_laplacian(const Laplacian<double>& l) {
  Laplacian<float> out;
  out.row_ptr = l.row_ptr;
  out.col_idx = l.col_idx;
  out.vals = values_to_f32(l.vals);
  out.n_nodes = l.n_nodes;
  out.kind = l.kind;
  out.band = l.band;
  // Recomputed from the rounded values, so the bound describes the float matrix that the steps
  // actually multiply by.
  out.rho_bar = gershgorin_bound<float>(out.row_ptr, out.vals, out.n_nodes);
  return out;
}

Result<std::vector<float>> evolve_graph_heat_f32(const Graph<double>& graph, const Laplacian<double>* supplied,
                                                 std::span<const double> f0, double t_final, std::uint64_t n_steps) {
  LaplacianHandle<float> l;
  if (supplied != nullptr) {
    l = share_laplacian(narrow_laplacian(*supplied));
  } else {
    QV_ASSIGN_OR_RETURN(const Graph<float> g32, to_f32(graph));
    l = share_laplacian(laplacian_from_graph(g32));
  }
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(std::vector<float> a, values_to_f32(f0, poll));
  const auto t = static_cast<float>(t_final);
  // A finite double above float's range only becomes +inf at this cast.
  if (std::isinf(t)) return Err(CoreError::domain_violation("t must be finite and >= 0", static_cast<double>(t)));
  const float tau = t / static_cast<float>(n_steps);
  const GraphHeatChernoff<float> kernel{std::move(l), false};
  return ping_pong_steps<float>(kernel, n_steps, tau, std::move(a));
}

}  // namespace quorvane
