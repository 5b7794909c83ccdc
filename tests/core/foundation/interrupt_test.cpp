#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/interrupt.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using std::chrono::milliseconds;
using testing_kernels::wavy;

// A hook that asks to stop from its `stop_at`-th call on (0: never) and counts
// its calls.
struct CountingHook {
  int calls = 0;
  int stop_at = 0;
  static bool should_stop(void* self) {
    auto* h = static_cast<CountingHook*>(self);
    ++h->calls;
    return h->stop_at != 0 && h->calls >= h->stop_at;
  }
  InterruptHook hook() { return InterruptHook{&CountingHook::should_stop, this}; }
};

// A step that takes `ms` milliseconds and adds 1 to every value.
struct SlowStep {
  int ms = 10;
  std::shared_ptr<int> steps = std::make_shared<int>(0);
  Status apply_into(double, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>&) const {
    std::this_thread::sleep_for(milliseconds(ms));
    ++*steps;
    dst.values.resize(src.values.size());
    for (std::size_t i = 0; i < src.values.size(); ++i) dst.values[i] = src.values[i] + 1.0;
    return ok_status();
  }
  std::size_t order() const { return 1; }
};

TEST(PollInterrupt, WithoutAHookNeverStops) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll_interrupt().ok());
}

TEST(PollInterrupt, StepLoopStopsBetweenStepsAndCallsTheHookAtMostEvery50ms) {
  CountingHook h{0, 3};
  SlowStep f{10};
  GridFn1D<double> a = wavy(16);
  GridFn1D<double> b{a.grid, std::vector<double>(16, 0.0)};
  ScratchPool<double> pool;
  const auto start = std::chrono::steady_clock::now();
  Status s = ok_status();
  {
    ScopedInterruptHook scope(h.hook());
    s = run_alternating_steps(f, 0.1, 10000, a, b, pool);
    EXPECT_TRUE(scope.stopped());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(is_interrupted(s.error()));
  EXPECT_EQ(h.calls, 3);
  // Three calls at least 50 ms apart (the first may come at once when this
  // thread last polled long ago): at least 100 ms of 10 ms steps, and the loop
  // ended right after the third call, not thousands of steps later.
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_GE(*f.steps, 9);
  EXPECT_LE(*f.steps, 60);
  // Whole steps only: each value was advanced by the same number of steps.
  const GridFn1D<double>& last = *f.steps % 2 == 1 ? b : a;
  const GridFn1D<double> start_values = wavy(16);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(last.values[i], start_values.values[i] + *f.steps, 1e-12);
}

TEST(PollInterrupt, TinyStepsStillReachTheHookOnTime) {
  // Millions of polls microseconds apart: most only count down, yet the hook
  // runs about every 50 ms, so the third call comes after at least 100 ms
  // (the first may come at once when this thread last polled long ago) and
  // well within a second, even on a loaded machine.
  CountingHook h{0, 3};
  ScopedInterruptHook scope(h.hook());
  const auto start = std::chrono::steady_clock::now();
  long polls = 0;
  volatile double sink = 0.0;
  while (poll_interrupt().ok()) {
    for (int k = 0; k < 50; ++k) sink = sink + 1.0;
    ++polls;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.calls, 3);
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, milliseconds(1000));
  EXPECT_GT(polls, 1000);
}

TEST(PollInterrupt, StopIsStickyAndScopedToItsInstallation) {
  CountingHook outer{0, 0};
  CountingHook inner{0, 1};
  ScopedInterruptHook outer_scope(outer.hook());
  {
    ScopedInterruptHook inner_scope(inner.hook());
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_TRUE(is_interrupted(poll_interrupt().error()));
    // Later polls fail at once, without asking the hook again.
    EXPECT_TRUE(is_interrupted(poll_interrupt().error()));
    EXPECT_EQ(inner.calls, 1);
  }
  // The outer installation is back and has not been stopped.
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_TRUE(poll_interrupt().ok());
  EXPECT_EQ(outer.calls, 1);
  // Other threads have no hook.
  Status other = Err(CoreError::domain_violation("not run", 0.0));
  std::thread([&] { other = poll_interrupt(); }).join();
  EXPECT_TRUE(other.ok());
}

}  // namespace
}  // namespace quorvane
