#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/error_kind.hpp"
#include "foundation/finite.hpp"
#include "foundation/parallel1d.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using testing_kernels::wavy;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string reported(const Status& s) { return classify_core_error(s.error()).text(); }

struct FirstBadCase {
  const char* name;
  std::vector<double> values;
  const char* first_bad;  // the value as the message prints it; empty: all finite
};

constexpr const char* kResultText = "[NanInf] the result is not finite (overflow from finite input): ";
constexpr const char* kInputText = "[NanInf] all values must be finite (no NaN/Inf): ";

class CheckAllFinite : public testing::TestWithParam<FirstBadCase> {};

// A computed result and given values are refused at the same value, each
// with its own message; check_finite_from picks the message by its input.
TEST_P(CheckAllFinite, ReportsTheFirstNonFiniteValueInIndexOrder) {
  const std::vector<double>& v = GetParam().values;
  const std::string bad = GetParam().first_bad;
  const std::vector<double> finite_input{1.0, 2.0};
  const std::vector<double> nan_input{1.0, kNaN};
  const Status statuses[] = {check_all_finite(v), require_all_finite(v), check_finite_from(v, finite_input),
                             check_finite_from(v, nan_input)};
  if (bad.empty()) {
    for (const Status& s : statuses) EXPECT_TRUE(s.ok());
    EXPECT_TRUE(all_finite(v));
    return;
  }
  EXPECT_FALSE(all_finite(v));
  for (const Status& s : statuses) ASSERT_FALSE(s.ok());
  EXPECT_EQ(reported(statuses[0]), kResultText + bad);
  EXPECT_EQ(reported(statuses[1]), kInputText + bad);
  EXPECT_EQ(reported(statuses[2]), kResultText + bad);
  EXPECT_EQ(reported(statuses[3]), kInputText + bad);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckAllFinite,
                         testing::Values(FirstBadCase{"Empty", {}, ""},
                                         FirstBadCase{"FiniteExtremes", {0.0, -1e308, 1e308, 5e-324}, ""},
                                         FirstBadCase{"InfBeforeNaN", {1.0, kInf, kNaN}, "inf"},
                                         FirstBadCase{"NaNBeforeInf", {1.0, 2.0, kNaN, -kInf}, "NaN"},
                                         FirstBadCase{"MinusInf", {-kInf}, "-inf"},
                                         // Past the first 512-value block.
                                         FirstBadCase{"PastTheFirstBlock",
                                                      [] {
                                                        std::vector<double> v(1500, 1.0);
                                                        v[1200] = -kInf;
                                                        v[1400] = kNaN;
                                                        return v;
                                                      }(),
                                                      "-inf"}),
                         [](const testing::TestParamInfo<FirstBadCase>& info) { return std::string(info.param.name); });

TEST(CheckFiniteFrom, LooksAtTheInputOnlyWhenTheResultIsNotFinite) {
  int looks = 0;
  const auto input_finite = [&] {
    ++looks;
    return false;
  };
  const std::vector<double> ok{1.0, 2.0};
  EXPECT_TRUE(check_finite_from(std::span<const double>(ok), input_finite).ok());
  EXPECT_EQ(looks, 0);
  const std::vector<double> bad{1.0, kInf};
  EXPECT_EQ(reported(check_finite_from(std::span<const double>(bad), input_finite)), std::string(kInputText) + "inf");
  EXPECT_EQ(looks, 1);
}

TEST(CheckAllFinite, SinglePrecisionValuesAreWidened) {
  const std::vector<float> v{1.0f, std::numeric_limits<float>::infinity()};
  const Status s = check_all_finite(v);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().a, kInf);
}

TEST(RequireFinite, RefusesNonFiniteParametersInOneForm) {
  EXPECT_TRUE(require_finite<"alpha">(-3.5).ok());
  EXPECT_EQ(reported(require_finite<"alpha">(kNaN)), "[NanInf] alpha must be finite: NaN");
  // A name that reads like a grid quantity keeps the NanInf kind.
  EXPECT_EQ(reported(require_finite<"origin">(-kInf)), "[NanInf] origin must be finite: -inf");
  const Status s = require_finite<"beta">(kInf);
  EXPECT_EQ(std::string(s.error().text), "beta must be finite");
  EXPECT_EQ(s.error().a, kInf);
}

// Copies the source except at two nodes, where it yields NaN and inf: the
// driver's output holds non-finite values computed from finite input.
struct PoleAt {
  std::size_t nan_node;
  std::size_t inf_node;
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double) const {
    if (i == nan_node) return kNaN;
    if (i == inf_node) return kInf;
    return f.values[i];
  }
};

TEST(ParallelApply, NonFiniteOutputFailsWithTheLowestIndexOnEveryPlan) {
  const auto src = wavy(2048);
  // Whatever the chunking and the order in which chunks finish, the lower
  // index (the inf) is reported.
  const PoleAt k{1500, 700};
  for (const auto& [budget, threshold] : {std::pair<std::size_t, std::uint64_t>{1, 2048}, {8, 256}, {3, 64}}) {
    GridFn1D<double> dst{src.grid, {}};
    const Status s = parallel_apply_into_1d_planned(k, 1e-3, src, dst, budget, threshold);
    ASSERT_FALSE(s.ok()) << budget;
    EXPECT_EQ(reported(s), std::string(kResultText) + "inf") << budget;
  }
}

// Doubles the state each step: overflows to inf after about 1024 steps from 1.
struct Doubling {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  Status apply_into(double, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>&) const {
    ++*calls;
    dst.values.resize(src.values.size());
    for (std::size_t i = 0; i < src.values.size(); ++i) dst.values[i] = 2.0 * src.values[i];
    return ok_status();
  }
  std::size_t order() const { return 1; }
};

// The alternating steps stop at the first step whose state is not finite and
// say whose fault it is: a result that overflowed from finite input, or an
// input that held NaN before the first step.
struct AlternatingCase {
  const char* name;
  double fill;           // every node's initial value
  bool nan_at_node_3;    // the input itself holds a NaN
  std::size_t n_steps;
  std::string reported;  // the error's text
  int calls;             // steps applied before the refusal
};

class RunAlternatingSteps : public testing::TestWithParam<AlternatingCase> {};

TEST_P(RunAlternatingSteps, StopsAtTheFirstNonFiniteStateAndNamesItsCause) {
  const AlternatingCase& c = GetParam();
  GridFn1D<double> a = wavy(8);
  for (double& v : a.values) v = c.fill;
  if (c.nan_at_node_3) a.values[3] = kNaN;
  GridFn1D<double> b{a.grid, std::vector<double>(8, 0.0)};
  ScratchPool<double> pool;
  Doubling f;
  const Status s = run_alternating_steps(f, 0.1, c.n_steps, a, b, pool);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(reported(s), c.reported);
  EXPECT_EQ(*f.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunAlternatingSteps,
    testing::Values(
        // 1e300 * 2^27 is still finite, 1e300 * 2^28 = 2.7e308 is not.
        AlternatingCase{"ResultOverflows", 1e300, false, 100, std::string(kResultText) + "inf", 28},
        // The first step's NaN came with the input.
        AlternatingCase{"InputHoldsNaN", 1.0, true, 5, std::string(kInputText) + "NaN", 1}),
    [](const testing::TestParamInfo<AlternatingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
