#include "binding/entry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "foundation/fork_safe.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane::py {

void raise_panic(const char* message) noexcept { PyErr_SetString(panic_exception_type(), message); }

void raise_in_flight_exception() noexcept {
  try {
    throw;
  } catch (const MemoryRequestRefused& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
}

bool PhaseInterrupt::should_stop(void* self) noexcept {
  auto* p = static_cast<PhaseInterrupt*>(self);
  if (!p->raised_) p->raised_ = p->unlocked_ != nullptr ? p->unlocked_->check_signals() : run_signal_handlers();
  return p->raised_.has_value();
}

}  // namespace quorvane::py

// Each extension module links its own copy of the core, so a test module in the
// same process sets this module's poll observer (foundation/interrupt.hpp)
// through this symbol, found with dlsym on the module's file.
extern "C" __attribute__((visibility("default"))) void quorvane_set_poll_observer(
    const quorvane::PollObserver* observer) noexcept {
  quorvane::set_poll_observer(observer);
}

// For tests (through ctypes on the module's file): makes this module's figure
// of the memory the machine has available (foundation/memory_budget.hpp)
// `bytes`, or the system's again for a negative value, so a test shows what a
// call does where little memory is available.
extern "C" __attribute__((visibility("default"))) void quorvane_fake_available_memory(long long bytes) noexcept {
  quorvane::set_available_memory_override(bytes < 0 ? std::nullopt
                                                    : std::optional<std::uint64_t>(static_cast<std::uint64_t>(bytes)));
}

// For the fork tests of a test module in the same process (found with dlsym,
// as above): the names of this module's fork-safe locks
// (foundation/fork_safe.hpp), fn(ctx, name) for each.
extern "C" __attribute__((visibility("default"))) void quorvane_fork_lock_names(void (*fn)(void*, const char*),
                                                                                void* ctx) noexcept {
  quorvane::for_each_fork_lock(fn, ctx);
}

// Takes this module's fork-safe lock `name` on the calling thread, writes one
// byte to signal_fd once it holds it, and keeps it until a fork of the
// process waits for it (foundation/fork_safe.hpp) or timeout_s seconds have
// passed.  Returns 1 when a fork waited for it, 0 after the timeout, -1 for
// an unknown name.  Call it without the interpreter lock.
extern "C" __attribute__((visibility("default"))) int quorvane_hold_lock_until_fork(const char* name, int signal_fd,
                                                                                    double timeout_s) noexcept {
  struct Wait {
    const char* name;
    int fd;
    std::chrono::steady_clock::time_point until;
    bool forked = false;
  } w{name, signal_fd,
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_s))};
  const bool known = quorvane::hold_fork_lock(
      name,
      [](void* p) {
        auto* w = static_cast<Wait*>(p);
        const char byte = 1;
        if (write(w->fd, &byte, 1) != 1) return;
        while (!(w->forked = quorvane::fork_is_taking(w->name)) && std::chrono::steady_clock::now() < w->until)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      },
      &w);
  if (!known) return -1;
  return w.forked ? 1 : 0;
}
