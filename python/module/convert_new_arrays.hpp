// New arrays: the results handed back to Python, each a fresh NumPy array (or
// tuple) that owns a copy of the values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"

namespace quorvane::py {

// A new 1-D float64 array holding a copy of `values`.
PyResult<Ref> new_f64_array(const double* values, std::size_t n);
inline PyResult<Ref> new_f64_array(const std::vector<double>& v) { return new_f64_array(v.data(), v.size()); }
// A new 1-D float32 array holding a copy of `values`.
PyResult<Ref> new_f32_array(const float* values, std::size_t n);
inline PyResult<Ref> new_f32_array(const std::vector<float>& v) { return new_f32_array(v.data(), v.size()); }
// A new 1-D NumPy bool array holding a copy of `flags` (one byte each, 0 or 1).
PyResult<Ref> new_bool_array(const bool* flags, std::size_t n);
// A new tuple of the given items (each reference moved in); a failed creation
// raises the pending Python error.  Every item must be non-null.
PyResult<Ref> new_tuple(std::initializer_list<Ref*> items);

// Column-contiguous block (at least N*C values) -> a new C-ordered [N, C]
// float64 array with [i, c] = cols[c*N + i].
PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n, std::size_t c);

}  // namespace quorvane::py
