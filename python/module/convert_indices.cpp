#include "module/convert_indices.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

#include "binding/quorvane_error.hpp"
#include "foundation/interrupt.hpp"
#include "module/convert_detail.hpp"

namespace quorvane::py {

namespace {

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
    std::memcpy(&v, p, sizeof(In));
    Out taken{};
    if (index_value(v, negative, taken)) {
      out.push_back(taken);
      QV_PY_TRY(from_core(poll.tick()));
      continue;
    }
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

PyResult<std::vector<std::uint64_t>> extract_u64_sequence(PyObject* given) {
  QV_PY_ASSIGN(const Ref plain, unmasked(given));
  PyObject* object = plain.get();
  if (is_index_array(object))
    return index_values_u64(index_elements(reinterpret_cast<PyArrayObject*>(object)), NegativeIndex::kRefuse, "");
  return convert_detail::read_sequence<std::uint64_t>(object, "integers", &unsigned_item<std::uint64_t>);
}

PyResult<std::vector<std::uint32_t>> extract_u32_sequence(PyObject* given) {
  QV_PY_ASSIGN(const Ref plain, unmasked(given));
  PyObject* object = plain.get();
  if (is_index_array(object))
    return index_values_u32(index_elements(reinterpret_cast<PyArrayObject*>(object)), NegativeIndex::kRefuse, "");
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

PyResult<IndexArrayView> extract_index_array(const Args& args, std::size_t i) {
  return convert_detail::array_view<IndexArrayView>(args, i, "int32, uint32, int64 or uint64", false, 1,
                                                    [](PyArrayObject* a) -> PyResult<bool> { return index_kind(a) != 0; });
}

}  // namespace quorvane::py
