/*
 * Converts Python sequences and NumPy integer arrays into vectors of 32- or 64-bit unsigned
 * indices. An exact 1-D ndarray of int32, uint32, int64 or uint64 in native byte order is read in
 * bulk. index_elements records its data pointer, length, stride, sign and width, and
 * index_values_u64/u32 dispatch on the last two to one loop that range-checks each value. Any
 * other object goes through read_sequence item by item with unsigned_item, after unmasked. A value
 * out of range is reported through an IndexRefusal callback with its position and value.
 */
#include "module/convert_indices.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/quorvane_error.hpp"
#include "foundation/interrupt.hpp"
#include "module/convert_detail.hpp"

namespace quorvane::py {

namespace {

// An integer item in 0 .. max: a non-integer is the interpreter's TypeError,
// a value outside the range a TypeError naming the item, its value and the
// range (item_refusal).
template <class T>
PyResult<T> unsigned_item(PyObject* o, std::size_t index) {
  QV_PY_ASSIGN(const BoundedInt v, read_bounded_int(o, std::numeric_limits<T>::max()));
  // 8 * sizeof(T) is 32 or 64, choosing the range that item_refusal prints.
  if (v.outside) return item_refusal(8 * sizeof(T))(index, *v.outside);
  return static_cast<T>(v.value);
}

// The element type of an index array: 'i' or 'u' of 4 or 8 bytes, native
// byte order; 0 for anything else.
char index_kind(PyArrayObject* a) {
  // A byte-swapped array gives 0, so is_index_array is false and it takes the item-by-item path.
  if (!PyArray_ISNOTSWAPPED(a)) return 0;
  const char kind = PyArray_DESCR(a)->kind;
  const auto size = PyArray_ITEMSIZE(a);
  if ((kind != 'i' && kind != 'u') || (size != 4 && size != 8)) return 0;
  return kind;
}

template <class Out, class In>
PyResult<std::vector<Out>> index_values_as(const IndexElements& e, const IndexRefusal& refuse) {
  const std::size_t n = e.size;
  const char* p = e.data;
  std::vector<Out> out;
  // Reserving once keeps push_back from reallocating inside the polled loop; an allocation failure
  // becomes a MemoryError.
  try {
    out.reserve(n);
  } catch (const std::bad_alloc&) {
    return PendingError::memory_error();
  }
  // Polled for Ctrl-C: the elements of an array of millions of indices are
  // read in a compute phase, and appended, so the memory of the copy is first
  // written here, under the polls.
  WorkPoll poll;
  for (std::size_t k = 0; k < n; ++k, p += e.stride) {
    In v;
    // memcpy reads each element at its stride without assuming alignment of the pointer.
    std::memcpy(&v, p, sizeof(In));
    // cmp_less and cmp_greater compare across signedness without conversion. An int64 -1 is
    // refused, as is a uint64 4294967296 for a uint32 target; the first such element stops the
    // read.
    if (std::cmp_less(v, 0) || std::cmp_greater(v, std::numeric_limits<Out>::max()))
      return refuse(k, format_integer(v));
    out.push_back(static_cast<Out>(v));
    // A poll failure returns at once, discarding the values read so far.
    QV_PY_TRY(from_core(poll.tick()));
  }
  return out;
}

template <class Out>
PyResult<std::vector<Out>> index_values(const IndexElements& e, const IndexRefusal& refuse) {
  if (e.is_signed)
    return e.wide ? index_values_as<Out, std::int64_t>(e, refuse) : index_values_as<Out, std::int32_t>(e, refuse);
  return e.wide ? index_values_as<Out, std::uint64_t>(e, refuse) : index_values_as<Out, std::uint32_t>(e, refuse);
}

}  // namespace

std::string pair_beyond_text(std::string_view name, std::size_t k, std::string_view first, std::string_view second,
                             std::string_view beyond, std::string_view item, std::string_view owner,
                             std::uint64_t count) {
  std::string text(name);
  text.append("[").append(format_integer(k)).append("] = (").append(first).append(", ").append(second);
  text.append(") names ").append(item).append(" ").append(beyond).append("; the ").append(owner);
  text.append(" has N = ").append(format_integer(count)).append(" ").append(item).append("s");
  return text;
}

IndexRefusal item_refusal(unsigned bits) {
  // For bits 32 the text reads " is not an integer in 0 .. 4294967295"; any other value of bits
  // uses the 64-bit maximum.
  const std::string range = " is not an integer in 0 .. " +
                            (bits == 32 ? format_integer(std::numeric_limits<std::uint32_t>::max())
                                        : format_integer(std::numeric_limits<std::uint64_t>::max()));
  // The lambda captures `range` by value, so the refusal stays valid after this call returns.
  return [range](std::size_t position, const std::string& value) {
    return PendingError::type_error("item " + format_integer(position) + " = " + value + range);
  };
}

PyResult<std::vector<std::uint64_t>> extract_u64_sequence(PyObject* given) {
  QV_PY_ASSIGN(const Ref plain, unmasked(given));
  PyObject* object = plain.get();
  // Only an exact ndarray of an index type is read in bulk; everything else, a masked array's data
  // included, goes through read_sequence.
  if (is_index_array(object))
    return index_values_u64(index_elements(reinterpret_cast<PyArrayObject*>(object)), item_refusal(64));
  return convert_detail::read_sequence<std::uint64_t>(object, "integers", &unsigned_item<std::uint64_t>);
}

PyResult<std::vector<std::uint32_t>> extract_u32_sequence(PyObject* given) {
  QV_PY_ASSIGN(const Ref plain, unmasked(given));
  PyObject* object = plain.get();
  if (is_index_array(object))
    return index_values_u32(index_elements(reinterpret_cast<PyArrayObject*>(object)), item_refusal(32));
  return convert_detail::read_sequence<std::uint32_t>(object, "integers", &unsigned_item<std::uint32_t>);
}

bool is_index_array(PyObject* object) {
  // A subclass (a masked array, say) is left to the sequence converters,
  // which read a masked array through unmasked.
  if (!PyArray_CheckExact(object)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  return PyArray_NDIM(a) == 1 && index_kind(a) != 0;
}

IndexElements index_elements(PyArrayObject* a) {
  return IndexElements{static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                       PyArray_STRIDE(a, 0), index_kind(a) == 'i', PyArray_ITEMSIZE(a) == 8};
}

PyResult<std::vector<std::uint64_t>> index_values_u64(const IndexElements& e, const IndexRefusal& refuse) {
  return index_values<std::uint64_t>(e, refuse);
}

PyResult<std::vector<std::uint32_t>> index_values_u32(const IndexElements& e, const IndexRefusal& refuse) {
  return index_values<std::uint32_t>(e, refuse);
}

PyResult<IndexElements> contiguous_index_elements(const IndexArrayView& a, const char* name) {
  // An empty array gives default elements (null data, size 0) without the contiguity check.
  if (a.size() == 0) return IndexElements{};
  // contiguous() requires the array to be both C-contiguous and aligned.
  if (!a.contiguous()) return make_py_error(ReportKind::GridMismatch, std::string(name) + " must be contiguous");
  return index_elements(a.array());
}

PyResult<IndexArrayView> extract_index_array(const Args& args, std::size_t i) {
  // The predicate accepts an array only when index_kind recognizes its element type and byte
  // order.
  return convert_detail::array_view<IndexArrayView>(args, i, "int32, uint32, int64 or uint64", false, 1,
                                                    [](PyArrayObject* a) -> PyResult<bool> { return index_kind(a) != 0; });
}

}  // namespace quorvane::py
