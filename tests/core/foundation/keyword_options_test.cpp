/*
 * Checks the parsers that turn option texts into tags and numbers: boundary policies, expmv path
 * settings, dtypes, kernel names, decimal floats and conservative boundaries. Each parser returns
 * a result holding either a value or an error, and every refusal's text() is compared in full, so
 * the exact wording, quoting and escaping of each message are part of what is checked.
 * Parameterised tables give each accepted or refused input its own test case, named either through
 * case_name on the input text or by the case's own id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "case_names.hpp"
#include "foundation/keyword_options.hpp"

namespace quorvane {
namespace {

// One accepted spelling and the tag it must select; the same text also names the generated test
// through case_name.
struct BoundaryCase {
  const char* text;
  BoundaryTag tag;
};

class BoundaryAccepted : public ::testing::TestWithParam<BoundaryCase> {};

// The mixed-case spellings in the table show that matching ignores ASCII case; only the tag is
// compared, not the policy's other fields.
TEST_P(BoundaryAccepted, SelectsPolicyCaseInsensitively) {
  auto r = parse_boundary_policy(GetParam().text);
  ASSERT_TRUE(r.ok()) << GetParam().text;
  EXPECT_EQ(r.value().tag, GetParam().tag);
}

INSTANTIATE_TEST_SUITE_P(Table, BoundaryAccepted,
                         ::testing::Values(BoundaryCase{"reflect", BoundaryTag::Reflect},
                                           BoundaryCase{"REFLECT", BoundaryTag::Reflect},
                                           BoundaryCase{"rEfLeCt", BoundaryTag::Reflect},
                                           BoundaryCase{"ZERO", BoundaryTag::Zero},
                                           BoundaryCase{"Periodic", BoundaryTag::Periodic},
                                           BoundaryCase{"LINEAR", BoundaryTag::Linear}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) {
                           return testing::case_name(info.param.text);
                         });

// The id names the case because texts such as the empty string or control characters cannot serve
// as test names; text is a std::string so that it can hold an embedded NUL byte.
struct RefusalCase {
  const char* id;
  std::string text;
  std::string shown;  // the quoted value inside the message
};

class BoundaryRefused : public ::testing::TestWithParam<RefusalCase> {};

// The whole message is compared: the refused value, lowercased and escaped, then quoted, followed
// by the fixed list of the four valid options. For example Dirichlet appears as "dirichlet".
TEST_P(BoundaryRefused, MessageShowsLowercasedEscapedValue) {
  auto r = parse_boundary_policy(GetParam().text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "[OutOfDomain] unknown boundary policy " + GetParam().shown +
                                  "; valid options are: \"reflect\", \"periodic\", \"zero\", \"linear\"");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoundaryRefused,
    ::testing::Values(RefusalCase{"leading_blank", " reflect", "\" reflect\""},
                      RefusalCase{"empty", "", "\"\""},
                      RefusalCase{"lowercased", "Dirichlet", "\"dirichlet\""},
                      RefusalCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      RefusalCase{"controls", std::string("t\tr\rn\n0\0e", 9), "\"t\\tr\\rn\\n0\\0e\""},
                      RefusalCase{"other_control", "x\x01y", "\"x\\u{1}y\""},
                      RefusalCase{"single_quote_kept", "it's", "\"it's\""},
                      // Non-ASCII letters are neither lowercased nor escaped.
                      RefusalCase{"non_ascii", "\xC3\x89T\xC3\x89", "\"\xC3\x89t\xC3\x89\""},
                      RefusalCase{"zero_width_space", "a\xE2\x80\x8B", "\"a\\u{200b}\""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.id); });

// Each variant keeps only the settings it uses. Lanczos keeps m_max (30 here) and drops the cg cap
// even though 7 was passed. Implicit keeps n_steps (250) and has cg_max_iter only when one is
// given (40 in the capped call).
TEST(ExpmvPath, VariantsKeepOnlyTheirSettings) {
  auto cheb = parse_expmv_path("chebyshev", 18, 100, std::nullopt);
  ASSERT_TRUE(cheb.ok());
  EXPECT_EQ(cheb.value().tag, ExpmvPath::Tag::Chebyshev);

  auto lan = parse_expmv_path("lanczos", 30, 100, 7);
  ASSERT_TRUE(lan.ok());
  EXPECT_EQ(lan.value().tag, ExpmvPath::Tag::Lanczos);
  EXPECT_EQ(lan.value().m_max, 30u);
  EXPECT_FALSE(lan.value().cg_max_iter.has_value());

  auto imp = parse_expmv_path("implicit", 18, 250, std::nullopt);
  ASSERT_TRUE(imp.ok());
  EXPECT_EQ(imp.value().tag, ExpmvPath::Tag::Implicit);
  EXPECT_EQ(imp.value().n_steps, 250u);
  EXPECT_FALSE(imp.value().cg_max_iter.has_value());

  auto capped = parse_expmv_path("implicit", 18, 250, 40);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped.value().cg_max_iter.value(), 40u);
}

// Unlike the boundary policy, path names are matched case-sensitively; the refusal is of kind
// Unsupported and quotes the text as given, not lowercased.
TEST(ExpmvPath, CaseSensitiveRefusalIsUnsupported) {
  auto r = parse_expmv_path("Chebyshev", 18, 100, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "[Unsupported] path must be 'chebyshev', 'lanczos', or 'implicit', got 'Chebyshev'");
}

// Only the exact lowercase texts f64 and f32 are accepted; each refusal quotes the text unchanged,
// the empty string included.
TEST(Dtype, ExactTexts) {
  EXPECT_EQ(parse_dtype("f64").value(), Dtype::F64);
  EXPECT_EQ(parse_dtype("f32").value(), Dtype::F32);
  for (const char* bad : {"F64", "float64", "f16", ""}) {
    auto r = parse_dtype(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), std::string("[OutOfDomain] dtype '") + bad +
                                    "' is not supported; accepted values: \"f64\" (default), \"f32\". fp16 is "
                                    "explicitly REJECTED (dep-budget violation).");
  }
}

// Kernel names are matched case-sensitively too; the refusal quotes the text as given and lists
// five names in the expected form.
TEST(KernelName, ExactTexts) {
  EXPECT_EQ(parse_kernel_name("heat2").value(), KernelName::Heat2);
  EXPECT_EQ(parse_kernel_name("heat6").value(), KernelName::Heat6);
  EXPECT_EQ(parse_kernel_name("shift").value(), KernelName::Shift);
  auto r = parse_kernel_name("Heat2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "[OutOfDomain] unknown kernel 'Heat2'; expected heat2|heat4|heat6|drift|shift");
}

// ---- decimal numbers and the conservative boundary ---------------------------------------

struct DecimalCase {
  // The expected double; a NaN here means only that the result must be some NaN.
  const char* text;
  double value;  // NaN: a NaN result
};

class DecimalAccepted : public ::testing::TestWithParam<DecimalCase> {};

// The bytes are compared with memcmp so that "-0" must come back as negative zero, not merely
// compare equal to 0.0. NaN results are only checked to be NaN, since NaN never compares equal to
// itself.
TEST_P(DecimalAccepted, CorrectlyRoundedValue) {
  const std::optional<double> v = parse_decimal_float(GetParam().text);
  ASSERT_TRUE(v.has_value()) << GetParam().text;
  const double want = GetParam().value;
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(*v));
  else
    EXPECT_EQ(std::memcmp(&*v, &want, sizeof want), 0) << GetParam().text << " -> " << *v;  // sign of zero too
}

const double kInfinity = std::numeric_limits<double>::infinity();

// Accepted forms include an optional sign, a missing integer or fraction part (.5 and 3.), either
// case of the exponent letter, and case-insensitive inf, infinity and nan with a sign. Overflow
// gives infinity and underflow gives zero, so 1e-400 yields +0.0. The smallest subnormal must come
// back exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalAccepted,
    ::testing::Values(DecimalCase{"1", 1.0}, DecimalCase{"+1.5", 1.5}, DecimalCase{"-2e3", -2000.0},
                      DecimalCase{".5", 0.5}, DecimalCase{"3.", 3.0}, DecimalCase{"1E-2", 0.01},
                      DecimalCase{"0.1", 0.1}, DecimalCase{"-0", -0.0}, DecimalCase{"1e400", kInfinity},
                      DecimalCase{"-1e400", -kInfinity}, DecimalCase{"1e-400", 0.0},
                      DecimalCase{"4.9406564584124654e-324", 4.9406564584124654e-324}, DecimalCase{"inf", kInfinity},
                      DecimalCase{"-Infinity", -kInfinity}, DecimalCase{"+INF", kInfinity},
                      DecimalCase{"nan", NAN}, DecimalCase{"-NaN", NAN}),
    [](const ::testing::TestParamInfo<DecimalCase>& info) { return testing::case_name(info.param.text); });

// Refused: any surrounding blank, a sign or point alone, an exponent without digits, hex, digit
// separators, a decimal comma, doubled signs, a NaN payload such as nan(1), a partial word such as
// infin, and trailing letters.
TEST(DecimalRefused, IncompleteOrDecoratedTexts) {
  for (const char* bad : {"", " 1", "1 ", "+", "-", ".", "e5", "1e", "1e+", "1.2.3", "0x10", "nan(1)", "infin",
                          "1_000", "1,5", "++1", "inf1", "1d"})
    EXPECT_FALSE(parse_decimal_float(bad).has_value()) << '"' << bad << '"';
}

// Neumann in any case maps to the Clamp tag. dirichlet:<number> maps to Constant with the number
// in p0, parsed by the decimal rules above, so -2.5E1 gives -25 and inf is allowed. When the
// dirichlet prefix, matched in any case, is followed by a bad number, the invalid-value message is
// returned. Anything without that prefix, including bare dirichlet and Dirichlet=1, gets the
// unknown-boundary message instead.
TEST(ConservativeBoundary, NeumannAndDirichletValues) {
  for (const char* t : {"neumann", "NEUMANN", "Neumann"}) {
    auto r = parse_conservative_boundary(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(r.value().tag, BoundaryTag::Clamp);
  }
  auto d = parse_conservative_boundary("Dirichlet:-2.5E1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().tag, BoundaryTag::Constant);
  EXPECT_EQ(d.value().p0, -25.0);
  auto inf = parse_conservative_boundary("dirichlet:inf");
  ASSERT_TRUE(inf.ok());
  EXPECT_EQ(inf.value().p0, kInfinity);
  for (const char* bad : {"dirichlet:", "dirichlet: 1", "DIRICHLET:1x", "dirichlet:nan(7)"}) {
    auto r = parse_conservative_boundary(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), std::string("[OutOfDomain] invalid Dirichlet value in '") + bad + "'");
  }
  for (const char* bad : {"robin", " neumann", "dirichlet", "Dirichlet=1"}) {
    auto r = parse_conservative_boundary(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), std::string("[OutOfDomain] unknown conservative boundary '") + bad +
                                    "'; valid: \"neumann\", \"dirichlet:<value>\"");
  }
}

}  // namespace
}  // namespace quorvane
