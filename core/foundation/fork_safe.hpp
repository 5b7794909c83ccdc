// Locks that outlive a call, safe across fork.
//
// A forked child inherits every lock in the state it had in the parent at the
// moment of the fork: one held by another thread of the parent stays held in
// the child, where that thread does not exist, and the child's first attempt
// to take it waits for ever.  So every lock of the library that outlives a
// call (the store of kept memory, the worker pool's start lock, the binding's
// registries) is registered here, while the library is loaded, and the
// forking thread takes them all before the fork (in registration order,
// waiting for any thread that holds one to let go), then releases them in the
// parent and in the child.  The child therefore finds each lock free and the
// state behind it whole.  Registered locks are never held two at a time, nor
// while their holder waits for anything the forking thread may hold (the
// interpreter lock a Python fork holds, another registered lock), so the
// order in which the fork takes them cannot deadlock.  State that a child
// must not reuse (the worker pool, whose threads do not exist there) also
// registers a hook that runs in the child after the locks are released.
//
// Locks that live within one call (a fan-out's first-error record) need none
// of this: the threads of a call that the fork copies do not exist in the
// child, and neither does the call.
//
// Registration happens while the library is loaded (static initialisers, on
// the loading thread), so the registry is complete before any fork; entries
// are never removed (the library is never unloaded) and registering
// allocates nothing.
#pragma once

#include <mutex>

namespace quorvane {

// Registers `object`'s lock under `name` (a string literal): lock(object)
// runs in the forking thread before a fork, unlock(object) after it, in the
// parent and in the child.  Panics when the registry is full (a fixed number
// of entries, more than the library registers).
void register_fork_lock(const char* name, void* object, void (*lock)(void*), void (*unlock)(void*)) noexcept;

// Registers fn to run in a forked child after every lock was released.
void register_fork_child_hook(void (*fn)()) noexcept;

// A std::mutex registered for fork under `name`.  Only for objects of
// static storage duration, made while the library is loaded.
class ForkSafeMutex {
 public:
  explicit ForkSafeMutex(const char* name) noexcept;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

// ---- for tests --------------------------------------------------------------------

// Whether a fork of this process is taking the registered lock `name` (its
// preparation waits for whoever holds it): a holder that lets go then knows
// the fork began while it held the lock.
bool fork_is_taking(const char* name) noexcept;

// Takes the registered lock `name` on the calling thread, runs held(ctx)
// while holding it, and lets go; false (held not run) when no lock of that
// name is registered.
bool hold_fork_lock(const char* name, void (*held)(void*), void* ctx);

// The names of the registered locks, in registration order: fn(ctx, name)
// for each.
void for_each_fork_lock(void (*fn)(void*, const char*), void* ctx);

}  // namespace quorvane
