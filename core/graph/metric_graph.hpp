// Metric (quantum) graphs: a finite set of vertices joined by edges, edge e
// being the interval [0, ℓ_e] carried by a uniform grid of n points.
//
// Edge e runs from its start vertex va (x = 0) to its end vertex vb (x = ℓ_e).
// Vertex labels are arbitrary unsigned integers below 2³²; only the vertices
// that some edge touches get a record, so memory and time are O(edges) however
// large or sparse the labels are.  n_vertices() still reports 1 + the largest
// label (unused labels below it are isolated vertices of degree 0).
//
// Error contract of MetricGraph::create, checks in this order, each a
// DomainViolation (message, value):
//   1. endpoint and length counts differ
//        "the endpoint pairs and the edge lengths differ in number"   number of endpoint pairs
//   2. no edges             "graph must have at least 1 edge"       0
//   3. n < 4                "an edge needs at least 4 grid points (Catmull-Rom stencil); n_grid = "   n
//   4. a length NaN, ±inf, ±0 or negative
//                           "all edge lengths must be finite and positive"   index of the first
//   5. an endpoint >= 2³²   "vertex index must be < 4294967296"      the first such label
//                           (edge order, start before end)
//   6. n·edges (the flat state length) or edges·(n − 1) + 1 overflows the size type
//                           "edge_n_grid_points * n_edges exceeds the addressable size"   n
//   7. an edge grid whose spacing rounding makes zero (a subnormal length)
//                           "grid spacing must be finite and > 0"   0
// Before the edge records are allocated (by create, and by path and star
// before their endpoint lists), edges whose records need more memory than the
// machine has are refused with MemoryRequestRefused.  The per-edge loops of a
// build poll for interrupts (interrupt.hpp) and return interrupted_error() when
// the installed hook asks to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr std::uint64_t kMetricVertexLimit = std::uint64_t{1} << 32;

// from_triplets' refusal of a label that is no whole number >= 0; its value
// is the index of the label's triplet (the row), for the caller to name.
inline constexpr const char* kTripletLabelNotWhole = "vertex label must be a whole number >= 0";

// One end of an edge as it meets a vertex.
struct EdgeEnd {
  std::size_t edge = 0;
  bool at_end = false;  // false: the edge's first value (x = 0), true: its last (x = ℓ)
};

// The edges that meet at one touched vertex.  `ends` lists them in increasing
// edge order; an edge (v, v) stands twice in a row, first for its start and
// then for its end.
struct VertexIncidence {
  std::uint64_t vertex = 0;
  std::vector<EdgeEnd> ends;
};

class MetricGraph {
 public:
  using Endpoints = std::pair<std::uint64_t, std::uint64_t>;

  // The graph of the given edges (see the error contract above); every edge
  // grid has n_grid points, boundary Reflect, septic Hermite sampling.
  static Result<MetricGraph> create(std::vector<Endpoints> edge_endpoints, std::vector<double> edge_lengths,
                                    std::size_t n_grid);

  // Edges (i, i + 1), i < n_edges, each of length edge_length.
  // n_edges = 0: DomainViolation "path graph requires n_edges >= 1" (value 0).
  static Result<MetricGraph> path(std::uint64_t n_edges, double edge_length, std::size_t n_grid);
  // Edges (0, i + 1), i < n_arms: the hub is the start of every arm.
  // n_arms = 0: DomainViolation "star graph requires n_arms >= 1" (value 0).
  static Result<MetricGraph> star(std::uint64_t n_arms, double edge_length, std::size_t n_grid);
  // Edges from flat triplets (va, vb, length); values.size() must be a
  // multiple of 3 (the caller's contract).  Labels must be whole numbers >= 0
  // (-0.0 reads as 0): the first that is not (NaN, infinite, negative,
  // fractional: truncated it would name another vertex) is refused before
  // create's checks, DomainViolation kTripletLabelNotWhole with the index of
  // its triplet as the value.  Labels of 2⁶⁴ and above saturate to 2⁶⁴ − 1
  // (and are then refused by create's label check).
  static Result<MetricGraph> from_triplets(std::span<const double> values, std::size_t n_grid);

  std::uint64_t n_vertices() const { return n_vertices_; }
  std::size_t n_edges() const { return endpoints_.size(); }
  std::size_t n_grid() const { return n_grid_; }
  const std::vector<Endpoints>& edge_endpoints() const { return endpoints_; }
  const std::vector<double>& edge_lengths() const { return lengths_; }
  const std::vector<Grid1D<double>>& edge_grids() const { return grids_; }
  // Touched vertices in increasing label order.
  const std::vector<VertexIncidence>& touched_vertices() const { return touched_; }
  // The edge ends at vertex v (empty for a label no edge uses); O(log V).
  std::span<const EdgeEnd> incident_ends(std::uint64_t v) const;
  // The edge indices of incident_ends(v).
  std::vector<std::size_t> incident_edges(std::uint64_t v) const;

  // A copy of the graph, its records copied a stride of work at a time with a
  // tick of `poll` after each (a vertex counts one unit and one per edge end):
  // the copy of millions of edges that a call may stop.  Fails only with the
  // interrupted error.
  Result<MetricGraph> copy_polled(WorkPoll& poll) const;

  // Sum of the lengths left to right in edge order, starting from −0.0.
  double total_arc_length() const;
  // One zero grid function per edge, on a copy of its grid.
  std::vector<GridFn1D<double>> zero_edge_states() const;

 private:
  std::vector<Endpoints> endpoints_;
  std::vector<double> lengths_;
  std::vector<Grid1D<double>> grids_;
  std::vector<VertexIncidence> touched_;
  std::uint64_t n_vertices_ = 0;
  std::size_t n_grid_ = 0;
};

// The vertex condition of one vertex: the d end values that meet at v are
// replaced by one value, their mean weighted by the vertex's share of each
// edge's trapezoid mass (h_k/2 for an end of edge k, h_k that edge's grid
// spacing).  So the total mass Σ_e h_e·(trapezoid weights)·u is kept whatever
// the spacings; with equal spacings every weight is exactly 1/d and the rule
// is the plain mean.
struct VertexProjection {
  std::uint64_t vertex_index = 0;
  std::vector<EdgeEnd> ends;    // the vertex's incidence list; d = ends.size()
  std::vector<double> weights;  // per end, h_k / Σ h (each 1.0/d when the spacings agree)
  double mass_share = 0.0;      // Σ h_k / 2: the trapezoid mass of a unit vertex value

  // v >= graph.n_vertices(): DomainViolation "vertex_index must be < graph.n_vertices" (value v).
  static Result<VertexProjection> create(const MetricGraph& graph, std::uint64_t v);

  std::size_t degree() const { return ends.size(); }
  std::vector<std::size_t> incident_edges() const;

  // Gathers the end values g_k from `states` (one grid function per edge,
  // each with at least one value) and writes Σ_k weights_k·g_k − excess /
  // mass_share back to every end slot: the weighted mean, less the value that
  // takes `excess` (a mass added near the vertex by the caller) back out.
  void apply(std::vector<GridFn1D<double>>& states, double excess = 0.0) const;
};

}  // namespace quorvane
