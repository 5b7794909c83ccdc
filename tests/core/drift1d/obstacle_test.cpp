// The obstacle step's core contracts the Python classes cannot reach: length
// checks of the projections and operations, and the pooled buffers of the
// Strang variant.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "drift1d/adjoint.hpp"
#include "drift1d/obstacle.hpp"
#include "foundation/sample.hpp"
#include "kernel_fixtures.hpp"

namespace quorvane {
namespace {

using testing::make_grid;
using testing::sample_on;

// The floor is applied node by node: a value below it is raised, and the comparison with NaN is
// false, so NaN stays. Here -1.0 and -0.0 both rise to 0.5, 0.5 and 2.0 stay.
TEST(ObstacleFloor, ProjectionRaisesOnlyValuesBelowTheFloorAndKeepsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> u = {-1.0, 0.5, nan, 2.0, -0.0};
  ASSERT_TRUE(ConstantObstacle{0.5}.project_in_place(u).ok());
  EXPECT_EQ(u[0], 0.5);
  EXPECT_EQ(u[1], 0.5);
  EXPECT_TRUE(std::isnan(u[2]));
  EXPECT_EQ(u[3], 2.0);
  EXPECT_EQ(u[4], 0.5);

  std::vector<double> w = {-1.0, 0.5, nan, 2.0};
  // An array obstacle gives each node its own floor: node 0 goes from -1.0 to 0.0, node 1 from 0.5
  // to 1.0, node 3 from 2.0 to 3.0.
  const ArrayObstacle floor{{0.0, 1.0, 0.0, 3.0}};
  ASSERT_TRUE(floor.project_in_place(w).ok());
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1], 1.0);
  EXPECT_TRUE(std::isnan(w[2]));
  EXPECT_EQ(w[3], 3.0);
}

TEST(ObstacleFloor, ArrayOfAnotherLengthIsRefusedAndLeavesTheValues) {
  std::vector<double> u = {-1.0, -1.0, -1.0};
  const ArrayObstacle floor{{0.0, 0.0}};
  const Status s = floor.project_in_place(u);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "the obstacle does not hold one value per grid node");
  // The error carries the obstacle's length, 2, not the three values of u. The check comes before
  // any write, so u is still all -1.
  EXPECT_EQ(s.error().a, 2.0);
  EXPECT_EQ(u, std::vector<double>(3, -1.0));
}

TEST(ObstacleFloor, ConstructionRefusesNonFiniteData) {
  const double inf = std::numeric_limits<double>::infinity();
  const Result<ConstantObstacle> c = ConstantObstacle::create(-inf);
  ASSERT_FALSE(c.ok());
  EXPECT_STREQ(c.error().text, "level must be finite");
  // The refused value is carried in a. For the array this is the first non-finite entry, inf, even
  // though a NaN follows it.
  EXPECT_EQ(c.error().a, -inf);
  const Result<ArrayObstacle> a = ArrayObstacle::create({0.0, inf, std::nan("")});
  ASSERT_FALSE(a.ok());
  EXPECT_STREQ(a.error().text, "obstacle_array contains NaN or Inf");
  EXPECT_EQ(a.error().a, inf);
}

TEST(ObstacleChernoff, InactiveGammaNeedsThreeNodesAndMatchingLengths) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 6);
  const ObstacleChernoff k = ObstacleChernoff::unit_diffusion(g, ArrayObstacle{{0, 0, 0, 0, 0}});
  const GridFn1D<double> v = sample_on(g, [](double x) { return 1.0 + x * x; });
  std::vector<double> gamma(6);
  bool defined[6];
  // The array obstacle holds 5 values on a 6-node grid, so the six values of v are refused, and
  // the error reports 5.
  const Result<std::size_t> r = k.apply_inactive_gamma_into(v, gamma, defined);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, "v does not hold one value per node");
  EXPECT_EQ(r.error().a, 5.0);

  const ObstacleChernoff flat = ObstacleChernoff::unit_diffusion(g, ConstantObstacle{0.0});
  // With a constant obstacle, v matches the grid, so the gamma span cut to 5 entries is what
  // fails, again reported as 5.
  const Result<std::size_t> short_out = flat.apply_inactive_gamma_into(v, std::span<double>(gamma).first(5), defined);
  ASSERT_FALSE(short_out.ok());
  EXPECT_EQ(short_out.error().a, 5.0);
  const GridFn1D<double> two{g, {1.0, 2.0}};
  // Two nodes leave no interior node for the three-point stencil, so the error's a is that node
  // count, 2.
  const Result<std::size_t> tiny = flat.apply_inactive_gamma_into(two, std::span<double>(gamma).first(2),
                                                                 std::span<bool>(defined, 2));
  ASSERT_FALSE(tiny.ok());
  EXPECT_STREQ(tiny.error().text, "there are fewer than 3 nodes (no interior stencil)");
  EXPECT_EQ(tiny.error().a, 2.0);
}

TEST(ObstacleChernoff, ActiveSetAdjointChecksLengthsThenReportsTheMissingTranspose) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 8);
  const GridFn1D<double> w = sample_on(g, [](double x) { return x; });
  GridFn1D<double> out{g, std::vector<double>(8, 0.0)};
  ScratchPool<double> pool;
  // The plain diffusion (b = 0) and the Strang variant (b = 0.3) go through the same two checks.
  for (const ObstacleChernoff& k : {ObstacleChernoff::create(g, 1.0, 0.0, 0.0, ConstantObstacle{0.5}),
                                    ObstacleChernoff::create(g, 1.0, 0.3, 0.0, ConstantObstacle{0.5})}) {
    const GridFn1D<double> short_lam{g, std::vector<double>(7, 1.0)};
    // A λ one value shorter than w_fwd is refused first, with a = 7. Matching lengths then reach
    // the missing transpose. out stays all zeros in both cases.
    const Status s = k.apply_active_set_adjoint_into(w, short_lam, out, 0.1, pool);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "w_fwd and lam differ in length");
    EXPECT_EQ(s.error().a, 7.0);
    const Status u = k.apply_active_set_adjoint_into(w, w, out, 0.1, pool);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().kind, ErrorKind::UnsupportedOperation);
    EXPECT_STREQ(u.error().text, kNoTransposeApply);
    EXPECT_EQ(out.values, std::vector<double>(8, 0.0));
  }
}

// b != 0 selects the Strang split; its two intermediate states come from the
// step's pool, so repeated steps keep drawing the same two buffers.
TEST(ObstacleChernoff, StrangStepsReuseThePoolBuffers) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 40);
  const ObstacleChernoff k = ObstacleChernoff::create(g, 0.7, 0.4, -0.2, ConstantObstacle{0.1});
  // The nonzero b = 0.4 puts the Strang step in linear().
  ASSERT_TRUE(std::holds_alternative<ObstacleStrangStep>(k.linear()));
  GridFn1D<double> a = sample_on(g, [](double x) { return std::sin(5.0 * x); });
  GridFn1D<double> b{g, std::vector<double>(40, 0.0)};
  ScratchPool<double> pool;
  ASSERT_TRUE(k.apply_into(1e-3, a, b, pool).ok());
  // The addresses on the free list after the first step must equal those after ten more steps.
  // This shows the later steps drew and returned the same two buffers.
  std::set<const double*> first;
  for (const auto& buf : pool.free_list()) first.insert(buf.data());
  // The steps alternate a→b and b→a, so no call uses one function as both source and destination.
  for (int step = 0; step < 5; ++step) {
    ASSERT_TRUE(k.apply_into(1e-3, b, a, pool).ok());
    ASSERT_TRUE(k.apply_into(1e-3, a, b, pool).ok());
  }
  std::set<const double*> later;
  for (const auto& buf : pool.free_list()) later.insert(buf.data());
  EXPECT_EQ(later, first);
  // After the projection, every value is on or above the 0.1 floor.
  for (double v : b.values) EXPECT_GE(v, 0.1);
}

TEST(ObstacleChernoff, SignedZeroCoefficientsSelectThePlainDiffusion) {
  const Grid1D<double> g = make_grid(0.0, 1.0, 8);
  // -0.0 compares equal to zero, so a signed-zero b still selects DiffusionChernoff. A nonzero
  // fourth coefficient, even 1e-300, selects the Strang step.
  EXPECT_TRUE(std::holds_alternative<DiffusionChernoff>(
      ObstacleChernoff::create(g, 1.0, -0.0, 0.0, ConstantObstacle{0.0}).linear()));
  EXPECT_TRUE(std::holds_alternative<ObstacleStrangStep>(
      ObstacleChernoff::create(g, 1.0, 0.0, 1e-300, ConstantObstacle{0.0}).linear()));
}

}  // namespace
}  // namespace quorvane
