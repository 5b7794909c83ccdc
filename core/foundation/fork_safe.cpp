/*
 * Keeps fixed tables of fork locks and child hooks and installs one set of fork handlers over
 * them. Before a fork, prepare takes every registered lock in registration order, publishing each
 * name in g_taking while it waits. After the fork, both parent and child release the locks in
 * reverse order, and then the child runs its hooks. The test helpers read the same tables.
 */
#include "foundation/fork_safe.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// A lock reduced to its object and two functions, so a std::mutex or any other lock type fits the
// same table.
struct ForkLock {
  const char* name;
  void* object;
  void (*lock)(void*);
  void (*unlock)(void*);
};

// Fixed arrays, constant-initialised: registering allocates nothing and does
// not depend on the order in which the library's static initialisers run.
constexpr std::size_t kMaxLocks = 16;
constexpr std::size_t kMaxChildHooks = 8;
ForkLock g_locks[kMaxLocks] = {};
// Each count is stored with release after its entry is written, so a reader that loads it with
// acquire sees whole entries only.
std::atomic<std::size_t> g_lock_count{0};
void (*g_child_hooks[kMaxChildHooks])() = {};
std::atomic<std::size_t> g_child_hook_count{0};
// The name of the lock the forking thread is taking (null at other times).
std::atomic<const char*> g_taking{nullptr};

void prepare() noexcept {
  const std::size_t n = g_lock_count.load(std::memory_order_acquire);
  for (std::size_t k = 0; k < n; ++k) {
    // The name is stored before taking the lock, so while prepare waits on a held lock,
    // fork_is_taking reports that lock.
    g_taking.store(g_locks[k].name, std::memory_order_seq_cst);
    g_locks[k].lock(g_locks[k].object);
  }
  g_taking.store(nullptr, std::memory_order_seq_cst);
}

void release_all() noexcept {
  const std::size_t n = g_lock_count.load(std::memory_order_acquire);
  // Releases in the reverse of the taking order; `k-- > 0` also ends at once when n is 0.
  for (std::size_t k = n; k-- > 0;) g_locks[k].unlock(g_locks[k].object);
}

void in_parent() noexcept { release_all(); }

void in_child() noexcept {
  release_all();
  const std::size_t n = g_child_hook_count.load(std::memory_order_acquire);
  // Hooks run only after every lock is free, so a hook may take them.
  for (std::size_t k = 0; k < n; ++k) g_child_hooks[k]();
}

// One set of handlers for every registered lock, installed while the library
// is loaded.
[[maybe_unused]] const int g_installed = pthread_atfork(&prepare, &in_parent, &in_child);

void lock_mutex(void* m) { static_cast<std::mutex*>(m)->lock(); }
void unlock_mutex(void* m) { static_cast<std::mutex*>(m)->unlock(); }

}  // namespace

void register_fork_lock(const char* name, void* object, void (*lock)(void*), void (*unlock)(void*)) noexcept {
  // Registration runs on the loading thread only, so a plain load and store of the count is enough
  // here.
  const std::size_t k = g_lock_count.load(std::memory_order_relaxed);
  if (k == kMaxLocks) panic("register_fork_lock: the registry of fork-safe locks is full");
  g_locks[k] = ForkLock{name, object, lock, unlock};
  g_lock_count.store(k + 1, std::memory_order_release);
}

void register_fork_child_hook(void (*fn)()) noexcept {
  const std::size_t k = g_child_hook_count.load(std::memory_order_relaxed);
  if (k == kMaxChildHooks) panic("register_fork_child_hook: the registry of fork hooks is full");
  g_child_hooks[k] = fn;
  g_child_hook_count.store(k + 1, std::memory_order_release);
}

ForkSafeMutex::ForkSafeMutex(const char* name) noexcept { register_fork_lock(name, &m_, &lock_mutex, &unlock_mutex); }

bool fork_is_taking(const char* name) noexcept {
  const char* taking = g_taking.load(std::memory_order_seq_cst);
  // Matches by string content, not by pointer.
  return taking != nullptr && std::strcmp(taking, name) == 0;
}

bool hold_fork_lock(const char* name, void (*held)(void*), void* ctx) {
  const std::size_t n = g_lock_count.load(std::memory_order_acquire);
  for (std::size_t k = 0; k < n; ++k) {
    if (std::strcmp(g_locks[k].name, name) != 0) continue;
    g_locks[k].lock(g_locks[k].object);
    struct Release {
      const ForkLock& l;
      // Unlocks on scope exit, so the lock is let go even if held throws.
      ~Release() { l.unlock(l.object); }
    } release{g_locks[k]};
    held(ctx);
    return true;
  }
  return false;
}

void for_each_fork_lock(void (*fn)(void*, const char*), void* ctx) {
  const std::size_t n = g_lock_count.load(std::memory_order_acquire);
  for (std::size_t k = 0; k < n; ++k) fn(ctx, g_locks[k].name);
}

}  // namespace quorvane
