// QuorvaneError and the conversion of failures into it.
//
// Every failure the module reports on its own account is a QuorvaneError whose
// single argument reads "[Kind] message".  `make_py_error` builds one from a
// kind and a message, `core_error_to_py` from a core error; both touch no
// interpreter object and may run without the interpreter lock.
#pragma once

#include "binding/pending_error.hpp"
#include "foundation/core_error.hpp"
#include "foundation/error_kind.hpp"
#include "foundation/result.hpp"

namespace quorvane::py {

// The exception type, created on first use (interpreter lock required).  If
// the interpreter refuses to create it, the binding panic exception is set
// ("Failed to initialize new exception type.") and null is returned.
PyObject* quorvane_error_type();

// "[kind] message".
PendingError make_py_error(const char* kind, std::string_view message);
PendingError make_py_error(ReportKind kind, std::string_view message);

// The one conversion of a core error into a Python error.
PendingError core_error_to_py(const CoreError& error);

// A core Status as a binding result, its error converted by core_error_to_py:
// `QV_PY_TRY(from_core(require_finite<"alpha">(alpha)));`
inline PyResult<void> from_core(const Status& status) {
  if (status.ok()) return {};
  return core_error_to_py(status.error());
}

// The message of a panic caught in a compute phase (a QuorvaneError).
inline constexpr const char* kPanicMessage = "[Panic] internal C++ panic \u2014 please file an issue";
PendingError panic_error();

}  // namespace quorvane::py
