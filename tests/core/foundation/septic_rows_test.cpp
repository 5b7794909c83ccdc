// Septic sampling from rows prepared once per grid function: the same bits as
// the per-sample rule at every position, inside the grid, in the prepared
// ghost band and beyond it.
#include "foundation/septic_rows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SepticRows, SamplesAreBitIdenticalToThePerSampleRule) {
  for (const auto& [name, policy] : testing::all_policies()) {
    for (std::size_t n : {4, 5, 9, 37, 300}) {
      for (std::size_t pad : {std::size_t{0}, std::size_t{8}, SepticRows::kMaxPad}) {
        SCOPED_TRACE(::testing::Message() << name << " n=" << n << " pad=" << pad);
        const Grid1D<double> g = testing::make_grid(-0.3, 1.7, n, policy);
        const GridFn1D<double> f{g, testing::random_values(n, static_cast<unsigned>(n))};
        ScratchPool<double> pool;
        SepticRows rows(f, pad, pool);
        const double h = g.spacing();
        std::vector<double> xs;
        // Nodes, cell interiors, both ends, and positions up to 3·kMaxPad
        // nodes beyond each end (past the prepared ghosts).
        for (int k = -3 * static_cast<int>(SepticRows::kMaxPad); k < static_cast<int>(n + 3 * SepticRows::kMaxPad);
             ++k)
          for (double frac : {0.0, 0.123, 0.5, 0.999999})
            xs.push_back(g.xmin + (static_cast<double>(k) + frac) * h);
        xs.push_back(g.xmax);
        xs.push_back(std::nextafter(g.xmax, 0.0));
        for (double x : xs) {
          const double want = septic_hermite_sample_f64(f.values.data(), g, x);
          ASSERT_TRUE(same_bits(rows.sample(x - g.xmin), want))
              << "x=" << x << ": " << rows.sample(x - g.xmin) << " vs " << want;
        }
        rows.release(pool);
        EXPECT_EQ(pool.free_count(), 3u);
      }
    }
  }
}

TEST(SepticRows, PadCoversTheReachWithinItsBounds) {
  EXPECT_EQ(septic_pad_nodes(0.0, 0.1), 8u);
  EXPECT_EQ(septic_pad_nodes(std::nan(""), 0.1), 8u);
  EXPECT_EQ(septic_pad_nodes(2.0, 0.1), 26u);  // 20 nodes plus the rule's half-width
  EXPECT_EQ(septic_pad_nodes(1e300, 0.1), SepticRows::kMaxPad);
  EXPECT_EQ(septic_pad_nodes(INFINITY, 0.1), SepticRows::kMaxPad);
}

}  // namespace
}  // namespace quorvane
