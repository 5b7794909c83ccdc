// Test-only extension module `_quorvane_testhooks`, built with the test suite.
//
// It is written on the binding toolkit exactly like the module's own families
// and exercises what the public module cannot show on purpose: C++
// exceptions inside and outside the compute phase, borrow conflicts between
// threads, deferred releases, a class without constructor, the converters,
// the keyword parsers and the registration of a list with a missing entry.
// It adds no name to `quorvane`.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "binding/quorvane_error.hpp"
#include "module/convert.hpp"
#include "module/options.hpp"
#include "module/registration.hpp"
#include "foundation/panic.hpp"
#include "tensor_train/tt_round.hpp"
#include "hook_module.hpp"

namespace quorvane::py::testhooks {

namespace {

PyResult<Ref> float_result(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

// ---- the gate: a compute phase that holds its borrows until the test lets it go ------

std::mutex g_gate_mutex;
std::condition_variable g_gate_changed;
bool g_gate_open = true;
std::size_t g_gate_waiters = 0;

// Waits (without the interpreter lock, inside a compute phase) until the gate
// is open.
void pass_gate() {
  std::unique_lock<std::mutex> lock(g_gate_mutex);
  ++g_gate_waiters;
  g_gate_changed.wait(lock, [] { return g_gate_open; });
  --g_gate_waiters;
}

void set_gate(bool open) {
  {
    const std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_gate_open = open;
  }
  g_gate_changed.notify_all();
}

PyResult<Ref> close_gate(PyObject*) {
  set_gate(false);
  return none();
}

PyResult<Ref> open_gate(PyObject*) {
  set_gate(true);
  return none();
}

// The calls waiting at the gate.
PyResult<Ref> gate_waiters(PyObject*) {
  const std::lock_guard<std::mutex> lock(g_gate_mutex);
  return Ref::steal(PyLong_FromSize_t(g_gate_waiters));
}

// ---- Probe: a class with constructor, repr, len, getter and methods --------------

struct ProbeState {
  double value;
  std::string label;
};

struct ProbeClass : ClassBase<ProbeClass, ProbeState> {
  static const ClassSpec& desc();
};

constexpr Param kProbeNewParams[] = {{"value"}, {"label", kOptional | kKwOnly}};
constexpr ArgSpec kProbeNew{"Probe", "__new__", kProbeNewParams};

PyResult<Ref> probe_new(PyTypeObject* cls, const Args& args) {
  QV_PY_ASSIGN(const double value, args.f64(0));
  QV_PY_ASSIGN(const std::string_view label, args.str_or(1, "p"));
  return ProbeClass::create(cls, ProbeState{value, std::string(label)});
}

PyResult<Ref> probe_repr(PyObject* self) {
  QV_PY_ASSIGN(auto p, ProbeClass::borrow_shared(self));
  const std::string text = "Probe(value=" + format_shortest(p->value) + ", label=" + p->label + ")";
  return Ref::steal(PyUnicode_FromString(text.c_str()));
}

PyResult<std::size_t> probe_len(PyObject* self) {
  QV_PY_ASSIGN(auto p, ProbeClass::borrow_shared(self));
  // A negative value asks for a length beyond the largest signed size.
  if (p->value < 0) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(p->value);
}

PyResult<Ref> probe_value(PyObject* self) {
  QV_PY_ASSIGN(auto p, ProbeClass::borrow_shared(self));
  return float_result(p->value);
}

constexpr Param kWaitParams[] = {{"wait"}};
constexpr ArgSpec kProbeAdd{"Probe", "add_at_gate", kWaitParams};
constexpr ArgSpec kProbeRead{"Probe", "read_at_gate", kWaitParams};

// Exclusive borrow held across a lock-free phase (which waits at the gate
// when `wait`); the payload changes only after the phase succeeded.
PyResult<Ref> probe_add_at_gate(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(auto p, ProbeClass::borrow_exclusive(self));
  QV_PY_ASSIGN(const bool wait, args.boolean(0));
  const double start = p->value;
  QV_PY_ASSIGN(const double next, compute([&] {
                 if (wait) pass_gate();
                 return start + 1.0;
               }));
  p->value = next;
  return none();
}

// Shared borrow held across a lock-free phase.
PyResult<Ref> probe_read_at_gate(PyObject* self, const Args& args) {
  QV_PY_ASSIGN(auto p, ProbeClass::borrow_shared(self));
  QV_PY_ASSIGN(const bool wait, args.boolean(0));
  const double v = p->value;
  QV_PY_ASSIGN(const double out, compute([&] {
                 if (wait) pass_gate();
                 return v;
               }));
  return float_result(out);
}

PyMethodDef kProbeMethods[] = {
    fastcall_method<kProbeAdd, &probe_add_at_gate>("add_at_gate", "add_at_gate($self, wait)\n--\n\nAdd one."),
    fastcall_method<kProbeRead, &probe_read_at_gate>("read_at_gate", "read_at_gate($self, wait)\n--\n\nRead."),
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kProbeGetters[] = {getter_def<&probe_value>("value", "The value."), {nullptr, nullptr, nullptr, nullptr, nullptr}};

const ClassSpec& ProbeClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "Probe",
      .doc = "Probe(value, *, label=\"p\")\n--\n\nA payload holding one float.",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = kProbeMethods,
      .getters = kProbeGetters,
      .tp_new = &new_entry<kProbeNew, &probe_new>,
      .tp_repr = &repr_entry<&probe_repr>,
      .mp_length = &len_entry<&probe_len>,
  });
  return s;
}

// ---- Frozen: no constructor; instances come from a function ----------------------

struct FrozenState {
  double a;
  double b;
};

struct FrozenClass : ClassBase<FrozenClass, FrozenState> {
  static const ClassSpec& desc();
};

PyResult<Ref> frozen_a(PyObject* self) {
  QV_PY_ASSIGN(auto p, FrozenClass::borrow_shared(self));
  return float_result(p->a);
}

PyGetSetDef kFrozenGetters[] = {getter_def<&frozen_a>("a", "First number."),
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

const ClassSpec& FrozenClass::desc() {
  static const ClassSpec s = make_spec({
      .name = "Frozen",
      .doc = "Two numbers made by make_frozen().",
      .basicsize = 0,
      .dealloc = nullptr,
      .methods = nullptr,
      .getters = kFrozenGetters,
  });
  return s;
}

// ---- module functions -----------------------------------------------------------------

constexpr Param kABParams[] = {{"a"}, {"b"}};
constexpr ArgSpec kMakeFrozen{nullptr, "make_frozen", kABParams};
PyResult<Ref> make_frozen(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double a, args.f64(0));
  QV_PY_ASSIGN(const double b, args.f64(1));
  return FrozenClass::create(FrozenState{a, b});
}

constexpr Param kKindParams[] = {{"kind"}};
constexpr ArgSpec kThrowInBody{nullptr, "throw_in_body", kKindParams};
constexpr ArgSpec kThrowInCompute{nullptr, "throw_in_compute", kKindParams};

[[noreturn]] void throw_kind(std::string_view kind) {
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "std") throw std::runtime_error("deliberate std::runtime_error");
  quorvane::panic("deliberate panic");
}

PyResult<Ref> throw_in_body(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view kind, args.str(0));
  throw_kind(kind);
}

PyResult<Ref> throw_in_compute(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view kind, args.str(0));
  const std::string k(kind);
  QV_PY_TRY(compute([&]() -> int { throw_kind(k); }));
  return none();
}

constexpr ArgSpec kCoreErrorInCompute{nullptr, "core_error_in_compute", kABParams};
// Fails like a core step: a DomainViolation carrying the value a when a < b.
PyResult<Ref> core_error_in_compute(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double a, args.f64(0));
  QV_PY_ASSIGN(const double b, args.f64(1));
  QV_PY_ASSIGN(const double r, compute([&]() -> Result<double> {
                 if (!(a >= b)) return Err(CoreError::domain_violation("t must be finite and >= 0", a));
                 return a - b;
               }));
  return float_result(r);
}

// Fails with the core's under-resolution error (no step of the module reports
// one), converted like every core error of a compute phase.
PyResult<Ref> grid_underresolved_in_compute(PyObject*) {
  QV_PY_TRY(compute([]() -> Status { return Err(CoreError::grid_underresolved(64, 3.5)); }));
  return none();
}

constexpr Param kObjParams[] = {{"obj"}};
constexpr ArgSpec kDropOnWorker{nullptr, "drop_on_worker", kObjParams};
// Hands one reference to a worker thread that drops it without the lock;
// returns the number of queued releases right after the worker finished.
PyResult<Ref> drop_on_worker(PyObject*, const Args& args) {
  Ref keep = Ref::ref(args.get(0));
  QV_PY_TRY(compute([&] {
    std::thread worker([r = std::move(keep)]() mutable { r.reset(); });
    worker.join();
  }));
  // compute() drained the queue when it took the lock back; count what a
  // lock-free drop leaves behind before that by dropping once more here.
  Ref second = Ref::ref(args.get(0));
  std::size_t queued = 0;
  {
    Unlocked unlocked_scope;
    std::thread worker([r = std::move(second)]() mutable { r.reset(); });
    worker.join();
    queued = deferred_release_count();
    // The Unlocked destructor drains the queue.
  }
  return Ref::steal(PyLong_FromSize_t(queued));
}

PyResult<Ref> deferred_count(PyObject*) { return Ref::steal(PyLong_FromSize_t(deferred_release_count())); }

// Queues one reference without draining it: the next entry releases it.
PyResult<Ref> drop_later(PyObject*, const Args& args) {
  Ref keep = Ref::ref(args.get(0));
  std::thread worker([r = std::move(keep)]() mutable { r.reset(); });
  worker.join();
  return Ref::steal(PyLong_FromSize_t(deferred_release_count()));
}
constexpr ArgSpec kDropLater{nullptr, "drop_later", kObjParams};

PyResult<Ref> list_of(const std::vector<double>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return PendingError::fetch();
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (f == nullptr) return PendingError::fetch();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

constexpr Param kConvertParams[] = {{"which"}, {"obj"}, {"expected", kOptional}, {"name", kOptional},
                                    {"takes", kOptional}};
constexpr ArgSpec kConvert{nullptr, "convert", kConvertParams};
PyResult<Ref> convert(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view which, args.str(0));
  QV_PY_ASSIGN(const std::size_t expected, args.usize_or(2, 0));
  QV_PY_ASSIGN(const std::string_view name, args.str_or(3, "arr"));
  QV_PY_ASSIGN(const std::string_view takes, args.str_or(4, "it takes more"));
  PyObject* o = args.get(1);
  PyResult<std::vector<double>> r = PendingError::value_error("unknown converter");
  if (which == "u0" || which == "f0") r = extract_named_floats(o, which);
  if (which == "f64_list") r = f64_sequence_or_type_error(o, "expected a numpy.ndarray[float64] or list of floats");
  if (which == "named") r = extract_named_array(o, expected, name, takes);
  if (which == "positive") r = extract_positive_array(o, expected, name, takes);
  if (which == "grid") r = extract_grid_values(o, std::span<const std::size_t>(&expected, 1));
  if (!r.ok()) return std::move(r).error();
  return list_of(r.value());
}

constexpr Param kViewsParams[] = {{"indices", kOptional}, {"indptr", kOptional}, {"buf", kOptional},
                                  {"buf2", kOptional}, {"wait", kOptional}};
constexpr ArgSpec kViews{nullptr, "views", kViewsParams};
// Takes the given views for the call; sums the index arrays as read for
// column indices (indices) and row pointers (indptr), fills the buffers with
// 1.5 in a lock-free phase (which waits at the gate when `wait`).  Returns the
// sum.
PyResult<Ref> views(PyObject*, const Args& args) {
  double sum = 0.0;
  std::optional<IndexArrayView> ind, ptr;
  std::optional<ArrayView<double>> buf, buf2;
  if (args.given(0)) {
    QV_PY_ASSIGN(auto v, extract_index_array(args, 0));
    ind.emplace(std::move(v));
    QV_PY_ASSIGN(const IndexElements e, contiguous_index_elements(*ind, "indices"));
    QV_PY_ASSIGN(const auto cols, index_values_u32(e, item_refusal(32)));
    for (const std::uint32_t c : cols) sum += c;
  }
  if (args.given(1)) {
    QV_PY_ASSIGN(auto v, extract_index_array(args, 1));
    ptr.emplace(std::move(v));
    QV_PY_ASSIGN(const IndexElements e, contiguous_index_elements(*ptr, "indptr"));
    QV_PY_ASSIGN(const auto rows, index_values_u64(e, item_refusal(64)));
    for (const std::uint64_t r : rows) sum += static_cast<double>(r);
  }
  if (args.given(2)) {
    QV_PY_ASSIGN(auto v, extract_buf(args, 2));
    buf.emplace(std::move(v));
  }
  if (args.given(3)) {
    QV_PY_ASSIGN(auto v, extract_buf(args, 3));
    buf2.emplace(std::move(v));
  }
  QV_PY_ASSIGN(const bool wait, args.boolean_or(4, false));
  QV_PY_TRY(compute([&] {
    if (wait) pass_gate();
    for (auto* b : {&buf, &buf2})
      if (b->has_value() && (*b)->contiguous())
        for (std::size_t i = 0; i < (*b)->size(); ++i) (*b)->data()[i] = 1.5;
  }));
  return float_result(sum);
}

PyResult<Ref> active_borrows(PyObject*) { return Ref::steal(PyLong_FromSize_t(active_array_borrows())); }

constexpr Param kOptionParams[] = {{"which"}, {"text"}, {"m_max", kOptional}, {"n_steps", kOptional},
                                   {"cg_max_iter", kOptional}};
constexpr ArgSpec kOption{nullptr, "option", kOptionParams};
// Returns a short description of the parsed option.
PyResult<Ref> option(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view which, args.str(0));
  QV_PY_ASSIGN(const std::string_view text, args.str(1));
  std::string out;
  if (which == "boundary") {
    QV_PY_ASSIGN(const auto p, parse_boundary_policy(text));
    static const char* kNames[] = {"Reflect", "Zero", "Periodic", "Linear"};
    out = kNames[static_cast<int>(p.tag)];
  } else if (which == "path") {
    QV_PY_ASSIGN(const std::uint32_t m_max, args.u32_or(2, 18));
    QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(3, 100));
    QV_PY_ASSIGN(const auto cap, args.usize_opt(4));
    QV_PY_ASSIGN(const auto p, parse_expmv_path(text, m_max, n_steps, cap));
    switch (p.tag) {
      case ExpmvPath::Tag::Chebyshev: out = "Chebyshev"; break;
      case ExpmvPath::Tag::Lanczos: out = "Lanczos(" + std::to_string(p.m_max) + ")"; break;
      case ExpmvPath::Tag::Implicit:
        out = "Implicit(" + std::to_string(p.n_steps) + ", " +
              (p.cg_max_iter ? std::to_string(*p.cg_max_iter) : std::string("None")) + ")";
        break;
    }
  } else if (which == "dtype") {
    QV_PY_ASSIGN(const Dtype d, parse_dtype(text));
    out = d == Dtype::F64 ? "F64" : "F32";
  } else {
    QV_PY_ASSIGN(const KernelName k, parse_kernel_name(text));
    out = std::to_string(static_cast<int>(k));
  }
  return Ref::steal(PyUnicode_FromString(out.c_str()));
}

constexpr Param kSigParams[] = {{"a"}, {"b", kOptional}, {"c", kKwOnly}, {"d", kKwOnly | kOptional},
                                {"e", kKwOnly}, {"f", kKwOnly}};
constexpr ArgSpec kSig{nullptr, "sig", kSigParams};
// Converts a (u32), b (bool), c (str), d (float or None), e and f (any).
PyResult<Ref> sig(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::uint32_t a, args.u32(0));
  QV_PY_ASSIGN(const bool b, args.boolean_or(1, false));
  QV_PY_ASSIGN(const std::string_view c, args.str(2));
  QV_PY_ASSIGN(const std::optional<double> d, args.f64_opt(3));
  return Ref::steal(Py_BuildValue("(IOs#O)", a, b ? Py_True : Py_False, c.data(), static_cast<Py_ssize_t>(c.size()),
                                  d ? PyFloat_FromDouble(*d) : Py_NewRef(Py_None)));
}

// ---- tensor-train rounding on given cores ---------------------------------------

constexpr Param kTtRoundParams[] = {{"cores"}, {"eps"}};
constexpr ArgSpec kTtRound{nullptr, "tt_round", kTtRoundParams};
// cores: a list of C-contiguous float64 arrays of shape (r_left, n, r_right);
// returns the rounded cores as new arrays of that form.
PyResult<Ref> tt_round_hook(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const double eps, args.f64(1));
  PyObject* list = args.get(0);
  if (!PyList_Check(list)) return PendingError::type_error("cores must be a list");
  std::vector<TtCore> cores;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (!PyArray_Check(item)) return PendingError::type_error("each core must be a numpy.ndarray");
    auto* a = reinterpret_cast<PyArrayObject*>(item);
    if (PyArray_NDIM(a) != 3 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_IS_C_CONTIGUOUS(a))
      return PendingError::type_error("each core must be a C-contiguous float64 array of 3 dimensions");
    const auto* p = static_cast<const double*>(PyArray_DATA(a));
    const auto rl = static_cast<std::size_t>(PyArray_DIM(a, 0)), n = static_cast<std::size_t>(PyArray_DIM(a, 1)),
               rr = static_cast<std::size_t>(PyArray_DIM(a, 2));
    cores.push_back(TtCore{std::vector<double>(p, p + rl * n * rr), rl, n, rr});
  }
  QV_PY_TRY(compute([&] { tt_round(cores, eps); }));
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return PendingError::fetch();
  for (const TtCore& c : cores) {
    npy_intp dims[3] = {static_cast<npy_intp>(c.r_left), static_cast<npy_intp>(c.n), static_cast<npy_intp>(c.r_right)};
    Ref arr = Ref::steal(PyArray_SimpleNew(3, dims, NPY_DOUBLE));
    if (!arr) return PendingError::fetch();
    std::copy(c.data.begin(), c.data.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()))));
    if (PyList_Append(out.get(), arr.get()) < 0) return PendingError::fetch();
  }
  return out;
}

// ---- registration ----------------------------------------------------------------------

PyMethodDef kRegisteredFunction = fastcall_method<kMakeFrozen, &make_frozen>("make_frozen", "make_frozen(a, b)\n--\n\n");
PyMethodDef* registered_function() { return &kRegisteredFunction; }

constexpr Param kMissingParams[] = {{"missing"}};
constexpr ArgSpec kRegisterProbeEntries{nullptr, "register_probe_entries", kMissingParams};
// Registers Probe, then a class, then a function into a new module "probe"
// and returns it; `missing` ("class", "function" or "none") names the entry
// whose registration is not defined, as when no source file defines it.
PyResult<Ref> register_probe_entries(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view missing, args.str(0));
  const RegistrationEntry entries[] = {
      {"Probe", EntryKind::Class, &ProbeClass::type_object, nullptr},
      {"Frozen", EntryKind::Class, missing == "class" ? nullptr : &FrozenClass::type_object, nullptr},
      {"make_frozen", EntryKind::Function, nullptr, missing == "function" ? nullptr : &registered_function},
  };
  Ref module = Ref::steal(PyModule_New("probe"));
  if (!module) return PendingError::fetch();
  QV_PY_TRY(register_entries(module.get(), entries));
  return module;
}

PyMethodDef kFunctions[] = {
    fastcall_method<kMakeFrozen, &make_frozen>("make_frozen", "make_frozen(a, b)\n--\n\n"),
    fastcall_method<kThrowInBody, &throw_in_body>("throw_in_body", "throw_in_body(kind)\n--\n\n"),
    fastcall_method<kThrowInCompute, &throw_in_compute>("throw_in_compute", "throw_in_compute(kind)\n--\n\n"),
    fastcall_method<kCoreErrorInCompute, &core_error_in_compute>("core_error_in_compute",
                                                                 "core_error_in_compute(a, b)\n--\n\n"),
    fastcall_method<kRegisterProbeEntries, &register_probe_entries>("register_probe_entries",
                                                                   "register_probe_entries(missing)\n--\n\n"),
    noargs_method<&grid_underresolved_in_compute>("grid_underresolved_in_compute",
                                                  "grid_underresolved_in_compute()\n--\n\n"),
    fastcall_method<kDropOnWorker, &drop_on_worker>("drop_on_worker", "drop_on_worker(obj)\n--\n\n"),
    fastcall_method<kDropLater, &drop_later>("drop_later", "drop_later(obj)\n--\n\n"),
    noargs_method<&deferred_count>("deferred_count", "deferred_count()\n--\n\n"),
    fastcall_method<kConvert, &convert>("convert", "convert(which, obj, expected=0, name=\"arr\")\n--\n\n"),
    fastcall_method<kViews, &views>("views", "views(indices=None, indptr=None, buf=None, buf2=None, wait=False)\n--\n\n"),
    noargs_method<&close_gate>("close_gate", "close_gate()\n--\n\n"),
    noargs_method<&open_gate>("open_gate", "open_gate()\n--\n\n"),
    noargs_method<&gate_waiters>("gate_waiters", "gate_waiters()\n--\n\n"),
    noargs_method<&active_borrows>("active_borrows", "active_borrows()\n--\n\n"),
    fastcall_method<kOption, &option>("option", "option(which, text, m_max=18, n_steps=100, cg_max_iter=None)\n--\n\n"),
    fastcall_method<kSig, &sig>("sig", "sig(a, b=False, *, c, d=None, e, f)\n--\n\n"),
    fastcall_method<kTtRound, &tt_round_hook>("tt_round", "tt_round(cores, eps)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) noexcept {
  return hooks::exec_hook_module(module, kFunctions, [](PyObject* m) {
    PyResult<PyTypeObject*> probe = ProbeClass::type_object();
    PyResult<PyTypeObject*> frozen = FrozenClass::type_object();
    if (!probe.ok() || !frozen.ok()) {
      (probe.ok() ? std::move(frozen).error() : std::move(probe).error()).restore();
      return -1;
    }
    if (PyModule_AddObjectRef(m, "Probe", reinterpret_cast<PyObject*>(probe.value())) < 0) return -1;
    if (PyModule_AddObjectRef(m, "Frozen", reinterpret_cast<PyObject*>(frozen.value())) < 0) return -1;
    if (PyModule_AddObjectRef(m, "QuorvaneError", quorvane_error_type()) < 0) return -1;
    // Whether the build links quorvane's C++ runtime statically (CMakeLists.txt decides).
    if (PyModule_AddObjectRef(m, "static_cxx_runtime", QUORVANE_STATIC_CXX_RUNTIME ? Py_True : Py_False) < 0)
      return -1;
    return PyModule_AddObjectRef(m, "BindingPanic", panic_exception_type());
  });
}

}  // namespace

}  // namespace quorvane::py::testhooks

QV_HOOK_MODULE(_quorvane_testhooks, "Test hooks of the binding toolkit.", quorvane::py::testhooks::exec_module)
