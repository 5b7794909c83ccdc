// The NumPy C API for the binding layer.  Include this instead of the NumPy
// headers; `ensure_numpy()` loads the API table once (module initialisation).
#pragma once

#include "binding/ref.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL quorvane_numpy_api
#ifndef QV_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "binding/pending_error.hpp"

namespace quorvane::py {

PyResult<void> ensure_numpy();

// Masked arrays (numpy.ma.MaskedArray) as arguments.  A masked array's memory
// still holds values under its mask, and reading it as a plain array would
// use them as data; so every converter that reads an ndarray subclass asks
// this first.  Returns the object to read: `object` itself when it is no
// masked array, the array's data (a plain view of the same memory) when no
// entry is masked, and otherwise fails with
// PendingError::masked_refused("got a masked array").  Objects that are no
// ndarray subclass cost no Python call.  Lock required.
PyResult<Ref> unmasked(PyObject* object);

}  // namespace quorvane::py
