#define QV_NUMPY_IMPORT_UNIT
#include "binding/numpy.hpp"

namespace quorvane::py {

PyResult<void> ensure_numpy() {
  static bool loaded = false;
  if (loaded) return {};
  if (_import_array() < 0) return PendingError::fetch();
  loaded = true;
  return {};
}

}  // namespace quorvane::py
