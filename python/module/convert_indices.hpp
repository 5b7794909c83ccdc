// Index arrays: row pointers and column indices of compressed-row matrices,
// and sequences of unsigned integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/array_borrow.hpp"
#include "binding/pending_error.hpp"

namespace quorvane::py {

// Sequences of integer items in 0 .. 2^64 - 1 / 0 .. 2^32 - 1 (through the
// index conversion; otherwise as extract_f64_sequence reads floats); an item
// outside the range is a TypeError naming its position.  An array of an index
// type (below) is read in bulk with the same rule (negative values refused).
PyResult<std::vector<std::uint64_t>> extract_u64_sequence(PyObject* object);
PyResult<std::vector<std::uint32_t>> extract_u32_sequence(PyObject* object);

// ---- index arrays ------------------------------------------------------------------
//
// Row pointers and column indices of compressed-row matrices come as NumPy
// arrays of any of the four integer types SciPy and NumPy hand out: int32,
// uint32, int64 or uint64 (native byte order).  One reading serves every
// index argument: a value the target type holds is taken as it is; a negative
// value either follows the two's-complement rule of the target width (kWrap:
// -1 becomes the largest value, which the structure checks of the core then
// refuse whatever the source type) or is refused (kRefuse); so are values the
// target type cannot hold.

// A 1-D array of one of the four index types held for the call (shared
// registration).
class IndexArrayView {
 public:
  IndexArrayView(Ref array, ArrayBorrow borrow) noexcept : array_(std::move(array)), borrow_(std::move(borrow)) {}
  PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyArray_DIM(array(), 0)); }
  bool contiguous() const noexcept { return PyArray_IS_C_CONTIGUOUS(array()) && PyArray_ISALIGNED(array()); }

 private:
  Ref array_;
  ArrayBorrow borrow_;  // released before the array reference is dropped
};

// Argument i as such an array; any other object, dimension count or dtype is
// the argument error naming it.
PyResult<IndexArrayView> extract_index_array(const Args& args, std::size_t i);
// True for a 1-D ndarray (not a subclass) of one of the four index types.
bool is_index_array(PyObject* object);

enum class NegativeIndex { kWrap, kRefuse };
// The elements of a 1-D index-type array (any strides) in two parts, so that
// an array held for the call can be read in a compute phase: its layout, read
// with the interpreter lock (index_elements; contiguous_index_elements for a
// held view, which must be contiguous when non-empty, GridMismatch "{name}
// must be contiguous", an empty array giving no elements), then the elements
// as unsigned 64-bit / 32-bit values from that layout alone, with or without
// the lock.  A value that cannot be taken is reported with its position k and
// value v: kWrap (64-bit sources into 32 bits only, values beyond the width)
// OutOfDomain "{name} entry {v} at position {k} does not fit 32 bits";
// kRefuse TypeError "item {k} is not an integer in 0 .. {max}".
struct IndexElements {
  const char* data = nullptr;
  std::size_t size = 0;
  Py_ssize_t stride = 0;  // bytes
  bool is_signed = false;
  bool wide = false;  // 8-byte elements, else 4
};
IndexElements index_elements(PyArrayObject* a);
PyResult<IndexElements> contiguous_index_elements(const IndexArrayView& a, const char* name);
PyResult<std::vector<std::uint64_t>> index_values_u64(const IndexElements& e, NegativeIndex negative,
                                                      const char* name);
PyResult<std::vector<std::uint32_t>> index_values_u32(const IndexElements& e, NegativeIndex negative,
                                                      const char* name);

}  // namespace quorvane::py
