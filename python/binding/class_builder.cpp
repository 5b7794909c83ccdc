/*
 * Builds the heap type of each class from its ClassSpec, caches it per class in a TypeCell,
 * formats the wrong-type TypeError, and brackets deallocation with lock-hold bookkeeping.
 * build_type turns the optional spec fields into interpreter slots and flags; TypeCell::get calls
 * it at most once per successful creation and keeps the first type stored.
 */
#include "binding/class_builder.hpp"

#include <stdexcept>
#include <vector>

#include "binding/args.hpp"
#include "foundation/panic.hpp"

#include "binding/gil.hpp"

namespace quorvane::py {

PyResult<PyTypeObject*> build_type(const ClassSpec& desc) {
  // Only the slots whose spec fields are set go in; the list ends with the {0, nullptr} sentinel
  // PyType_FromSpec expects.
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(desc.dealloc)});
  if (desc.doc != nullptr && desc.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(desc.doc)});
  if (desc.methods != nullptr) slots.push_back({Py_tp_methods, desc.methods});
  if (desc.getters != nullptr) slots.push_back({Py_tp_getset, desc.getters});
  if (desc.tp_new != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(desc.tp_new)});
  if (desc.tp_repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(desc.tp_repr)});
  if (desc.mp_length != nullptr) slots.push_back({Py_mp_length, reinterpret_cast<void*>(desc.mp_length)});
  if (desc.tp_traverse != nullptr) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(desc.tp_traverse)});
  if (desc.tp_clear != nullptr) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(desc.tp_clear)});
  slots.push_back({0, nullptr});

  // No module name: the type reports "builtins" as its __module__.
  const std::string qualified = std::string("builtins.") + desc.name;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  // A spec without `__new__` gives a type that refuses instantiation, and one with a traverse slot
  // opts into cyclic collection.
  if (desc.tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (desc.tp_traverse != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
  // Item size 0 means fixed-size instances of basicsize bytes; the slot vector outlives this call.
  PyType_Spec type_spec{qualified.c_str(), static_cast<int>(desc.basicsize), 0, flags, slots.data()};
  // The interpreter copies the name into the type, so the temporary is safe.
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return PendingError::fetch();
  return reinterpret_cast<PyTypeObject*>(type);
}

PyResult<PyTypeObject*> TypeCell::get(const ClassSpec& desc) {
  if (type_ != nullptr) return type_;
  QV_PY_ASSIGN(PyTypeObject * created, build_type(desc));
  // Building may run Python code and switch threads; keep the first type.
  if (type_ == nullptr)
    type_ = created;
  else
    Py_DECREF(created);
  return type_;
}

PyTypeObject* TypeCell::get_or_panic(const ClassSpec& desc) {
  PyResult<PyTypeObject*> r = get(desc);
  if (r.ok()) return r.value();
  // The pending error is restored so PyErr_WriteUnraisable can print it before the panic, which
  // does not return.
  std::move(r).error().restore();
  PyErr_WriteUnraisable(nullptr);
  quorvane::panic(std::string("failed to create type object for `") + desc.name + "`");
}

PendingError not_an_instance(PyObject* object, const char* class_name) {
  std::string m = "'";
  m += type_name(object);
  m += "' object is not an instance of '";
  m += class_name;
  m += "'";
  return PendingError::type_error(std::move(m));
}

void dealloc_frame_enter() noexcept {
  // A negative count is fatal; otherwise the count rises before deferred releases are drained.
  if (lock_hold_count() < 0) Py_FatalError("quorvane: deallocation while the lock-hold count is negative");
  ++lock_hold_count();
  drain_deferred_releases();
}

void dealloc_frame_leave() noexcept { --lock_hold_count(); }

}  // namespace quorvane::py
