/*
 * Pins down the text of every CoreError kind: display() gives the message for users and debug()
 * gives a structural form. It also fixes the number renderers that both forms rely on.
 * Parameterised suites take cases from structs that pair an input with its exact expected text.
 * Display cases are named by their name field, and number cases by the text they render to.
 * expect_failed is checked to throw a Panic that joins a context to the debug form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "case_names.hpp"

namespace quorvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// name becomes the gtest case name, so it must be unique and a valid identifier; text is what
// display() must return exactly.
struct DisplayCase {
  const char* name;
  CoreError error;
  const char* text;
};

class CoreErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(CoreErrorDisplay, MessageForm) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

// The domain value uses the shortest form (-1, NaN, 0.0000001), and the counts and bounds use
// three-decimal exponent form. shift/dx prints 2.5 as 2.500 but 1e200 as 1.000e200. The count 2^63
// + 1 is rounded up to 9.2233720368547759e18. For Magnus, 0.5·4.0 = 2.000 ≥ π/2, and the passing
// tau prints as 3.926e-1, under π/8 ≈ 0.39270. VarCoef displays its text alone.
INSTANTIATE_TEST_SUITE_P(
    AllVariants, CoreErrorDisplay,
    ::testing::Values(
        DisplayCase{"DomainNegative", CoreError::domain_violation("tau must be finite and >= 0", -1.0),
                    "domain violation: tau must be finite and >= 0 (value = -1)"},
        DisplayCase{"DomainNaN", CoreError::domain_violation("tau must be finite and >= 0", kNaN),
                    "domain violation: tau must be finite and >= 0 (value = NaN)"},
        DisplayCase{"DomainTiny", CoreError::domain_violation("tau must be finite and >= 0", 1e-7),
                    "domain violation: tau must be finite and >= 0 (value = 0.0000001)"},
        DisplayCase{"GridUnderresolved", CoreError::grid_underresolved(512, 2.5),
                    "grid under-resolved: shift/dx = 2.500, suggested N >= 512"},
        // Extreme values in exponent form: no run of more than 17 digits.
        DisplayCase{"DomainHuge", CoreError::domain_violation("tau must be finite and >= 0", -1e200),
                    "domain violation: tau must be finite and >= 0 (value = -1e200)"},
        DisplayCase{"GridUnderresolvedHuge", CoreError::grid_underresolved((1ull << 63) + 1, 1e200),
                    "grid under-resolved: shift/dx = 1.000e200, suggested N >= 9.2233720368547759e18"},
        DisplayCase{"CflVariableTinyNode",
                    CoreError::cfl_variable(CflForm::VaryingRatio, "zeta step", 1e-3, 1e-30, 7.5, 5.0, 4e-4),
                    "CFL violated for zeta step: 2\u00b7sqrt(tau\u00b7a)/dx = 7.500e0 at x = 1e-30 where a\u2032 or "
                    "a\u2033 \u2260 0 (need <= 5; tau = 1.000e-3, tau <= 4.000e-4 passes)"},
        DisplayCase{"ConvergenceFailed", CoreError::convergence_failed(0.000123456, 200),
                    "convergence failed: last_residual = 1.235e-4, max_iter = 200"},
        DisplayCase{"ConvergenceEstimate", CoreError::estimate_exceeds("Resolvent1D.eval", 4.1234e-6, 1e-6, 3),
                    "Resolvent1D.eval: estimated relative error 4.123e-6 above the tolerance 1.000e-6 after 3 "
                    "refinement levels"},
        DisplayCase{"Unsupported",
                    CoreError::unsupported("linear-interp (enable with --features linear-interp)"),
                    "feature not supported in this build: linear-interp (enable with --features "
                    "linear-interp)"},
        DisplayCase{"CflWithInf", CoreError::cfl_violated(0.5, kInf, 1e-3),
                    "CFL violated for truncated-exp K=4: tau = 5.000e-1, dx\u00b2 = inf, "
                    "\u2016a\u2016_\u221e = 1.000e-3 (need 2\u00b7tau\u00b7\u2016a\u2016_\u221e < dx\u00b2)"},
        DisplayCase{"CflMixedDerivative", CoreError::cfl_mixed_derivative(0.0625, 0.5, 2.0),
                    "CFL violated for mixed-derivative step: tau = 6.250e-2, dx\u00b7dy = 5.000e-1, "
                    "\u2016\u03b2\u2016_\u221e = 2.000e0 (need 4\u00b7tau\u00b7\u2016\u03b2\u2016_\u221e < "
                    "dx\u00b7dy)"},
        DisplayCase{"AdaptiveRejected", CoreError::adaptive_step_rejected(0.25, 123456.0, 17),
                    "adaptive PI: step rejected after 17 substeps; last_tau = 2.500e-1, last_err = "
                    "1.235e5 (increase tol_rel/tol_abs or reduce t)"},
        DisplayCase{"UnsupportedOperation", CoreError::unsupported_operation("jump on a graph"),
                    "unsupported operation: jump on a graph"},
        DisplayCase{"MagnusRadius", CoreError::out_of_magnus_radius(0.5, 4.0),
                    "Magnus convergence radius violated: tau = 5.000e-1 times the bound on the spectral "
                    "radius 4.000e0 is 2.000e0 >= pi/2 (tau <= 3.926e-1 passes: more steps, or a tighter "
                    "bound)"},
        DisplayCase{"VarCoef", CoreError::var_coef_out_of_class("a(x) negative"),
                    "a(x) negative"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the nine kinds listed must render a non-empty message with no trailing newline; the
// streamed s shows which one failed.
TEST(CoreErrorDisplay, NeverEndsWithNewline) {
  const CoreError all[] = {CoreError::domain_violation("x", 1.0), CoreError::grid_underresolved(1, 1.0),
                           CoreError::convergence_failed(1.0, 1), CoreError::unsupported("f"),
                           CoreError::cfl_violated(1, 1, 1), CoreError::adaptive_step_rejected(1, 1, 1),
                           CoreError::unsupported_operation("w"), CoreError::out_of_magnus_radius(1, 1),
                           CoreError::var_coef_out_of_class("d")};
  for (const auto& e : all) {
    const std::string s = e.display();
    ASSERT_FALSE(s.empty());
    EXPECT_NE(s.back(), '\n') << s;
  }
}

// debug() gives the kind's name and named fields, with strings quoted and numbers in format_debug
// form (-1.0, 1e-5, NaN). The mixed-derivative error appears as CflViolated with a step field.
TEST(CoreErrorDebug, StructuralForms) {
  EXPECT_EQ(CoreError::unsupported("linear-interp (enable with --features linear-interp)").debug(),
            "Unsupported { feature: \"linear-interp (enable with --features linear-interp)\" }");
  EXPECT_EQ(CoreError::domain_violation("tau must be finite and >= 0", -1.0).debug(),
            "DomainViolation { what: \"tau must be finite and >= 0\", value: -1.0 }");
  EXPECT_EQ(CoreError::grid_underresolved(512, 2.5).debug(),
            "GridUnderresolved { suggested_n: 512, shift_dx_ratio: 2.5 }");
  EXPECT_EQ(CoreError::adaptive_step_rejected(1e-5, 1e16, 3).debug(),
            "AdaptiveStepRejected { last_tau: 1e-5, last_err: 1e16, steps_attempted: 3 }");
  EXPECT_EQ(CoreError::cfl_mixed_derivative(0.0625, 0.5, 2.0).debug(),
            "CflViolated { step: \"mixed-derivative\", tau: 0.0625, dx_dy: 0.5, beta_bound: 2.0 }");
  EXPECT_EQ(CoreError::out_of_magnus_radius(0.5, 4.0).debug(),
            "OutOfMagnusRadius { tau: 0.5, rho_estimate: 4.0 }");
  // A quote and a backslash in the text are each escaped with a backslash.
  EXPECT_EQ(CoreError::domain_violation("quote \" and \\ slash", kNaN).debug(),
            "DomainViolation { what: \"quote \\\" and \\\\ slash\", value: NaN }");
}

TEST(CoreErrorDebug, ExpectFailedPanicsWithContextAndStructuralForm) {
  // expect_failed must not return; if it does, FAIL reports it instead of the catch block running.
  try {
    expect_failed("building the grid", CoreError::domain_violation("n must be >= 4", 3.0));
    FAIL() << "expect_failed returned";
  } catch (const Panic& p) {
    // The message is the context, ": ", then the debug form rather than the display form.
    EXPECT_STREQ(p.what(), "building the grid: DomainViolation { what: \"n must be >= 4\", value: 3.0 }");
  }
}

struct NumberCase {
  double x;
  const char* text;
};

// A number case is named by the text it renders to.
template <class Case>
std::string rendered_name(const ::testing::TestParamInfo<Case>& info) {
  // gtest rejects duplicate case names, so within one table each expected text must be distinct.
  return testing::case_name(info.param.text);
}

class ShortestForm : public ::testing::TestWithParam<NumberCase> {};
TEST_P(ShortestForm, Renders) { EXPECT_EQ(format_shortest(GetParam().x), GetParam().text); }
// -0 keeps its sign. 1e16 prints as 17 positional digits while 1e17 needs 18 and switches to
// exponent form. Likewise 1e-17 has 17 digits after the point and stays positional, while 1e-18
// does not. Non-finite values print as NaN, inf and -inf.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortestForm,
    ::testing::Values(NumberCase{2.0, "2"}, NumberCase{0.0, "0"}, NumberCase{-0.0, "-0"},
                      NumberCase{0.5, "0.5"}, NumberCase{1e-7, "0.0000001"},
                      NumberCase{-1.5, "-1.5"}, NumberCase{0.1, "0.1"}, NumberCase{123.456, "123.456"},
                      // Positional as long as no run of digits exceeds 17, exponent form beyond.
                      NumberCase{1e16, "10000000000000000"}, NumberCase{1e17, "1e17"},
                      NumberCase{1e20, "1e20"}, NumberCase{1e-17, "0.00000000000000001"},
                      NumberCase{1e-18, "1e-18"}, NumberCase{-2.5e-160, "-2.5e-160"},
                      NumberCase{0.12345678901234568, "0.12345678901234568"},
                      NumberCase{1.2345678901234568e-5, "1.2345678901234568e-5"},
                      NumberCase{5e-324, "5e-324"},
                      NumberCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                      NumberCase{kNaN, "NaN"}, NumberCase{kInf, "inf"}, NumberCase{-kInf, "-inf"}),
    rendered_name<NumberCase>);

class Fixed3Form : public ::testing::TestWithParam<NumberCase> {};
TEST_P(Fixed3Form, Renders) { EXPECT_EQ(format_fixed3(GetParam().x), GetParam().text); }
// 0.0625 and 0.1875 are exact in binary and tie at the third decimal, giving 0.062 and 0.188.
// Large values are written in full, with 21 integer digits for 1e20 and no exponent.
INSTANTIATE_TEST_SUITE_P(
    Table, Fixed3Form,
    ::testing::Values(NumberCase{1.25, "1.250"}, NumberCase{2.0, "2.000"}, NumberCase{-1.0 / 3.0, "-0.333"},
                      // exact binary ties round to even
                      NumberCase{0.0625, "0.062"}, NumberCase{0.1875, "0.188"},
                      // 1.0005 is stored just below the tie, so it rounds down
                      NumberCase{1.0005, "1.000"}, NumberCase{1e20, "100000000000000000000.000"},
                      NumberCase{kNaN, "NaN"}, NumberCase{-kInf, "-inf"}),
    rendered_name<NumberCase>);

struct CountCase {
  std::uint64_t n;
  const char* text;
};
class CountForm : public ::testing::TestWithParam<CountCase> {};
TEST_P(CountForm, RendersAnUpperBoundOfAtMost17Digits) { EXPECT_EQ(format_count(GetParam().n), GetParam().text); }
// Up to 17 digits the count is exact; beyond that it takes 17 significant digits rounded up. So
// 2^63 + 1 = 9223372036854775809 gives …759, where nearest would give …758, and eighteen 9s give
// 1e18.
INSTANTIATE_TEST_SUITE_P(
    Table, CountForm,
    ::testing::Values(CountCase{0, "0"}, CountCase{4096, "4096"}, CountCase{99999999999999999ull, "99999999999999999"},
                      CountCase{100000000000000000ull, "1e17"},
                      // rounded up, so that "n_steps >= <count>" still holds
                      CountCase{(1ull << 63) + 1, "9.2233720368547759e18"},
                      CountCase{999999999999999999ull, "1e18"},
                      CountCase{std::numeric_limits<std::uint64_t>::max(), "1.8446744073709552e19"}),
    rendered_name<CountCase>);

// Exact echoes (indices, lengths, given counts) round to nearest beyond 17
// digits, where a count bound rounds up.
TEST(IntegerForm, IsExactUpTo17DigitsAndRoundsToNearestBeyond) {
  EXPECT_EQ(format_integer(0), "0");
  EXPECT_EQ(format_integer(-12), "-12");
  EXPECT_EQ(format_integer(std::size_t{4096}), "4096");
  EXPECT_EQ(format_integer(99999999999999999ull), "99999999999999999");
  EXPECT_EQ(format_integer(-99999999999999999ll), "-99999999999999999");
  EXPECT_EQ(format_integer(100000000000000000ull), "1e17");
  // The same 18-digit value: format_integer rounds to nearest (…674 → …67e17), while format_count
  // rounds up (…68e17).
  EXPECT_EQ(format_integer(123456789012345674ull), "1.2345678901234567e17");
  EXPECT_EQ(format_count(123456789012345674ull), "1.2345678901234568e17");
  // A trailing 5 goes up, to …68.
  EXPECT_EQ(format_integer(123456789012345675ull), "1.2345678901234568e17");
  EXPECT_EQ(format_integer(999999999999999999ull), "1e18");
  // A negative value keeps its sign and rounds to nearest: -9223372036854775808 gives …758.
  EXPECT_EQ(format_integer(std::numeric_limits<std::int64_t>::min()), "-9.2233720368547758e18");
  EXPECT_EQ(format_integer(std::numeric_limits<std::uint64_t>::max()), "1.8446744073709552e19");
}

TEST(IntegerForm, DigitStringsOfAnyLength) {
  // Leading zeros are dropped and "000" collapses to "0". Beyond 17 digits the exponent form
  // applies at any length, and forty 9s round up to 1e40.
  EXPECT_EQ(format_integer_digits("000"), "0");
  EXPECT_EQ(format_integer_digits("00042"), "42");
  EXPECT_EQ(format_integer_digits("1000000000000000000000"), "1e21");
  EXPECT_EQ(format_integer_digits("123456789012345678901234567890"), "1.2345678901234568e29");
  EXPECT_EQ(format_integer_digits(std::string(40, '9')), "1e40");
}

class Exp3Form : public ::testing::TestWithParam<NumberCase> {};
TEST_P(Exp3Form, Renders) { EXPECT_EQ(format_exp3(GetParam().x), GetParam().text); }
// The mantissa has three decimals and the exponent is unpadded. 1.0625 and 1.1875 are exact binary
// ties that go to even (1.062, 1.188). 9.9996 carries into the exponent, giving 1.000e1.
INSTANTIATE_TEST_SUITE_P(
    Table, Exp3Form,
    ::testing::Values(NumberCase{123456.0, "1.235e5"}, NumberCase{0.001, "1.000e-3"}, NumberCase{0.0, "0.000e0"},
                      NumberCase{-0.25, "-2.500e-1"}, NumberCase{1.0625, "1.062e0"},
                      NumberCase{1.1875, "1.188e0"}, NumberCase{9.9996, "1.000e1"},
                      NumberCase{1e-300, "1.000e-300"}, NumberCase{kInf, "inf"}, NumberCase{kNaN, "NaN"}),
    rendered_name<NumberCase>);

class DebugForm : public ::testing::TestWithParam<NumberCase> {};
TEST_P(DebugForm, Renders) { EXPECT_EQ(format_debug(GetParam().x), GetParam().text); }
// Integral values keep ".0" (1.0, -0.0, 9999999999999998.0), but 1e16 switches to exponent form.
// At the small end, 1e-4 stays positional while 2.5e-5 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugForm,
    ::testing::Values(NumberCase{1.0, "1.0"}, NumberCase{0.25, "0.25"}, NumberCase{1e16, "1e16"},
                      NumberCase{2.5e-5, "2.5e-5"}, NumberCase{1e-4, "0.0001"},
                      NumberCase{9999999999999998.0, "9999999999999998.0"}, NumberCase{0.0, "0.0"},
                      NumberCase{-0.0, "-0.0"}, NumberCase{-1.5e300, "-1.5e300"}, NumberCase{kNaN, "NaN"},
                      NumberCase{-kInf, "-inf"}),
    rendered_name<NumberCase>);

}  // namespace
}  // namespace quorvane
