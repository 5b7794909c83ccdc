#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/pow2_scale.hpp"

namespace quorvane {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

struct ExponentCase {
  const char* name;
  std::vector<double> v;
  int exponent;
};

class UnitExponent : public ::testing::TestWithParam<ExponentCase> {};
TEST_P(UnitExponent, BringsTheLargestMagnitudeIntoHalfToOne) {
  const ExponentCase& c = GetParam();
  EXPECT_EQ(unit_exponent(c.v), c.exponent);
  if (c.exponent != 0) {
    std::vector<double> v = c.v;
    scale_by_pow2(v, -c.exponent);
    double big = 0.0;
    for (double x : v) big = std::max(big, std::abs(x));
    EXPECT_GE(big, 0.5);
    EXPECT_LT(big, 1.0);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, UnitExponent,
    ::testing::Values(ExponentCase{"empty", {}, 0}, ExponentCase{"zeros", {0.0, -0.0}, 0},
                      ExponentCase{"half", {0.5, -0.25}, 0}, ExponentCase{"one", {-1.0, 0.5}, 1},
                      ExponentCase{"largest", {kMax, 1.0}, 1024}, ExponentCase{"smallest", {-kTiny}, -1073},
                      ExponentCase{"nan", {1e300, std::nan("")}, 0},
                      ExponentCase{"inf", {1.0, -std::numeric_limits<double>::infinity()}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Scaling by 2^e and back by 2^-e returns every value bit for bit while
// nothing leaves the normal range, also where 2^e is no double (|e| > 1022)
// and is applied in parts.
TEST(ScaleByPow2, RoundTripsExactlyAcrossTheWholeRange) {
  std::vector<double> v = {kMax, 1.5e10, -3e100 / 7.0};
  scale_by_pow2(v, -1024);  // two parts
  EXPECT_EQ(v[0], kMax / 0x1p1023 / 2.0);
  scale_by_pow2(v, 1024);
  EXPECT_EQ(v[0], kMax);
  EXPECT_EQ(v[1], 1.5e10);
  EXPECT_EQ(v[2], -3e100 / 7.0);

  std::vector<double> tiny = {kTiny, -3.0 * kTiny};
  scale_by_pow2(tiny, 1074 + 1000);  // two parts, from subnormal to normal
  EXPECT_EQ(tiny[0], 0x1p1000);
  EXPECT_EQ(tiny[1], -0x1.8p1001);
  scale_by_pow2(tiny, -(1074 + 1000));
  EXPECT_EQ(tiny[0], kTiny);
  EXPECT_EQ(tiny[1], -3.0 * kTiny);
}

TEST(ScaleByPow2, ExponentsBeyondTheRangeGiveInfOrZero) {
  std::vector<double> v = {kTiny, -1.0};
  scale_by_pow2(v, 1LL << 40);
  EXPECT_EQ(v[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[1], -std::numeric_limits<double>::infinity());
  std::vector<double> w = {kMax, -1.0};
  scale_by_pow2(w, -(1LL << 40));
  EXPECT_EQ(w[0], 0.0);
  EXPECT_TRUE(std::signbit(w[1]) && w[1] == 0.0);
}

}  // namespace
}  // namespace quorvane
