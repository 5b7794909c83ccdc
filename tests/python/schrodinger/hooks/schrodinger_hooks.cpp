// Test-only extension module `_quorvane_schrodinger_hooks`, built with the test
// suite: drives the locked state of the Schrödinger classes through a C++
// exception escaping while the lock is held, which no Python call of the
// classes can cause.
#include <stdexcept>
#include <string>

#include "binding/entry.hpp"
#include "binding/quorvane_error.hpp"
#include "schrodinger/locked_state.hpp"
#include "hook_module.hpp"

namespace quorvane::py::schrodinger_hooks {

namespace {

// locked_state_read(text, escape_first) -> 7: reads a LockedState holding 7
// whose poisoned text is `text`, after a first access that throws out of the
// lock when escape_first is true.
constexpr Param kReadParams[] = {{"text"}, {"escape_first"}};
constexpr ArgSpec kRead{nullptr, "locked_state_read", kReadParams};
PyResult<Ref> locked_state_read(PyObject*, const Args& args) {
  QV_PY_ASSIGN(const std::string_view text_view, args.str(0));
  QV_PY_ASSIGN(const bool escape_first, args.boolean(1));
  const std::string text(text_view);
  LockedState<int> state(7, text.c_str());
  if (escape_first) {
    try {
      (void)state.with([](int&) -> int { throw std::runtime_error("escaped while the lock was held"); });
    } catch (const std::runtime_error&) {
    }
  }
  QV_PY_ASSIGN(const int value, state.with([](int& v) { return v; }));
  return Ref::steal(PyLong_FromLong(value));
}

PyMethodDef kFunctions[] = {
    fastcall_method<kRead, &locked_state_read>("locked_state_read", "locked_state_read(text, escape_first)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr}};

int exec_module(PyObject* module) noexcept {
  return hooks::exec_hook_module(module, kFunctions,
                                 [](PyObject* m) { return PyModule_AddObjectRef(m, "QuorvaneError", quorvane_error_type()); });
}

}  // namespace

}  // namespace quorvane::py::schrodinger_hooks

QV_HOOK_MODULE(_quorvane_schrodinger_hooks, "Test hooks of the Schrödinger classes' locked state.", quorvane::py::schrodinger_hooks::exec_module)
