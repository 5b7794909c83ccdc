#include "entry.hpp"

namespace quorvane::py {

void raise_panic(const char* message) noexcept { PyErr_SetString(panic_exception_type(), message); }

}  // namespace quorvane::py
