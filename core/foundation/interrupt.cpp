/*
 * Keeps each thread's interrupt state and decides when a poll really calls the hook.
 * ScopedInterruptHook objects form a per-thread stack through previous_. The thread-local
 * t_last_call is shared by all installations on a thread, so a new installation waits out the
 * interval since any earlier hook call. poll_clock adapts the countdown stride to the pace of
 * clock reads and consults the optional process-wide observer. Once a hook has said stop, later
 * polls skip the clock and fail through poll_after_stop.
 */
#include "foundation/interrupt.hpp"

namespace quorvane {

thread_local constinit ScopedInterruptHook* t_interrupt_hook = nullptr;
thread_local constinit const std::atomic<bool>* t_followed_stop = nullptr;

namespace {

// Time of the last hook call on this thread (or of the first installation).
thread_local std::chrono::steady_clock::time_point t_last_call{};
thread_local bool t_clock_started = false;

// A small cap keeps the gap between clock reads short when polls that came
// fast (a spin-wait, tiny steps) suddenly slow down, e.g. when the machine is
// loaded: a read is at most kMaxStride polls away, whatever their pace.
constexpr std::uint32_t kMaxStride = 16;

const char kInterrupted[] = "computation interrupted";

}  // namespace

namespace detail {

std::atomic<const PollObserver*> g_poll_observer{nullptr};

void report_unhooked_poll() noexcept {
  if (const PollObserver* observer = g_poll_observer.load(std::memory_order_acquire))
    (void)observer->on_poll(observer->context, PollKind::Unhooked);
}

}  // namespace detail

using detail::g_poll_observer;

void set_poll_observer(const PollObserver* observer) noexcept {
  g_poll_observer.store(observer, std::memory_order_release);
}

bool call_interrupt_hook(InterruptHook hook) {
  if (hook.should_stop == nullptr) return false;
  const bool stop = hook.should_stop(hook.context);
  t_last_call = std::chrono::steady_clock::now();
  t_clock_started = true;
  return stop;
}

ScopedInterruptHook::ScopedInterruptHook(InterruptHook hook) noexcept : hook_(hook), previous_(t_interrupt_hook) {
  last_read_ = std::chrono::steady_clock::now();
  // Only the first installation on a thread seeds t_last_call; later ones keep the earlier call
  // time, so a call split into short phases is still polled at the usual rate.
  if (!t_clock_started) {
    t_last_call = last_read_;
    t_clock_started = true;
  }
  t_interrupt_hook = this;
}

ScopedInterruptHook::~ScopedInterruptHook() { t_interrupt_hook = previous_; }

Status ScopedInterruptHook::poll_clock(bool waiting) {
  const auto now = std::chrono::steady_clock::now();
  const auto since_read = now - last_read_;
  last_read_ = now;
  // Example: reads 0.3 ms apart grow the stride 1, 2, 4, 8, 16 and it stops at kMaxStride; a gap
  // over 5 ms resets it to 1; a gap of 1 to 5 ms leaves it unchanged.
  if (since_read < std::chrono::milliseconds(1)) {
    if (stride_ < kMaxStride) stride_ *= 2;
  } else if (since_read > std::chrono::milliseconds(5)) {
    stride_ = 1;
  }
  bool ask_now = false;
  if (const PollObserver* observer = g_poll_observer.load(std::memory_order_acquire)) {
    // While an observer is set, the stride is forced to 1, so every poll reaches the clock and the
    // observer.
    stride_ = 1;
    ask_now = observer->on_poll(observer->context, waiting ? PollKind::Waiting : PollKind::Work);
  }
  countdown_ = stride_;
  // The hook runs only once kInterruptPollInterval has passed since this thread's last hook call,
  // unless the observer asked for it now.
  if (hook_.should_stop == nullptr || (!ask_now && now - t_last_call < kInterruptPollInterval)) return ok_status();
  stopped_ = call_interrupt_hook(hook_);
  if (stopped_) return Err(interrupted_error());
  return ok_status();
}

Status ScopedInterruptHook::poll_after_stop(bool waiting) {
  if (const PollObserver* observer = g_poll_observer.load(std::memory_order_acquire))
    (void)observer->on_poll(observer->context, waiting ? PollKind::Waiting : PollKind::AfterStop);
  return Err(interrupted_error());
}

// Unlike poll_interrupt, this skips the countdown, so every call reads the clock.
Status poll_interrupt_while_waiting() {
  const std::atomic<bool>* followed = t_followed_stop;
  if (followed != nullptr && followed->load(std::memory_order_relaxed)) return Err(interrupted_error());
  ScopedInterruptHook* h = t_interrupt_hook;
  if (h == nullptr) return ok_status();
  if (h->stopped_) return ScopedInterruptHook::poll_after_stop(true);
  return h->poll_clock(true);
}

CoreError interrupted_error() { return CoreError::domain_violation(kInterrupted, 0.0); }

bool is_interrupted(const CoreError& e) { return e.kind == ErrorKind::DomainViolation && e.text == kInterrupted; }

}  // namespace quorvane
