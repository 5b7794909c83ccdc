#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/kept_memory.hpp"

namespace quorvane {
namespace {

// A value that counts its releases (a moved-from token releases nothing).
struct Token {
  int id;
  std::shared_ptr<std::atomic<int>> releases;
  Token(int i, std::shared_ptr<std::atomic<int>> r) : id(i), releases(std::move(r)) {}
  Token(Token&& o) noexcept : id(o.id), releases(std::move(o.releases)) {}
  Token& operator=(Token&&) = delete;
  ~Token() {
    if (releases) ++*releases;
  }
};

TEST(KeptMemory, TakesTheMostRecentValueOfItsTypeAndKeyOnce) {
  KeptMemory store(1000);
  store.keep(std::vector<double>{1.0}, 8, 100);
  store.keep(std::vector<double>{2.0}, 8, 100);
  store.keep(std::vector<double>{3.0}, 16, 100);
  store.keep(std::int64_t{4}, 8, 100);  // another type under the same key
  EXPECT_EQ(store.take<std::vector<double>>(8), std::vector<double>{2.0});
  EXPECT_EQ(store.take<std::vector<double>>(8), std::vector<double>{1.0});
  EXPECT_EQ(store.take<std::vector<double>>(8), std::nullopt);
  EXPECT_EQ(store.take<std::int64_t>(8), std::int64_t{4});
  EXPECT_EQ(store.take<std::vector<double>>(16), std::vector<double>{3.0});
  const KeptMemory::Counters c = store.counters();
  EXPECT_EQ(c.kept_bytes, 0u);
  EXPECT_EQ(c.kept_entries, 0u);
  EXPECT_EQ(c.taken, 4u);
  EXPECT_EQ(c.missed, 1u);
}

TEST(KeptMemory, ReleasesTheLeastRecentlyKeptBeyondTheCap) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(100);
  store.keep(Token{1, releases}, 1, 40);
  store.keep(Token{2, releases}, 2, 40);
  EXPECT_EQ(*releases, 0);
  store.keep(Token{3, releases}, 3, 40);  // 120 bytes: token 1 goes
  EXPECT_EQ(*releases, 1);
  EXPECT_FALSE(store.take<Token>(1));
  // Taking and keeping again makes a value the most recent: token 3 goes next, not 2.
  std::optional<Token> two = store.take<Token>(2);
  ASSERT_TRUE(two);
  store.keep(std::move(*two), 2, 40);
  store.keep(Token{4, releases}, 4, 40);
  EXPECT_EQ(*releases, 2);
  EXPECT_FALSE(store.take<Token>(3));
  EXPECT_EQ(store.take<Token>(2)->id, 2);
  EXPECT_EQ(store.take<Token>(4)->id, 4);
  const KeptMemory::Counters c = store.counters();
  EXPECT_EQ(c.released, 2u);
  EXPECT_EQ(c.released_bytes, 80u);
  EXPECT_EQ(c.kept_bytes, 0u);
}

TEST(KeptMemory, AValueLargerThanTheCapIsReleasedAtOnceAndALowerCapReleasesDownToIt) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(100);
  store.keep(Token{1, releases}, 1, 101);
  EXPECT_EQ(*releases, 1);
  EXPECT_EQ(store.counters().kept_entries, 0u);
  store.keep(Token{2, releases}, 2, 30);
  store.keep(Token{3, releases}, 3, 30);
  store.keep(Token{4, releases}, 4, 30);
  store.set_cap_bytes(60);
  EXPECT_EQ(*releases, 2);
  EXPECT_EQ(store.counters().kept_bytes, 60u);
  EXPECT_EQ(store.cap_bytes(), 60u);
  EXPECT_FALSE(store.take<Token>(2));
  EXPECT_TRUE(store.take<Token>(3));
  store.set_cap_bytes(0);
  EXPECT_EQ(*releases, 4);  // token 3 taken and dropped, token 4 released
  EXPECT_EQ(store.counters().kept_bytes, 0u);
}

TEST(KeptMemory, MakingRoomReleasesTheLeastRecentAndDiscardReleasesAKeysValues) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(100);
  store.keep(Token{1, releases}, 1, 30);
  store.keep(Token{2, releases}, 2, 30);
  store.keep(Token{3, releases}, 3, 30);
  EXPECT_FALSE(store.make_room(101));  // more than the cap: nothing released
  EXPECT_EQ(*releases, 0);
  EXPECT_TRUE(store.make_room(40));  // 90 + 40 > 100: token 1 goes, then 60 + 40 fits
  EXPECT_EQ(*releases, 1);
  EXPECT_EQ(store.counters().kept_bytes, 60u);
  EXPECT_TRUE(store.make_room(40));  // nothing more to release
  EXPECT_EQ(*releases, 1);
  store.keep(Token{4, releases}, 2, 10);  // a second value under key 2
  store.discard<Token>(2);
  store.discard<std::vector<double>>(3);  // another type: token 3 stays
  EXPECT_EQ(*releases, 3);
  const KeptMemory::Counters c = store.counters();
  EXPECT_EQ(c.discarded, 2u);
  EXPECT_EQ(c.released, 1u);
  EXPECT_EQ(c.kept_bytes, 30u);
  EXPECT_EQ(store.take<Token>(3)->id, 3);
  EXPECT_NE(store.fresh_key(), store.fresh_key());
}

TEST(KeptMemory, ThreadsNeverTakeOneValueTwice) {
  // Eight threads keep distinct tokens under a few shared keys and take whatever they find,
  // with a cap that releases some meanwhile.  Every token ends exactly once: taken by one
  // thread, released by the cap, or still kept; and the counters add up.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(64 * 10);
  std::vector<std::vector<int>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        const std::uint64_t key = static_cast<std::uint64_t>(k % 3);
        store.keep(Token{t * kPerThread + k, releases}, key, 64);
        if (k % 2 == 1) {
          if (std::optional<Token> v = store.take<Token>(key)) taken[t].push_back(v->id);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<int> all;
  for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  const KeptMemory::Counters c = store.counters();
  EXPECT_EQ(c.taken, all.size());
  EXPECT_EQ(c.kept_bytes, 64 * c.kept_entries);
  EXPECT_LE(c.kept_bytes, 64u * 10);
  EXPECT_EQ(c.taken + c.released + c.kept_entries, static_cast<std::uint64_t>(kThreads * kPerThread));
  // The taken tokens have been dropped by now, the released ones by the store.
  EXPECT_EQ(static_cast<std::uint64_t>(*releases), c.taken + c.released);
}

}  // namespace
}  // namespace quorvane
