/*
 * Tests point_eval::sample_gridfn2d on a 4×5 field stored with x fastest, at flat index i + 4j.
 * The field is linear in x and y, so bilinear sampling must reproduce it exactly. The tests check
 * that nodes are reproduced (including the last row and column), that points outside clamp to the
 * rectangle, that NaN coordinates give NaN, and that infinite coordinates land on corner values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diffusion1d/point_eval.hpp"

namespace quorvane {
namespace {

// 4 x 5 grid over [0, 3] x [-1, 1]; values v(i, j) = i + 10 j (bilinear, so
// the interpolant reproduces it exactly inside the rectangle).
GridFn2D<double> linear_field() {
  const Grid1D<double> gx = Grid1D<double>::create(0.0, 3.0, 4).value();
  const Grid1D<double> gy = Grid1D<double>::create(-1.0, 1.0, 5).value();
  std::vector<double> v(20);
  for (std::size_t j = 0; j < 5; ++j)
    for (std::size_t i = 0; i < 4; ++i) v[i + 4 * j] = static_cast<double>(i) + 10.0 * static_cast<double>(j);
  return GridFn2D<double>{Grid2D<double>{gx, gy}, v};
}

// Exact value of the linear field at (x, y) clamped to the rectangle.
double field_at(double x, double y) {
  const double cx = std::min(std::max(x, 0.0), 3.0);
  const double cy = std::min(std::max(y, -1.0), 1.0);
  // The y node j lies at −1 + 0.5j, so j = 2(cy + 1). For example, (1.5, 0) gives 1.5 + 20 = 21.5.
  return cx + 10.0 * (cy + 1.0) * 2.0;
}

TEST(SampleGridFn2D, ReproducesEveryNodeIncludingUpperEnds) {
  const auto g = linear_field();
  for (std::size_t j = 0; j < 5; ++j)
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(point_eval::sample_gridfn2d(g, static_cast<double>(i), -1.0 + 0.5 * static_cast<double>(j)),
                g.values[i + 4 * j])
          << i << "," << j;
}

TEST(SampleGridFn2D, BilinearInsideAndClampedOutside) {
  const auto g = linear_field();
  // Interior points, then points past each side and past two corners at once.
  const double pts[][2] = {{1.5, 0.0}, {0.25, -0.8}, {2.9, 0.99}, {-5.0, 0.3}, {7.0, -3.0}, {1.0, 9.0}, {-1.0, -1.5}};
  for (const auto& p : pts)
    EXPECT_NEAR(point_eval::sample_gridfn2d(g, p[0], p[1]), field_at(p[0], p[1]), 1e-12) << p[0] << "," << p[1];
}

TEST(SampleGridFn2D, NanCoordinateGivesNan) {
  const auto g = linear_field();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(point_eval::sample_gridfn2d(g, nan, 0.0)));
  EXPECT_TRUE(std::isnan(point_eval::sample_gridfn2d(g, 1.0, nan)));
}

TEST(SampleGridFn2D, InfiniteCoordinatesClampToEdges) {
  const auto g = linear_field();
  const double inf = std::numeric_limits<double>::infinity();
  // (+∞, −∞) clamps to i = 3, j = 0, which is flat index 3; (−∞, +∞) clamps to i = 0, j = 4, which
  // is index 16.
  EXPECT_EQ(point_eval::sample_gridfn2d(g, inf, -inf), g.values[3]);
  EXPECT_EQ(point_eval::sample_gridfn2d(g, -inf, inf), g.values[16]);
}

}  // namespace
}  // namespace quorvane
