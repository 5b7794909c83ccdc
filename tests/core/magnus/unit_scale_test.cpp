#include "magnus/unit_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "case_names.hpp"
#include "foundation/core_error.hpp"
#include "foundation/finite.hpp"
#include "foundation/grid_batched.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "random_vectors.hpp"

namespace quorvane {
namespace {

template <class F>
class UnitScale : public ::testing::Test {};
using Floats = ::testing::Types<double, float>;
TYPED_TEST_SUITE(UnitScale, Floats, testing::FloatTypeNames);

using testing::normal_values;

// Thread budgets; the vectors below, of 4 · unit_scale_rows_per_worker() and
// a few entries, are long enough that the scan and the scaling fan out to each.
constexpr std::size_t kBudgets[] = {1, 2, 4};

// The ranges' maxima combine to the maximum of the whole vector, wherever the
// largest entry or a NaN or inf falls.
TYPED_TEST(UnitScale, ParallelScanEqualsTheSerialOneWhateverTheBudget) {
  using F = TypeParam;
  const std::size_t n = 4 * unit_scale_rows_per_worker() + 3;
  std::vector<F> v = normal_values<F, std::mt19937>(n, 7);
  const F inf = std::numeric_limits<F>::infinity();
  struct Case {
    std::size_t at;
    F value;
    int exponent;  // of the whole vector afterwards (0: not finite)
  };
  for (const Case c : {Case{n - 1, F(1000), 10}, Case{n / 2, F(-3000), 12}, Case{0, F(5000), 13},
                       Case{n - 2, std::numeric_limits<F>::quiet_NaN(), 0}, Case{n / 3, -inf, 0}}) {
    std::vector<F> w = v;
    w[c.at] = c.value;
    EXPECT_EQ(unit_exponent(std::span<const F>(w)), c.exponent);
    for (const std::size_t budget : kBudgets) {
      detail::ThreadOverrideGuard guard(budget);
      EXPECT_EQ(unit_exponent_parallel(std::span<const F>(w)), c.exponent) << "budget " << budget << " at " << c.at;
    }
  }
}

TYPED_TEST(UnitScale, ParallelScalingIsExactAndEqualsTheSerialOne) {
  using F = TypeParam;
  const std::size_t n = 4 * unit_scale_rows_per_worker() + 1;
  const std::vector<F> v = normal_values<F, std::mt19937>(n, 11);
  for (const std::size_t budget : kBudgets) {
    detail::ThreadOverrideGuard guard(budget);
    std::vector<F> serial = v, parallel = v;
    scale_by_pow2(std::span<F>(serial), -40);
    scale_by_pow2_parallel(std::span<F>(parallel), -40);
    EXPECT_EQ(parallel, serial) << "budget " << budget;
    scale_by_pow2_parallel(std::span<F>(parallel), 40);
    EXPECT_EQ(parallel, v) << "budget " << budget;
  }
}

// The step sees the state at unit size, the running power collects what was
// divided out, and the exponent handed on is that of the new state.
TYPED_TEST(UnitScale, StepRunsAtUnitSizeAndHandsOnTheNextExponent) {
  using F = TypeParam;
  std::vector<F> in = {F(24), F(-40), F(3)}, out(3);  // largest 40 = 0.625 * 2^6
  int exponent = unit_exponent(std::span<const F>(in));
  long long scale = 5;
  F seen = 0;
  const Status s = unit_size_step(std::span<F>(in), std::span<F>(out), exponent, scale,
                                  [&](std::span<const F> from, std::span<F> to) {
                                    seen = from[1];
                                    for (std::size_t i = 0; i < from.size(); ++i) to[i] = F(100) * from[i];
                                    return ok_status();
                                  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(seen, F(-0.625));
  EXPECT_EQ(scale, 11);
  EXPECT_EQ(out[1], F(-62.5));
  EXPECT_EQ(exponent, 6);  // 62.5 = 0.9765625 * 2^6
}

TYPED_TEST(UnitScale, NonFiniteResultsAreTheOverflowOrTheInputsRefusal) {
  using F = TypeParam;
  const F inf = std::numeric_limits<F>::infinity();
  const auto blow_up = [&](std::span<const F>, std::span<F> to) {
    to[0] = inf;
    return ok_status();
  };
  const auto copy = [](std::span<const F> from, std::span<F> to) {
    for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i];
    return ok_status();
  };
  std::vector<F> finite = {F(1), F(2)}, nan_input = {F(1), std::numeric_limits<F>::quiet_NaN()}, out(2);
  int exponent = 0;
  long long scale = 0;
  Status s = unit_size_step(std::span<F>(finite), std::span<F>(out), exponent, scale, blow_up);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kNonFiniteResultMessage);
  exponent = unit_exponent(std::span<const F>(nan_input));
  s = unit_size_step(std::span<F>(nan_input), std::span<F>(out), exponent, scale, copy);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, kAllFiniteMessage);
  // The step's own error is passed on as it is.
  s = unit_size_step(std::span<F>(finite), std::span<F>(out), exponent, scale,
                     [](std::span<const F>, std::span<F>) -> Status { return Err(interrupted_error()); });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_interrupted(s.error()));
}

}  // namespace
}  // namespace quorvane
