// The extension module `quorvane`: entry point, registration of every class,
// the exception and the module functions, `version()` and `__version__`.
//
// Registration walks one table built from the list in registry.hpp, in three
// waves; the first failing entry ends registration with its error.  Entries
// whose class or function is not part of this build are skipped, so
// `__all__` holds exactly the registered names, in registration order.
#include <cstring>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"

namespace quorvane::py {

namespace {

// The version as version() gives it, and in the normalised form of the package
// metadata (pyproject.toml), the module's __version__.
constexpr char kVersion[] = "0.13.1-beta";
constexpr char kNormalisedVersion[] = "0.13.1b0";

PyResult<Ref> version_body(PyObject*) { return Ref::steal(PyUnicode_FromString(kVersion)); }

PyMethodDef kVersionDef = noargs_method<&version_body>(
    "version",
    "version()\n--\n\n"
    "Return the version string of the binding package, as fixed when the module was built.\n"
    "\n"
    "This is the same value the installed distribution ``quorvane-pde`` reports through the\n"
    "interpreter's package metadata (``importlib.metadata.version``), available without that import.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The version string, for example ``\"0.10.0\"``.\n");

enum class EntryKind { Class, Exception, Function };

struct Entry {
  const char* name;
  EntryKind kind;
  PyResult<PyTypeObject*> (*type_object)();  // classes (null: not built)
  PyMethodDef* (*function)();                // functions (null: not built)
};

PyMethodDef* version_function() { return &kVersionDef; }

#define QV_TABLE_ROW_CLASS(name) {#name, EntryKind::Class, &registry::name##_type_object, nullptr},
#define QV_TABLE_ROW_EXCEPTION(name) {#name, EntryKind::Exception, nullptr, nullptr},
#define QV_TABLE_ROW_FUNCTION(name) {#name, EntryKind::Function, nullptr, QV_FUNCTION_SOURCE_##name},
#define QV_TABLE_ROW(kind, name) QV_TABLE_ROW_##kind(name)
// `version` lives here; every other function comes from its family file.
#define QV_FUNCTION_SOURCE_version &version_function
#define QV_FUNCTION_SOURCE_heisenberg_heat_kernel &registry::heisenberg_heat_kernel_function
#define QV_FUNCTION_SOURCE_sample_gridfn2d &registry::sample_gridfn2d_function
#define QV_FUNCTION_SOURCE_edge_weight_grad &registry::edge_weight_grad_function
#define QV_FUNCTION_SOURCE_edge_weight_grad_batched &registry::edge_weight_grad_batched_function
#define QV_FUNCTION_SOURCE_graph_expmv_frechet &registry::graph_expmv_frechet_function
#define QV_FUNCTION_SOURCE_assemble_conservative_csr_1d &registry::assemble_conservative_csr_1d_function
#define QV_FUNCTION_SOURCE_mass_lumped_evolve &registry::mass_lumped_evolve_function
#define QV_FUNCTION_SOURCE_phi_action &registry::phi_action_function
#define QV_FUNCTION_SOURCE_phi_action_batched &registry::phi_action_batched_function
#define QV_FUNCTION_SOURCE_symmetric_op_expmv_frechet &registry::symmetric_op_expmv_frechet_function
#define QV_FUNCTION_SOURCE_shift1d_coeff_grad &registry::shift1d_coeff_grad_function

const Entry kWave1[] = {QV_REGISTRATION_WAVE_1(QV_TABLE_ROW)};
const Entry kWave2[] = {QV_REGISTRATION_WAVE_2(QV_TABLE_ROW)};
const Entry kWave3[] = {QV_REGISTRATION_WAVE_3(QV_TABLE_ROW)};

static_assert(std::size(kWave1) + std::size(kWave2) + std::size(kWave3) == 98,
              "the module registers 85 classes, the exception and 12 functions");

// Appends `name` to the module's `__all__` (created when missing), then sets
// the attribute.  Takes a new reference to `value`.
PyResult<void> add_to_module(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PendingError::fetch();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) return PendingError::fetch();
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PendingError::fetch();
  }
  if (!PyList_Check(all.get())) return PendingError::type_error("__all__ of the module is not a list");
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    return PendingError::panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return PendingError::fetch();
  return {};
}

PyResult<void> add_entry(PyObject* module, const Entry& e) {
  switch (e.kind) {
    case EntryKind::Class: {
      if (e.type_object == nullptr) return {};
      QV_PY_ASSIGN(PyTypeObject * type, e.type_object());
      return add_to_module(module, e.name, Ref::ref(reinterpret_cast<PyObject*>(type)));
    }
    case EntryKind::Exception: {
      PyObject* type = quorvane_error_type();
      if (type == nullptr) return PendingError::fetch();
      return add_to_module(module, "QuorvaneError", Ref::ref(type));
    }
    case EntryKind::Function: {
      if (e.function == nullptr) return {};
      Ref module_name = Ref::steal(PyModule_GetNameObject(module));
      if (!module_name) return PendingError::fetch();
      Ref fn = Ref::steal(PyCMethod_New(e.function(), module, module_name.get(), nullptr));
      if (!fn) return PendingError::fetch();
      Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
      if (!name) return PendingError::fetch();
      if (!PyUnicode_Check(name.get())) return PendingError::type_error("function __name__ is not a str");
      const char* text = PyUnicode_AsUTF8(name.get());
      if (text == nullptr) return PendingError::fetch();
      return add_to_module(module, text, std::move(fn));
    }
  }
  return {};
}

template <std::size_t N>
PyResult<void> register_wave(PyObject* module, const Entry (&wave)[N]) {
  for (const Entry& e : wave) QV_PY_TRY(add_entry(module, e));
  return {};
}

PyResult<void> register_all(PyObject* module) {
  if (module == nullptr) return PendingError::fetch();
  if (!PyModule_Check(module)) return not_an_instance(module, "module");
  QV_PY_TRY(ensure_numpy());
  QV_PY_TRY(register_exit_hook());
  QV_PY_TRY(register_wave(module, kWave1));
  QV_PY_TRY(register_wave(module, kWave2));
  QV_PY_TRY(register_wave(module, kWave3));
  // Not a registered name: __all__ stays the list of the 98.
  if (PyModule_AddStringConstant(module, "__version__", kNormalisedVersion) < 0) return PendingError::fetch();
  return {};
}

int module_exec(PyObject* module) noexcept {
  CallFrame frame;
  try {
    PyResult<void> r = register_all(module);
    if (r.ok()) return 0;
    std::move(r).error().restore();
  } catch (...) {
    raise_in_flight_exception();
  }
  return -1;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec)}, {0, nullptr}};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "quorvane",
    "Module definition of quorvane: Chernoff product formulas and related solvers for evolution\n"
    "equations, with a C++ core.\n"
    "\n"
    "Registration is split into three functions, each adding one cohesive wave of classes (with the\n"
    "exception and the module functions that belong to them) in a fixed order.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quorvane::py

PyMODINIT_FUNC PyInit_quorvane() { return PyModuleDef_Init(&quorvane::py::kModuleDef); }
