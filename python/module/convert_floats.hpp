// Float vectors: an owned std::vector<double> copied from a NumPy array or any
// sequence of numbers (a str and an ndarray that is not one-dimensional are
// refused; each item goes through the interpreter's float conversion).  A bulk
// array (below: one-dimensional, of a real dtype) is read straight from its
// memory, without a Python call per element.  Each converter reports failure
// with its own fixed message.  Also the float64 array views held for the call
// (read-only views shared, writable ones exclusive in the module's
// array-borrow registry) and the batched [N, C] signals read through them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/array_borrow.hpp"
#include "binding/entry.hpp"
#include "binding/pending_error.hpp"
#include "binding/quorvane_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane::py {

struct ExtentProduct;  // convert_grids.hpp

// The shared sequence conversion.  The error is the interpreter's (callers
// replace it with their own message).  A bulk array (below) is read without a
// Python object per element.
PyResult<std::vector<double>> extract_f64_sequence(PyObject* object);
// extract_f64_sequence with a failure in the caller's words (replace_failure:
// an error that propagates, and the complex refusal, stay what they are):
// TypeError `message`, or QuorvaneError GridMismatch `message`, followed by
// what was given, "; got float", when the object is no sequence at all.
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
// The same for the columns of a table: column `column` of a two-dimensional
// ndarray (a subclass too) of a bulk element type, its elements [i, column]
// along axis 0 at any strides; field `field` (in the dtype's order) of a
// one-dimensional structured (record) array, when that field is of a bulk
// element type.  None for anything else.  record_field_count is the number
// of fields of a structured array, 0 for any other object.
std::optional<F64Elements> bulk_column_elements(PyObject* object, std::size_t column);
std::size_t record_field_count(PyObject* object);
std::optional<F64Elements> bulk_field_elements(PyObject* object, std::size_t field);
// Elements [begin, end) of a held bulk array into out[0 .. end - begin), the
// values the bulk read gives (no interpreter lock needed).
void read_bulk_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out);

// The layout of a float64 array of up to five axes, listed in the order in
// which they are read: the element at index (i0, i1, ...) of these axes goes
// to position i0 + e0*(i1 + e1*(i2 + ...)) (the first listed fastest).
struct GridElements {
  static constexpr std::size_t kAxes = 5;
  const char* data = nullptr;
  std::array<std::size_t, kAxes> extents{1, 1, 1, 1, 1};
  std::array<Py_ssize_t, kAxes> strides{0, 0, 0, 0, 0};  // bytes
  std::size_t size() const noexcept {
    std::size_t n = 1;
    for (const std::size_t e : extents) n *= e;
    return n;
  }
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

// The index of the first value that is not finite, or values.size(), the
// scan polled for Ctrl-C a stride of values at a time: the check of an array
// given to a call, in its compute phase (needs no interpreter lock).
PyResult<std::size_t> first_non_finite_value(std::span<const double> values);

// The values of `held` (take_values), refused with NanInf `message` at a NaN
// or an infinity (scanned by first_non_finite_value).  Without the lock.
PyResult<std::vector<double>> take_finite_values(HeldF64& held, const char* message);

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

// What a float array argument of a fixed length takes, the one phrasing of
// every such refusal of a wrong type: "{name} must be a numpy.ndarray[float64]
// or a sequence of {count} floats ({per})", e.g. "b must be a
// numpy.ndarray[float64] or a sequence of n = 9 floats (one per node)" ("1
// float" for a count of one).
std::string floats_wanted(std::string_view name, std::string_view count, std::string_view per);
// The same for one value per node of a grid or graph of n nodes, counted by
// the parameter `n_name` ("n", "n_grid"; empty: the count alone): "u0 must
// be a numpy.ndarray[float64] or a sequence of n = 9 floats (one per node)".
std::string node_floats_wanted(std::string_view name, std::string_view n_name, std::size_t n);

// TypeError "{name} must be a numpy.ndarray[float64] or a sequence of floats",
// for an argument whose length no other argument fixes.
PyResult<std::vector<double>> extract_named_floats(PyObject* object, std::string_view name);
// TypeError node_floats_wanted(name, n_name, n): an argument of one value per
// node (its length is checked by the caller).
PyResult<std::vector<double>> extract_node_floats(PyObject* object, std::string_view name, std::string_view n_name,
                                                  std::size_t n);
// extract_node_floats as a converter for hold_f64 and compute_with_values.
inline auto node_floats(std::string_view name, std::string_view n_name, std::size_t n) {
  return [=](PyObject* object) { return extract_node_floats(object, name, n_name, n); };
}
// QuorvaneError GridMismatch "{name} must be a numpy.ndarray[float64] or a
// sequence of {expected} floats ({takes})" followed by "; got float" for an
// object that is no sequence, GridMismatch "{name} has {len} values; {takes}"
// (format_counted; `takes` says what passes: "the x axis has nx = 8 nodes"),
// NanInf "{name} contains NaN or Inf".
PyResult<std::vector<double>> extract_named_array(PyObject* object, std::size_t expected, std::string_view name,
                                                  std::string_view takes);
// The same against an exact length that may exceed every array size.
PyResult<std::vector<double>> extract_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name, std::string_view takes);
// The same checks in the same order for a call with the interpreter lock:
// the conversion (a bulk array held, hold_f64) and the length with the lock,
// then the copy and the finiteness scan as a compute phase.
PyResult<std::vector<double>> compute_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name, std::string_view takes);
// extract_named_array, then OutOfDomain "{name} must be > 0 everywhere".
PyResult<std::vector<double>> extract_positive_array(PyObject* object, std::size_t expected, std::string_view name,
                                                     std::string_view takes);

// ---- float64 arrays held for the call ---------------------------------------------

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

// The elements of a held view as a span, for a compute phase: a non-empty
// array that is not contiguous is GridMismatch "{name} must be contiguous" (an
// empty array gives no elements).
template <class T>
PyResult<std::span<const T>> contiguous_elements(const ArrayView<T>& a, const char* name) {
  if (a.size() == 0) return std::span<const T>{};
  if (!a.contiguous()) return make_py_error(ReportKind::GridMismatch, std::string(name) + " must be contiguous");
  return std::span<const T>(a.data(), a.size());
}

// A non-empty array's elements by bit pattern into values of the same width;
// an array that is not contiguous is GridMismatch "{name} must be contiguous"
// (an empty array gives no values).
template <class Out, class In>
PyResult<std::vector<Out>> contiguous_copy(const ArrayView<In>& a, const char* name) {
  static_assert(sizeof(Out) == sizeof(In));
  QV_PY_ASSIGN(const std::span<const In> in, contiguous_elements(a, name));
  std::vector<Out> out(in.size());
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size_bytes());
  return out;
}

// The views below name, when given, the shape that passes in the refusal of
// another type or dimension count: "argument 'f0': expected a 2-dimensional
// numpy.ndarray[float64] of shape (8, C), got float".  The shape itself is
// the caller's check.  vector_shape(8) is "(8,)"; rows_shape(8), "(8, C)",
// any column count.
std::string vector_shape(std::uint64_t n);
std::string vector_shape(std::string_view n);  // n as messages print it
std::string rows_shape(std::uint64_t n);
// A 1-D float64 array (or an equivalent dtype), read-only view (shared
// registration); contiguity is left to the caller.
PyResult<ArrayView<double>> extract_f64_array_1d(const Args& args, std::size_t i, std::string_view shape = {});
// `buf`: 1-D float64 array, writable view (exclusive registration).
PyResult<ArrayView<double>> extract_buf(const Args& args, std::size_t i, std::string_view shape = {});
// Argument i as a 2-D float64 array (or an equivalent dtype); anything else is
// the argument error naming it.
PyResult<F64Array2D> extract_f64_array_2d(const Args& args, std::size_t i, std::string_view shape = {});
// Argument i as a float64 array of any dimension count (callers check the
// shape); anything else is the argument error naming it.
PyResult<F64Array2D> extract_f64_array_any(const Args& args, std::size_t i, std::string_view shape = {});
// The same test on a plain object without raising: none when `object` is not
// a two-dimensional float64 array or cannot be borrowed.
std::optional<F64Array2D> probe_f64_array_2d(PyObject* object);

// What the rows of a batched [N, C] signal stand for: the nodes of a graph
// or the rows of an operator, as the shape refusals say.
enum class RowsOf { GraphNodes, OperatorRows };

// Shape checks of a batched [N, C] signal `name` against N = n_rows, in this
// order (for name "f0", N = 8 nodes of a graph):
//   ndim != 2          GridMismatch "f0 must be 2-D, of shape (N, C) with N = 8; it is 1-D"
//   shape[0] != N      GridMismatch "f0 has 7 rows; the graph has N = 8 nodes"
//                      (an operator: "...; the operator has N = 8 rows")
//   shape[1] == 0      OutOfDomain  "f0 has no columns; it needs at least 1"
// Returns (N, C).
PyResult<std::pair<std::size_t, std::size_t>> check_f0_2d(const npy_intp* shape, int ndim, std::uint64_t n_rows,
                                                          std::string_view name, RowsOf rows);
inline PyResult<std::pair<std::size_t, std::size_t>> check_f0_2d(const F64Array2D& a, std::uint64_t n_rows,
                                                                 std::string_view name, RowsOf rows) {
  return check_f0_2d(PyArray_DIMS(a.array()), PyArray_NDIM(a.array()), n_rows, name, rows);
}

// OutOfDomain "dj has shape (8, 3); it must have u0's shape (8, 2)" unless
// the two (N, C) shapes are equal: `name`'s shape nc against `ref`'s.
PyResult<void> check_same_shape(std::string_view name, const std::pair<std::size_t, std::size_t>& nc,
                                std::string_view ref, const std::pair<std::size_t, std::size_t>& ref_nc);

// [N, C] array -> column-contiguous block: entry c*N + i = view[i, c],
// written a block at a time with a tick of `poll` (a WorkPoll or NoWorkPoll)
// after each, a unit of work per entry.  Needs no interpreter lock (the view
// keeps the array registered): a call gathers its columns in its compute
// phase, where a Ctrl-C stops the copy.
template <class Poll>
Result<std::vector<double>> gather_columns(const F64Array2D& view, std::size_t n, std::size_t c, Poll& poll) {
  std::vector<double> out;
  out.reserve(n * c);
  const char* base = static_cast<const char*>(PyArray_DATA(view.array()));
  const Py_ssize_t s0 = view.stride(0);
  const Py_ssize_t s1 = view.stride(1);
  QV_TRY(for_each_polled_block(n * c, poll, [&](std::size_t begin, std::size_t end) {
    out.resize(end);
    // Entry k is view[k % N, k / N]: a block starts inside a column and walks
    // the columns from there.
    std::size_t i = begin % n;
    std::size_t col = begin / n;
    const char* p = base + static_cast<Py_ssize_t>(col) * s1 + static_cast<Py_ssize_t>(i) * s0;
    for (std::size_t k = begin; k < end; ++k) {
      std::memcpy(out.data() + k, p, sizeof(double));
      if (++i == n) {
        i = 0;
        ++col;
        p = base + static_cast<Py_ssize_t>(col) * s1;
      } else {
        p += s0;
      }
    }
  }));
  return out;
}
// The same in one pass, unpolled (with the lock held).
std::vector<double> gather_columns(const F64Array2D& view, std::size_t n, std::size_t c);

}  // namespace quorvane::py
