// Index arrays: row pointers and column indices of compressed-row matrices,
// and sequences of unsigned integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/array_borrow.hpp"
#include "binding/pending_error.hpp"

namespace quorvane::py {

// Sequences of integer items in 0 .. 2^64 - 1 / 0 .. 2^32 - 1 (through the
// index conversion; otherwise as extract_f64_sequence reads floats); an item
// outside the range is a TypeError naming its position and value, "item 3 =
// -1 is not an integer in 0 .. 4294967295".  An array of an index type
// (below) is read in bulk with the same rule.
PyResult<std::vector<std::uint64_t>> extract_u64_sequence(PyObject* object);
PyResult<std::vector<std::uint32_t>> extract_u32_sequence(PyObject* object);

// ---- index arrays ------------------------------------------------------------------
//
// Row pointers and column indices of compressed-row matrices come as NumPy
// arrays of any of the four integer types SciPy and NumPy hand out: int32,
// uint32, int64 or uint64 (native byte order).  One reading serves every
// index argument: a value the target type holds is taken as it is; any other
// (a negative one, or one beyond the target's width) is refused, the same
// whatever the source type, naming its position and its value as given.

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

// The refusal text of entry k of an argument of index pairs that names an
// index beyond the `count` items of the object, the indices as messages show
// them: "params[1] = (2, 8) names node 8; the graph has N = 8 nodes" for
// `item` "node" and `owner` "graph".
std::string pair_beyond_text(std::string_view name, std::size_t k, std::string_view first, std::string_view second,
                             std::string_view beyond, std::string_view item, std::string_view owner,
                             std::uint64_t count);

// The refusal of the element at `position` of an index array whose value,
// `value` as given (format_integer), its target type cannot hold.  It is
// built without the interpreter lock (a text-only error).
using IndexRefusal = std::function<PendingError(std::size_t position, const std::string& value)>;
// The refusal of the items of a sequence argument: TypeError "item {k} = {v}
// is not an integer in 0 .. {max}" for a target of `bits` bits (32 or 64).
IndexRefusal item_refusal(unsigned bits);

// The elements of a 1-D index-type array (any strides) in two parts, so that
// an array held for the call can be read in a compute phase: its layout, read
// with the interpreter lock (index_elements; contiguous_index_elements for a
// held view, which must be contiguous when non-empty, GridMismatch "{name}
// must be contiguous", an empty array giving no elements), then the elements
// as unsigned 64-bit / 32-bit values from that layout alone, with or without
// the lock; the first value that cannot be taken is refused by `refuse`.
struct IndexElements {
  const char* data = nullptr;
  std::size_t size = 0;
  Py_ssize_t stride = 0;  // bytes
  bool is_signed = false;
  bool wide = false;  // 8-byte elements, else 4
};
IndexElements index_elements(PyArrayObject* a);
PyResult<IndexElements> contiguous_index_elements(const IndexArrayView& a, const char* name);
PyResult<std::vector<std::uint64_t>> index_values_u64(const IndexElements& e, const IndexRefusal& refuse);
PyResult<std::vector<std::uint32_t>> index_values_u32(const IndexElements& e, const IndexRefusal& refuse);

}  // namespace quorvane::py
