#include "binding/entry.hpp"

namespace quorvane::py {

void raise_panic(const char* message) noexcept { PyErr_SetString(panic_exception_type(), message); }

void raise_in_flight_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
}

}  // namespace quorvane::py
