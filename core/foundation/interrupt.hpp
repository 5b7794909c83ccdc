// Stopping long computations between steps.
//
// A loop that may run for long (a step loop, the sub-steps of one large step)
// calls poll_interrupt() between two steps, never inside one.  Without a hook
// installed on the calling thread the call only reads a thread-local pointer.
// An embedding application (the Python binding, for its compute phases)
// installs an InterruptHook with ScopedInterruptHook; poll_interrupt() then
// calls it at most once per kInterruptPollInterval of wall time.  When the
// hook asks to stop, poll_interrupt() returns interrupted_error(), and so does
// every later poll under the same installation, so nested loops unwind at
// their next poll.  The loop propagates the error like any other step error;
// whoever installed the hook recognises it with is_interrupted() and reports
// its own reason (a KeyboardInterrupt, say).
//
// Hooks are per thread: worker threads of a parallel step have none, so a step
// is never cut short.  A loop that results in the same values is unaffected
// whether or not a hook is installed.
#pragma once

#include <chrono>

#include "foundation/core_error.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr std::chrono::milliseconds kInterruptPollInterval{50};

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
  InterruptHook hook_;
  bool stopped_ = false;
  ScopedInterruptHook* previous_;
};

// Between steps: ok, or interrupted_error() when the installed hook asks to
// stop (now or at an earlier poll of the same installation).
Status poll_interrupt();

// The error of a stopped computation; recognised by address, not by text.
CoreError interrupted_error();
bool is_interrupted(const CoreError& e);

}  // namespace quorvane
