// One Chernoff step F(τ) of the heat equation ∂ₜu = ½∂ₓ²u on every edge of a
// metric graph, with Kirchhoff vertex conditions (continuity, zero total flux;
// zero flux at a leaf).
//
// A step is two half steps τ' = τ/2 of the 1-D shift rule with a = ½, b = c = 0,
//   out_i = ¼ f(x_i + s) + ¼ f(x_i − s) + ½ f(x_i),   s = √(2τ') = √τ,
// sampled (septic Hermite) on every edge's grid.  What a sample beyond an edge
// end reads depends on the vertex there:
//   - a leaf reflects (even continuation, zero flux);
//   - at a vertex met by d >= 2 edge ends, edge k is continued by
//       u_k(−z) = (2/d)·Σ_j u_j(z) − u_k(z),
//     u_j(z) being edge j's value at distance z from the vertex (its nodes, or
//     cubic Lagrange between them when the spacings differ; past the far end
//     of edge j its grid is folded back).  This is the continuation the
//     Kirchhoff flow has: its mean part is even and its zero-sum parts odd about
//     the vertex, so the end values stay equal and the fluxes sum to zero.  For
//     d = 2 and equal spacings it is the neighbouring edge itself.
// After each half step, at every vertex met by d >= 2 edge ends, the end values
// are replaced by their mean weighted by the vertex's share of each edge's
// mass (VertexProjection), less the mass the continued samples added near the
// vertex: the total mass Σ_e h_e·(trapezoid weights)·u is kept exactly (up to
// rounding) for every spacing and orientation.  With equal spacings the
// continued samples add no mass and the weights are 1/d.
//
// Modes (fixed at construction):
//   Chain   the edges form one open chain, evenly divided (at least 2 edges,
//           every vertex met by at most 2 edge ends, all lengths within 1e-12
//           of edge 0's, the end of edge e the start of edge e + 1): the half
//           steps run on one combined grid over the chain, reflecting at its
//           two ends.
//   Cycle   the same chain closed (the last edge ends where the first starts):
//           one periodic combined grid.
//   Vertex  every other graph: edge by edge, with the continuation above.
// On an evenly divided chain in any orientation the Vertex mode gives the
// Chain mode's values up to rounding while √τ plus the 5-node stencil reach
// stays within one edge.  Where the edges' values at a vertex disagree on entry
// (a state set with jumps), the Chain and Cycle modes start from their mean
// (plain: the spacings are equal).
//
// Step limit (Vertex mode): the continuation beyond a vertex reads the other
// edges there out to the sample distance √τ; past an edge's far end it folds
// that edge back instead of following the graph, which is neither accurate
// nor, many lengths beyond, stable (errors of 3e-2 to 0.5 at √τ = 2 to 4
// edge lengths, growth without bound from about 8).  The step is accurate
// while √τ <= limit_length(), the shortest edge that touches a vertex of
// degree >= 2.  apply_into and evolve_flat do not test it; callers refuse
// longer steps (within_limit).  The Chain and Cycle modes follow the whole
// chain on one grid and have no such limit (limit_length() is infinite, as
// for a graph without a vertex of degree >= 2).
//
// Errors: tau NaN, infinite or < 0 gives DomainViolation "tau must be finite
// and >= 0" (value tau) before anything is written; a step whose finite input
// gives a non-finite value fails with check_all_finite's NanInf error; a tau
// whose half step √τ reaches 2⁵² nodes of the finest grid, where sample
// positions no longer resolve a cell, is refused with the step-range error of
// step_range.hpp (value: the reach in nodes) before anything is written.  In the Vertex mode the second half
// step writes dst, so a failure there leaves dst partly written; in the other
// modes dst is untouched.
//
// Memory: the kernel keeps no state between steps.  apply_into writes into
// the caller's dst (each edge already n values long) and into the buffers of
// a Work made once by make_work(); a step allocates nothing once the buffers
// have grown to the step's reach.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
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
  enum class Mode : std::uint8_t { Vertex, Chain, Cycle };

  // Work buffers of one evolution.
  struct Work {
    GridFn1D<double> chain;              // Chain, Cycle: the combined grid
    GridFn1D<double> half;               //   and its half step
    std::vector<GridFn1D<double>> mid;   // Vertex: the state after the first half step
    std::vector<double> ghost;           //   one edge end's continued-minus-reflected values
    std::vector<double> sums;            //   Σ of the edges' values at a vertex, at the ghost distances
    double sums_spacing = 0.0;           //   the spacing `sums` was taken for (NaN: none yet)
    std::vector<double> excess;          //   per projection, the mass the continued samples added
  };

  // Builds the kernel on its own copy of `graph` and fixes the mode.  Walks
  // every vertex and edge, polling for an interrupt (then interrupted_error(),
  // interrupt.hpp).
  static Result<QuantumGraphHeatChernoff> create(const MetricGraph& graph);

  Mode mode() const { return mode_; }
  bool combined() const { return mode_ != Mode::Vertex; }
  std::size_t n_per_edge() const { return graph_.n_grid(); }
  const MetricGraph& graph() const { return graph_; }
  // The vertex conditions: the vertices of degree >= 2, in increasing label
  // order.
  const std::vector<VertexProjection>& projections() const { return projections_; }

  Work make_work() const;

  // The step limit (see the header): the length of the shortest edge at a
  // vertex of degree >= 2 in the Vertex mode, else infinity; limit_edge() is
  // that edge (the first of equal lengths; 0 when there is none).
  double limit_length() const { return limit_length_; }
  std::size_t limit_edge() const { return limit_edge_; }
  // Whether a step of tau keeps its samples within limit_length().
  bool within_limit(double tau) const { return !(std::sqrt(tau) > limit_length_); }

  // dst = F(τ) src.  src and dst: one grid function per edge with n_per_edge
  // values each, distinct objects; src is only read.
  Status apply_into(double tau, const std::vector<GridFn1D<double>>& src, std::vector<GridFn1D<double>>& dst,
                    Work& work) const;

  // n_steps steps of τ = t/n_steps from the flat state `flat` (n_edges ·
  // n_per_edge values), alternating two per-edge buffers; polls for an
  // interrupt between steps.  Returns the flat result; on any error nothing
  // of the caller's is touched.  n_steps = 0 returns the state unchanged.  A
  // working set (about five states) beyond the machine's memory is refused
  // before allocating (MemoryRequestRefused).
  Result<std::vector<double>> evolve_flat(std::span<const double> flat, double t, std::uint64_t n_steps) const;

 private:
  Status combined_step(double tau, const std::vector<GridFn1D<double>>& src, std::vector<GridFn1D<double>>& dst,
                       Work& work) const;
  Status vertex_half_step(double tau, const std::vector<GridFn1D<double>>& src,
                          std::vector<GridFn1D<double>>& dst, Work& work) const;
  // Adds to dst the difference the continued samples beyond end `end` of
  // projection p make against the reflected ones the edge step used; returns
  // the trapezoid mass it added.
  Result<double> continue_end(double s, const VertexProjection& p, std::size_t end,
                              const std::vector<GridFn1D<double>>& src, std::vector<GridFn1D<double>>& dst,
                              Work& work) const;

  MetricGraph graph_;
  Mode mode_ = Mode::Vertex;
  double min_spacing_ = 0.0;  // the finest grid spacing, combined grid included
  double limit_length_ = std::numeric_limits<double>::infinity();
  std::size_t limit_edge_ = 0;
  std::vector<VertexProjection> projections_;
  std::vector<ShiftChernoff1D> edge_kernels_;
  std::optional<ShiftChernoff1D> combined_;
};

}  // namespace quorvane
