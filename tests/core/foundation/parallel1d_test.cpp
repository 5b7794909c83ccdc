/*
 * Tests the one-dimensional parallel step. It checks how the size threshold and thread count are
 * read from the environment and the machine, and how a node count is split into worker chunks and
 * smaller tickets. It also checks how parallel_apply_into_1d resizes the destination and writes
 * each node from a point rule's apply_at. Most step tests call the _planned entry with a fixed
 * thread budget and threshold, then compare byte for byte with inline_reference, the one-thread
 * result. Other tests fix which error is returned and which nodes are written when a node fails or
 * throws, and cover nested and concurrent use of the shared pool and the hook that swaps the
 * source before sampling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "foundation/parallel1d.hpp"
#include "test_kernels.hpp"

namespace quorvane {
namespace {

using testing_kernels::NonlinearDiffusion;
using testing_kernels::wavy;

// ---- threshold parsing -----------------------------------------------------------

struct ThresholdCase {
  // value is the environment text handed to the parser, with nullptr standing for an unset
  // variable; expected is what must come back.
  const char* name;
  const char* value;  // nullptr = unset
  std::uint64_t expected;
};

class ParseThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ParseThreshold, Table) { EXPECT_EQ(parse_parallel_threshold(GetParam().value), GetParam().expected); }

// Unset or malformed text gives the default 2048. A valid decimal, optionally with a plus sign and
// leading zeros, is clamped into [64, 1000000], so 0 and 63 become 64, while 1000001 and
// UINT64_MAX become 1000000. One past UINT64_MAX overflows and counts as malformed, giving 2048
// rather than the upper clamp. Blanks, a minus sign, exponents, separators, hex and non-ASCII
// bytes are refused the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseThreshold,
    ::testing::Values(ThresholdCase{"Unset", nullptr, 2048}, ThresholdCase{"Zero", "0", 64},
                      ThresholdCase{"BelowFloor", "63", 64}, ThresholdCase{"Floor", "64", 64},
                      ThresholdCase{"AboveFloor", "65", 65}, ThresholdCase{"Million", "1000000", 1000000},
                      ThresholdCase{"MillionAndOne", "1000001", 1000000},
                      ThresholdCase{"LeadingPlus", "+4096", 4096}, ThresholdCase{"LeadingZeros", "004096", 4096},
                      ThresholdCase{"LeadingMinus", "-4096", 2048}, ThresholdCase{"BlankBefore", " 4096", 2048},
                      ThresholdCase{"BlankAfter", "4096 ", 2048}, ThresholdCase{"Empty", "", 2048},
                      ThresholdCase{"PlusAlone", "+", 2048}, ThresholdCase{"MinusAlone", "-", 2048},
                      ThresholdCase{"TwoPlus", "++4096", 2048}, ThresholdCase{"Exponent", "4e3", 2048},
                      ThresholdCase{"Underscore", "4_096", 2048}, ThresholdCase{"Hex", "0x100", 2048},
                      ThresholdCase{"U64Max", "18446744073709551615", 1000000},
                      ThresholdCase{"U64MaxPlusOne", "18446744073709551616", 2048},
                      ThresholdCase{"NonUtf8", "40\xff" "96", 2048}, ThresholdCase{"FullWidthDigit", "\xef\xbc\x94", 2048}),
    [](const auto& info) { return std::string(info.param.name); });

// The threshold is read once and cached: after the variable is set to a different value (777, or
// 778 if the first read happened to give 777), the same value still comes back. The original
// setting is restored so that later tests see an unchanged environment.
TEST(ParallelThreshold, ReadOnceThenFixed) {
  const std::uint64_t first = parallel_threshold();
  EXPECT_GE(first, 64u);
  EXPECT_LE(first, 1000000u);
  const char* old = std::getenv("KESTRIN_PARALLEL_THRESHOLD");
  const std::string saved = old ? old : "";
  ::setenv("KESTRIN_PARALLEL_THRESHOLD", first == 777 ? "778" : "777", 1);
  EXPECT_EQ(parallel_threshold(), first);
  if (old)
    ::setenv("KESTRIN_PARALLEL_THRESHOLD", saved.c_str(), 1);
  else
    ::unsetenv("KESTRIN_PARALLEL_THRESHOLD");
}

// The count is at least one, stays the same across calls, and does not exceed hardware_concurrency
// when that is known; when hardware_concurrency reports 0, the bound falls back to the count
// itself.
TEST(AvailableThreads, CachedAndAtLeastOne) {
  const std::size_t t = available_threads();
  EXPECT_GE(t, 1u);
  EXPECT_EQ(available_threads(), t);
  EXPECT_LE(t, static_cast<std::size_t>(std::thread::hardware_concurrency() > 0 ? std::thread::hardware_concurrency() : t));
}

// Quota over period is rounded up: 150000/100000 = 1.5 gives 2, and 1000/100000 gives 1. A
// negative quota or a zero period means there is no quota. For cpu.max text, max means unlimited,
// 250000 100000 rounds up to 3, and unparsable text gives nullopt.
TEST(AvailableThreads, CgroupQuotaArithmetic) {
  EXPECT_EQ(cpus_from_quota(-1, 100000), std::nullopt);
  EXPECT_EQ(cpus_from_quota(150000, 100000), 2u);
  EXPECT_EQ(cpus_from_quota(400000, 100000), 4u);
  EXPECT_EQ(cpus_from_quota(1000, 100000), 1u);
  EXPECT_EQ(cpus_from_quota(100000, 0), std::nullopt);
  EXPECT_EQ(cpus_from_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpus_from_cpu_max("250000 100000\n"), 3u);
  EXPECT_EQ(cpus_from_cpu_max("garbage"), std::nullopt);
}

// The override is per thread: a new thread starts without one, and setting it there to 3 sets that
// thread's budget. The main thread's budget is its own override if it has one, and
// available_threads otherwise.
TEST(ThreadBudget, OverrideReplacesTheProcessorCount) {
  std::thread([] {
    EXPECT_FALSE(parallel1d_thread_override.has_value());  // absent in every new thread
    parallel1d_thread_override = 3;
    EXPECT_EQ(thread_budget(), 3u);
  }).join();
  EXPECT_EQ(thread_budget(), parallel1d_thread_override ? *parallel1d_thread_override : available_threads());
}

// ---- worker count and chunking ---------------------------------------------------

struct PlanCase {
  const char* name;
  std::size_t n, budget;
  std::uint64_t threshold;
  // When workers is at most 1 the step runs inline, and chunk and chunks are then not checked.
  std::size_t workers, chunk, chunks;  // workers <= 1: inline
};

class PlanChunks : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanChunks, Table) {
  const auto& c = GetParam();
  const ChunkPlan p = plan_chunks(c.n, c.budget, c.threshold);
  EXPECT_EQ(p.workers, c.workers);
  if (c.workers > 1) {
    EXPECT_FALSE(p.inline_run());
    EXPECT_EQ(p.chunk, c.chunk);
    EXPECT_EQ(p.chunks, c.chunks);
    // every node covered exactly once, every chunk but the last has `chunk` nodes
    EXPECT_GE(p.chunk * p.chunks, c.n);
    EXPECT_LT(p.chunk * (p.chunks - 1), c.n);
  } else {
    EXPECT_TRUE(p.inline_run());
  }
}

// 4095 nodes are fewer than two thresholds of 2048 and run inline, while 4096 give 2 workers of
// 2048 each. 10000 give 4 of 2500. 6401 nodes with threshold 64 and budget 100 give 100 workers
// with chunks of 65, so 99 chunks suffice (98*65 = 6370 < 6401 <= 6435). The cases fit workers =
// min(budget, n / threshold), rounded down, so a million nodes get 8, and a zero budget or no
// nodes get 0.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanChunks,
    ::testing::Values(PlanCase{"JustBelowTwoP", 4095, 8, 2048, 1, 0, 0},
                      PlanCase{"TwoP", 4096, 8, 2048, 2, 2048, 2},
                      PlanCase{"TenThousand", 10000, 8, 2048, 4, 2500, 4},
                      PlanCase{"FewerChunksThanWorkers", 6401, 100, 64, 100, 65, 99},
                      PlanCase{"BudgetCaps", 1000000, 8, 2048, 8, 125000, 8},
                      PlanCase{"BudgetOne", 1000000, 1, 64, 1, 0, 0},
                      PlanCase{"BudgetZero", 1000000, 0, 64, 0, 0, 0},
                      PlanCase{"Empty", 0, 8, 64, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the step ------------------------------------------------------------------------

std::vector<double> inline_reference(const NonlinearDiffusion& k, const GridFn1D<double>& src, double tau) {
  // A budget of 1 forces the inline path, whose result is the reference that the chunked runs must
  // match byte for byte; with one thread the threshold of 64 plays no part.
  GridFn1D<double> dst{src.grid, {}};
  EXPECT_TRUE(parallel_apply_into_1d_planned(k, tau, src, dst, 1, 64).ok());
  return dst.values;
}

// A tau that is NaN, infinite or negative, even the smallest negative subnormal, is refused before
// anything is written: the destination keeps its three 5.0 values and is not resized to 16. The
// error carries that tau, compared by bytes so that NaN matches. Both signs of zero are accepted.
TEST(ParallelApply, TauChecksComeFirst) {
  const NonlinearDiffusion k;
  const auto src = wavy(16);
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), -1.0, -std::numeric_limits<double>::denorm_min()};
  for (double tau : bad) {
    GridFn1D<double> dst{src.grid, std::vector<double>(3, 5.0)};
    const Status s = parallel_apply_into_1d(k, tau, src, dst);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(std::string(s.error().text), "tau must be finite and >= 0");
    EXPECT_EQ(std::memcmp(&s.error().a, &tau, sizeof tau), 0);  // the offending tau itself
    EXPECT_EQ(dst.values, std::vector<double>(3, 5.0));
  }
  for (double tau : {0.0, -0.0}) {
    GridFn1D<double> dst{src.grid, {}};
    ASSERT_TRUE(parallel_apply_into_1d(k, tau, src, dst).ok());
    EXPECT_EQ(dst.values, src.values);  // tau = 0 is the identity for this rule
  }
}

TEST(ParallelApply, DestinationResizeRules) {
  // Counts calls through a mutable atomic, since apply_at is const and may run on several threads
  // at once.
  struct Counting {
    mutable std::atomic<int> calls{0};
    Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double) const {
      ++calls;
      return f.values[i] * 2;
    }
  } k;
  GridFn1D<double> empty_src{testing_kernels::unit_grid(4), {}};
  GridFn1D<double> dst{empty_src.grid, {1, 2, 3}};
  // An empty source empties the destination without calling the rule even once.
  ASSERT_TRUE(parallel_apply_into_1d(k, 0.1, empty_src, dst).ok());
  EXPECT_TRUE(dst.values.empty());
  EXPECT_EQ(k.calls.load(), 0);

  // A destination that is longer or shorter than the source is resized to the source's 6 nodes,
  // and every node is rewritten.
  const auto src = wavy(6);
  GridFn1D<double> longer{src.grid, std::vector<double>(10, 9.0)};
  ASSERT_TRUE(parallel_apply_into_1d(k, 0.1, src, longer).ok());
  ASSERT_EQ(longer.values.size(), 6u);
  GridFn1D<double> shorter{src.grid, {7.0}};
  ASSERT_TRUE(parallel_apply_into_1d(k, 0.1, src, shorter).ok());
  ASSERT_EQ(shorter.values.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(longer.values[i], 2 * src.values[i]);
    EXPECT_EQ(shorter.values[i], 2 * src.values[i]);
  }
}

// Only 12 nodes against a threshold of 2048 keep the run inline despite the budget of 8. Nodes 7
// and 3 fail; the walk goes in index order, reports 3 and stops there. Nodes 0 to 2 hold good
// values, 3 to 7 keep their old -5.0, and the 4 entries added by resizing to 12 are 0.0.
TEST(ParallelApply, InlineReturnsLowestIndexFailureAndStopsThere) {
  NonlinearDiffusion k;
  k.failing = {7, 3};
  const auto src = wavy(12);
  const auto ok_values = inline_reference(NonlinearDiffusion{}, src, 1e-4);
  GridFn1D<double> dst{src.grid, std::vector<double>(8, -5.0)};
  const Status s = parallel_apply_into_1d_planned(k, 1e-4, src, dst, 8, 2048);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().a, 3.0);
  ASSERT_EQ(dst.values.size(), 12u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(dst.values[i], ok_values[i]);
  for (std::size_t i = 3; i < 8; ++i) EXPECT_EQ(dst.values[i], -5.0);
  for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(dst.values[i], 0.0);
}

TEST(ParallelApply, ChunkedFailureLetsOtherChunksFinish) {
  NonlinearDiffusion k;
  // 8 workers of 256 nodes run 32 tickets of 64 nodes; node 1000 is inside
  // ticket 15 (nodes 960 .. 1023).
  k.failing = {1000};
  const auto src = wavy(2048);
  const auto ok_values = inline_reference(NonlinearDiffusion{}, src, 1e-6);
  GridFn1D<double> dst{src.grid, {}};
  // These tickets are the units that workers take, smaller than a worker's 256-node chunk, which
  // is why one failing node costs only its own ticket.
  const TicketPlan tickets = plan_tickets(2048, 8);
  EXPECT_EQ(tickets.size, 64u);
  EXPECT_EQ(tickets.count, 32u);
  const Status s = parallel_apply_into_1d_planned(k, 1e-6, src, dst, 8, 256);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().a, 1000.0);
  // Every other ticket is written in full, the failing one up to its failure.
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(dst.values[i], ok_values[i]) << i;
  // The rest of the failing ticket stays at 0.0 from the resize: its walk stopped at node 1000.
  for (std::size_t i = 1000; i < 1024; ++i) ASSERT_EQ(dst.values[i], 0.0) << i;
  for (std::size_t i = 1024; i < 2048; ++i) ASSERT_EQ(dst.values[i], ok_values[i]) << i;
}

// Node 10 fails and node 200 fails; on the chunked path node 10's failure
// waits until a node of the ticket after node 200's has started (node 224,
// tickets of 32 nodes), so node 200's failure is stored first: the thread
// that stored it went on to that ticket, while node 10's thread waited.  The
// chunked path reports the failure stored first in time, the inline path the
// lowest index.
struct OrderedFailures {
  std::atomic<bool>* next_ticket_started = nullptr;  // null: node 10 fails at once
  Result<double> apply_at(const GridFn1D<double>&, std::size_t i, double) const {
    if (i == 10) {
      // Blocks while the flag still holds false, returning once node 224 has stored true and
      // called notify_all.
      if (next_ticket_started != nullptr) next_ticket_started->wait(false);
      return Err(CoreError::domain_violation("late", 10.0));
    }
    if (i == 200) return Err(CoreError::domain_violation("early", 200.0));
    if (i == 224 && next_ticket_started != nullptr) {
      next_ticket_started->store(true);
      next_ticket_started->notify_all();
    }
    return 1.0;
  }
};

// Two workers over 256 nodes put node 10 and node 200 in different halves. If one thread ran both,
// node 10's ticket would wait forever, hence the skip. The serial run, with no flag, reports node
// 10 because it walks in index order.
TEST(ParallelApply, ChunkedPathReturnsFirstErrorInTime) {
  // Node 10's ticket waits for another thread to reach node 224.
  if (available_threads() < 2) GTEST_SKIP() << "one processor: the tickets run on one thread";
  const auto src = wavy(256);
  // Tickets of 32 nodes put node 200 in the ticket of nodes 192 to 223, so node 224 opens the
  // ticket after it.
  const TicketPlan tickets = plan_tickets(256, 2);
  ASSERT_EQ(tickets.size, 32u);
  GridFn1D<double> dst{src.grid, {}};
  std::atomic<bool> next_ticket_started{false};
  const Status par = parallel_apply_into_1d_planned(OrderedFailures{&next_ticket_started}, 0.0, src, dst, 2, 128);
  ASSERT_FALSE(par.ok());
  EXPECT_EQ(std::string(par.error().text), "early");
  const Status ser = parallel_apply_into_1d_planned(OrderedFailures{}, 0.0, src, dst, 1, 128);
  ASSERT_FALSE(ser.ok());
  EXPECT_EQ(std::string(ser.error().text), "late");
}

// For each boundary policy, every mix of threshold and thread budget must give exactly the bytes
// of the inline run; 20011 nodes split into uneven chunks, so the last one is short. The override
// is reset after each policy so that later tests run without it.
TEST(ParallelApply, BitIdenticalAcrossThresholdsBudgetsAndBoundaries) {
  for (auto b : {BoundaryPolicy<double>::reflect(), BoundaryPolicy<double>::periodic(),
                 BoundaryPolicy<double>::linear()}) {
    const auto src = wavy(20011, b);  // prime: uneven chunks
    const NonlinearDiffusion k;
    const auto ref = inline_reference(k, src, 3e-9);
    for (std::uint64_t p : {64u, 100u, 2048u, 1000000u})
      for (std::size_t t : {2u, 3u, 8u, 64u}) {
        GridFn1D<double> dst{src.grid, {}};
        ASSERT_TRUE(parallel_apply_into_1d_planned(k, 3e-9, src, dst, t, p).ok());
        ASSERT_EQ(std::memcmp(dst.values.data(), ref.data(), ref.size() * sizeof(double)), 0)
            << "P=" << p << " T=" << t;
      }
    // through the public entry with the thread override
    for (std::size_t t : {1u, 5u, 16u}) {
      parallel1d_thread_override = t;
      GridFn1D<double> dst{src.grid, {}};
      ASSERT_TRUE(parallel_apply_into_1d(k, 3e-9, src, dst).ok());
      EXPECT_EQ(dst.values, ref);
    }
    parallel1d_thread_override.reset();
  }
}

// Throws a plain exception rather than returning an error, at node 300, which lies in the second
// of four 256-node chunks.
struct Throwing {
  Result<double> apply_at(const GridFn1D<double>&, std::size_t i, double) const {
    if (i == 300) throw std::runtime_error("boom");
    return 1.0;
  }
};

// The exception becomes a Panic with a fixed message, raised only after the other chunks have
// finished: chunks 0, 2 and 3 hold 1.0 throughout. The throwing chunk, nodes 256 to 511, is left
// unchecked. A later run on the same pool must still succeed.
TEST(ParallelApply, WorkerExceptionBecomesFixedPanicAfterAllChunks) {
  const auto src = wavy(1024);
  GridFn1D<double> dst{src.grid, {}};
  try {
    (void)parallel_apply_into_1d_planned(Throwing{}, 0.0, src, dst, 4, 256);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "a scoped thread panicked");
  }
  // the other chunks ran to their ends
  for (std::size_t i = 0; i < 1024; ++i)
    if (i < 256 || i >= 512) {
      ASSERT_EQ(dst.values[i], 1.0) << i;
    }
  // and the pool still works afterwards
  GridFn1D<double> again{src.grid, {}};
  EXPECT_TRUE(parallel_apply_into_1d_planned(NonlinearDiffusion{}, 0.0, src, again, 4, 256).ok());
}

// A point rule that itself runs a chunked step: from a pool thread the nested
// step must run inline rather than wait on the pool.
struct Nested {
  // The grid that the nested step runs over; each outer node returns one value of that inner
  // result, with its index wrapped by the inner size.
  const GridFn1D<double>* inner;
  Result<double> apply_at(const GridFn1D<double>&, std::size_t i, double) const {
    GridFn1D<double> out{inner->grid, {}};
    QV_TRY(parallel_apply_into_1d_planned(NonlinearDiffusion{}, 1e-7, *inner, out, 8, 64));
    return out.values[i % out.values.size()];
  }
};

// 64 outer nodes with threshold 8, and 512 inner nodes with threshold 64, each call for 8 workers,
// so the nested step is started from inside a chunked run. Node i must match the inner inline
// reference.
TEST(ParallelApply, NestedUseDoesNotDeadlock) {
  const auto inner = wavy(512);
  const auto src = wavy(64);
  GridFn1D<double> dst{src.grid, {}};
  ASSERT_TRUE(parallel_apply_into_1d_planned(Nested{&inner}, 0.0, src, dst, 8, 8).ok());
  const auto ref = inline_reference(NonlinearDiffusion{}, inner, 1e-7);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(dst.values[i], ref[i]);
}

// Six threads each run the step 20 times on 50000 nodes at once. Any failure, or any result that
// differs from the inline reference, is counted atomically as a mismatch.
TEST(ParallelApply, ConcurrentCallersShareThePool) {
  const auto src = wavy(50000);
  const NonlinearDiffusion k;
  const auto ref = inline_reference(k, src, 1e-10);
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0};
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&] {
      for (int rep = 0; rep < 20; ++rep) {
        GridFn1D<double> dst{src.grid, {}};
        if (!parallel_apply_into_1d_planned(k, 1e-10, src, dst, 8, 1000).ok() || dst.values != ref) ++mismatches;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- the sampling-substitute hook ---------------------------------------------------

struct Substituting {
  bool substitute = true;
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double) const { return f.values[i]; }
  // Returns tmp, with octonic interpolation and every value tripled, or src itself when substitute
  // is false. apply_at then reads from whichever grid is returned, so the output is the source
  // times 3.
  const GridFn1D<double>* sampling_substitute(const GridFn1D<double>& src, GridFn1D<double>& tmp) const {
    if (!substitute) return &src;
    tmp.grid = src.grid;
    tmp.grid.interp = InterpKind::octonic();
    tmp.values = src.values;
    for (double& v : tmp.values) v *= 3;
    return &tmp;
  }
};

struct FailingSubstitute {
  Result<double> apply_at(const GridFn1D<double>&, std::size_t, double) const { return 0.0; }
  // The hook may also return a Result; the test below shows an error from it becomes the step's
  // error.
  Result<const GridFn1D<double>*> sampling_substitute(const GridFn1D<double>&, GridFn1D<double>&) const {
    return Err(CoreError::unsupported("substitute refused"));
  }
};

// One thread and four threads over 5000 nodes cover both the inline and the chunked path. The
// source afterwards keeps its values and its SepticHermite interpolation, because the hook only
// ever writes into tmp.
TEST(ParallelApply, SamplingSubstituteHook) {
  const auto src = wavy(5000);
  const auto before = src.values;
  for (std::size_t t : {1u, 4u}) {
    GridFn1D<double> dst{src.grid, {}};
    ASSERT_TRUE(parallel_apply_into_1d_planned(Substituting{}, 0.0, src, dst, t, 64).ok());
    for (std::size_t i = 0; i < src.values.size(); ++i) ASSERT_EQ(dst.values[i], 3 * src.values[i]);
    GridFn1D<double> same{src.grid, {}};
    ASSERT_TRUE(parallel_apply_into_1d_planned(Substituting{false}, 0.0, src, same, t, 64).ok());
    EXPECT_EQ(same.values, src.values);
  }
  EXPECT_EQ(src.values, before);
  EXPECT_EQ(src.grid.interp.tag, InterpTag::SepticHermite);

  GridFn1D<double> dst{src.grid, {}};
  const Status s = parallel_apply_into_1d(FailingSubstitute{}, 0.0, src, dst);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(std::string(s.error().text), "substitute refused");
}

}  // namespace
// With caller_first the calling thread runs chunk 0 itself, also when pool
// threads are idle and could take it first; every chunk still runs once.
TEST(RunChunks, CallerFirstRunsChunkZeroOnTheCallingThread) {
  // ids records the thread that ran each chunk, and runs counts the calls; each of the 16 slots is
  // written by its own call.
  struct Ctx {
    std::thread::id ids[16];
    std::atomic<int> runs{0};
  };
  // Repeated 50 times because an idle pool thread could race to take chunk 0, and the rule must
  // hold in every round.
  for (int round = 0; round < 50; ++round) {
    Ctx ctx;
    // The callback is a capture-less lambda that receives the context as a void* and casts it back
    // to Ctx; the final true selects caller_first.
    detail::run_chunks(
        16, 8,
        [](void* c, std::size_t k) {
          auto* x = static_cast<Ctx*>(c);
          x->ids[k] = std::this_thread::get_id();
          x->runs.fetch_add(1);
        },
        &ctx, true);
    EXPECT_EQ(ctx.runs.load(), 16);
    EXPECT_EQ(ctx.ids[0], std::this_thread::get_id());
  }
}

}  // namespace quorvane
