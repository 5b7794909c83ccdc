// One Chernoff step F(τ) of the heat equation ∂ₜu = ½∂ₓ²u on every edge of a
// metric graph, with Kirchhoff vertex conditions.
//
// Phase 1 moves every edge by the 1-D shift rule with a = ½, b = c = 0,
//   out_i = ¼ f(x_i + √(2τ)) + ¼ f(x_i − √(2τ)) + ½ f(x_i),
// sampled (septic Hermite) on the edge's reflecting grid, so each edge end
// sees zero flux; the step runs serially on the calling thread.  When the
// edges form one evenly divided chain (at least 2 edges, every vertex met by
// at most 2 edge ends, all lengths within 1e-12 of edge 0's, the end of edge e
// the start of edge e + 1) phase 1 instead runs on one combined grid over the
// whole chain, as two half steps τ/2, so heat crosses the interior vertices
// inside the step.
// Phase 2 replaces, at every vertex met by d >= 2 edge ends, the d end values
// by their mean (VertexProjection); a leaf keeps its reflected value.  Both
// ends of a loop (v, v) take part, its start and its end.
//
// Errors: tau NaN, infinite or < 0 gives DomainViolation "tau must be finite
// and >= 0" (value tau) before anything is written; a step whose finite input
// gives a non-finite value fails with check_all_finite's NanInf error.  In the
// per-edge mode the edges before a failing one are already written to dst; in
// the combined mode dst is untouched.
//
// Memory: the kernel keeps no state between steps.  apply_into writes into
// the caller's dst (each edge already n values long) and, in the combined
// mode, into the two chain buffers of a Work made once by make_work(); a step
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "drift1d/shift1d.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "graph/metric_graph.hpp"

namespace quorvane {

// The flat form of a per-edge state: every edge's values in edge order (edge
// e at e·n_per_edge .. when every edge has n_per_edge values).
std::vector<double> flatten_edge_values(const std::vector<GridFn1D<double>>& states, std::size_t n_per_edge);

class QuantumGraphHeatChernoff {
 public:
  // Work buffers of one evolution: the combined chain and its half step (empty
  // in the per-edge mode).
  struct Work {
    GridFn1D<double> chain;
    GridFn1D<double> half;
  };

  // Builds the kernel on its own copy of `graph` and fixes the mode.
  static Result<QuantumGraphHeatChernoff> create(const MetricGraph& graph);

  bool combined() const { return combined_.has_value(); }
  std::size_t n_per_edge() const { return graph_.n_grid(); }
  const MetricGraph& graph() const { return graph_; }
  // The projections phase 2 applies: the vertices of degree >= 2, in
  // increasing label order.
  const std::vector<VertexProjection>& projections() const { return projections_; }

  Work make_work() const;

  // dst = F(τ) src.  src and dst: one grid function per edge with n_per_edge
  // values each, distinct objects; src is only read.
  Status apply_into(double tau, const std::vector<GridFn1D<double>>& src, std::vector<GridFn1D<double>>& dst,
                    Work& work) const;

  // n_steps steps of τ = t/n_steps from the flat state `flat` (n_edges ·
  // n_per_edge values), alternating two per-edge buffers; polls for an
  // interrupt between steps.  Returns the flat result; on any error nothing
  // of the caller's is touched.  n_steps = 0 returns the state unchanged.
  Result<std::vector<double>> evolve_flat(std::span<const double> flat, double t, std::uint64_t n_steps) const;

 private:
  MetricGraph graph_;
  std::vector<VertexProjection> projections_;
  std::vector<ShiftChernoff1D> edge_kernels_;
  std::optional<ShiftChernoff1D> combined_;
};

}  // namespace quorvane
