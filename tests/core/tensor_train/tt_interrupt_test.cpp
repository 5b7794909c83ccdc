// The long passes of a tensor-train step (the rounding, the pair factors)
// poll for an interrupt as they go and end with the interrupted error once
// the hook asks to stop, so Ctrl-C is seen inside one long step; the rounding
// of a plain train (a caller that cannot report an interrupt) runs to its end.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundation/interrupt.hpp"
#include "interrupt_fixtures.hpp"
#include "tensor_train/tt_pair.hpp"
#include "tensor_train/tt_round.hpp"
#include "tt_fixtures.hpp"

namespace quorvane {
namespace {

using testing::build_under_stopping_hook;
using testing::expect_completes_and_stops_at_a_poll;
using testing::random_core;
using testing::SetupCase;

// Six cores of 24 points and bond ranks 16: hundreds of thousands of units
// of work in the rounding, far more than between two polls.
std::vector<TtCore> random_train() {
  std::mt19937_64 rng(8);
  std::vector<TtCore> cores;
  for (std::size_t k = 0; k < 6; ++k) cores.push_back(random_core(k == 0 ? 1 : 16, 24, k == 5 ? 1 : 16, rng));
  return cores;
}

Status round_polled() {
  std::vector<TtCore> cores = random_train();
  long long exponent = 0;
  WorkPoll poll;
  return tt_round(cores, 1e-12, exponent, poll);
}

// One pair of 64 x 64 points: the transforms alone are a million units.
Status pair_polled() {
  std::mt19937_64 rng(9);
  std::vector<TtCore> cores{random_core(1, 64, 1, rng), random_core(1, 64, 1, rng)};
  QV_ASSIGN_OR_RETURN(const std::vector<double> E, pair_expsym(cores, 0, 1, 1.0, 1.0, 0.5, 1e-3, 0.1, 0.1));
  long long exponent = 0;
  WorkPoll poll;
  return apply_pair_factor(cores, 0, 1, E, 1e-12, exponent, poll);
}

class TtStepPass : public ::testing::TestWithParam<SetupCase> {};

TEST_P(TtStepPass, CompletesWithoutAHookAndStopsAtAPollUnderAStoppingHook) {
  expect_completes_and_stops_at_a_poll(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Passes, TtStepPass,
                         ::testing::Values(SetupCase{"Rounding", &round_polled}, SetupCase{"PairFactor", &pair_polled}),
                         testing::setup_case_name);

TEST(TtRoundPlain, RunsToItsEndUnderAStoppingHook) {
  std::vector<TtCore> expected = random_train();
  tt_round(expected, 1e-12);
  std::vector<TtCore> cores = random_train();
  const Status s = build_under_stopping_hook([&] {
    tt_round(cores, 1e-12);
    return ok_status();
  });
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(cores.size(), expected.size());
  for (std::size_t k = 0; k < cores.size(); ++k) EXPECT_EQ(cores[k].data, expected[k].data) << k;
}

}  // namespace
}  // namespace quorvane
