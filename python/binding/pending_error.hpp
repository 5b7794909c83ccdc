// Pending errors and the result type of binding bodies.
//
// A `PendingError` describes the exception a body wants to raise.  Apart from
// `fetch()` (an exception already raised by the interpreter) it holds only
// plain text, so it can be built without the interpreter lock, for instance in
// a compute phase; the exception object is created when `restore()` hands it
// to the interpreter.
//
// `PyResult<T>` is a value or a `PendingError`; every body returns one.
// QV_PY_TRY / QV_PY_ASSIGN propagate the error, like QV_TRY for core results.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <optional>
#include <variant>

#include "binding/ref.hpp"

namespace quorvane::py {

class PendingError {
 public:
  enum class Class : std::uint8_t {
    Quorvane,       // the module's QuorvaneError; message is the full "[Kind] text"
    TypeError,
    ValueError,
    RuntimeError,
    OverflowError,  // raised without a message
    MemoryError,
    SystemError,
    Panic,          // the binding layer's own panic exception (a BaseException)
    Raised,         // an exception object fetched from the interpreter
  };

  static PendingError quorvane(std::string full_text) { return {Class::Quorvane, std::move(full_text)}; }
  static PendingError type_error(std::string m) { return {Class::TypeError, std::move(m)}; }
  static PendingError value_error(std::string m) { return {Class::ValueError, std::move(m)}; }
  static PendingError runtime_error(std::string m) { return {Class::RuntimeError, std::move(m)}; }
  static PendingError overflow_error() { return {Class::OverflowError, {}}; }
  // A MemoryError; with an empty message the interpreter's own (PyErr_NoMemory).
  static PendingError memory_error(std::string m = {}) { return {Class::MemoryError, std::move(m)}; }
  static PendingError system_error(std::string m) { return {Class::SystemError, std::move(m)}; }
  // TypeError for a complex value where a real one is taken (the imaginary
  // part is never dropped silently); `subject` starts the message.  A
  // converter that words failures in its own terms keeps this refusal (see
  // replace_failure).
  static PendingError complex_refused(std::string subject);
  static PendingError panic(std::string m) { return {Class::Panic, std::move(m)}; }

  // Takes the interpreter's current exception (lock required).  When none is
  // set: SystemError "attempted to fetch exception but none was set".
  static PendingError fetch();

  Class error_class() const noexcept { return cls_; }
  const std::string& message() const noexcept { return message_; }
  // The exception object of a fetched error (null otherwise).
  PyObject* raised() const noexcept { return raised_.get(); }
  // True when this is a TypeError, built or fetched.
  bool is_type_error() const;
  // True for a complex_refused error.
  bool is_complex_refusal() const noexcept { return complex_; }
  // True for an error that no converter may replace with its own message: an
  // exception that is not an Exception (KeyboardInterrupt, SystemExit, ...)
  // or a MemoryError.  Lock required for a fetched error.
  bool propagates() const;

  // Sets the error as the interpreter's current exception (lock required).
  void restore() &&;

 private:
  PendingError(Class c, std::string m) : cls_(c), message_(std::move(m)) {}
  Class cls_;
  std::string message_;
  bool complex_ = false;
  Ref raised_;
};

// The binding layer's panic exception type (subclass of BaseException),
// created once; not registered in the module.
PyObject* panic_exception_type();

template <class T>
class [[nodiscard]] PyResult {
 public:
  PyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  PyResult(PendingError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  PendingError& error() & { return std::get<1>(v_); }
  PendingError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, PendingError> v_;
};

template <>
class [[nodiscard]] PyResult<void> {
 public:
  PyResult() = default;
  PyResult(PendingError error) : error_(std::in_place, std::move(error)) {}
  bool ok() const noexcept { return !error_.has_value(); }
  PendingError& error() & { return *error_; }
  PendingError&& error() && { return std::move(*error_); }

 private:
  std::optional<PendingError> error_;
};

// `r`, or when it failed, replacement() in place of its error, unless that
// error propagates (see PendingError::propagates): a converter reports a
// failed conversion in its own words but never hides a KeyboardInterrupt.
// A complex value stays a TypeError that says so, worded after the
// replacement's text (which names the argument).
//   QV_PY_ASSIGN(auto v, replace_failure(extract_f64_sequence(o), [] { return PendingError::type_error("..."); }));
PendingError complex_refusal_of(const PendingError& replacement);
template <class T, class Make>
PyResult<T> replace_failure(PyResult<T> r, Make&& replacement) {
  if (r.ok() || r.error().propagates()) return r;
  if (r.error().is_complex_refusal()) return complex_refusal_of(PendingError(replacement()));
  return replacement();
}

}  // namespace quorvane::py

#define QV_PY_TRY(expr)                                          \
  do {                                                           \
    auto&& qv_py_try_r_ = (expr);                                \
    if (!qv_py_try_r_.ok()) return std::move(qv_py_try_r_).error(); \
  } while (0)

#define QV_PY_CONCAT_INNER_(a, b) a##b
#define QV_PY_CONCAT_(a, b) QV_PY_CONCAT_INNER_(a, b)
// `QV_PY_ASSIGN(double tau, args.f64(0));`
#define QV_PY_ASSIGN(lhs, expr) QV_PY_ASSIGN_IMPL_(QV_PY_CONCAT_(qv_py_r_, __LINE__), lhs, expr)
#define QV_PY_ASSIGN_IMPL_(tmp, lhs, expr)             \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  lhs = std::move(tmp).value()
