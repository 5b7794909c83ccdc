#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <cstddef>
#include <limits>
#include <vector>

#include "hypoelliptic/clamped_linear.hpp"
#include "hypoelliptic/engel.hpp"
#include "hypoelliptic/quadrature.hpp"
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

// The X2 stage written out node by node: the Gauss-Hermite average of the
// quadrilinear samples at displaced(x, h), h = xi_m * sqrt(2s).
template <class Displaced>
std::vector<double> x2_stage_reference(const GridND<4>& grid, const std::vector<double>& u, double s,
                                       const Displaced& displaced) {
  const std::size_t n = grid.axes[0].n;
  const ClampedLinearAxis axis(grid.axes[0]);
  const GaussRule& rule = gauss_hermite_32();
  std::vector<double> out(u.size());
  for (std::size_t k = 0; k < u.size(); ++k) {
    const std::size_t idx[4] = {k % n, (k / n) % n, (k / (n * n)) % n, k / (n * n * n)};
    std::array<double, 4> x{};
    for (int a = 0; a < 4; ++a) x[a] = grid.axes[0].node(idx[a]);
    double sum = 0.0;
    for (std::size_t m = 0; m < rule.nodes.size(); ++m) {
      const std::array<double, 4> p = displaced(x, rule.nodes[m] * std::sqrt(2.0 * s));
      LinearCell c[4];
      for (int a = 0; a < 4; ++a) c[a] = axis.place(p[a]);
      double sample = 0.0;
      for (int corner = 0; corner < 16; ++corner) {
        double weight = 1.0;
        std::size_t at = 0;
        std::size_t stride = 1;
        for (int a = 0; a < 4; ++a) {
          const bool upper = (corner >> a) & 1;
          weight *= upper ? c[a].f : 1.0 - c[a].f;
          at += (c[a].c + (upper ? 1 : 0)) * stride;
          stride *= n;
        }
        sample += weight * u[at];
      }
      sum += rule.weights[m] * sample;
    }
    out[k] = sum / std::sqrt(std::numbers::pi);
  }
  return out;
}

// The time -h flow of X2 = d1 + x0 d2 + (x0^2/2) d3.
std::array<double, 4> x2_flow(const std::array<double, 4>& x, double h) {
  return {x[0], x[1] - h, x[2] - x[0] * h, x[3] - 0.5 * x[0] * x[0] * h};
}

TEST(EngelStep, X2StageAveragesAlongTheFlowOfX2) {
  const std::size_t n = 7;
  const GridND<4> grid = chart(n);
  const std::vector<double> u = bumpy(n * n * n * n);
  std::vector<double> out(u.size());
  EngelWork work;
  for (const double s : {0.02, 0.4}) {
    EngelHypoelliptic::x2_substep(grid, u, out, s, work);
    const std::vector<double> want = x2_stage_reference(grid, u, s, x2_flow);
    for (std::size_t k = 0; k < u.size(); ++k) ASSERT_NEAR(out[k], want[k], 1e-14) << s << " " << k;
  }
}

// Data of x0 and x1 alone do not see where the X2 stage moves axes 2 and 3,
// so they take the values they take under another axis-3 displacement,
// x3 - x2 h - (x0/2) h^2 (up to the rounding of interpolating constants).
TEST(EngelStep, DataOfX0AndX1AloneDoNotSeeTheAxis3Displacement) {
  const std::size_t n = 8;
  const GridND<4> grid = chart(n);
  std::vector<double> u(n * n * n * n);
  for (std::size_t k = 0; k < u.size(); ++k) {
    const double x0 = grid.axes[0].node(k % n);
    const double x1 = grid.axes[1].node((k / n) % n);
    u[k] = std::sin(1.7 * x0) * std::exp(-0.3 * x1 * x1) + 0.2 * x0 * x1;
  }
  const auto other_axis3 = [](const std::array<double, 4>& x, double h) {
    return std::array<double, 4>{x[0], x[1] - h, x[2] - x[0] * h, (-0.5 * h * h * x[0] + x[3]) - h * x[2]};
  };
  const double tau = 0.3;
  EngelWork work;
  std::vector<double> a(u.size());
  std::vector<double> b(u.size());
  EngelHypoelliptic::x1_substep(grid, u, a, 0.25 * tau, work);
  b = x2_stage_reference(grid, a, 0.5 * tau, other_axis3);
  std::vector<double> want(u.size());
  EngelHypoelliptic::x1_substep(grid, b, want, 0.25 * tau, work);

  GridFnND<double, 4> dst{grid, {}};
  ASSERT_TRUE(EngelHypoelliptic::apply_into(engel_fields(), tau, GridFnND<double, 4>{grid, u}, dst, work).ok());
  for (std::size_t k = 0; k < u.size(); ++k) ASSERT_NEAR(dst.values[k], want[k], 1e-14) << k;
}

}  // namespace
}  // namespace quorvane
