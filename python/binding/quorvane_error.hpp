// QuorvaneError and the conversion of failures into it.
//
// Every failure the module reports on its own account is a QuorvaneError whose
// single argument reads "[Kind] message".  `make_py_error` builds one from a
// kind and a message, `core_error_to_py` from a core error; both touch no
// interpreter object and may run without the interpreter lock.
//
// Every instance has a read-only attribute `kind`, the kind named by the
// bracketed prefix of its message (see message_kind), also for instances that
// Python code creates; its message, str() and args are left as they are.
#pragma once

#include <optional>
#include <string_view>

#include "binding/pending_error.hpp"
#include "foundation/core_error.hpp"
#include "foundation/error_kind.hpp"
#include "foundation/result.hpp"

namespace quorvane::py {

// The exception type, created on first use (interpreter lock required).  If
// the interpreter refuses to create it, the binding panic exception is set
// ("Failed to initialize new exception type.") and null is returned.
PyObject* quorvane_error_type();

// The kind of a message "[Kind] text": the text between a leading '[' and the
// first ']', when that is a non-empty word (no blank, tab, newline or '[');
// nothing otherwise.  `kind` of an instance whose message has no such prefix
// (or whose first argument is not a str, or that has none) is None.
std::optional<std::string_view> message_kind(std::string_view message) noexcept;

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
