// New arrays: the results handed back to Python, each a fresh NumPy array (or
// tuple) that owns a copy of the values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"

namespace quorvane::py {

// New arrays of this many bytes or more are filled in a compute phase; smaller
// ones with the lock held, where a compute phase would cost more than it saves.
inline constexpr std::size_t kPolledArrayBytes = std::size_t{1} << 20;

// A new 1-D array of `n` elements of NumPy type `type_num`, each `bytes_each`
// bytes, whose elements [begin, end) fill(ctx, data, begin, end) writes, for
// consecutive blocks of [0, n).  The array is new, so no other code can see it
// yet: one of kPolledArrayBytes or more is filled in a compute phase, without
// the interpreter lock, a stride of work (kWorkUnitsPerPoll elements) at a
// time with an interrupt poll after each, so neither other threads nor Ctrl-C
// wait for a result of many megabytes (a Ctrl-C drops the array and raises).
using BlockFill = void (*)(const void* ctx, void* data, std::size_t begin, std::size_t end);
PyResult<Ref> new_array_filled(std::size_t n, int type_num, std::size_t bytes_each, BlockFill fill, const void* ctx);

// A new 1-D array of NumPy type `type_num` holding the values of `from`
// converted to Dst, filled as new_array_filled fills.
template <class Dst, class Src>
PyResult<Ref> new_array_converted(std::span<const Src> from, int type_num) {
  return new_array_filled(
      from.size(), type_num, sizeof(Dst),
      [](const void* ctx, void* data, std::size_t begin, std::size_t end) {
        const auto* src = static_cast<const Src*>(ctx);
        auto* dst = static_cast<Dst*>(data);
        for (std::size_t k = begin; k < end; ++k) dst[k] = static_cast<Dst>(src[k]);
      },
      from.data());
}

// A new 1-D float64 array holding a copy of `values` (filled as
// new_array_filled fills).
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
// float64 array with [i, c] = cols[c*N + i], filled as new_array_filled fills
// (a unit of work per element).
PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n, std::size_t c);

}  // namespace quorvane::py
