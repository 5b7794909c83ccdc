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
  // Refusals that a converter wording failures in its own terms keeps (see
  // replace_failure), because they say what no other wording would:
  //  - complex_refused: TypeError for a complex value where a real one is
  //    taken (the imaginary part is never dropped silently);
  //  - masked_refused: TypeError for a numpy.ma.MaskedArray with masked
  //    entries (the values under the mask are never read as data; see
  //    unmasked in binding/numpy.hpp);
  //  - shape_refused: an ndarray of real numbers taken as a flat sequence
  //    whose dimension count is not one; its message is `message`, and a
  //    converter keeps its own kind and text, followed by " (got an array of
  //    shape {shape}, which is not one-dimensional)".
  // `subject` starts the message of the first two.
  static PendingError complex_refused(std::string subject);
  static PendingError masked_refused(std::string subject);
  static PendingError shape_refused(std::string message, std::string shape);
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
  // True for a complex_refused / masked_refused / shape_refused error.
  bool is_complex_refusal() const noexcept { return kept_ == Kept::kComplex; }
  bool is_masked_refusal() const noexcept { return kept_ == Kept::kMasked; }
  bool is_shape_refusal() const noexcept { return kept_ == Kept::kShape; }
  // A refusal of the values themselves (complex or masked), which no other
  // reading of the same object can avoid.
  bool refuses_values() const noexcept { return is_complex_refusal() || is_masked_refusal(); }
  // True for any of the three kept refusals.
  bool is_kept_refusal() const noexcept { return kept_ != Kept::kNone; }
  // True for an error that no converter may replace with its own message: an
  // exception that is not an Exception (KeyboardInterrupt, SystemExit, ...)
  // or a MemoryError.  Lock required for a fetched error.
  bool propagates() const;

  // Sets the error as the interpreter's current exception (lock required).
  void restore() &&;

 private:
  enum class Kept : std::uint8_t { kNone, kComplex, kMasked, kShape };
  friend PendingError kept_refusal_of(const PendingError& refusal, PendingError replacement);
  PendingError(Class c, std::string m) : cls_(c), message_(std::move(m)) {}
  Class cls_;
  std::string message_;
  Kept kept_ = Kept::kNone;
  std::string shape_;  // shape_refused: the array's shape, "(8, 1)"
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
// A kept refusal (complex values, masked entries, a shape) stays one, worded
// after the replacement's text, which names the argument (kept_refusal_of).
//   QV_PY_ASSIGN(auto v, replace_failure(extract_f64_sequence(o), [] { return PendingError::type_error("..."); }));
// The kept refusal `refusal` in the words of `replacement`: a complex or
// masked refusal whose subject is the replacement's text (without a
// QuorvaneError's "[Kind] " label), a shape refusal as the replacement itself
// with the shape added to its text (a fetched exception unchanged).
PendingError kept_refusal_of(const PendingError& refusal, PendingError replacement);
template <class T, class Make>
PyResult<T> replace_failure(PyResult<T> r, Make&& replacement) {
  if (r.ok() || r.error().propagates()) return r;
  if (r.error().is_kept_refusal()) return kept_refusal_of(r.error(), replacement());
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
