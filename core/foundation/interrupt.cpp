#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

thread_local ScopedInterruptHook* t_hook = nullptr;
// Time of the last hook call on this thread (or of the first installation).
thread_local std::chrono::steady_clock::time_point t_last_poll{};
thread_local bool t_poll_clock_started = false;

const char kInterrupted[] = "computation interrupted";

}  // namespace

ScopedInterruptHook::ScopedInterruptHook(InterruptHook hook) noexcept : hook_(hook), previous_(t_hook) {
  if (!t_poll_clock_started) {
    t_last_poll = std::chrono::steady_clock::now();
    t_poll_clock_started = true;
  }
  t_hook = this;
}

ScopedInterruptHook::~ScopedInterruptHook() { t_hook = previous_; }

Status poll_interrupt() {
  ScopedInterruptHook* h = t_hook;
  if (h == nullptr) return ok_status();
  if (h->stopped_) return Err(interrupted_error());
  if (h->hook_.should_stop == nullptr) return ok_status();
  const auto now = std::chrono::steady_clock::now();
  if (now - t_last_poll < kInterruptPollInterval) return ok_status();
  h->stopped_ = h->hook_.should_stop(h->hook_.context);
  t_last_poll = std::chrono::steady_clock::now();
  if (h->stopped_) return Err(interrupted_error());
  return ok_status();
}

CoreError interrupted_error() { return CoreError::domain_violation(kInterrupted, 0.0); }

bool is_interrupted(const CoreError& e) { return e.kind == ErrorKind::DomainViolation && e.text == kInterrupted; }

}  // namespace quorvane
