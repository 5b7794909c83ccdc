#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor_train/tt_chernoff.hpp"
#include "tt_fixtures.hpp"

namespace quorvane {
namespace {

// The symmetric averaging factor f -> 1/2 f + 1/4 f~(x + s) + 1/4 f~(x - s)
// written out term by term as the separable step without drift defines it;
// with drift 0 the factor must agree with it bit for bit.
std::vector<double> symmetric_factor(const TtCore& c, double s, double h) {
  const double k6 = 0.16666666666666666;
  auto weights = [&](double t, double (&w)[4]) {
    w[0] = (((-(t + -2.0)) * (t * (t - 1.0))) * k6) * 0.25;
    w[1] = (((t + -2.0) * ((t - 1.0) * (t + 1.0))) * 0.5) * 0.25;
    w[2] = (((-(t + -2.0)) * (t * (t + 1.0))) * 0.5) * 0.25;
    w[3] = (((t - 1.0) * (t * (t + 1.0))) * k6) * 0.25;
  };
  const double u = s / h;
  const auto p = static_cast<std::int64_t>(std::floor(u)), q = static_cast<std::int64_t>(std::floor(-u));
  double w1[4], w2[4];
  weights(u - static_cast<double>(p), w1);
  weights(-u - static_cast<double>(q), w2);
  const auto n = static_cast<std::int64_t>(c.n);
  auto idx = [n](std::int64_t m) { return static_cast<std::size_t>(((m % n) + n) % n); };
  std::vector<double> out(c.data.size());
  for (std::size_t a = 0; a < c.r_left; ++a)
    for (std::int64_t j = 0; j < n; ++j)
      for (std::size_t b = 0; b < c.r_right; ++b) {
        auto g = [&](std::int64_t m) { return c.at(a, idx(m), b); };
        out[c.index(a, static_cast<std::size_t>(j), b)] =
            0.5 * g(j) + w1[0] * g(j + p - 1) + w1[1] * g(j + p) + w1[2] * g(j + p + 1) + w1[3] * g(j + p + 2) +
            w2[0] * g(j + q - 1) + w2[1] * g(j + q) + w2[2] * g(j + q + 1) + w2[3] * g(j + q + 2);
      }
  return out;
}

TEST(ApplyAxisChernoff, WithoutDriftMatchesSymmetricFactorBitForBit) {
  std::mt19937_64 rng(11);
  for (const double s : {0.013, 0.37, 1.0, 2.5, 7.9, 31.2}) {
    TtCore c = testing::random_core(2, 9, 3, rng);
    const std::vector<double> expected = symmetric_factor(c, s, 0.4);
    WorkPoll poll;
    ASSERT_TRUE(apply_axis_chernoff(c, 0.0, s, 0.4, poll).ok());
    EXPECT_EQ(c.data, expected) << "s = " << s;
  }
}

// Four-point cubic interpolation reproduces cubic polynomials, so on nodes far
// enough from the periodic wrap the factor maps p to
// 1/2 p(x + d) + 1/4 p(x + d + s) + 1/4 p(x + d - s) exactly (to rounding),
// for fractional drift d and spread s of either sign.
TEST(ApplyAxisChernoff, ReproducesCubicsUnderDriftAndSpread) {
  const std::size_t n = 40;
  const double h = 0.25;
  auto p = [](double x) { return 0.3 * x * x * x - 1.1 * x * x + 0.7 * x - 2.0; };
  for (const double drift : {0.61, -0.87, 0.0}) {
    const double spread = 0.93;
    TtCore c{std::vector<double>(n), 1, n, 1};
    for (std::size_t j = 0; j < n; ++j) c.data[j] = p(static_cast<double>(j) * h);
    WorkPoll poll;
    ASSERT_TRUE(apply_axis_chernoff(c, drift, spread, h, poll).ok());
    for (std::size_t j = 10; j + 10 < n; ++j) {
      const double x = static_cast<double>(j) * h;
      const double expected = 0.5 * p(x + drift) + 0.25 * p(x + drift + spread) + 0.25 * p(x + drift - spread);
      EXPECT_NEAR(c.data[j], expected, 1e-12 * (1.0 + std::fabs(expected))) << "drift " << drift << " node " << j;
    }
  }
}

// A shift of thousands of periods is reduced modulo the period instead of
// overflowing the node index; a shift that is not finite yields NaN (which
// the evolvers then refuse) rather than an out-of-range read.
TEST(ApplyAxisChernoff, HugeAndNonFiniteShifts) {
  TtCore c{{1.0, 2.0, 3.0, 4.0, 5.0}, 1, 5, 1};
  TtCore d = c;
  WorkPoll poll;
  ASSERT_TRUE(apply_axis_chernoff(c, 5.0 * 1e15, 0.0, 1.0, poll).ok());  // whole periods: the identity
  EXPECT_EQ(c.data, d.data);
  ASSERT_TRUE(apply_axis_chernoff(d, 0.0, HUGE_VAL, 1.0, poll).ok());
  for (double x : d.data) EXPECT_TRUE(std::isnan(x));
}

}  // namespace
}  // namespace quorvane
