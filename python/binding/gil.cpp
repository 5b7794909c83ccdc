#include "binding/gil.hpp"

#include <mutex>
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

Unlocked::Unlocked() noexcept : saved_count_(t_hold_count) {
  t_hold_count = 0;
  saved_state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  PyEval_RestoreThread(saved_state_);
  t_hold_count = saved_count_;
  drain_deferred_releases();
}

WithGil::WithGil() noexcept : state_(PyGILState_Ensure()) {
  ++t_hold_count;
  drain_deferred_releases();
}

WithGil::~WithGil() {
  --t_hold_count;
  PyGILState_Release(state_);
}

}  // namespace quorvane::py
