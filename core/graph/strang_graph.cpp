/*
 * Splits a graph's heat flow into two edge classes and steps it as A(tau/2), B(tau), A(tau/2).
 * coloured_split deals the edges alternately into two lists, builds a unit-weight Laplacian for
 * each through split_laplacians, and bounds each class's top eigenvalue by its largest
 * endpoint-degree sum. The path and cycle factories only check the node count and then share
 * coloured_split. tau_limit turns the two bounds into the largest stable step. apply_into chains
 * the three sub-steps through two pool buffers.
 */
#include "graph/strang_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

// Every edge gets weight 1.0, so the graph's own weights are never read.
Result<Laplacian<double>> unit_laplacian(std::uint64_t n, std::span<const EdgePair> edges) {
  std::vector<EdgeTriplet<double>> triplets;
  triplets.reserve(edges.size());
  WorkPoll poll;
  for (const EdgePair& e : edges) {
    triplets.push_back({e.u, e.v, 1.0});
    QV_TRY(poll.tick());
  }
  Result<Graph<double>> g = Graph<double>::from_edges(n, triplets);
  if (!g.ok()) {
    // An interrupt is passed on unchanged so callers still see interrupted_error(); any other
    // build failure becomes a domain violation carrying the builder's value a.
    if (is_interrupted(g.error())) return g.error();
    return Err(CoreError::domain_violation("the two edge classes of the graph do not form graphs",
                                           g.error().a));
  }
  return laplacian_from_graph_polled(g.value(), false);
}

// max over the edges of d_u + d_v, d the degrees within the list: a bound on
// the largest eigenvalue of the list's unit-weight Laplacian (0 for no edge).
Result<double> edge_degree_bound(std::uint64_t n, std::span<const EdgePair> edges) {
  // Degrees count only this class's edges. On the path 0-1-2-3, A = {(0,1),(2,3)} gives every node
  // degree 1, so best = 2.
  std::vector<std::uint32_t> degree(static_cast<std::size_t>(n), 0);
  WorkPoll poll;
  for (const EdgePair& e : edges) {
    ++degree[e.u];
    ++degree[e.v];
    QV_TRY(poll.tick());
  }
  std::uint64_t best = 0;
  for (const EdgePair& e : edges) {
    // The sum is taken in 64 bits, so two 32-bit degrees cannot overflow.
    best = std::max<std::uint64_t>(best, std::uint64_t{degree[e.u]} + degree[e.v]);
    QV_TRY(poll.tick());
  }
  return static_cast<double>(best);
}

Result<StrangSplitGraph> coloured_split(const Graph<double>& graph) {
  std::vector<EdgePair> a, b;
  std::uint64_t k = 0;
  WorkPoll poll;
  for (std::uint64_t r = 0; r < graph.n_nodes; ++r) {
    for (const std::uint32_t v : graph.row_cols(r)) {
      // Each edge is taken only from its lower-numbered row; pairs with v <= r, including
      // self-loops, are skipped.
      if (v <= r) continue;
      (k % 2 == 0 ? a : b).push_back({static_cast<std::uint32_t>(r), v});
      // k counts only the kept edges, so A and B alternate over them in row order.
      ++k;
    }
    QV_TRY(poll.tick(1 + graph.row_cols(r).size()));
  }
  QV_ASSIGN_OR_RETURN(auto laps, split_laplacians(graph.n_nodes, a, b));
  StrangSplitGraph s;
  s.a_step = {share_laplacian(std::move(laps.first)), true};
  s.b_step = {share_laplacian(std::move(laps.second)), true};
  s.commuting = true;
  QV_ASSIGN_OR_RETURN(s.rho_a, edge_degree_bound(graph.n_nodes, a));
  QV_ASSIGN_OR_RETURN(s.rho_b, edge_degree_bound(graph.n_nodes, b));
  return s;
}

}  // namespace

Result<std::pair<Laplacian<double>, Laplacian<double>>> split_laplacians(std::uint64_t n,
                                                                          std::span<const EdgePair> a,
                                                                          std::span<const EdgePair> b) {
  QV_ASSIGN_OR_RETURN(Laplacian<double> la, unit_laplacian(n, a));
  QV_ASSIGN_OR_RETURN(Laplacian<double> lb, unit_laplacian(n, b));
  return std::pair<Laplacian<double>, Laplacian<double>>(std::move(la), std::move(lb));
}

Result<StrangSplitGraph> StrangSplitGraph::new_bipartite_path(const Graph<double>& graph) {
  const std::uint64_t n = graph.n_nodes;
  if (n < 2)
    return Err(CoreError::refusal(Refused::Value, kStrangPathNodes, static_cast<double>(n)));
  return coloured_split(graph);
}

Result<StrangSplitGraph> StrangSplitGraph::new_bipartite_cycle(const Graph<double>& graph) {
  const std::uint64_t n = graph.n_nodes;
  if (n < 4)
    return Err(CoreError::refusal(Refused::Value, kStrangCycleNodes, static_cast<double>(n)));
  if (n % 2 != 0)
    return Err(CoreError::refusal(Refused::Value, kStrangCycleOdd, static_cast<double>(n)));
  return coloured_split(graph);
}

double StrangSplitGraph::tau_limit() const noexcept {
  double limit = std::numeric_limits<double>::infinity();
  // The path's classes give rho_a = rho_b = 2, so limit = min(4/2, 2/2) = 1.
  if (rho_a > 0.0) limit = std::min(limit, 4.0 / rho_a);
  if (rho_b > 0.0) limit = std::min(limit, 2.0 / rho_b);
  return limit;
}

Status StrangSplitGraph::apply_into(double tau, std::span<const double> src, std::span<double> dst,
                                    ScratchPool<double>& pool) const {
  // The tau check comes before any buffer is taken or written.
  if (std::isnan(tau) || std::isinf(tau) || tau < 0.0)
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const double h = 0.5 * tau;
  const std::size_t n = src.size();
  // w1 holds the first A half step and w2 the B step; both go back to the pool only after the last
  // sub-step succeeds.
  std::vector<double> w1 = pool.take(n);
  QV_TRY(a_step.apply_into(h, src, std::span<double>(w1), pool));
  std::vector<double> w2 = pool.take(n);
  // B takes the full tau, while the two A sub-steps of tau/2 add up to it.
  QV_TRY(b_step.apply_into(tau, std::span<const double>(w1), std::span<double>(w2), pool));
  QV_TRY(a_step.apply_into(h, std::span<const double>(w2), dst, pool));
  detail::give_back(pool, w2);
  detail::give_back(pool, w1);
  return ok_status();
}

}  // namespace quorvane
