// The range check at the end of a tensor-train evolve: it keeps every result
// whose entries are doubles and refuses the others, at the cost of a pass over
// the train's slices also where the entries lie at the largest double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tensor_train/tt_chernoff.hpp"
#include "tensor_train/tt_coupled.hpp"
#include "tensor_train/tt_evolve.hpp"
#include "tensor_train/tt_range.hpp"
#include "tt_fixtures.hpp"

namespace quorvane {
namespace {

std::size_t slice_count(const std::vector<TtCore>& cores) {
  std::size_t s = 0;
  for (const TtCore& c : cores) s += c.n;
  return s;
}

// The entry at `index` as TtState.inner_separable computes it.
double entry_at(const std::vector<TtCore>& cores, const std::vector<std::size_t>& index) {
  std::vector<std::vector<double>> units;
  for (std::size_t k = 0; k < cores.size(); ++k) {
    units.emplace_back(cores[k].n, 0.0);
    units.back()[index[k]] = 1.0;
  }
  return inner_separable(TtState{cores}, units);
}

// The check on (cores, exponent) and the slices its search multiplied.
struct Checked {
  bool kept = false;
  double refused_with = 0.0;
  std::uint64_t visits = 0;
};
Checked check(const std::vector<TtCore>& cores, long long exponent) {
  WorkPoll poll;
  const std::uint64_t before = range_search_visits();
  const Status s = check_entries_in_range(cores, exponent, poll);
  return {s.ok(), s.ok() ? 0.0 : s.error().a, range_search_visits() - before};
}

// ---- rank 1 at the top of the range, decided exactly -------------------------------------------

// A rank-1 train of d cores of n values each.  In each core one value of
// largest magnitude sits at a random place: `first` in core 0, `second` in
// core 1 (1 when 0 is given), 1 in the others.  The other values have that
// magnitude too (`ties`: every entry lies at the largest magnitude) or are
// multiples of 1/8 in [1/2, 7/8]; the signs are random.  The largest entry is
// first * second * 2^exponent, computed with one rounding: exactly known.
std::vector<TtCore> rank_one_train(std::size_t d, std::size_t n, double first, double second, bool ties,
                                   std::mt19937_64& rng) {
  std::uniform_int_distribution<int> eighths(4, 7), sign(0, 1);
  std::uniform_int_distribution<std::size_t> place(0, n - 1);
  std::vector<TtCore> cores;
  for (std::size_t k = 0; k < d; ++k) {
    const double largest = k == 0 ? first : (k == 1 && second != 0.0 ? second : 1.0);
    TtCore c{std::vector<double>(n), 1, n, 1};
    for (double& v : c.data) v = (sign(rng) != 0 ? -1.0 : 1.0) * (ties ? std::fabs(largest) : eighths(rng) / 8.0);
    c.data[place(rng)] = largest;
    cores.push_back(std::move(c));
  }
  return cores;
}

struct TopCase {
  const char* name;
  double first;   // the largest value of core 0
  double second;  // of core 1 (0: 1)
  long long exponent;
  bool kept;
};

class RankOneAtTheTop : public ::testing::TestWithParam<TopCase> {};

// 14 cores of 8 values: 8^14 = 4.4e12 entries.  With ties every one of them
// lies at the largest magnitude, where no bound tells them apart.
TEST_P(RankOneAtTheTop, IsDecidedByOneChain) {
  const TopCase& c = GetParam();
  for (const bool ties : {true, false}) {
    std::mt19937_64 rng(3);
    const std::vector<TtCore> cores = rank_one_train(14, 8, c.first, c.second, ties, rng);
    const Checked r = check(cores, c.exponent);
    EXPECT_EQ(r.kept, c.kept) << "ties " << ties;
    if (!c.kept) {
      EXPECT_TRUE(std::isinf(r.refused_with));
    }
    EXPECT_LE(r.visits, slice_count(cores)) << "ties " << ties;
  }
}

constexpr double kBelowOne = 1.0 - 0x1p-53;  // the mantissa of the largest double
INSTANTIATE_TEST_SUITE_P(
    Table, RankOneAtTheTop,
    ::testing::Values(TopCase{"largest_double", kBelowOne, 0.0, 1024, true},        // entry DBL_MAX
                      TopCase{"two_to_1024", 1.0, 0.0, 1024, false},               // entry 2^1024
                      TopCase{"negative_beyond", -1.0, 0.0, 1024, false},          // entry -2^1024
                      // (1 - 2^-53)(2 - 2^-52) rounds to 2 - 2^-51: the entry 2^1024 - 2^972
                      TopCase{"rounded_below", kBelowOne, 2.0 - 0x1p-52, 1023, true},
                      // (1 - 2^-53)(1 + 2^-52) rounds to 1: the entry 2^1024
                      TopCase{"rounded_to_the_top", kBelowOne, 1.0 + 0x1p-52, 1024, false},
                      TopCase{"half_the_range", 1.0, 0.0, 1023, true}),
    [](const ::testing::TestParamInfo<TopCase>& info) { return std::string(info.param.name); });

TEST(RankOneAtTheTop, SignOfTheRefusedEntry) {
  std::mt19937_64 rng(3);
  EXPECT_EQ(check(rank_one_train(14, 8, -1.0, 0.0, false, rng), 1024).refused_with, -HUGE_VAL);
  EXPECT_EQ(check(rank_one_train(14, 8, 1.0, 0.0, false, rng), 1024).refused_with, HUGE_VAL);
}

// ---- a step on a train at (1 - 1e-10) times the largest double ---------------------------------

// One TtEvolver step with zero coefficients (the rounding alone) on a rank-1
// train of 14 axes of 8 points whose entries all are `value`, kept as slices
// of value * 2^-1000 on axis 0 and 1 elsewhere: its result and the slices its
// range search multiplied.
struct StepResult {
  Result<std::vector<TtCore>> cores;
  std::uint64_t visits;
};
StepResult rounding_step(double scale_of_axis0) {
  const std::size_t d = 14, n = 8;
  std::vector<std::vector<double>> slices(d, std::vector<double>(n, 1.0));
  for (double& v : slices[0]) v = scale_of_axis0;
  const TtState state = TtState::from_slices(slices);
  const TtChernoff zero{std::vector<double>(d, 0.0), std::vector<double>(d, 0.0),
                        std::vector<std::pair<double, double>>(d, {0.0, 1.0}), 0.0, 1e-12};
  const std::uint64_t before = range_search_visits();
  Result<std::vector<TtCore>> out = evolve_tt_copy(state.cores, 1, [&](std::vector<TtCore>& c, long long& e,
                                                                        WorkPoll& poll) {
    return zero.step(c, 0.1, e, poll);
  });
  return {std::move(out), range_search_visits() - before};
}

TEST(RangeSearchCost, NearTheTopCostsNoMoreThanAPassOverTheSlices) {
  const double top = (1.0 - 1e-10) * DBL_MAX;
  const StepResult near = rounding_step(top);
  ASSERT_TRUE(near.cores.ok());
  EXPECT_LE(near.visits, 14u * 8u);
  // At scale 1 the bound decides at once.
  const StepResult unit = rounding_step(1.0);
  ASSERT_TRUE(unit.cores.ok());
  EXPECT_EQ(unit.visits, 0u);
  // The result is the scaled one bit for bit: the same step at 2^-64 times the data,
  // multiplied back (the rounding commutes with powers of two).
  const StepResult scaled = rounding_step(std::ldexp(top, -64));
  ASSERT_TRUE(scaled.cores.ok());
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<std::size_t> place(0, 7);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<std::size_t> index(14);
    for (std::size_t& i : index) i = place(rng);
    const double got = entry_at(near.cores.value(), index);
    EXPECT_EQ(got, std::ldexp(entry_at(scaled.cores.value(), index), 64));
    EXPECT_NEAR(got / DBL_MAX, 1.0 - 1e-10, 1e-14);
  }
  // 1.001 times the largest double: refused, with one pass as well.
  const StepResult beyond = rounding_step(1.001 * std::ldexp(DBL_MAX, -10));
  ASSERT_TRUE(beyond.cores.ok());  // every entry 1.001 * 2^-10 * DBL_MAX: kept
  std::vector<TtCore> grown = beyond.cores.value();
  const Checked r = check(grown, 10);
  EXPECT_FALSE(r.kept);
  EXPECT_LE(r.visits, 14u * 8u);
}

// ---- higher ranks near the top ----------------------------------------------------------------

// A TtCoupledEvolver step (a tridiagonal coupling on 7 axes of 6 points, ranks
// up to 3) of data scaled so that the result's largest entry is `fraction` of
// the largest double, against that largest entry of the unscaled result,
// expanded in long double.
struct CoupledCase {
  const char* name;
  double amplitude;  // of the cosines in the slices
  double tau;
  double fraction;
};

class CoupledAtTheTop : public ::testing::TestWithParam<CoupledCase> {};

TEST_P(CoupledAtTheTop, KeepsWhatIsRepresentable) {
  const CoupledCase& c = GetParam();
  const std::size_t d = 7, n = 6;
  std::vector<std::vector<double>> slices(d, std::vector<double>(n));
  for (std::size_t k = 0; k < d; ++k)
    for (std::size_t j = 0; j < n; ++j)
      slices[k][j] = 1.0 + c.amplitude * std::cos(2.0 * std::numbers::pi * (static_cast<double>(j) / n + 0.1 * k));
  const CoupledTtChernoff ev{TtChernoff{std::vector<double>(d, 1.0), std::vector<double>(d, 0.0),
                                        std::vector<std::pair<double, double>>(d, {0.0, 1.0}), 0.0, 1e-12},
                             TtCoupling{TtCoupling::Kind::Tridiagonal, 0.45, {}}};
  const TtState unit = TtState::from_slices(slices);
  const auto factors = ev.precompute(unit.cores, c.tau).value();
  const auto step = [&](std::vector<TtCore>& cores, long long& e, WorkPoll& poll) {
    return ev.step(cores, c.tau, factors, e, poll);
  };
  const std::vector<TtCore> base = evolve_tt_copy(unit.cores, 1, step).value();
  const std::vector<double> dense = testing::tt_full(base);
  double largest = 0.0;
  for (const double v : dense) largest = std::max(largest, std::fabs(v));
  ASSERT_GT(TtState{base}.peak_rank(), 1u);

  TtState big = unit;
  for (double& v : big.cores[0].data) v *= c.fraction / largest * (DBL_MAX / 4);
  for (double& v : big.cores[1].data) v *= 4.0;
  const std::uint64_t before = range_search_visits();
  const Result<std::vector<TtCore>> out = evolve_tt_copy(big.cores, 1, step);
  const std::uint64_t visits = range_search_visits() - before;
  EXPECT_EQ(out.ok(), c.fraction < 1.0);
  if (out.ok()) {
    double top = 0.0;
    for (const double v : testing::tt_full(out.value())) top = std::max(top, std::fabs(v));
    EXPECT_NEAR(top / DBL_MAX, c.fraction, 1e-12);
  }
  // Smooth data of these ranks: the bound of a chain stands out as its entry
  // does, so the search stays within a pass over the slices.
  EXPECT_LE(visits, d * n);
}

INSTANTIATE_TEST_SUITE_P(Table, CoupledAtTheTop,
                         ::testing::Values(CoupledCase{"peaked_below", 0.3, 0.01, 1.0 - 1e-10},
                                           CoupledCase{"peaked_beyond", 0.3, 0.01, 1.0 + 1e-10},
                                           CoupledCase{"peaked_long_step_below", 0.3, 0.1, 0.999},
                                           CoupledCase{"flat_below", 1e-4, 0.01, 1.0 - 1e-10},
                                           CoupledCase{"flat_beyond", 1e-4, 0.01, 1.001},
                                           CoupledCase{"flat_long_step_below", 1e-4, 0.1, 1.0 - 1e-10}),
                         [](const ::testing::TestParamInfo<CoupledCase>& info) { return std::string(info.param.name); });

// ---- nearly flat data of rank 3 near the top: a search of bounded cost ----------------------

// Slices 1 + 1e-4 cos 2 pi (x + 0.1 k) after one TtCoupledEvolver step (a
// tridiagonal coupling of 0.45, ranks 3), scaled so that every entry lies
// within 2e-3 of `fraction` of the largest double, then one TtEvolver step
// with zero coefficients (the rounding and the range check alone).  The bound
// exceeds these entries by more than the distance to the top, and so many
// chains share it that a search of them all would multiply about 8^d slices.
struct FlatCase {
  const char* name;
  std::size_t d, n;
  double fraction;
};

// The reached train of d axes of n points (rank 3).
std::vector<TtCore> flat_reached(std::size_t d, std::size_t n) {
  std::vector<std::vector<double>> slices(d, std::vector<double>(n));
  for (std::size_t k = 0; k < d; ++k)
    for (std::size_t j = 0; j < n; ++j)
      slices[k][j] = 1.0 + 1e-4 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(j) / n + 0.1 * k));
  const CoupledTtChernoff coupled{TtChernoff{std::vector<double>(d, 1.0), std::vector<double>(d, 0.0),
                                             std::vector<std::pair<double, double>>(d, {0.0, 1.0}), 0.0, 1e-12},
                                  TtCoupling{TtCoupling::Kind::Tridiagonal, 0.45, {}}};
  const TtState unit = TtState::from_slices(slices);
  const auto factors = coupled.precompute(unit.cores, 0.01).value();
  return evolve_tt_copy(unit.cores, 1, [&](std::vector<TtCore>& cores, long long& e, WorkPoll& poll) {
           return coupled.step(cores, 0.01, factors, e, poll);
         }).value();
}

// The TtEvolver step with zero coefficients of `reached` scaled by `scale`
// (the scale split between cores 0 and 1), and the slices its range check's
// search multiplied.
StepResult flat_step_at(const std::vector<TtCore>& reached, double scale) {
  const std::size_t d = reached.size();
  const TtChernoff zero{std::vector<double>(d, 0.0), std::vector<double>(d, 0.0),
                        std::vector<std::pair<double, double>>(d, {0.0, 1.0}), 0.0, 1e-12};
  std::vector<TtCore> cores = reached;
  for (double& v : cores[0].data) v *= scale / 4;
  for (double& v : cores[1].data) v *= 4.0;
  const std::uint64_t before = range_search_visits();
  Result<std::vector<TtCore>> out =
      evolve_tt_copy(cores, 1, [&](std::vector<TtCore>& w, long long& e, WorkPoll& poll) {
        return zero.step(w, 0.1, e, poll);
      });
  return StepResult{std::move(out), range_search_visits() - before};
}

class FlatAtTheTop : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatAtTheTop, IsDecidedOrRefusedWithinABudget) {
  const FlatCase& c = GetParam();
  const std::vector<TtCore> reached = flat_reached(c.d, c.n);
  ASSERT_EQ(TtState{reached}.peak_rank(), 3u);
  EXPECT_EQ(flat_step_at(reached, 1.0).visits, 0u);
  const StepResult top = flat_step_at(reached, c.fraction * DBL_MAX);
  // About 64 passes over the train's slices at most, at any number of axes.
  EXPECT_LE(top.visits, 64u * c.d * c.n);
  if (top.cores.ok()) return;  // every entry lies below 0.91 DBL_MAX: accepting is right
  // Never refused as an overflow: only as undecided, with a power of two
  // below 1 by which the state passes at once.
  const CoreError& e = top.cores.error();
  ASSERT_STREQ(e.text, kRangeUndecided);
  int exponent = 0;
  EXPECT_EQ(std::frexp(e.a, &exponent), 0.5);
  EXPECT_LT(e.a, 1.0);
  const StepResult scaled = flat_step_at(reached, c.fraction * DBL_MAX * e.a);
  ASSERT_TRUE(scaled.cores.ok());
  EXPECT_EQ(scaled.visits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FlatAtTheTop,
                         ::testing::Values(FlatCase{"nine_axes", 9, 8, 0.9}, FlatCase{"twelve_axes", 12, 8, 0.9},
                                           FlatCase{"nine_axes_half", 9, 8, 0.5},
                                           FlatCase{"sixteen_axes_of_three", 16, 3, 0.9}),
                         [](const ::testing::TestParamInfo<FlatCase>& info) { return std::string(info.param.name); });

// The same train on 9 axes at 2^-4 of the largest double: its bound reaches
// the top and the search decides it, accepting it after many passes over the
// slices (22 measured) but within its budget of 64.  The accepted train holds
// the unit-scale result times the scale (its inner products to rounding).
TEST(FlatBelowTheTop, IsAcceptedAfterSeveralPassesOfTheSearch) {
  const std::size_t d = 9, n = 8;
  const std::vector<TtCore> reached = flat_reached(d, n);
  const double scale = std::ldexp(DBL_MAX, -4);
  const StepResult below = flat_step_at(reached, scale);
  ASSERT_TRUE(below.cores.ok()) << below.cores.error().debug();
  EXPECT_GT(below.visits, 8u * d * n);
  EXPECT_LE(below.visits, 64u * d * n);
  const StepResult unit = flat_step_at(reached, 1.0);
  ASSERT_TRUE(unit.cores.ok());
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> weight(0.0, 1.0 / n);
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<std::vector<double>> f(d, std::vector<double>(n));
    for (auto& axis : f)
      for (double& v : axis) v = weight(rng);
    const double got = inner_separable(TtState{below.cores.value()}, f);
    const double want = inner_separable(TtState{unit.cores.value()}, f) * scale;
    EXPECT_NEAR(got / want, 1.0, 1e-12) << trial;
  }
}

}  // namespace
}  // namespace quorvane
