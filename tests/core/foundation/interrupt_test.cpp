#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "test_kernels.hpp"

namespace quorvane {

std::ostream& operator<<(std::ostream& os, InterruptedAt at) {
  const char* names[] = {"None", "Entry", "Work", "Exit"};
  return os << names[static_cast<int>(at)];
}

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
  // At least one step per hook call.  A loaded machine stretches each 10 ms
  // step and so only lowers the count: every poll reads the clock at this
  // pace, and the hook runs at the first poll 50 ms after its last call, so
  // the three calls come within about 20 steps.  60 is far above that on any
  // machine, and a loop that polls too rarely or steps on after the stop
  // exceeds it.
  EXPECT_GE(*f.steps, 3);
  EXPECT_LE(*f.steps, 60);
  // Whole steps only: each value was advanced by the same number of steps.
  const GridFn1D<double>& last = *f.steps % 2 == 1 ? b : a;
  const GridFn1D<double> start_values = wavy(16);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(last.values[i], start_values.values[i] + *f.steps, 1e-12);
}

TEST(PollInterrupt, TinyStepsStillReachTheHookOnTime) {
  // Polls microseconds apart: most only count down, the clock being read at
  // least every 16 polls, so once an interval has passed since the hook's
  // last call, the hook runs within 16 polls.  Counted here as the polls that
  // began an interval or more after the previous call returned (or after the
  // installation, which is no earlier than the thread's last call) and
  // did not yet see the hook called; a count, not a time, so a loaded machine
  // that stretches the polls does not change it.  The hook still runs at most
  // once per interval: its third call comes after two intervals at least.
  CountingHook h{0, 3};
  ScopedInterruptHook scope(h.hook());
  const auto start = std::chrono::steady_clock::now();
  auto since = start;
  int calls_seen = 0;
  long polls = 0;
  long late = 0;
  long most_late = 0;
  volatile double sink = 0.0;
  for (;;) {
    const bool due = std::chrono::steady_clock::now() - since >= kInterruptPollInterval;
    const bool stop = !poll_interrupt().ok();
    ++polls;
    if (due) ++late;
    if (h.calls != calls_seen) {
      calls_seen = h.calls;
      most_late = std::max(most_late, late);
      late = 0;
      since = std::chrono::steady_clock::now();
    }
    if (stop) break;
    for (int k = 0; k < 50; ++k) sink = sink + 1.0;
  }
  EXPECT_EQ(h.calls, 3);
  EXPECT_LE(most_late, 16);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kInterruptPollInterval);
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

// A pass of many items asks the hook only once kWorkUnitsPerPoll units of work
// are done since its last poll, whether they come one per item or many per
// item (the entries of a row): the hook below would stop the pass at the
// first poll that asks it.
TEST(WorkPoll, AsksTheHookOncePerBudgetOfWork) {
  for (const std::uint64_t per_item : {std::uint64_t{1}, std::uint64_t{1000}}) {
    CountingHook h{0, 1};
    ScopedInterruptHook scope(h.hook());
    std::this_thread::sleep_for(kInterruptPollInterval + milliseconds(10));
    WorkPoll poll;
    const std::uint64_t items_before_poll = (kWorkUnitsPerPoll + per_item - 1) / per_item;
    for (std::uint64_t i = 0; i + 1 < items_before_poll; ++i) ASSERT_TRUE(poll.tick(per_item).ok()) << i;
    EXPECT_EQ(h.calls, 0);
    const Status s = poll.tick(per_item);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_interrupted(s.error()));
    EXPECT_EQ(h.calls, 1);
  }
}

// Counts the polls it is told about by kind, and has the hook asked at the
// `ask_at`-th poll of kind Work (0: never).
struct PollCounter {
  std::atomic<int> work = 0, waiting = 0, after_stop = 0, unhooked = 0;
  int ask_at = 0;
  static bool on_poll(void* self, PollKind kind) {
    auto* c = static_cast<PollCounter*>(self);
    switch (kind) {
      case PollKind::Work: return ++c->work == c->ask_at;
      case PollKind::Waiting: ++c->waiting; return false;
      case PollKind::AfterStop: ++c->after_stop; return false;
      case PollKind::Unhooked: ++c->unhooked; return true;  // ignored: there is no hook to ask
    }
    return false;
  }
  PollObserver observer() { return PollObserver{&PollCounter::on_poll, this}; }
};

// Sets an observer for its lifetime.
struct ScopedPollObserver {
  explicit ScopedPollObserver(const PollObserver* o) { set_poll_observer(o); }
  ~ScopedPollObserver() { set_poll_observer(nullptr); }
};

// While an observer is set, it sees every poll of a thread with a hook (not
// only those that read the clock), by kind, and the poll it asks for calls the
// hook there, although the hook was asked just before; the polls of a thread
// without a hook are seen as such (and go on), its waiting polls and the
// polls after the observer is removed are not seen.
TEST(PollObserver, SeesEveryPollAndHasTheHookAskedWhereItSays) {
  PollCounter counter;
  counter.ask_at = 40;
  const PollObserver observer = counter.observer();
  // The polls the hook was called at (the observer's count of work polls).
  struct AtPoll {
    const PollCounter* counter;
    std::vector<int> calls;
    static bool should_stop(void* self) {
      auto* a = static_cast<AtPoll*>(self);
      a->calls.push_back(a->counter->work);
      return a->counter->work == a->counter->ask_at;
    }
  } at{&counter, {}};
  {
    ScopedPollObserver watching(&observer);
    const InterruptHook hook{&AtPoll::should_stop, &at};
    ScopedInterruptHook scope(hook);
    EXPECT_FALSE(call_interrupt_hook(hook));  // just asked: the interval starts again
    for (int k = 0; k < 100 && poll_interrupt().ok(); ++k) {
    }
    EXPECT_TRUE(scope.stopped());
    EXPECT_EQ(counter.work, 40);
    // The hook ran at the poll asked for.  Besides, a poll may call it once an
    // interval has passed since its last call (on a loaded machine, say).
    ASSERT_FALSE(at.calls.empty());
    EXPECT_EQ(at.calls.front(), 0);  // the call_interrupt_hook above
    EXPECT_EQ(at.calls.back(), 40);
    // After the stop every poll fails at once and is seen as such (a wait
    // goes on until the others have stopped: its polls stay waiting ones).
    EXPECT_TRUE(is_interrupted(poll_interrupt().error()));
    EXPECT_TRUE(is_interrupted(poll_interrupt().error()));
    EXPECT_TRUE(is_interrupted(poll_interrupt_while_waiting().error()));
    EXPECT_EQ(counter.after_stop, 2);
    EXPECT_EQ(counter.waiting, 1);
    EXPECT_EQ(counter.work, 40);
  }
  {
    ScopedPollObserver watching(&observer);
    CountingHook never;
    ScopedInterruptHook scope(never.hook());
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(poll_interrupt_while_waiting().ok());
    EXPECT_EQ(counter.waiting, 4);
    std::thread([] {
      for (int k = 0; k < 5; ++k) EXPECT_TRUE(poll_interrupt().ok());
      EXPECT_TRUE(poll_interrupt_while_waiting().ok());
    }).join();
    EXPECT_EQ(counter.unhooked, 5);
  }
  std::thread([] { EXPECT_TRUE(poll_interrupt().ok()); }).join();
  CountingHook never;
  ScopedInterruptHook scope(never.hook());
  for (int k = 0; k < 50; ++k) EXPECT_TRUE(poll_interrupt().ok());
  EXPECT_EQ(counter.work, 40);
  EXPECT_EQ(counter.waiting, 4);
  EXPECT_EQ(counter.after_stop, 2);
  EXPECT_EQ(counter.unhooked, 5);
}

// The polled fills and copies: the values of a plain fill or copy, written in
// consecutive blocks of at most one poll's work that cover [0, count) once, a
// poll after every full stride (so a count below a stride makes none), and a
// stop at the first poll that asks the hook.
TEST(PolledFill, BlocksCoverTheRangeOnceWithAPollPerStride) {
  constexpr std::size_t kStride = kWorkUnitsPerPoll;
  for (const std::size_t count : {std::size_t{0}, std::size_t{5}, kStride - 1, kStride, 3 * kStride + 7}) {
    PollCounter counter;
    const PollObserver observer = counter.observer();
    ScopedPollObserver watching(&observer);
    CountingHook never;
    ScopedInterruptHook scope(never.hook());
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    WorkPoll poll;
    ASSERT_TRUE(for_each_polled_block(count, poll, [&](std::size_t b, std::size_t e) {
                  blocks.emplace_back(b, e);
                }).ok());
    std::size_t next = 0;
    for (const auto& [b, e] : blocks) {
      EXPECT_EQ(b, next) << count;
      EXPECT_TRUE(e > b && e - b <= kStride) << count;
      next = e;
    }
    EXPECT_EQ(next, count);
    EXPECT_EQ(static_cast<std::size_t>(counter.work), count / kStride) << count;

    std::vector<std::uint32_t> from(count);
    for (std::size_t k = 0; k < count; ++k) from[k] = static_cast<std::uint32_t>(k * 2654435761u);
    WorkPoll fill_poll, zeros_poll, copy_poll;
    EXPECT_EQ(filled_polled<std::uint64_t>(count, 7, fill_poll).value(), std::vector<std::uint64_t>(count, 7));
    EXPECT_EQ((zeros_polled<std::pair<std::uint32_t, double>>(count, zeros_poll).value()),
              (std::vector<std::pair<std::uint32_t, double>>(count)));
    EXPECT_EQ(copied_polled<std::uint32_t>(from, copy_poll).value(), from);
    EXPECT_EQ(static_cast<std::size_t>(counter.work), 4 * (count / kStride)) << count;
  }
  const std::vector<double> long_values(2 * kStride, 1.5);
  for (const int kind : {0, 1, 2}) {
    CountingHook stopping{0, 1};
    ScopedInterruptHook scope(stopping.hook());
    std::this_thread::sleep_for(kInterruptPollInterval + milliseconds(10));
    WorkPoll poll;
    const Result<std::vector<double>> r = kind == 0   ? filled_polled(2 * kStride, 1.5, poll)
                                          : kind == 1 ? zeros_polled<double>(2 * kStride, poll)
                                                      : copied_polled<double>(long_values, poll);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(is_interrupted(r.error()));
    EXPECT_EQ(stopping.calls, 1);
  }
}

// A stop request as an interpreter keeps a signal: the signal handler only
// latches a flag (an async-signal-safe store), and the check that the hook
// runs consumes the flag and asks to stop.
struct LatchedSignal {
  std::atomic<int> tripped{0};
  void raise() { tripped.store(1); }
  static bool check(void* self) { return static_cast<LatchedSignal*>(self)->tripped.exchange(0) != 0; }
  InterruptHook hook() { return InterruptHook{&LatchedSignal::check, this}; }
};

// Busy for `d` of wall time (a step of work that does not sleep).
void busy_for(std::chrono::microseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Signals raised by another thread at random moments before, during and after
// one interruptible call: a signal raised before the call's last check stops
// that call (before the work when it came before the call), one raised later
// stays latched for the next call, and none is ever consumed without stopping
// a call.  The call's stage is read just before and just after raising, which
// brackets the moment of the signal.
TEST(RunInterruptible, SignalsAtRandomMomentsOfACallAreNeverMissed) {
  enum Stage { kBefore = 0, kInCall = 1, kWorkDone = 2, kReturned = 3 };
  std::mt19937 rng(20260143);
  int seen[4] = {0, 0, 0, 0};  // outcomes, by InterruptedAt
  const auto lead = milliseconds(2);
  // Work after the last poll (the window in which only the exit check can see
  // a signal); long enough that random offsets land in it on a busy machine.
  const auto tail = std::chrono::microseconds(1000);
  const auto all_seen = [&] { return seen[0] > 0 && seen[1] > 0 && seen[2] > 0 && seen[3] > 0; };
  // At least 160 rounds, and on until every outcome has occurred (a loaded
  // machine stretches some windows and shrinks others).
  for (int round = 0; round < 160 || (!all_seen() && round < 4000); ++round) {
    // Mostly short calls (no poll calls the hook within them, so the checks
    // before and after decide), some long enough for polls to stop them.
    const int steps = round % 5 == 4 ? 1500 : 60;
    const auto step = std::chrono::microseconds(100);
    const auto duration = steps * step;
    std::uniform_int_distribution<long> offset_us(
        0, std::chrono::duration_cast<std::chrono::microseconds>(2 * lead + duration + tail).count());
    const auto offset = std::chrono::microseconds(offset_us(rng));

    LatchedSignal sig;
    std::atomic<int> stage{kBefore};
    int before = -1;
    int after = -1;
    int done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread signaller([&] {
      std::this_thread::sleep_until(t0 + offset);
      before = stage.load();
      sig.raise();
      after = stage.load();
    });
    std::this_thread::sleep_until(t0 + lead);
    stage.store(kInCall);
    const InterruptedAt at = run_interruptible(sig.hook(), [&] {
      for (int k = 0; k < steps; ++k) {
        if (!poll_interrupt().ok()) break;
        busy_for(step);
        ++done;
      }
      busy_for(tail);
      stage.store(kWorkDone);
    });
    stage.store(kReturned);
    signaller.join();
    ++seen[static_cast<int>(at)];

    SCOPED_TRACE(testing::Message() << "round " << round << ": stages " << before << ".." << after << ", outcome "
                                    << at << ", steps " << done);
    if (after == kBefore) {
      // Before the call: stopped before any work.
      EXPECT_EQ(at, InterruptedAt::Entry);
      EXPECT_EQ(done, 0);
    }
    // Before the work ended, so before the final check: this call stopped.
    if (after <= kInCall) {
      EXPECT_NE(at, InterruptedAt::None);
    }
    // After the call: it ran to its end.
    if (before == kReturned) {
      EXPECT_EQ(at, InterruptedAt::None);
    }
    // Consumed exactly when the call stopped; otherwise still latched, and the
    // next call sees it at once.
    if (at == InterruptedAt::None) {
      EXPECT_EQ(sig.tripped.load(), 1);
      bool ran = false;
      EXPECT_EQ(run_interruptible(sig.hook(), [&] { ran = true; }), InterruptedAt::Entry);
      EXPECT_FALSE(ran);
    }
    EXPECT_EQ(sig.tripped.load(), 0);
  }
  // The signals fell before, within and after the calls.
  for (int k = 0; k < 4; ++k) EXPECT_GT(seen[k], 0) << static_cast<InterruptedAt>(k);
}

// A fan-out whose calling thread has finished its own chunk and waits: the
// caller keeps polling its hook, and once that asks to stop, the multi-step
// chunks on the pool threads end at their next poll instead of running on.
TEST(RunInterruptible, PoolThreadsFollowTheStopOfAWaitingCaller) {
  const std::size_t helpers = std::min<std::size_t>(3, std::max<std::size_t>(available_threads(), 2) - 1);
  const std::size_t chunks = helpers + 1;
  // About 10 s per chunk if nothing stopped it.
  constexpr std::int64_t kMaxSteps = 1'000'000;
  struct Ctx {
    std::thread::id caller = std::this_thread::get_id();
    std::size_t chunks = 0;
    std::atomic<std::size_t> started{0};
    std::atomic<std::int64_t> steps[4] = {};
    std::atomic<bool> caller_done{false};
    std::atomic<bool> caller_saw_stop{false};
  } ctx;
  ctx.chunks = chunks;
  LatchedSignal sig;
  // The signal comes once the caller's own chunk has ended (so it waits for
  // the others) and every pool chunk has made a step.
  std::thread signaller([&] {
    const auto waiting_and_stepping = [&] {
      if (!ctx.caller_done.load()) return false;
      for (std::size_t k = 1; k < chunks; ++k)
        if (ctx.steps[k].load() == 0) return false;
      return true;
    };
    while (!waiting_and_stepping()) std::this_thread::sleep_for(milliseconds(1));
    sig.raise();
  });
  const InterruptedAt at = run_interruptible(sig.hook(), [&] {
    detail::run_chunks(
        chunks, chunks,
        [](void* c, std::size_t k) {
          auto* x = static_cast<Ctx*>(c);
          if (k == 0) {
            // The caller's share: done as soon as every other chunk runs.
            while (x->started.load() < x->chunks - 1) {
              if (!poll_interrupt().ok()) {
                x->caller_saw_stop.store(true);
                break;
              }
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            x->caller_done.store(true);
            return;
          }
          x->started.fetch_add(1);
          for (std::int64_t s = 0; s < kMaxSteps; ++s) {
            if (!poll_interrupt().ok()) return;
            busy_for(std::chrono::microseconds(10));
            x->steps[k].fetch_add(1);
          }
        },
        &ctx, true);
  });
  signaller.join();
  EXPECT_EQ(at, InterruptedAt::Work);
  EXPECT_FALSE(ctx.caller_saw_stop.load());
  for (std::size_t k = 1; k < chunks; ++k) {
    EXPECT_GT(ctx.steps[k].load(), 0) << "chunk " << k;
    EXPECT_LT(ctx.steps[k].load(), kMaxSteps) << "chunk " << k;
  }
  // The pool threads follow nothing once the fan-out is over.
  std::atomic<int> later_failures{0};
  detail::run_chunks(
      chunks, chunks,
      [](void* c, std::size_t) {
        if (!poll_interrupt().ok()) static_cast<std::atomic<int>*>(c)->fetch_add(1);
      },
      &later_failures);
  EXPECT_EQ(later_failures.load(), 0);
}

}  // namespace
}  // namespace quorvane
