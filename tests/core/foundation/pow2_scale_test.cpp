#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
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

// Rounded once: the numbers of std::ldexp for values from the subnormals to
// the largest double and exponents on both sides of the range where 2^e is
// applied in parts; among them values that a product by 2^-1022 takes below
// the normal range before the rest of 2^e rounds them again.
TEST(ScaleByPow2Once, GivesTheNumbersOfLdexp) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-1074, 1023);
  std::uniform_int_distribution<int> near_one(-60, 0);
  std::vector<double> values = {0.0,  -0.0, kTiny, -kTiny, kMax, -kMax, 1.0, 0x1.fffffffffffffp-1,
                                std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < 3000; ++i) {
    const double m = (i % 2 == 0 ? 1.0 : -1.0) * mantissa(rng);
    values.push_back(std::ldexp(m, i % 3 == 0 ? exponent(rng) : near_one(rng)));
  }
  for (long long e : {-2300LL, -2200LL, -2100LL, -2044LL, -1100LL, -1075LL, -1074LL, -1060LL, -1040LL, -1023LL,
                      -1022LL, -700LL, -1LL, 0LL, 1LL, 900LL, 1022LL, 1023LL, 1024LL, 1100LL, 2046LL, 2100LL,
                      2300LL}) {
    std::vector<double> got = values;
    scale_by_pow2_once(got, e);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double want = std::ldexp(values[i], static_cast<int>(e));
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got[i]));
      else
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want))
            << values[i] << " * 2^" << e << ": " << got[i] << " != " << want;
    }
  }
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
