#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "drift1d/adjoint_fokker_planck.hpp"
#include "drift1d/gridless.hpp"
#include "drift1d/measure_state.hpp"
#include "foundation/finite.hpp"

namespace quorvane {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

MeasureState measure(std::vector<DiracAtom> atoms) { return MeasureState{std::move(atoms), {}}; }

struct BinsCase {
  const char* name;
  std::uint64_t cap, d, want;
};

class VoronoiBins : public ::testing::TestWithParam<BinsCase> {};

TEST_P(VoronoiBins, FloorOfTheRootAtLeastOne) {
  const BinsCase& c = GetParam();
  EXPECT_EQ(voronoi_bins_per_axis(c.cap, c.d), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VoronoiBins,
    ::testing::Values(BinsCase{"cap0", 0, 1, 1}, BinsCase{"d0", 64, 0, 1}, BinsCase{"line", 64, 1, 64},
                      BinsCase{"square", 64, 2, 8}, BinsCase{"cube_rounds_down", 63, 3, 3},
                      // pow(1000, 1/3) rounds to just below 10.
                      BinsCase{"cube_root_rounds_below", 1000, 3, 9}, BinsCase{"root_below_two", 3, 2, 1},
                      // 2^64 − 1 becomes 2^64 as a double: saturates instead of wrapping.
                      BinsCase{"largest_cap", kU64Max, 1, kU64Max}),
    [](const auto& info) { return std::string(info.param.name); });

// Unreachable through the Python constructor: cap 0 with WeightedVoronoi, a < 0.
TEST(GridlessStep, RefusesConfigurationsThePythonClassNeverBuilds) {
  const MeasureState src = measure({{0.0, 1.0}});
  MeasureState dst = measure({{5.0, 7.0}});
  GridlessEvolver cap0{GridlessReduction::WeightedVoronoi, 0, 1.0, 0.0, 0.0};
  Status s = cap0.step(src, dst, 0.1);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "voronoi_cap must be >= 1");
  GridlessEvolver negative{GridlessReduction::WeightedVoronoi, 64, -1.0, 0.0, 0.0};
  s = negative.step(src, dst, 0.1);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "a must be >= 0");
  EXPECT_EQ(s.error().a, -1.0);
  // GaussianBackground never reads the cap.
  GridlessEvolver background{GridlessReduction::GaussianBackground, 0, 1.0, 0.0, 0.0};
  ASSERT_TRUE(background.step(src, dst, 1.0).ok());
  EXPECT_EQ(dst.diracs.size(), 3u);
  EXPECT_EQ(dst.diracs.front().x, 2.0);
}

// A non-finite weight reaching the merge is the reduction's own refusal with
// that weight; a cell sum that overflows is refused the same way.  dst keeps
// its atoms either way.
TEST(GridlessStep, ReductionRefusesNonFiniteWeightsAndLeavesDst) {
  GridlessEvolver ev{GridlessReduction::WeightedVoronoi, 1, 1.0, 0.0, 0.0};
  MeasureState dst = measure({{5.0, 7.0}});
  const double big = std::numeric_limits<double>::max();
  for (const MeasureState& src : {measure({{0.0, 1.0}, {1.0, kInf}}), measure({{0.0, big}, {1.0, big}})}) {
    Status s = ev.step(src, dst, 0.1);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, "a weight is not finite after the Voronoi reduction");
    EXPECT_EQ(s.error().a, kInf);
    ASSERT_EQ(dst.diracs.size(), 1u);
    EXPECT_EQ(dst.diracs[0].x, 5.0);
    EXPECT_EQ(dst.diracs[0].w, 7.0);
  }
}

// The step may read and write one measure.
TEST(GridlessStep, SourceAndDestinationMayBeOneMeasure) {
  GridlessEvolver ev{GridlessReduction::WeightedVoronoi, 4, 0.5, 0.3, 0.2};
  MeasureState m = measure({{0.0, 1.0}, {1.0, -0.5}});
  m.gaussians.push_back({1.0, 2.0, 3.0});
  MeasureState separate;
  ASSERT_TRUE(ev.step(m, separate, 0.25).ok());
  ASSERT_TRUE(ev.step(m, m, 0.25).ok());
  ASSERT_EQ(m.diracs.size(), separate.diracs.size());
  for (std::size_t i = 0; i < m.diracs.size(); ++i) {
    EXPECT_EQ(m.diracs[i].x, separate.diracs[i].x);
    EXPECT_EQ(m.diracs[i].w, separate.diracs[i].w);
  }
  ASSERT_EQ(m.gaussians.size(), 1u);
  EXPECT_EQ(m.gaussians[0].variance, 2.0);
  // The observables include the component: 2nd moment (1 + 2)·3, TV 3.
  const MeasureState only_gaussian{{}, {{1.0, 2.0, 3.0}}};
  EXPECT_EQ(second_moment(only_gaussian), 9.0);
  EXPECT_EQ(total_variation(only_gaussian), 3.0);
}

struct CountCase {
  const char* name;
  GridlessReduction reduction;
  std::uint64_t cap, n0, n_steps;
  bool within;
};

class GridlessAtomLimit : public ::testing::TestWithParam<CountCase> {};

TEST_P(GridlessAtomLimit, PredictsTheLargestChildList) {
  const CountCase& c = GetParam();
  GridlessEvolver ev{c.reduction, c.cap, 1.0, 0.0, 0.0};
  EXPECT_EQ(ev.steps_within_atom_limit(c.n0, c.n_steps), c.within);
}

constexpr auto kBg = GridlessReduction::GaussianBackground;
constexpr auto kWv = GridlessReduction::WeightedVoronoi;
INSTANTIATE_TEST_SUITE_P(
    Table, GridlessAtomLimit,
    ::testing::Values(
        // 3^16 = 43,046,721 children fit, 3^17 do not.
        CountCase{"background_16", kBg, 0, 1, 16, true}, CountCase{"background_17", kBg, 0, 1, 17, false},
        CountCase{"large_cap_17", kWv, kU64Max, 1, 17, false},
        CountCase{"cap_fixed_point", kWv, 64, 1, 1'000'000'000'000'000'000ull, true},
        CountCase{"empty_measure", kBg, 0, 0, kU64Max, true},
        // A cap of 2^25: n settles at the cap, whose 3·2^25 children pass the limit.
        CountCase{"cap_too_large", kWv, 1ull << 25, 1, 1'000'000'000'000'000'000ull, false},
        CountCase{"cap_largest_allowed", kWv, kMaxAtoms / 3, 1, 1'000'000'000'000'000'000ull, true},
        CountCase{"source_too_large", kWv, 64, kMaxAtoms / 3 + 1, 1, false},
        CountCase{"saturating_source", kBg, 0, kU64Max, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdjointPushLimit, SaturatingCountOfLenTimesFourToTheSteps) {
  EXPECT_TRUE(AdjointFokkerPlanck::push_within_atom_limit(1, 13));
  EXPECT_FALSE(AdjointFokkerPlanck::push_within_atom_limit(1, 14));
  EXPECT_FALSE(AdjointFokkerPlanck::push_within_atom_limit(1, 1'000'000'000'000'000'000ull));
  EXPECT_TRUE(AdjointFokkerPlanck::push_within_atom_limit(kMaxAtoms, 0));
  EXPECT_FALSE(AdjointFokkerPlanck::push_within_atom_limit(kMaxAtoms / 4 + 1, 1));
  EXPECT_TRUE(AdjointFokkerPlanck::push_within_atom_limit(0, kU64Max));
  EXPECT_FALSE(AdjointFokkerPlanck::push_within_atom_limit(kU64Max / 2, 1));
}

// Finite atoms whose children overflow fail with the non-finite-result error;
// non-finite input is pushed as it is.
TEST(AdjointPush, OverflowFromFiniteInputFailsNonFiniteInputPassesThrough) {
  const AdjointFokkerPlanck fp = AdjointFokkerPlanck::create(1.0, 0.0, 1e308).value();
  Result<std::vector<DiracAtom>> r = fp.push({{0.0, 1.0}}, 10.0, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, kNonFiniteResultMessage);
  EXPECT_EQ(r.error().a, kInf);
  const AdjointFokkerPlanck plain = AdjointFokkerPlanck::create(1.0, 0.0, 0.0).value();
  r = plain.push({{std::nan(""), 1.0}}, 1.0, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r.value()[0].x));
  EXPECT_EQ(r.value()[0].w, 0.25);
}

// ---- reaction limit ----------------------------------------------------------------
//
// For c < 0 a step's mass factor 1 + τc is negative once τ·|c| > 1.  Both
// particle steps refuse such a step before building anything; at τ·|c| = 1
// the factor is 0 and the step runs.
TEST(ReactionLimit, StepAndPushRefuseANegativeMassFactor) {
  const MeasureState src = measure({{0.0, 1.0}, {1.0, 2.0}});
  MeasureState dst = measure({{5.0, 7.0}});
  const GridlessEvolver ev{GridlessReduction::WeightedVoronoi, 64, 0.5, 0.0, -2.0};
  const Status s = ev.step(src, dst, 0.75);
  ASSERT_FALSE(s.ok());
  EXPECT_STREQ(s.error().text, "tau * |c| must be <= 1 for c < 0");
  EXPECT_EQ(s.error().a, 0.75);
  ASSERT_EQ(dst.diracs.size(), 1u);
  EXPECT_EQ(dst.diracs[0].w, 7.0);
  ASSERT_TRUE(ev.step(src, dst, 0.5).ok());
  for (const DiracAtom& d : dst.diracs) EXPECT_EQ(d.w, 0.0);

  const AdjointFokkerPlanck fp = AdjointFokkerPlanck::create(0.5, 0.0, -2.0).value();
  const Result<std::vector<DiracAtom>> r = fp.push(src.diracs, 0.75, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, "tau * |c| must be <= 1 for c < 0");
  ASSERT_TRUE(fp.push(src.diracs, 0.5, 1).ok());
}

// The largest admissible step and the fewest admissible step counts, exact
// against the admissibility test itself (no ulp beyond passes).
TEST(ReactionLimit, LargestStepAndFewestStepsThatPass) {
  for (double c : {-1.0, -3.0, -0.7, -1e-300, -5e-324, -1e300}) {
    const double tau = max_reaction_step(c);
    EXPECT_TRUE(reaction_step_admissible(c, tau)) << c;
    EXPECT_FALSE(reaction_step_admissible(c, std::nextafter(tau, kInf))) << c;
  }
  EXPECT_EQ(max_reaction_step(0.0), kInf);
  EXPECT_EQ(max_reaction_step(2.0), kInf);
  struct Row {
    double c, t;
    std::uint64_t steps;
  };
  for (const Row& row : {Row{-1.0, 100.0, 100}, Row{-3.0, 1.0, 3}, Row{-0.7, 10.0, 7}, Row{-1.0, 0.0, 1},
                         Row{0.5, 1e300, 1}, Row{-1.0, 1e17, 100000000000000000ull},
                         Row{-1e300, 1e300, kU64Max}}) {
    const std::uint64_t n = reaction_steps_needed(row.c, row.t);
    EXPECT_EQ(n, row.steps) << row.c << " " << row.t;
    if (n != kU64Max && n > 1) {
      // One count fewer (one unit in the last place from 2^53 on) fails.
      const double fewer = std::nextafter(static_cast<double>(n), 0.0);
      EXPECT_TRUE(reaction_step_admissible(row.c, row.t / static_cast<double>(n)));
      EXPECT_FALSE(reaction_step_admissible(row.c, row.t / std::fmin(fewer, static_cast<double>(n - 1))));
    }
  }
}

}  // namespace
}  // namespace quorvane
