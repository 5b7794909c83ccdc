#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "diffusion1d/contour_rule.hpp"
#include "foundation/error_kind.hpp"
#include "foundation/parallel1d.hpp"
#include "multid/banded_lu.hpp"
#include "multid/resolvent_jump_nd.hpp"

namespace quorvane {
namespace {

// The core jumps check what the Python classes check before calling them.
TEST(ResolventJumpND, CoreJumpRefusesBadTimesAndLengths) {
  const auto j2 = ResolventJumpChernoff2D::create({0.0, 0.0}, {1.0, 1.0}, {4, 5}, 8).value();
  const auto j3 = ResolventJumpChernoff3D::create({0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {4, 4, 4}, 8).value();
  EXPECT_EQ(j2.size(), 20u);
  EXPECT_EQ(j3.size(), 64u);
  for (const double t : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const auto r = j2.jump(t, std::vector<double>(20, 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_STREQ(r.error().text, "t must be finite and > 0");
  }
  const auto r2 = j2.jump(0.1, std::vector<double>(19, 1.0));
  ASSERT_FALSE(r2.ok());
  EXPECT_STREQ(r2.error().text, "g does not hold one value per grid node");
  EXPECT_EQ(r2.error().a, 19.0);
  const auto r3 = j3.jump(0.1, std::vector<double>(65, 1.0));
  ASSERT_FALSE(r3.ok());
  EXPECT_STREQ(r3.error().text, "g does not hold one value per grid node");
}

TEST(ResolventJumpND, UnaddressableGridsAreRefusedWithTheirNodeCount) {
  // n_x² overflows 64 bits although N = 2^33 would fit.
  const auto r2 = ResolventJumpChernoff2D::create({0.0, 0.0}, {1.0, 1.0}, {std::size_t{1} << 31, 4}, 8);
  ASSERT_FALSE(r2.ok());
  EXPECT_STREQ(r2.error().text, "the grid's {a} nodes need work arrays beyond the address space");
  EXPECT_EQ(r2.error().a, std::ldexp(1.0, 33));
  // N = 2^120.
  const std::size_t big = std::size_t{1} << 40;
  const auto r3 = ResolventJumpChernoff3D::create({0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {big, big, big}, 8);
  ASSERT_FALSE(r3.ok());
  EXPECT_STREQ(r3.error().text, "the grid's {a} nodes need work arrays beyond the address space");
  EXPECT_EQ(r3.error().a, std::ldexp(1.0, 120));
}

TEST(ResolventJumpND, OverflowedContourPointIsRefused) {
  // t = 1e-310: s = M/t overflows, so the shifted systems have infinite entries.
  const auto j = ResolventJumpChernoff2D::create({0.0, 0.0}, {1.0, 1.0}, {5, 4}, 16).value();
  const auto r = j.jump(1e-310, std::vector<double>(20, 1.0));
  ASSERT_FALSE(r.ok());
  const ErrorReport report = classify_core_error(r.error());
  EXPECT_EQ(report.kind, ReportKind::NanInf);
  EXPECT_EQ(report.message.rfind("t = 1e-310 is too small for m_nodes = 16: the contour's points overflow; t >= ", 0),
            0u);
  // The t it names passes.
  EXPECT_TRUE(j.jump(r.error().c, std::vector<double>(20, 1.0)).ok());
}

// Smooth data along every axis plus a fixed pseudo-random part and an offset,
// or a constant (kind 1).
template <std::size_t D>
std::vector<double> sample_data(const std::array<std::size_t, D>& n, int kind) {
  std::size_t total = 1;
  for (std::size_t e : n) total *= e;
  std::vector<double> g(total, 2.5);
  if (kind == 1) return g;
  unsigned state = 7u;
  for (std::size_t p = 0; p < total; ++p) {
    std::size_t rest = p;
    double smooth = 0.0;
    for (std::size_t d = 0; d < D; ++d) {
      smooth += std::cos(1.3 * static_cast<double>(d + 1) * static_cast<double>(rest % n[d]));
      rest /= n[d];
    }
    state = state * 1103515245u + 12345u;
    g[p] = 0.7 + smooth + static_cast<double>((state >> 8) & 0xFFFF) / 65536.0 - 0.5;
  }
  return g;
}

// The rule's own rounding for data of size 1: ε·Σ_k |w_k|/|z_k|, which grows
// like e^{0.1309·M} and exceeds 1e-12 from about 75 nodes on.
double rule_rounding(double t, std::size_t m) {
  double sum = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const ContourNode node = parabolic_contour_node(t, m, k);
    sum += cabs(node.w) / cabs(node.z);
  }
  return std::numeric_limits<double>::epsilon() * sum;
}

template <std::size_t D>
struct GridCase {
  std::array<double, D> lo, hi;
  std::array<std::size_t, D> n;
};

// Both routes evaluate the same rational function of A with the same nodes
// and weights; they may differ only by rounding: within 1e-12 of max|g| while
// the rule's rounding stays below that (up to 64 nodes), else within a few
// times that rounding, which both routes carry.
template <std::size_t D>
void expect_banded_agreement(const GridCase<D>& c) {
  std::array<double, D> spacings{};
  for (std::size_t d = 0; d < D; ++d) spacings[d] = (c.hi[d] - c.lo[d]) / static_cast<double>(c.n[d] - 1);
  for (const std::size_t m : {6, 7, 8, 16, 32, 64, 96, 128}) {
    const auto jump = SeparableResolventJump<D>::create(c.lo, c.hi, c.n, m).value();
    for (const int kind : {0, 1}) {
      const std::vector<double> g = sample_data<D>(c.n, kind);
      double scale = 0.0;
      for (double v : g) scale = std::max(scale, std::fabs(v));
      for (const double t : {1e-3, 0.3, 40.0}) {
        SCOPED_TRACE("m = " + std::to_string(m) + ", t = " + std::to_string(t) + ", kind " + std::to_string(kind));
        const auto got = jump.jump(t, g);
        const auto want = banded_contour_jump<D>(c.n, spacings, m, t, g);
        ASSERT_TRUE(got.ok());
        ASSERT_TRUE(want.ok());
        const double tol = scale * (m <= 64 ? 1e-12 : 4.0 * rule_rounding(t, m));
        double worst = 0.0;
        for (std::size_t p = 0; p < g.size(); ++p) worst = std::max(worst, std::fabs((*got)[p] - (*want)[p]));
        EXPECT_LE(worst, tol);
        if (kind == 1) {
          // A constant comes back times the rule's factor.
          const double kept = 2.5 * contour_constant_factor(t, m);
          for (double v : *got) ASSERT_NEAR(v, kept, 1e-14 * scale);
        }
      }
    }
  }
}

TEST(ResolventJumpND, TwoDimensionalJumpAgreesWithTheBandedRoute) {
  for (const GridCase<2>& c : {GridCase<2>{{0.0, 0.0}, {1.0, 1.0}, {4, 4}}, GridCase<2>{{0.0, -1.0}, {1.0, 2.0}, {7, 5}},
                               GridCase<2>{{-0.5, 0.0}, {0.5, 3.0}, {5, 13}},
                               GridCase<2>{{0.0, 0.0}, {2.0, 0.5}, {16, 11}}}) {
    SCOPED_TRACE(std::to_string(c.n[0]) + "x" + std::to_string(c.n[1]));
    expect_banded_agreement<2>(c);
  }
}

TEST(ResolventJumpND, ThreeDimensionalJumpAgreesWithTheBandedRoute) {
  for (const GridCase<3>& c : {GridCase<3>{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {4, 4, 4}},
                               GridCase<3>{{0.0, -1.0, 1.0}, {1.0, 1.0, 4.0}, {6, 5, 4}},
                               GridCase<3>{{0.0, 0.0, 0.0}, {0.5, 1.0, 2.0}, {4, 5, 9}}}) {
    SCOPED_TRACE(std::to_string(c.n[0]) + "x" + std::to_string(c.n[1]) + "x" + std::to_string(c.n[2]));
    expect_banded_agreement<3>(c);
  }
}

// Every value is one fixed sequence of operations, so the cut of the lines
// over threads changes nothing.
template <std::size_t D>
void expect_same_for_every_budget(const GridCase<D>& c) {
  const auto jump = SeparableResolventJump<D>::create(c.lo, c.hi, c.n, 24).value();
  const std::vector<double> g = sample_data<D>(c.n, 0);
  parallel1d_thread_override = 1;
  const auto serial = jump.jump(0.05, g);
  ASSERT_TRUE(serial.ok());
  for (const std::size_t budget : {std::size_t{2}, std::size_t{3}, available_threads()}) {
    parallel1d_thread_override = budget;
    const auto threaded = jump.jump(0.05, g);
    ASSERT_TRUE(threaded.ok());
    EXPECT_EQ(*threaded, *serial) << budget;
  }
  parallel1d_thread_override.reset();
}

TEST(ResolventJumpND, ResultsAreBitIdenticalForEveryThreadBudget) {
  expect_same_for_every_budget<2>({{0.0, 0.0}, {1.0, 1.0}, {128, 96}});
  expect_same_for_every_budget<3>({{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {40, 36, 30}});
}

}  // namespace
}  // namespace quorvane
