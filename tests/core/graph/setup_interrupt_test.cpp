// The graph builders walk every node and edge of their input: they poll for
// an interrupt as they go, and end with the interrupted error once the hook
// asks to stop, so a set-up call on millions of nodes can be stopped.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graph/graph.hpp"
#include "graph/laplacian.hpp"
#include "graph/metric_graph.hpp"
#include "graph/quantum_graph_heat.hpp"
#include "graph/strang_graph.hpp"
#include "graph/var_coef_heat.hpp"
#include "interrupt_fixtures.hpp"

namespace quorvane {
namespace {

using testing::build_under_stopping_hook;
using testing::expect_completes_and_stops_at_a_poll;
using testing::SetupCase;
using testing::status_of;

// Far more nodes than the work between two polls.
constexpr std::uint64_t kNodes = 200000;

// The inputs, built once, before any hook (their own builders poll too).
const Graph<double>& path_graph() {
  static const Graph<double> g = Graph<double>::path(kNodes).value();
  return g;
}

const Graph<float>& path_graph_f32() {
  static const Graph<float> g = Graph<float>::path(kNodes).value();
  return g;
}

const GraphHandle<double>& shared_path() {
  static const GraphHandle<double> g = share_graph(Graph<double>::path(kNodes).value());
  return g;
}

const MetricGraph& star() {
  static const MetricGraph g = MetricGraph::star(kNodes, 1.0, 8).value();
  return g;
}

std::vector<EdgeTriplet<double>> path_edges() {
  std::vector<EdgeTriplet<double>> e;
  for (std::uint32_t i = 0; i + 1 < kNodes; ++i) e.push_back({i, i + 1, 1.0});
  return e;
}

class GraphSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(GraphSetup, CompletesWithoutAHookAndStopsAtAPollUnderAStoppingHook) {
  expect_completes_and_stops_at_a_poll(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Builders, GraphSetup,
    ::testing::Values(
        SetupCase{"FromEdges", [] { return status_of(Graph<double>::from_edges(kNodes, path_edges())); }},
        SetupCase{"CombinatorialLaplacian", [] { return status_of(laplacian_from_graph_polled(path_graph(), false)); }},
        SetupCase{"NormalizedLaplacian", [] { return status_of(laplacian_from_graph_polled(path_graph(), true)); }},
        SetupCase{"SinglePrecisionLaplacian",
                  [] { return status_of(laplacian_from_graph_polled(path_graph_f32())); }},
        SetupCase{"FromCsrParts",
                  [] {
                    const Laplacian<double> l = laplacian_from_graph(path_graph(), false);
                    return status_of(from_csr_parts(l.n_nodes, l.row_ptr, l.col_idx, l.vals,
                                                    LaplacianKind::GeneralSymmetric));
                  }},
        SetupCase{"StrangSplit", [] { return status_of(StrangSplitGraph::new_bipartite_path(path_graph())); }},
        SetupCase{"VarCoefHeat",
                  [] {
                    return status_of(
                        VarCoefGraphHeatChernoff<double>::create(shared_path(), std::vector<double>(kNodes, 1.0), 4.0));
                  }},
        SetupCase{"QuantumGraphHeat",
                  [] {
                    return status_of(QuantumGraphHeatChernoff::create(star()));
                  }}),
    testing::setup_case_name);

// The assembly that cannot report an interrupt does not poll: under a hook
// that asks to stop it still builds the whole Laplacian, the one the polled
// assembly builds without a hook.
TEST(GraphSetup, UnpolledAssemblyIgnoresAStoppingHook) {
  for (const bool normalized : {false, true}) {
    const Laplacian<double> want = laplacian_from_graph_polled(path_graph(), normalized).value();
    Laplacian<double> got;
    const Status s = build_under_stopping_hook([&] {
      got = laplacian_from_graph(path_graph(), normalized);
      return ok_status();
    });
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(got.row_ptr, want.row_ptr);
    EXPECT_EQ(got.col_idx, want.col_idx);
    EXPECT_EQ(got.vals, want.vals);
    EXPECT_EQ(got.rho_bar, want.rho_bar);
    EXPECT_EQ(got.band, want.band);
  }
}

}  // namespace
}  // namespace quorvane
