/*
 * Checks expmv_params, which takes the product of its two arguments and picks a sub-step count s
 * and a Taylor degree m from kExpmvThetaTable. The chosen row is the cheapest by s*m among those
 * whose theta bounds x/s. Non-positive products get (1, 1). Products above 3.54 * 4294967295, and
 * inf and NaN, are refused as a DomainViolation that carries the product.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "case_names.hpp"
#include "foundation/expmv.hpp"

namespace quorvane {
namespace {

// Expected sub-step count s and degree m for the product x.
struct ParamsCase {
  const char* name;
  double x;
  std::uint32_t s;
  std::uint32_t m;
};

class ExpmvParamsTable : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ExpmvParamsTable, PicksCheapestAdmissibleRow) {
  const ParamsCase& c = GetParam();
  // A second argument of 1 makes x the product itself.
  const Result<ExpmvParams> p = expmv_params(c.x, 1.0);
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->s, c.s);
  EXPECT_EQ(p->m, c.m);
  // Whatever row wins, the scaled argument must lie inside its accuracy range.
  if (c.x > 0) {
    double theta = 0;
    for (const ExpmvThetaRow& row : kExpmvThetaTable)
      if (row.m == p->m) theta = row.theta;
    // The 1e-15 relative slack absorbs rounding in x / s.
    EXPECT_LE(c.x / p->s, theta * (1 + 1e-15));
  }
}

// For the degree-30 row, s is the ceiling of x / 3.54: 10 / 3.54 = 2.8 gives 3, 1000 / 3.54 =
// 282.5 gives 283, and 1.5e10 / 3.54 = 4237288135.6 gives 4237288136, still below 4294967295.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExpmvParamsTable,
    ::testing::Values(ParamsCase{"zero", 0.0, 1, 1}, ParamsCase{"negative", -5.0, 1, 1},
                      ParamsCase{"milli", 0.001, 1, 5}, ParamsCase{"one", 1.0, 1, 18},
                      ParamsCase{"theta30", 3.54, 1, 30},
                      // cost 50 beats (2, 30) and (3, 20), both 60
                      ParamsCase{"just_above_theta30", 3.6, 2, 25},
                      ParamsCase{"ten", 10.0, 3, 30}, ParamsCase{"hundred", 100.0, 29, 30},
                      ParamsCase{"thousand", 1000.0, 283, 30},
                      // A degree-4 row would need 2.9e13 sub-steps here; its count does
                      // not fit in 32 bits, so it must not win on a clamped cost.
                      ParamsCase{"huge_but_admissible", 1e10, 2824858758u, 30},
                      ParamsCase{"largest_band", 1.5e10, 4237288136u, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// 400 * 0.25 = 100, which gives the same choice as the "hundred" row.
TEST(ExpmvParams, MultipliesItsTwoArguments) {
  const Result<ExpmvParams> p = expmv_params(400.0, 0.25);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->s, 29u);
  EXPECT_EQ(p->m, 30u);
}

class ExpmvParamsRefusal : public ::testing::TestWithParam<double> {};

TEST_P(ExpmvParamsRefusal, StepBeyondTheTableIsAnError) {
  const double x = GetParam();
  const Result<ExpmvParams> p = expmv_params(x, 1.0);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind, ErrorKind::DomainViolation);
  EXPECT_STREQ(p.error().text,
               "expmv step too large for the Taylor table: norm_bound*tau must be <= "
               "3.54*4294967295");
  // NaN never compares equal, even to itself, so the carried value is checked by kind instead.
  if (std::isnan(x))
    EXPECT_TRUE(std::isnan(p.error().a));
  else
    EXPECT_EQ(p.error().a, x);
}

// 1.6e10 is just past 3.54 * 4294967295, about 1.52e10; the larger values, inf and NaN lie further
// out or outside any order.
INSTANTIATE_TEST_SUITE_P(Beyond, ExpmvParamsRefusal,
                         ::testing::Values(1.6e10, 3.5e14, 3.6e14,
                                           std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()),
                         [](const auto& info) { return testing::case_name(info.param); });

}  // namespace
}  // namespace quorvane
