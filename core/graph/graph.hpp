// Undirected weighted graphs in compressed-row form, and node signals.
//
// Graph<F> (F = double, or float for the single-precision heat paths) stores
// every undirected edge {u, v} of weight w twice, as (v, w) in row u and as
// (u, w) in row v; the stored entries are the directed edge entries.  Every
// graph built by from_edges and by the factories holds these invariants:
//   1. row_ptr[0] = 0, row_ptr non-decreasing, row_ptr[n_nodes] = col_idx.size()
//      = weights.size();
//   2. every column index < n_nodes;
//   3. each row in strictly increasing column order (no duplicate edge, no
//      self-loop);
//   4. symmetry: (v, w) in row u exactly when (u, w) in row v;
//   5. every weight finite and > 0.
// from_adjacency checks nothing and keeps what its caller gives.
//
// A graph never changes after construction and is shared through a
// reference-counted handle (GraphHandle) by Python objects, kernels and node
// signals.
//
// Error contract: from_edges (and to_f32, which goes through it) returns a
// DomainViolation for the first failing triplet, in the pattern form
// (CoreError::refusal, numbers a, b, ... in order), checks in this order:
//   kEdgeSelfLoop    edge k, node u                          (Value)
//   kEdgeNodeBeyond  edge k, u, v, the node beyond, n_nodes  (Value)
//   kEdgeWeight      edge k, w                (Value; NonFinite for NaN or inf)
//   kEdgeDuplicate   edge k, u, v                            (Value)
// The factories that build n nodes (path, cycle, erdos_renyi, and from_edges
// for its rows) refuse a graph larger than the machine's memory before
// allocating it (MemoryRequestRefused, foundation/memory_budget.hpp) and poll
// for an interrupt (interrupted_error()) every few thousand rows or node
// pairs.  from_adjacency cannot fail (allocation failure aside).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The refusals of from_edges, naming the triplet (u, v, w) by its row of
// "edges", the Python argument that lists them.
inline constexpr const char* kEdgeSelfLoop =
    "edges row {a} joins node {b} to itself; an edge joins two different nodes";
inline constexpr const char* kEdgeNodeBeyond = "edges row {a}: ({b}, {c}) names node {d}; the graph has n_nodes = {e}";
inline constexpr const char* kEdgeWeight = "edges row {a}: weight {b}; a weight must be finite and > 0";
inline constexpr const char* kEdgeDuplicate =
    "edges row {a}: ({b}, {c}) repeats an earlier edge; each edge is given once";

template <class F>
struct EdgeTriplet {
  std::uint32_t u;
  std::uint32_t v;
  F w;
};

template <class F>
using AdjacencyList = std::vector<std::pair<std::uint32_t, F>>;

template <class F>
struct Graph {
  std::vector<std::uint64_t> row_ptr;
  std::vector<std::uint32_t> col_idx;
  std::vector<F> weights;
  std::uint64_t n_nodes = 0;

  // Packs one list per node (in node order) into compressed rows; each list is
  // sorted by neighbour index first (lists of up to 20 pairs by straight
  // insertion, which keeps equal indices in input order).  lists.size() must
  // equal n_nodes.
  static Graph from_adjacency(std::uint64_t n_nodes, std::vector<AdjacencyList<F>> lists);

  // The validated edge-list builder (see the error contract above).  An empty
  // sequence gives n_nodes isolated nodes.
  static Result<Graph> from_edges(std::uint64_t n_nodes, std::span<const EdgeTriplet<F>> edges);

  // Edges {j, j+1}, j = 0 .. n-2, weight 1.  n = 0 gives a graph with no node.
  static Result<Graph> path(std::uint64_t n);
  // The path plus {n-1, 0}; n >= 3 (the caller checks it).
  static Result<Graph> cycle(std::uint64_t n);
  // One SplitMix64 draw per node pair (i < j, lexicographic order); the edge
  // {i, j} (weight 1) is present when p > u_ij.  p <= 0 or NaN: no edge;
  // p >= 1: the complete graph.  Quadratic in n.  Refused up front when the
  // expected number of edges, p*n*(n-1)/2, needs more memory than the machine
  // has, and while drawing when the edges drawn so far do.
  static Result<Graph> erdos_renyi(std::uint64_t n, double p, std::uint64_t seed);

  std::uint64_t n_directed_edges() const { return col_idx.size(); }
  std::uint64_t degree(std::uint64_t u) const { return row_ptr[u + 1] - row_ptr[u]; }
  std::span<const std::uint32_t> row_cols(std::uint64_t u) const {
    return {col_idx.data() + row_ptr[u], static_cast<std::size_t>(degree(u))};
  }
  std::span<const F> row_weights(std::uint64_t u) const {
    return {weights.data() + row_ptr[u], static_cast<std::size_t>(degree(u))};
  }
};

template <class F>
using GraphHandle = std::shared_ptr<const Graph<F>>;

template <class F>
GraphHandle<F> share_graph(Graph<F> g) {
  return std::make_shared<const Graph<F>>(std::move(g));
}

// Every undirected edge of g once, from its lower endpoint, in row order and
// stored order, with its weight rounded to single precision.  The rows are
// walked with a tick of `poll` per row (one unit and one per entry).
Result<std::vector<EdgeTriplet<float>>> graph_edges_f32(const Graph<double>& g, WorkPoll& poll);
std::vector<EdgeTriplet<float>> graph_edges_f32(const Graph<double>& g);

// Single-precision copy with the same rows and column order, its passes polled
// (graph_edges_f32, then from_edges).  Fails with the weight error, for a
// weight whose single-precision value is 0 or +inf (the narrowed value is
// reported), or with the interrupted error.
Result<Graph<float>> to_f32(const Graph<double>& g);

// Element-wise IEEE narrowing (ties to even; beyond the range: infinities);
// with a poll, the result is cleared and then written a block at a time, with
// a tick after each (a unit per value in each pass).
std::vector<float> values_to_f32(std::span<const double> values);
Result<std::vector<float>> values_to_f32(std::span<const double> values, WorkPoll& poll);

// The SplitMix64 generator behind erdos_renyi.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A multiple of 2^-53 in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// n nodes and no edge (row_ptr all zeros): the graph that gives a batched
// evolution of a user operator its node count.  Built as from_edges builds
// one, so that its row pointers are written polled.
Result<GraphHandle<double>> zero_edge_graph(std::uint64_t n);

// Node values bound to a shared graph: the ping-pong buffers of the graph
// evolutions.
template <class F>
struct GraphSignal {
  std::vector<F> values;
  GraphHandle<F> graph;

  // n_nodes zeros on `graph` (one more holder of it).
  static GraphSignal zeros(GraphHandle<F> graph) {
    GraphSignal s;
    s.values.assign(static_cast<std::size_t>(graph->n_nodes), F{});
    s.graph = std::move(graph);
    return s;
  }
};

// Sorts (column, payload) pairs in place by column: straight insertion for at
// most 20 pairs (a pair moves left only past strictly greater columns, so equal
// columns keep their order), an unstable sort otherwise.
template <class Pair>
void sort_row_by_column(Pair* first, std::size_t count) {
  if (count < 2) return;
  if (count <= 20) {
    for (std::size_t i = 1; i < count; ++i) {
      Pair item = first[i];
      std::size_t j = i;
      while (j > 0 && first[j - 1].first > item.first) {
        first[j] = first[j - 1];
        --j;
      }
      first[j] = item;
    }
    return;
  }
  std::sort(first, first + count, [](const Pair& a, const Pair& b) { return a.first < b.first; });
}

extern template struct Graph<double>;
extern template struct Graph<float>;

}  // namespace quorvane
