/*
 * Defines the module's QuorvaneError type and the helpers that build its "[Kind] message" text.
 * quorvane_error_type() creates the type on first use and caches it in a static; if creation
 * fails, it reports the failure with the binding panic exception instead. The `kind` attribute is
 * a getter that re-reads args[0] on every access and parses it with message_kind. make_py_error,
 * core_error_to_py and panic_error only build text into a PendingError, so the exception object is
 * made later, when restore() asks for the type.
 */
#include "binding/quorvane_error.hpp"

#include <string>

#include "binding/entry.hpp"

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

// The getter reads the message each time, so `kind` always agrees with args
// (an instance built from Python, or whose args were replaced, included).
PyResult<Ref> kind_body(PyObject* self) {
  // The getter goes through the attribute lookup rather than a cached value, so a subclass or a
  // Python-side reassignment of args is seen.
  Ref args = Ref::steal(PyObject_GetAttrString(self, "args"));
  if (!args) return PendingError::fetch();
  // A missing or non-tuple args is answered with None, not with an error, so that reading `kind`
  // never fails for an odd instance.
  if (!PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) == 0) return none();
  PyObject* first = PyTuple_GET_ITEM(args.get(), 0);
  if (!PyUnicode_Check(first)) return none();
  Py_ssize_t length = 0;
  // This fails when the str cannot be encoded as UTF-8; that error is fetched and raised from the
  // getter.
  const char* text = PyUnicode_AsUTF8AndSize(first, &length);
  if (text == nullptr) return PendingError::fetch();
  // For example, "[CflViolated] step too large" yields "CflViolated". The view points into the
  // UTF-8 buffer of `first`, which `args` keeps alive until the new str has been built.
  const std::optional<std::string_view> kind = message_kind(std::string_view(text, static_cast<std::size_t>(length)));
  if (!kind) return none();
  return Ref::steal(PyUnicode_FromStringAndSize(kind->data(), static_cast<Py_ssize_t>(kind->size())));
}

// This has static storage, because the descriptor made in create_type keeps a pointer to this
// definition for as long as the type lives.
PyGetSetDef kKindGetter = getter_def<&kind_body>(
    "kind",
    "The kind of the error, read from the bracketed prefix of its message: \"CflViolated\" for\n"
    "\"[CflViolated] ...\".  None when the message has no such prefix (an instance built from\n"
    "Python with another message).");

// The class with its `kind` attribute; null with the interpreter's error set.
PyObject* create_type() {
  // The type is held by a Ref, so a failure in the two steps below drops it instead of leaking it.
  Ref type = Ref::steal(
      PyErr_NewExceptionWithDoc("quorvane.QuorvaneError", kQuorvaneErrorDoc, PyExc_Exception, nullptr));
  if (!type) return nullptr;
  Ref kind = Ref::steal(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.get()), &kKindGetter));
  if (!kind || PyObject_SetAttrString(type.get(), "kind", kind.get()) < 0) return nullptr;
  return type.release();
}

}  // namespace

PyObject* quorvane_error_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  PyObject* created = create_type();
  if (created == nullptr) {
    // The creation error is replaced, so callers always see the panic exception rather than
    // whatever the interpreter raised.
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

// Examples: "[]x" fails on end == 1, "[Cfl Violated] x" fails on the blank, "[A[B] x" fails on the
// inner '[', and "[NanInf x" fails because it has no ']'.
std::optional<std::string_view> message_kind(std::string_view message) noexcept {
  if (message.empty() || message.front() != '[') return std::nullopt;
  const std::size_t end = message.find(']');
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  const std::string_view kind = message.substr(1, end - 1);
  if (kind.find_first_of(" \t\r\n[") != std::string_view::npos) return std::nullopt;
  return kind;
}

// For example, make_py_error("NanInf", "u0 has NaN") gives "[NanInf] u0 has NaN", whose `kind`
// then reads "NanInf".
PendingError make_py_error(const char* kind, std::string_view message) {
  std::string text = "[";
  text += kind;
  text += "] ";
  text += message;
  return PendingError::quorvane(std::move(text));
}

PendingError make_py_error(ReportKind kind, std::string_view message) {
  return make_py_error(report_kind_name(kind), message);
}

PendingError core_error_to_py(const CoreError& error) {
  return PendingError::quorvane(classify_core_error(error).text());
}

// Because kPanicMessage starts with "[Panic]", a caught panic surfaces as a QuorvaneError whose
// kind is "Panic", not as the BaseException panic type.
PendingError panic_error() { return PendingError::quorvane(kPanicMessage); }

}  // namespace quorvane::py
