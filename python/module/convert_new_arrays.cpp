#include "module/convert_new_arrays.hpp"

#include <cstring>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane::py {

namespace {

// A copy of n elements of `bytes_each` bytes at `values`.
template <std::size_t kBytesEach>
PyResult<Ref> new_array_copy(const void* values, std::size_t n, int type_num) {
  return new_array_filled(
      n, type_num, kBytesEach,
      [](const void* ctx, void* data, std::size_t begin, std::size_t end) {
        std::memcpy(static_cast<char*>(data) + begin * kBytesEach, static_cast<const char*>(ctx) + begin * kBytesEach,
                    (end - begin) * kBytesEach);
      },
      values);
}

}  // namespace

PyResult<Ref> new_array_filled(std::size_t n, int type_num, std::size_t bytes_each, BlockFill fill, const void* ctx) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, type_num));
  if (!arr) return PendingError::fetch();
  void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()));
  if (n * bytes_each < kPolledArrayBytes) {
    if (n > 0) fill(ctx, data, 0, n);
    return arr;
  }
  QV_PY_TRY(compute([&] {
    WorkPoll poll;
    return for_each_polled_block(n, poll, [&](std::size_t begin, std::size_t end) { fill(ctx, data, begin, end); });
  }));
  return arr;
}

PyResult<Ref> new_f64_array(const double* values, std::size_t n) {
  return new_array_copy<sizeof(double)>(values, n, NPY_DOUBLE);
}

PyResult<Ref> new_f32_array(const float* values, std::size_t n) {
  return new_array_copy<sizeof(float)>(values, n, NPY_FLOAT32);
}

PyResult<Ref> new_bool_array(const bool* flags, std::size_t n) {
  static_assert(sizeof(bool) == sizeof(npy_bool), "a C++ bool is one NumPy bool byte");
  return new_array_copy<sizeof(bool)>(flags, n, NPY_BOOL);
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
