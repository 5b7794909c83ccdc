/*
 * Checks how node_value reads a node index under each BoundaryPolicy, for double, float and nested
 * Dual scalars. Indices inside the grid read the stored value. Indices outside it fold back
 * (reflect, periodic, clamp, odd_reflect), extrapolate (linear), take a fixed value (zero,
 * constant) or damp a mirrored value (robin). make_values builds the node arrays, and at reduces
 * each read to its primal double so the same assertions serve every scalar type. The untyped tests
 * check derivative parts through robin and the folding policies, folding at extreme int64 indices,
 * and the sign of a negated zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "case_names.hpp"
#include "foundation/boundary.hpp"
#include "foundation/dual.hpp"

namespace quorvane {
namespace {

// Each double goes through lit<F>, so one literal list serves plain floats and duals alike.
template <class F>
std::vector<F> make_values(std::initializer_list<double> xs) {
  std::vector<F> out;
  for (double x : xs) out.push_back(lit<F>(x));
  return out;
}

// The default spacing h = 0.1 only changes robin's result; primal drops any derivative parts
// before the comparison.
template <class F>
double at(const BoundaryPolicy<F>& p, const std::vector<F>& v, std::int64_t i, double h = 0.1) {
  return primal(node_value(p, v.data(), v.size(), i, lit<F>(h)));
}

template <class F>
class BoundaryPolicyTyped : public ::testing::Test {};

using FloatTypes = ::testing::Types<double, float, Dual<double>, Dual<Dual<double>>>;
TYPED_TEST_SUITE(BoundaryPolicyTyped, FloatTypes, testing::FloatTypeNames);

TYPED_TEST(BoundaryPolicyTyped, FoldingPolicies) {
  using F = TypeParam;
  const auto v = make_values<F>({10, 11, 12, 13, 14});
  const auto reflect = BoundaryPolicy<F>::reflect();
  // With n = 5, reflect mirrors about the end nodes without repeating them. So −1 reads node 1
  // (11), 5 reads node 3 (13), 6 reads node 2 and 8 reads node 0. The period is 2n − 2 = 8, so 9
  // reads node 1 and −8 reads node 0.
  EXPECT_EQ(at(reflect, v, -1), 11);
  EXPECT_EQ(at(reflect, v, 5), 13);
  EXPECT_EQ(at(reflect, v, 6), 12);
  EXPECT_EQ(at(reflect, v, 8), 10);
  EXPECT_EQ(at(reflect, v, 9), 11);
  EXPECT_EQ(at(reflect, v, -8), 10);
  const auto periodic = BoundaryPolicy<F>::periodic();
  // Periodic has period n = 5: −1 reads node 4 (14), 5 reads node 0 and 11 reads node 1.
  EXPECT_EQ(at(periodic, v, -1), 14);
  EXPECT_EQ(at(periodic, v, 5), 10);
  EXPECT_EQ(at(periodic, v, 11), 11);
  const auto clamp = BoundaryPolicy<F>::clamp();
  EXPECT_EQ(at(clamp, v, -7), 10);
  EXPECT_EQ(at(clamp, v, 100), 14);
  const auto odd = BoundaryPolicy<F>::odd_reflect();
  // odd_reflect takes reflect's node and negates it: −1 gives −v[1] = −11.
  EXPECT_EQ(at(odd, v, -1), -11);
  EXPECT_EQ(at(odd, v, 5), -13);
  EXPECT_EQ(at(BoundaryPolicy<F>::zero(), v, -3), 0);
  EXPECT_EQ(at(BoundaryPolicy<F>::constant(lit<F>(7)), v, -3), 7);
  EXPECT_EQ(at(BoundaryPolicy<F>::constant(lit<F>(7)), v, 40), 7);
}

TYPED_TEST(BoundaryPolicyTyped, InRangeIndexIgnoresThePolicy) {
  using F = TypeParam;
  const auto v = make_values<F>({10, 11, 12, 13, 14});
  // Every policy, robin included, must return v[i] unchanged for each i in 0..4.
  for (const auto& p : {BoundaryPolicy<F>::reflect(), BoundaryPolicy<F>::zero(), BoundaryPolicy<F>::periodic(),
                        BoundaryPolicy<F>::linear(), BoundaryPolicy<F>::constant(lit<F>(7)),
                        BoundaryPolicy<F>::clamp(), BoundaryPolicy<F>::robin(lit<F>(1), lit<F>(2)),
                        BoundaryPolicy<F>::odd_reflect()})
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(at(p, v, i), 10 + i);
}

TYPED_TEST(BoundaryPolicyTyped, LinearExtrapolationUsesOneSidedSlopes) {
  using F = TypeParam;
  const auto lin = BoundaryPolicy<F>::linear();
  const auto ramp = make_values<F>({0, 1, 2, 3, 4});
  EXPECT_EQ(at(lin, ramp, 5), 5);
  EXPECT_EQ(at(lin, ramp, 7), 7);
  EXPECT_EQ(at(lin, ramp, -1), -1);
  EXPECT_EQ(at(lin, ramp, -3), -3);
  const auto sq = make_values<F>({0, 1, 4, 9, 16});
  // The expected values fit a three-point one-sided slope. At the high end (3·16 − 4·9 + 4)/2 = 8,
  // giving 24 and 32. At the low end (−3·0 + 4·1 − 4)/2 = 0, so −2 reads 0. The ramp gives slope 1
  // at both ends.
  EXPECT_EQ(at(lin, sq, 5), 24);
  EXPECT_EQ(at(lin, sq, 6), 32);
  EXPECT_EQ(at(lin, sq, -2), 0);
}

TYPED_TEST(BoundaryPolicyTyped, RobinDampsTheMirroredValue) {
  using F = TypeParam;
  const auto v = make_values<F>({10, 11, 12, 13, 14});
  const auto reflect = BoundaryPolicy<F>::reflect();
  const auto robin0 = BoundaryPolicy<F>::robin(lit<F>(0), lit<F>(2));
  // With alpha = 0 the damping factor is 1, so robin must equal reflect exactly.
  for (std::int64_t i : {-3, -1, 5, 7, 20}) EXPECT_EQ(at(robin0, v, i), at(reflect, v, i));
  const auto robin = BoundaryPolicy<F>::robin(lit<F>(1), lit<F>(2));
  // float carries single-precision exp and literals
  const double tol = std::is_same_v<F, float> ? 1e-5 : 1e-14;
  // At −1 the distance is 1 and the factor is exp(−2·(1/2)·1·0.1) = exp(−0.1) on node 1. At 6 the
  // distance is 2, giving exp(−0.2) on node 2.
  EXPECT_NEAR(at(robin, v, -1), std::exp(-0.1) * 11, tol * 11);
  EXPECT_NEAR(at(robin, v, 6), std::exp(-0.2) * 12, tol * 12);  // n + 1 reads node n - 3
}

TEST(BoundaryPolicyDual, RobinWeightDifferentiatesThroughAlphaAndSpacing) {
  using D = Dual<double>;
  const std::vector<D> v{{10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}};
  // d/dalpha exp(-2 (alpha/beta) d h) * f = -2 d h / beta * value
  const auto da = node_value(BoundaryPolicy<D>::robin({1.0, 1.0}, {2.0, 0.0}), v.data(), 5, -2, D{0.1, 0.0});
  EXPECT_NEAR(da.value, std::exp(-0.2) * 12, 1e-13);
  EXPECT_NEAR(da.derivative, -2.0 * 2 * 0.1 / 2.0 * std::exp(-0.2) * 12, 1e-13);
  // d/dh: -2 (alpha/beta) d * value
  const auto dh = node_value(BoundaryPolicy<D>::robin({1.0, 0.0}, {2.0, 0.0}), v.data(), 5, -2, D{0.1, 1.0});
  EXPECT_NEAR(dh.derivative, -2.0 * 0.5 * 2 * std::exp(-0.2) * 12, 1e-13);
  // node values carry their derivative parts through the folding policies
  const std::vector<D> w{{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}};
  // Reflect at −1 reads node 1 and keeps its derivative 2. odd_reflect at 5 reads node 3 and
  // negates its derivative to −4.
  EXPECT_EQ(node_value(BoundaryPolicy<D>::reflect(), w.data(), 5, -1, D{0.1, 0}).derivative, 2.0);
  EXPECT_EQ(node_value(BoundaryPolicy<D>::odd_reflect(), w.data(), 5, 5, D{0.1, 0}).derivative, -4.0);
}

TEST(BoundaryPolicyFarIndices, ExtremeIndicesFoldWithoutOverflow) {
  const std::vector<double> v{10, 11, 12, 13, 14};
  // Even at the int64 limits, reflect and periodic must land on a stored node.
  for (std::int64_t i : {INT64_MIN, INT64_MAX, INT64_MIN + 1}) {
    const double r = node_value(BoundaryPolicy<double>::reflect(), v.data(), 5, i, 0.1);
    const double p = node_value(BoundaryPolicy<double>::periodic(), v.data(), 5, i, 0.1);
    EXPECT_GE(r, 10);
    EXPECT_LE(r, 14);
    EXPECT_GE(p, 10);
    EXPECT_LE(p, 14);
  }
  // period 2n - 2 = 8 and n = 5
  EXPECT_EQ(node_value(BoundaryPolicy<double>::reflect(), v.data(), 5, 8 * 1000000007LL + 3, 0.1), 13);
  EXPECT_EQ(node_value(BoundaryPolicy<double>::periodic(), v.data(), 5, -5 * 1000000007LL - 2, 0.1), 13);
}

TEST(BoundaryPolicyOddReflect, StoredZeroNegatesToPositiveZero) {
  const std::vector<double> v{0.0, 0.0, 1, 2, 3};
  // Index −1 mirrors node 1, which holds 0.0. The result must be +0.0, not −0.0.
  const double z = node_value(BoundaryPolicy<double>::odd_reflect(), v.data(), 5, -1, 0.1);
  EXPECT_EQ(z, 0.0);
  EXPECT_FALSE(std::signbit(z));
}

}  // namespace
}  // namespace quorvane
