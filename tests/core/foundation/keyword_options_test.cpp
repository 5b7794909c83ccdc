#include <gtest/gtest.h>

#include <string>

#include "foundation/keyword_options.hpp"

namespace quorvane {
namespace {

struct BoundaryCase {
  const char* text;
  BoundaryTag tag;
};

class BoundaryAccepted : public ::testing::TestWithParam<BoundaryCase> {};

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
                                           BoundaryCase{"LINEAR", BoundaryTag::Linear}));

struct RefusalCase {
  const char* id;
  std::string text;
  std::string shown;  // the quoted value inside the message
};

class BoundaryRefused : public ::testing::TestWithParam<RefusalCase> {};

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

TEST(ExpmvPath, CaseSensitiveRefusalIsUnsupported) {
  auto r = parse_expmv_path("Chebyshev", 18, 100, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "[Unsupported] path must be 'chebyshev', 'lanczos', or 'implicit', got 'Chebyshev'");
}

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

TEST(KernelName, ExactTexts) {
  EXPECT_EQ(parse_kernel_name("heat2").value(), KernelName::Heat2);
  EXPECT_EQ(parse_kernel_name("heat6").value(), KernelName::Heat6);
  EXPECT_EQ(parse_kernel_name("shift").value(), KernelName::Shift);
  auto r = parse_kernel_name("Heat2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "[OutOfDomain] unknown kernel 'Heat2'; expected heat2|heat4|heat6|drift|shift");
}

}  // namespace
}  // namespace quorvane
