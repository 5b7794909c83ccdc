// Owned Python references.
//
// `Ref` owns one reference.  `Ref::steal(p)` adopts a new reference (as returned
// by most C-API calls), `Ref::ref(p)` takes an extra reference to a borrowed
// one, `release()` hands the reference back to the caller.  The destructor
// may run on a thread that does not hold the interpreter lock: the reference is
// then queued and released at the next entry into the module (see gil.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quorvane::py {

// Drops one reference: at once when this thread holds the interpreter lock
// through the binding layer, otherwise queued for the next entry.
void release_reference(PyObject* object) noexcept;

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }

  // Adopts a new reference (may be null).
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes an additional reference to a borrowed object (may be null).
  static Ref ref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }
  // Another owned reference to the same object (interpreter lock required).
  Ref clone() const noexcept { return ref(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up ownership without dropping the reference.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) release_reference(p);
  }

 private:
  PyObject* p_ = nullptr;
};

// A new reference to None (the result of methods that return nothing).
inline Ref none() noexcept { return Ref::ref(Py_None); }

}  // namespace quorvane::py
