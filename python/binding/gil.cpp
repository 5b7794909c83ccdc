#include "binding/gil.hpp"

#include <atomic>
#include <csignal>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/fork_safe.hpp"

namespace quorvane::py {

namespace {

thread_local constinit long t_hold_count = 0;
// Whether the thread has entered the module (CallFrame).
thread_local constinit bool t_entered = false;

// Exit state (see gil.hpp): set by the exit hook on the exiting thread.
std::atomic<bool> g_exiting{false};
std::atomic<std::thread::id> g_exiting_thread{};
// Threads between "not exiting yet" and "holds the lock".
std::atomic<long> g_taking_lock{0};

// True on a thread that must not take the lock any more.
bool must_not_take_lock() noexcept {
  return g_exiting.load() && g_exiting_thread.load() != std::this_thread::get_id();
}

// Whether the calling thread currently holds the interpreter lock (without
// needing it).
bool thread_holds_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

// One attempt to take the lock: parks the thread when the process is
// exiting; otherwise counted until `taken()` so the exit hook can let it pass.
class TakingLock {
 public:
  TakingLock() noexcept {
    g_taking_lock.fetch_add(1);
    if (must_not_take_lock()) {
      g_taking_lock.fetch_sub(1);
      park_thread_for_exit();
    }
  }
  void taken() noexcept {
    if (!done_) g_taking_lock.fetch_sub(1);
    done_ = true;
  }
  ~TakingLock() { taken(); }

 private:
  bool done_ = false;
};

PyObject* exit_hook(PyObject*, PyObject*) noexcept {
  g_exiting_thread.store(std::this_thread::get_id());
  g_exiting.store(true);
  // Threads already on their way to the lock get it now, while finalization
  // has not started; later ones park.
  for (int i = 0; i < 1000 && g_taking_lock.load() > 0; ++i) {
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef kExitHookDef = {"_quorvane_exit_hook", &exit_hook, METH_NOARGS,
                            "Marks the process as exiting for the threads of quorvane's compute phases."};

// The references queued for release by threads without the interpreter
// lock.  Its mutex is taken by such threads, and by a fork
// (foundation/fork_safe.hpp); both made while the module is loaded.
ForkSafeMutex g_queue_mutex{"deferred releases"};
std::vector<PyObject*> g_queued;

}  // namespace

long& lock_hold_count() noexcept { return t_hold_count; }

PyResult<void> register_exit_hook() {
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return PendingError::fetch();
  Ref hook = Ref::steal(PyCFunction_New(&kExitHookDef, nullptr));
  if (!hook) return PendingError::fetch();
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return PendingError::fetch();
  return {};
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
  // At exit, a thread ended by the interpreter while it ran a callable still
  // counts the lock as held; it queues the reference instead.
  if (t_hold_count > 0 && (!g_exiting.load(std::memory_order_relaxed) || thread_holds_lock())) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard<ForkSafeMutex> lock(g_queue_mutex);
    g_queued.push_back(object);
  } catch (...) {
    // Out of memory while queueing: leaking one reference is the only safe
    // choice without the interpreter lock.
  }
}

void drain_deferred_releases() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard<ForkSafeMutex> lock(g_queue_mutex);
    if (g_queued.empty()) return;
    batch.swap(g_queued);
  }
  for (PyObject* p : batch) Py_DECREF(p);
}

std::size_t deferred_release_count() noexcept {
  std::lock_guard<ForkSafeMutex> lock(g_queue_mutex);
  return g_queued.size();
}

CallFrame::CallFrame() noexcept {
  if (t_hold_count < 0) Py_FatalError("quorvane: entry into the module while the lock-hold count is negative");
  ++t_hold_count;
  if (!t_entered) {
    // A thread that ran before the module was loaded has the module's
    // thread-local block (the C++ runtime's exception state among it) in its
    // static storage, but its table of such blocks learns of the module at
    // the first access through that table, which may have to grow it (an
    // allocation glibc cannot report).  That access is made here, on entry,
    // rather than at the thread's first throw, when memory has run out.
    (void)std::uncaught_exceptions();
    t_entered = true;
  }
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

void clear_error_keeping_interrupts() noexcept {
  const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
  PyErr_Clear();
  if (interrupt) PyErr_SetInterruptEx(SIGINT);
}

Unlocked::Unlocked() noexcept : saved_count_(t_hold_count) {
  t_hold_count = 0;
  saved_state_ = PyEval_SaveThread();
}

Unlocked::~Unlocked() {
  {
    TakingLock taking;
    PyEval_RestoreThread(saved_state_);
  }
  t_hold_count = saved_count_;
  drain_deferred_releases();
}

std::optional<PendingError> Unlocked::check_signals() noexcept {
  {
    TakingLock taking;
    PyEval_RestoreThread(saved_state_);
  }
  t_hold_count = saved_count_;
  // The handlers first: a release may run a finalizer, and a signal handled
  // inside that Python code would end there as an unraisable exception.
  std::optional<PendingError> raised = run_signal_handlers();
  drain_deferred_releases();
  t_hold_count = 0;
  saved_state_ = PyEval_SaveThread();
  return raised;
}

namespace {
PyGILState_STATE ensure_unless_exiting() noexcept {
  TakingLock taking;
  return PyGILState_Ensure();
}
}  // namespace

WithGil::WithGil() noexcept : state_(ensure_unless_exiting()) {
  ++t_hold_count;
  drain_deferred_releases();
}

WithGil::~WithGil() {
  // Reached by the forced unwind of a thread the interpreter ended at exit:
  // the lock is gone and must not be released.
  if (g_exiting.load(std::memory_order_relaxed) && !thread_holds_lock()) park_thread_for_exit();
  --t_hold_count;
  PyGILState_Release(state_);
}

}  // namespace quorvane::py
