// Graph builders: row layout, validation order of the edge-list builder, the
// sort of long and short adjacency rows, the single-precision copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "foundation/error_kind.hpp"
#include "graph/graph.hpp"

namespace quorvane {
namespace {

using Rows = std::vector<std::vector<std::uint32_t>>;

template <class F>
Rows rows_of(const Graph<F>& g) {
  Rows out;
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const auto c = g.row_cols(u);
    out.emplace_back(c.begin(), c.end());
  }
  return out;
}

// Invariants 1-5 of a valid graph.
template <class F>
void expect_valid(const Graph<F>& g) {
  // ASSERT rather than EXPECT: the loops below read row_ptr up to index n_nodes, so a short
  // row_ptr must stop the check before any out-of-range read.
  ASSERT_EQ(g.row_ptr.size(), g.n_nodes + 1);
  EXPECT_EQ(g.row_ptr[0], 0u);
  EXPECT_EQ(g.row_ptr.back(), g.col_idx.size());
  EXPECT_EQ(g.weights.size(), g.col_idx.size());
  for (std::uint64_t u = 0; u < g.n_nodes; ++u) {
    const auto c = g.row_cols(u);
    const auto w = g.row_weights(u);
    for (std::size_t k = 0; k < c.size(); ++k) {
      EXPECT_LT(c[k], g.n_nodes);
      EXPECT_NE(c[k], u);
      if (k > 0) {
        // Strictly increasing columns mean each row is sorted and holds no index twice.
        EXPECT_LT(c[k - 1], c[k]);
      }
      // A NaN weight fails the comparison with zero as well as isfinite, so one check covers zero,
      // negative, infinite and NaN weights.
      EXPECT_TRUE(w[k] > F{0} && std::isfinite(w[k]));
      // The partner entry carries the same weight.
      const auto pc = g.row_cols(c[k]);
      const auto pw = g.row_weights(c[k]);
      bool found = false;
      // The partner row is scanned to its end, so if one column appeared twice, each copy's weight
      // would still be compared.
      for (std::size_t m = 0; m < pc.size(); ++m)
        if (pc[m] == u) {
          found = true;
          EXPECT_EQ(pw[m], w[k]);
        }
      // Every directed entry (u, v) needs a matching (v, u); together with the weight check this
      // makes the stored graph symmetric.
      EXPECT_TRUE(found) << "no partner for (" << u << ", " << c[k] << ")";
    }
  }
}

TEST(Graph, PathAndCycleRows) {
  // One node and no edges: a single empty row, so row_ptr is {0, 0}.
  const Graph<double> p1 = Graph<double>::path(1).value();
  EXPECT_EQ(p1.row_ptr, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(p1.col_idx.empty());

  const Graph<double> p4 = Graph<double>::path(4).value();
  // Four nodes give three undirected edges, stored as six directed entries, all of weight 1.0.
  EXPECT_EQ(rows_of(p4), (Rows{{1}, {0, 2}, {1, 3}, {2}}));
  EXPECT_EQ(p4.weights, std::vector<double>(6, 1.0));
  expect_valid(p4);

  // The placeholder rule needs a node-free path without wrap-around.
  const Graph<double> p0 = Graph<double>::path(0).value();
  EXPECT_EQ(p0.n_nodes, 0u);
  EXPECT_EQ(p0.row_ptr, (std::vector<std::uint64_t>{0}));

  // In cycle(3) each node is adjacent to both others, so the wrap-around edge 2-0 adds nothing
  // new.
  EXPECT_EQ(rows_of(Graph<double>::cycle(3).value()), (Rows{{1, 2}, {0, 2}, {0, 1}}));
  const Graph<double> c6 = Graph<double>::cycle(6).value();
  // Node 0's wrap-around neighbour 5 appears after 1 because rows are sorted by column.
  EXPECT_EQ(rows_of(c6), (Rows{{1, 5}, {0, 2}, {1, 3}, {2, 4}, {3, 5}, {0, 4}}));
  expect_valid(c6);

  // path and cycle build their rows directly; they agree with the list rule.
  std::vector<EdgeTriplet<double>> edges;
  for (std::uint32_t j = 0; j + 1 < 6; ++j) edges.push_back({j, j + 1, 1.0});
  // The closing edge is given as (5, 0), the opposite orientation, so the list builder must still
  // file it under both nodes.
  edges.push_back({5, 0, 1.0});
  const Graph<double> from_list = Graph<double>::from_edges(6, edges).value();
  // Only structure is compared; every weight here is 1.0 on both sides.
  EXPECT_EQ(from_list.row_ptr, c6.row_ptr);
  EXPECT_EQ(from_list.col_idx, c6.col_idx);
}

// One rejected edge list; name becomes the test's suffix through the lambda given to the
// instantiation.
struct EdgeErrorCase {
  const char* name;
  std::uint64_t n;
  std::vector<EdgeTriplet<double>> edges;
  const char* text;  // "[Kind] message" as Python shows it
};

class GraphFromEdgesError : public ::testing::TestWithParam<EdgeErrorCase> {};

TEST_P(GraphFromEdgesError, FirstFailingTripletAndCheck) {
  const EdgeErrorCase& c = GetParam();
  const Result<Graph<double>> r = Graph<double>::from_edges(c.n, c.edges);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::DomainViolation);
  // The same internal kind yields both "[OutOfDomain]" and "[NanInf]" labels below, so the label
  // comes from the classification of the whole error, not from kind alone.
  EXPECT_EQ(classify_core_error(r.error()).text(), c.text);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows in the messages count triplets from 0; the cases fix the order of checks on one triplet:
// self-loop, then node index, then weight, with +0 and -0 reported as out of domain and inf and
// NaN as non-finite.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphFromEdgesError,
    ::testing::Values(
        EdgeErrorCase{"reversed_duplicate", 3, {{0, 1, 2.0}, {1, 0, 3.0}},
                      "[OutOfDomain] edges row 1: (1, 0) repeats an earlier edge; each edge is given once"},
        EdgeErrorCase{"same_duplicate", 3, {{0, 2, 1.0}, {1, 2, 1.0}, {0, 2, 1.0}},
                      "[OutOfDomain] edges row 2: (0, 2) repeats an earlier edge; each edge is given once"},
        // The self-loop check comes before the index check.
        EdgeErrorCase{"self_loop_out_of_range", 3, {{2, 2, 1.0}, {5, 5, 1.0}},
                      "[OutOfDomain] edges row 0 joins node 2 to itself; an edge joins two different nodes"},
        EdgeErrorCase{"index_before_weight", 3, {{0, 5, -1.0}},
                      "[OutOfDomain] edges row 0: (0, 5) names node 5; the graph has n_nodes = 3"},
        EdgeErrorCase{"zero_weight", 3, {{0, 1, 0.0}},
                      "[OutOfDomain] edges row 0: weight 0; a weight must be finite and > 0"},
        EdgeErrorCase{"negative_zero_weight", 3, {{0, 1, -0.0}},
                      "[OutOfDomain] edges row 0: weight -0; a weight must be finite and > 0"},
        EdgeErrorCase{"inf_weight", 3, {{0, 1, kInf}}, "[NanInf] edges row 0: weight inf; a weight must be finite and > 0"},
        EdgeErrorCase{"nan_weight", 3, {{0, 1, 1.0}, {1, 2, kNaN}},
                      "[NanInf] edges row 1: weight NaN; a weight must be finite and > 0"},
        // A later triplet's failure is not reached once an earlier one fails.
        EdgeErrorCase{"earliest_triplet_wins", 3, {{0, 1, 1.0}, {1, 0, 1.0}, {2, 2, 1.0}},
                      "[OutOfDomain] edges row 1: (1, 0) repeats an earlier edge; each edge is given once"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Graph, EdgeOrderAndOrientationDoNotMatter) {
  // A random weighted graph given twice: shuffled, with random orientations.
  std::mt19937_64 rng(7);
  const std::uint32_t n = 40;
  std::vector<EdgeTriplet<double>> edges;
  // Each of the 780 pairs i < j is kept with chance about 1/4, with a weight from 0.5 to 10.49 in
  // steps of 0.01.
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (rng() % 4 == 0) edges.push_back({i, j, 0.5 + static_cast<double>(rng() % 1000) / 100.0});
  std::vector<EdgeTriplet<double>> shuffled = edges;
  // The shuffle and the orientation flips draw from the same generator, continuing its sequence.
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (auto& e : shuffled)
    if (rng() % 2) std::swap(e.u, e.v);
  const Graph<double> a = Graph<double>::from_edges(n, edges).value();
  const Graph<double> b = Graph<double>::from_edges(n, shuffled).value();
  expect_valid(a);
  // Identical arrays show that the builder sorts each row and carries each weight with its column,
  // whatever the input order.
  EXPECT_EQ(a.row_ptr, b.row_ptr);
  EXPECT_EQ(a.col_idx, b.col_idx);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.n_directed_edges(), 2 * edges.size());

  // An empty list on 4 nodes gives five zero offsets: four empty rows.
  const Graph<double> isolated = Graph<double>::from_edges(4, std::vector<EdgeTriplet<double>>{}).value();
  EXPECT_EQ(isolated.row_ptr, std::vector<std::uint64_t>(5, 0));
}

TEST(Graph, AdjacencyRowsOfTwentyAndTwentyOneAreSorted) {
  // Row 0 holds 20 neighbours in descending order, row 1 holds 21; the
  // insertion sort serves the first, the general sort the second.
  for (std::uint32_t len : {20u, 21u}) {
    std::vector<AdjacencyList<double>> lists(len + 1);
    // Descending input: for len = 20 the first entry is {20, 10.0}, and the sorted row must be
    // 1..20.
    for (std::uint32_t k = len; k >= 1; --k) lists[0].push_back({k, static_cast<double>(k) * 0.5});
    const Graph<double> g = Graph<double>::from_adjacency(len + 1, std::move(lists));
    ASSERT_EQ(g.degree(0), len);
    for (std::uint32_t k = 0; k < len; ++k) {
      // Row 0 starts at offset 0, so its entries are col_idx[0] through col_idx[len - 1].
      EXPECT_EQ(g.col_idx[k], k + 1);
      EXPECT_EQ(g.weights[k], static_cast<double>(k + 1) * 0.5);  // weights travel with their index
    }
  }
  // Straight insertion keeps equal indices in input order.
  std::vector<AdjacencyList<double>> dup(1);
  // Sorted with equal indices kept in input order: {1, 2.0}, {1, 4.0}, {3, 1.0}, {3, 3.0}, hence
  // weights 2, 4, 1, 3.
  dup[0] = {{3, 1.0}, {1, 2.0}, {3, 3.0}, {1, 4.0}};
  const Graph<double> g = Graph<double>::from_adjacency(1, std::move(dup));
  EXPECT_EQ(g.weights, (std::vector<double>{2.0, 4.0, 1.0, 3.0}));
}

TEST(Graph, ErdosRenyiIsMonotoneInP) {
  const Graph<double> empty = Graph<double>::erdos_renyi(12, 0.0, 5).value();
  EXPECT_TRUE(empty.col_idx.empty());
  // A NaN probability yields an empty graph rather than an error.
  EXPECT_TRUE(Graph<double>::erdos_renyi(12, kNaN, 5).value().col_idx.empty());
  // p = 1 gives the complete graph: 12 * 11 = 132 directed entries.
  EXPECT_EQ(Graph<double>::erdos_renyi(12, 1.0, 5).value().n_directed_edges(), 12u * 11u);
  const Graph<double> sparse = Graph<double>::erdos_renyi(30, 0.2, 9).value();
  const Graph<double> dense = Graph<double>::erdos_renyi(30, 0.6, 9).value();
  expect_valid(dense);
  // With the same seed, every edge of the p = 0.2 graph must also be in the p = 0.6 graph.
  for (std::uint64_t u = 0; u < 30; ++u)
    for (std::uint32_t v : sparse.row_cols(u)) {
      const auto d = dense.row_cols(u);
      EXPECT_NE(std::find(d.begin(), d.end(), v), d.end());
    }
}

TEST(Graph, SinglePrecisionCopy) {
  // 1e-30 lies inside float's normal range, so all three weights convert without refusal.
  const std::vector<EdgeTriplet<double>> edges = {{2, 0, 0.1}, {0, 1, 3.0}, {1, 2, 1e-30}};
  const Graph<double> g = Graph<double>::from_edges(3, edges).value();
  const Graph<float> f = to_f32(g).value();
  EXPECT_EQ(f.row_ptr, g.row_ptr);
  EXPECT_EQ(f.col_idx, g.col_idx);
  // Each float weight equals a plain static_cast of its double.
  for (std::size_t k = 0; k < g.weights.size(); ++k) EXPECT_EQ(f.weights[k], static_cast<float>(g.weights[k]));

  // The checks fit a list of each undirected edge once, with u < v, in row order: (0, 1), (0, 2),
  // (1, 2).
  const auto edges32 = graph_edges_f32(g);
  ASSERT_EQ(edges32.size(), 3u);
  EXPECT_EQ(edges32[0].u, 0u);
  EXPECT_EQ(edges32[0].v, 1u);
  EXPECT_EQ(edges32[1].v, 2u);
  EXPECT_EQ(edges32[2].u, 1u);

  // A subnormal double narrows to 0 and 1e300 to +inf: both refused, with the
  // narrowed value.
  for (const auto& [w, narrowed] : {std::pair{5e-324, 0.0}, std::pair{1e300, kInf}}) {
    const std::vector<EdgeTriplet<double>> one = {{0, 1, w}};
    // The double graph accepts both weights, since each is finite and > 0; only the narrowing
    // fails.
    const Graph<double> wide = Graph<double>::from_edges(2, one).value();
    const Result<Graph<float>> r = to_f32(wide);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, kEdgeWeight);
    // The error's b field carries the narrowed value: 0 for the subnormal, +inf for 1e300.
    EXPECT_EQ(r.error().b, narrowed);
  }
}

TEST(Graph, ValuesToF32RoundsToNearestEven) {
  // At 1.0 the float spacing is 2^-23, so 1 + 2^-24 lies halfway to the next float and 1 + 1.5 *
  // 2^-23 halfway between 1 + 2^-23 and 1 + 2^-22; 1e39 exceeds the largest float.
  const std::vector<double> v = {1.0 + 0x1.0p-24, 1.0 + 0x1.8p-23, 1e39, -1e39, kNaN};
  const std::vector<float> f = values_to_f32(v);
  EXPECT_EQ(f[0], 1.0f);                    // tie -> even
  EXPECT_EQ(f[1], 1.0f + 0x1.0p-22f);       // tie -> even (upwards)
  EXPECT_EQ(f[2], std::numeric_limits<float>::infinity());
  EXPECT_EQ(f[3], -std::numeric_limits<float>::infinity());
  // Unlike to_f32, this conversion refuses nothing: overflow becomes a signed infinity and NaN
  // passes through.
  EXPECT_TRUE(std::isnan(f[4]));
}

TEST(GraphSignal, ZerosShareTheGraph) {
  const GraphHandle<double> g = share_graph(Graph<double>::path(5).value());
  const GraphSignal<double> s = GraphSignal<double>::zeros(g);
  EXPECT_EQ(s.values, std::vector<double>(5, 0.0));
  EXPECT_EQ(s.graph, g);
  // A count of 2 shows that the signal holds a second handle to the same graph, not a copy of it.
  EXPECT_EQ(g.use_count(), 2);
}

}  // namespace
}  // namespace quorvane
