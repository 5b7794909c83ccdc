/*
 * Tests the coefficient wrappers: the built-in constant coefficients, the three CoeffFn call forms
 * (plain pointer, C-ABI pointer and shared closure), the CoeffSource variants that supply a, a′
 * and a″, closure failures, how kernel copies share closures, the shared_coeff_pair builder and
 * the 2x2 matrix coefficients. Every coefficient call returns a Result<double>, and value_of
 * unwraps it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "foundation/coeff.hpp"
#include "diffusion1d/diffusion4.hpp"
#include "diffusion1d/drift_reaction.hpp"

namespace quorvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A failed Result records a test failure here and yields NaN, so any equality check on the value
// fails as well.
double value_of(const Result<double>& r) {
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : kNaN;
}

// Declared extern "C" so its address fits CoeffFn::c_abi; 3.0 squares to 9.0 below.
extern "C" double c_abi_square(double x) { return x * x; }

TEST(BuiltinCoefficients, IgnoreTheirArgument) {
  for (double x : {-3.0, 0.0, 1e300, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(coef_zero(x), 0.0);
    EXPECT_EQ(coef_one(x), 1.0);
    EXPECT_EQ(coef_one_half(x), 0.5);
  }
}

TEST(CoeffFn, EvaluatesEachForm) {
  EXPECT_EQ(value_of(CoeffFn::plain(&coef_one_half)(7.0)), 0.5);
  EXPECT_EQ(value_of(CoeffFn::c_abi(&c_abi_square)(3.0)), 9.0);
  EXPECT_EQ(value_of(CoeffFn::closure(std::make_shared<const ConstCoeff>(-2.0))(1e9)), -2.0);
  EXPECT_EQ(value_of(CoeffFn::closure(std::make_shared<const ZeroCoeff>())(1.0)), 0.0);
  EXPECT_EQ(value_of(CoeffFn::closure(std::make_shared<const OneCoeff>())(1.0)), 1.0);
  EXPECT_EQ(value_of(CoeffFn::closure(make_coeff([](double x) { return 2.0 * x; }))(4.0)), 8.0);
  // A null closure is refused with a Panic when the CoeffFn is built, before any call.
  EXPECT_THROW(CoeffFn::closure(nullptr), Panic);
}

TEST(CoeffSource, AccessorsFollowTheVariant) {
  const CoeffSource c = CoeffSource::constant(2.5);
  EXPECT_EQ(value_of(c.a(kNaN)), 2.5);
  // A constant source gives zero for both derivatives at every x; a itself ignores x, even NaN.
  EXPECT_EQ(value_of(c.a_prime(1.0)), 0.0);
  EXPECT_EQ(value_of(c.a_double_prime(1.0)), 0.0);

  // The three pointers map in order onto a, a′ and a″.
  const CoeffSource f = CoeffSource::functions(&coef_one, &coef_one_half, &coef_zero);
  EXPECT_EQ(value_of(f.a(3.0)), 1.0);
  EXPECT_EQ(value_of(f.a_prime(3.0)), 0.5);
  EXPECT_EQ(value_of(f.a_double_prime(3.0)), 0.0);

  const CoeffSource s = CoeffSource::closures(make_coeff([](double x) { return x; }),
                                              make_coeff([](double x) { return 2.0 * x; }),
                                              make_coeff([](double x) { return 3.0 * x; }));
  EXPECT_EQ(value_of(s.a(2.0)), 2.0);
  EXPECT_EQ(value_of(s.a_prime(2.0)), 4.0);
  EXPECT_EQ(value_of(s.a_double_prime(2.0)), 6.0);
}

TEST(CoeffClosure, FailureIsReportedAndRecognised) {
  // The closure reports failure through its Result, and the error keeps the argument (0.25) in its
  // a field.
  const auto failing = make_coeff([](double x) -> Result<double> { return Err(coeff_eval_failed(x)); });
  const Result<double> r = CoeffFn::closure(failing)(0.25);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_coeff_eval_failure(r.error()));
  EXPECT_EQ(r.error().a, 0.25);
  // Recognised by identity, not by wording: a look-alike is a plain error.
  EXPECT_FALSE(is_coeff_eval_failure(
      CoreError::domain_violation("coefficient function raised an exception", 0.25)));
  // The same text under another error kind is still not an evaluation failure.
  EXPECT_FALSE(is_coeff_eval_failure(CoreError::unsupported(coeff_eval_failed(0.0).text)));
}

TEST(CoeffClosure, KernelCopiesShareTheClosure) {
  const SharedCoeff a = std::make_shared<const ConstCoeff>(1.0);
  const auto grid = *Grid1D<double>::create(0.0, 1.0, 8);
  EXPECT_EQ(a.use_count(), 1);
  {
    const auto k = Diffusion4thChernoff::with_closures(grid, a, a, a, 1.0);
    // The one closure is passed three times, so the kernel holds three references and the count
    // goes from 1 to 4; a copy adds three more, making 7, and each drop gives its three back.
    EXPECT_EQ(a.use_count(), 4);
    {
      const Diffusion4thChernoff copy = k;  // as a worker's copy would
      EXPECT_EQ(a.use_count(), 7);
    }
    EXPECT_EQ(a.use_count(), 4);
  }
  EXPECT_EQ(a.use_count(), 1);
}

TEST(CoeffBuilders, SharedCoeffPairFillsTheDriftRecord) {
  const auto grid = *Grid1D<double>::create(-1.0, 1.0, 8);
  const DriftReactionChernoff k =
      shared_coeff_pair(std::make_unique<ConstCoeff>(0.5), std::make_unique<ConstCoeff>(-2.0), grid, 9.0);
  ASSERT_TRUE(k.coeffs.has_value());
  EXPECT_FALSE(k.coeffs->is_c_abi());
  EXPECT_EQ(value_of(k.coeffs->eval(0, 0.3)), 0.5);
  EXPECT_EQ(value_of(k.coeffs->eval(1, 0.3)), -2.0);
  // The unique_ptr becomes a shared closure with no other owner, so the record holds the only
  // reference.
  EXPECT_EQ(k.coeffs->fn(0).shared().use_count(), 1);
  // The builder fills the two function-pointer slots with coef_zero.
  EXPECT_EQ(k.b, &coef_zero);
  EXPECT_EQ(k.c, &coef_zero);
  EXPECT_EQ(k.coeff_bound, 9.0);
  EXPECT_EQ(k.grid.xmin, -1.0);
  // A null second coefficient panics.
  EXPECT_THROW(shared_coeff_pair(std::make_unique<ZeroCoeff>(), nullptr, grid, 0.0), Panic);

  const auto c_form = CustomCoeffs<2>::c_abi({&c_abi_square, &c_abi_square});
  EXPECT_TRUE(c_form.is_c_abi());
  EXPECT_EQ(value_of(c_form.eval(1, -3.0)), 9.0);
}

TEST(MatrixCoefficients, WriteRowOrder) {
  // Each matrix is written into m in row order, so m[1] is row 0, column 1; the swap puts 0.3 off
  // the diagonal.
  double m[4];
  ASSERT_TRUE(ScaledIdentity2x2(2.0).eval(0.0, m).ok());
  EXPECT_EQ((std::array<double, 4>{m[0], m[1], m[2], m[3]}), (std::array<double, 4>{2.0, 0.0, 0.0, 2.0}));
  ASSERT_TRUE(ScaledSwap2x2(0.3).eval(0.0, m).ok());
  EXPECT_EQ((std::array<double, 4>{m[0], m[1], m[2], m[3]}), (std::array<double, 4>{0.0, 0.3, 0.3, 0.0}));
  ASSERT_TRUE(Zero2x2().eval(0.0, m).ok());
  EXPECT_EQ((std::array<double, 4>{m[0], m[1], m[2], m[3]}), (std::array<double, 4>{0.0, 0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace quorvane
