#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kept_memory.hpp"
#include "foundation/kept_tables.hpp"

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
  KeptMemory::Owner owner(store);
  store.keep(std::vector<double>{1.0}, 8, 100, &owner);
  store.keep(std::vector<double>{2.0}, 8, 100, &owner);
  store.keep(std::vector<double>{3.0}, 16, 100, &owner);
  store.keep(std::int64_t{4}, 8, 100, &owner);  // another type under the same key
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
  KeptMemory::Owner owner(store);
  store.keep(Token{1, releases}, 1, 40, &owner);
  store.keep(Token{2, releases}, 2, 40, &owner);
  EXPECT_EQ(*releases, 0);
  store.keep(Token{3, releases}, 3, 40, &owner);  // 120 bytes: token 1 goes
  EXPECT_EQ(*releases, 1);
  EXPECT_FALSE(store.take<Token>(1));
  // Taking and keeping again makes a value the most recent: token 3 goes next, not 2.
  std::optional<Token> two = store.take<Token>(2);
  ASSERT_TRUE(two);
  store.keep(std::move(*two), 2, 40, &owner);
  store.keep(Token{4, releases}, 4, 40, &owner);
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
  KeptMemory::Owner owner(store);
  store.keep(Token{1, releases}, 1, 101, &owner);
  EXPECT_EQ(*releases, 1);
  EXPECT_EQ(store.counters().kept_entries, 0u);
  store.keep(Token{2, releases}, 2, 30, &owner);
  store.keep(Token{3, releases}, 3, 30, &owner);
  store.keep(Token{4, releases}, 4, 30, &owner);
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

TEST(KeptMemory, MakingRoomReleasesTheLeastRecentAndReleaseAllReleasesEveryValue) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(100);
  KeptMemory::Owner owner(store);
  store.keep(Token{1, releases}, 1, 30, &owner);
  store.keep(Token{2, releases}, 2, 30, &owner);
  store.keep(Token{3, releases}, 3, 30, &owner);
  EXPECT_FALSE(store.make_room(101));  // more than the cap: nothing released
  EXPECT_EQ(*releases, 0);
  EXPECT_TRUE(store.make_room(40));  // 90 + 40 > 100: token 1 goes, then 60 + 40 fits
  EXPECT_EQ(*releases, 1);
  EXPECT_EQ(store.counters().kept_bytes, 60u);
  EXPECT_TRUE(store.make_room(40));  // nothing more to release
  EXPECT_EQ(*releases, 1);
  EXPECT_NE(store.fresh_key(), store.fresh_key());
  store.release_all();
  EXPECT_EQ(*releases, 3);
  EXPECT_EQ(store.counters().kept_bytes, 0u);
  // The claims stay: the slots keep values again.
  store.keep(Token{4, releases}, 3, 30);
  EXPECT_EQ(store.take<Token>(3)->id, 4);
}

// What an owner claims: a slot is claimed by keeping a value there for the
// owner (given, or the thread's current one), or ahead of any keep; a value
// kept where nobody claims the slot is released at once; the slot's values go
// when its last owner goes or unclaims it.
TEST(KeptMemory, AValueIsKeptOnlyWhileAnOwnerThatMayTakeItBackClaimsItsSlot) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(1000);
  store.keep(Token{1, releases}, 1, 10);  // nobody's
  EXPECT_EQ(*releases, 1);
  EXPECT_EQ(store.counters().unowned, 1u);
  auto a = std::make_unique<KeptMemory::Owner>(store);
  auto b = std::make_unique<KeptMemory::Owner>(store);
  EXPECT_EQ(store.counters().owners, 2u);
  {
    const KeptMemory::OwnerScope scope(a.get());
    EXPECT_EQ(KeptMemory::current_owner(), a.get());
    {
      const KeptMemory::OwnerScope inner(nullptr);
      store.keep(Token{2, releases}, 2, 10);  // no current owner within the inner scope
    }
    store.keep(Token{3, releases}, 1, 10);  // a's
  }
  EXPECT_EQ(KeptMemory::current_owner(), nullptr);
  EXPECT_EQ(*releases, 2);
  ASSERT_TRUE(store.claim<Token>(1, *b));  // b claims the slot a filled
  ASSERT_TRUE(store.claim<Token>(5, *b));  // and one nobody has filled
  store.keep(Token{4, releases}, 5, 10);   // kept: b claims the slot
  store.keep(Token{6, releases}, 6, 10, b.get());
  EXPECT_EQ(store.counters().claimed_slots, 3u);
  EXPECT_EQ(store.counters().kept_entries, 3u);
  a.reset();  // slot 1 is still b's: token 3 stays
  EXPECT_EQ(*releases, 2);
  store.unclaim<Token>(6, *b);  // b gives slot 6 up: token 6 goes
  EXPECT_EQ(*releases, 3);
  store.keep(Token{7, releases}, 6, 10);  // nobody's again
  EXPECT_EQ(*releases, 4);
  b.reset();  // tokens 3 and 4 go with their last owner
  EXPECT_EQ(*releases, 6);
  const KeptMemory::Counters c = store.counters();
  EXPECT_EQ(c.kept_entries, 0u);
  EXPECT_EQ(c.kept_bytes, 0u);
  EXPECT_EQ(c.owners, 0u);
  EXPECT_EQ(c.claimed_slots, 0u);
  EXPECT_EQ(c.unowned, 3u);
  EXPECT_EQ(c.owners_released, 3u);
  // An owner of another store is no owner here.
  KeptMemory other(1000);
  KeptMemory::Owner stranger(other);
  store.keep(Token{8, releases}, 1, 10, &stranger);
  EXPECT_EQ(*releases, 7);
}

TEST(KeptMemory, ThreadsNeverTakeOneValueTwice) {
  // Eight threads keep distinct tokens under a few shared keys and take whatever they find,
  // with a cap that releases some meanwhile.  Every token ends exactly once: taken by one
  // thread, released by the cap, or still kept; and the counters add up.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  auto releases = std::make_shared<std::atomic<int>>(0);
  KeptMemory store(64 * 10);
  KeptMemory::Owner owner(store);
  std::vector<std::vector<int>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        const std::uint64_t key = static_cast<std::uint64_t>(k % 3);
        store.keep(Token{t * kPerThread + k, releases}, key, 64, &owner);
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

// A value that, when released, notes whether the releasing thread holds its
// store's lock (a value's destructor may call back into the store, so none
// may run under it).
struct LockProbe {
  KeptMemory* store;
  std::shared_ptr<std::vector<bool>> seen;  // one entry per release: the lock was held
  LockProbe(KeptMemory* s, std::shared_ptr<std::vector<bool>> v) : store(s), seen(std::move(v)) {}
  LockProbe(LockProbe&& o) noexcept : store(o.store), seen(std::move(o.seen)) {}
  LockProbe& operator=(LockProbe&&) = delete;
  ~LockProbe() {
    if (seen) seen->push_back(store->locked_by_this_thread());
  }
};

struct ReleasePath {
  const char* name;
  // Keeps probes (made by `probe`) in `store` and releases at least one.
  std::function<void(KeptMemory& store, const std::function<LockProbe()>& probe)> run;
};

void PrintTo(const ReleasePath& p, std::ostream* os) { *os << p.name; }

class ReleasedOutsideTheLock : public ::testing::TestWithParam<ReleasePath> {};

TEST_P(ReleasedOutsideTheLock, EveryPathReleasesAfterTheStoresLockIsDropped) {
  KeptMemory store(100);
  auto seen = std::make_shared<std::vector<bool>>();
  GetParam().run(store, [&] { return LockProbe(&store, seen); });
  ASSERT_FALSE(seen->empty()) << "the path released nothing";
  for (const bool held : *seen) EXPECT_FALSE(held) << GetParam().name;
}

using Probe = std::function<LockProbe()>;

INSTANTIATE_TEST_SUITE_P(
    KeptMemory, ReleasedOutsideTheLock,
    ::testing::Values(
        ReleasePath{"BeyondTheCap",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 60, &o);
                      s.keep(p(), 2, 60, &o);
                    }},
        ReleasePath{"LargerThanTheCap",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 101, &o);
                    }},
        ReleasePath{"Unowned", [](KeptMemory& s, const Probe& p) { s.keep(p(), 1, 10); }},
        ReleasePath{"LowerCap",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 60, &o);
                      s.set_cap_bytes(0);
                    }},
        ReleasePath{"MakeRoom",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 60, &o);
                      s.make_room(60);
                    }},
        ReleasePath{"ReleaseAll",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 60, &o);
                      s.release_all();
                    }},
        ReleasePath{"Unclaim",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 60, &o);
                      s.unclaim<LockProbe>(1, o);
                    }},
        ReleasePath{"OwnerEnds",
                    [](KeptMemory& s, const Probe& p) {
                      KeptMemory::Owner o(s);
                      s.keep(p(), 1, 60, &o);
                    }},
        ReleasePath{"CacheForgetsAKey",
                    [](KeptMemory& s, const Probe& p) {
                      KeptTables<StepKey, LockProbe> c(1, s);
                      c.store(StepKey{1.0}, std::make_shared<const LockProbe>(p()), 10);
                      c.store(StepKey{2.0}, std::make_shared<const LockProbe>(p()), 10);
                      c.store(StepKey{2.0}, std::make_shared<const LockProbe>(p()), 10);
                    }},
        ReleasePath{"CacheEnds",
                    [](KeptMemory& s, const Probe& p) {
                      KeptTables<StepKey, LockProbe> c(2, s);
                      c.store(StepKey{1.0}, std::make_shared<const LockProbe>(p()), 10);
                      EXPECT_NE(c.find(StepKey{1.0}), nullptr);
                    }},
        ReleasePath{"CacheBeyondTheCap",
                    [](KeptMemory& s, const Probe& p) {
                      KeptTables<StepKey, LockProbe> a(2, s), b(2, s);
                      a.store(StepKey{1.0}, std::make_shared<const LockProbe>(p()), 60);
                      b.store(StepKey{1.0}, std::make_shared<const LockProbe>(p()), 60);
                      EXPECT_EQ(a.find(StepKey{1.0}), nullptr);
                    }}),
    [](const ::testing::TestParamInfo<ReleasePath>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
