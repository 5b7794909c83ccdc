// The extension module `quorvane`: entry point, registration of every class,
// the exception and the module functions, `version()` and `__version__`.
//
// Registration walks one table built from the list in registry.hpp, in three
// waves; the first failing entry ends registration with its error.  Every
// entry must be built: one whose class or function no source file registers
// fails the import (module/registration.hpp), so `__all__` always holds the
// whole list, in registration order.
#include <iterator>

#include "binding/class_builder.hpp"
#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "binding/quorvane_error.hpp"
#include "module/registration.hpp"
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

const RegistrationEntry kWave1[] = {QV_REGISTRATION_WAVE_1(QV_TABLE_ROW)};
const RegistrationEntry kWave2[] = {QV_REGISTRATION_WAVE_2(QV_TABLE_ROW)};
const RegistrationEntry kWave3[] = {QV_REGISTRATION_WAVE_3(QV_TABLE_ROW)};

static_assert(std::size(kWave1) + std::size(kWave2) + std::size(kWave3) == 98,
              "the module registers 85 classes, the exception and 12 functions");

PyResult<void> register_all(PyObject* module) {
  if (module == nullptr) return PendingError::fetch();
  if (!PyModule_Check(module)) return not_an_instance(module, "module");
  QV_PY_TRY(ensure_numpy());
  QV_PY_TRY(register_exit_hook());
  QV_PY_TRY(register_entries(module, kWave1));
  QV_PY_TRY(register_entries(module, kWave2));
  QV_PY_TRY(register_entries(module, kWave3));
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
