/*
 * Creates the QuorvaneError exception type on first use and builds the pending errors the module
 * raises. Each one carries text in the "[Kind] message" form and is passed to
 * PendingError::quorvane.
 */
#include "module/error.hpp"

#include <string>

namespace quorvane::py {

namespace {

constexpr const char* kQuorvaneErrorDoc =
    "Exception raised by quorvane-py operations.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "kind : str\n"
    "    Discriminator string matching the C-ABI `QuorvaneStatus` names:\n"
    "    ``GridMismatch``, ``NanInf``, ``OutOfDomain``, ``BoundaryFailure``,\n"
    "    ``CflViolated``, ``ConvergenceFailed``, ``Unsupported``, ``Panic``.\n";

}  // namespace

PyObject* quorvane_error_type() {
  static PyObject* type = nullptr;
  // After the first successful creation the cached type is returned, and no new type is created.
  if (type != nullptr) return type;
  PyObject* created =
      PyErr_NewExceptionWithDoc("quorvane.QuorvaneError", kQuorvaneErrorDoc, PyExc_Exception, nullptr);
  if (created == nullptr) {
    // The interpreter's creation error is dropped and replaced by the binding panic exception.
    PyErr_Clear();
    PyErr_SetString(panic_exception_type(), "Failed to initialize new exception type.");
    return nullptr;
  }
  // Creation can run Python code (and so switch threads); keep the first type.
  if (type == nullptr)
    type = created;
  else
    Py_DECREF(created);
  return type;
}

PendingError make_py_error(const char* kind, std::string_view message) {
  // For example, kind "NanInf" and message "u0 not finite" give "[NanInf] u0 not finite".
  std::string text = "[";
  text += kind;
  text += "] ";
  text += message;
  return PendingError::quorvane(std::move(text));
}

PendingError make_py_error(ReportKind kind, std::string_view message) {
  // The enum is turned into its name by report_kind_name and then formatted the same way.
  return make_py_error(report_kind_name(kind), message);
}

PendingError core_error_to_py(const CoreError& error) {
  return PendingError::quorvane(classify_core_error(error).text());
}

PendingError panic_error() { return PendingError::quorvane(kPanicMessage); }

}  // namespace quorvane::py
