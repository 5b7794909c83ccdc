/*
 * Builds the PendingError values that need more than a constructor, namely a fetched interpreter
 * exception and the three kept refusals, and hands any PendingError to the interpreter in
 * restore(). fetch() takes the current exception and keeps only its normalised value, with the
 * traceback attached to it. restore() can then rebuild the type from Py_TYPE and the traceback
 * from the value itself. kept_refusal_of rewords a kept refusal in a converter's replacement text
 * while keeping the refusal's kind. The panic type is created on first use and cached in a static;
 * QuorvaneError comes from quorvane_error_type().
 */
#include "binding/pending_error.hpp"

#include "binding/quorvane_error.hpp"

namespace quorvane::py {

namespace {

// Only TypeError, ValueError, RuntimeError and SystemError reach this through restore()'s default
// case; every other class has its own case there, so the null default is not reached from
// restore().
PyObject* builtin_type(PendingError::Class c) {
  switch (c) {
    case PendingError::Class::TypeError: return PyExc_TypeError;
    case PendingError::Class::ValueError: return PyExc_ValueError;
    case PendingError::Class::RuntimeError: return PyExc_RuntimeError;
    case PendingError::Class::OverflowError: return PyExc_OverflowError;
    case PendingError::Class::MemoryError: return PyExc_MemoryError;
    case PendingError::Class::SystemError: return PyExc_SystemError;
    default: return nullptr;
  }
}

}  // namespace

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    PyObject* created = PyErr_NewExceptionWithDoc(
        "quorvane.BindingPanic",
        "Internal failure of the quorvane binding layer.\n\n"
        "Derives from BaseException, so ``except Exception`` does not hide it.\n"
        "Please report it.",
        PyExc_BaseException, nullptr);
    // Aborting is the only way out here, because the panic type is itself what other creation
    // failures are reported with.
    if (created == nullptr) Py_FatalError("quorvane: could not create the panic exception type");
    // Another thread may have created it while the lock was given up inside
    // the call above; keep the first.
    if (type == nullptr)
      type = created;
    else
      Py_DECREF(created);
  }
  return type;
}

// PyErr_Fetch clears the interpreter's indicator, so after this call the exception lives only in
// the returned PendingError.
PendingError PendingError::fetch() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return system_error("attempted to fetch exception but none was set");
  }
  // Normalising turns a lazily set (type, value) pair into a real exception instance, so `value`
  // is never a bare string or tuple when it is stored.
  PyErr_NormalizeException(&type, &value, &tb);
  // Only the value is kept, so the traceback must ride on it; restore() reads it back with
  // PyException_GetTraceback.
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(tb);
  // The type is not stored; restore() recomputes it from Py_TYPE(value).
  Py_DECREF(type);
  PendingError e(Class::Raised, {});
  e.raised_ = Ref::steal(value);
  return e;
}

PendingError PendingError::complex_refused(std::string subject) {
  // For example, complex_refused("expected real values") gives "expected real values (complex
  // values are refused: pass the real part, .real)".
  PendingError e(Class::TypeError, std::move(subject) + " (complex values are refused: pass the real part, .real)");
  e.kept_ = Kept::kComplex;
  return e;
}

PendingError PendingError::masked_refused(std::string subject) {
  PendingError e(Class::TypeError,
                 std::move(subject) + " (masked entries are refused: pass a.filled(value) with the values meant for them)");
  e.kept_ = Kept::kMasked;
  return e;
}

// The message is used whole, and the shape is kept apart so that kept_refusal_of can append it to
// a converter's own wording.
PendingError PendingError::shape_refused(std::string message, std::string shape) {
  PendingError e(Class::TypeError, std::move(message));
  e.kept_ = Kept::kShape;
  e.shape_ = std::move(shape);
  return e;
}

// For example, with shape "(8, 1)" and type_error("x must be a sequence"), the result is "x must
// be a sequence (got an array of shape (8, 1), which is not one-dimensional)". A fetched
// replacement is returned as it is, since restore() ignores its message.
PendingError kept_refusal_of(const PendingError& refusal, PendingError replacement) {
  if (refusal.is_shape_refusal()) {
    if (replacement.cls_ == PendingError::Class::Raised) return replacement;
    replacement.message_ += " (got an array of shape " + refusal.shape_ + ", which is not one-dimensional)";
    replacement.kept_ = PendingError::Kept::kShape;
    replacement.shape_ = refusal.shape_;
    return replacement;
  }
  // A fetched replacement has an empty message, so it falls back to the default subjects below.
  std::string text = replacement.message();
  // A QuorvaneError's text without its "[Kind] " label.
  if (replacement.error_class() == PendingError::Class::Quorvane && !text.empty() && text.front() == '[') {
    // Only the first "] " is cut: "[OutOfDomain] bad x" becomes "bad x", and a text without "] "
    // keeps its label.
    const std::size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  if (refusal.is_masked_refusal()) return PendingError::masked_refused(text.empty() ? "got a masked array" : text);
  return PendingError::complex_refused(text.empty() ? "expected real values" : text);
}

bool PendingError::is_type_error() const {
  if (cls_ == Class::TypeError) return true;
  // GivenExceptionMatches also accepts subclasses of TypeError.
  return cls_ == Class::Raised && raised_ && PyErr_GivenExceptionMatches(raised_.get(), PyExc_TypeError);
}

bool PendingError::propagates() const {
  if (cls_ == Class::MemoryError) return true;
  if (cls_ != Class::Raised || !raised_) return false;
  // This is true for BaseException-only exceptions such as KeyboardInterrupt, and for MemoryError
  // and its subclasses; built errors other than MemoryError always return false.
  return !PyErr_GivenExceptionMatches(raised_.get(), PyExc_Exception) ||
         PyErr_GivenExceptionMatches(raised_.get(), PyExc_MemoryError);
}

// The method is callable only on an rvalue, because the Raised case releases raised_.
void PendingError::restore() && {
  switch (cls_) {
    case Class::Raised: {
      PyObject* value = raised_.release();
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
      // PyErr_Restore steals all three references: the extra one taken on the type, the released
      // value, and the new reference that PyException_GetTraceback returns.
      Py_INCREF(type);
      PyErr_Restore(type, value, PyException_GetTraceback(value));
      return;
    }
    case Class::Quorvane: {
      PyObject* type = quorvane_error_type();
      // quorvane_error_type() has already set the panic exception, so nothing more is set here.
      if (type == nullptr) return;  // creation failed; its error is set
      PyErr_SetString(type, message_.c_str());
      return;
    }
    case Class::Panic: PyErr_SetString(panic_exception_type(), message_.c_str()); return;
    // Overflow errors carry no message by construction.
    case Class::OverflowError: PyErr_SetNone(PyExc_OverflowError); return;
    case Class::MemoryError:
      if (message_.empty()) {
        PyErr_NoMemory();
      } else {
        PyErr_SetString(PyExc_MemoryError, message_.c_str());
      }
      return;
    default: PyErr_SetString(builtin_type(cls_), message_.c_str()); return;
  }
}

}  // namespace quorvane::py
