// Converters from Python argument objects to core inputs.
//
// Float vectors: an owned std::vector<double> copied from a NumPy array or any
// sequence of numbers (a str and an ndarray that is not one-dimensional are
// refused; each item goes through the interpreter's float conversion).  A bulk
// array (below: one-dimensional, of a real dtype) is read straight from its
// memory, without a Python call per element.  Each converter reports failure
// with its own fixed message.
//
// Typed array views hold the caller's array itself for the whole call,
// registered in the module's array-borrow registry (shared for read-only
// views, exclusive for writable ones).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/args.hpp"
#include "binding/array_borrow.hpp"
#include "binding/entry.hpp"
#include "binding/pending_error.hpp"
#include "binding/quorvane_error.hpp"
#include "foundation/result.hpp"

namespace quorvane::py {

// The shared sequence conversion.  The error is the interpreter's (callers
// replace it with their own message).  A bulk array (below) is read without a
// Python object per element.
PyResult<std::vector<double>> extract_f64_sequence(PyObject* object);
// extract_f64_sequence with a failure in the caller's words (replace_failure:
// an error that propagates, and the complex refusal, stay what they are):
// TypeError `message`, or QuorvaneError GridMismatch `message`.
PyResult<std::vector<double>> f64_sequence_or_type_error(PyObject* object, std::string_view message);
PyResult<std::vector<double>> f64_sequence_or_mismatch(PyObject* object, std::string_view message);
// Argument i through extract_f64_sequence; its failure is the argument error
// naming the parameter.
PyResult<std::vector<double>> f64_sequence_arg(const Args& args, std::size_t i);

// ---- float arrays read in bulk -----------------------------------------------------
//
// A one-dimensional array of the exact ndarray type whose dtype is float64,
// float32, float16, a signed or unsigned integer of 1 to 8 bytes or bool (the
// real dtypes NumPy casts to float64 safely), in either byte order, with any
// stride and alignment, is a bulk array: its elements are read straight from
// its memory, each giving the value the interpreter's float conversion gives
// for the array's item (floats exactly, integers rounded to nearest, bool as 0
// or 1).  Any other object (a list, an ndarray subclass, an array of another
// dtype) is converted item by item.

// The element type of a bulk array.
enum class BulkDtype : std::uint8_t { kF64, kF32, kF16, kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kBool };

// The layout of a bulk array, read with the interpreter lock; the elements are
// then read from it alone (HeldF64 below), with or without the lock.
struct F64Elements {
  const char* data = nullptr;
  std::size_t size = 0;
  Py_ssize_t stride = 0;  // bytes, any sign
  BulkDtype dtype = BulkDtype::kF64;
  bool swapped = false;  // stored in the other byte order
};
// The layout of `object` when it is a bulk array, else none.
std::optional<F64Elements> bulk_f64_elements(PyObject* object);

// The layout of a float64 array of two or three axes whose element
// [i, j(, k)] is read to position i + n0*(j + n1*k) (axis 0 fastest).
struct GridElements {
  const char* data = nullptr;
  std::array<std::size_t, 3> extents{1, 1, 1};
  std::array<Py_ssize_t, 3> strides{0, 0, 0};  // bytes
};

// A float vector argument whose elements are read in a compute phase.  With
// the interpreter lock, hold_f64(object, convert) keeps a bulk array
// registered as borrowed (shared) for the life of the result, with its
// layout; any other object, or an array that another call holds exclusively,
// is converted at once by convert(object), whose failure is the result.
// Without the lock, take() gives the values: the array's elements read (polled
// for interrupts; bad_alloc thrown), or the vector converted before.  Destroy
// it with the lock held.
class HeldF64 {
 public:
  explicit HeldF64(std::vector<double> converted) noexcept : converted_(std::move(converted)) {}
  HeldF64(Ref array, ArrayBorrow borrow, const F64Elements& elements) noexcept
      : array_(std::move(array)), borrow_(std::move(borrow)), elements_(elements), held_(Held::kFlat) {}
  HeldF64(Ref array, ArrayBorrow borrow, const GridElements& grid) noexcept
      : array_(std::move(array)), borrow_(std::move(borrow)), grid_(grid), held_(Held::kGrid) {}

  std::size_t size() const noexcept;
  // Once: the values (the interrupt's error when stopped while reading).
  Result<std::vector<double>> take();

 private:
  enum class Held : std::uint8_t { kNone, kFlat, kGrid };
  Ref array_;
  ArrayBorrow borrow_;  // released before the array reference is dropped
  F64Elements elements_{};
  GridElements grid_{};
  Held held_ = Held::kNone;
  std::vector<double> converted_;
};
template <class Convert>
PyResult<HeldF64> hold_f64(PyObject* object, Convert&& convert) {
  if (std::optional<F64Elements> e = bulk_f64_elements(object)) {
    ArrayBorrow borrow;
    if (ArrayBorrow::try_acquire(reinterpret_cast<PyArrayObject*>(object), false, borrow))
      return HeldF64(Ref::ref(object), std::move(borrow), *e);
  }
  PyResult<std::vector<double>> r = convert(object);
  if (!r.ok()) return std::move(r).error();
  return HeldF64(std::move(r).value());
}

// Argument i held by hold_f64 with extract_f64_sequence as the conversion,
// whose failure is the argument error naming the parameter.
inline PyResult<HeldF64> hold_f64_arg(const Args& args, std::size_t i) {
  return hold_f64(args.get(i), [&](PyObject*) { return f64_sequence_arg(args, i); });
}

// The values of `held` as a PyResult (an interrupt's error converted; the
// phase reports the interrupt itself).  Without the lock.
inline PyResult<std::vector<double>> take_values(HeldF64& held) {
  Result<std::vector<double>> v = held.take();
  if (!v.ok()) return core_error_to_py(v.error());
  return std::move(v).value();
}

// The result of compute() for a callable returning R: R itself when it is a
// PyResult, else PyResult<T> for R = Result<T> or a plain T.
template <class R>
struct PhaseResult {
  using type = PyResult<typename UnwrapCore<R>::type>;
};
template <class T>
struct PhaseResult<PyResult<T>> {
  using type = PyResult<T>;
};

// `object` held by hold_f64(object, convert) (its conversion failure is the
// result), then make(values) run as one compute phase over its values: the
// copy, the checks and whatever make builds from them scale with the length,
// so they run without the interpreter lock and Ctrl-C stops them.  make
// returns a PyResult (its checks worded by the binding) or a core Result (its
// error converted by core_error_to_py).
template <class Convert, class Make>
auto compute_with_values(PyObject* object, Convert&& convert, Make&& make) ->
    typename PhaseResult<std::invoke_result_t<Make&, std::vector<double>>>::type {
  using R = std::invoke_result_t<Make&, std::vector<double>>;
  QV_PY_ASSIGN(HeldF64 held, hold_f64(object, convert));
  if constexpr (IsPyResult<R>::value) {
    return compute([&]() -> R {
      QV_PY_ASSIGN(std::vector<double> values, take_values(held));
      return make(std::move(values));
    });
  } else {
    return compute([&]() -> R {
      QV_ASSIGN_OR_RETURN(std::vector<double> values, held.take());
      return make(std::move(values));
    });
  }
}
// The same for integer items in 0 .. 2^64 - 1 / 0 .. 2^32 - 1 (through the
// index conversion); an item outside the range is a TypeError naming its
// position.  An array of an index type (below) is read in bulk with the same
// rule (negative values refused).
PyResult<std::vector<std::uint64_t>> extract_u64_sequence(PyObject* object);
PyResult<std::vector<std::uint32_t>> extract_u32_sequence(PyObject* object);

// TypeError "f0 must be a numpy.ndarray[float64] or a sequence of floats".
PyResult<std::vector<double>> extract_f0(PyObject* object);
// TypeError "u0 must be a numpy.ndarray[float64] or a sequence of floats".
PyResult<std::vector<double>> extract_u0(PyObject* object);
// TypeError "expected a numpy.ndarray[float64] or list of floats".
PyResult<std::vector<double>> extract_f64_list(PyObject* object);
// QuorvaneError GridMismatch "{name} must be numpy.ndarray[float64]",
// GridMismatch "{name} length {len} != expected {expected}",
// NanInf "{name} contains NaN or Inf".
PyResult<std::vector<double>> extract_named_array(PyObject* object, std::size_t expected, std::string_view name);
struct ExtentProduct;
// The same against an exact length that may exceed every array size (the
// length message then names the exact product).
PyResult<std::vector<double>> extract_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name);
// The same checks in the same order for a call with the interpreter lock:
// the conversion (a bulk array held, hold_f64) and the length with the lock,
// then the copy and the finiteness scan as a compute phase.
PyResult<std::vector<double>> compute_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name);
// extract_named_array, then OutOfDomain "{name} must be > 0 everywhere".
PyResult<std::vector<double>> extract_positive_array(PyObject* object, std::size_t expected, std::string_view name);
// A state on a tensor grid of `extents` (two or three axes), whose flat layout
// has axis 0 fastest: value[i + n0*(j + n1*k)] ~ u(x_i, y_j(, z_k)).  A NumPy
// array of two or more dimensions must have exactly the shape `extents` and is
// read by index whatever its memory order (C or Fortran) and real dtype:
// element [i, j(, k)] is u(x_i, y_j(, z_k)).  Any other shape is GridMismatch
// "{name} has shape (..), expected (n0, n1[, n2]) or flat length {N}"; a
// complex array a TypeError naming `name`.  Returns none for every other
// object (flat arrays, sequences, arrays of strings or objects), which the
// caller reads as before.
PyResult<std::optional<std::vector<double>>> shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                               std::string_view name);
// The same for a call that reads the values in a compute phase: the array (or
// its float64 copy) held with the layout of its elements, which take() then
// reads by index; none for the objects the caller reads as before.
PyResult<std::optional<HeldF64>> hold_shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                        std::string_view name);
// shaped_grid_state, or flat() for an object it leaves to the caller.
template <class Flat>
PyResult<std::vector<double>> grid_state(PyObject* object, std::span<const std::size_t> extents, std::string_view name,
                                         Flat&& flat) {
  PyResult<std::optional<std::vector<double>>> shaped = shaped_grid_state(object, extents, name);
  if (!shaped.ok()) return std::move(shaped).error();
  if (shaped.value()) return std::move(*shaped.value());
  return flat();
}
// Flat values of `g` with x fastest; a 2-D array is flattened in column-major
// order through its `ravel(order="F")`.
PyResult<std::vector<double>> extract_grid_values(PyObject* g, std::size_t size);
// The same for an argument of another name, with its own texts: GridMismatch
// `flat_length` when the flat conversion has the wrong length; TypeError
// `not_floats` when the object has no `ravel` method or the ravelled object
// does not convert; the errors of the `ravel` call (and of a lookup failing
// otherwise than by a missing attribute) unchanged; GridMismatch
// `ravel_length` when it has the wrong length.  `size` may exceed every array
// size.
struct GridValuesTexts {
  const char* flat_length;
  const char* not_floats;
  const char* ravel_length;
};
struct ExtentProduct;
PyResult<std::vector<double>> extract_grid_values(PyObject* g, const ExtentProduct& size, const GridValuesTexts& texts);

// A one-dimensional array of exactly one element type held for the call.
template <class T>
class ArrayView {
 public:
  ArrayView(Ref array, ArrayBorrow borrow) noexcept : array_(std::move(array)), borrow_(std::move(borrow)) {}
  PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyArray_DIM(array(), 0)); }
  // Stride in bytes (may be negative or not a multiple of sizeof(T)).
  Py_ssize_t stride() const noexcept { return PyArray_STRIDE(array(), 0); }
  bool contiguous() const noexcept { return PyArray_IS_C_CONTIGUOUS(array()) && PyArray_ISALIGNED(array()); }
  T* data() const noexcept { return static_cast<T*>(PyArray_DATA(array())); }
  // Element i through the stride (works for any layout).
  T at(std::size_t i) const noexcept {
    T v;
    std::memcpy(&v, static_cast<const char*>(PyArray_DATA(array())) + static_cast<Py_ssize_t>(i) * stride(), sizeof(T));
    return v;
  }

 private:
  Ref array_;
  ArrayBorrow borrow_;  // released before the array reference is dropped
};

// A two-dimensional float64 array held for the call (shared registration),
// any strides: element [i, j] at data + i*stride(0) + j*stride(1) bytes.
class F64Array2D {
 public:
  F64Array2D(Ref array, ArrayBorrow borrow) noexcept : array_(std::move(array)), borrow_(std::move(borrow)) {}
  PyArrayObject* array() const noexcept { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  std::size_t rows() const noexcept { return static_cast<std::size_t>(PyArray_DIM(array(), 0)); }
  std::size_t cols() const noexcept { return static_cast<std::size_t>(PyArray_DIM(array(), 1)); }
  Py_ssize_t stride(int axis) const noexcept { return PyArray_STRIDE(array(), axis); }

 private:
  Ref array_;
  ArrayBorrow borrow_;  // released before the array reference is dropped
};

// A non-empty array's elements by bit pattern into values of the same width;
// an array that is not contiguous is GridMismatch "{name} must be contiguous"
// (an empty array skips the test).
template <class Out, class In>
PyResult<std::vector<Out>> contiguous_copy(const ArrayView<In>& a, const char* name) {
  if (a.size() == 0) return std::vector<Out>{};
  if (!a.contiguous()) return make_py_error(ReportKind::GridMismatch, std::string(name) + " must be contiguous");
  static_assert(sizeof(Out) == sizeof(In));
  std::vector<Out> out(a.size());
  std::memcpy(out.data(), a.data(), a.size() * sizeof(In));
  return out;
}

// The elements of a held view as a span, for a compute phase: a non-empty
// array that is not contiguous is GridMismatch "{name} must be contiguous" (an
// empty array gives no elements).
template <class T>
PyResult<std::span<const T>> contiguous_elements(const ArrayView<T>& a, const char* name) {
  if (a.size() == 0) return std::span<const T>{};
  if (!a.contiguous()) return make_py_error(ReportKind::GridMismatch, std::string(name) + " must be contiguous");
  return std::span<const T>(a.data(), a.size());
}

// Argument i as a 2-D float64 array (or an equivalent dtype); anything else is
// the argument error naming it.
PyResult<F64Array2D> extract_f64_array_2d(const Args& args, std::size_t i);
// Argument i as a float64 array of any dimension count (callers check the
// shape); anything else is the argument error naming it.
PyResult<F64Array2D> extract_f64_array_any(const Args& args, std::size_t i);
// The same test on a plain object without raising: none when `object` is not
// a two-dimensional float64 array or cannot be borrowed.
std::optional<F64Array2D> probe_f64_array_2d(PyObject* object);

// Shape checks of a batched [N, C] signal against n_nodes, in this order:
//   ndim != 2            GridMismatch "f0 must be 2-D [N, C]"
//   shape[0] != n_nodes  GridMismatch "f0.shape[0]={} != n_nodes={}"
//   shape[1] == 0        OutOfDomain  "n_cols must be >= 1"
// Returns (N, C).
PyResult<std::pair<std::size_t, std::size_t>> check_f0_2d(const npy_intp* shape, int ndim, std::uint64_t n_nodes);
inline PyResult<std::pair<std::size_t, std::size_t>> check_f0_2d(const F64Array2D& a, std::uint64_t n_nodes) {
  return check_f0_2d(PyArray_DIMS(a.array()), PyArray_NDIM(a.array()), n_nodes);
}

// [N, C] array -> column-contiguous block: entry c*N + i = view[i, c].
std::vector<double> gather_columns(const F64Array2D& view, std::size_t n, std::size_t c);
// Column-contiguous block (at least N*C values) -> a new C-ordered [N, C]
// float64 array with [i, c] = cols[c*N + i].
PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n, std::size_t c);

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
// True for a 1-D ndarray of one of the four index types.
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
// A 1-D float64 array (or an equivalent dtype), read-only view (shared
// registration); contiguity is left to the caller.
PyResult<ArrayView<double>> extract_f64_array_1d(const Args& args, std::size_t i);
// `buf`: 1-D float64 array, writable view (exclusive registration).
PyResult<ArrayView<double>> extract_buf(const Args& args, std::size_t i);

// The product of grid extents, exact: `fits` is false when it exceeds the
// largest size (no array of that length exists), and `text` is its decimal
// value either way, for messages such as "u0 length 0 != nx*ny=18446744073709551616".
struct ExtentProduct {
  std::size_t value = 0;  // meaningful only when fits
  bool fits = true;
  std::string text;  // the exact product in decimal
  // The product as messages print it: exact up to 17 digits, in exponent form
  // beyond (format_integer_digits).
  std::string shown() const { return format_integer_digits(text); }
};
ExtentProduct extent_product(std::span<const std::size_t> extents);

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

}  // namespace quorvane::py

namespace quorvane::py {

// Argument i as a list (or list subclass) / a tuple (or tuple subclass),
// borrowed; any other object is the argument error "must be list, not T".
PyResult<PyObject*> extract_list_arg(const Args& args, std::size_t i);
PyResult<PyObject*> extract_tuple_arg(const Args& args, std::size_t i);

}  // namespace quorvane::py
