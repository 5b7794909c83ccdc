#include "graph/graph.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

namespace {

// A node or entry count as a machine size, refused (as an allocation failure)
// when it cannot be one.
std::size_t as_size(std::uint64_t n) {
  if (n > std::numeric_limits<std::size_t>::max() / 16) throw std::bad_alloc();
  return static_cast<std::size_t>(n);
}

template <class F>
bool weight_ok(F w) {
  return w > F{0} && w < std::numeric_limits<F>::infinity();
}

// Splits rows of (column, weight) pairs, already sorted, into the graph's two
// entry vectors, polling for an interrupt.  The vectors are reserved and
// appended to, so their memory is first written here, under the polls.
template <class F>
Status unzip_entries(const std::vector<std::pair<std::uint32_t, F>>& entries, Graph<F>& g) {
  g.col_idx.reserve(entries.size());
  g.weights.reserve(entries.size());
  WorkPoll poll;
  for (const auto& [col, w] : entries) {
    g.col_idx.push_back(col);
    g.weights.push_back(w);
    QV_TRY(poll.tick());
  }
  return ok_status();
}

// Memory of a graph of `nodes` nodes and `entries` directed entries.
template <class F>
std::uint64_t graph_bytes(std::uint64_t nodes, std::uint64_t entries) {
  return bytes_sum(bytes_of(bytes_sum(nodes, 1), sizeof(std::uint64_t)),
                   bytes_of(entries, sizeof(std::uint32_t) + sizeof(F)));
}

// Working set of pack_edges for `edges` undirected edges: the graph, the row
// cursors and the (column, weight) pairs.
template <class F>
std::uint64_t packed_bytes(std::uint64_t nodes, std::uint64_t edges) {
  const std::uint64_t entries = bytes_of(edges, 2);
  return bytes_sum(bytes_sum(graph_bytes<F>(nodes, entries), bytes_of(nodes, sizeof(std::uint64_t))),
                   bytes_of(entries, sizeof(std::pair<std::uint32_t, F>)));
}

// The unordered node pairs met so far, each as the key lo << 32 | hi with
// lo < hi (so no key has all bits set, the mark of an empty slot): an
// open-addressing table with linear probing, at most two thirds full.  One
// allocation, freed at once, where a node-based set of millions of pairs
// would take a noticeable, unpolled while to free.
class PairSet {
 public:
  // An empty set sized for `count` pairs; its table is written a stride at a
  // time, ticked on `poll`.
  static Result<PairSet> create(std::size_t count, WorkPoll& poll) {
    PairSet set;
    QV_ASSIGN_OR_RETURN(set.slots_, filled_polled(capacity_for(count), kEmpty, poll));
    set.mask_ = set.slots_.size() - 1;
    return set;
  }

  // False when `key` was already present.
  bool insert(std::uint64_t key) {
    std::size_t i = static_cast<std::size_t>(mix(key)) & mask_;
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = key;
    return true;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::size_t capacity_for(std::size_t count) {
    std::size_t c = 16;
    while (c - c / 3 < count) {
      if (c > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
      c *= 2;
    }
    return c;
  }
  // The finaliser of MurmurHash3: consecutive node pairs spread over the table.
  static std::uint64_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
  }

  PairSet() = default;

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
};

// Compressed rows from a list of undirected edges given in the order in which
// their two directed entries are appended (row u gets (v, w), then row v gets
// (u, w)); every row is then sorted by column.
template <class F>
Result<Graph<F>> pack_edges(std::uint64_t n_nodes, std::span<const EdgeTriplet<F>> edges) {
  require_memory(packed_bytes<F>(n_nodes, edges.size()));
  Graph<F> g;
  g.n_nodes = n_nodes;
  const std::size_t n = as_size(n_nodes);
  g.row_ptr.reserve(n + 1);
  WorkPoll poll;
  QV_TRY(append_polled<std::uint64_t>(g.row_ptr, n + 1, 0, poll));
  for (const EdgeTriplet<F>& e : edges) {
    ++g.row_ptr[e.u + 1];
    ++g.row_ptr[e.v + 1];
    QV_TRY(poll.tick());
  }
  for (std::size_t i = 0; i < n; ++i) {
    g.row_ptr[i + 1] += g.row_ptr[i];
    QV_TRY(poll.tick());
  }
  using Entry = std::pair<std::uint32_t, F>;
  QV_ASSIGN_OR_RETURN(std::vector<Entry> entries, zeros_polled<Entry>(as_size(g.row_ptr[n]), poll));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint64_t> cursor,
                      copied_polled(std::span<const std::uint64_t>(g.row_ptr).first(n), poll));
  for (const EdgeTriplet<F>& e : edges) {
    entries[cursor[e.u]++] = {e.v, e.w};
    entries[cursor[e.v]++] = {e.u, e.w};
    QV_TRY(poll.tick());
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = static_cast<std::size_t>(g.row_ptr[i + 1] - g.row_ptr[i]);
    sort_row_by_column(entries.data() + g.row_ptr[i], row);
    QV_TRY(poll.tick(1 + row));
  }
  QV_TRY(unzip_entries(entries, g));
  return g;
}

}  // namespace

template <class F>
Graph<F> Graph<F>::from_adjacency(std::uint64_t n_nodes, std::vector<AdjacencyList<F>> lists) {
  Graph g;
  g.n_nodes = n_nodes;
  std::size_t total = 0;
  for (AdjacencyList<F>& list : lists) {
    sort_row_by_column(list.data(), list.size());
    total += list.size();
  }
  g.row_ptr.reserve(lists.size() + 1);
  g.col_idx.reserve(total);
  g.weights.reserve(total);
  g.row_ptr.push_back(0);
  for (const AdjacencyList<F>& list : lists) {
    for (const auto& [col, w] : list) {
      g.col_idx.push_back(col);
      g.weights.push_back(w);
    }
    g.row_ptr.push_back(g.col_idx.size());
  }
  return g;
}

template <class F>
Result<Graph<F>> Graph<F>::from_edges(std::uint64_t n_nodes, std::span<const EdgeTriplet<F>> edges) {
  // An edge {u, v} is already present exactly when an earlier triplet named
  // the same unordered pair, in either orientation.
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(PairSet seen, PairSet::create(edges.size(), poll));
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const EdgeTriplet<F>& e = edges[k];
    QV_TRY(poll.tick());
    const auto row = static_cast<double>(k);
    const auto u = static_cast<double>(e.u);
    const auto v = static_cast<double>(e.v);
    if (e.u == e.v) return Err(CoreError::refusal(Refused::Value, kEdgeSelfLoop, row, u));
    if (e.u >= n_nodes || e.v >= n_nodes)
      return Err(CoreError::refusal(Refused::Value, kEdgeNodeBeyond, row, u, v, static_cast<double>(std::max(e.u, e.v)),
                                    static_cast<double>(n_nodes)));
    if (!weight_ok(e.w)) {
      const auto w = static_cast<double>(e.w);
      return Err(CoreError::refusal(std::isfinite(w) ? Refused::Value : Refused::NonFinite, kEdgeWeight, row, w));
    }
    const std::uint64_t lo = std::min(e.u, e.v);
    const std::uint64_t hi = std::max(e.u, e.v);
    if (!seen.insert(lo << 32 | hi))
      return Err(CoreError::refusal(Refused::Value, kEdgeDuplicate, row, u, v));
  }
  return pack_edges(n_nodes, edges);
}

template <class F>
Result<Graph<F>> Graph<F>::path(std::uint64_t n) {
  const std::size_t nodes = as_size(n);
  const std::size_t entries = nodes == 0 ? 0 : 2 * (nodes - 1);
  require_memory(graph_bytes<F>(nodes, entries));
  Graph g;
  g.n_nodes = n;
  g.row_ptr.reserve(nodes + 1);
  g.col_idx.reserve(entries);
  g.weights.reserve(entries);
  g.row_ptr.push_back(0);
  WorkPoll poll;
  for (std::size_t j = 0; j < nodes; ++j) {
    QV_TRY(poll.tick());
    if (j > 0) g.col_idx.push_back(static_cast<std::uint32_t>(j - 1));
    if (j + 1 < nodes) g.col_idx.push_back(static_cast<std::uint32_t>(j + 1));
    g.row_ptr.push_back(g.col_idx.size());
  }
  QV_TRY(append_polled(g.weights, entries, F{1}, poll));
  return g;
}

template <class F>
Result<Graph<F>> Graph<F>::cycle(std::uint64_t n) {
  const std::size_t nodes = as_size(n);
  if (nodes < 3) {
    // Not a simple graph; built exactly as the list rule says for completeness.
    std::vector<AdjacencyList<F>> lists(nodes);
    for (std::size_t j = 0; j + 1 < nodes; ++j) {
      lists[j].push_back({static_cast<std::uint32_t>(j + 1), F{1}});
      lists[j + 1].push_back({static_cast<std::uint32_t>(j), F{1}});
    }
    if (nodes > 0) {
      lists[nodes - 1].push_back({0, F{1}});
      lists[0].push_back({static_cast<std::uint32_t>(nodes - 1), F{1}});
    }
    return from_adjacency(n, std::move(lists));
  }
  require_memory(graph_bytes<F>(nodes, 2 * nodes));
  Graph g;
  g.n_nodes = n;
  g.row_ptr.reserve(nodes + 1);
  g.col_idx.reserve(2 * nodes);
  g.weights.reserve(2 * nodes);
  g.row_ptr.push_back(0);
  WorkPoll poll;
  for (std::size_t j = 0; j < nodes; ++j) {
    QV_TRY(poll.tick());
    if (j == 0) {
      g.col_idx.push_back(1);
      g.col_idx.push_back(static_cast<std::uint32_t>(nodes - 1));
    } else if (j + 1 == nodes) {
      g.col_idx.push_back(0);
      g.col_idx.push_back(static_cast<std::uint32_t>(j - 1));
    } else {
      g.col_idx.push_back(static_cast<std::uint32_t>(j - 1));
      g.col_idx.push_back(static_cast<std::uint32_t>(j + 1));
    }
    g.row_ptr.push_back(g.col_idx.size());
  }
  QV_TRY(append_polled(g.weights, 2 * nodes, F{1}, poll));
  return g;
}

template <class F>
Result<Graph<F>> Graph<F>::erdos_renyi(std::uint64_t n, double p, std::uint64_t seed) {
  // The edge count is binomial, p*n*(n-1)/2 on average; the list of edges
  // drawn is part of the working set until it is packed.
  const auto bytes_for = [n](double edges) {
    const double total = edges * (sizeof(EdgeTriplet<F>) + 2.0 * (sizeof(std::uint32_t) + sizeof(F) +
                                                                  sizeof(std::pair<std::uint32_t, F>))) +
                         16.0 * (static_cast<double>(n) + 1.0);
    return total >= 0x1p64 ? UINT64_MAX : static_cast<std::uint64_t>(total);
  };
  const double pairs = 0.5 * static_cast<double>(n) * (static_cast<double>(n) - 1.0);
  require_memory(bytes_for(p >= 1.0 ? pairs : p > 0.0 ? p * pairs : 0.0));
  SplitMix64 rng{seed};
  std::vector<EdgeTriplet<F>> edges;
  WorkPoll poll;
  for (std::uint64_t i = 0; i < n; ++i) {
    QV_TRY(poll.tick());
    for (std::uint64_t j = i + 1; j < n; ++j) {
      QV_TRY(poll.tick());
      if (p > rng.uniform()) {
        if (edges.size() == edges.capacity()) require_memory(bytes_for(2.0 * static_cast<double>(edges.size())));
        edges.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), F{1}});
      }
    }
  }
  return pack_edges<F>(n, edges);
}

Result<GraphHandle<double>> zero_edge_graph(std::uint64_t n) {
  QV_ASSIGN_OR_RETURN(Graph<double> g, Graph<double>::from_edges(n, {}));
  return share_graph(std::move(g));
}

namespace {

template <class Poll>
Result<std::vector<EdgeTriplet<float>>> edges_f32(const Graph<double>& g, Poll& poll) {
  std::vector<EdgeTriplet<float>> out;
  out.reserve(g.col_idx.size() / 2);
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const auto cols = g.row_cols(u);
    const auto ws = g.row_weights(u);
    for (std::size_t k = 0; k < cols.size(); ++k)
      if (u < cols[k]) out.push_back({static_cast<std::uint32_t>(u), cols[k], static_cast<float>(ws[k])});
    QV_TRY(poll.tick(1 + cols.size()));
  }
  return out;
}

}  // namespace

Result<std::vector<EdgeTriplet<float>>> graph_edges_f32(const Graph<double>& g, WorkPoll& poll) {
  return edges_f32(g, poll);
}

std::vector<EdgeTriplet<float>> graph_edges_f32(const Graph<double>& g) {
  NoWorkPoll none;
  return edges_f32(g, none).value();
}

Result<Graph<float>> to_f32(const Graph<double>& g) {
  WorkPoll poll;
  QV_ASSIGN_OR_RETURN(const std::vector<EdgeTriplet<float>> edges, graph_edges_f32(g, poll));
  return Graph<float>::from_edges(g.n_nodes, edges);
}

std::vector<float> values_to_f32(std::span<const double> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

Result<std::vector<float>> values_to_f32(std::span<const double> values, WorkPoll& poll) {
  // Cleared, then written in place, as the one-pass version does.
  QV_ASSIGN_OR_RETURN(std::vector<float> out, zeros_polled<float>(values.size(), poll));
  QV_TRY(for_each_polled_block(values.size(), poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<float>(values[i]);
  }));
  return out;
}

template struct Graph<double>;
template struct Graph<float>;

}  // namespace quorvane
