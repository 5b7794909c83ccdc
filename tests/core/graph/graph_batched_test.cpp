// The batched column driver: entry checks, the step alternation, equality of
// batched and single columns across thread budgets, error and panic handling.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "graph/graph_batched.hpp"

namespace quorvane {
namespace {

// dst_i = 0.5 * src_i + tau * (i + 1), refusing a source whose first value is
// below -100 (value: that first value).
struct HalveKernel {
  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const {
    // A marked column is any whose first value is below -100; the error carries that first value,
    // so a test can tell which column failed, e.g. -200 for column 4 below.
    if (src.values[0] < -100.0) return Err(CoreError::domain_violation("HalveKernel: marked column", src.values[0]));
    // Scratch comes from the pool at the column's length; dst gets a copy, and the buffer is
    // cleared and handed back so the next step can take it again.
    std::vector<double> w = pool.take(src.values.size());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5 * src.values[i] + tau * static_cast<double>(i + 1);
    dst.values = w;
    w.clear();
    pool.give(std::move(w));
    return ok_status();
  }
};

// The same without an error path; throws on a marked column.
struct InfallibleHalve {
  // Writes dst by index without resizing, so dst must already hold src.size() values; a first
  // value above 1e6 throws, which the panic test uses.
  void apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst, ScratchPool<double>&) const {
    if (src.values[0] > 1e6) throw std::runtime_error("marked");
    for (std::size_t i = 0; i < src.values.size(); ++i)
      dst.values[i] = 0.5 * src.values[i] + tau * static_cast<double>(i + 1);
  }
};

// Column c occupies [c * n, (c + 1) * n); values stay within [-3, 3], so no column is marked until
// a test overwrites its first value.
std::vector<double> block(std::size_t n, std::size_t c) {
  std::vector<double> v(n * c);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::sin(0.7 * static_cast<double>(k)) * 3.0;
  return v;
}

// Each case pairs the expected text with the error's value: 0 rows, the source length 6, or the
// length 7 that is not a multiple of 3.
TEST(GraphBatched, EntryChecks) {
  const HalveKernel k;
  std::vector<double> src(6), dst(8);
  const struct {
    GraphHandle<double> graph;
    std::size_t src_len, dst_len;
    const char* what;
    double value;
  } cases[] = {
      {share_graph(Graph<double>::path(0).value()), 0, 0, "the block has N = 0 rows; an evolution needs at least 1", 0.0},
      {share_graph(Graph<double>::path(3).value()), 6, 8, "the source and destination blocks differ in length", 6.0},
      {share_graph(Graph<double>::path(3).value()), 7, 7, "the block's length is not a whole number of columns of n_nodes values", 7.0},
  };
  for (const auto& c : cases) {
    std::vector<double> s(c.src_len), d(c.dst_len);
    const Status r = evolve_batched(k, c.graph, 2, s, 1.0, d);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, c.what);
    EXPECT_EQ(r.error().a, c.value);
  }
  // An empty block over 3 nodes is zero columns, which is accepted.
  std::vector<double> none;
  EXPECT_TRUE(evolve_batched(k, share_graph(Graph<double>::path(3).value()), 2, none, 1.0, none).ok());
}

// The kernel ignores the graph, so the expected result is plain repeated halving; e.g. steps = 2,
// tau = 0.5, node 0: 0 -> 0.5 -> 0.75.
TEST(GraphBatched, StepsAlternateAndZeroStepsCopyWithPositiveZeros) {
  const GraphHandle<double> g = zero_edge_graph(4).value();
  const HalveKernel k;
  std::vector<double> src = {-0.0, 1.0, 2.0, -3.0};
  for (std::uint64_t steps : {0u, 1u, 2u, 5u}) {
    std::vector<double> dst(4, 99.0);
    ASSERT_TRUE(evolve_batched(k, g, steps, src, 1.0, dst).ok());
    // steps single steps applied one after the other, tau = 1 / steps.
    std::vector<double> want = {0.0, 1.0, 2.0, -3.0};
    const double tau = 1.0 / static_cast<double>(steps);
    for (std::uint64_t s = 0; s < steps; ++s)
      for (std::size_t i = 0; i < 4; ++i) want[i] = 0.5 * want[i] + tau * static_cast<double>(i + 1);
    EXPECT_EQ(dst, want) << steps;
    EXPECT_FALSE(std::signbit(dst[0])) << steps;
  }
}

// The reference is built one column at a time, then every budget must reproduce it bit for bit
// with both kernels.
TEST(GraphBatched, ColumnsAreBitIdenticalToSingleColumnsForEveryBudget) {
  const std::size_t n = 5;
  const GraphHandle<double> g = zero_edge_graph(n).value();
  const HalveKernel k;
  const InfallibleHalve inf;
  // 37 columns, more than most budgets, so threads take several columns each.
  const std::vector<double> src = block(n, 37);  // more columns than threads
  std::vector<double> single(src.size());
  for (std::size_t c = 0; c < 37; ++c) {
    std::span<const double> col(src.data() + c * n, n);
    ASSERT_TRUE(evolve_batched(k, g, 3, col, 0.9, std::span<double>(single.data() + c * n, n)).ok());
  }
  for (std::size_t budget : {1u, 2u, 3u, 8u, 64u}) {
    parallel1d_thread_override = budget;
    std::vector<double> dst(src.size()), dst_inf(src.size());
    ASSERT_TRUE(evolve_batched(k, g, 3, src, 0.9, dst).ok());
    ASSERT_TRUE(evolve_batched(inf, g, 3, src, 0.9, dst_inf).ok());
    EXPECT_EQ(dst, single) << budget;
    EXPECT_EQ(dst_inf, single) << budget;
  }
  parallel1d_thread_override.reset();
}

// Columns 9, 4 and 10 are marked; whatever order threads finish in, the lowest, column 4, must be
// reported, while unmarked columns are still written.
TEST(GraphBatched, LowestFailingColumnIsReportedAndOthersComplete) {
  const std::size_t n = 3;
  const GraphHandle<double> g = zero_edge_graph(n).value();
  const HalveKernel k;
  std::vector<double> src = block(n, 12);
  // src[c * n] is column c's first value, the one HalveKernel checks.
  src[9 * n] = -300.0;
  src[4 * n] = -200.0;
  src[10 * n] = -400.0;
  for (std::size_t budget : {1u, 4u, 12u}) {
    parallel1d_thread_override = budget;
    // Pre-filling with 7.0 shows which columns were written.
    std::vector<double> dst(src.size(), 7.0);
    const Status s = evolve_batched(k, g, 2, src, 1.0, dst);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().a, -200.0) << budget;  // column 4, the lowest failing one
    EXPECT_EQ(dst[4 * n], 7.0);                // failed columns are not written
    EXPECT_NE(dst[11 * n], 7.0);               // the others are
    EXPECT_NE(dst[0], 7.0);
  }
  parallel1d_thread_override.reset();
}

TEST(GraphBatched, ThrowingColumnPanicsAfterTheOthersFinish) {
  const std::size_t n = 2;
  const GraphHandle<double> g = zero_edge_graph(n).value();
  const InfallibleHalve k;
  std::vector<double> src = block(n, 6);
  src[1 * n] = 2e6;
  parallel1d_thread_override = 2;  // columns 0-2 and 3-5: the thrower shares its run
  std::vector<double> dst(src.size(), 7.0);
  EXPECT_THROW((void)evolve_batched(k, g, 1, src, 1.0, dst), Panic);
  parallel1d_thread_override.reset();
  // Column 2 follows the thrower in the same run, so the run goes on past the throw.
  EXPECT_NE(dst[2 * n], 7.0);  // after the thrower, in the same run
  EXPECT_NE(dst[5 * n], 7.0);
}

TEST(GraphBatched, PathGraphForSignals) {
  const Graph<double> g = path_graph_for_signals(4).value();
  const Graph<double> p = Graph<double>::path(4).value();
  EXPECT_EQ(g.row_ptr, p.row_ptr);
  EXPECT_EQ(g.col_idx, p.col_idx);
  const GraphHandle<double> z = zero_edge_graph(3).value();
  EXPECT_EQ(z->n_nodes, 3u);
  // n_nodes + 1 row offsets, all zero: no node has an edge.
  EXPECT_EQ(z->row_ptr, std::vector<std::uint64_t>(4, 0));
}

}  // namespace
}  // namespace quorvane
