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

}  // namespace quorvane::py
