// Stopping long computations between steps.
//
// A loop that may run for long (a step loop, the sub-steps of one large step,
// the operator applications of one sub-step) calls poll_interrupt() between two
// of its units, at points where stopping leaves nothing half written that the
// caller keeps (a step that writes its output only at its end may poll inside).  Without a hook
// installed on the calling thread the call only reads two thread-local
// pointers and the poll observer's (below; null unless a test watches).  An embedding application (the Python binding, for its compute
// phases) installs an InterruptHook with ScopedInterruptHook; poll_interrupt()
// then calls it at most once per kInterruptPollInterval of wall time.  Most
// polls only count down: the clock is read every `stride` polls (at most 16),
// the stride growing while reads come less than 1 ms apart and falling back to
// 1 when they come more than 5 ms apart, so tiny steps pay little and the hook
// still runs within a few milliseconds of its interval even when polls slow
// down suddenly.  When the hook asks to stop, poll_interrupt() returns
// interrupted_error(), and so does every later poll under the same
// installation, so nested loops unwind at their next poll.  The loop
// propagates the error like any other step error; whoever installed the hook
// recognises it with is_interrupted() and reports its own reason (a
// KeyboardInterrupt, say).
//
// A whole call is made interruptible by run_interruptible(): the hook is asked
// once before the work, between its steps, and once after it, so a stop
// request that the hook's source holds at any moment of the call is seen by
// that call (see there).
//
// A test can watch every poll (set_poll_observer below): while an observer
// is set, each poll of a thread that has a hook installed reads the clock and
// reports to it, and it may have the hook asked at once; a poll of a thread
// without one reports too (a loop outside any interruptible call: one that
// runs with the interpreter lock held, say).  Without an observer a hooked
// poll pays nothing for this (the observer is looked up only where the clock
// is read, and after a stop) and an unhooked one a load of a null pointer.
//
// Hooks are per thread.  The helper threads of a fan-out (run_chunks in
// worker_pool.hpp) follow the stop of the thread that started it: while the
// caller's hook has asked to stop, their polls fail too (ScopedStopFollower),
// so a multi-step chunk on a helper ends at its next poll.  A chunk that does
// not poll (the nodes of one step) always runs to its end, so a step is never
// cut short.  A loop that results in the same values is unaffected whether or
// not a hook is installed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Calls `hook` now (not rate-limited) and counts it as this thread's latest
// hook call, so the polls that follow wait a full interval before calling a
// hook again.  False for an empty hook.
bool call_interrupt_hook(InterruptHook hook);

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
  friend Status poll_interrupt_while_waiting();
  // The poll that reads the clock (and maybe calls the hook); `waiting`: a
  // poll of poll_interrupt_while_waiting().
  Status poll_clock(bool waiting);
  // A poll after the hook has asked to stop: the interrupted error.
  static Status poll_after_stop(bool waiting);

  InterruptHook hook_;
  bool stopped_ = false;
  ScopedInterruptHook* previous_;
  std::uint32_t countdown_ = 1;
  std::uint32_t stride_ = 1;
  std::chrono::steady_clock::time_point last_read_{};
};

// The calling thread's installation (maintained by ScopedInterruptHook).
// Constant-initialised (as is the followed stop flag below), so a poll reads
// it directly instead of through the thread-local initialisation wrapper.
extern thread_local constinit ScopedInterruptHook* t_interrupt_hook;

// The stop flag the calling thread follows (maintained by ScopedStopFollower).
extern thread_local constinit const std::atomic<bool>* t_followed_stop;

struct PollObserver;

namespace detail {
// The observer of set_poll_observer (null: none).
extern std::atomic<const PollObserver*> g_poll_observer;
// Tells the observer of a poll of a thread without a hook.
void report_unhooked_poll() noexcept;
}  // namespace detail

// Makes the polls of the calling thread fail while `*stop` is set, for the
// lifetime of the object.  Used by the helper threads of a
// fan-out, whose `stop` the calling thread sets when its own hook has asked to
// stop.
class ScopedStopFollower {
 public:
  explicit ScopedStopFollower(const std::atomic<bool>* stop) noexcept : previous_(t_followed_stop) {
    t_followed_stop = stop;
  }
  ~ScopedStopFollower() { t_followed_stop = previous_; }
  ScopedStopFollower(const ScopedStopFollower&) = delete;
  ScopedStopFollower& operator=(const ScopedStopFollower&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Between steps: ok, or interrupted_error() when the installed hook asks to
// stop (now or at an earlier poll of the same installation), or when the
// followed stop flag is set.
inline Status poll_interrupt() {
  const std::atomic<bool>* followed = t_followed_stop;
  if (followed != nullptr && followed->load(std::memory_order_relaxed)) return Err(interrupted_error());
  ScopedInterruptHook* h = t_interrupt_hook;
  if (h == nullptr) {
    if (detail::g_poll_observer.load(std::memory_order_relaxed) != nullptr) [[unlikely]]
      detail::report_unhooked_poll();
    return ok_status();
  }
  if (h->stopped_) return ScopedInterruptHook::poll_after_stop(false);
  if (--h->countdown_ != 0) return ok_status();
  return h->poll_clock(false);
}

// For a thread that waits for others instead of stepping (it wakes every few
// milliseconds): the same as poll_interrupt() but reads the clock at every
// call; the hook is still called at most once per kInterruptPollInterval.
Status poll_interrupt_while_waiting();

// Work units (items visited, entries written) between two polls of a WorkPoll:
// tens of microseconds of the cheapest passes, so even a pass whose items
// cost ten times more is polled every millisecond or so.
inline constexpr std::uint64_t kWorkUnitsPerPoll = std::uint64_t{1} << 14;

// Polling for one long pass that is not made of steps (a set-up call walking
// millions of nodes, rows or entries): the pass reports the work it has done
// with tick(units), which calls poll_interrupt() once per kWorkUnitsPerPoll
// units, so the pass stops at a tick soon after the hook has asked to stop.  A
// row of many entries counts them all (tick(1 + row length)), so two polls are
// never much more than kWorkUnitsPerPoll units of work apart, however the work
// is spread over the items.
class WorkPoll {
 public:
  Status tick(std::uint64_t units = 1) {
    done_ += units;
    if (done_ < kWorkUnitsPerPoll) return ok_status();
    done_ = 0;
    return poll_interrupt();
  }

 private:
  std::uint64_t done_ = 0;
};

// The WorkPoll of a pass that must run to its end (one whose caller has no way
// to report an interrupt): tick() always succeeds.
struct NoWorkPoll {
  static Status tick(std::uint64_t = 1) { return ok_status(); }
};

// fn(begin, end) over consecutive blocks of [0, count), each of one poll's
// work, with a tick of `poll` (a WorkPoll or NoWorkPoll) after each: the shape
// of every long fill or copy below.  The first writes of a large fill map its
// pages, so a fill costs what its size says, not only what it computes.
template <class Poll, class Fn>
Status for_each_polled_block(std::size_t count, Poll& poll, Fn&& fn) {
  for (std::size_t done = 0; done < count;) {
    const std::size_t end = done + std::min<std::size_t>(count - done, kWorkUnitsPerPoll);
    fn(done, end);
    QV_TRY(poll.tick(end - done));
    done = end;
  }
  return ok_status();
}

// `count` copies of `value` appended to v in blocks of one poll's work, each
// ticked on `poll` (a WorkPoll or NoWorkPoll).
template <class T, class Poll>
Status append_polled(std::vector<T>& v, std::size_t count, const T& value, Poll& poll) {
  return for_each_polled_block(count, poll, [&](std::size_t begin, std::size_t end) {
    v.insert(v.end(), end - begin, value);
  });
}

// The values of `from` appended to v in blocks of one poll's work, each
// ticked on `poll`: the copy of a long array given to a call.
template <class T, class Poll>
Status append_polled(std::vector<T>& v, std::span<const T> from, Poll& poll) {
  return for_each_polled_block(from.size(), poll, [&](std::size_t begin, std::size_t end) {
    v.insert(v.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
             from.begin() + static_cast<std::ptrdiff_t>(end));
  });
}

// A new vector of `count` copies of `value` (allocated at once, then written
// in blocks of one poll's work, each ticked on `poll`): the zeroed table that a
// pass then writes in any order.
template <class T, class Poll>
Result<std::vector<T>> filled_polled(std::size_t count, const T& value, Poll& poll) {
  std::vector<T> v;
  v.reserve(count);
  QV_TRY(append_polled(v, count, value, poll));
  return v;
}

// A new vector of `count` value-initialised elements (zeros), made as
// filled_polled makes its copies; each block is cleared as a whole (a memset
// for the arithmetic types and their pairs), as fast as one clear of the whole
// vector.
template <class T, class Poll>
Result<std::vector<T>> zeros_polled(std::size_t count, Poll& poll) {
  std::vector<T> v;
  v.reserve(count);
  QV_TRY(for_each_polled_block(count, poll, [&](std::size_t, std::size_t end) { v.resize(end); }));
  return v;
}

// A new vector holding the values of `from`, copied as filled_polled fills.
template <class T, class Poll>
Result<std::vector<T>> copied_polled(std::span<const T> from, Poll& poll) {
  std::vector<T> v;
  v.reserve(from.size());
  QV_TRY(append_polled(v, from, poll));
  return v;
}

// ---- watching the polls (for tests) ------------------------------------------

// What kind of poll an observer is told about.
enum class PollKind {
  Work,       // a poll_interrupt() between steps or strides of work
  Waiting,    // a poll_interrupt_while_waiting() of a thread waiting for others
  AfterStop,  // a poll_interrupt() after the hook asked to stop (it fails at once)
  Unhooked,   // a poll_interrupt() of a thread without a hook
};

// An observer of the polls of every thread.  on_poll runs on the polling
// thread, at the poll.  For a thread that has a hook installed, returning true
// has the hook asked at this poll, however recently it was last asked (ignored
// after a stop), and while an observer is set every poll of such a thread
// reads the clock and reaches it (no poll only counts down).  A thread
// without a hook (a pool thread, one that only follows another's stop, a
// loop outside any interruptible call) reports its polls as Unhooked, and
// what on_poll returns is ignored; a waiting poll of such a thread is not
// reported.
struct PollObserver {
  bool (*on_poll)(void* context, PollKind kind) = nullptr;
  void* context = nullptr;
};

// Sets the process-wide observer (null: none), which must stay valid until it
// is replaced.  For tests: the observer sees the polls of every thread and
// changes their pace.
void set_poll_observer(const PollObserver* observer) noexcept;

// Where run_interruptible saw the hook ask to stop.
enum class InterruptedAt {
  None,   // nowhere: the work ran to its end
  Entry,  // before the work (the work did not run)
  Work,   // at a poll of the work
  Exit,   // after the work
};

// Runs work() as one interruptible call on the calling thread.  The hook is
// called once before the work (a stop request that came earlier stops the
// call before anything is computed), is installed for the work (its polls
// call it at most every kInterruptPollInterval), and, unless it has already
// asked to stop, is called once more after the work (a request that came after
// the last poll, or during work that does not poll, still stops this call).
// A request the hook's source holds at any moment before that last call
// therefore stops the call; one that comes later is left to the next check.
// An empty hook runs work() alone.  The work's own results are the caller's
// business: after a stop they are to be discarded.
template <class Work>
InterruptedAt run_interruptible(InterruptHook hook, Work&& work) {
  if (hook.should_stop == nullptr) {
    work();
    return InterruptedAt::None;
  }
  if (call_interrupt_hook(hook)) return InterruptedAt::Entry;
  {
    ScopedInterruptHook installed(hook);
    work();
    if (installed.stopped()) return InterruptedAt::Work;
  }
  if (call_interrupt_hook(hook)) return InterruptedAt::Exit;
  return InterruptedAt::None;
}

}  // namespace quorvane
