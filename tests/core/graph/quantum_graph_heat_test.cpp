// The quantum-graph heat step: the choice of mode, the step's errors, the
// vertex conditions (continuity, loops) and the heat flow against closed-form
// Kirchhoff eigenmodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/coeff.hpp"
#include "foundation/parallel1d.hpp"
#include "graph/quantum_graph_heat.hpp"

namespace quorvane {
namespace {

using Ends = std::vector<MetricGraph::Endpoints>;
using States = std::vector<GridFn1D<double>>;
constexpr double kPi = std::numbers::pi;

QuantumGraphHeatChernoff kernel_of(const Result<MetricGraph>& g) {
  if (!g.ok()) ADD_FAILURE() << g.error().text;
  return QuantumGraphHeatChernoff::create(g.value()).value();
}

// Per-edge states from f(e, x) at the nodes of each edge.
template <class Fn>
States states_of(const MetricGraph& g, Fn f) {
  States s = g.zero_edge_states();
  for (std::size_t e = 0; e < s.size(); ++e)
    for (std::size_t i = 0; i < s[e].values.size(); ++i) s[e].values[i] = f(e, s[e].grid.node(i));
  return s;
}

using Mode = QuantumGraphHeatChernoff::Mode;

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct ModeCase {
  std::string name;
  Ends ends;
  std::vector<double> lengths;
  Mode mode;
  double limit = kNoLimit;   // the step limit sqrt(tau) <= limit
  std::size_t limit_edge = 0;
};

class QuantumGraphMode : public ::testing::TestWithParam<ModeCase> {};

// The step limit is the shortest edge at a vertex of degree >= 2 in the Vertex
// mode; the combined grids and graphs without such a vertex have none.
TEST_P(QuantumGraphMode, CombinedExactlyForEvenlyDividedChainsAndTheStepLimit) {
  const ModeCase& c = GetParam();
  const QuantumGraphHeatChernoff k = kernel_of(MetricGraph::create(c.ends, c.lengths, 8));
  EXPECT_EQ(k.mode(), c.mode);
  EXPECT_EQ(k.combined(), c.mode != Mode::Vertex);
  EXPECT_EQ(k.limit_length(), c.limit);
  EXPECT_EQ(k.limit_edge(), c.limit_edge);
  if (std::isfinite(c.limit)) {
    EXPECT_TRUE(k.within_limit(c.limit * c.limit));
    EXPECT_FALSE(k.within_limit(std::nextafter(c.limit, 2.0 * c.limit) * std::nextafter(c.limit, 2.0 * c.limit)));
  } else {
    EXPECT_TRUE(k.within_limit(1e300));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuantumGraphMode,
    ::testing::Values(ModeCase{"one_edge_path", {{0, 1}}, {1.0}, Mode::Vertex},
                      ModeCase{"three_edge_path", {{0, 1}, {1, 2}, {2, 3}}, {1.0, 1.0, 1.0}, Mode::Chain},
                      ModeCase{"reversed_edge_path", {{0, 1}, {2, 1}}, {1.0, 1.0}, Mode::Vertex, 1.0, 0},
                      ModeCase{"two_arm_star", {{0, 1}, {0, 2}}, {1.0, 1.0}, Mode::Vertex, 1.0, 0},
                      ModeCase{"three_arm_star", {{0, 1}, {0, 2}, {0, 3}}, {1.0, 1.0, 1.0}, Mode::Vertex, 1.0, 0},
                      ModeCase{"triangle", {{0, 1}, {1, 2}, {2, 0}}, {1.0, 1.0, 1.0}, Mode::Cycle},
                      ModeCase{"two_edge_cycle", {{0, 1}, {1, 0}}, {1.0, 1.0}, Mode::Cycle},
                      ModeCase{"unequal_triangle", {{0, 1}, {1, 2}, {2, 0}}, {1.0, 2.0, 1.0}, Mode::Vertex, 1.0, 0},
                      ModeCase{"disjoint_edges", {{0, 1}, {2, 3}}, {1.0, 1.0}, Mode::Vertex},
                      ModeCase{"lengths_within_1e-12", {{0, 1}, {1, 2}}, {1.0, 1.0 + 1e-13}, Mode::Chain},
                      ModeCase{"lengths_beyond_1e-12", {{0, 1}, {1, 2}}, {1.0, 1.0 + 1e-11}, Mode::Vertex, 1.0, 0},
                      ModeCase{"chain_with_a_branch", {{0, 1}, {1, 2}, {1, 3}}, {1.0, 1.0, 1.0}, Mode::Vertex, 1.0, 0},
                      ModeCase{"single_loop", {{3, 3}}, {1.0}, Mode::Vertex, 1.0, 0},
                      ModeCase{"two_loops_at_one_vertex", {{0, 0}, {0, 0}}, {1.0, 1.0}, Mode::Vertex, 1.0, 0},
                      // The 0.001 edge meets no vertex of degree >= 2 and sets no limit.
                      ModeCase{"short_arm_and_a_shorter_lone_edge", {{0, 1}, {0, 2}, {0, 3}, {5, 6}},
                               {1.0, 0.01, 2.5, 0.001}, Mode::Vertex, 0.01, 1},
                      ModeCase{"short_bridge", {{0, 1}, {0, 2}, {2, 3}, {2, 4}}, {1.3, 0.02, 1.1, 0.7},
                               Mode::Vertex, 0.02, 1}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s)
        if (ch == '-' || ch == '.') ch = '_';
      return s;
    });

TEST(QuantumGraphHeat, BadTauFailsBeforeAnythingIsWritten) {
  for (const bool chain : {false, true}) {
    const MetricGraph g = chain ? MetricGraph::path(3, 1.0, 8).value() : MetricGraph::star(3, 1.0, 8).value();
    const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
    ASSERT_EQ(k.combined(), chain);
    auto work = k.make_work();
    const States src = states_of(g, [](std::size_t e, double x) { return x + static_cast<double>(e); });
    for (const double tau : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
      States dst = states_of(g, [](std::size_t, double) { return 7.0; });
      const Status st = k.apply_into(tau, src, dst, work);
      ASSERT_FALSE(st.ok());
      EXPECT_STREQ(st.error().text, "tau must be finite and >= 0");
      for (const auto& d : dst) EXPECT_EQ(d.values, std::vector<double>(8, 7.0));
    }
    States dst = g.zero_edge_states();
    EXPECT_TRUE(k.apply_into(-0.0, src, dst, work).ok());
  }
}

// τ = 0: every edge keeps its node values (up to the rounding of sampling
// at a node), and the ends that meet at a vertex of degree >= 2 become one
// value: their mean (the spacings are equal), in every mode.
TEST(QuantumGraphHeat, ZeroStepJoinsEndsAtVerticesOnly) {
  // A star (per vertex), a path (chain), a triangle (cycle), and a loop plus an
  // edge at one vertex.
  const Ends shapes[] = {{{0, 1}, {0, 2}, {0, 3}}, {{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 0}}, {{5, 5}, {5, 9}}};
  for (const Ends& ends : shapes) {
    const MetricGraph g = MetricGraph::create(ends, std::vector<double>(ends.size(), 1.0), 16).value();
    const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
    auto work = k.make_work();
    const States src = states_of(g, [](std::size_t e, double x) { return std::cos(3.0 * x + static_cast<double>(e)); });
    States dst = g.zero_edge_states();
    ASSERT_TRUE(k.apply_into(0.0, src, dst, work).ok());
    for (std::size_t e = 0; e < g.n_edges(); ++e)
      for (std::size_t i = 1; i + 1 < 16; ++i) EXPECT_NEAR(dst[e].values[i], src[e].values[i], 1e-14);
    const auto end_value = [](const States& s, const EdgeEnd& en) {
      return en.at_end ? s[en.edge].values.back() : s[en.edge].values.front();
    };
    for (const VertexIncidence& v : g.touched_vertices()) {
      double sum = 0.0;
      for (const EdgeEnd& en : v.ends) sum += end_value(src, en);
      const double expected = sum / static_cast<double>(v.ends.size());
      for (const EdgeEnd& en : v.ends) {
        EXPECT_NEAR(end_value(dst, en), expected, 1e-14) << "vertex " << v.vertex;
        EXPECT_EQ(end_value(dst, en), end_value(dst, v.ends.front())) << "vertex " << v.vertex;
      }
    }
  }
}

TEST(QuantumGraphHeat, LoopEndsBothTakeTheMean) {
  const MetricGraph g = MetricGraph::create({{3, 3}}, {1.0}, 8).value();
  const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
  auto work = k.make_work();
  const States src = states_of(g, [](std::size_t, double x) { return 2.0 + 4.0 * x; });  // ends 2 and 6
  States dst = g.zero_edge_states();
  ASSERT_TRUE(k.apply_into(0.0, src, dst, work).ok());
  EXPECT_EQ(dst[0].values.front(), 4.0);
  EXPECT_EQ(dst[0].values.back(), 4.0);
}

TEST(QuantumGraphHeat, CombinedStepJoinsEdgesExactly) {
  const MetricGraph g = MetricGraph::path(4, 0.5, 12).value();
  const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
  ASSERT_TRUE(k.combined());
  // Jumps at every interior vertex to start with.
  const std::vector<double> flat = [&] {
    std::vector<double> f;
    for (std::size_t e = 0; e < 4; ++e)
      for (std::size_t i = 0; i < 12; ++i) f.push_back(static_cast<double>(e * e) + 0.1 * static_cast<double>(i));
    return f;
  }();
  for (const std::uint64_t steps : {1, 7}) {
    const std::vector<double> out = k.evolve_flat(flat, 0.05, steps).value();
    for (std::size_t e = 0; e + 1 < 4; ++e) EXPECT_EQ(out[e * 12 + 11], out[(e + 1) * 12]) << e;
  }
}

TEST(QuantumGraphHeat, ConstantsStayConstantInBothModes) {
  const Result<MetricGraph> graphs[] = {MetricGraph::path(3, 1.0, 16), MetricGraph::star(5, 0.7, 16),
                                        MetricGraph::create({{0, 1}, {1, 2}, {2, 0}, {0, 0}}, {1, 2, 1, 0.5}, 16)};
  for (const auto& g : graphs) {
    const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g.value()).value();
    const std::vector<double> flat(g.value().n_edges() * 16, 3.25);
    const std::vector<double> out = k.evolve_flat(flat, 0.3, 40).value();
    for (const double v : out) EXPECT_NEAR(v, 3.25, 1e-13);
  }
}

// cos(πx) on every arm of a 3-arm star is a Kirchhoff eigenmode (zero slope at
// the hub and at the leaves): u(t) = e^{−π²t/2} cos(πx).  The arms see the
// same data and the same arithmetic, so they stay bitwise identical.
TEST(QuantumGraphHeat, StarFollowsItsCosineMode) {
  const MetricGraph g = MetricGraph::star(3, 1.0, 64).value();
  const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
  const std::size_t n = 64;
  std::vector<double> flat;
  for (std::size_t e = 0; e < 3; ++e)
    for (std::size_t i = 0; i < n; ++i) flat.push_back(std::cos(kPi * g.edge_grids()[e].node(i)));
  const double t = 0.2;
  const std::vector<double> out = k.evolve_flat(flat, t, 400).value();
  double err = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[i], out[n + i]);
    EXPECT_EQ(out[i], out[2 * n + i]);
    err = std::max(err, std::fabs(out[i] - std::exp(-kPi * kPi * t / 2.0) * std::cos(kPi * g.edge_grids()[0].node(i))));
  }
  EXPECT_LT(err, 1e-3);
}

// On a 3-edge path, cos(πX/3) over the global coordinate X ∈ [0, 3] is the
// first Neumann mode: u(t) = e^{−π²t/18} cos(πX/3).
TEST(QuantumGraphHeat, PathFollowsItsCosineMode) {
  const MetricGraph g = MetricGraph::path(3, 1.0, 32).value();
  const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
  ASSERT_TRUE(k.combined());
  const std::size_t n = 32;
  std::vector<double> flat, exact;
  const double t = 0.5;
  for (std::size_t e = 0; e < 3; ++e)
    for (std::size_t i = 0; i < n; ++i) {
      const double X = static_cast<double>(e) + g.edge_grids()[e].node(i);
      flat.push_back(std::cos(kPi * X / 3.0));
      exact.push_back(std::exp(-kPi * kPi * t / 18.0) * std::cos(kPi * X / 3.0));
    }
  const std::vector<double> out = k.evolve_flat(flat, t, 200).value();
  for (std::size_t j = 0; j < out.size(); ++j) EXPECT_NEAR(out[j], exact[j], 2e-3) << j;
}

// The evenly divided open chain, stepped as one line: the edges'
// values on one grid over the whole chain, two half steps τ/2 of the shift rule
// reflecting at the chain's two ends, the edges' values read back.  Returns the
// flat state after `steps` steps of t/steps.
std::vector<double> chain_reference(const std::vector<double>& flat, std::size_t n_edges, std::size_t n,
                                    double length, double t, std::uint64_t steps) {
  const std::size_t len = n_edges * (n - 1) + 1;
  const Grid1D<double> grid = Grid1D<double>::create(0.0, length * static_cast<double>(n_edges), len).value();
  const ShiftChernoff1D k = ShiftChernoff1D::builtin(grid, &coef_one_half, &coef_zero, &coef_zero, 0.5);
  GridFn1D<double> a{grid, std::vector<double>(len)};
  GridFn1D<double> b = a;
  for (std::size_t e = 0; e < n_edges; ++e)
    for (std::size_t j = 0; j < n; ++j) a.values[e * (n - 1) + j] = flat[e * n + j];
  const double tau = t / static_cast<double>(steps);
  for (std::uint64_t s = 0; s < steps; ++s) {
    EXPECT_TRUE(parallel_apply_into_1d(k, tau * 0.5, a, b).ok());
    EXPECT_TRUE(parallel_apply_into_1d(k, tau * 0.5, b, a).ok());
  }
  std::vector<double> out(n_edges * n);
  for (std::size_t e = 0; e < n_edges; ++e)
    for (std::size_t j = 0; j < n; ++j) out[e * n + j] = a.values[e * (n - 1) + j];
  return out;
}

// Equal spacings in the chain's orientation keep the chain rule exactly; with
// every other edge reversed the kernel continues the samples vertex by vertex
// instead, which is the same chain while √τ plus the stencil's 5 nodes stays
// within an edge (here √τ/h from 10 nodes down to 0.9).
TEST(QuantumGraphHeat, EqualSpacingsFollowTheChainRuleInAnyOrientation) {
  const std::size_t n = 33;
  const double length = 0.5, t = 0.15;
  for (const std::size_t n_edges : {2u, 3u, 4u}) {
    Ends forward, flipped;
    for (std::uint64_t e = 0; e < n_edges; ++e) {
      forward.push_back({e, e + 1});
      flipped.push_back(e % 2 == 1 ? MetricGraph::Endpoints{e + 1, e} : MetricGraph::Endpoints{e, e + 1});
    }
    const std::vector<double> lengths(n_edges, length);
    const QuantumGraphHeatChernoff chain = kernel_of(MetricGraph::create(forward, lengths, n));
    const QuantumGraphHeatChernoff vertex = kernel_of(MetricGraph::create(flipped, lengths, n));
    ASSERT_EQ(chain.mode(), Mode::Chain);
    ASSERT_EQ(vertex.mode(), Mode::Vertex);
    std::vector<double> flat(n_edges * n);
    for (std::size_t e = 0; e < n_edges; ++e)
      for (std::size_t j = 0; j < n; ++j) {
        const double X = length * (static_cast<double>(e) + static_cast<double>(j) / static_cast<double>(n - 1));
        flat[e * n + j] = std::cos(kPi * X) + 0.3 * std::sin(7.0 * X);
      }
    // The flipped graph's state: odd edges read from their other end.
    const auto flip = [&](std::vector<double> v) {
      for (std::size_t e = 1; e < n_edges; e += 2)
        std::reverse(v.begin() + static_cast<std::ptrdiff_t>(e * n), v.begin() + static_cast<std::ptrdiff_t>(e * n + n));
      return v;
    };
    for (const std::uint64_t steps : {1u, 20u, 2000u}) {
      const std::vector<double> expected = chain_reference(flat, n_edges, n, length, t, steps);
      const std::vector<double> a = chain.evolve_flat(flat, t, steps).value();
      const std::vector<double> b = flip(vertex.evolve_flat(flip(flat), t, steps).value());
      for (std::size_t j = 0; j < flat.size(); ++j) {
        ASSERT_NEAR(a[j], expected[j], 1e-13) << n_edges << " edges, " << steps << " steps, value " << j;
        ASSERT_NEAR(b[j], expected[j], 1e-13) << n_edges << " edges, " << steps << " steps, value " << j;
      }
    }
  }
}

// A closed chain is one periodic grid: a Fourier mode of the cycle decays as
// the heat flow's, first order in τ, and the closing vertex joins like the
// others.
TEST(QuantumGraphHeat, CycleRunsOnOnePeriodicGrid) {
  const std::size_t n = 40;
  const MetricGraph g = MetricGraph::create({{0, 1}, {1, 2}, {2, 0}}, {1.0, 1.0, 1.0}, n).value();
  const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
  ASSERT_EQ(k.mode(), Mode::Cycle);
  std::vector<double> flat;
  for (std::size_t e = 0; e < 3; ++e)
    for (std::size_t i = 0; i < n; ++i)
      flat.push_back(std::cos(2.0 * kPi * (static_cast<double>(e) + g.edge_grids()[e].node(i)) / 3.0 + 0.4));
  const double t = 0.5, decay = std::exp(-(2.0 * kPi / 3.0) * (2.0 * kPi / 3.0) * t / 2.0);
  double prev = 0.0;
  for (const std::uint64_t steps : {100u, 400u}) {
    const std::vector<double> out = k.evolve_flat(flat, t, steps).value();
    double err = 0.0;
    for (std::size_t j = 0; j < out.size(); ++j) err = std::max(err, std::fabs(out[j] - decay * flat[j]));
    EXPECT_EQ(out[2 * n + n - 1], out[0]);
    EXPECT_LT(err, 5e-4) << steps;  // 3.4e-4 and 8.4e-5 seen
    if (prev > 0.0) {
      EXPECT_LT(err, 0.3 * prev);  // first order in τ
    }
    prev = err;
  }
}

TEST(QuantumGraphHeat, HugeTauIsRefusedBeforeAnythingIsWritten) {
  for (const Ends& ends : {Ends{{0, 1}, {1, 2}}, Ends{{0, 1}, {0, 2}, {0, 3}}}) {
    const MetricGraph g = MetricGraph::create(ends, std::vector<double>(ends.size(), 1.0), 8).value();
    const QuantumGraphHeatChernoff k = QuantumGraphHeatChernoff::create(g).value();
    auto work = k.make_work();
    const States src = states_of(g, [](std::size_t, double x) { return x; });
    States dst = states_of(g, [](std::size_t, double) { return 7.0; });
    // √τ = 2^52 nodes of 1/7.
    const double tau = std::ldexp(1.0, 104) / 49.0;
    const Status st = k.apply_into(tau, src, dst, work);
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(st.error().text, kUnrepresentableStep);
    for (const auto& d : dst) EXPECT_EQ(d.values, std::vector<double>(8, 7.0));
    EXPECT_TRUE(k.apply_into(tau * 0.99, src, dst, work).ok());
  }
}

}  // namespace
}  // namespace quorvane
