/*
 * Tests ScratchPool, a free list of vectors whose take(n) reuses the first free buffer with
 * capacity for n values, keeps that buffer's leading contents and zero-fills any new tail, and
 * removes it from the list by moving the last free buffer into its slot. give returns a buffer to
 * the list, and limit_free releases the largest free buffers while their total capacity exceeds
 * the limit. peak_len records the largest length taken and never decreases. PooledVector takes
 * from a pool and gives its buffer back, emptied, when its scope ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/scratch_pool.hpp"

namespace quorvane {
namespace {

// Gives the buffer capacity cap and a single element tag, so element 0 of whatever take returns
// shows which buffer was reused.
std::vector<double> with_capacity(std::size_t cap, double tag) {
  std::vector<double> v;
  v.reserve(cap);
  v.push_back(tag);
  return v;
}

TEST(ScratchPool, ReuseKeepsLeadingContentsAndZeroesNewTail) {
  ScratchPool<double> pool;
  EXPECT_EQ(pool.peak_len(), 0u);
  auto a = pool.take(5);
  EXPECT_EQ(a, std::vector<double>(5, 0.0));
  EXPECT_EQ(pool.peak_len(), 5u);
  a = {1, 2, 3, 4, 5};
  const double* alloc = a.data();
  pool.give(std::move(a));

  auto b = pool.take(3);
  EXPECT_EQ(b.data(), alloc);
  EXPECT_EQ(b, (std::vector<double>{1, 2, 3}));
  pool.give(std::move(b));

  auto c = pool.take(5);
  EXPECT_EQ(c.data(), alloc);
  EXPECT_EQ(c, (std::vector<double>{1, 2, 3, 0, 0}));
  pool.give(std::move(c));

  // The reused buffer's capacity 5 cannot hold 8 values, so a new buffer of exactly 8 is made and
  // the old one stays on the free list.
  auto d = pool.take(8);
  EXPECT_NE(d.data(), alloc);
  EXPECT_EQ(d, std::vector<double>(8, 0.0));
  EXPECT_EQ(d.capacity(), 8u);
  ASSERT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(pool.free_list()[0].data(), alloc);
  EXPECT_EQ(pool.peak_len(), 8u);
}

TEST(ScratchPool, ALimitedPoolReleasesItsLargestFreeBuffersBeyondTheLimit) {
  ScratchPool<double> pool;
  pool.give(with_capacity(40, 1));
  pool.give(with_capacity(10, 2));
  pool.limit_free(45);  // 50 values: the largest goes
  ASSERT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(pool.free_list()[0][0], 2.0);
  pool.give(with_capacity(30, 3));  // 40 values: both kept
  pool.give(with_capacity(20, 4));  // 60: the 30 goes, not the newest
  std::vector<double> tags;
  for (const auto& v : pool.free_list()) tags.push_back(v[0]);
  EXPECT_EQ(tags, (std::vector<double>{2, 4}));
  pool.give(with_capacity(50, 5));  // larger than the limit: released at once
  EXPECT_EQ(pool.free_count(), 2u);
  // The kept buffers have capacities 10 and 20, and neither holds 45 values, so a zero-filled
  // buffer comes back.
  EXPECT_EQ(pool.take(45)[0], 0.0);  // a new buffer
}

TEST(ScratchPool, FirstFitByCapacityWithSwapRemoval) {
  ScratchPool<double> pool;
  pool.give(with_capacity(10, 1));  // A
  pool.give(with_capacity(4, 2));   // B
  pool.give(with_capacity(10, 3));  // C
  pool.give(with_capacity(4, 4));   // D
  // A (capacity 10) is the first buffer with room for 6, so D, the last buffer, moves into A's
  // slot, giving the order D, B, C.
  auto x = pool.take(6);
  EXPECT_EQ(x[0], 1.0);  // A
  auto order = [&] {
    std::vector<double> tags;
    for (const auto& v : pool.free_list()) tags.push_back(v[0]);
    return tags;
  };
  EXPECT_EQ(order(), (std::vector<double>{4, 2, 3}));  // D, B, C
  // D, now first, holds 4 ≥ 3, so it is taken, and C moves into slot 0.
  auto y = pool.take(3);
  EXPECT_EQ(y[0], 4.0);  // D
  EXPECT_EQ(order(), (std::vector<double>{3, 2}));  // C, B
}

TEST(ScratchPool, TakeZero) {
  ScratchPool<float> pool;
  auto none = pool.take(0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(pool.free_count(), 0u);

  std::vector<float> a;
  a.reserve(4);
  std::vector<float> b;
  b.reserve(2);
  const float* pa = a.data();
  pool.give(std::move(a));
  pool.give(std::move(b));
  // Any capacity suffices for 0, so a, given first, is taken. peak_len stays 0 because every
  // length taken was 0.
  auto got = pool.take(0);
  EXPECT_EQ(got.data(), pa);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(pool.peak_len(), 0u);
}

TEST(ScratchPool, EmptiedBufferComesBackAsZeros) {
  ScratchPool<double> pool;
  std::vector<double> v(7, 9.0);
  const double* p = v.data();
  // clear keeps the allocation but drops the size, so all seven values taken afterwards are new
  // tail and come back as zeros.
  v.clear();
  pool.give(std::move(v));
  auto w = pool.take(7);
  EXPECT_EQ(w.data(), p);
  EXPECT_EQ(w, std::vector<double>(7, 0.0));
  pool.give(std::move(w));
  (void)pool.take(2);
  EXPECT_EQ(pool.peak_len(), 7u);  // never decreases
}

TEST(PooledVector, GivesItsBufferBackEmptiedWhenTheScopeEnds) {
  ScratchPool<double> pool;
  const double* p = nullptr;
  {
    PooledVector<double> v(pool, 4);
    p = v.data();
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 7.0;
    EXPECT_EQ(pool.free_count(), 0u);
  }
  ASSERT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(pool.free_list()[0].data(), p);
  // The buffer comes back with size 0, so its old values count as new tail for the next taker.
  EXPECT_TRUE(pool.free_list()[0].empty());
  // Its next taker gets zeros, not the values it held.
  EXPECT_EQ(pool.take(4), std::vector<double>(4, 0.0));
}

TEST(ScratchPool, ResizeZeroed) {
  std::vector<double> v{1, 2, 3};
  resize_zeroed(v, 5);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 0, 0}));
  resize_zeroed(v, 2);
  EXPECT_EQ(v, (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace quorvane
