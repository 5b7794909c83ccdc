// The worker pool: every ticket of a fan-out runs once and only once, whoever
// runs it and however late; the thread budget caps the threads of a fan-out;
// an allocation failure on any thread is the call's, rethrown on the caller,
// and a pool thread that cannot be started leaves the work to the others;
// interrupts stop polled fan-outs and wavefronts between tickets; wavefront
// chunks wait for their neighbours' previous step; results do not depend on
// the budget while other threads load the machine.
#include "foundation/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "kernel_fixtures.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using detail::run_chunks;
using detail::run_chunks_polled;
using detail::run_stages;
using detail::run_wavefront;

// Sleeps 0 .. max_us microseconds in about one call out of `one_in`, from a
// generator of the calling thread, so tickets finish in random order and
// threads fall behind one another.
void random_delay(int max_us, int one_in = 4) {
  thread_local std::mt19937 gen(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  if (gen() % one_in == 0) std::this_thread::sleep_for(std::chrono::microseconds(gen() % (max_us + 1)));
}

// Per-ticket run counts and the set of threads that ran tickets.
struct Tally {
  explicit Tally(std::size_t n) : runs(new std::atomic<int>[n]), count(n) {
    for (std::size_t k = 0; k < n; ++k) runs[k] = 0;
  }
  std::unique_ptr<std::atomic<int>[]> runs;
  std::size_t count;
  std::mutex m;
  std::set<std::thread::id> threads;
  int max_delay_us = 200;

  static void ticket(void* c, std::size_t k) {
    auto* t = static_cast<Tally*>(c);
    t->runs[k].fetch_add(1);
    {
      std::lock_guard<std::mutex> lk(t->m);
      t->threads.insert(std::this_thread::get_id());
    }
    random_delay(t->max_delay_us);
  }
  std::size_t wrong() const {
    std::size_t bad = 0;
    for (std::size_t k = 0; k < count; ++k) bad += runs[k].load() != 1;
    return bad;
  }
};

struct FanOutCase {
  std::size_t chunks;
  std::size_t max_threads;
  bool caller_first;
};

class FanOut : public ::testing::TestWithParam<FanOutCase> {};

TEST_P(FanOut, EveryTicketRunsOnceOnAtMostTheBudgetOfThreads) {
  const FanOutCase c = GetParam();
  for (int round = 0; round < 5; ++round) {
    Tally t(c.chunks);
    // Past 65535 tickets the fan-out runs in several rounds; no delays there.
    if (c.chunks > 10000) t.max_delay_us = 0;
    run_chunks(c.chunks, c.max_threads, &Tally::ticket, &t, c.caller_first);
    ASSERT_EQ(t.wrong(), 0u) << "round " << round;
    EXPECT_LE(t.threads.size(), std::max<std::size_t>(c.max_threads, 1));
    EXPECT_LE(t.threads.size(), available_threads());
    EXPECT_TRUE(t.threads.count(std::this_thread::get_id()) == 1 || !c.caller_first);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FanOut,
                         ::testing::Values(FanOutCase{1, 8, false}, FanOutCase{7, 2, false}, FanOutCase{64, 8, true},
                                           FanOutCase{200, 3, false}, FanOutCase{33, 1, false},
                                           FanOutCase{70000, 8, false}),
                         [](const ::testing::TestParamInfo<FanOutCase>& info) {
                           const FanOutCase& c = info.param;
                           return std::to_string(c.chunks) + "chunks_" + std::to_string(c.max_threads) + "threads" +
                                  (c.caller_first ? "_callerFirst" : "");
                         });

// Many callers at once, more than there are fan-out slots in the pool (the
// callers beyond run their tickets alone): every fan-out's tickets still run
// once each, and nothing deadlocks.
TEST(FanOutConcurrency, ManyCallersAtOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int c = 0; c < 80; ++c)
    callers.emplace_back([&bad, c] {
      for (int rep = 0; rep < 10; ++rep) {
        Tally t(17 + c % 5);
        run_chunks(t.count, 1 + c % 8, &Tally::ticket, &t, rep % 2 == 0);
        if (t.wrong() != 0) ++bad;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Fan-outs started from inside the tickets of fan-outs that several threads
// run at once (on a pool thread the inner one runs inline, on a calling thread
// it takes a slot of its own): every inner and outer ticket runs once.
TEST(FanOutConcurrency, NestedFanOutsFromSeveralCallers) {
  struct Outer {
    std::size_t inner_budget;
    std::atomic<int> bad{0};
    std::atomic<int> outer_runs[24];
    static void ticket(void* c, std::size_t k) {
      auto* o = static_cast<Outer*>(c);
      o->outer_runs[k].fetch_add(1);
      Tally inner(9 + k % 4);
      inner.max_delay_us = 50;
      run_chunks(inner.count, o->inner_budget, &Tally::ticket, &inner, k % 2 == 0);
      if (inner.wrong() != 0) o->bad.fetch_add(1);
    }
  };
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int c = 0; c < 5; ++c)
    callers.emplace_back([&bad, c] {
      for (int rep = 0; rep < 4; ++rep) {
        Outer o;
        o.inner_budget = c % 2 == 0 ? available_threads() : 3;
        for (auto& r : o.outer_runs) r = 0;
        run_chunks(24, 2 + c, &Outer::ticket, &o, rep % 2 == 1);
        for (auto& r : o.outer_runs)
          if (r.load() != 1) ++bad;
        bad += o.bad.load();
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A stop from the calling thread's hook: tickets not yet started never start,
// the ones running finish, and the call returns the interrupt's error; on the
// inline path (budget 1) as well.  The hook is asked at the caller's first
// poll (the poll observer), after its first ticket.  A pool thread's ticket
// lasts until the caller's next poll, one of its wait for the tickets already
// started, made once no ticket can start any more; so each pool thread runs
// one ticket at most and the call runs at most `budget` tickets, however the
// threads are scheduled.
TEST(FanOutPolled, InterruptStopsTheTicketsNotStarted) {
  for (std::size_t budget : {std::size_t{1}, std::size_t{2}, available_threads()}) {
    constexpr std::size_t kTickets = 2000;
    struct Job {
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> closed{false};  // the caller has polled after the stop
      std::atomic<int> started[kTickets];
      std::atomic<int> finished[kTickets];
      static void run(void* c, std::size_t k) {
        auto* j = static_cast<Job*>(c);
        j->started[k].fetch_add(1);
        if (std::this_thread::get_id() != j->caller) j->closed.wait(false);
        j->finished[k].fetch_add(1);
      }
      // A work poll (the caller's first) has the hook asked; a poll after
      // the stop releases the pool threads' tickets.
      static bool on_poll(void* c, PollKind kind) {
        auto* j = static_cast<Job*>(c);
        if (kind == PollKind::Work) return true;
        j->closed.store(true);
        j->closed.notify_all();
        return false;
      }
    };
    auto job = std::make_unique<Job>();
    for (std::size_t k = 0; k < kTickets; ++k) job->started[k] = job->finished[k] = 0;
    const PollObserver observer{&Job::on_poll, job.get()};
    set_poll_observer(&observer);
    Status s = ok_status();
    {
      const ScopedInterruptHook hook(InterruptHook{[](void*) { return true; }, nullptr});
      s = run_chunks_polled(kTickets, budget, &Job::run, job.get());
    }
    set_poll_observer(nullptr);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_interrupted(s.error()));
    std::size_t ran = 0;
    for (std::size_t k = 0; k < kTickets; ++k) {
      ASSERT_LE(job->started[k].load(), 1);
      ASSERT_EQ(job->started[k].load(), job->finished[k].load()) << "ticket " << k << " still running";
      ran += job->started[k].load();
    }
    EXPECT_GT(ran, 0u);
    EXPECT_LE(ran, budget);
    // Nothing starts after the call has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::size_t later = 0;
    for (std::size_t k = 0; k < kTickets; ++k) later += job->started[k].load();
    EXPECT_EQ(later, ran);
  }
}

// ---- wavefront ------------------------------------------------------------------------

// Records, for every (step, chunk), that it ran once and that its ring
// neighbours and itself had finished the previous step when it started.
struct WaveLog {
  WaveLog(std::uint64_t steps, std::size_t chunks)
      : steps(steps), chunks(chunks), done(new std::atomic<int>[steps * chunks]) {
    for (std::size_t i = 0; i < steps * chunks; ++i) done[i] = 0;
  }
  std::uint64_t steps;
  std::size_t chunks;
  std::unique_ptr<std::atomic<int>[]> done;
  std::atomic<int> early{0};
  int max_delay_us = 100;

  std::atomic<int>& at(std::uint64_t p, std::size_t k) { return done[p * chunks + k]; }
  static void step(void* c, std::uint64_t p, std::size_t k) {
    auto* w = static_cast<WaveLog*>(c);
    if (p > 0) {
      const std::size_t l = (k + w->chunks - 1) % w->chunks, r = (k + 1) % w->chunks;
      if (w->at(p - 1, l).load() != 1 || w->at(p - 1, k).load() != 1 || w->at(p - 1, r).load() != 1) ++w->early;
    }
    random_delay(w->max_delay_us, 8);
    w->at(p, k).fetch_add(1);
  }
  std::size_t wrong() {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < steps * chunks; ++i) bad += done[i].load() != 1;
    return bad;
  }
};

struct WaveCase {
  std::uint64_t steps;
  std::size_t chunks;
  std::size_t max_threads;
};

class Wavefront : public ::testing::TestWithParam<WaveCase> {};

TEST_P(Wavefront, EveryChunkStepRunsOnceAfterItsNeighbours) {
  const WaveCase c = GetParam();
  WaveLog log(c.steps, c.chunks);
  ASSERT_TRUE(run_wavefront(c.steps, c.chunks, c.max_threads, &WaveLog::step, &log).ok());
  EXPECT_EQ(log.wrong(), 0u);
  EXPECT_EQ(log.early.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Wavefront,
                         ::testing::Values(WaveCase{1, 1, 8}, WaveCase{40, 2, 8}, WaveCase{25, 3, 3},
                                           WaveCase{30, 17, 8}, WaveCase{12, 64, 2}, WaveCase{9, 40, 1}),
                         [](const ::testing::TestParamInfo<WaveCase>& info) {
                           const WaveCase& c = info.param;
                           return std::to_string(c.steps) + "steps_" + std::to_string(c.chunks) + "chunks_" +
                                  std::to_string(c.max_threads) + "threads";
                         });

// Several evolutions at once, some with all threads: each keeps its order.
TEST(WavefrontConcurrency, SeveralCallersAtOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&bad, c] {
      WaveLog log(20, 24 + c);
      log.max_delay_us = 50;
      if (!run_wavefront(log.steps, log.chunks, c % 2 == 0 ? available_threads() : 2, &WaveLog::step, &log).ok() ||
          log.wrong() != 0 || log.early.load() != 0)
        ++bad;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Wavefront, InterruptStopsEveryParticipant) {
  for (std::size_t budget : {std::size_t{1}, available_threads()}) {
    WaveLog log(100000, 16);  // minutes of work when not stopped
    log.max_delay_us = 400;
    const ScopedInterruptHook hook(InterruptHook{[](void*) { return true; }, nullptr});
    const Status s = run_wavefront(log.steps, log.chunks, budget, &WaveLog::step, &log);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_interrupted(s.error()));
    std::size_t ran = 0;
    for (std::size_t i = 0; i < log.steps * log.chunks; ++i) ran += log.done[i].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t later = 0;
    for (std::size_t i = 0; i < log.steps * log.chunks; ++i) later += log.done[i].load();
    EXPECT_EQ(later, ran) << "a participant ran on after the call returned";
    EXPECT_EQ(log.early.load(), 0);
  }
}

TEST(Wavefront, ThrowingChunkStopsThePipelineAndPanics) {
  for (std::size_t budget : {std::size_t{1}, std::size_t{4}}) {
    struct Ctx {
      std::atomic<int> after{0};
      static void step(void* c, std::uint64_t p, std::size_t k) {
        if (p == 3 && k == 2) throw std::runtime_error("boom");
        if (p > 6) static_cast<Ctx*>(c)->after.fetch_add(1);
      }
    } ctx;
    try {
      (void)run_wavefront(1000, 8, budget, &Ctx::step, &ctx);
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "a scoped thread panicked");
    }
    // Chunk 2 never finished step 3, so a chunk d places away on the ring
    // never started a step beyond 3 + d (d <= 4).
    EXPECT_EQ(ctx.after.load(), 0);
  }
}

// ---- stage pipelines ------------------------------------------------------------------------

// Records, for every (stage, chunk), that it ran once and that every chunk of
// its dependency range had finished the previous stage when it started.
struct StageLog {
  StageLog(std::size_t stages, std::size_t chunks, std::size_t reach)
      : stages(stages), chunks(chunks), done(new std::atomic<int>[stages * chunks]), lo(chunks), hi(chunks) {
    for (std::size_t i = 0; i < stages * chunks; ++i) done[i] = 0;
    for (std::size_t k = 0; k < chunks; ++k) {
      lo[k] = k > reach ? k - reach : 0;
      hi[k] = std::min(chunks - 1, k + reach);
    }
  }
  std::size_t stages;
  std::size_t chunks;
  std::unique_ptr<std::atomic<int>[]> done;
  std::vector<std::size_t> lo, hi;
  std::atomic<int> early{0};

  std::atomic<int>& at(std::uint64_t s, std::size_t k) { return done[s * chunks + k]; }
  static void stage(void* c, std::uint64_t s, std::size_t k) {
    auto* w = static_cast<StageLog*>(c);
    if (s > 0)
      for (std::size_t j = w->lo[k]; j <= w->hi[k]; ++j)
        if (w->at(s - 1, j).load() != 1) ++w->early;
    random_delay(60, 6);
    w->at(s, k).fetch_add(1);
  }
  std::size_t wrong() {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < stages * chunks; ++i) bad += done[i].load() != 1;
    return bad;
  }
};

struct StageCase {
  std::size_t stages;
  std::size_t chunks;
  std::size_t reach;  // chunks on each side a chunk waits for (>= chunks: all)
  std::size_t max_threads;
};

class Stages : public ::testing::TestWithParam<StageCase> {};

// Also with more threads than the machine has processors free: every other
// processor is kept busy by a spinning thread of this test.
TEST_P(Stages, EveryChunkStageRunsOnceAfterItsRange) {
  const StageCase c = GetParam();
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (std::size_t t = 0; t < available_threads() / 2; ++t)
    busy.emplace_back([&stop] {
      volatile double x = 1.0;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001;
    });
  for (int rep = 0; rep < 20; ++rep) {
    StageLog log(c.stages, c.chunks, c.reach);
    run_stages(c.stages, c.chunks, log.lo, log.hi, c.max_threads, &StageLog::stage, &log);
    EXPECT_EQ(log.wrong(), 0u);
    EXPECT_EQ(log.early.load(), 0);
  }
  stop = true;
  for (auto& t : busy) t.join();
}

INSTANTIATE_TEST_SUITE_P(Table, Stages,
                         ::testing::Values(StageCase{1, 1, 0, 8}, StageCase{4, 32, 1, 8}, StageCase{6, 17, 2, 3},
                                           StageCase{4, 24, 100, 8}, StageCase{2, 40, 0, 2},
                                           StageCase{4, 9, 1, 1}, StageCase{4, 32, 1, 64}),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                           const StageCase& c = info.param;
                           return std::to_string(c.stages) + "stages_" + std::to_string(c.chunks) + "chunks_reach" +
                                  std::to_string(c.reach) + "_" + std::to_string(c.max_threads) + "threads";
                         });

TEST(Stages, ThrowingChunkPanicsAfterThePipelineStops) {
  for (std::size_t budget : {std::size_t{1}, std::size_t{4}}) {
    struct Ctx {
      static void stage(void*, std::uint64_t s, std::size_t k) {
        if (s == 1 && k == 2) throw std::runtime_error("boom");
      }
    } ctx;
    const std::vector<std::size_t> lo = {0, 0, 1, 2, 3, 4, 5, 6}, hi = {1, 2, 3, 4, 5, 6, 7, 7};
    try {
      run_stages(4, 8, lo, hi, budget, &Ctx::stage, &ctx);
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "a scoped thread panicked");
    }
  }
}

// ---- failures on the threads: allocation failures are the call's -----------------------------

// What the chunks of one failure case throw, on whichever thread runs them:
// chunk k throws what `what(k)` names; `on_pool_only` restricts the throws to
// pool threads (so the failure is one a pool thread met, not the caller).
enum class Throw { Nothing, BadAlloc, DerivedBadAlloc, Runtime };

struct FailureCase {
  const char* name;
  Throw even;  // what even chunks throw
  Throw odd;   // what odd chunks throw
  bool on_pool_only;
};

void throw_as(Throw t) {
  switch (t) {
    case Throw::Nothing:
      return;
    case Throw::BadAlloc:
      throw std::bad_alloc();
    case Throw::DerivedBadAlloc:
      throw std::bad_array_new_length();
    case Throw::Runtime:
      throw std::runtime_error("boom");
  }
}

struct Thrower {
  FailureCase c;
  std::atomic<int> ran{0};
  std::atomic<int> threw{0};
  void chunk(std::size_t k) {
    ran.fetch_add(1);
    // Slow enough that pool threads join the fan-out.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const Throw t = k % 2 == 0 ? c.even : c.odd;
    if (t == Throw::Nothing || (c.on_pool_only && !detail::on_pool_thread())) return;
    threw.fetch_add(1);
    throw_as(t);
  }
  static void ticket(void* self, std::size_t k) { static_cast<Thrower*>(self)->chunk(k); }
  static void wave(void* self, std::uint64_t, std::size_t k) { static_cast<Thrower*>(self)->chunk(k); }
};

// What a call whose chunks threw as in `c` raised: "none", "bad_alloc",
// "bad_array_new_length", "panic: <text>" or "other".
template <class Call>
std::string raised_by(Call&& call) {
  try {
    call();
    return "none";
  } catch (const Panic& p) {
    return std::string("panic: ") + p.what();
  } catch (const std::bad_array_new_length&) {
    return "bad_array_new_length";
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (...) {
    return "other";
  }
}

std::string expected_for(const FailureCase& c) {
  if (c.even == Throw::Runtime || c.odd == Throw::Runtime) return "panic: a scoped thread panicked";
  if (c.even == Throw::DerivedBadAlloc || c.odd == Throw::DerivedBadAlloc) return "bad_array_new_length";
  return "bad_alloc";
}

class ChunkFailure : public ::testing::TestWithParam<FailureCase> {};

// run_chunks, run_chunks_polled, run_wavefront and run_stages: an allocation
// failure in a chunk is rethrown on the calling thread as it was thrown, once
// every chunk has ended; anything else (also beside an allocation failure)
// is the panic.  The pool serves the next call.
TEST_P(ChunkFailure, AllocationFailuresAreRethrownOtherExceptionsPanic) {
  const FailureCase c = GetParam();
  if (c.on_pool_only && available_threads() < 2) GTEST_SKIP() << "one processor: no pool thread";
  const std::size_t chunks = 64;
  const std::string want = expected_for(c);
  {
    Thrower t{c};
    EXPECT_EQ(raised_by([&] { run_chunks(chunks, 4, &Thrower::ticket, &t); }), want) << "run_chunks";
    EXPECT_EQ(t.ran.load(), static_cast<int>(chunks)) << "every chunk ran to its end";
    EXPECT_GT(t.threw.load(), 0);
  }
  {
    Thrower t{c};
    EXPECT_EQ(raised_by([&] { (void)run_chunks_polled(chunks, 4, &Thrower::ticket, &t); }), want)
        << "run_chunks_polled";
    EXPECT_GT(t.threw.load(), 0);
  }
  if (!c.on_pool_only && (c.odd == c.even || c.odd == Throw::Nothing)) {
    // The pipelines stop at the first throw (so a case whose chunks throw
    // two kinds is left to the fan-outs); the caller runs chunks too, so the
    // throw comes whoever else joins.
    Thrower t{c};
    EXPECT_EQ(raised_by([&] { (void)run_wavefront(5, 8, 4, &Thrower::wave, &t); }), want) << "run_wavefront";
    const std::vector<std::size_t> lo = {0, 0, 1, 2, 3, 4, 5, 6}, hi = {1, 2, 3, 4, 5, 6, 7, 7};
    Thrower u{c};
    EXPECT_EQ(raised_by([&] { run_stages(3, 8, lo, hi, 4, &Thrower::wave, &u); }), want) << "run_stages";
  }
  Tally after(100);
  run_chunks(100, 4, &Tally::ticket, &after);
  EXPECT_EQ(after.wrong(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkFailure,
    ::testing::Values(FailureCase{"badAllocOnPoolThreads", Throw::BadAlloc, Throw::BadAlloc, true},
                      FailureCase{"derivedBadAllocKeepsItsType", Throw::DerivedBadAlloc, Throw::Nothing, false},
                      FailureCase{"badAllocEverywhere", Throw::BadAlloc, Throw::BadAlloc, false},
                      FailureCase{"runtimeErrorBesideBadAllocPanics", Throw::BadAlloc, Throw::Runtime, false},
                      FailureCase{"runtimeErrorOnPoolThreadsPanics", Throw::Runtime, Throw::Runtime, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A point rule that runs out of memory on some nodes: the step rethrows
// std::bad_alloc (not the panic) after every chunk has ended.
struct OutOfMemoryAt300 {
  Result<double> apply_at(const GridFn1D<double>&, std::size_t i, double) const {
    if (i == 300) throw std::bad_alloc();
    return 1.0;
  }
};

TEST(ParallelApply, AllocationFailureInAChunkIsRethrownAfterAllChunks) {
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, 1024, BoundaryPolicy<double>::reflect());
  const GridFn1D<double> src{g, std::vector<double>(1024, 0.5)};
  GridFn1D<double> dst{g, {}};
  EXPECT_THROW((void)parallel_apply_into_1d_planned(OutOfMemoryAt300{}, 0.0, src, dst, 4, 256), std::bad_alloc);
  for (std::size_t i = 512; i < 1024; ++i) ASSERT_EQ(dst.values[i], 1.0) << "chunk of node " << i << " ran";
}

// ---- pool threads that cannot be started ------------------------------------------------------

// In a fresh process (the death-test child; a process of its own, so that
// its pool has started no thread yet): `scenario` returns 0 when every check
// holds, else a code naming the first that failed, printed to stderr.
int check_code(int code, const char* what) {
  if (code != 0) std::fprintf(stderr, "failed: %s\n", what);
  return code;
}

// Starts refused: every fan-out runs on its caller alone, each ticket once,
// with the bits of the inline step; once starts are allowed the pool grows.
int refused_starts_scenario() {
  detail::refuse_thread_starts(true);
  Tally t(64);
  run_chunks(64, 8, &Tally::ticket, &t);
  if (t.wrong() != 0) return check_code(1, "every ticket ran once");
  if (t.threads.size() != 1 || t.threads.count(std::this_thread::get_id()) != 1)
    return check_code(2, "the caller ran every ticket");
  if (detail::pool_threads() != 0) return check_code(3, "no pool thread");
  const Grid1D<double> g = testing::make_grid(0.0, 1.0, 20000, BoundaryPolicy<double>::reflect());
  const GridFn1D<double> src{g, testing::random_values(20000, 3u)};
  GridFn1D<double> inline_out{g, {}}, refused{g, {}}, allowed{g, {}};
  const testing_kernels::NonlinearDiffusion k{};
  if (!parallel_apply_into_1d_planned(k, 3e-9, src, inline_out, 1, 64).ok()) return check_code(4, "inline step");
  if (!parallel_apply_into_1d_planned(k, 3e-9, src, refused, 8, 64).ok()) return check_code(5, "refused step");
  if (refused.values != inline_out.values) return check_code(6, "refused starts give the inline bits");
  detail::refuse_thread_starts(false);
  if (!parallel_apply_into_1d_planned(k, 3e-9, src, allowed, 8, 64).ok()) return check_code(7, "allowed step");
  if (allowed.values != inline_out.values) return check_code(8, "allowed starts give the inline bits");
  if (available_threads() > 1 && detail::pool_threads() == 0) return check_code(9, "the pool grew once allowed");
  return 0;
}

// An address-space limit that leaves room for the work but not for a thread's
// stack and its start margin: no thread is started (threads would take the
// memory the work needs), and the fan-out runs on the caller.
int tight_address_space_scenario() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return check_code(1, "read /proc/self/statm");
  unsigned long long pages = 0;
  const int got = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  if (got != 1) return check_code(2, "parse /proc/self/statm");
  const rlim_t limit = static_cast<rlim_t>(pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE))) + (24u << 20);
  const rlimit capped{limit, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &capped) != 0) return check_code(3, "setrlimit");
  Tally t(64);
  run_chunks(64, 8, &Tally::ticket, &t);
  if (t.wrong() != 0) return check_code(4, "every ticket ran once");
  if (detail::pool_threads() != 0) return check_code(5, "no thread started under the tight limit");
  return 0;
}

TEST(PoolThreadStarts, RefusedStartsLeaveTheFanOutToTheThreadsThereAre) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(refused_starts_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST(PoolThreadStarts, NoStartWithoutRoomUnderAnAddressSpaceLimit) {
  if (available_threads() < 2) GTEST_SKIP() << "one processor: no pool thread is ever started";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(tight_address_space_scenario()), ::testing::ExitedWithCode(0), "");
}

// ---- the same bits for every budget while the machine is loaded ---------------------------

// One busy thread per processor while the object lives.
class MachineLoad {
 public:
  MachineLoad() {
    for (std::size_t t = 0; t < available_threads(); ++t)
      threads_.emplace_back([this] {
        volatile double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001;
      });
  }
  ~MachineLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class BudgetGuard {
 public:
  explicit BudgetGuard(std::size_t b) : saved_(parallel1d_thread_override) { parallel1d_thread_override = b; }
  ~BudgetGuard() { parallel1d_thread_override = saved_; }

 private:
  std::optional<std::size_t> saved_;
};

TEST(PoolUnderLoad, StencilEvolutionsAndPointStepsGiveTheSameBitsForBudgetsOneTwoAndAll) {
  const MachineLoad load;
  for (const auto& policy : {BoundaryPolicy<double>::periodic(), BoundaryPolicy<double>::reflect()}) {
    const std::size_t n = 100003;
    const Grid1D<double> g = testing::make_grid(0.0, 1.0, n, policy);
    const GridFn1D<double> u0{g, testing::random_values(n, 7u)};
    const std::optional<FixedStencil> st = DiffusionChernoff::unit(g).constant_stencil(4e-11, u0);
    ASSERT_TRUE(st);
    std::vector<std::vector<double>> evolved, stepped;
    for (std::size_t budget : {std::size_t{1}, std::size_t{2}, available_threads()}) {
      const BudgetGuard guard(budget);
      GridFn1D<double> a = u0, b{g, {}};
      ScratchPool<double> pool;
      ASSERT_TRUE(fixed_stencil_steps(*st, 41, a, b, pool).ok());
      evolved.push_back(b.values);
      GridFn1D<double> out{g, {}};
      ASSERT_TRUE(parallel_apply_into_1d(testing_kernels::NonlinearDiffusion{}, 3e-9, u0, out).ok());
      stepped.push_back(out.values);
    }
    for (std::size_t i = 1; i < evolved.size(); ++i) {
      EXPECT_EQ(std::memcmp(evolved[i].data(), evolved[0].data(), n * sizeof(double)), 0) << "budget index " << i;
      EXPECT_EQ(std::memcmp(stepped[i].data(), stepped[0].data(), n * sizeof(double)), 0) << "budget index " << i;
    }
  }
}

}  // namespace
}  // namespace quorvane
