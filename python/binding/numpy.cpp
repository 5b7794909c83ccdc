/*
 * Loads numpy's C API on first use and replaces numpy masked arrays with their plain data,
 * refusing any that has a masked element.
 */
#define QV_NUMPY_IMPORT_UNIT
#include "binding/numpy.hpp"

namespace quorvane::py {

PyResult<void> ensure_numpy() {
  // Set only after _import_array succeeds, so a failed import is tried again on the next call.
  static bool loaded = false;
  if (loaded) return {};
  if (_import_array() < 0) return PendingError::fetch();
  loaded = true;
  return {};
}

PyResult<Ref> unmasked(PyObject* object) {
  // Non-arrays and exact ndarrays pass through unchanged; only ndarray subclasses can be masked
  // arrays.
  if (!PyArray_Check(object) || PyArray_CheckExact(object)) return Ref::ref(object);
  // An object can only be a masked array once numpy.ma has been imported.
  Ref name = Ref::steal(PyUnicode_FromString("numpy.ma"));
  if (!name) return PendingError::fetch();
  Ref ma = Ref::steal(PyImport_GetModule(name.get()));
  // Null without a set error means numpy.ma is not in sys.modules.
  if (!ma) {
    if (PyErr_Occurred()) return PendingError::fetch();
    return Ref::ref(object);
  }
  Ref masked_array = Ref::steal(PyObject_GetAttrString(ma.get(), "MaskedArray"));
  if (!masked_array) return PendingError::fetch();
  const int is_masked_array = PyObject_IsInstance(object, masked_array.get());
  if (is_masked_array < 0) return PendingError::fetch();
  if (is_masked_array == 0) return Ref::ref(object);
  Ref any_masked = Ref::steal(PyObject_CallMethod(ma.get(), "is_masked", "O", object));
  if (!any_masked) return PendingError::fetch();
  const int masked = PyObject_IsTrue(any_masked.get());
  if (masked < 0) return PendingError::fetch();
  if (masked != 0) return PendingError::masked_refused("got a masked array");
  // No element is masked, so the underlying ndarray stands in for the masked array.
  Ref data = Ref::steal(PyObject_GetAttrString(object, "data"));
  if (!data) return PendingError::fetch();
  return data;
}

}  // namespace quorvane::py
