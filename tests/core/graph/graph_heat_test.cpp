// Graph heat kernels: step-length checks, exact small cases, pool reuse, the
// scaled product's contract, the conductivity kernel's validation, the
// Strang split's colouring and step limit, and the threaded Taylor passes that
// give the bits of whole passes for every thread budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/panic.hpp"
#include "graph/graph_heat.hpp"
#include "graph/strang_graph.hpp"
#include "graph/var_coef_heat.hpp"

#include "dense_reference.hpp"

namespace quorvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

GraphHandle<double> single_edge(double w) {
  const EdgeTriplet<double> e{0, 1, w};
  return share_graph(Graph<double>::from_edges(2, std::span<const EdgeTriplet<double>>(&e, 1)).value());
}

LaplacianHandle<double> lap_of(const Graph<double>& g) { return share_laplacian(laplacian_from_graph(g, false)); }

VarCoefGraphHeatChernoff<double> var_coef(GraphHandle<double> g, std::vector<double> a, double rho_bar) {
  return VarCoefGraphHeatChernoff<double>::create(std::move(g), std::move(a), rho_bar).value();
}

// One step of every kernel, by name: step(tau, src, dst, pool).
using Step = std::function<Status(double, std::span<const double>, std::span<double>, ScratchPool<double>&)>;
struct KernelCase {
  std::string name;
  Step step;
  const char* tau_message;
  std::size_t pool_vectors;  // vectors in the pool after a step
};

std::vector<KernelCase> kernels() {
  const GraphHandle<double> g = share_graph(Graph<double>::cycle(6).value());
  const LaplacianHandle<double> l = lap_of(*g);
  const GraphHeatChernoff<double> k1{l, false}, k2{l, true};
  const GraphHeat4thChernoff<double> k4{l};
  const GraphHeat6thChernoff<double> k6{l};
  const auto vc = var_coef(g, std::vector<double>(6, 0.5), 1.0);
  const auto strang = StrangSplitGraph::new_bipartite_cycle(*g).value();
  auto wrap = [](auto k) -> Step {
    return [k](double tau, std::span<const double> s, std::span<double> d, ScratchPool<double>& p) {
      return k.apply_into(tau, s, d, p);
    };
  };
  return {{"order1", wrap(k1), "tau must be finite and >= 0", 1},
          {"order2", wrap(k2), "tau must be finite and >= 0", 2},
          {"order4", wrap(k4), "tau must be finite and >= 0", 2},
          {"order6", wrap(k6), "tau must be finite and >= 0", 2},
          {"var_coef", wrap(vc), "tau must be finite and >= 0", 4},
          {"strang", wrap(strang), "tau must be finite and >= 0", 4}};
}

class GraphHeatKernels : public ::testing::TestWithParam<KernelCase> {};

TEST_P(GraphHeatKernels, RefusesBadTauBeforeTouchingAnything) {
  const KernelCase& k = GetParam();
  const std::vector<double> src = {1, 2, 3, 4, 5, 6};
  for (const double tau : {-1e-300, -1.0, kNaN, kInf, -kInf}) {
    std::vector<double> dst(6, 7.0);
    ScratchPool<double> pool;
    const Status s = k.step(tau, src, dst, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::DomainViolation);
    EXPECT_STREQ(s.error().text, k.tau_message);
    if (std::isnan(tau)) {
      EXPECT_TRUE(std::isnan(s.error().a));
    } else {
      EXPECT_EQ(s.error().a, tau);
    }
    EXPECT_EQ(dst, std::vector<double>(6, 7.0));
    EXPECT_EQ(pool.free_count(), 0u);
  }
}

TEST_P(GraphHeatKernels, ZeroStepIsIdentityAndLaterStepsDoNotAllocate) {
  const KernelCase& k = GetParam();
  const std::vector<double> src = {1, -2, 3.5, 0, 5, -6};
  for (const double tau : {0.0, -0.0}) {
    std::vector<double> dst(6);
    ScratchPool<double> pool;
    ASSERT_TRUE(k.step(tau, src, dst, pool).ok());
    EXPECT_EQ(dst, src);
  }
  ScratchPool<double> pool;
  std::vector<double> a = src, b(6);
  ASSERT_TRUE(k.step(0.1, a, b, pool).ok());
  ASSERT_EQ(pool.free_count(), k.pool_vectors);
  std::vector<const double*> buffers;
  for (const auto& v : pool.free_list()) {
    EXPECT_TRUE(v.empty());
    buffers.push_back(v.data());
  }
  ASSERT_TRUE(k.step(0.1, b, a, pool).ok());
  std::vector<const double*> again;
  for (const auto& v : pool.free_list()) again.push_back(v.data());
  std::sort(buffers.begin(), buffers.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(buffers, again);
}

INSTANTIATE_TEST_SUITE_P(All, GraphHeatKernels, ::testing::ValuesIn(kernels()),
                         [](const auto& info) { return info.param.name; });

TEST(GraphHeatChernoff, SecondOrderOnOneEdgeIsTheTaylorPolynomial) {
  const double w = 0.75, tau = 0.5;
  const GraphHeatChernoff<double> k{lap_of(*single_edge(w)), true};
  std::vector<double> dst(2);
  ScratchPool<double> pool;
  ASSERT_TRUE(k.apply_into(tau, std::vector<double>{1.0, 0.0}, dst, pool).ok());
  // L^2 = 2w L, so (I - tau L + tau^2 L^2 / 2) e0 = e0 - (w tau - w^2 tau^2)(1, -1).
  EXPECT_DOUBLE_EQ(dst[0], 1 - w * tau + w * w * tau * tau);
  EXPECT_DOUBLE_EQ(dst[1], w * tau - w * w * tau * tau);
}

TEST(GraphHeatChernoff, EmptyOperatorLongStepsAndLengthMisuse) {
  const GraphHeat6thChernoff<double> empty{lap_of(Graph<double>::path(0).value())};
  ScratchPool<double> pool;
  std::vector<double> none;
  EXPECT_TRUE(empty.apply_into(1.0, none, none, pool).ok());
  // No bound on tau: a long step grows the signal and still succeeds.
  const GraphHeatChernoff<double> k1{lap_of(Graph<double>::path(5).value()), false};
  std::vector<double> dst(5);
  ASSERT_TRUE(k1.apply_into(10.0, std::vector<double>{0, 0, 1, 0, 0}, dst, pool).ok());
  EXPECT_GT(std::abs(dst[2]), 10.0);
  std::vector<double> short_dst(4, 9.0);
  EXPECT_THROW((void)k1.apply_into(0.1, std::vector<double>(5, 1.0), short_dst, pool), Panic);
  EXPECT_EQ(short_dst, std::vector<double>(4, 9.0));
  // In place would let a row overwrite src values its neighbours still read.
  std::vector<double> same(5, 1.0);
  EXPECT_THROW((void)k1.apply_into(0.1, same, same, pool), Panic);
  EXPECT_EQ(same, std::vector<double>(5, 1.0));
}

TEST(ApplyScaledLaplacian, Contract) {
  const Laplacian<double> l = laplacian_from_graph(Graph<double>::path(3).value(), false);
  const std::vector<double> s = {1.0, 2.0, 3.0}, x = {1.0, -1.0, 0.5};
  std::vector<double> y(4, 9.0), t1(3), t2(3);
  apply_scaled_laplacian<double>(l, s, x, std::span<double>(y).first(3), t1, t2);
  // t1 = s o x = (1, -2, 1.5); t2 = L t1 = (3, -6.5, 3.5); y = s o t2.
  EXPECT_EQ(t1, (std::vector<double>{1.0, -2.0, 1.5}));
  EXPECT_EQ(t2, (std::vector<double>{3.0, -6.5, 3.5}));
  EXPECT_EQ(y, (std::vector<double>{3.0, -13.0, 10.5, 9.0}));
}

TEST(VarCoefGraphHeatChernoff, CreateChecksInOrder) {
  const GraphHandle<double> g = share_graph(Graph<double>::path(2).value());
  struct Case {
    std::vector<double> a;
    double rho_bar;
    const char* what;  // null: succeeds
    double value;
  };
  const double tiny = std::numeric_limits<double>::denorm_min();
  const Case cases[] = {
      {{kNaN, kNaN, kNaN}, -1.0, "a must have one value per node of the graph; len(a) = ", 3.0},
      // The node's index is the value shown.
      {{1.0, 1e-13}, 1.0, "a must be at least 1e-12 * max(a) at every node; it is not at node ", 1.0},
      {{1.0, 1e-12}, 1.0, nullptr, 0.0},
      {{0.0, 0.0}, 1.0, nullptr, 0.0},
      {{-1.0, 2.0}, 1.0, "a must be at least 1e-12 * max(a) at every node; it is not at node ", 0.0},
      {{kInf, 1.0}, 1.0, "a must be finite at every node", kInf},
      {{1.0, 1.0}, 0.0, "rho_bar must be finite and > 0", 0.0},
      {{1.0, 1.0}, -0.0, "rho_bar must be finite and > 0", -0.0},
      {{1.0, 1.0}, tiny, nullptr, 0.0},
  };
  for (const Case& c : cases) {
    auto r = VarCoefGraphHeatChernoff<double>::create(g, c.a, c.rho_bar);
    if (c.what == nullptr) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, c.what);
    EXPECT_EQ(r.error().a, c.value);
  }
  // A NaN fails at its own index; the maximum ignores it.
  auto r = VarCoefGraphHeatChernoff<double>::create(g, {1.0, kNaN}, 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::isnan(r.error().a));
}

TEST(VarCoefGraphHeatChernoff, StepSizeTests) {
  ScratchPool<double> pool;
  std::vector<double> dst(2, 5.0);
  const std::vector<double> src = {1.0, -1.0};
  // Single unit edge, a = 1, rho_bar = 4: tau = 1/8 gives exactly 1/2 and runs.
  const auto k = var_coef(single_edge(1.0), {1.0, 1.0}, 4.0);
  EXPECT_TRUE(k.apply_into(0.125, src, dst, pool).ok());
  const Status s = k.apply_into(0.126, src, dst, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::CflViolated);
  // The refusal states both bounds and names the longest step that passes.
  EXPECT_EQ(s.error().cfl_form, CflForm::StepLimit);
  EXPECT_STREQ(s.error().text, kVarCoefHeatStep);
  EXPECT_EQ(s.error().d, 0.125);
  // The guard: rho_bar far above the need passes the first test (a = 0.01) but the step
  // exceeds tau * rho_a = 2 (rho_a = 0.02 for one unit edge).
  const auto small = var_coef(single_edge(1.0), {0.01, 0.01}, 4.0);
  EXPECT_NEAR(small.scaled_bound(), 0.02, 1e-17);
  EXPECT_TRUE(small.apply_into(99.0, src, dst, pool).ok());
  const Status g = small.apply_into(101.0, src, dst, pool);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, ErrorKind::CflViolated);
  EXPECT_EQ(g.error().a, 101.0);
  const double passing = g.error().d;
  EXPECT_GT(passing, 99.0);
  EXPECT_LE(passing, 100.0);
  EXPECT_TRUE(small.apply_into(passing, src, dst, pool).ok());
  // All-zero conductivities: the step returns its input.
  const auto zero = var_coef(single_edge(1.0), {0.0, 0.0}, 1.0);
  ASSERT_TRUE(zero.apply_into(3.0, src, dst, pool).ok());
  EXPECT_EQ(dst, src);
}

TEST(StrangSplitGraph, ColouringAndSizeChecks) {
  auto edges_of = [](const Laplacian<double>& l) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> e;
    for (const auto& t : laplacian_edges(l)) e.emplace_back(t.u, t.v);
    return e;
  };
  using E = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const auto c6 = StrangSplitGraph::new_bipartite_cycle(Graph<double>::cycle(6).value()).value();
  EXPECT_EQ(edges_of(*c6.a_step.laplacian), (E{{0, 1}, {1, 2}, {3, 4}}));
  EXPECT_EQ(edges_of(*c6.b_step.laplacian), (E{{0, 5}, {2, 3}, {4, 5}}));
  EXPECT_EQ(c6.order(), 2u);
  const auto p2 = StrangSplitGraph::new_bipartite_path(Graph<double>::path(2).value()).value();
  EXPECT_EQ(edges_of(*p2.a_step.laplacian), (E{{0, 1}}));
  EXPECT_TRUE(edges_of(*p2.b_step.laplacian).empty());
  EXPECT_EQ(p2.b_step.laplacian->n_nodes, 2u);
  const struct {
    Graph<double> g;
    bool cycle;
    const char* what;
  } bad[] = {
      {Graph<double>::path(1).value(), false, kStrangPathNodes},
      {Graph<double>::cycle(3).value(), true, kStrangCycleNodes},
      {Graph<double>::cycle(5).value(), true, kStrangCycleOdd},
  };
  for (const auto& b : bad) {
    auto r = b.cycle ? StrangSplitGraph::new_bipartite_cycle(b.g) : StrangSplitGraph::new_bipartite_path(b.g);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, b.what);
    EXPECT_EQ(r.error().a, static_cast<double>(b.g.n_nodes));
  }
}

// ---- the Strang split's step limit -----------------------------------------------------

// The one-step matrix S(tau), column by column, and its spectral radius.
double strang_spectral_radius(const StrangSplitGraph& s, std::size_t n, double tau) {
  ScratchPool<double> pool;
  const testing::Dense m = testing::matrix_of(n, [&](const std::vector<double>& e, std::vector<double>& col) {
    EXPECT_TRUE(s.apply_into(tau, e, col, pool).ok());
  });
  return static_cast<double>(testing::spectral_radius(m));
}

struct StrangLimitCase {
  std::string name;
  Graph<double> graph;
  bool cycle;
  double rho_a, rho_b;  // the class bounds max(d_u + d_v)
  bool tight;           // the bound is the largest eigenvalue of the binding class
};

class StrangStepLimit : public ::testing::TestWithParam<StrangLimitCase> {};

TEST_P(StrangStepLimit, NoModeGrowsUpToTheLimitAndTheTopModeGrowsBeyond) {
  const StrangLimitCase& c = GetParam();
  const auto s = (c.cycle ? StrangSplitGraph::new_bipartite_cycle(c.graph)
                          : StrangSplitGraph::new_bipartite_path(c.graph)).value();
  EXPECT_EQ(s.rho_a, c.rho_a);
  EXPECT_EQ(s.rho_b, c.rho_b);
  const double limit = s.tau_limit();
  EXPECT_EQ(limit, std::min(4.0 / c.rho_a, 2.0 / c.rho_b));
  EXPECT_TRUE(s.is_stable(limit));
  EXPECT_FALSE(s.is_stable(limit * (1.0 + 1e-12)));
  const std::size_t n = c.graph.n_nodes;
  // Every sub-step is a symmetric contraction up to the limit, so the step is one.
  for (const double f : {0.25, 0.5, 0.9, 1.0}) EXPECT_LE(strang_spectral_radius(s, n, f * limit), 1.0 + 1e-12) << f;
  // Where the bound is an eigenvalue, one step a little beyond the limit grows.
  if (c.tight) {
    EXPECT_GT(strang_spectral_radius(s, n, 1.05 * limit), 1.0 + 1e-3);
  }
}

std::vector<StrangLimitCase> strang_limit_cases() {
  // Path: both classes are matchings (largest eigenvalue 2).  Even cycle of 12: A holds the
  // 3-node path 0-1-2 and B the path 10-11-0 besides single edges (largest eigenvalue 3).
  // Star with 7 arms from the hub: A = arms 1, 3, 5, 7 (a star of 4: largest eigenvalue 5),
  // B = arms 2, 4, 6 (4).
  std::vector<EdgeTriplet<double>> star;
  for (std::uint32_t i = 1; i <= 7; ++i) star.push_back({0, i, 1.0});
  // A denser graph with weights (which the split ignores): the bound is not an eigenvalue.
  std::vector<EdgeTriplet<double>> dense;
  for (std::uint32_t i = 0; i < 9; ++i)
    for (std::uint32_t j = i + 1; j < 9; ++j)
      if (j == i + 1 || (i * 7 + j * 3) % 5 == 0) dense.push_back({i, j, 0.5 + i});
  return {{"path", Graph<double>::path(12).value(), false, 2.0, 2.0, true},
          {"even_cycle", Graph<double>::cycle(12).value(), true, 3.0, 3.0, true},
          {"star", Graph<double>::from_edges(8, star).value(), false, 5.0, 4.0, true},
          {"dense", Graph<double>::from_edges(9, dense).value(), false, 4.0, 4.0, false}};
}

INSTANTIATE_TEST_SUITE_P(Graphs, StrangStepLimit, ::testing::ValuesIn(strang_limit_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- the fused passes: the same bits for every thread budget ---------------------------------

Laplacian<double> grid_laplacian(std::uint32_t side) {
  std::vector<EdgeTriplet<double>> edges;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> w(0.5, 2.0);
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c) {
      const std::uint32_t k = r * side + c;
      if (c + 1 < side) edges.push_back({k, k + 1, w(rng)});
      if (r + 1 < side) edges.push_back({k, k + side, w(rng)});
    }
  return laplacian_from_graph(Graph<double>::from_edges(std::uint64_t{side} * side, edges).value(), false);
}

// A path with random chords: rows read columns anywhere.
Laplacian<double> chorded_laplacian(std::uint32_t n) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> w(0.01, 3.0);
  std::vector<EdgeTriplet<double>> edges;
  for (std::uint32_t i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1, w(rng)});
  for (int k = 0; k < 30000; ++k) {
    const auto a = static_cast<std::uint32_t>(rng() % n), b = static_cast<std::uint32_t>(rng() % n);
    if (a + 1 < b) edges.push_back({a, b, w(rng)});
  }
  std::sort(edges.begin(), edges.end(), [](const auto& p, const auto& q) { return std::pair{p.u, p.v} < std::pair{q.u, q.v}; });
  edges.erase(std::unique(edges.begin(), edges.end(), [](const auto& p, const auto& q) { return p.u == q.u && p.v == q.v; }),
              edges.end());
  return laplacian_from_graph(Graph<double>::from_edges(n, edges).value(), true);
}

// One step as whole passes: each product over all rows, then its term added
// to every output value, in the order of the Taylor polynomial.
std::vector<double> whole_passes(const Laplacian<double>& l, const std::vector<double>& src,
                                 const std::vector<double>& coef) {
  std::vector<double> dst = src, prev = src, power(src.size());
  for (std::size_t s = 0; s < coef.size(); ++s) {
    l.matvec(prev, power);
    for (std::size_t i = 0; i < dst.size(); ++i)
      dst[i] = s % 2 == 0 ? dst[i] - power[i] * coef[s] : dst[i] + power[i] * coef[s];
    prev.swap(power);
  }
  return dst;
}

struct TaylorKernel {
  const char* name;
  std::function<Status(const LaplacianHandle<double>&, double, std::span<const double>, std::span<double>,
                       ScratchPool<double>&)>
      step;
  std::function<std::vector<double>(double)> coef;
};

std::vector<TaylorKernel> taylor_kernels() {
  const auto t4 = [](double t) {
    const double t2 = t * t;
    return std::vector<double>{t, 0.5 * t2, t * t2 / 6, t2 * t2 / 24, t * (t2 * t2) / 120,
                               (t * t2) * (t * t2) / 720};
  };
  return {
      {"order1", [](const auto& l, double t, auto s, auto d, auto& p) { return GraphHeatChernoff<double>{l, false}.apply_into(t, s, d, p); },
       [](double t) { return std::vector<double>{t}; }},
      {"order2", [](const auto& l, double t, auto s, auto d, auto& p) { return GraphHeatChernoff<double>{l, true}.apply_into(t, s, d, p); },
       [](double t) { return std::vector<double>{t, (0.5 * t) * t}; }},
      {"order4", [](const auto& l, double t, auto s, auto d, auto& p) { return GraphHeat4thChernoff<double>{l}.apply_into(t, s, d, p); },
       [t4](double t) { auto c = t4(t); c.resize(4); return c; }},
      {"order6", [](const auto& l, double t, auto s, auto d, auto& p) { return GraphHeat6thChernoff<double>{l}.apply_into(t, s, d, p); },
       t4},
  };
}

// Steps on a banded grid, on a matrix whose rows read anywhere, and on the grid
// with its band unknown (every chunk then waits for every other), for budgets
// from one thread to more threads than processors, while spinning threads
// keep every processor busy: each result equals the whole-pass step bit for
// bit.
TEST(GraphHeatFusedPasses, EveryBudgetGivesTheBitsOfWholePasses) {
  Laplacian<double> unknown = grid_laplacian(300);
  unknown.band = kUnknownBand;
  const std::vector<std::pair<const char*, LaplacianHandle<double>>> matrices = {
      {"grid", share_laplacian(grid_laplacian(300))},
      {"chorded", share_laplacian(chorded_laplacian(60000))},
      {"unknown band", share_laplacian(std::move(unknown))}};
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (std::size_t t = 0; t < available_threads(); ++t)
    busy.emplace_back([&stop] {
      volatile double x = 1.0;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001;
    });
  const double tau = 0.01;
  for (const auto& [name, l] : matrices) {
    const std::size_t n = l->n_nodes;
    parallel1d_thread_override = 8;
    EXPECT_GE(plan_sparse_rows(n, l->col_idx.size()).workers, 2u) << name << ": the steps run in chunks";
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> src(n);
    for (double& v : src) v = u(rng);
    for (const TaylorKernel& k : taylor_kernels()) {
      std::vector<double> want = src;
      for (int step = 0; step < 3; ++step) want = whole_passes(*l, want, k.coef(tau));
      for (std::size_t budget : {std::size_t{1}, std::size_t{2}, available_threads(), std::size_t{64}}) {
        parallel1d_thread_override = budget;
        std::vector<double> a = src, b(n, 0.0);
        ScratchPool<double> pool;
        for (int step = 0; step < 3; ++step) {
          ASSERT_TRUE(k.step(l, tau, a, b, pool).ok());
          a.swap(b);
        }
        EXPECT_EQ(std::memcmp(a.data(), want.data(), n * sizeof(double)), 0)
            << name << " " << k.name << " budget " << budget;
      }
    }
  }
  parallel1d_thread_override.reset();
  stop = true;
  for (auto& t : busy) t.join();
}

TEST(Laplacian, BandIsTheLargestRowToColumnDistance) {
  EXPECT_EQ(grid_laplacian(7).band, 7u);
  EXPECT_EQ(laplacian_from_graph(Graph<double>::path(1).value(), false).band, 0u);
  const Laplacian<double> l = from_csr_parts(4, {0, 1, 3, 3, 4}, {0, 3, 1, 0}, {1.0, 2.0, 3.0, 4.0},
                                             LaplacianKind::GeneralSymmetric)
                                  .value();
  EXPECT_EQ(l.band, 3u);  // row 3 reads column 0, row 1 column 3
}

}  // namespace
}  // namespace quorvane
