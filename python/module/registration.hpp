// Adding the registration list to a module object.
//
// Each row of the list (registry.hpp) becomes one `RegistrationEntry`; the
// module's execution step hands the rows of each wave to register_entries.
// Every row must be built: a class or function whose family file does not
// define its registration (QV_REGISTER_CLASS / QV_REGISTER_FUNCTION) makes
// registration fail with an ImportError that names it, so the import fails
// instead of producing a module that lacks the name.
#pragma once

#include <span>

#include "binding/pending_error.hpp"

namespace quorvane::py {

enum class EntryKind { Class, Exception, Function };

struct RegistrationEntry {
  const char* name;
  EntryKind kind;
  PyResult<PyTypeObject*> (*type_object)();  // classes (null: not defined)
  PyMethodDef* (*function)();                // functions (null: not defined)
};

// Adds the entries in order: each name is appended to the module's
// `__all__` (created when missing) and set as its attribute.  The first entry
// that fails ends the walk with its error; the entries before it stay added.
PyResult<void> register_entries(PyObject* module, std::span<const RegistrationEntry> entries);

}  // namespace quorvane::py
