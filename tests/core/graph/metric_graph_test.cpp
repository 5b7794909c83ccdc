// Metric graphs: the check order of the builder, the bounded vertex labels,
// incidence lists (sparse labels, loops), the builders and the projections.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/interrupt.hpp"
#include "graph/metric_graph.hpp"

namespace quorvane {
namespace {

using Ends = std::vector<MetricGraph::Endpoints>;
using Edges = std::vector<std::size_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kLengthMsg = "all edge lengths must be finite and positive";
constexpr const char* kGridMsg = "an edge needs at least 4 grid points (Catmull-Rom stencil); n_grid = ";
constexpr const char* kLabelMsg = "vertex index must be < 4294967296";

struct CreateCase {
  std::string name;
  Ends ends;
  std::vector<double> lengths;
  std::size_t n;
  const char* what;
  double value;
};

class MetricGraphCreateChecks : public ::testing::TestWithParam<CreateCase> {};

TEST_P(MetricGraphCreateChecks, FirstFailingCheckWins) {
  const CreateCase& c = GetParam();
  const Result<MetricGraph> r = MetricGraph::create(c.ends, c.lengths, c.n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(r.error().text, c.what);
  EXPECT_EQ(r.error().a, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetricGraphCreateChecks,
    ::testing::Values(
        CreateCase{"count_mismatch", {{0, 1}, {1, 2}}, {1.0}, 3, "the endpoint pairs and the edge lengths differ in number", 2},
        CreateCase{"no_edges", {}, {}, 3, "graph must have at least 1 edge", 0},
        CreateCase{"grid_before_lengths", {{0, 1}}, {-1.0}, 3, kGridMsg, 3},
        CreateCase{"first_bad_length", {{0, 1}, {1, 2}, {2, 3}}, {1.0, 0.0, -1.0}, 8, kLengthMsg, 1},
        CreateCase{"nan_length", {{0, 1}, {1, 2}}, {1.0, kNaN}, 8, kLengthMsg, 1},
        CreateCase{"inf_length", {{0, 1}}, {kInf}, 8, kLengthMsg, 0},
        CreateCase{"negative_zero_length", {{0, 1}}, {-0.0}, 8, kLengthMsg, 0},
        CreateCase{"grid_before_labels", {{0, 1ull << 40}}, {1.0}, 3, kGridMsg, 3},
        CreateCase{"length_before_label", {{0, 1ull << 40}, {0, 1}}, {1.0, -2.0}, 8, kLengthMsg, 1},
        CreateCase{"first_label_in_edge_order", {{0, 1}, {4294967296ull, 5ull << 32}}, {1.0, 1.0}, 8, kLabelMsg,
                   4294967296.0},
        CreateCase{"largest_label", {{std::numeric_limits<std::uint64_t>::max(), 0}}, {1.0}, 8, kLabelMsg,
                   18446744073709551616.0},
        // A positive subnormal passes the length check, but no grid of 8
        // distinct nodes fits in it: refused instead of stepping NaN.
        CreateCase{"subnormal_length", {{0, 1}}, {5e-324}, 8, "grid spacing must be finite and > 0", 0}),
    [](const auto& info) { return info.param.name; });

TEST(MetricGraph, SparseLabelsKeepRecordsOnlyForTouchedVertices) {
  const Result<MetricGraph> r = MetricGraph::create({{0, 2}, {2, 5}}, {1.0, 2.0}, 8);
  ASSERT_TRUE(r.ok());
  const MetricGraph& g = r.value();
  EXPECT_EQ(g.n_vertices(), 6u);
  EXPECT_EQ(g.n_edges(), 2u);
  EXPECT_EQ(g.touched_vertices().size(), 3u);
  EXPECT_EQ(g.incident_edges(0), (Edges{0}));
  EXPECT_EQ(g.incident_edges(2), (Edges{0, 1}));
  EXPECT_EQ(g.incident_edges(5), (Edges{1}));
  for (const std::uint64_t v : {1, 3, 4, 6, 1000}) EXPECT_TRUE(g.incident_edges(v).empty()) << v;
  const Result<VertexProjection> p3 = VertexProjection::create(g, 3);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3.value().degree(), 0u);
  const Result<VertexProjection> p6 = VertexProjection::create(g, 6);
  ASSERT_FALSE(p6.ok());
  EXPECT_STREQ(p6.error().text, "vertex_index must be < graph.n_vertices");
  EXPECT_EQ(p6.error().a, 6.0);
  // Grids: [0, ℓ_e], n points, reflecting.
  EXPECT_EQ(g.edge_grids()[1].xmin, 0.0);
  EXPECT_EQ(g.edge_grids()[1].xmax, 2.0);
  EXPECT_EQ(g.edge_grids()[1].n, 8u);
  EXPECT_EQ(g.edge_grids()[1].boundary.tag, BoundaryTag::Reflect);
}

TEST(MetricGraph, LabelsNearTheBoundCostNothing) {
  // Two edges through vertex 4e9: three records, not four billion.
  const Result<MetricGraph> r = MetricGraph::create({{0, 4000000000ull}, {4000000000ull, 4294967295ull}}, {1.0, 1.0}, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n_vertices(), 4294967296ull);
  EXPECT_EQ(r.value().touched_vertices().size(), 3u);
  EXPECT_EQ(r.value().incident_edges(4000000000ull), (Edges{0, 1}));
}

TEST(MetricGraph, LoopStandsTwiceStartThenEnd) {
  const Result<MetricGraph> r = MetricGraph::create({{3, 3}}, {1.0}, 8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().n_vertices(), 4u);
  const auto ends = r.value().incident_ends(3);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].edge, 0u);
  EXPECT_FALSE(ends[0].at_end);
  EXPECT_EQ(ends[1].edge, 0u);
  EXPECT_TRUE(ends[1].at_end);
  EXPECT_EQ(VertexProjection::create(r.value(), 3).value().degree(), 2u);
}

TEST(MetricGraph, PathBuilder) {
  const MetricGraph g = MetricGraph::path(3, 1.0, 32).value();
  EXPECT_EQ(g.edge_endpoints(), (Ends{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(g.n_vertices(), 4u);
  EXPECT_EQ(g.incident_edges(1), (Edges{0, 1}));
  const VertexProjection p = VertexProjection::create(g, 1).value();
  EXPECT_EQ(p.incident_edges(), (Edges{0, 1}));
  EXPECT_EQ(p.weights, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(g.total_arc_length(), 3.0);
}

TEST(MetricGraph, StarBuilderPutsTheHubAtEveryStart) {
  const MetricGraph g = MetricGraph::star(4, 2.0, 8).value();
  EXPECT_EQ(g.edge_endpoints(), (Ends{{0, 1}, {0, 2}, {0, 3}, {0, 4}}));
  EXPECT_EQ(g.n_vertices(), 5u);
  const VertexProjection hub = VertexProjection::create(g, 0).value();
  EXPECT_EQ(hub.incident_edges(), (Edges{0, 1, 2, 3}));
  for (const EdgeEnd& en : hub.ends) EXPECT_FALSE(en.at_end);
  EXPECT_EQ(hub.weights, std::vector<double>(4, 0.25));
  EXPECT_EQ(g.total_arc_length(), 8.0);
}

// Enough edges for the incidence sort to work in several blocks that are then
// merged (ties across block boundaries), on few labels so that every list is
// long: each list must still hold its ends in edge order, start before end.
TEST(MetricGraph, IncidenceListsOfManyEdgesKeepEdgeOrder) {
  constexpr std::size_t kEdges = 150000;
  Ends ends(kEdges);
  std::uint64_t x = 12345;
  for (auto& ab : ends) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    ab = {(x >> 33) % 97, (x >> 13) % 97};
  }
  std::map<std::uint64_t, std::vector<std::pair<std::size_t, bool>>> want;
  for (std::size_t e = 0; e < kEdges; ++e) {
    want[ends[e].first].push_back({e, false});
    want[ends[e].second].push_back({e, true});
  }
  const MetricGraph g = MetricGraph::create(ends, std::vector<double>(kEdges, 1.0), 4).value();
  ASSERT_EQ(g.touched_vertices().size(), want.size());
  for (const auto& [v, list] : want) {
    const auto got = g.incident_ends(v);
    ASSERT_EQ(got.size(), list.size()) << "vertex " << v;
    for (std::size_t k = 0; k < list.size(); ++k) {
      EXPECT_EQ(got[k].edge, list[k].first) << "vertex " << v << " entry " << k;
      EXPECT_EQ(got[k].at_end, list[k].second) << "vertex " << v << " entry " << k;
    }
  }
}

// A build under a hook that asks to stop ends with the interrupted error.
TEST(MetricGraph, BuildOfManyEdgesStopsAtAPoll) {
  const InterruptHook stop{[](void*) { return true; }, nullptr};
  const ScopedInterruptHook scope(stop);
  // The first poll calls the hook once a poll interval has passed since this
  // thread's last hook call.
  std::this_thread::sleep_for(kInterruptPollInterval + std::chrono::milliseconds(10));
  const Result<MetricGraph> r = MetricGraph::star(100000, 1.0, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_interrupted(r.error()));
}

// Unequal spacings: each end weighs with its share h/2 of its edge's trapezoid
// mass, so joining the ends keeps the mass, and an excess handed in is taken
// back out of the same mass.
TEST(MetricGraph, ProjectionWeighsEndsByTheirMassShare) {
  const MetricGraph g = MetricGraph::create({{0, 1}, {2, 0}, {0, 3}}, {1.0, 2.0, 3.0}, 8).value();
  const VertexProjection hub = VertexProjection::create(g, 0).value();
  ASSERT_EQ(hub.weights.size(), 3u);
  EXPECT_NEAR(hub.weights[0], 1.0 / 6.0, 1e-16);
  EXPECT_NEAR(hub.weights[1], 2.0 / 6.0, 1e-16);
  EXPECT_NEAR(hub.weights[2], 3.0 / 6.0, 1e-16);
  EXPECT_NEAR(hub.mass_share, 6.0 / 7.0 / 2.0, 1e-16);
  for (const double excess : {0.0, 0.125}) {
    std::vector<GridFn1D<double>> s = g.zero_edge_states();
    s[0].values.front() = 1.0;  // edge 0 starts at the hub, edge 1 ends there
    s[1].values.back() = 4.0;
    s[2].values.front() = -2.0;
    const double before = (1.0 / 7.0) * 1.0 + (2.0 / 7.0) * 4.0 + (3.0 / 7.0) * -2.0;  // Σ h_k g_k
    hub.apply(s, excess);
    const double v = s[0].values.front();
    EXPECT_EQ(s[1].values.back(), v);
    EXPECT_EQ(s[2].values.front(), v);
    EXPECT_NEAR(hub.mass_share * v, 0.5 * before - excess, 1e-15);
  }
}

TEST(MetricGraph, BuilderErrors) {
  struct Case {
    Result<MetricGraph> r;
    const char* what;
    double value;
  };
  const Case cases[] = {
      {MetricGraph::path(0, 1.0, 32), "path graph requires n_edges >= 1", 0},
      {MetricGraph::star(0, 1.0, 32), "star graph requires n_arms >= 1", 0},
      {MetricGraph::star(3, -1.0, 32), kLengthMsg, 0},
      {MetricGraph::path(2, 1.0, 3), kGridMsg, 3},
      {MetricGraph::path(3, kNaN, 32), kLengthMsg, 0},
      // Refused before 2³² edges are allocated.
      {MetricGraph::path(1ull << 32, 1.0, 32), kLabelMsg, 4294967296.0},
      {MetricGraph::star(1ull << 40, 1.0, 32), kLabelMsg, 1099511627776.0},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.what;
    EXPECT_STREQ(c.r.error().text, c.what);
    EXPECT_EQ(c.r.error().a, c.value);
  }
}

TEST(MetricGraph, TripletLabelsAreWholeNumbersAndSaturate) {
  const std::vector<double> t = {1.0, 0.0, 1.0, -0.0, 2.0, 1.0, 0.0, 0.0, 0.5};
  const MetricGraph g = MetricGraph::from_triplets(t, 8).value();
  EXPECT_EQ(g.edge_endpoints(), (Ends{{1, 0}, {0, 2}, {0, 0}}));
  EXPECT_EQ(g.edge_lengths(), (std::vector<double>{1.0, 1.0, 0.5}));

  // Truncated, each of these would name some vertex: refused with the index of
  // its triplet, before the other checks (the grid of 3 points here).
  for (const double bad : {1.9, -3.0, kNaN, kInf, -kInf, 0.99, -1e-300}) {
    for (const std::size_t column : {0u, 1u}) {
      std::vector<double> u = {0.0, 1.0, 1.0, 1.0, 2.0, 1.0};
      u[3 + column] = bad;
      const Result<MetricGraph> r = MetricGraph::from_triplets(u, 3);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_STREQ(r.error().text, kTripletLabelNotWhole);
      EXPECT_EQ(r.error().a, 1.0);
    }
  }

  const std::vector<double> huge = {0.0, 1e30, 1.0};
  const Result<MetricGraph> r = MetricGraph::from_triplets(huge, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, kLabelMsg);
  EXPECT_EQ(r.error().a, 18446744073709551616.0);

  const std::vector<double> bad_length = {0.0, 1.0, 1.0, 1.0, 2.0, kInf};
  const Result<MetricGraph> rl = MetricGraph::from_triplets(bad_length, 8);
  ASSERT_FALSE(rl.ok());
  EXPECT_STREQ(rl.error().text, kLengthMsg);
  EXPECT_EQ(rl.error().a, 1.0);
}

TEST(MetricGraph, ZeroEdgeStatesFollowTheEdgeGrids) {
  const MetricGraph g = MetricGraph::create({{0, 1}, {1, 2}}, {1.0, 3.0}, 5).value();
  const auto s = g.zero_edge_states();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].grid.xmax, 3.0);
  EXPECT_EQ(s[1].values, std::vector<double>(5, 0.0));
}

TEST(MetricGraph, TotalArcLengthIsTheLeftToRightSum) {
  // 1 + 1e-16 rounds back to 1 at every step: a left-to-right sum gives 1,
  // a sum of the small terms first would not.
  const MetricGraph g = MetricGraph::create({{0, 1}, {1, 2}, {2, 3}}, {1.0, 1e-16, 1e-16}, 4).value();
  EXPECT_EQ(g.total_arc_length(), 1.0);
}

}  // namespace
}  // namespace quorvane
