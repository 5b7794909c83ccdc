// Laplacian assembly, the compressed-row factory's checks, the product and the
// edge iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "foundation/error_kind.hpp"
#include "foundation/panic.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {
namespace {

// A path on three nodes has degrees 1, 2, 1, and each row stores its neighbours first and its
// diagonal last. The bound rho_bar is the largest absolute row sum: for the middle row, |-1| +
// |-1| + 2 = 4.
TEST(Laplacian, PathOfThreeBothKinds) {
  const Graph<double> g = Graph<double>::path(3).value();
  const Laplacian<double> c = laplacian_from_graph(g, false);
  EXPECT_EQ(c.row_ptr, (std::vector<std::uint64_t>{0, 2, 5, 7}));
  EXPECT_EQ(c.col_idx, (std::vector<std::uint32_t>{1, 0, 0, 2, 1, 1, 2}));
  EXPECT_EQ(c.vals, (std::vector<double>{-1, 1, -1, -1, 2, -1, 1}));
  EXPECT_EQ(c.rho_bar, 4.0);
  EXPECT_EQ(c.kind, LaplacianKind::Combinatorial);

  const Laplacian<double> nrm = laplacian_from_graph(g, true);
  // Normalized off-diagonals are -w / sqrt(d_u d_v) = -1 / sqrt(1 * 2), so the middle row's
  // absolute sum is 1 + 2 / sqrt(2) = 1 + sqrt(2).
  const double h = -1.0 / std::sqrt(2.0);
  EXPECT_EQ(nrm.col_idx, c.col_idx);
  EXPECT_EQ(nrm.vals, (std::vector<double>{h, 1, h, h, 1, h, 1}));
  EXPECT_EQ(nrm.rho_bar, 1.0 + std::sqrt(2.0));
  EXPECT_EQ(nrm.kind, LaplacianKind::Normalized);
}

// Node 1 touches no edge, so its degree is zero. In both kinds its row keeps a single zero
// diagonal instead of disappearing, and the normalized kind does not give it 1.
TEST(Laplacian, IsolatedNodeAndEmptyGraph) {
  const std::vector<EdgeTriplet<double>> edges = {{0, 2, 2.0}};
  const Graph<double> g = Graph<double>::from_edges(3, edges).value();
  for (bool normalized : {false, true}) {
    const Laplacian<double> l = laplacian_from_graph(g, normalized);
    // Row 1 is the isolated node: one diagonal entry 0.
    EXPECT_EQ(l.row_ptr[2] - l.row_ptr[1], 1u);
    EXPECT_EQ(l.col_idx[l.row_ptr[1]], 1u);
    EXPECT_EQ(l.vals[l.row_ptr[1]], 0.0);
  }
  // With no nodes, row_ptr still holds its leading 0, and the bound of a matrix with no rows is 0.
  const Laplacian<double> empty = laplacian_from_graph(Graph<double>::path(0).value(), false);
  EXPECT_EQ(empty.row_ptr, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(empty.rho_bar, 0.0);
}

// The random graph keeps about one pair in five, and fixed seeds make the run repeatable.
TEST(Laplacian, MatvecMatchesDenseProductAndSingleEntryLoop) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> U(0.1, 2.0);
  const std::uint32_t n = 50;
  std::vector<EdgeTriplet<double>> edges;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (rng() % 5 == 0) edges.push_back({i, j, U(rng)});
  const Graph<double> g = Graph<double>::from_edges(n, edges).value();
  std::vector<double> x(n);
  for (double& v : x) v = U(rng) - 1.0;
  for (bool normalized : {false, true}) {
    const Laplacian<double> l = laplacian_from_graph(g, normalized);
    // y starts at 7.0, so a product that added to y instead of overwriting it would fail the
    // comparison.
    std::vector<double> y(n, 7.0);
    l.matvec(x, y);
    // Dense D - W (or I - D^-1/2 W D^-1/2) product in long double.
    std::vector<long double> d(n, 0.0L);
    for (const auto& e : edges) {
      d[e.u] += e.w;
      d[e.v] += e.w;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      // The normalized diagonal is 1 only for a node with positive degree, which matches the zero
      // diagonal of an isolated row.
      long double ref = normalized ? (d[i] > 0 ? x[i] : 0.0L) : d[i] * x[i];
      for (const auto& e : edges) {
        // n works as a marker for an edge that does not touch node i, and such an edge is skipped.
        const std::uint32_t other = e.u == i ? e.v : e.v == i ? e.u : n;
        if (other == n) continue;
        ref -= normalized ? e.w / std::sqrt(d[i] * d[other]) * x[other] : e.w * x[other];
      }
      EXPECT_NEAR(y[i], static_cast<double>(ref), 1e-13) << "row " << i;
    }
    // Every row of L = D - W sums to zero.
    if (!normalized) {
      // Multiplying by the all-ones vector gives each row's sum. Only the combinatorial kind is
      // checked, because normalized rows do not sum to zero.
      std::vector<double> ones(n, 1.0), z(n);
      l.matvec(ones, z);
      for (double v : z) EXPECT_NEAR(v, 0.0, 1e-14);
    }
  }
}

TEST(Laplacian, MatvecSumsDuplicatesInStorageOrderAndPanicsOnLengthMisuse) {
  // Row 0 stores column 1 twice; the product adds both in storage order.
  const Laplacian<double> l = from_csr_parts(2, {0, 3, 4}, {1, 0, 1, 0}, {1e16, 1.0, 1.0, -2.0},
                                             LaplacianKind::GeneralSymmetric)
                                  .value();
  std::vector<double> x = {1.0, 1.0}, y(2);
  l.matvec(x, y);
  // Left to right, (1e16 + 1) + 1 rounds back to 1e16 twice; any other
  // grouping, 1e16 + (1 + 1), would give 1e16 + 2.
  EXPECT_EQ(y[0], 1e16);
  EXPECT_EQ(y[1], -2.0);
  // A shorter y computes only the leading rows.
  std::vector<double> y1(1);
  l.matvec(x, y1);
  EXPECT_EQ(y1[0], y[0]);
  // A y longer than n panics.
  std::vector<double> y3(3);
  EXPECT_THROW(l.matvec(x, y3), Panic);
  // An x shorter than n panics even when y has a valid length.
  std::vector<double> x1 = {1.0};
  EXPECT_THROW(l.matvec(x1, y), Panic);
  std::vector<double> none;
  l.matvec(x, none);  // an empty y does nothing
}

// One table row for the parameterized factory test. what holds the expected error text after the
// "[OutOfDomain] " prefix, and value holds the expected rho_bar when the call succeeds.
struct CsrCase {
  const char* name;
  std::uint64_t n;
  std::vector<std::uint64_t> row_ptr;
  std::vector<std::uint32_t> col_idx;
  std::vector<double> vals;
  const char* what;  // nullptr: success
  double value;
};

class FromCsrParts : public ::testing::TestWithParam<CsrCase> {};

// The cases show the order of the checks. In length_before_column the data length is wrong and
// indices[1] is out of range, yet the length message wins, so lengths are checked before columns.
TEST_P(FromCsrParts, ChecksInOrder) {
  const CsrCase& c = GetParam();
  const Result<Laplacian<double>> r = from_csr_parts(c.n, c.row_ptr, c.col_idx, c.vals, LaplacianKind::GeneralSymmetric);
  if (c.what == nullptr) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().row_ptr, c.row_ptr);
    ASSERT_EQ(r.value().vals.size(), c.vals.size());
    // (memcmp only on storage: an empty vector's data() may be null)
    if (!c.vals.empty()) {
      // memcmp compares bits, so a stored NaN equals itself here, whereas an element-wise == on
      // the vectors would fail for the nan_row case.
      EXPECT_EQ(std::memcmp(r.value().vals.data(), c.vals.data(), c.vals.size() * sizeof(double)), 0);
    }
    // The bound is compared exactly, with no tolerance.
    EXPECT_EQ(r.value().rho_bar, c.value);
    return;
  }
  ASSERT_FALSE(r.ok());
  // Errors come back as values of the Result rather than as panics, and classify_core_error turns
  // them into tagged text.
  EXPECT_EQ(classify_core_error(r.error()).text(), std::string("[OutOfDomain] ") + c.what);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromCsrParts,
    ::testing::Values(
        CsrCase{"not_monotone", 2, {0, 2, 1}, {0}, {1.0}, "indptr must not decrease; indptr[1] = 2 > indptr[2] = 1",
                0.0},
        CsrCase{"column_out_of_range", 2, {0, 1, 2}, {0, 2}, {1.0, 1.0},
                "indices[1] = 2 is not a column; n = 2 takes columns 0 to 1", 0.0},
        CsrCase{"length_before_column", 2, {0, 1, 2}, {0, 2}, {1.0, 1.0, 1.0},
                "indices has 2 entries and data has 3 entries; indptr[2] = 2 takes 2 of each", 0.0},
        CsrCase{"row_ptr_length", 2, {0, 1}, {0}, {1.0}, "indptr has 2 entries; n = 2 takes n + 1 = 3", 0.0},
        // n + 1 is not formed in 64 bits: the largest n takes no length.
        CsrCase{"row_ptr_length_at_max_n", UINT64_MAX, {0}, {}, {},
                "indptr has 1 entry; n = 1.8446744073709552e19 takes n + 1 = 1.8446744073709552e19", 0.0},
        CsrCase{"empty", 0, {0}, {}, {}, nullptr, 0.0},
        // Position 0 belongs to no row, so it does not enter the bound.
        CsrCase{"positive_first_pointer", 2, {1, 1, 2}, {0, 1}, {-9.0, 3.0}, nullptr, 3.0},
        // A NaN row sum never replaces the maximum.
        CsrCase{"nan_row", 2, {0, 1, 2}, {0, 1}, {kNaN, -2.5}, nullptr, 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

// Each undirected edge comes back once, ordered by (u, v), which puts (0,3) before (1,2). The
// combinatorial weights are the negated off-diagonals.
TEST(Laplacian, EdgesRecoverWeights) {
  const std::vector<EdgeTriplet<double>> edges = {{0, 1, 2.0}, {1, 2, 0.5}, {0, 3, 4.0}};
  const Graph<double> g = Graph<double>::from_edges(4, edges).value();
  const auto comb = laplacian_edges(laplacian_from_graph(g, false));
  ASSERT_EQ(comb.size(), 3u);
  EXPECT_EQ((std::vector<double>{comb[0].w, comb[1].w, comb[2].w}), (std::vector<double>{2.0, 4.0, 0.5}));
  EXPECT_EQ(comb[1].u, 0u);
  EXPECT_EQ(comb[1].v, 3u);

  // Normalized: w / sqrt(d_u d_v) with d = (6, 2.5, 0.5, 4).
  const auto nrm = laplacian_edges(laplacian_from_graph(g, true));
  ASSERT_EQ(nrm.size(), 3u);
  // nrm[0] is edge (0,1) and nrm[2] is edge (1,2), following the same (u, v) order.
  EXPECT_DOUBLE_EQ(nrm[0].w, 2.0 / std::sqrt(6.0 * 2.5));
  EXPECT_DOUBLE_EQ(nrm[2].w, 0.5 / std::sqrt(2.5 * 0.5));

  // Positive off-diagonal entries are not edges.
  const Laplacian<double> pos =
      from_csr_parts(2, {0, 1, 2}, {1, 0}, {1.0, 1.0}, LaplacianKind::GeneralSymmetric).value();
  EXPECT_TRUE(laplacian_edges(pos).empty());
}

TEST(Laplacian, SinglePrecisionCombinatorial) {
  const Graph<float> g = to_f32(Graph<double>::cycle(5).value()).value();
  // With no second argument, laplacian_from_graph builds the combinatorial kind.
  const Laplacian<float> l = laplacian_from_graph(g);
  EXPECT_EQ(l.kind, LaplacianKind::Combinatorial);
  EXPECT_EQ(l.rho_bar, 4.0f);
  std::vector<float> x = {1, 2, 3, 4, 5}, y(5);
  l.matvec(x, y);
  // On the 5-cycle with x = 1..5, row 0 is 2*1 - 2 - 5 = -5 and row 4 is 2*5 - 4 - 1 = 5. Every
  // middle row is 2k - (k-1) - (k+1) = 0.
  EXPECT_EQ(y, (std::vector<float>{-5, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(Laplacian, RowParallelProductIsBitIdentical) {
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> U(0.01, 3.0);
  const std::uint32_t n = 60000;
  std::vector<EdgeTriplet<double>> edges;
  // A chain keeps the graph connected. The extra chords need a + 1 < b, which rules out self-loops
  // and repeats of chain edges.
  for (std::uint32_t i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1, U(rng)});
  for (int k = 0; k < 40000; ++k) {
    const auto a = static_cast<std::uint32_t>(rng() % n), b = static_cast<std::uint32_t>(rng() % n);
    if (a + 1 < b) edges.push_back({a, b, U(rng)});
  }
  // Sorting and then unique drops repeated random chords and keeps the first weight of each pair.
  std::sort(edges.begin(), edges.end(), [](const auto& p, const auto& q) { return std::pair{p.u, p.v} < std::pair{q.u, q.v}; });
  edges.erase(std::unique(edges.begin(), edges.end(), [](const auto& p, const auto& q) { return p.u == q.u && p.v == q.v; }),
              edges.end());
  const Laplacian<double> l = laplacian_from_graph(Graph<double>::from_edges(n, edges).value(), true);
  std::vector<double> x(n);
  for (double& v : x) v = U(rng) - 1.5;
  std::vector<double> serial(n), threaded(n);
  l.matvec(x, serial);
  for (std::size_t budget : {2u, 8u, 32u}) {
    // The override sets the thread budget that matvec_parallel plans with.
    parallel1d_thread_override = budget;
    // Zeroing before each run means rows skipped by a chunked run would show up as differences
    // instead of leftovers from the previous budget.
    std::fill(threaded.begin(), threaded.end(), 0.0);
    l.matvec_parallel(x, threaded);
    // Bitwise comparison requires the same rounding in every row, down to the sign of zero,
    // whatever the split.
    EXPECT_EQ(std::memcmp(threaded.data(), serial.data(), n * sizeof(double)), 0) << budget;
  }
  parallel1d_thread_override = 8;
  // With eight threads the planner must choose at least two workers, so the comparisons above
  // exercised a real split.
  EXPECT_GE(plan_sparse_rows(n, l.col_idx.size()).workers, 2u);  // the test does run in chunks
  // The override is cleared so later tests plan with the default budget.
  parallel1d_thread_override.reset();
}

}  // namespace
}  // namespace quorvane
