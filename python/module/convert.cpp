#include "module/convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "binding/quorvane_error.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane::py {

namespace {

// The shared loop of the sequence converters: a str is refused, an ndarray
// must be one-dimensional, anything else must pass the sequence check; items
// are converted by item(object, index) in iteration order.  `kind` names the
// items in messages ("floats").
template <class T, class Item>
PyResult<std::vector<T>> read_sequence(PyObject* object, const char* kind, Item item) {
  if (PyUnicode_Check(object)) return PendingError::type_error(std::string("a str is not a sequence of ") + kind);
  // An array of another dimension is refused outright rather than left to the
  // conversion of its items (which older NumPy releases grant to the
  // one-element rows of an (n, 1) array).
  if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != 1)
    return PendingError::type_error(std::string("a numpy.ndarray of ") + kind + " must be one-dimensional");
  if (!PySequence_Check(object)) return PendingError::type_error("object is not a sequence");
  std::vector<T> out;
  const Py_ssize_t len = PyObject_Length(object);
  if (len < 0) {
    // The length is only a size hint, but an interrupt while asking for it
    // is not to be swallowed.
    PendingError e = PendingError::fetch();
    if (e.propagates()) return e;
  } else {
    // A length no vector can hold is refused before allocating.
    if (static_cast<std::size_t>(len) > out.max_size()) return PendingError::memory_error();
    try {
      out.reserve(static_cast<std::size_t>(len));
    } catch (const std::bad_alloc&) {
      return PendingError::memory_error();
    }
  }
  Ref iter = Ref::steal(PyObject_GetIter(object));
  if (!iter) return PendingError::fetch();
  while (true) {
    Ref it = Ref::steal(PyIter_Next(iter.get()));
    if (!it) {
      if (PyErr_Occurred()) return PendingError::fetch();
      break;
    }
    QV_PY_ASSIGN(const T v, item(it.get(), out.size()));
    out.push_back(v);
  }
  return out;
}

// An integer item in 0 .. max: a non-integer is the interpreter's TypeError,
// a value outside the range a TypeError naming the item and the range.
template <class T>
PyResult<T> unsigned_item(PyObject* o, std::size_t index) {
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  PyResult<std::size_t> r = to_usize(o);
  if (r.ok() && r.value() <= kMax) return static_cast<T>(r.value());
  if (!r.ok() && (r.error().propagates() || r.error().is_type_error())) return std::move(r).error();
  return PendingError::type_error("item " + format_integer(index) + " is not an integer in 0 .. " +
                                  format_integer(kMax));
}

}  // namespace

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
  const bool negative = (h & 0x8000u) != 0;
  const unsigned exponent = (h >> 10) & 0x1fu;
  const unsigned mantissa = h & 0x3ffu;
  double v;
  if (exponent == 0x1fu) {
    if (mantissa == 0) {
      v = std::numeric_limits<double>::infinity();
    } else {
      // A NaN keeps its payload, shifted into the top of the double's
      // mantissa, as the conversion of a float16 scalar does.
      std::uint64_t bits = 0x7ff0000000000000ull | (static_cast<std::uint64_t>(mantissa) << 42);
      std::memcpy(&v, &bits, sizeof v);
    }
  } else if (exponent == 0) {
    v = std::ldexp(static_cast<double>(mantissa), -24);  // subnormal (or zero)
  } else {
    v = std::ldexp(static_cast<double>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  }
  return negative ? -v : v;
}

template <class Bits>
Bits load(const char* p, bool swapped) {
  Bits b;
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
  const char* p = e.data + static_cast<Py_ssize_t>(begin) * e.stride;
  for (std::size_t i = begin; i < end; ++i, p += e.stride) {
    const Bits b = load<Bits>(p, e.swapped);
    In v;
    std::memcpy(&v, &b, sizeof v);
    *out++ = static_cast<double>(v);
  }
}

void convert_half_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  const char* p = e.data + static_cast<Py_ssize_t>(begin) * e.stride;
  for (std::size_t i = begin; i < end; ++i, p += e.stride) *out++ = half_to_double(load<std::uint16_t>(p, e.swapped));
}

void convert_bool_range(const F64Elements& e, std::size_t begin, std::size_t end, double* out) {
  const char* p = e.data + static_cast<Py_ssize_t>(begin) * e.stride;
  // Any non-zero byte is True.
  for (std::size_t i = begin; i < end; ++i, p += e.stride) *out++ = *p != 0 ? 1.0 : 0.0;
}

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
  const bool plain = e.dtype == BulkDtype::kF64 && !e.swapped && e.stride == static_cast<Py_ssize_t>(sizeof(double));
  constexpr std::size_t kBuffer = 512;
  double buffer[kBuffer];
  for (std::size_t begin = 0; begin < e.size;) {
    const std::size_t end = begin + std::min<std::size_t>(e.size - begin, kWorkUnitsPerPoll);
    if (plain) {
      const auto* p = reinterpret_cast<const double*>(e.data) + begin;
      out.insert(out.end(), p, p + (end - begin));
    } else {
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

std::optional<F64Elements> bulk_f64_elements(PyObject* object) {
  // A subclass may iterate differently (a masked array yields the masked
  // constant at a masked item), so it is converted item by item.
  if (!PyArray_CheckExact(object)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(a) != 1) return std::nullopt;
  const std::optional<BulkDtype> dtype = bulk_dtype(PyArray_TYPE(a));
  if (!dtype) return std::nullopt;
  return F64Elements{static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                     PyArray_STRIDE(a, 0), *dtype, PyArray_ITEMSIZE(a) > 1 && !PyArray_ISNOTSWAPPED(a)};
}

namespace {

// The elements of a held bulk array, with a poll after every
// kWorkUnitsPerPoll of them.
Result<std::vector<double>> read_f64_elements(const F64Elements& e) {
  std::vector<double> out;
  WorkPoll poll;
  QV_TRY(append_elements(e, out, poll));
  return out;
}

// The elements of a held grid array, axis 0 fastest, with a poll after every
// kWorkUnitsPerPoll of them (counted a row at a time).
Result<std::vector<double>> read_grid_elements(const GridElements& g) {
  const auto [n0, n1, n2] = g.extents;
  std::vector<double> out(n0 * n1 * n2);
  WorkPoll poll;
  std::size_t at = 0;
  for (std::size_t k = 0; k < n2; ++k)
    for (std::size_t j = 0; j < n1; ++j) {
      const char* row = g.data + static_cast<Py_ssize_t>(j) * g.strides[1] + static_cast<Py_ssize_t>(k) * g.strides[2];
      for (std::size_t i = 0; i < n0; ++i, ++at)
        std::memcpy(&out[at], row + static_cast<Py_ssize_t>(i) * g.strides[0], sizeof(double));
      QV_TRY(poll.tick(n0));
    }
  return out;
}

}  // namespace

std::size_t HeldF64::size() const noexcept {
  switch (held_) {
    case Held::kFlat: return elements_.size;
    case Held::kGrid: return grid_.extents[0] * grid_.extents[1] * grid_.extents[2];
    case Held::kNone: break;
  }
  return converted_.size();
}

Result<std::vector<double>> HeldF64::take() {
  switch (held_) {
    case Held::kFlat: return read_f64_elements(elements_);
    case Held::kGrid: return read_grid_elements(grid_);
    case Held::kNone: break;
  }
  return std::move(converted_);
}

PyResult<std::vector<double>> extract_f64_sequence(PyObject* object) {
  if (const std::optional<F64Elements> e = bulk_f64_elements(object)) {
    std::vector<double> out;
    NoWorkPoll no_poll;
    try {
      (void)append_elements(*e, out, no_poll);
    } catch (const std::bad_alloc&) {
      return PendingError::memory_error();
    }
    return out;
  }
  if (PyArray_Check(object) && PyArray_ISCOMPLEX(reinterpret_cast<PyArrayObject*>(object)))
    return PendingError::complex_refused("expected real values, got a complex array");
  return read_sequence<double>(object, "floats", [](PyObject* o, std::size_t) { return to_f64(o); });
}

PyResult<std::vector<double>> f64_sequence_or_type_error(PyObject* object, std::string_view message) {
  return replace_failure(extract_f64_sequence(object), [&] { return PendingError::type_error(std::string(message)); });
}

PyResult<std::vector<double>> f64_sequence_or_mismatch(PyObject* object, std::string_view message) {
  return replace_failure(extract_f64_sequence(object),
                         [&] { return make_py_error(ReportKind::GridMismatch, message); });
}

PyResult<std::vector<double>> f64_sequence_arg(const Args& args, std::size_t i) {
  PyResult<std::vector<double>> v = extract_f64_sequence(args.get(i));
  if (!v.ok()) return args.argument_error(i, std::move(v).error());
  return v;
}

PyResult<std::vector<std::uint64_t>> extract_u64_sequence(PyObject* object) {
  if (is_index_array(object))
    return index_values_u64(index_elements(reinterpret_cast<PyArrayObject*>(object)), NegativeIndex::kRefuse, "");
  return read_sequence<std::uint64_t>(object, "integers", &unsigned_item<std::uint64_t>);
}

PyResult<std::vector<std::uint32_t>> extract_u32_sequence(PyObject* object) {
  if (is_index_array(object))
    return index_values_u32(index_elements(reinterpret_cast<PyArrayObject*>(object)), NegativeIndex::kRefuse, "");
  return read_sequence<std::uint32_t>(object, "integers", &unsigned_item<std::uint32_t>);
}

// ---- index arrays -----------------------------------------------------------------

namespace {

// The element type of an index array: 'i' or 'u' of 4 or 8 bytes, native
// byte order; 0 for anything else.
char index_kind(PyArrayObject* a) {
  if (!PyArray_ISNOTSWAPPED(a)) return 0;
  const char kind = PyArray_DESCR(a)->kind;
  const auto size = PyArray_ITEMSIZE(a);
  if ((kind != 'i' && kind != 'u') || (size != 4 && size != 8)) return 0;
  return kind;
}

// v taken as an Out value: as it is when Out holds it; a negative v in the
// signed range of Out's width by its two's-complement pattern when wrapping.
template <class Out, class In>
bool index_value(In v, NegativeIndex negative, Out& out) {
  if constexpr (std::is_signed_v<In>) {
    if (v < 0) {
      using Signed = std::make_signed_t<Out>;
      if (negative != NegativeIndex::kWrap || v < std::numeric_limits<Signed>::min()) return false;
      out = static_cast<Out>(static_cast<Signed>(v));
      return true;
    }
  }
  if (static_cast<std::uint64_t>(v) > std::numeric_limits<Out>::max()) return false;
  out = static_cast<Out>(v);
  return true;
}

template <class Out, class In>
PyResult<std::vector<Out>> index_values_as(const IndexElements& e, NegativeIndex negative, const char* name) {
  const std::size_t n = e.size;
  const char* p = e.data;
  std::vector<Out> out;
  try {
    out.resize(n);
  } catch (const std::bad_alloc&) {
    return PendingError::memory_error();
  }
  for (std::size_t k = 0; k < n; ++k, p += e.stride) {
    In v;
    std::memcpy(&v, p, sizeof(In));
    if (index_value(v, negative, out[k])) continue;
    if (negative == NegativeIndex::kRefuse)
      return PendingError::type_error("item " + format_integer(k) + " is not an integer in 0 .. " +
                                      format_integer(std::numeric_limits<Out>::max()));
    return make_py_error(ReportKind::OutOfDomain, std::string(name) + " entry " + format_integer(v) +
                                                      " at position " + format_integer(k) + " does not fit " +
                                                      format_integer(8 * sizeof(Out)) + " bits");
  }
  return out;
}

template <class Out>
PyResult<std::vector<Out>> index_values(const IndexElements& e, NegativeIndex negative, const char* name) {
  if (e.is_signed)
    return e.wide ? index_values_as<Out, std::int64_t>(e, negative, name)
                  : index_values_as<Out, std::int32_t>(e, negative, name);
  return e.wide ? index_values_as<Out, std::uint64_t>(e, negative, name)
                : index_values_as<Out, std::uint32_t>(e, negative, name);
}

}  // namespace

bool is_index_array(PyObject* object) {
  if (!PyArray_Check(object)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  return PyArray_NDIM(a) == 1 && index_kind(a) != 0;
}

IndexElements index_elements(PyArrayObject* a) {
  return IndexElements{static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                       PyArray_STRIDE(a, 0), index_kind(a) == 'i', PyArray_ITEMSIZE(a) == 8};
}

PyResult<std::vector<std::uint64_t>> index_values_u64(const IndexElements& e, NegativeIndex negative,
                                                      const char* name) {
  return index_values<std::uint64_t>(e, negative, name);
}

PyResult<std::vector<std::uint32_t>> index_values_u32(const IndexElements& e, NegativeIndex negative,
                                                      const char* name) {
  return index_values<std::uint32_t>(e, negative, name);
}

PyResult<IndexElements> contiguous_index_elements(const IndexArrayView& a, const char* name) {
  if (a.size() == 0) return IndexElements{};
  if (!a.contiguous()) return make_py_error(ReportKind::GridMismatch, std::string(name) + " must be contiguous");
  return index_elements(a.array());
}

PyResult<std::vector<double>> extract_f0(PyObject* object) {
  return f64_sequence_or_type_error(object, "f0 must be a numpy.ndarray[float64] or a sequence of floats");
}

PyResult<std::vector<double>> extract_u0(PyObject* object) {
  return f64_sequence_or_type_error(object, "u0 must be a numpy.ndarray[float64] or a sequence of floats");
}

PyResult<std::vector<double>> extract_f64_list(PyObject* object) {
  return f64_sequence_or_type_error(object, "expected a numpy.ndarray[float64] or list of floats");
}

namespace {

// The checks of a named array, in the order both readers below make them.
PyResult<std::vector<double>> named_floats(PyObject* object, std::string_view name) {
  return f64_sequence_or_mismatch(object, std::string(name) + " must be numpy.ndarray[float64]");
}

PyResult<void> check_named_length(std::size_t length, const ExtentProduct& expected, std::string_view name) {
  if (!expected.fits || length != expected.value)
    return make_py_error(ReportKind::GridMismatch,
                         std::string(name) + " length " + format_integer(length) + " != expected " + expected.shown());
  return {};
}

PyResult<void> check_named_finite(const std::vector<double>& v, std::string_view name) {
  for (double x : v)
    if (!std::isfinite(x)) return make_py_error(ReportKind::NanInf, std::string(name) + " contains NaN or Inf");
  return {};
}

}  // namespace

PyResult<std::vector<double>> extract_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name) {
  QV_PY_ASSIGN(std::vector<double> v, named_floats(object, name));
  QV_PY_TRY(check_named_length(v.size(), expected, name));
  QV_PY_TRY(check_named_finite(v, name));
  return v;
}

PyResult<std::vector<double>> compute_named_array(PyObject* object, const ExtentProduct& expected,
                                                  std::string_view name) {
  QV_PY_ASSIGN(HeldF64 held, hold_f64(object, [&](PyObject* o) { return named_floats(o, name); }));
  QV_PY_TRY(check_named_length(held.size(), expected, name));
  return compute([&]() -> PyResult<std::vector<double>> {
    QV_PY_ASSIGN(std::vector<double> v, take_values(held));
    QV_PY_TRY(check_named_finite(v, name));
    return v;
  });
}

PyResult<std::vector<double>> extract_named_array(PyObject* object, std::size_t expected, std::string_view name) {
  return extract_named_array(object, ExtentProduct{expected, true, std::to_string(expected)}, name);
}

PyResult<std::vector<double>> extract_positive_array(PyObject* object, std::size_t expected, std::string_view name) {
  QV_PY_ASSIGN(std::vector<double> v, extract_named_array(object, expected, name));
  for (double x : v)
    if (!(x > 0.0)) return make_py_error(ReportKind::OutOfDomain, std::string(name) + " must be > 0 everywhere");
  return v;
}

// ---- states on tensor grids -------------------------------------------------------

namespace {

std::string shape_text(std::span<const std::size_t> extents) {
  std::string t = "(";
  for (std::size_t d = 0; d < extents.size(); ++d) t += (d ? ", " : "") + format_integer(extents[d]);
  return t + (extents.size() == 1 ? ",)" : ")");
}

// The values of `held`, read at once with the interpreter lock (no hook is
// installed, so the read's polls never stop it).
PyResult<std::vector<double>> take_with_lock(HeldF64& held) {
  Result<std::vector<double>> values = std::vector<double>{};
  try {
    values = held.take();
  } catch (const std::bad_alloc&) {
    return PendingError::memory_error();
  }
  if (!values.ok()) return core_error_to_py(values.error());
  return std::move(values).value();
}

}  // namespace

PyResult<std::optional<HeldF64>> hold_shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                        std::string_view name) {
  using Shaped = std::optional<HeldF64>;
  if (!PyArray_Check(object)) return Shaped{};
  auto* a = reinterpret_cast<PyArrayObject*>(object);
  const int nd = PyArray_NDIM(a);
  if (nd <= 1) return Shaped{};
  if (PyArray_ISCOMPLEX(a))
    return PendingError::complex_refused(std::string(name) + " must be real, got a complex array");
  // Strings, objects and the like keep the caller's own refusal.
  if (!PyArray_ISBOOL(a) && !PyArray_ISINTEGER(a) && !PyArray_ISFLOAT(a)) return Shaped{};
  std::vector<std::size_t> shape(static_cast<std::size_t>(nd));
  for (int d = 0; d < nd; ++d) shape[static_cast<std::size_t>(d)] = static_cast<std::size_t>(PyArray_DIM(a, d));
  if (!std::equal(shape.begin(), shape.end(), extents.begin(), extents.end()))
    return make_py_error(ReportKind::GridMismatch, std::string(name) + " has shape " + shape_text(shape) +
                                                       ", expected " + shape_text(extents) + " or flat length " +
                                                       extent_product(extents).shown());
  // Any real dtype, byte order and strides: read through a float64 view of
  // the same shape (the array itself when it already is one).
  PyArray_Descr* f64 = PyArray_DescrFromType(NPY_DOUBLE);
  if (f64 == nullptr) return PendingError::fetch();
  Ref values = Ref::steal(PyArray_FromAny(object, f64, nd, nd, NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
  if (!values) return PendingError::fetch();
  auto* v = reinterpret_cast<PyArrayObject*>(values.get());
  GridElements g;
  g.data = static_cast<const char*>(PyArray_DATA(v));
  for (int d = 0; d < nd; ++d) {
    g.extents[static_cast<std::size_t>(d)] = extents[static_cast<std::size_t>(d)];
    g.strides[static_cast<std::size_t>(d)] = PyArray_STRIDE(v, d);
  }
  ArrayBorrow borrow;
  if (ArrayBorrow::try_acquire(v, false, borrow)) return Shaped(HeldF64(std::move(values), std::move(borrow), g));
  // Held exclusively by another call: read now, with the lock.
  HeldF64 unregistered(std::move(values), ArrayBorrow{}, g);
  QV_PY_ASSIGN(std::vector<double> read, take_with_lock(unregistered));
  return Shaped(HeldF64(std::move(read)));
}

PyResult<std::optional<std::vector<double>>> shaped_grid_state(PyObject* object, std::span<const std::size_t> extents,
                                                               std::string_view name) {
  using Shaped = std::optional<std::vector<double>>;
  QV_PY_ASSIGN(std::optional<HeldF64> held, hold_shaped_grid_state(object, extents, name));
  if (!held) return Shaped{};
  QV_PY_ASSIGN(std::vector<double> values, take_with_lock(*held));
  return Shaped(std::move(values));
}

PyResult<std::vector<double>> extract_grid_values(PyObject* g, const ExtentProduct& size, const GridValuesTexts& texts) {
  const auto wrong_length = [&](const std::vector<double>& v) { return !size.fits || v.size() != size.value; };
  PyResult<std::vector<double>> flat = extract_f64_sequence(g);
  if (flat.ok()) {
    if (wrong_length(flat.value())) return make_py_error(ReportKind::GridMismatch, texts.flat_length);
    return flat;
  }
  if (flat.error().propagates()) return flat;
  if (flat.error().is_complex_refusal()) return complex_refusal_of(PendingError::type_error(texts.not_floats));
  // Rows of a 2-D array do not convert to floats: flatten column-major (x fastest).
  // An object without a ravel method (a str, None, a dict, a generator, nested
  // lists) is not grid values at all.
  Ref ravel = Ref::steal(PyObject_GetAttrString(g, "ravel"));
  if (!ravel) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PendingError::fetch();
    PyErr_Clear();
    return PendingError::type_error(texts.not_floats);
  }
  Ref noargs = Ref::steal(PyTuple_New(0));
  if (!noargs) return PendingError::fetch();
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s}", "order", "F"));
  if (!kwargs) return PendingError::fetch();
  Ref flattened = Ref::steal(PyObject_Call(ravel.get(), noargs.get(), kwargs.get()));
  if (!flattened) return PendingError::fetch();
  PyResult<std::vector<double>> r = replace_failure(extract_f64_sequence(flattened.get()),
                                                    [&] { return PendingError::type_error(texts.not_floats); });
  if (!r.ok()) return r;
  if (wrong_length(r.value())) return make_py_error(ReportKind::GridMismatch, texts.ravel_length);
  return r;
}

PyResult<std::vector<double>> extract_grid_values(PyObject* g, std::size_t size) {
  static constexpr GridValuesTexts kTexts{"g flat length does not match grid size",
                                          "g must be a numpy.ndarray[float64] or a sequence of floats",
                                          "g length does not match grid size after ravel"};
  return extract_grid_values(g, ExtentProduct{size, true, std::to_string(size)}, kTexts);
}

// ---- typed views -----------------------------------------------------------------

namespace {

const char* dtype_label(int type_num) {
  switch (type_num) {
    case NPY_DOUBLE: return "float64";
    default: return "?";
  }
}

// An array argument of `ndim` dimensions (any when negative) whose dtype
// passes dtype_ok(array) -> PyResult<bool>, held for the call; `elements`
// names the accepted dtypes in messages.
template <class View, class DtypeOk>
PyResult<View> array_view(const Args& args, std::size_t i, const std::string& elements, bool writable, int ndim,
                          DtypeOk dtype_ok) {
  PyObject* o = args.get(i);
  const std::string wanted = ndim < 0 ? "a numpy.ndarray[" + elements + "]"
                                       : "a " + format_integer(ndim) + "-dimensional numpy.ndarray[" + elements + "]";
  if (o == nullptr || !PyArray_Check(o))
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got " +
                                                           (o ? type_name(o) : std::string("nothing"))));
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (ndim >= 0 && PyArray_NDIM(a) != ndim)
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got an array with " +
                                                           format_integer(PyArray_NDIM(a)) + " dimensions"));
  QV_PY_ASSIGN(const bool accepted, dtype_ok(a));
  if (!accepted) {
    Ref dtype_text = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    const char* s = dtype_text ? PyUnicode_AsUTF8(dtype_text.get()) : nullptr;
    if (s == nullptr) PyErr_Clear();
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got dtype " +
                                                           (s != nullptr ? s : "?")));
  }
  // A read-only or already borrowed array is a plain argument error of the
  // caller, not an internal fault.
  if (writable && !PyArray_ISWRITEABLE(a))
    return args.argument_error(i, PendingError::type_error("array is not writeable"));
  ArrayBorrow borrow;
  if (!ArrayBorrow::try_acquire(a, writable, borrow))
    return args.argument_error(i, PendingError::type_error("array is already borrowed"));
  return View(Ref::ref(o), std::move(borrow));
}

// An array argument of exactly one dtype (or one NumPy reports equivalent).
template <class View>
PyResult<View> typed_view(const Args& args, std::size_t i, int type_num, bool writable, int ndim = 1) {
  return array_view<View>(args, i, dtype_label(type_num), writable, ndim, [&](PyArrayObject* a) -> PyResult<bool> {
    Ref wanted = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_num)));
    if (!wanted) return PendingError::fetch();
    return static_cast<bool>(PyArray_EquivTypes(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr*>(wanted.get())));
  });
}

}  // namespace

PyResult<IndexArrayView> extract_index_array(const Args& args, std::size_t i) {
  return array_view<IndexArrayView>(args, i, "int32, uint32, int64 or uint64", false, 1,
                                    [](PyArrayObject* a) -> PyResult<bool> { return index_kind(a) != 0; });
}

PyResult<ArrayView<double>> extract_f64_array_1d(const Args& args, std::size_t i) {
  return typed_view<ArrayView<double>>(args, i, NPY_DOUBLE, false);
}

PyResult<ArrayView<double>> extract_buf(const Args& args, std::size_t i) {
  return typed_view<ArrayView<double>>(args, i, NPY_DOUBLE, true);
}

PyResult<F64Array2D> extract_f64_array_2d(const Args& args, std::size_t i) {
  return typed_view<F64Array2D>(args, i, NPY_DOUBLE, false, 2);
}

PyResult<F64Array2D> extract_f64_array_any(const Args& args, std::size_t i) {
  return typed_view<F64Array2D>(args, i, NPY_DOUBLE, false, -1);
}

std::optional<F64Array2D> probe_f64_array_2d(PyObject* o) {
  if (!PyArray_Check(o)) return std::nullopt;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2) return std::nullopt;
  PyArray_Descr* wanted = PyArray_DescrFromType(NPY_DOUBLE);
  const bool same = wanted != nullptr && PyArray_EquivTypes(PyArray_DESCR(a), wanted);
  Py_XDECREF(wanted);
  if (!same) return std::nullopt;
  ArrayBorrow borrow;
  if (!ArrayBorrow::try_acquire(a, false, borrow)) return std::nullopt;
  return F64Array2D(Ref::ref(o), std::move(borrow));
}

// ---- batched [N, C] signals -------------------------------------------------------

PyResult<std::pair<std::size_t, std::size_t>> check_f0_2d(const npy_intp* shape, int ndim, std::uint64_t n_nodes) {
  if (ndim != 2) return make_py_error(ReportKind::GridMismatch, "f0 must be 2-D [N, C]");
  const auto rows = static_cast<std::uint64_t>(shape[0]);
  if (rows != n_nodes)
    return make_py_error(ReportKind::GridMismatch,
                         "f0.shape[0]=" + format_integer(rows) + " != n_nodes=" + format_integer(n_nodes));
  if (shape[1] == 0) return make_py_error(ReportKind::OutOfDomain, "n_cols must be >= 1");
  return std::pair<std::size_t, std::size_t>{static_cast<std::size_t>(rows), static_cast<std::size_t>(shape[1])};
}

std::vector<double> gather_columns(const F64Array2D& view, std::size_t n, std::size_t c) {
  std::vector<double> out(n * c, 0.0);
  const char* base = static_cast<const char*>(PyArray_DATA(view.array()));
  const Py_ssize_t s0 = view.stride(0);
  const Py_ssize_t s1 = view.stride(1);
  for (std::size_t col = 0; col < c; ++col) {
    const char* p = base + static_cast<Py_ssize_t>(col) * s1;
    double* dst = out.data() + col * n;
    for (std::size_t i = 0; i < n; ++i, p += s0) std::memcpy(dst + i, p, sizeof(double));
  }
  return out;
}

PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n, std::size_t c) {
  if (len < n * c) return PendingError::system_error("scatter_columns: block shorter than N*C");
  npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(c)};
  Ref arr = Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  if (!arr) return PendingError::fetch();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t col = 0; col < c; ++col) out[i * c + col] = cols[col * n + i];
  return arr;
}

ExtentProduct extent_product(std::span<const std::size_t> extents) {
  ExtentProduct out;
  // Base-1e9 limbs, least significant first: the exact product of any number
  // of 64-bit factors.
  std::vector<std::uint64_t> limbs{1};
  out.value = 1;
  for (const std::size_t e : extents) {
    if (out.fits && __builtin_mul_overflow(out.value, e, &out.value)) out.fits = false;
    unsigned __int128 carry = 0;
    for (std::uint64_t& limb : limbs) {
      const unsigned __int128 v = static_cast<unsigned __int128>(limb) * e + carry;
      limb = static_cast<std::uint64_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry != 0) {
      limbs.push_back(static_cast<std::uint64_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  }
  out.text = std::to_string(limbs.back());
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    const std::string part = std::to_string(limbs[k]);
    out.text += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

namespace {

// Copies `bytes` into the data of `array`, a new array no other code can see
// yet: a large copy runs with the interpreter lock released, so a result of
// many megabytes does not keep other threads waiting.
void fill_new_array(PyObject* array, const void* src, std::size_t bytes) {
  constexpr std::size_t kLockFreeCopy = std::size_t{1} << 20;
  void* dst = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
  if (bytes < kLockFreeCopy) {
    if (bytes > 0) std::memcpy(dst, src, bytes);
    return;
  }
  Py_BEGIN_ALLOW_THREADS
  std::memcpy(dst, src, bytes);
  Py_END_ALLOW_THREADS
}

}  // namespace

PyResult<Ref> new_f64_array(const double* values, std::size_t n) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  if (!arr) return PendingError::fetch();
  fill_new_array(arr.get(), values, n * sizeof(double));
  return arr;
}

PyResult<Ref> new_f32_array(const float* values, std::size_t n) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, NPY_FLOAT32));
  if (!arr) return PendingError::fetch();
  fill_new_array(arr.get(), values, n * sizeof(float));
  return arr;
}

PyResult<Ref> new_bool_array(const bool* flags, std::size_t n) {
  static_assert(sizeof(bool) == sizeof(npy_bool), "a C++ bool is one NumPy bool byte");
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, NPY_BOOL));
  if (!arr) return PendingError::fetch();
  fill_new_array(arr.get(), flags, n * sizeof(bool));
  return arr;
}

PyResult<Ref> new_tuple(std::initializer_list<Ref*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return PendingError::fetch();
  Py_ssize_t i = 0;
  for (Ref* item : items) PyTuple_SET_ITEM(t.get(), i++, item->release());
  return t;
}

}  // namespace quorvane::py

namespace quorvane::py {

namespace {

PyResult<PyObject*> container_arg(const Args& args, std::size_t i, int (*check)(PyObject*), const char* what) {
  PyObject* o = args.get(i);
  if (check(o)) return o;
  return args.argument_error(i, PendingError::type_error(std::string("must be ") + what + ", not " + type_name(o)));
}

int is_list(PyObject* o) { return PyList_Check(o); }
int is_tuple(PyObject* o) { return PyTuple_Check(o); }

}  // namespace

PyResult<PyObject*> extract_list_arg(const Args& args, std::size_t i) { return container_arg(args, i, &is_list, "list"); }
PyResult<PyObject*> extract_tuple_arg(const Args& args, std::size_t i) {
  return container_arg(args, i, &is_tuple, "tuple");
}

}  // namespace quorvane::py
