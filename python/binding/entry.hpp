// Entries from the interpreter into the module, and the compute phase.
//
// Each Python-visible item is a C entry instantiated from one of the shared
// wrappers below with the address of its body.  A wrapper counts the lock as
// held by the thread, drains the deferred releases, runs the body under a C++
// exception fence and turns its outcome into the interpreter's convention:
//   value              -> returned
//   PendingError       -> raised, failure value returned
//   std::bad_alloc     -> MemoryError (a MemoryRequestRefused with its text)
//   any other C++ exception (quorvane::Panic included)
//                      -> the binding panic exception carrying its message
//
// Body signatures:
//   fastcall:  PyResult<Ref> body(PyObject* self, const Args& args)
//              (self is the module for module functions, the class for static
//               constructors' METH_STATIC: null)
//   noargs:    PyResult<Ref> body(PyObject* self)
//   new:       PyResult<Ref> body(PyTypeObject* cls, const Args& args)
//   repr:      PyResult<Ref> body(PyObject* self)
//   getter:    PyResult<Ref> body(PyObject* self)
//   len:       PyResult<std::size_t> body(PyObject* self)
//
// Method tables:
//   PyMethodDef methods[] = {
//       fastcall_method<kEvalAtSpec, &eval_at_body>("eval_at", kEvalAtDoc),
//       noargs_method<&values_body>("values", kValuesDoc),
//       {nullptr, nullptr, 0, nullptr}};
//
// The compute phase (`compute`) runs a callable with the interpreter lock
// released, under its own fence: a C++ exception there becomes the Panic-kind
// QuorvaneError, std::bad_alloc a MemoryError; a core Result's error is turned
// into a QuorvaneError by core_error_to_py after the lock is back.  On the
// main thread the phase is one interruptible call (run_interruptible,
// foundation/interrupt.hpp) whose hook runs the interpreter's signal handlers:
// once before the lock is released, so a signal that came earlier in the call
// (while its arguments were converted, say) stops it before any work; between
// the steps of core loops, at most every 50 ms, taking the lock briefly; and
// once after the lock is back, so a signal that came after the last poll (or
// during work that does not poll) still stops this call.  An exception raised
// there (KeyboardInterrupt) stops the loop at its next poll and is the phase's
// result, whatever the callable returned; the caller keeps its state (what the
// callable wrote into caller memory itself, a zero-copy buffer say, stays
// written when the check after it raises).
//
// The module exports one C symbol, quorvane_set_poll_observer: each extension
// module links its own copy of the core, and a test module in the same process
// watches this module's interrupt polls through it (set_poll_observer in
// foundation/interrupt.hpp).
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "binding/quorvane_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/result.hpp"

namespace quorvane::py {

// Sets the binding panic exception with `message`.
void raise_panic(const char* message) noexcept;

// Inside a catch block: sets the Python error for the C++ exception in flight
// (std::bad_alloc: MemoryError; anything else: the binding panic exception).
void raise_in_flight_exception() noexcept;

template <class Fn>
PyObject* object_entry(Fn&& fn) noexcept {
  CallFrame frame;
  try {
    PyResult<Ref> r = fn();
    if (!r.ok()) {
      std::move(r).error().restore();
      return nullptr;
    }
    Ref value = std::move(r).value();
    // A body may return the null result of a failed C-API call.
    if (!value) {
      PendingError::fetch().restore();
      return nullptr;
    }
    return value.release();
  } catch (...) {
    raise_in_flight_exception();
  }
  return nullptr;
}

template <const ArgSpec& Spec, auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return object_entry([&]() -> PyResult<Ref> {
    QV_PY_ASSIGN(Args a, parse_fastcall(Spec, args, nargs, kwnames));
    return Body(self, static_cast<const Args&>(a));
  });
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return object_entry([&]() -> PyResult<Ref> { return Body(self); });
}

template <const ArgSpec& Spec, auto Body>
PyObject* new_entry(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return object_entry([&]() -> PyResult<Ref> {
    QV_PY_ASSIGN(Args a, parse_tuple_dict(Spec, args, kwargs));
    return Body(cls, static_cast<const Args&>(a));
  });
}

template <auto Body>
PyObject* repr_entry(PyObject* self) noexcept {
  return object_entry([&]() -> PyResult<Ref> { return Body(self); });
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return object_entry([&]() -> PyResult<Ref> { return Body(self); });
}

template <auto Body>
Py_ssize_t len_entry(PyObject* self) noexcept {
  CallFrame frame;
  try {
    PyResult<std::size_t> r = Body(self);
    if (!r.ok()) {
      std::move(r).error().restore();
      return -1;
    }
    if (r.value() > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      return -1;
    }
    return static_cast<Py_ssize_t>(r.value());
  } catch (...) {
    raise_in_flight_exception();
  }
  return -1;
}

// Method-table rows.
template <const ArgSpec& Spec, auto Body>
constexpr PyMethodDef fastcall_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<Spec, Body>)),
          METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}
template <auto Body>
constexpr PyMethodDef noargs_method(const char* name, const char* doc, int extra_flags = 0) {
  return {name, &noargs_entry<Body>, METH_NOARGS | extra_flags, doc};
}
template <auto Body>
constexpr PyGetSetDef getter_def(const char* name, const char* doc) {
  return {name, &getter_entry<Body>, nullptr, doc, nullptr};
}

// ---- compute phase -------------------------------------------------------------

template <class T>
struct UnwrapCore {
  using type = T;
};
template <class T>
struct UnwrapCore<Result<T>> {
  using type = T;
};

template <class T>
struct IsPyResult : std::false_type {};
template <class T>
struct IsPyResult<PyResult<T>> : std::true_type {};

// The interrupt hook of one compute phase (see the top of this file): runs the
// interpreter's signal handlers, directly while the lock is held, through the
// phase's Unlocked while it is released.
class PhaseInterrupt {
 public:
  InterruptHook hook() noexcept { return InterruptHook{&PhaseInterrupt::should_stop, this}; }
  // The exception a signal handler raised during the phase, if any.
  std::optional<PendingError>& raised() noexcept { return raised_; }

  // Marks the lock as released through `unlocked` for the lifetime of the
  // object (declare it after the Unlocked, so it ends first).
  class Released {
   public:
    Released(PhaseInterrupt& phase, Unlocked* unlocked) noexcept : phase_(phase) { phase_.unlocked_ = unlocked; }
    ~Released() { phase_.unlocked_ = nullptr; }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

   private:
    PhaseInterrupt& phase_;
  };

 private:
  static bool should_stop(void* self) noexcept;
  Unlocked* unlocked_ = nullptr;
  std::optional<PendingError> raised_;
};

namespace detail {

template <bool kReleaseLock, class Fn>
auto run_phase(Fn&& fn) -> PyResult<typename UnwrapCore<std::invoke_result_t<Fn&>>::type> {
  using R = std::invoke_result_t<Fn&>;
  using T = typename UnwrapCore<R>::type;
  std::optional<R> out;
  std::optional<PendingError> failure;
  PhaseInterrupt phase;
  const auto work = [&] {
    std::optional<Unlocked> unlocked;
    if constexpr (kReleaseLock) unlocked.emplace();
    PhaseInterrupt::Released released(phase, unlocked ? &*unlocked : nullptr);
    try {
      out.emplace(fn());
    } catch (const MemoryRequestRefused& e) {
      failure.emplace(PendingError::memory_error(e.what()));
    } catch (const std::bad_alloc&) {
      failure.emplace(PendingError::memory_error());
    } catch (...) {
      failure.emplace(panic_error());
    }
  };
  // Only the thread that runs signal handlers checks for them.
  run_interruptible(runs_signal_handlers() ? phase.hook() : InterruptHook{}, work);
  if (phase.raised()) return std::move(*phase.raised());
  if (failure) return std::move(*failure);
  if constexpr (std::is_same_v<R, T>) {
    return std::move(*out);
  } else if constexpr (std::is_void_v<T>) {
    if (!out->ok()) return core_error_to_py(out->error());
    return PyResult<void>{};
  } else {
    if (!out->ok()) return core_error_to_py(out->error());
    return std::move(*out).value();
  }
}

template <bool kReleaseLock, class Fn>
PyResult<void> run_void_phase(Fn&& fn) {
  PyResult<bool> r = run_phase<kReleaseLock>([&] {
    fn();
    return true;
  });
  if (!r.ok()) return std::move(r).error();
  return {};
}

}  // namespace detail

// Runs fn() without the interpreter lock.  fn must not touch Python objects.
// Returns PyResult<R> for a plain return type R, PyResult<T> for a core
// Result<T> (its error converted by core_error_to_py), and fn's own PyResult
// when it returns one (see below).  Core loops in fn that
// poll for interrupts (poll_interrupt) stop at the next poll after a signal
// handler raised, and the phase then fails with that exception; so it does
// when a handler raises just before fn starts or just after it ends.
template <class Fn>
auto compute(Fn&& fn) -> PyResult<typename UnwrapCore<std::invoke_result_t<Fn&>>::type> {
  return detail::run_phase<true>(std::forward<Fn>(fn));
}

// Same for a callable returning nothing.
template <class Fn>
  requires std::is_void_v<std::invoke_result_t<Fn&>>
PyResult<void> compute(Fn&& fn) {
  return detail::run_void_phase<true>(std::forward<Fn>(fn));
}

// Same for a callable whose checks are worded by the binding: it returns a
// PyResult (its errors built without the lock, by make_py_error say), whose
// failure is the phase's failure.
template <class Fn>
  requires IsPyResult<std::invoke_result_t<Fn&>>::value
std::invoke_result_t<Fn&> compute(Fn&& fn) {
  auto r = detail::run_phase<true>(std::forward<Fn>(fn));
  if (!r.ok()) return std::move(r).error();
  return std::move(r).value();
}

// The compute phase of an evaluation that keeps the interpreter lock (serial
// work on the calling thread): the same fence, results and interrupt polling
// as compute(), with the signal handlers run directly.
template <class Fn>
auto compute_holding_lock(Fn&& fn) -> PyResult<typename UnwrapCore<std::invoke_result_t<Fn&>>::type> {
  return detail::run_phase<false>(std::forward<Fn>(fn));
}

}  // namespace quorvane::py
