#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "multid/resolvent_jump_nd.hpp"

namespace quorvane {
namespace {

// The core jumps check what the Python classes check before calling them.
TEST(ResolventJumpND, CoreJumpRefusesBadTimesAndLengths) {
  const auto j2 = ResolventJumpChernoff2D::create({0.0, 0.0}, {1.0, 1.0}, {4, 5}, 8).value();
  const auto j3 = ResolventJumpChernoff3D::create({0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {4, 4, 4}, 8).value();
  EXPECT_EQ(j2.size(), 20u);
  EXPECT_EQ(j2.bandwidth(), 4u);
  EXPECT_EQ(j3.bandwidth(), 16u);
  for (const double t : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto r = j2.jump(t, std::vector<double>(20, 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "t must be finite and > 0");
  }
  const auto r2 = j2.jump(0.1, std::vector<double>(19, 1.0));
  ASSERT_FALSE(r2.ok());
  EXPECT_STREQ(r2.error().text, "ResolventJumpChernoff2D::jump: g.len() != grid.len()");
  EXPECT_EQ(r2.error().a, 19.0);
  const auto r3 = j3.jump(0.1, std::vector<double>(65, 1.0));
  ASSERT_FALSE(r3.ok());
  EXPECT_STREQ(r3.error().text, "ResolventJumpChernoff3D::jump: g.len() != grid.len()");
}

TEST(ResolventJumpND, OversizedBandReportsItsEntryCount) {
  // 1000 x 135 nodes, bw = 1000: 135000 * 2001 entries.
  const auto r = ResolventJumpChernoff2D::create({0.0, 0.0}, {1.0, 1.0}, {1000, 135}, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().a, 135000.0 * 2001.0);
}

}  // namespace
}  // namespace quorvane
