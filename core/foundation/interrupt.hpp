// Stopping long computations between steps.
//
// A loop that may run for long (a step loop, the sub-steps of one large step)
// calls poll_interrupt() between two steps, never inside one.  Without a hook
// installed on the calling thread the call only reads a thread-local pointer.
// An embedding application (the Python binding, for its compute phases)
// installs an InterruptHook with ScopedInterruptHook; poll_interrupt() then
// calls it at most once per kInterruptPollInterval of wall time.  Most polls
// only count down: the clock is read every `stride` polls (at most 16), the
// stride growing while reads come less than 1 ms apart and falling back to 1
// when they come more than 5 ms apart, so tiny steps pay little and the hook
// still runs within a few milliseconds of its interval even when polls slow
// down suddenly.  When the hook asks to stop,
// poll_interrupt() returns interrupted_error(), and so does every later poll
// under the same installation, so nested loops unwind at their next poll.  The loop propagates the error like any other step error;
// whoever installed the hook recognises it with is_interrupted() and reports
// its own reason (a KeyboardInterrupt, say).
//
// Hooks are per thread: worker threads of a parallel step have none, so a step
// is never cut short.  A loop that results in the same values is unaffected
// whether or not a hook is installed.
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/core_error.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr std::chrono::milliseconds kInterruptPollInterval{50};

// The error of a stopped computation; recognised by address, not by text.
CoreError interrupted_error();
bool is_interrupted(const CoreError& e);

// The hook: returns true to stop the computation.
struct InterruptHook {
  bool (*should_stop)(void* context) = nullptr;
  void* context = nullptr;
};

// Installs `hook` on the calling thread for its lifetime and restores the
// previous installation afterwards.  The first poll under it calls the hook
// only after kInterruptPollInterval has passed since the last call of any hook
// on this thread, so a call that is split into several short phases is still
// polled at the usual rate.
class ScopedInterruptHook {
 public:
  explicit ScopedInterruptHook(InterruptHook hook) noexcept;
  ~ScopedInterruptHook();
  ScopedInterruptHook(const ScopedInterruptHook&) = delete;
  ScopedInterruptHook& operator=(const ScopedInterruptHook&) = delete;

  // True once the hook has asked to stop.
  bool stopped() const noexcept { return stopped_; }

 private:
  friend Status poll_interrupt();
  // The poll that reads the clock (and maybe calls the hook).
  Status poll_clock();

  InterruptHook hook_;
  bool stopped_ = false;
  ScopedInterruptHook* previous_;
  std::uint32_t countdown_ = 1;
  std::uint32_t stride_ = 1;
  std::chrono::steady_clock::time_point last_read_{};
};

// The calling thread's installation (maintained by ScopedInterruptHook).
// Constant-initialised, so a poll reads it directly instead of through the
// thread-local initialisation wrapper.
extern thread_local constinit ScopedInterruptHook* t_interrupt_hook;

// Between steps: ok, or interrupted_error() when the installed hook asks to
// stop (now or at an earlier poll of the same installation).
inline Status poll_interrupt() {
  ScopedInterruptHook* h = t_interrupt_hook;
  if (h == nullptr) return ok_status();
  if (h->stopped_) return Err(interrupted_error());
  if (--h->countdown_ != 0) return ok_status();
  return h->poll_clock();
}

}  // namespace quorvane
