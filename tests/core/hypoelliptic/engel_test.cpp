#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "hypoelliptic/engel.hpp"
#include "hypoelliptic/thread_budgets.hpp"

namespace quorvane {
namespace {

GridND<4> chart(std::size_t n) {
  GridND<4> g;
  const Grid1D<double> axis = Grid1D<double>::create(-2.0, 3.0, n).value();
  g.axes = {axis, axis, axis, axis};
  return g;
}

std::vector<double> bumpy(std::size_t len) {
  std::vector<double> u(len);
  for (std::size_t k = 0; k < len; ++k) u[k] = std::sin(0.37 * static_cast<double>(k)) + 0.01 * static_cast<double>(k % 17);
  return u;
}

// The nodes are spread over the worker pool; the values must not depend on
// how many threads computed them.
TEST(EngelStep, ResultIsTheSameForEveryThreadBudget) {
  const std::size_t n = 12;  // 1728 axis-0 lines: several chunks at the default threshold
  const GridND<4> grid = chart(n);
  const std::vector<double> u0 = bumpy(n * n * n * n);
  const std::vector<double> u = same_for_every_budget([&] { return evolve_engel(grid, u0, 3, 0.07); });
  EXPECT_NE(u, u0);
}

TEST(EngelStep, RefusesABadTauAndWritesNothing) {
  const GridND<4> grid = chart(4);
  const GridFnND<double, 4> src{grid, bumpy(256)};
  GridFnND<double, 4> dst{grid, std::vector<double>(256, 7.0)};
  EngelWork work;
  const CarnotFields fields = engel_fields();
  for (const double tau : {-1e-3, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const Status s = EngelHypoelliptic::apply_into(fields, tau, src, dst, work);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "tau must be finite and non-negative");
    EXPECT_EQ(dst.values, std::vector<double>(256, 7.0));
  }
  EXPECT_TRUE(EngelHypoelliptic::apply_into(fields, -0.0, src, dst, work).ok());
  EXPECT_EQ(dst.values, src.values);
}

}  // namespace
}  // namespace quorvane
