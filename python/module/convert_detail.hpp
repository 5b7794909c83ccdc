// The two loops every converter of its kind shares, for the convert_*.cpp
// sources only: the item-by-item sequence conversion (float and index
// sequences) and the checks and borrow of an ndarray argument held for the
// call (float64 views and index arrays).
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/array_borrow.hpp"
#include "binding/numpy.hpp"
#include "binding/pending_error.hpp"

namespace quorvane::py::convert_detail {

// A shape as messages print it: "(8, 1)", "(8,)", "()".
inline std::string shape_text(std::span<const std::size_t> extents) {
  std::string t = "(";
  for (std::size_t d = 0; d < extents.size(); ++d) t += (d ? ", " : "") + format_integer(extents[d]);
  return t + (extents.size() == 1 ? ",)" : ")");
}
inline std::string array_shape_text(PyArrayObject* a) {
  std::vector<std::size_t> shape(static_cast<std::size_t>(PyArray_NDIM(a)));
  for (std::size_t d = 0; d < shape.size(); ++d) shape[d] = static_cast<std::size_t>(PyArray_DIM(a, static_cast<int>(d)));
  return shape_text(shape);
}

// Whether an ndarray holds real numbers (bool, integer or floating dtype).
inline bool holds_real_numbers(PyArrayObject* a) {
  return PyArray_ISBOOL(a) || PyArray_ISINTEGER(a) || PyArray_ISFLOAT(a);
}

// The shared loop of the sequence converters: a str is refused, an ndarray
// must be one-dimensional, anything else must pass the sequence check; items
// are converted by item(object, index) in iteration order.  `kind` names the
// items in messages ("floats").
template <class T, class Item>
PyResult<std::vector<T>> read_sequence(PyObject* object, const char* kind, Item item) {
  if (PyUnicode_Check(object)) return PendingError::type_error(std::string("a str is not a sequence of ") + kind);
  // An array of another dimension is refused outright rather than left to the
  // conversion of its items (which older NumPy releases grant to the
  // one-element rows of an (n, 1) array).  For an array of numbers the shape
  // is the whole fault, and converters keep it in their words (shape_refused).
  if (PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != 1) {
    auto* a = reinterpret_cast<PyArrayObject*>(object);
    std::string text = std::string("a numpy.ndarray of ") + kind + " must be one-dimensional";
    if (!holds_real_numbers(a)) return PendingError::type_error(std::move(text));
    return PendingError::shape_refused(std::move(text) + ", got shape " + array_shape_text(a), array_shape_text(a));
  }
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

// An array argument of `ndim` dimensions (any when negative) whose dtype
// passes dtype_ok(array) -> PyResult<bool>, held for the call; `elements`
// names the accepted dtypes in messages, and `shape`, when the caller knows
// it, the shape that passes ("expected a 2-dimensional numpy.ndarray[float64]
// of shape (8, C), got float"; the shape itself is the caller's check).
template <class View, class DtypeOk>
PyResult<View> array_view(const Args& args, std::size_t i, const std::string& elements, bool writable, int ndim,
                          DtypeOk dtype_ok, std::string_view shape = {}) {
  PyObject* given = args.get(i);
  std::string wanted = ndim < 0 ? "a numpy.ndarray[" + elements + "]"
                                 : "a " + format_integer(ndim) + "-dimensional numpy.ndarray[" + elements + "]";
  if (!shape.empty()) wanted += " of shape " + std::string(shape);
  if (given == nullptr || !PyArray_Check(given))
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got " +
                                                           (given ? type_name(given) : std::string("nothing"))));
  // A masked array is held as its data when nothing is masked, else refused.
  PyResult<Ref> plain = unmasked(given);
  if (!plain.ok()) return args.argument_error(i, std::move(plain).error());
  PyObject* o = plain.value().get();
  if (!PyArray_Check(o))
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got " + type_name(o)));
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

}  // namespace quorvane::py::convert_detail
