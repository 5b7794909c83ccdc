// Locks that outlive a call survive a fork: a child forked while another
// thread holds one of them (the holder signals from inside the lock, then
// holds it until the fork has begun) uses the state behind it and exits in
// time; a child forked while the worker pool's threads are parked or running
// runs its fan-outs on threads of its own, never waiting for the parent's.
#include "foundation/fork_safe.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kept_memory.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/worker_pool.hpp"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

// Runs child() in a forked process and returns its exit code, or -1 when it
// has not exited within `timeout` (it is killed then: a child waiting for a
// lock that nobody will release).
int fork_and_wait(const std::function<int()>& child, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  if (pid < 0) return -2;
  const auto until = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A thread that takes the registered lock `name`, says so from inside it,
// and keeps it until a fork of the process waits for it (at most `limit`):
// a fork made once wait_inside() has returned starts while the lock is held,
// and cannot complete before the holder lets go unless the fork does not
// take the lock (the child then inherits it held).  forked() tells whether
// a fork waited for it.
class LockHolder {
 public:
  explicit LockHolder(const char* name, std::chrono::seconds limit = std::chrono::seconds(10))
      : name_(name), limit_(limit), thread_([this] {
          if (!hold_fork_lock(name_, &LockHolder::held, this)) inside_.store(true);
        }) {}
  ~LockHolder() {
    if (thread_.joinable()) thread_.join();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Waits until the thread holds the lock; false when no lock of that name
  // is registered.
  bool wait_inside() {
    while (!inside_.load()) std::this_thread::yield();
    return found_.load();
  }
  // After the holder let go: whether a fork came while it held the lock.
  bool forked() {
    if (thread_.joinable()) thread_.join();
    return forked_;
  }

 private:
  static void held(void* p) {
    auto* self = static_cast<LockHolder*>(p);
    self->found_.store(true);
    self->inside_.store(true);
    const auto until = Clock::now() + self->limit_;
    while (!(self->forked_ = fork_is_taking(self->name_)) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  const char* name_;
  std::chrono::seconds limit_;
  std::atomic<bool> found_{false};
  std::atomic<bool> inside_{false};
  bool forked_ = false;
  std::thread thread_;  // last: starts once the members above are made
};

// Tickets that count their runs and the threads that ran them; each waits
// (up to a second) until a second thread has run a ticket, so that a fan-out
// whose helpers exist is seen to use them.
struct Tickets {
  explicit Tickets(std::size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::mutex m;
  std::set<std::thread::id> threads;

  static void run(void* c, std::size_t k) {
    auto* t = static_cast<Tickets*>(c);
    t->runs[k].fetch_add(1);
    {
      std::lock_guard<std::mutex> lk(t->m);
      t->threads.insert(std::this_thread::get_id());
    }
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> lk(t->m);
        if (t->threads.size() >= 2) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  bool each_once() const {
    return std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() == 1; });
  }
};

// In a child: a fan-out of 16 tickets under a budget of 4 threads runs each
// ticket once, and on more than one thread when the machine has more than
// one processor (the child starts pool threads of its own); 0 when so.
int child_fan_out() {
  Tickets t(16);
  detail::run_chunks(16, 4, &Tickets::run, &t);
  if (!t.each_once()) return 3;
  if (available_threads() > 1 && t.threads.size() < 2) return 4;
  return 0;
}

// In a child: a value kept in the process's store and taken back; 0 when so.
int child_store() {
  KeptMemory::Owner owner(kept_memory());
  kept_memory().keep(std::vector<double>(4, 1.0), 4, 32, &owner);
  const std::optional<std::vector<double>> v = kept_memory().take<std::vector<double>>(4);
  return v && v->size() == 4 ? 0 : 3;
}

struct HeldLock {
  const char* name;
  int (*child)();
};

class ForkWhileHeld : public ::testing::TestWithParam<HeldLock> {};

// The fork waits for the holder to let go, and the child, whose only thread
// is the forking one, finds the lock free and the state behind it whole.
// Without the lock's registration the child inherits it held and hangs.
TEST_P(ForkWhileHeld, TheChildUsesTheGuardedStateAndExits) {
  const HeldLock& c = GetParam();
  LockHolder holder(c.name);
  ASSERT_TRUE(holder.wait_inside()) << "no fork-safe lock named " << c.name;
  EXPECT_EQ(fork_and_wait(c.child), 0);
  EXPECT_TRUE(holder.forked()) << "the fork did not wait for the lock";
}

INSTANTIATE_TEST_SUITE_P(Table, ForkWhileHeld,
                         ::testing::Values(HeldLock{"kept memory", &child_store},
                                           HeldLock{"worker pool starts", &child_fan_out}),
                         [](const ::testing::TestParamInfo<HeldLock>& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// Every lock the core registers has a row above.
TEST(ForkWhileHeld, EveryRegisteredLockOfTheCoreIsCovered) {
  std::vector<std::string> names;
  for_each_fork_lock([](void* v, const char* n) { static_cast<std::vector<std::string>*>(v)->push_back(n); }, &names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept memory", "worker pool starts"}));
}

// The pool's threads, parked after a fan-out: the child's fan-out starts
// threads of its own rather than waiting for (or counting on) the parent's.
TEST(ForkWithPoolThreads, AChildForkedWhileTheyAreParkedRunsItsFanOutsOnThreadsOfItsOwn) {
  if (available_threads() < 2) GTEST_SKIP() << "one processor: no pool thread is ever started";
  ASSERT_EQ(child_fan_out(), 0) << "in the parent";
  EXPECT_EQ(fork_and_wait(&child_fan_out), 0);
}

// The pool's threads in the middle of another thread's fan-out (a ticket on
// a pool thread signals from inside it and runs on until the child is done).
TEST(ForkWithPoolThreads, AChildForkedWhileTheyRunTicketsRunsItsFanOutsOnThreadsOfItsOwn) {
  if (available_threads() < 2) GTEST_SKIP() << "one processor: no pool thread is ever started";
  struct Running {
    std::atomic<bool> on_pool{false};
    std::atomic<bool> release{false};
    static void run(void* c, std::size_t) {
      auto* r = static_cast<Running*>(c);
      if (detail::on_pool_thread()) r->on_pool.store(true);
      const auto until = Clock::now() + std::chrono::seconds(30);
      while (!r->release.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  } running;
  std::thread caller([&] { detail::run_chunks(4, 4, &Running::run, &running); });
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!running.on_pool.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const bool on_pool = running.on_pool.load();
  const int code = on_pool ? fork_and_wait(&child_fan_out) : -3;
  running.release.store(true);
  caller.join();
  ASSERT_TRUE(on_pool) << "no pool thread joined the fan-out";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quorvane
