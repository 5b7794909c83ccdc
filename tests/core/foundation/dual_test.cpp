/*
 * Checks forward-mode dual numbers. D1 pairs a value with a first derivative, and D2 nests D1 in
 * both slots, so the innermost derivative of its derivative slot carries the second derivative.
 * The tests trace the product, quotient, sqrt, exp and floor rules on small numbers and compare a
 * composite function's derivatives with finite differences. They also check that comparison,
 * finiteness and index conversion look only at the innermost value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "foundation/dual.hpp"

namespace quorvane {
namespace {

using D1 = Dual<double>;
using D2 = Dual<Dual<double>>;

TEST(DualArithmetic, RulesOfTheFirstOrder) {
  // floor is flat between integers, so its derivative is 0, while s - floor(s) keeps s's
  // derivative of 5; the value is only near 0.7 because 2.7 - 2 rounds.
  const D1 f = qfloor(D1{2.7, 5.0});
  EXPECT_EQ(f.value, 2.0);
  EXPECT_EQ(f.derivative, 0.0);
  const D1 s{2.7, 5.0};
  const D1 t = s - qfloor(s);
  EXPECT_NEAR(t.value, 0.7, 1e-15);
  EXPECT_EQ(t.derivative, 5.0);

  const D1 e = qexp(D1{0.0, 1.0});
  EXPECT_EQ(e.value, 1.0);
  EXPECT_EQ(e.derivative, 1.0);
  // Quotient rule: (1*2 - 1*0) / 2^2 = 0.5.
  const D1 q = D1{1.0, 1.0} / D1{2.0, 0.0};
  EXPECT_EQ(q.value, 0.5);
  EXPECT_EQ(q.derivative, 0.5);
  // Product rule: 1*3 + 2*4 = 11.
  const D1 p = D1{2.0, 1.0} * D1{3.0, 4.0};
  EXPECT_EQ(p.value, 6.0);
  EXPECT_EQ(p.derivative, 11.0);
  // 1 / (2 * sqrt(4)) = 0.25.
  const D1 r = qsqrt(D1{4.0, 1.0});
  EXPECT_EQ(r.value, 2.0);
  EXPECT_EQ(r.derivative, 0.25);
}

TEST(DualArithmetic, NegationIsSubtractionFromZero) {
  // 0 - 0 is +0, where flipping the sign would give -0, so each component and the plain double
  // overload stay positive.
  const D1 z = neg(D1{0.0, 0.0});
  EXPECT_FALSE(std::signbit(z.value));
  EXPECT_FALSE(std::signbit(z.derivative));
  EXPECT_FALSE(std::signbit(neg(0.0)));
}

TEST(DualArithmetic, HyperDualSquareCarriesSecondDerivative) {
  // x = 3 is seeded with 1 in both first-derivative slots. For x*x both slots get 2*3 = 6, and the
  // innermost derivative slot gets the second derivative 2.
  const D2 x{D1{3.0, 1.0}, D1{1.0, 0.0}};
  const D2 y = x * x;
  EXPECT_EQ(y.value.value, 9.0);
  EXPECT_EQ(y.value.derivative, 6.0);
  EXPECT_EQ(y.derivative.value, 6.0);
  EXPECT_EQ(y.derivative.derivative, 2.0);
}

// g(x) = exp(x) * sqrt(x) / (1 + x*x): first and second derivatives through the
// dual types against central differences.
template <class F>
F composite(const F& x) {
  return qexp(x) * qsqrt(x) / (lit<F>(1.0) + x * x);
}

TEST(DualArithmetic, DerivativesMatchCentralDifferences) {
  for (double x0 : {0.3, 1.0, 2.5}) {
    const double h = 1e-5;
    // Central differences for the first and second derivative, with the step h sizing the
    // tolerances below.
    const double d1_fd = (composite(x0 + h) - composite(x0 - h)) / (2 * h);
    const double d2_fd = (composite(x0 + h) - 2 * composite(x0) + composite(x0 - h)) / (h * h);
    const D1 g1 = composite(D1{x0, 1.0});
    // The value part must match the plain double evaluation bit for bit.
    EXPECT_EQ(g1.value, composite(x0));
    // central difference error is O(h^2 g''') ~ 1e-10 relative
    EXPECT_NEAR(g1.derivative, d1_fd, 1e-8 * std::max(1.0, std::fabs(d1_fd)));
    const D2 g2 = composite(D2{D1{x0, 1.0}, D1{1.0, 0.0}});
    // Both first-derivative slots of D2 reproduce D1's derivative exactly.
    EXPECT_EQ(g2.value.derivative, g1.derivative);
    EXPECT_EQ(g2.derivative.value, g1.derivative);
    // second difference: rounding error ~ eps/h^2 ~ 1e-6
    EXPECT_NEAR(g2.derivative.derivative, d2_fd, 1e-4 * std::max(1.0, std::fabs(d2_fd)));
  }
}

TEST(DualArithmetic, ControlFlowLooksAtInnermostValue) {
  // The outer components disagree with the innermost ones (100 > -100 while 1 < 2), so only the
  // primal decides the comparison.
  const D2 a{D1{1.0, 100.0}, D1{-50.0, 7.0}};
  const D2 b{D1{2.0, -100.0}, D1{0.0, 0.0}};
  EXPECT_TRUE(qless(a, b));
  EXPECT_EQ(primal(a), 1.0);
  // An infinite derivative does not make a D1 non-finite; a NaN innermost value does.
  EXPECT_TRUE(qisfinite(D1{1.0, std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(qisfinite(D2{D1{std::nan(""), 0.0}, D1{0.0, 0.0}}));
}

TEST(FloatAbstraction, SinglePrecisionLiteralsAreRounded) {
  // lit<float> rounds 0.1 to float, so widening it back does not give the double 0.1.
  EXPECT_EQ(lit<float>(0.1), 0.1f);
  EXPECT_NE(static_cast<double>(lit<float>(0.1)), 0.1);
  EXPECT_EQ(from_count<D2>(7).value.value, 7.0);
  EXPECT_EQ(from_count<D2>(7).derivative.value, 0.0);
}

struct IndexCase {
  const char* name;
  double v;
  std::optional<std::int64_t> expected;
};

class ToIndex : public ::testing::TestWithParam<IndexCase> {};

// Derivative parts of any size must not change the resulting index.
TEST_P(ToIndex, GenericAndDualAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(to_index(c.v), c.expected);
  EXPECT_EQ(to_index(D1{c.v, 3.0}), c.expected);
  EXPECT_EQ(to_index(D2{D1{c.v, 1.0}, D1{2.0, 3.0}}), c.expected);
}

// 2^63 is one past INT64_MAX and is refused, -2^63 is INT64_MIN exactly, and 2^63 - 1024 is the
// largest double below 2^63.
INSTANTIATE_TEST_SUITE_P(
    Table, ToIndex,
    ::testing::Values(IndexCase{"Zero", 0.0, 0}, IndexCase{"Negative", -3.0, -3},
                      IndexCase{"NaN", std::nan(""), std::nullopt},
                      IndexCase{"TwoPow63", 9223372036854775808.0, std::nullopt},
                      IndexCase{"Inf", std::numeric_limits<double>::infinity(), std::nullopt},
                      IndexCase{"MinusTwoPow63", -9223372036854775808.0, INT64_MIN},
                      IndexCase{"BelowMinusTwoPow63", -1e19, std::nullopt},
                      IndexCase{"LargestBelowTwoPow63", 9223372036854774784.0, 9223372036854774784LL}),
    [](const auto& info) { return std::string(info.param.name); });

// NaN maps to 0, out-of-range values clamp to the nearest end, and in-range values convert
// exactly.
TEST(ToIndexSaturating, NaNZeroAndEnds) {
  EXPECT_EQ(to_index_saturating(std::nan("")), 0);
  EXPECT_EQ(to_index_saturating(1e19), INT64_MAX);
  EXPECT_EQ(to_index_saturating(-1e19), INT64_MIN);
  EXPECT_EQ(to_index_saturating(-4.0), -4);
}

}  // namespace
}  // namespace quorvane
