#include "binding/entry.hpp"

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
