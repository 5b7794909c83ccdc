// Index modes of the mixed stencil and the cross stencil on data linear in
// each index.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "multid/nonseparable_mixed/mod.hpp"
#include "multid/nonseparable_mixed/stencil.hpp"

namespace quorvane {
namespace {

// One row of the map_mixed_index table on a 6-node axis: the policy, the offset d, and the
// expected kind; i0 is checked unless the kind is Zero, while i1, i2 and k are checked only for
// Extrapolate.
struct IndexCase {
  const char* name;
  BoundaryPolicy<double> policy;
  std::int64_t d;
  MixedIndex::Kind kind;
  std::size_t i0, i1, i2;
  double k;
};

class MapMixedIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(MapMixedIndex, Table) {
  const IndexCase& c = GetParam();
  // Six nodes means valid indices 0..5, so d = -1 and d = 6 are the first offsets outside the axis
  // on each side.
  const MixedIndex r = map_mixed_index(c.policy, 6, c.d);
  EXPECT_EQ(r.kind, c.kind);
  // The Zero kind carries no node, so its i0 is not compared.
  if (c.kind != MixedIndex::Kind::Zero) {
    EXPECT_EQ(r.i0, c.i0);
  }
  if (c.kind == MixedIndex::Kind::Extrapolate) {
    EXPECT_EQ(r.i1, c.i1);
    EXPECT_EQ(r.i2, c.i2);
    EXPECT_EQ(r.k, c.k);
  }
}

using K = MixedIndex::Kind;
using BP = BoundaryPolicy<double>;
// Reflect mirrors about the end nodes with period 2·6−2 = 10: 6 → 4, and 12 → 12 mod 10 = 2.
// Periodic wraps by 6: −1 → 5 and 8 → 2. OddReflect gives the mirrored node 2 as a plain Node with
// no sign. Constant, whatever its value, maps to Zero like the Zero policy. Linear names the edge
// node and its two inward neighbours, with k = 2 for d = −2 and k = 1 for d = 6. Clamp and Robin
// give the nearest end node.
INSTANTIATE_TEST_SUITE_P(
    EightPolicies, MapMixedIndex,
    ::testing::Values(IndexCase{"InsideAnyPolicy", BP::zero(), 3, K::Node, 3, 0, 0, 0},
                      IndexCase{"ReflectLow", BP::reflect(), -1, K::Node, 1, 0, 0, 0},
                      IndexCase{"ReflectHigh", BP::reflect(), 6, K::Node, 4, 0, 0, 0},
                      IndexCase{"ReflectFoldsTwice", BP::reflect(), 12, K::Node, 2, 0, 0, 0},
                      IndexCase{"OddReflectNoSign", BP::odd_reflect(), -2, K::Node, 2, 0, 0, 0},
                      IndexCase{"Zero", BP::zero(), -1, K::Zero, 0, 0, 0, 0},
                      IndexCase{"ConstantIsZero", BP::constant(5.0), 7, K::Zero, 0, 0, 0, 0},
                      IndexCase{"PeriodicLow", BP::periodic(), -1, K::Node, 5, 0, 0, 0},
                      IndexCase{"PeriodicHigh", BP::periodic(), 8, K::Node, 2, 0, 0, 0},
                      IndexCase{"LinearLow", BP::linear(), -2, K::Extrapolate, 0, 1, 2, 2.0},
                      IndexCase{"LinearHigh", BP::linear(), 6, K::Extrapolate, 5, 4, 3, 1.0},
                      IndexCase{"ClampLow", BP::clamp(), -3, K::Node, 0, 0, 0, 0},
                      IndexCase{"ClampHigh", BP::clamp(), 9, K::Node, 5, 0, 0, 0},
                      IndexCase{"RobinHigh", BP::robin(1.0, 2.0), 6, K::Node, 5, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MixedStencil, LinearExtrapolationIsExactForLinearData) {
  const std::vector<double> row{1.0, 3.0, 5.0, 7.0, 9.0};  // 1 + 2i
  // For row 1 + 2i, i = −3 must give −5 and i = 7 must give 15, so the three-node extrapolation
  // reproduces the line at any distance.
  for (std::int64_t i : {-3, -1, 5, 7}) EXPECT_DOUBLE_EQ(sample_mixed_row(BP::linear(), row, i), 1.0 + 2.0 * i);
}

// B·(x·y) with beta = 1 on [0, 3] x [0, 4] (nx = 7, ny = 9).
std::vector<double> mixed_of_xy(const BP& policy) {
  // The spacing is 3/6 = 0.5 on x and 4/8 = 0.5 on y, which the hand values below rely on.
  auto gx = Grid1D<double>::create(0.0, 3.0, 7, policy);
  auto gy = Grid1D<double>::create(0.0, 4.0, 9, policy);
  const Grid2D<double> g{*gx, *gy};
  // out starts at −1, so a node the stencil never writes cannot pass as 0 or 1.
  std::vector<double> u(63), out(63, -1.0);
  // u = x·y has the same cross derivative, 1, at every node; i + 7j is the flat index with x
  // fastest.
  for (std::size_t j = 0; j < 9; ++j)
    for (std::size_t i = 0; i < 7; ++i) u[i + 7 * j] = g.x.node(i) * g.y.node(j);
  apply_mixed_stencil(ConstCoeff2D(1.0), u, out, g);
  return out;
}

TEST(MixedStencil, CrossOfXYUnderLinearReflectAndZero) {
  const std::vector<double> lin = mixed_of_xy(BP::linear());
  // Linear ghosts continue x·y exactly, so even the corners, whose samples lie outside on both
  // axes, give 1.
  for (double v : lin) EXPECT_NEAR(v, 1.0, 1e-12);  // boundary nodes and corners included
  const std::vector<double> refl = mixed_of_xy(BP::reflect());
  for (std::size_t j = 0; j < 9; ++j)
    for (std::size_t i = 0; i < 7; ++i) {
      // Under reflect, u(−1, j) = u(1, j), so the four-point cross difference cancels on every
      // edge and only interior nodes keep 1.
      const bool edge = i == 0 || i == 6 || j == 0 || j == 8;
      EXPECT_NEAR(refl[i + 7 * j], edge ? 0.0 : 1.0, 1e-12) << i << "," << j;
    }
  // Zero: at i = 0 the samples at i = −1 count as 0, so B u = (A − B′)/(4 dx dy) = 2·x1·dy/(4 dy) = x1/2.
  const std::vector<double> zero = mixed_of_xy(BP::zero());
  const double dx = 0.5, dy = 0.5;
  // Rows 1..7 keep the y samples inside, so only the x ghosts are zeroed. For example, a − b =
  // 0.5·(2·0.5) = 0.5, and dividing by 4·0.25 gives 0.5 = x1/2.
  for (std::size_t j = 1; j < 8; ++j) {
    const double a = dx * ((j + 1) * dy), b = dx * ((j - 1) * dy);
    EXPECT_NEAR(zero[7 * j], (a - b) / (4 * dx * dy), 1e-12) << j;
    // Column 3 is interior in x and must still give the exact value 1.
    EXPECT_NEAR(zero[3 + 7 * j], 1.0, 1e-12);
  }
}

TEST(NonSeparableMixedChernoff, BoundChecksAndTheZeroCouplingPath) {
  auto gx = Grid1D<double>::create(0.0, 1.0, 8), gy = Grid1D<double>::create(0.0, 1.0, 6);
  const Grid2D<double> g{*gx, *gy};
  const auto beta = std::make_shared<const ConstCoeff2D>(1.0);
  // The bound must be finite and at least 0: the smallest negative, NaN and infinity are each
  // refused with the same message.
  for (double bad : {-1e-300, std::nan(""), static_cast<double>(INFINITY)}) {
    auto r = NonSeparableMixedChernoff::create(DiffusionChernoff::unit(g.x), DiffusionChernoff::unit(g.y), beta, g, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "beta_norm_bound");
  }
  // −0.0 compares equal to 0, so it is accepted and takes the zero-coupling path.
  auto zero = NonSeparableMixedChernoff::create(DiffusionChernoff::unit(g.x), DiffusionChernoff::unit(g.y), beta, g, -0.0);
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->coupling().is_zero());
  EXPECT_STREQ(zero->coupling().name(), "ClosureBetaCoupling");
  // The zero path is the sequential Strang step: tau = −1 is refused by its first leg.
  GridFn2D<double> f{g, std::vector<double>(48, 1.0)}, out;
  ScratchPool<double> pool;
  const Status s = zero->apply_into(-1.0, f, out, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "tau must be finite and >= 0");
  // The first leg receives tau/2, so tau = −1 is reported as −0.5.
  EXPECT_EQ(s.error().a, -0.5);
  // With a bound the five-leg path checks tau itself; the smallest negative subnormal fails.
  auto one = NonSeparableMixedChernoff::create(DiffusionChernoff::unit(g.x), DiffusionChernoff::unit(g.y), beta, g, 1.0);
  // −4.9e-324 is below zero and fails, while −0.0 on the last line passes.
  const Status neg = one->apply_into(-4.9e-324, f, out, pool);
  ASSERT_FALSE(neg.ok());
  EXPECT_STREQ(neg.error().text, "tau must be finite and >= 0");
  EXPECT_TRUE(one->apply_into(-0.0, f, out, pool).ok());
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

TEST(NonSeparableMixedChernoff, TheFiveLegStepTakesEveryArrayFromAWarmPool) {
  auto gx = Grid1D<double>::create(0.0, 1.0, 9), gy = Grid1D<double>::create(0.0, 1.0, 7);
  const Grid2D<double> g{*gx, *gy};
  auto core = NonSeparableMixedChernoff::create(DiffusionChernoff::unit(g.x), DiffusionChernoff::unit(g.y),
                                                std::make_shared<const ConstCoeff2D>(0.5), g, 0.5);
  ASSERT_TRUE(core.ok());
  std::vector<double> v(63);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::sin(0.3 * static_cast<double>(k));
  GridFn2D<double> a{g, v}, b{g, std::vector<double>(63, 0.0)};
  ScratchPool<double> pool;
  // Two warm-up steps, a → b and then b → a, let the pool grow to the size the step needs.
  ASSERT_TRUE(core->apply_into(1e-4, a, b, pool).ok());
  ASSERT_TRUE(core->apply_into(1e-4, b, a, pool).ok());
  // From here on the pool and the two states exchange the same arrays.
  std::multiset<const double*> before;
  for (const auto& buf : pool.free_list()) before.insert(buf.data());
  before.insert(a.values.data());
  before.insert(b.values.data());
  ASSERT_TRUE(core->apply_into(1e-4, a, b, pool).ok());
  std::multiset<const double*> after;
  for (const auto& buf : pool.free_list()) after.insert(buf.data());
  after.insert(a.values.data());
  after.insert(b.values.data());
  // An equal multiset means the third step allocated nothing and lost no array.
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace quorvane
