// The store of presampled Laplacians: pattern comparison of every sample,
// the byte bound, slot order and times, and the views read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../csr_fixtures.hpp"
#include "graph/graph.hpp"
#include "foundation/interrupt.hpp"
#include "graph/laplacian.hpp"
#include "magnus/presampled.hpp"

namespace quorvane {
namespace {

using testing::dense_csr;

constexpr const char* kPattern = "from_presampled: lap_at_t(t) sparsity pattern differs from lap_at_t(0.0)";
constexpr const char* kTooLarge = "from_presampled: the samples would need more than 4294967296 bytes";

// A 3x3 tridiagonal template and variations of it.
Laplacian<double> tridiagonal(double w) {
  return dense_csr({{w, -w, 0}, {-w, 2 * w, -w}, {0, -w, w}});
}

struct PatternCase {
  std::string name;
  Laplacian<double> sample;
};

class PresampledPattern : public ::testing::TestWithParam<PatternCase> {};

// Every difference of pattern is refused, also when the entry count agrees
// (a sample read on the template's pattern would be another operator), by
// the one-pass comparison and by the polled one alike.
TEST_P(PresampledPattern, OtherPatternRefused) {
  for (const bool polled : {false, true}) {
    SCOPED_TRACE(polled ? "polled" : "one pass");
    WorkPoll poll;
    PresampledLaplacians store = PresampledLaplacians::create(tridiagonal(1.0), 2).value();
    ASSERT_TRUE(store.append(tridiagonal(2.0)).ok());
    const Status s = polled ? store.append(GetParam().sample, poll) : store.append(GetParam().sample);
    ASSERT_FALSE(s.ok());
    EXPECT_STREQ(s.error().text, kPattern);
    EXPECT_EQ(s.error().a, static_cast<double>(GetParam().sample.col_idx.size()));
    EXPECT_EQ(store.filled(), 1u);
  }
}

Laplacian<double> same_count_other_columns() {
  // 7 entries like the template, the corner (0, 2) in place of (0, 1) and (1, 0).
  return dense_csr({{1, 0, -1}, {0, 2, -1}, {-1, -1, 2}});
}

Laplacian<double> same_count_other_rows() {
  // 7 entries, but row 0 holds three and row 2 one.
  std::vector<std::uint64_t> rp = {0, 3, 6, 7};
  std::vector<std::uint32_t> ci = {0, 1, 2, 0, 1, 2, 2};
  return from_csr_parts(3, rp, ci, std::vector<double>(7, 1.0), LaplacianKind::GeneralSymmetric).value();
}

Laplacian<double> reordered_row() {
  Laplacian<double> l = tridiagonal(1.0);
  std::swap(l.col_idx[0], l.col_idx[1]);
  std::swap(l.vals[0], l.vals[1]);
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PresampledPattern,
    ::testing::Values(PatternCase{"SameCountOtherColumns", same_count_other_columns()},
                      PatternCase{"SameCountOtherRowPointers", same_count_other_rows()},
                      PatternCase{"EntriesReorderedInRow", reordered_row()},
                      PatternCase{"FewerEntries", dense_csr({{1, -1, 0}, {-1, 1, 0}, {0, 0, 0}})},
                      PatternCase{"OtherNodeCount", laplacian_from_graph(Graph<double>::path(4).value(), false)}),
    [](const auto& info) { return info.param.name; });

// Slot (j, a) is the (2j + a)-th sample appended; its view multiplies like
// the sample itself, bit for bit.
TEST(PresampledLaplacians, ViewsReadTheirSlots) {
  const std::uint64_t n_steps = 3;
  PresampledLaplacians store = PresampledLaplacians::create(tridiagonal(1.0), n_steps).value();
  std::vector<Laplacian<double>> samples;
  for (int k = 0; k < 6; ++k) samples.push_back(tridiagonal(0.5 + 0.37 * k));
  for (const auto& s : samples) ASSERT_TRUE(store.append(s).ok());
  const std::vector<double> x = {0.3, -1.1, 2.5};
  for (std::uint64_t j = 0; j < n_steps; ++j)
    for (int a = 0; a < 2; ++a) {
      std::vector<double> want(3), got(3);
      samples[2 * j + a].matvec(x, want);
      store.view(j, a).matvec(x, got);
      EXPECT_EQ(got, want) << "slot " << j << "," << a;
    }
}

// Stops the calling thread's work at its k-th poll, for its lifetime: the
// poll observer has the hook asked at every poll, and the hook asks to stop
// from the k-th on.
class StopAtPoll {
 public:
  explicit StopAtPoll(int k) : k_(k), hook_(InterruptHook{&asked, this}) { set_poll_observer(&observer_); }
  ~StopAtPoll() { set_poll_observer(nullptr); }
  StopAtPoll(const StopAtPoll&) = delete;
  StopAtPoll& operator=(const StopAtPoll&) = delete;

 private:
  static bool asked(void* context) {
    auto* self = static_cast<StopAtPoll*>(context);
    return ++self->asked_ >= self->k_;
  }

  int k_;
  int asked_ = 0;
  const PollObserver observer_{[](void*, PollKind) { return true; }, nullptr};
  ScopedInterruptHook hook_;
};

// A sample far larger than the work between two polls: an append stopped
// while it copies the values (after the comparisons' polls) leaves the store
// as it was, so the next append fills the same slot and its view reads that
// sample's values, not the stopped one's.
TEST(PresampledLaplacians, InterruptedAppendLeavesTheStoreAsItWas) {
  const Laplacian<double> pattern = laplacian_from_graph(Graph<double>::path(200000).value(), false);
  PresampledLaplacians store = PresampledLaplacians::create(pattern, 1).value();
  Laplacian<double> stopped = pattern;
  for (double& v : stopped.vals) v *= 3.0;
  // Polls of the comparisons (row pointers, then columns) and of the copy.
  const int compared = static_cast<int>((pattern.row_ptr.size() + pattern.col_idx.size()) / kWorkUnitsPerPoll);
  const int copied = static_cast<int>(pattern.vals.size() / kWorkUnitsPerPoll);
  ASSERT_GT(copied, 4);
  {
    const StopAtPoll stop(compared + copied / 2);
    WorkPoll poll;
    const Status s = store.append(stopped, poll);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(is_interrupted(s.error()));
  }
  EXPECT_EQ(store.filled(), 0u);
  WorkPoll poll;
  ASSERT_TRUE(store.append(pattern, poll).ok());
  const std::vector<double> x(pattern.n_nodes, 1.5);
  std::vector<double> want(x.size()), got(x.size());
  pattern.matvec(x, want);
  store.view(0, 0).matvec(x, got);
  EXPECT_EQ(got, want);
}

// Slot times run backwards: j = 0 is the last step, a = 0 its first node.
TEST(PresampledLaplacians, SampleTimesInSweepOrder) {
  const double h = 0.25, c1 = 0.21132486540518713, c2 = 0.7886751345948129;
  EXPECT_EQ(PresampledLaplacians::sample_time(4, 0, 0, h), (3.0 * h) + (c1 * h));
  EXPECT_EQ(PresampledLaplacians::sample_time(4, 0, 1, h), (3.0 * h) + (c2 * h));
  EXPECT_EQ(PresampledLaplacians::sample_time(4, 3, 0, h), c1 * h);
  EXPECT_EQ(PresampledLaplacians::sample_time(4, 3, 1, 0.0), 0.0);
}

struct SizeCase {
  std::string name;
  std::uint64_t count, rows, row_len;
  bool ok;
};

class PresampledSize : public ::testing::TestWithParam<SizeCase> {};

// 2^29 doubles (2^32 bytes) is the largest store; more, or a product that
// wraps around, is refused.
TEST_P(PresampledSize, BoundedAt4GiB) {
  const SizeCase& c = GetParam();
  const Status s = check_presampled_size(c.count, c.rows, c.row_len);
  EXPECT_EQ(s.ok(), c.ok);
  if (!c.ok) {
    EXPECT_STREQ(s.error().text, kTooLarge);
    EXPECT_EQ(s.error().a, static_cast<double>(c.count));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PresampledSize,
                         ::testing::Values(SizeCase{"AtBound", std::uint64_t{1} << 26, 2, 4, true},
                                           SizeCase{"OneDoubleOver", (std::uint64_t{1} << 28) + 1, 2, 1, false},
                                           SizeCase{"ProductWraps", std::uint64_t{1} << 62, 2, 4, false},
                                           SizeCase{"NoEntries", 4000000000u, 2, 0, true}),
                         [](const auto& info) { return info.param.name; });

// The refusal comes before any allocation: a store of 4e9 steps over seven
// entries is refused at once.
TEST(PresampledLaplacians, CreateRefusesOversizedStore) {
  const Result<PresampledLaplacians> r = PresampledLaplacians::create(tridiagonal(1.0), 4000000000u);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().text, kTooLarge);
}

}  // namespace
}  // namespace quorvane
