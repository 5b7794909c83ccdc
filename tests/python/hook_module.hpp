// The start every test-only hook module shares: its exec slot loads NumPy's C
// API, adds the module's own objects, then its functions; QV_HOOK_MODULE
// writes the module definition and the init function of one module.
#pragma once

#include <utility>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"

namespace quorvane::py::hooks {

// Exec slot body: NumPy first, then `add_objects(module)` (returns < 0 with
// an exception set on failure), then `functions`.
template <class AddObjects>
int exec_hook_module(PyObject* module, PyMethodDef* functions, AddObjects&& add_objects) noexcept {
  CallFrame frame;
  PyResult<void> np = ensure_numpy();
  if (!np.ok()) {
    std::move(np).error().restore();
    return -1;
  }
  if (add_objects(module) < 0) return -1;
  return PyModule_AddFunctions(module, functions);
}

inline int exec_hook_module(PyObject* module, PyMethodDef* functions) noexcept {
  return exec_hook_module(module, functions, [](PyObject*) { return 0; });
}

}  // namespace quorvane::py::hooks

// At file scope: the module NAME (an identifier, e.g. _quorvane_graph_hooks)
// with docstring DOC, whose exec slot is the function EXEC.
#define QV_HOOK_MODULE(NAME, DOC, EXEC)                                                               \
  namespace {                                                                                         \
  PyModuleDef_Slot NAME##_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&EXEC)}, {0, nullptr}};    \
  PyModuleDef NAME##_def = {PyModuleDef_HEAD_INIT, #NAME, DOC, 0, nullptr, NAME##_slots, nullptr,    \
                            nullptr, nullptr};                                                        \
  }                                                                                                   \
  PyMODINIT_FUNC PyInit_##NAME() { return PyModuleDef_Init(&NAME##_def); }
