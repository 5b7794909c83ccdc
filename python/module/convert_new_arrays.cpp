#include "module/convert_new_arrays.hpp"

#include <cstring>

#include "binding/numpy.hpp"

namespace quorvane::py {

namespace {

// A new 1-D array of `n` elements of type_num holding a copy of the n
// elements of `bytes_each` bytes at `values`.  The array is new, so no other
// code can see it yet: a large copy runs with the interpreter lock released,
// so a result of many megabytes does not keep other threads waiting.
PyResult<Ref> new_array_copy(const void* values, std::size_t n, int type_num, std::size_t bytes_each) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, type_num));
  if (!arr) return PendingError::fetch();
  constexpr std::size_t kLockFreeCopy = std::size_t{1} << 20;
  void* dst = PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()));
  const std::size_t bytes = n * bytes_each;
  if (bytes < kLockFreeCopy) {
    if (bytes > 0) std::memcpy(dst, values, bytes);
    return arr;
  }
  Py_BEGIN_ALLOW_THREADS
  std::memcpy(dst, values, bytes);
  Py_END_ALLOW_THREADS
  return arr;
}

}  // namespace

PyResult<Ref> new_f64_array(const double* values, std::size_t n) {
  return new_array_copy(values, n, NPY_DOUBLE, sizeof(double));
}

PyResult<Ref> new_f32_array(const float* values, std::size_t n) {
  return new_array_copy(values, n, NPY_FLOAT32, sizeof(float));
}

PyResult<Ref> new_bool_array(const bool* flags, std::size_t n) {
  static_assert(sizeof(bool) == sizeof(npy_bool), "a C++ bool is one NumPy bool byte");
  return new_array_copy(flags, n, NPY_BOOL, sizeof(bool));
}

PyResult<Ref> new_tuple(std::initializer_list<Ref*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return PendingError::fetch();
  Py_ssize_t i = 0;
  for (Ref* item : items) PyTuple_SET_ITEM(t.get(), i++, item->release());
  return t;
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

}  // namespace quorvane::py
