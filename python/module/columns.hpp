// Two-dimensional float64 arguments laid out as channel columns.
//
// A batched call takes an [N, C] array (any strides, any memory order), copies
// it once into a column buffer (column c at [c·N, (c+1)·N)) with the lock
// held, lets the core work on plain buffers without the lock, and builds the
// [N, C] result from the output buffer.  The transposition happens only in
// these two copies; the core never sees strides.
#pragma once

#include <cstddef>
#include <vector>

#include "binding/args.hpp"
#include "binding/array_borrow.hpp"
#include "binding/pending_error.hpp"

namespace quorvane::py {

// A read-only two-dimensional float64 array held (and registered as a shared
// borrow) for the call.
class ArrayView2D {
 public:
  ArrayView2D(Ref array, ArrayBorrow borrow) noexcept : array_(std::move(array)), borrow_(std::move(borrow)) {}
  PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  std::size_t rows() const noexcept { return static_cast<std::size_t>(PyArray_DIM(array(), 0)); }
  std::size_t cols() const noexcept { return static_cast<std::size_t>(PyArray_DIM(array(), 1)); }
  // Strides in bytes (may be negative).
  Py_ssize_t stride(int d) const noexcept { return PyArray_STRIDE(array(), d); }
  // Element [i, c] through the strides.
  double at(std::size_t i, std::size_t c) const noexcept;

 private:
  Ref array_;
  ArrayBorrow borrow_;  // released before the array reference is dropped
};

// Argument i as a read-only two-dimensional float64 ndarray; any other object,
// dimension count or element type is the argument error naming it.
PyResult<ArrayView2D> extract_readonly_2d(const Args& args, std::size_t i);

// The [N, C] view as N·C values, column after column: out[c·N + i] = view[i, c].
std::vector<double> gather_columns(const ArrayView2D& view, std::size_t n_rows, std::size_t n_cols);

// A new C-ordered [N, C] float64 array with element [i, c] = cols[c·N + i];
// cols holds at least N·C values.
PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n_rows, std::size_t n_cols);

}  // namespace quorvane::py
