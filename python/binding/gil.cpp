#include "binding/gil.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::py {

namespace {

thread_local long t_hold_count = 0;

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}

std::vector<PyObject*>& pool() {
  static std::vector<PyObject*> queued;
  return queued;
}

}  // namespace

long& lock_hold_count() noexcept { return t_hold_count; }

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool runs_signal_handlers() noexcept {
#if PY_VERSION_HEX < 0x030E0000
  return _PyOS_IsMainThread() != 0;
#else
  return true;  // the check is a cheap no-op on other threads
#endif
}

void park_thread_for_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void release_reference(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (t_hold_count > 0) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(pool_mutex());
    pool().push_back(object);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the only safe
    // choice without the interpreter lock.
  }
}

void drain_deferred_releases() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(pool_mutex());
    if (pool().empty()) return;
    batch.swap(pool());
  }
  for (PyObject* p : batch) Py_DECREF(p);
}

std::size_t deferred_release_count() noexcept {
  std::lock_guard<std::mutex> lock(pool_mutex());
  return pool().size();
}

CallFrame::CallFrame() noexcept {
  if (t_hold_count < 0) Py_FatalError("quorvane: entry into the module while the lock-hold count is negative");
  ++t_hold_count;
  drain_deferred_releases();
}

CallFrame::~CallFrame() { --t_hold_count; }

std::optional<PendingError> run_signal_handlers() noexcept {
  if (PyErr_CheckSignals() == 0) return std::nullopt;
  try {
    return PendingError::fetch();
  } catch (...) {
    // No memory to keep the exception: report the stop as a MemoryError.
    PyErr_Clear();
    return PendingError::memory_error();
  }
}

Unlocked::Unlocked() noexcept : saved_count_(t_hold_count) {
  t_hold_count = 0;
  saved_state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  if (interpreter_finalizing()) park_thread_for_exit();
  PyEval_RestoreThread(saved_state_);
  t_hold_count = saved_count_;
  drain_deferred_releases();
}

std::optional<PendingError> Unlocked::check_signals() noexcept {
  if (interpreter_finalizing()) park_thread_for_exit();
  PyEval_RestoreThread(saved_state_);
  t_hold_count = saved_count_;
  drain_deferred_releases();
  std::optional<PendingError> raised = run_signal_handlers();
  t_hold_count = 0;
  saved_state_ = PyEval_SaveThread();
  return raised;
}

namespace {
PyGILState_STATE ensure_unless_finalizing() noexcept {
  if (interpreter_finalizing()) park_thread_for_exit();
  return PyGILState_Ensure();
}
}  // namespace

WithGil::WithGil() noexcept : state_(ensure_unless_finalizing()) {
  ++t_hold_count;
  drain_deferred_releases();
}

WithGil::~WithGil() {
  --t_hold_count;
  PyGILState_Release(state_);
}

}  // namespace quorvane::py
