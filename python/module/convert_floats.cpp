/*
 * Turns Python objects into vectors of doubles and checks them for the binding's converters. An
 * exact one-dimensional NumPy array of a builtin real dtype is described by an F64Elements (data
 * pointer, length, byte stride, element kind, byte order). It is read in bulk, in chunks with an
 * interrupt poll between them, and each element is converted through its bit pattern; other
 * objects go item by item through convert_detail::read_sequence. HeldF64 keeps such a description,
 * a grid description or an already converted vector, so the choice is made with the interpreter
 * lock and take can read the data later in a compute phase. The named-array helpers add shape,
 * length and finiteness checks with their GridMismatch and NanInf messages, and the view helpers
 * hold float64 arrays for the call under a borrow.
 */
#include "module/convert_floats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "binding/quorvane_error.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "module/convert_detail.hpp"
#include "module/convert_grids.hpp"

namespace quorvane::py {

// ---- float arrays read in bulk -----------------------------------------------------

namespace {

// The bulk element type of a builtin dtype number, none for the others.
std::optional<BulkDtype> bulk_dtype(int type_num) {
  // The C integer types by width: NPY_LONG and NPY_LONGLONG are both 8 bytes
  // here, but the type number says which one an array has.
  const auto signed_of = [](std::size_t bytes) {
    return bytes == 1 ? BulkDtype::kI8 : bytes == 2 ? BulkDtype::kI16 : bytes == 4 ? BulkDtype::kI32 : BulkDtype::kI64;
  };
  const auto unsigned_of = [](std::size_t bytes) {
    return bytes == 1 ? BulkDtype::kU8 : bytes == 2 ? BulkDtype::kU16 : bytes == 4 ? BulkDtype::kU32 : BulkDtype::kU64;
  };
  // Only these builtin real dtypes get a bulk kind; complex, object, string and any other type
  // number fall to the default and return none.
  switch (type_num) {
    case NPY_DOUBLE: return BulkDtype::kF64;
    case NPY_FLOAT: return BulkDtype::kF32;
    case NPY_HALF: return BulkDtype::kF16;
    case NPY_BOOL: return BulkDtype::kBool;
    case NPY_BYTE: return signed_of(sizeof(signed char));
    case NPY_SHORT: return signed_of(sizeof(short));
    case NPY_INT: return signed_of(sizeof(int));
    case NPY_LONG: return signed_of(sizeof(long));
    case NPY_LONGLONG: return signed_of(sizeof(long long));
    case NPY_UBYTE: return unsigned_of(sizeof(unsigned char));
    case NPY_USHORT: return unsigned_of(sizeof(unsigned short));
    case NPY_UINT: return unsigned_of(sizeof(unsigned int));
    case NPY_ULONG: return unsigned_of(sizeof(unsigned long));
    case NPY_ULONGLONG: return unsigned_of(sizeof(unsigned long long));
    default: return std::nullopt;
  }
}

// An IEEE binary16 value, exactly.
double half_to_double(std::uint16_t h) {
  // The binary16 fields: bit 15 is the sign, bits 10 to 14 are the biased exponent and bits 0 to 9
  // are the mantissa.
  const bool negative = (h & 0x8000u) != 0;
  const unsigned exponent = (h >> 10) & 0x1fu;
  const unsigned mantissa = h & 0x3ffu;
  double v;
  // An all-ones exponent means infinity when the mantissa is zero and NaN otherwise.
  if (exponent == 0x1fu) {
    if (mantissa == 0) {
      v = std::numeric_limits<double>::infinity();
    } else {
      // A NaN keeps its payload, shifted into the top of the double's
      // mantissa, as the conversion of a float16 scalar does.
      std::uint64_t bits = 0x7ff0000000000000ull | (static_cast<std::uint64_t>(mantissa) << 42);
      // The shift by 42 = 52 − 10 puts the ten mantissa bits at the top of the double's 52-bit
      // fraction; memcpy then reinterprets the pattern as a double.
      std::memcpy(&v, &bits, sizeof v);
    }
  } else if (exponent == 0) {
    // With exponent 0 the value is m·2^-24; for example 0x0001 gives 2^-24, the smallest positive
    // half, and mantissa 0 gives zero.
    v = std::ldexp(static_cast<double>(mantissa), -24);  // subnormal (or zero)
  } else {
    // A normal value is (1024 + m)·2^(e − 25), which equals (1 + m/1024)·2^(e − 15); for example
    // 0x3C00 has e = 15 and m = 0 and gives 1024·2^-10 = 1.0.
    v = std::ldexp(static_cast<double>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  // The sign is applied last, in every case, so 0x8000 gives −0.0 and 0xFC00 gives −infinity.
  return negative ? -v : v;
}

template <class Bits>
Bits load(const char* p, bool swapped) {
  Bits b;
  // memcpy lets the element sit at any alignment. The bytes are reversed only when the array is
  // not in native order, and one-byte types match no branch and are never swapped.
  std::memcpy(&b, p, sizeof b);
  if constexpr (sizeof(Bits) == 2) {
    if (swapped) b = __builtin_bswap16(b);
  } else if constexpr (sizeof(Bits) == 4) {
    if (swapped) b = __builtin_bswap32(b);
  } else if constexpr (sizeof(Bits) == 8) {
    if (swapped) b = __builtin_bswap64(b);
  }
  return b;
}

// Elements [begin, end) of one element type into out[0 .. end - begin).  In is
// the stored type; Bits its unsigned bit pattern of the same width.
template <class In>
void convert_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  using Bits =
      std::conditional_t<sizeof(In) == 1, std::uint8_t,
                         std::conditional_t<sizeof(In) == 2, std::uint16_t,
                                            std::conditional_t<sizeof(In) == 4, std::uint32_t, std::uint64_t>>>;
  // The start is begin strides past the first element; the stride may be negative or larger than
  // the element, and p moves one stride per element.
  const char* p = e.data + static_cast<Py_ssize_t>(begin) * e.stride;
  for (std::size_t i = begin; i < end; ++i, p += e.stride) {
    // Loading as the unsigned pattern of the same width lets the swap work on integers. memcpy
    // then reinterprets the bits as In, so a float or signed value keeps its exact bits until the
    // cast to double, where integers with more than 53 significant bits may round.
    const Bits b = load<Bits>(p, e.swapped);
    In v;
    std::memcpy(&v, &b, sizeof v);
    *out++ = static_cast<double>(v);
  }
}

void convert_half_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  const char* p = e.data + static_cast<Py_ssize_t>(begin) * e.stride;
  // Halves go through the same byte-order handling as the other widths, then through
  // half_to_double.
  for (std::size_t i = begin; i < end; ++i, p += e.stride) *out++ = half_to_double(load<std::uint16_t>(p, e.swapped));
}

// A bool element is a single byte, so byte order never matters here.
void convert_bool_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  const char* p = e.data + static_cast<Py_ssize_t>(begin) * e.stride;
  // Any non-zero byte is True.
  for (std::size_t i = begin; i < end; ++i, p += e.stride) *out++ = *p != 0 ? 1.0 : 0.0;
}

// Dispatches on the element kind to the reader for the matching stored type; each case writes end
// − begin doubles to out.
void convert_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  switch (e.dtype) {
    case BulkDtype::kF64: return convert_range<double>(e, begin, end, out);
    case BulkDtype::kF32: return convert_range<float>(e, begin, end, out);
    case BulkDtype::kF16: return convert_half_range(e, begin, end, out);
    case BulkDtype::kI8: return convert_range<std::int8_t>(e, begin, end, out);
    case BulkDtype::kI16: return convert_range<std::int16_t>(e, begin, end, out);
    case BulkDtype::kI32: return convert_range<std::int32_t>(e, begin, end, out);
    case BulkDtype::kI64: return convert_range<std::int64_t>(e, begin, end, out);
    case BulkDtype::kU8: return convert_range<std::uint8_t>(e, begin, end, out);
    case BulkDtype::kU16: return convert_range<std::uint16_t>(e, begin, end, out);
    case BulkDtype::kU32: return convert_range<std::uint32_t>(e, begin, end, out);
    case BulkDtype::kU64: return convert_range<std::uint64_t>(e, begin, end, out);
    case BulkDtype::kBool: return convert_bool_range(e, begin, end, out);
  }
}

// The elements appended to `out` (reserved first, so the vector's memory is
// written once), with poll.tick after every kWorkUnitsPerPoll of them.  A
// contiguous native float64 array is copied as it stands; any other is
// converted through a small buffer.
template <class Poll>
Status append_elements(const F64Elements& e, std::vector<double>& out, Poll& poll) {
  out.reserve(out.size() + e.size);
  // Only a native float64 array with a stride of exactly 8 bytes is copied directly. A reversed,
  // strided, byte-swapped or other-typed array takes the buffered path.
  const bool plain = e.dtype == BulkDtype::kF64 && !e.swapped && e.stride == static_cast<Py_ssize_t>(sizeof(double));
  constexpr std::size_t kBuffer = 512;
  double buffer[kBuffer];
  for (std::size_t begin = 0; begin < e.size;) {
    // Each outer step covers at most kWorkUnitsPerPoll elements and then ticks the poll with that
    // count. A failing tick returns at once, leaving out holding the chunks already appended.
    const std::size_t end = begin + std::min<std::size_t>(e.size - begin, kWorkUnitsPerPoll);
    if (plain) {
      const auto* p = reinterpret_cast<const double*>(e.data) + begin;
      out.insert(out.end(), p, p + (end - begin));
    } else {
      // Conversion goes through a stack buffer of 512 doubles; for example, a chunk of 1300
      // elements converts as 512, 512 and then 276.
      for (std::size_t b = begin; b < end; b += kBuffer) {
        const std::size_t len = std::min(kBuffer, end - b);
        convert_range(e, b, b + len, buffer);
        out.insert(out.end(), buffer, buffer + len);
      }
    }
    QV_TRY(poll.tick(end - begin));
    begin = end;
  }
  return ok_status();
}

}  // namespace

namespace {

// Whether values of this descriptor are stored in the other byte order.
bool swapped_order(PyArray_Descr* d) { return PyDataType_ELSIZE(d) > 1 && !PyArray_ISNBO(d->byteorder); }

}  // namespace

void read_bulk_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  // Gives other sources the per-type conversion of one range; it does no polling.
  convert_range(e, begin, end, out);
}

// Describes one column of a 2-D array as a strided vector: the start is the data pointer moved
// column·stride(1) bytes, the length is the row count and the step is stride(0). Unlike
// bulk_f64_elements it accepts any array subclass, and a column index past the last gives no
// description.
std::optional<F64Elements> bulk_column_elements(PyObject* object, std::size_t column) {
  if (!PyArray_Check(object)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(a) != 2 || column >= static_cast<std::size_t>(PyArray_DIM(a, 1))) return std::nullopt;
  const std::optional<BulkDtype> dtype = bulk_dtype(PyArray_TYPE(a));
  if (!dtype) return std::nullopt;
  return F64Elements{static_cast<const char*>(PyArray_DATA(a)) + static_cast<Py_ssize_t>(column) * PyArray_STRIDE(a, 1),
                     static_cast<std::size_t>(PyArray_DIM(a, 0)), PyArray_STRIDE(a, 0), *dtype,
                     swapped_order(PyArray_DESCR(a))};
}

// Counts the named fields of a structured dtype; the result is 0 for an object that is not an
// array or whose dtype has no fields.
std::size_t record_field_count(PyObject* object) {
  if (!PyArray_Check(object)) return 0;
  PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(object));
  if (!PyDataType_HASFIELDS(d)) return 0;
  PyObject* names = PyDataType_NAMES(d);
  return names != nullptr && PyTuple_Check(names) ? static_cast<std::size_t>(PyTuple_GET_SIZE(names)) : 0;
}

std::optional<F64Elements> bulk_field_elements(PyObject* object, std::size_t field) {
  // The field index check also proves the object is an array, because record_field_count returns 0
  // otherwise; that makes the cast below valid.
  if (field >= record_field_count(object)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(a) != 1) return std::nullopt;
  PyArray_Descr* d = PyArray_DESCR(a);
  // fields[name] = (descriptor, byte offset[, title]); borrowed references.
  PyObject* info = PyDict_GetItem(PyDataType_FIELDS(d), PyTuple_GET_ITEM(PyDataType_NAMES(d), field));
  // The entry must be a tuple of at least two items; the descriptor and the offset are borrowed
  // from it.
  if (info == nullptr || !PyTuple_Check(info) || PyTuple_GET_SIZE(info) < 2) return std::nullopt;
  auto* fd = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(info, 0));
  const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(info, 1));
  // PyLong_AsSsize_t returns -1 with an exception set when the offset does not convert. That
  // exception is cleared so the caller only sees that no bulk description exists, and any other
  // negative offset is refused the same way.
  if (offset < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A nested structure or a subarray field has no single scalar per record, so it gets no bulk
  // description.
  if (PyDataType_HASFIELDS(fd) || PyDataType_HASSUBARRAY(fd)) return std::nullopt;
  const std::optional<BulkDtype> dtype = bulk_dtype(fd->type_num);
  if (!dtype) return std::nullopt;
  // Each record's field sits offset bytes into the record and steps by the array's stride. Its
  // byte order comes from the field's own descriptor, not from the record's.
  return F64Elements{static_cast<const char*>(PyArray_DATA(a)) + offset, static_cast<std::size_t>(PyArray_DIM(a, 0)),
                     PyArray_STRIDE(a, 0), *dtype, swapped_order(fd)};
}

std::optional<F64Elements> bulk_f64_elements(PyObject* object) {
  // A subclass may iterate differently (a masked array yields the masked
  // constant at a masked item), so it is converted item by item, a masked
  // array through unmasked.
  if (!PyArray_CheckExact(object)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  // Beyond the exact type, only one dimension and a dtype with a bulk kind are required; the
  // stride is kept as it is, so reversed or sliced arrays are still read in bulk.
  if (PyArray_NDIM(a) != 1) return std::nullopt;
  const std::optional<BulkDtype> dtype = bulk_dtype(PyArray_TYPE(a));
  if (!dtype) return std::nullopt;
  return F64Elements{static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                     PyArray_STRIDE(a, 0), *dtype, swapped_order(PyArray_DESCR(a))};
}

namespace {

// The elements of a held bulk array, with a poll after every
// kWorkUnitsPerPoll of them.
Result<std::vector<double>> read_f64_elements(const F64Elements& e) {
  std::vector<double> out;
  WorkPoll poll;
  // A failed poll (an interrupt) drops the partly filled vector and returns the error.
  QV_TRY(append_elements(e, out, poll));
  return out;
}

// The elements of a held grid array, its first listed axis fastest, with a
// poll after every kWorkUnitsPerPoll of them (counted a row at a time).
Result<std::vector<double>> read_grid_elements(const GridElements& g) {
  // Elements are copied as raw native doubles; no dtype conversion or byte swapping happens here.
  std::vector<double> out(g.size());
  WorkPoll poll;
  const std::size_t n0 = g.extents[0];
  // Each row is one run along axis 0, and rows counts those runs; an axis 0 of length zero gives
  // no rows.
  const std::size_t rows = n0 == 0 ? 0 : out.size() / n0;
  std::array<std::size_t, GridElements::kAxes> at{};  // the index of the row along axes 1 ..
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = g.data;
    // The row's start is the sum of at[d]·strides[d] over the later axes.
    for (std::size_t d = 1; d < GridElements::kAxes; ++d) row += static_cast<Py_ssize_t>(at[d]) * g.strides[d];
    double* dst = out.data() + r * n0;
    for (std::size_t i = 0; i < n0; ++i) std::memcpy(dst + i, row + static_cast<Py_ssize_t>(i) * g.strides[0], sizeof(double));
    // at advances like an odometer: axis 1 is incremented, and any axis that reaches its extent
    // resets to 0 and carries into the next, so after axis 0 the rows run with axis 1 fastest.
    for (std::size_t d = 1; d < GridElements::kAxes && ++at[d] == g.extents[d]; ++d) at[d] = 0;
    // The poll is ticked once per row, with that row's n0 elements.
    QV_TRY(poll.tick(n0));
  }
  return out;
}

}  // namespace

std::size_t HeldF64::size() const noexcept {
  // The size is known without reading: the element count of a held array, or the length of the
  // already converted vector.
  switch (held_) {
    case Held::kFlat: return elements_.size;
    case Held::kGrid: return grid_.size();
    case Held::kNone: break;
  }
  return converted_.size();
}

Result<std::vector<double>> HeldF64::take() {
  // A held array is read now, with polling; otherwise the converted vector is moved out rather
  // than copied.
  switch (held_) {
    case Held::kFlat: return read_f64_elements(elements_);
    case Held::kGrid: return read_grid_elements(grid_);
    case Held::kNone: break;
  }
  return std::move(converted_);
}

PyResult<std::vector<double>> extract_f64_sequence(PyObject* given) {
  // A masked array becomes its data when nothing is masked; otherwise the error from unmasked is
  // returned as it stands.
  QV_PY_ASSIGN(const Ref plain, unmasked(given));
  PyObject* object = plain.get();
  if (const std::optional<F64Elements> e = bulk_f64_elements(object)) {
    std::vector<double> out;
    // The bulk path runs without interrupt polling and discards the status of append_elements; an
    // allocation failure in the reserve or the inserts becomes MemoryError.
    NoWorkPoll no_poll;
    try {
      (void)append_elements(*e, out, no_poll);
    } catch (const std::bad_alloc&) {
      return PendingError::memory_error();
    }
    return out;
  }
  // A complex array is refused here, before any item is converted.
  if (PyArray_Check(object) && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(object)))
    return PendingError::complex_refused("expected real values, got a complex array");
  // Every other object is converted item by item through to_f64, in iteration order.
  return convert_detail::read_sequence<double>(object, "floats", [](PyObject* o, std::size_t) { return to_f64(o); });
}

namespace {

// `message` followed by what was given instead, "; got float", for an object
// that is no sequence at all (a number, None, a str); a sequence whose items
// are not all numbers keeps `message` alone.
std::string with_given_type(PyObject* object, std::string_view message) {
  std::string text(message);
  if (PyUnicode_Check(object) || (!PyArray_Check(object) && !PySequence_Check(object)))
    text += "; got " + type_name(object);
  return text;
}

}  // namespace

// A failed conversion is replaced by a TypeError with the caller's message, which gains the given
// type when the object is no sequence.
PyResult<std::vector<double>> f64_sequence_or_type_error(PyObject* object, std::string_view message) {
  return replace_failure(extract_f64_sequence(object),
                         [&] { return PendingError::type_error(with_given_type(object, message)); });
}

// The same as above, except that the replacement is a GridMismatch report.
PyResult<std::vector<double>> f64_sequence_or_mismatch(PyObject* object, std::string_view message) {
  return replace_failure(extract_f64_sequence(object),
                         [&] { return make_py_error(ReportKind::GridMismatch, with_given_type(object, message)); });
}

// Keeps the conversion's own error but attributes it to argument i.
PyResult<std::vector<double>> f64_sequence_arg(const Args& args, std::size_t i) {
  PyResult<std::vector<double>> v = extract_f64_sequence(args.get(i));
  if (!v.ok()) return args.argument_error(i, std::move(v).error());
  return v;
}

std::string floats_wanted(std::string_view name, std::string_view count, std::string_view per) {
  // A count of one takes the singular, either "1" or any "name = 1". For example, ("c", "n = 8",
  // "one per node") gives "c must be a numpy.ndarray[float64] or a sequence of n = 8 floats (one
  // per node)".
  const bool one = count == "1" || count.ends_with(" = 1");
  return std::string(name) + " must be a numpy.ndarray[float64] or a sequence of " + std::string(count) +
         (one ? " float (" : " floats (") + std::string(per) + ")";
}

std::string node_floats_wanted(std::string_view name, std::string_view n_name, std::size_t n) {
  // With no n_name the count is the bare number, as in "sequence of 8 floats (one per node)".
  const std::string count = n_name.empty() ? format_integer(n) : std::string(n_name) + " = " + format_integer(n);
  return floats_wanted(name, count, "one per node");
}

PyResult<std::vector<double>> extract_node_floats(PyObject* object, std::string_view name, std::string_view n_name,
                                                  std::size_t n) {
  return f64_sequence_or_type_error(object, node_floats_wanted(name, n_name, n));
}

PyResult<std::vector<double>> extract_named_floats(PyObject* object, std::string_view name) {
  return f64_sequence_or_type_error(object,
                                    std::string(name) + " must be a numpy.ndarray[float64] or a sequence of floats");
}

namespace {

// The checks of a named array, in the order both readers below make them:
// masked entries refused, an array of numbers of another dimension count
// refused by its shape (GridMismatch "{name} has shape (8, 1), expected
// (8,)"), then the conversion.  Returns the object to read.
// What a named array takes: "c_values must be a numpy.ndarray[float64] or a
// sequence of 30 floats (the grid has 6 x 5 = 30 nodes)".
std::string named_array_takes(std::string_view name, const ExtentProduct& expected, std::string_view takes) {
  return floats_wanted(name, expected.shown(), takes);
}

PyResult<Ref> named_array_object(PyObject* object, const ExtentProduct& expected, std::string_view name,
                                 std::string_view takes) {
  const auto not_floats = [&] {
    return make_py_error(ReportKind::GridMismatch, with_given_type(object, named_array_takes(name, expected, takes)));
  };
  // A failure of unmasked, such as a masked entry, becomes the GridMismatch that states what the
  // argument takes.
  QV_PY_ASSIGN(Ref plain, replace_failure(unmasked(object), not_floats));
  if (PyArray_Check(plain.get())) {
    auto* a = reinterpret_cast<PyArrayObject*>(plain.get());
    // Only an array of numbers with other than one dimension is refused by its shape. An array of
    // other items goes on to conversion and fails there.
    if (PyArray_NDIM(a) != 1 && convert_detail::holds_real_numbers(a))
      return make_py_error(ReportKind::GridMismatch, std::string(name) + " has shape " +
                                                         convert_detail::array_shape_text(a) + ", expected (" +
                                                         expected.shown() + ",)");
  }
  return plain;
}

PyResult<std::vector<double>> named_floats(PyObject* object, std::string_view name, const ExtentProduct& expected,
                                           std::string_view takes) {
  return f64_sequence_or_mismatch(object, named_array_takes(name, expected, takes));
}

PyResult<void> check_named_length(std::size_t length, const ExtentProduct& expected, std::string_view name,
                                  std::string_view takes) {
  // An expected count that does not fit is a mismatch for every length; otherwise, for example, 7
  // values where 8 are expected gives "c has 7 values; " followed by takes.
  if (!expected.fits || length != expected.value)
    return make_py_error(ReportKind::GridMismatch,
                         std::string(name) + " has " + format_counted(length, "value", "values") + "; " + std::string(takes));
  return {};
}

PyResult<void> check_named_finite(const std::vector<double>& v, std::string_view name) {
  // The returned index is below the size only when a NaN or Inf was found; a failure of the scan
  // itself (an interrupt) propagates.
  QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(v));
  if (bad < v.size()) return make_py_error(ReportKind::NanInf, std::string(name) + " contains NaN or Inf");
  return {};
}

}  // namespace

// Scans with an interrupt poll; a core error from the poll becomes the matching Python error.
PyResult<std::size_t> first_non_finite_value(std::span<const double> values) {
  WorkPoll poll;
  Result<std::size_t> i = first_non_finite_polled(values, poll);
  if (!i.ok()) return core_error_to_py(i.error());
  return *i;
}

PyResult<std::vector<double>> take_finite_values(HeldF64& held, const char* message) {
  // Reads the held values, so it can run in a compute phase, and refuses them with a NanInf report
  // carrying message if any value is not finite.
  QV_PY_ASSIGN(std::vector<double> v, take_values(held));
  QV_PY_ASSIGN(const std::size_t bad, first_non_finite_value(v));
  if (bad < v.size()) return make_py_error(ReportKind::NanInf, message);
  return v;
}

PyResult<std::vector<double>> extract_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name, std::string_view takes) {
  // The checks run as shape, conversion, length, then finiteness, so a wrong shape is named before
  // a wrong length, and a wrong length before a NaN.
  QV_PY_ASSIGN(const Ref plain, named_array_object(object, expected, name, takes));
  QV_PY_ASSIGN(std::vector<double> v, named_floats(plain.get(), name, expected, takes));
  QV_PY_TRY(check_named_length(v.size(), expected, name, takes));
  QV_PY_TRY(check_named_finite(v, name));
  return v;
}

PyResult<std::vector<double>> compute_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name, std::string_view takes) {
  QV_PY_ASSIGN(const Ref plain, named_array_object(object, expected, name, takes));
  // Conversion, or holding the array for later reading, happens here with the lock. The length
  // check uses held.size(), so a wrong length is refused before any element is read.
  QV_PY_ASSIGN(HeldF64 held,
               hold_f64(plain.get(), [&](PyObject* o) { return named_floats(o, name, expected, takes); }));
  QV_PY_TRY(check_named_length(held.size(), expected, name, takes));
  // Reading the held values and the finiteness scan run as the compute phase.
  return compute([&]() -> PyResult<std::vector<double>> {
    QV_PY_ASSIGN(std::vector<double> v, take_values(held));
    QV_PY_TRY(check_named_finite(v, name));
    return v;
  });
}

PyResult<std::vector<double>> extract_named_array(PyObject* object, std::size_t expected, std::string_view name,
                                                  std::string_view takes) {
  // For a plain count the expected extent always fits, and it is shown as its decimal digits.
  return extract_named_array(object, ExtentProduct{expected, true, std::to_string(expected), {}}, name, takes);
}

PyResult<std::vector<double>> extract_positive_array(PyObject* object, std::size_t expected, std::string_view name,
                                                     std::string_view takes) {
  QV_PY_ASSIGN(std::vector<double> v, extract_named_array(object, expected, name, takes));
  // After the finiteness check, !(x > 0) refuses zero, −0.0 and negatives; for example, [1.0, 0.0]
  // with name "w" gives OutOfDomain "w must be > 0 everywhere".
  for (double x : v)
    if (!(x > 0.0)) return make_py_error(ReportKind::OutOfDomain, std::string(name) + " must be > 0 everywhere");
  return v;
}

// ---- float64 arrays held for the call ---------------------------------------------

namespace {

// A float64 array argument (or one of a dtype NumPy reports equivalent) of
// `ndim` dimensions (any when negative).
template <class View>
PyResult<View> f64_view(const Args& args, std::size_t i, bool writable, int ndim, std::string_view shape) {
  // The dtype test compares the array's descriptor with a fresh float64 descriptor through
  // PyArray_EquivTypes, so any dtype NumPy treats as the same passes. A failure to create that
  // descriptor returns the fetched error.
  return convert_detail::array_view<View>(
      args, i, "float64", writable, ndim,
      [](PyArrayObject* a) -> PyResult<bool> {
        Ref wanted = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
        if (!wanted) return PendingError::fetch();
        return static_cast<bool>(PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(wanted.get())));
      },
      shape);
}

}  // namespace

// The shape text of a vector, such as "(8,)", or "(n,)" when given a name.
std::string vector_shape(std::string_view n) {
  std::string s = "(";
  return s.append(n).append(",)");
}

std::string vector_shape(std::uint64_t n) { return vector_shape(format_integer(n)); }

// The shape text of an [N, C] argument whose C is free, such as "(8, C)".
std::string rows_shape(std::uint64_t n) {
  std::string s = "(";
  return s.append(format_integer(n)).append(", C)");
}

PyResult<ArrayView<double>> extract_f64_array_1d(const Args& args, std::size_t i, std::string_view shape) {
  return f64_view<ArrayView<double>>(args, i, false, 1, shape);
}

// The four views differ only in writability and dimension count: extract_buf asks for a writable
// 1-D array, and extract_f64_array_any accepts any number of dimensions.
PyResult<ArrayView<double>> extract_buf(const Args& args, std::size_t i, std::string_view shape) {
  return f64_view<ArrayView<double>>(args, i, true, 1, shape);
}

PyResult<F64Array2D> extract_f64_array_2d(const Args& args, std::size_t i, std::string_view shape) {
  return f64_view<F64Array2D>(args, i, false, 2, shape);
}

PyResult<F64Array2D> extract_f64_array_any(const Args& args, std::size_t i, std::string_view shape) {
  return f64_view<F64Array2D>(args, i, false, -1, shape);
}

// Reports nothing: it returns no view when the object is not a 2-D array equivalent to float64 or
// is already borrowed. Masked arrays are not unwrapped here.
std::optional<F64Array2D> probe_f64_array_2d(PyObject* o) {
  if (!PyArray_Check(o)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2) return std::nullopt;
  PyArray_Descr* wanted = PyArray_DescrFromType(NPY_DOUBLE);
  const bool same = wanted != nullptr && PyArray_EquivTypes(PyArray_DESCR(a), wanted);
  // The new descriptor reference is released once the comparison is done.
  Py_XDECREF(wanted);
  if (!same) return std::nullopt;
  ArrayBorrow borrow;
  if (!ArrayBorrow::try_acquire(a, false, borrow)) return std::nullopt;
  return F64Array2D(Ref::ref(o), std::move(borrow));
}

// ---- batched [N, C] signals -------------------------------------------------------

PyResult<std::pair<std::size_t, std::size_t>> check_f0_2d(const npy_intp* shape, int ndim, std::uint64_t n_rows,
                                                          std::string_view name, RowsOf rows_of) {
  // Checks, in order, for two dimensions, then N rows, then at least one column. For example,
  // shape (7, 3) with n_rows 8, GraphNodes and name "f0" gives "f0 has 7 rows; the graph has N = 8
  // nodes", and shape (8, 0) gives an OutOfDomain report.
  const std::string n = format_integer(n_rows);
  if (ndim != 2)
    return make_py_error(ReportKind::GridMismatch, std::string(name) + " must be 2-D, of shape (N, C) with N = " +
                                                       n + "; it is " + format_integer(ndim) + "-D");
  const auto rows = static_cast<std::uint64_t>(shape[0]);
  if (rows != n_rows) {
    const char* owner = rows_of == RowsOf::GraphNodes ? "; the graph has N = " : "; the operator has N = ";
    const char* unit = rows_of == RowsOf::GraphNodes ? " nodes" : " rows";
    return make_py_error(ReportKind::GridMismatch,
                         std::string(name) + " has " + format_counted(rows, "row", "rows") + owner + n + unit);
  }
  if (shape[1] == 0)
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + " has no columns; it needs at least 1");
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(rows), static_cast<std::size_t>(shape[1])};
}

PyResult<void> check_same_shape(std::string_view name, const std::pair<std::size_t, std::size_t>& nc,
                                std::string_view ref, const std::pair<std::size_t, std::size_t>& ref_nc) {
  // Equal (N, C) pairs pass; otherwise the message reads like "y has shape (8, 2); it must have
  // x's shape (8, 3)".
  if (nc == ref_nc) return {};
  const auto shape = [](const std::pair<std::size_t, std::size_t>& s) {
    return std::string("(") + format_integer(s.first) + ", " + format_integer(s.second) + ")";
  };
  return make_py_error(ReportKind::OutOfDomain, std::string(name) + " has shape " + shape(nc) + "; it must have " +
                                                    std::string(ref) + "'s shape " + shape(ref_nc));
}

std::vector<double> gather_columns(const F64Array2D& view, std::size_t n, std::size_t c) {
  // Runs the polled gather_columns with a NoWorkPoll and unwraps its result.
  NoWorkPoll poll;
  return std::move(gather_columns(view, n, c, poll)).value();
}

}  // namespace quorvane::py
