/*
 * Adds the registration rows to a module object one by one. register_entries walks the span, and
 * add_entry picks the value for each row by its kind: a class's type object, the shared exception
 * type, or a new builtin function bound to the module. add_to_module then lists the name in
 * __all__ and sets it as an attribute. A row whose weak symbol resolved to null is reported by
 * not_built as an ImportError.
 */
#include "module/registration.hpp"

#include <string>

#include "binding/quorvane_error.hpp"

namespace quorvane::py {

namespace {

// The error of a row whose class or function this build does not define.
PendingError not_built(const RegistrationEntry& e) {
  const bool is_class = e.kind == EntryKind::Class;
  const std::string text = std::string("quorvane: the registration list names the ") +
                           (is_class ? "class " : "function ") + e.name +
                           ", but no source file defines its registration (" +
                           (is_class ? "QV_REGISTER_CLASS(" : "QV_REGISTER_FUNCTION(") + e.name + ", ...))";
  // The ImportError is first set on the interpreter and then fetched, so the caller receives it as
  // a PendingError value.
  PyErr_SetString(PyExc_ImportError, text.c_str());
  return PendingError::fetch();
}

// Appends `name` to the module's `__all__` (created when missing), then sets
// the attribute.
PyResult<void> add_to_module(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Only an AttributeError means __all__ is missing; it is cleared and replaced by an empty list
  // stored on the module. Any other lookup failure is returned as it is.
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
  // The name is appended to __all__ before the attribute is set.
  if (PyObject_SetAttrString(module, name, value.get()) < 0) return PendingError::fetch();
  return {};
}

PyResult<void> add_entry(PyObject* module, const RegistrationEntry& e) {
  switch (e.kind) {
    case EntryKind::Class: {
      if (e.type_object == nullptr) return not_built(e);
      QV_PY_ASSIGN(PyTypeObject * type, e.type_object());
      return add_to_module(module, e.name, Ref::ref(reinterpret_cast<PyObject*>(type)));
    }
    case EntryKind::Exception: {
      PyObject* type = quorvane_error_type();
      if (type == nullptr) return PendingError::fetch();
      return add_to_module(module, e.name, Ref::ref(type));
    }
    case EntryKind::Function: {
      if (e.function == nullptr) return not_built(e);
      Ref module_name = Ref::steal(PyModule_GetNameObject(module));
      if (!module_name) return PendingError::fetch();
      // The function is created with the module as its self and the module's name as its
      // __module__.
      Ref fn = Ref::steal(PyCMethod_New(e.function(), module, module_name.get(), nullptr));
      if (!fn) return PendingError::fetch();
      // For functions, the attribute name and the __all__ entry come from the created function's
      // __name__, which is taken from its PyMethodDef, not from the row's name.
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

}  // namespace

PyResult<void> register_entries(PyObject* module, std::span<const RegistrationEntry> entries) {
  for (const RegistrationEntry& e : entries) QV_PY_TRY(add_entry(module, e));
  return {};
}

}  // namespace quorvane::py
