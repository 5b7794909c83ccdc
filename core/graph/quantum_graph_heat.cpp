#include "graph/quantum_graph_heat.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/coeff.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {

namespace {

ShiftChernoff1D half_heat_kernel(const Grid1D<double>& grid) {
  return ShiftChernoff1D::builtin(grid, &coef_one_half, &coef_zero, &coef_zero, 0.5);
}

// The shift rule over the whole grid, serially on the calling thread (a
// budget of one thread never fans out); dst is resized to src's length,
// which reuses its storage.
Status edge_step(const ShiftChernoff1D& kernel, double tau, const GridFn1D<double>& src, GridFn1D<double>& dst) {
  return parallel_apply_into_1d_planned(kernel, tau, src, dst, 1, parallel_threshold());
}

}  // namespace

std::vector<double> flatten_edge_values(const std::vector<GridFn1D<double>>& states, std::size_t n_per_edge) {
  std::vector<double> out;
  out.reserve(states.size() * n_per_edge);
  for (const GridFn1D<double>& s : states) out.insert(out.end(), s.values.begin(), s.values.end());
  return out;
}

Result<QuantumGraphHeatChernoff> QuantumGraphHeatChernoff::create(const MetricGraph& graph) {
  QuantumGraphHeatChernoff k;
  k.graph_ = graph;
  for (const VertexIncidence& v : graph.touched_vertices()) {
    if (v.ends.size() < 2) continue;
    QV_ASSIGN_OR_RETURN(VertexProjection p, VertexProjection::create(graph, v.vertex));
    k.projections_.push_back(std::move(p));
  }
  k.edge_kernels_.reserve(graph.n_edges());
  for (const Grid1D<double>& g : graph.edge_grids()) k.edge_kernels_.push_back(half_heat_kernel(g));

  const auto& ends = graph.edge_endpoints();
  const auto& lengths = graph.edge_lengths();
  bool chain = graph.n_edges() >= 2;
  for (const VertexIncidence& v : graph.touched_vertices()) chain = chain && v.ends.size() <= 2;
  for (std::size_t e = 0; chain && e < graph.n_edges(); ++e) {
    chain = std::fabs(lengths[e] - lengths[0]) < 1e-12 && graph.edge_grids()[e].n == graph.n_grid();
    if (chain && e + 1 < graph.n_edges()) chain = ends[e].second == ends[e + 1].first;
  }
  if (chain) {
    double total = 0.0;
    for (const double l : lengths) total += l;
    const std::size_t n_chain = graph.n_edges() * (graph.n_grid() - 1) + 1;
    QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(0.0, total, n_chain));
    k.combined_ = half_heat_kernel(grid);
  }
  return k;
}

QuantumGraphHeatChernoff::Work QuantumGraphHeatChernoff::make_work() const {
  Work w;
  if (combined_) {
    w.chain = GridFn1D<double>{combined_->grid, std::vector<double>(combined_->grid.n, 0.0)};
    w.half = w.chain;
  }
  return w;
}

Status QuantumGraphHeatChernoff::apply_into(double tau, const std::vector<GridFn1D<double>>& src,
                                            std::vector<GridFn1D<double>>& dst, Work& work) const {
  const std::size_t n_edges = graph_.n_edges();
  if (src.size() != n_edges || dst.size() != n_edges)
    panic("QuantumGraphHeatChernoff::apply_into: src and dst need one grid function per edge");
  if (combined_) {
    const std::size_t n = n_per_edge();
    std::vector<double>& chain = work.chain.values;
    if (chain.size() != combined_->grid.n) panic("QuantumGraphHeatChernoff::apply_into: work not from make_work");
    // Edge e covers chain[e(n−1) .. e(n−1) + n − 1]; at an interior vertex the
    // later edge's first value overwrites the earlier edge's last.
    for (std::size_t e = 0; e < n_edges; ++e) {
      if (src[e].values.size() < n) panic("QuantumGraphHeatChernoff::apply_into: an edge has fewer than n values");
      std::copy_n(src[e].values.begin(), n, chain.begin() + static_cast<std::ptrdiff_t>(e * (n - 1)));
    }
    const double half_tau = tau * 0.5;
    QV_TRY(edge_step(*combined_, half_tau, work.chain, work.half));
    QV_TRY(edge_step(*combined_, half_tau, work.half, work.chain));
    for (std::size_t e = 0; e < n_edges; ++e) {
      dst[e].values.resize(n);
      std::copy_n(chain.begin() + static_cast<std::ptrdiff_t>(e * (n - 1)), n, dst[e].values.begin());
    }
  } else {
    for (std::size_t e = 0; e < n_edges; ++e) QV_TRY(edge_step(edge_kernels_[e], tau, src[e], dst[e]));
  }
  for (const VertexProjection& p : projections_) p.apply(dst);
  return ok_status();
}

Result<std::vector<double>> QuantumGraphHeatChernoff::evolve_flat(std::span<const double> flat, double t,
                                                                  std::uint64_t n_steps) const {
  const std::size_t n = n_per_edge();
  if (flat.size() != graph_.n_edges() * n) panic("QuantumGraphHeatChernoff::evolve_flat: flat state length");
  std::vector<GridFn1D<double>> a = graph_.zero_edge_states();
  std::vector<GridFn1D<double>> b = graph_.zero_edge_states();
  for (std::size_t e = 0; e < a.size(); ++e)
    std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(e * n), n, a[e].values.begin());
  Work work = make_work();
  const double tau = t / static_cast<double>(n_steps);
  for (std::uint64_t s = 0; s < n_steps; ++s) {
    if (s > 0) QV_TRY(poll_interrupt());
    QV_TRY(apply_into(tau, a, b, work));
    std::swap(a, b);
  }
  return flatten_edge_values(a, n);
}

}  // namespace quorvane
