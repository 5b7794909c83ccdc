// Interpreter-lock bookkeeping of the binding layer.
//
// Each thread counts how often it currently holds the interpreter lock through
// the binding layer.  Entries add one (`CallFrame`), a compute phase saves the
// count, zeroes it and releases the lock (`Unlocked`), and code on foreign
// threads that must call Python takes the lock with `WithGil`.  A reference
// dropped while the count is zero cannot be released safely; it is queued in
// the process-wide deferred-release pool and released, in order, whenever a
// thread enters a call or takes the lock back.
//
// Interpreter exit: a thread that waits for the lock when the interpreter
// starts to finalize is ended by the interpreter with a forced unwind, which
// cannot pass the binding's noexcept frames (the process would abort).  So:
//   - an exit hook (registered with `atexit` by `register_exit_hook`, so it
//     runs on the exiting thread before finalization starts) marks the
//     process as exiting, then gives up the lock for as long as threads are
//     already on their way to take it (at most about a second), so that none
//     is left waiting when finalization starts;
//   - from then on every place that takes the lock (`Unlocked`, `WithGil`, the
//     signal check of a compute phase) parks its thread for good instead, on
//     every thread but the exiting one;
//   - a thread ended while running a Python callable (inside `WithGil`) parks
//     in the first binding destructor the forced unwind reaches: a reference
//     dropped without the lock is queued, and `~WithGil` parks when the
//     thread no longer holds the lock.
// A parked thread neither touches the interpreter nor holds anything the exit
// needs; the process ends around it.
#pragma once

#include <optional>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"

namespace quorvane::py {

// The calling thread's hold count (negative: entering is forbidden).
long& lock_hold_count() noexcept;

// Releases the references queued by threads that did not hold the lock.
// Requires the interpreter lock.
void drain_deferred_releases() noexcept;

// Number of queued references (for diagnostics and tests).
std::size_t deferred_release_count() noexcept;

// Registers the exit hook (see the top of this file); lock required.
PyResult<void> register_exit_hook();

// True on the thread whose PyErr_CheckSignals runs the signal handlers (the
// main thread of the main interpreter).  Lock required.
bool runs_signal_handlers() noexcept;

// Runs the interpreter's signal handlers (PyErr_CheckSignals; lock held) and
// returns the exception one of them raised, if any.
std::optional<PendingError> run_signal_handlers() noexcept;

// Clears the interpreter's current exception for code that must go on (lock
// held).  A KeyboardInterrupt is not lost: SIGINT is latched again, so the
// call's next signal check (at the latest the one before its compute phase)
// raises it anew.
void clear_error_keeping_interrupts() noexcept;

// Blocks the calling thread forever (see the top of this file).
[[noreturn]] void park_thread_for_exit() noexcept;

// Bookkeeping of one entry from the interpreter into the module.
class CallFrame {
 public:
  CallFrame() noexcept;
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;
};

// Releases the interpreter lock for the lifetime of the object and takes it
// back afterwards (then drains the deferred releases).  Touch no Python object
// while it lives.
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // Takes the lock back briefly, runs the interpreter's signal handlers
  // (PyErr_CheckSignals) and releases it again.  Returns the exception a
  // handler raised (KeyboardInterrupt for Ctrl-C), if any.
  std::optional<PendingError> check_signals() noexcept;

 private:
  long saved_count_;
  PyThreadState* saved_state_;
};

// Takes the interpreter lock from any thread (a worker evaluating a Python
// callable) and counts it as held for the lifetime of the object.
class WithGil {
 public:
  WithGil() noexcept;
  ~WithGil();
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace quorvane::py
