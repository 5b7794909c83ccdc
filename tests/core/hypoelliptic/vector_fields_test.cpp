/*
 * Tests check_hormander_bracket and the concrete Carnot-group vector fields. ScriptedField wraps a
 * plain function of (x, v), counts its evaluations, and can return an error at one chosen
 * evaluation. The check helper hands such a field to check_hormander_bracket. The cases cover four
 * things: the canonical Kolmogorov generator is accepted together with its drift; degenerate
 * generators are rejected with DomainViolation and a reported value; an evaluation error is passed
 * on unchanged; and the filiform, Engel and Heisenberg fields give exact values at sample points.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "hypoelliptic/vector_fields.hpp"

namespace quorvane {
namespace {

// A plane field given by a lambda; counts its evaluations and may fail at one.
struct ScriptedField final : VectorField {
  // A captureless lambda converts to this pointer, so each case supplies the field as a bare
  // function.
  std::array<double, 2> (*value)(double x, double v);
  // -1 never matches the count, which starts at 0 and only grows, so by default no evaluation
  // fails.
  int fail_at = -1;
  // mutable because eval is const but still has to count.
  mutable int calls = 0;
  Status eval(std::span<const double> x, std::span<double> out) const override {
    // The post-increment compares the count from before this call, so fail_at = 0 fails the first
    // evaluation and fail_at = 5 fails the sixth.
    if (calls++ == fail_at) return Err(CoreError::unsupported("scripted failure"));
    const auto r = value(x[0], x[1]);
    out[0] = r[0];
    out[1] = r[1];
    return ok_status();
  }
};

// Builds a scripted field that fails at evaluation fail_at (default: never) and runs the bracket
// check on it.
Result<CarnotFields> check(std::array<double, 2> (*value)(double, double), int fail_at = -1) {
  auto f = std::make_unique<ScriptedField>();
  f->value = value;
  f->fail_at = fail_at;
  return check_hormander_bracket(std::move(f));
}

TEST(HormanderBracket, CanonicalGeneratorSpansThePlane) {
  Result<CarnotFields> r = check_hormander_bracket(std::make_unique<KolmogorovX1>());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().generators.size(), 1u);
  std::array<double, 2> out{};
  ASSERT_TRUE(r.value().drift->eval(std::array<double, 2>{0.0, 3.5}, out).ok());
  EXPECT_EQ(out[0], 3.5);  // the drift is (v, 0)
  EXPECT_EQ(out[1], 0.0);
}

TEST(HormanderBracket, DegenerateGeneratorsFailWithTheirValue) {
  const char* msg = "Hörmander condition violated: brackets fail to span T_xM at origin";
  struct Case {
    std::array<double, 2> (*value)(double, double);
    double reported;
  };
  const Case cases[] = {
      {[](double, double) { return std::array<double, 2>{1.0, 0.0}; }, 1.0},   // along x: bracket 0
      {[](double x, double v) { return std::array<double, 2>{x, v}; }, 0.0},  // vanishes at the origin
      // (0, 1) at the origin but NaN at (h, 0): NaN bracket
      {[](double x, double) {
         // NaN is returned only for x > 0, so the field is still (0, 1) at the origin and at every
         // point with x ≤ 0.
         return x > 0 ? std::array<double, 2>{NAN, NAN} : std::array<double, 2>{0.0, 1.0};
       },
       1.0},
  };
  for (const Case& c : cases) {
    Result<CarnotFields> r = check(c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::DomainViolation);
    EXPECT_STREQ(r.error().text, msg);
    // error().a carries the value the check reports for the rejected generator; each case lists
    // the value it expects.
    EXPECT_EQ(r.error().a, c.reported);
  }
}

// The Unsupported kind shows that the scripted error is returned as-is, rather than being turned
// into a DomainViolation.
TEST(HormanderBracket, FailingEvaluationIsPassedOnAfterFiveCalls) {
  auto f = std::make_unique<ScriptedField>();
  f->value = [](double, double) { return std::array<double, 2>{0.0, 1.0}; };
  f->fail_at = 5;  // the evaluation at (0, -h)
  Result<CarnotFields> r = check_hormander_bracket(std::move(f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Unsupported);
}

TEST(CarnotFields, FieldValues) {
  std::array<double, 5> out{};
  ASSERT_TRUE(FiliformX2().eval(std::array<double, 5>{3.0, 0, 0, 0, 0}, out).ok());
  // At x = 3 the last two components are both 3²/2 = 4.5.
  EXPECT_EQ(out, (std::array<double, 5>{0.0, 1.0, 3.0, 4.5, 4.5}));
  std::array<double, 4> e{};
  const CarnotFields engel = engel_fields();
  ASSERT_EQ(engel.generators.size(), 2u);
  ASSERT_TRUE(engel.generators[1]->eval(std::array<double, 4>{2.0, 0, 0, 0}, e).ok());
  // At x = 2 the third and fourth components are 2 and 2²/2 = 2.
  EXPECT_EQ(e, (std::array<double, 4>{0.0, 1.0, 2.0, 2.0}));
  std::array<double, 3> h{};
  ASSERT_TRUE(HeisenbergX().eval(std::array<double, 3>{0.0, 4.0, 0.0}, h).ok());
  // At v = 4 the third component is -4/2 = -2.
  EXPECT_EQ(h, (std::array<double, 3>{1.0, 0.0, -2.0}));
}

}  // namespace
}  // namespace quorvane
