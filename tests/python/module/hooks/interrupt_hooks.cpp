// Test-only extension module `_quorvane_interrupt_hooks`, built with the test suite.
//
// Trips SIGINT with PyErr_SetInterruptEx (what the interpreter's own C handler
// does when the signal arrives) at moments of a call that a signal sent from
// outside only hits by chance: between two compute phases, while the lock is
// held; after the last poll of a compute phase; and while the calling thread
// of a fan-out waits for the pool threads.  Also reads a float vector argument
// under a hook that asks to stop, to show where that read polls.
//
// Watches the polls of the calls of another extension module of the process
// (quorvane itself, whose copy of the core is not this module's), through the
// poll observer that module exports: counts them by kind, notes at each work
// poll whether the polling thread holds the interpreter lock (the polls of
// threads without an interrupt hook too: a loop that runs outside the compute
// phases, with the lock held, is seen), notes the longest time the calling
// thread went without a poll, and may trip SIGINT at the k-th poll and have
// the call's hook asked right then.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "drift1d/shift1d.hpp"
#include "foundation/characteristic.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "module/convert.hpp"
#include "hook_module.hpp"

namespace quorvane::py::interrupt_hooks {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Steps run by the measured compute phases, and calls that got past them.
std::atomic<std::int64_t> g_steps{0};
std::atomic<std::int64_t> g_completed{0};

void busy_for(std::chrono::steady_clock::duration d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Up to `steps` steps of about 20 µs, polled; counted when `count`.
void polled_steps(std::int64_t steps, bool count) {
  for (std::int64_t k = 0; k < steps; ++k) {
    if (!poll_interrupt().ok()) return;
    busy_for(microseconds(20));
    if (count) g_steps.fetch_add(1);
  }
}

void trip_sigint() { PyErr_SetInterruptEx(SIGINT); }

// The steps on pool threads; the calling thread's own chunk ends as soon as
// they all run, and SIGINT is tripped from another thread once that chunk
// has ended (the caller then waits for the others) and every pool thread has
// made a step.
void steps_while_the_caller_waits(std::int64_t steps) {
  const std::size_t helpers = std::min<std::size_t>(3, std::max<std::size_t>(available_threads(), 2) - 1);
  struct Ctx {
    std::int64_t steps;
    std::size_t helpers;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> stepping{0};  // pool threads past their first step
    std::atomic<bool> caller_done{false};
  } ctx{steps, helpers};
  std::thread tripper([&] {
    while (!ctx.caller_done.load() || ctx.stepping.load() < helpers) std::this_thread::sleep_for(milliseconds(1));
    trip_sigint();
  });
  quorvane::detail::run_chunks(
      helpers + 1, helpers + 1,
      [](void* c, std::size_t k) {
        auto* x = static_cast<Ctx*>(c);
        if (k == 0) {
          while (x->started.load() < x->helpers) std::this_thread::sleep_for(microseconds(100));
          x->caller_done.store(true);
          return;
        }
        x->started.fetch_add(1);
        const std::int64_t first = std::min<std::int64_t>(x->steps, 1);
        polled_steps(first, true);
        x->stepping.fetch_add(1);
        polled_steps(x->steps - first, true);
      },
      &ctx, true);
  tripper.join();
}

constexpr Param kPhaseParams[] = {{"at"}, {"steps"}};
constexpr ArgSpec kSigintInCall{nullptr, "sigint_in_call", kPhaseParams};

// sigint_in_call(at, steps): a call whose measured compute phase runs `steps`
// polled steps (on pool threads for "caller waiting"), with SIGINT tripped at
// `at`: "before phase" (after a first, unmeasured phase of 60 ms, so that a
// poll has just asked the handlers, and before the measured one, the lock
// held), "after last poll", "caller waiting" or "nowhere".  The call counts as
// completed once its measured phase succeeded.
PyResult<Ref> sigint_in_call(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view at, args.str(0));
  QV_PY_ASSIGN(const std::size_t steps, args.usize(1));
  const auto n = static_cast<std::int64_t>(steps);
  if (at == "before phase") {
    QV_PY_TRY(compute([] { polled_steps(3000, false); }));
    trip_sigint();
  }
  QV_PY_TRY(compute([&] {
    if (at == "caller waiting") {
      steps_while_the_caller_waits(n);
    } else {
      polled_steps(n, true);
    }
    if (at == "after last poll") trip_sigint();
  }));
  g_completed.fetch_add(1);
  return Ref::ref(Py_None);
}

constexpr Param kStepsParams[] = {{"steps"}};
constexpr ArgSpec kStepsHoldingLock{nullptr, "steps_holding_lock", kStepsParams};
constexpr ArgSpec kStepsOutsidePhase{nullptr, "steps_outside_phase", kStepsParams};

// steps_holding_lock(steps): `steps` polled steps in a compute phase that
// keeps the interpreter lock, counted.
PyResult<Ref> steps_holding_lock(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::size_t steps, args.usize(0));
  QV_PY_TRY(compute_holding_lock([&] {
    polled_steps(static_cast<std::int64_t>(steps), true);
    return true;
  }));
  return none();
}

// steps_outside_phase(steps): `steps` polled steps run in the body itself,
// outside any compute phase (so with the lock held and no interrupt hook),
// counted.
PyResult<Ref> steps_outside_phase(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::size_t steps, args.usize(0));
  polled_steps(static_cast<std::int64_t>(steps), true);
  return none();
}

// counters() -> (steps, completed).
PyResult<Ref> counters(PyObject*) {
  return Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(g_steps.load()),
                                  static_cast<long long>(g_completed.load())));
}

constexpr Param kReadParams[] = {{"values"}};
constexpr ArgSpec kReadUnderStop{nullptr, "read_under_stopping_hook", kReadParams};

// read_under_stopping_hook(values) -> bool: `values` held as a float vector
// argument (hold_f64, converted by extract_f64_sequence), then its values read
// on this thread under a hook that asks to stop whenever it is asked,
// installed a poll interval before the read (so the first poll that reads the
// clock asks it).  True when the read ended with the interrupted error.
PyResult<Ref> read_under_stopping_hook(PyObject*, const Args& args) {
  QV_PY_ASSIGN(HeldF64 held, hold_f64(args.get(0), &extract_f64_sequence));
  bool stopped = false;
  {
    const Unlocked unlocked;
    const InterruptHook stop{[](void*) { return true; }, nullptr};
    const ScopedInterruptHook scope(stop);
    std::this_thread::sleep_for(kInterruptPollInterval + milliseconds(10));
    Result<std::vector<double>> values = held.take();
    stopped = !values.ok() && is_interrupted(values.error());
  }
  return Ref::ref(stopped ? Py_True : Py_False);
}

// ---- watching the polls of another module ----------------------------------------

using SetPollObserver = void (*)(const PollObserver*) noexcept;

// The counts of one watch; reset when a watch starts.
struct PollWatch {
  std::atomic<std::int64_t> released{0};    // work polls of a hooked thread without the lock
  std::atomic<std::int64_t> held{0};        // work polls of any thread holding the lock
  std::atomic<std::int64_t> waiting{0};     // polls of a thread waiting for others
  std::atomic<std::int64_t> after_stop{0};  // work polls after the stop
  std::atomic<std::int64_t> elsewhere{0};   // polls of threads without a hook or the lock
  std::atomic<std::int64_t> polls{0};       // work and waiting polls of hooked threads
  std::int64_t trip_at = 0;                 // the poll that trips SIGINT (0: none)
  std::atomic<bool> tripped{false};
  // The clock (ns) at the start of the watch or the latest work or waiting
  // poll of a hooked thread, and the longest interval between two of those
  // moments (or since the last one, at the end of the watch).
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<std::int64_t> longest_ns{0};
  // The process's resident bytes at the same moments, and the largest growth
  // between two of them: memory first touched by work that did not poll.
  std::atomic<std::int64_t> last_resident{0};
  std::atomic<std::int64_t> most_grown{0};
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's resident set in bytes (/proc/self/statm), 0 when unread.
std::int64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

void note_max(std::atomic<std::int64_t>& most, std::int64_t value) {
  std::int64_t seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

// Ends the interval since the last noted moment at `now`.
void note_moment(PollWatch& w, std::int64_t now) {
  note_max(w.longest_ns, now - w.last_ns.exchange(now));
  const std::int64_t resident = resident_bytes();
  note_max(w.most_grown, resident - w.last_resident.exchange(resident));
}

PollWatch g_watch;
SetPollObserver g_set_observer = nullptr;

bool on_poll(void* context, PollKind kind) {
  auto* w = static_cast<PollWatch*>(context);
  switch (kind) {
    case PollKind::AfterStop:
      w->after_stop.fetch_add(1);
      return false;
    case PollKind::Waiting:
      w->waiting.fetch_add(1);
      break;
    case PollKind::Work:
      (PyGILState_Check() ? w->held : w->released).fetch_add(1);
      break;
    case PollKind::Unhooked:
      // A pool thread, another thread's call, or a loop outside any compute
      // phase: only its lock state counts.
      (PyGILState_Check() ? w->held : w->elsewhere).fetch_add(1);
      return false;
  }
  note_moment(*w, now_ns());
  if (w->polls.fetch_add(1) + 1 != w->trip_at) return false;
  trip_sigint();
  w->tripped.store(true);
  return true;
}

const PollObserver kObserver{&on_poll, &g_watch};

constexpr Param kWatchParams[] = {{"module_file"}, {"trip_at"}};
constexpr ArgSpec kWatchPolls{nullptr, "watch_polls", kWatchParams};

// watch_polls(module_file, trip_at): starts watching the polls of the loaded
// extension module `module_file` (quorvane's __file__), with fresh counts;
// trip_at > 0 trips SIGINT at that poll (counting work and waiting polls) and
// has the hook asked there.
PyResult<Ref> watch_polls(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view file, args.str(0));
  QV_PY_ASSIGN(const std::size_t trip_at, args.usize(1));
  const std::string path(file);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return PendingError::value_error("not a loaded module: " + path);
  auto* set = reinterpret_cast<SetPollObserver>(dlsym(module, "quorvane_set_poll_observer"));
  dlclose(module);  // the module stays loaded: the interpreter holds it too
  if (set == nullptr) return PendingError::value_error("the module exports no poll observer: " + path);
  if (g_set_observer != nullptr) g_set_observer(nullptr);
  g_watch.released = g_watch.held = g_watch.waiting = g_watch.after_stop = g_watch.elsewhere = g_watch.polls = 0;
  g_watch.trip_at = static_cast<std::int64_t>(trip_at);
  g_watch.tripped = false;
  g_watch.longest_ns = 0;
  g_watch.last_ns = now_ns();
  g_watch.most_grown = 0;
  g_watch.last_resident = resident_bytes();
  g_set_observer = set;
  set(&kObserver);
  return none();
}

// unwatch_polls() -> (released, held, waiting, after_stop, tripped,
// elsewhere, longest_gap, most_grown): ends the watch and returns its counts,
// the longest time in seconds the watched calls went without a work or
// waiting poll (the start and the end of the watch count as polls), and the
// largest growth in bytes of the process's resident set between two such
// moments.
PyResult<Ref> unwatch_polls(PyObject*) {
  if (g_set_observer != nullptr) g_set_observer(nullptr);
  g_set_observer = nullptr;
  note_moment(g_watch, now_ns());
  return Ref::steal(Py_BuildValue("(LLLLOLdL)", static_cast<long long>(g_watch.released.load()),
                                  static_cast<long long>(g_watch.held.load()),
                                  static_cast<long long>(g_watch.waiting.load()),
                                  static_cast<long long>(g_watch.after_stop.load()),
                                  g_watch.tripped.load() ? Py_True : Py_False,
                                  static_cast<long long>(g_watch.elsewhere.load()),
                                  static_cast<double>(g_watch.longest_ns.load()) * 1e-9,
                                  static_cast<long long>(g_watch.most_grown.load())));
}

// polls_so_far() -> int: the work and waiting polls of the current watch.
PyResult<Ref> polls_so_far(PyObject*) {
  return Ref::steal(PyLong_FromLongLong(static_cast<long long>(g_watch.polls.load())));
}

PyMethodDef kFunctions[] = {
    fastcall_method<kSigintInCall, &sigint_in_call>("sigint_in_call", "sigint_in_call(at, steps)\n--\n\n"),
    noargs_method<&counters>("counters", "counters()\n--\n\n"),
    fastcall_method<kStepsHoldingLock, &steps_holding_lock>("steps_holding_lock", "steps_holding_lock(steps)\n--\n\n"),
    fastcall_method<kStepsOutsidePhase, &steps_outside_phase>("steps_outside_phase",
                                                              "steps_outside_phase(steps)\n--\n\n"),
    fastcall_method<kReadUnderStop, &read_under_stopping_hook>("read_under_stopping_hook",
                                                               "read_under_stopping_hook(values)\n--\n\n"),
    fastcall_method<kWatchPolls, &watch_polls>("watch_polls", "watch_polls(module_file, trip_at)\n--\n\n"),
    noargs_method<&unwatch_polls>("unwatch_polls", "unwatch_polls()\n--\n\n"),
    noargs_method<&polls_so_far>("polls_so_far", "polls_so_far()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) noexcept {
  return hooks::exec_hook_module(module, kFunctions, [](PyObject* m) {
    if (PyModule_AddIntConstant(m, "WORK_UNITS_PER_POLL", static_cast<long>(kWorkUnitsPerPoll)) < 0) return -1;
    if (PyModule_AddIntConstant(m, "POLLED_ARRAY_BYTES", static_cast<long>(kPolledArrayBytes)) < 0) return -1;
    for (const auto& [name, value] : {std::pair{"FOOT_SUBSTEP_REACH", kSubstepReach},
                                       std::pair{"SHIFT_FOOT_SUBSTEP_REACH", kShiftSubstepReach}}) {
      PyObject* reach = PyFloat_FromDouble(value);
      if (reach == nullptr) return -1;
      const int added = PyModule_AddObjectRef(m, name, reach);
      Py_DECREF(reach);
      if (added < 0) return -1;
    }
    return 0;
  });
}

}  // namespace

}  // namespace quorvane::py::interrupt_hooks

QV_HOOK_MODULE(_quorvane_interrupt_hooks, "Test hooks of the interrupt path.", quorvane::py::interrupt_hooks::exec_module)
