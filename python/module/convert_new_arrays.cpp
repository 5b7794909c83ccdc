/*
 * Builds the fresh NumPy arrays and tuples handed back to Python, filling arrays through a
 * BlockFill callback that writes the element range it is given. new_shaped_array_filled allocates
 * the array and then either makes one fill call with the lock held or, at kPolledArrayBytes and
 * above, fills polled blocks inside a compute phase. new_array_filled wraps it for 1-D arrays, and
 * new_array_copy turns it into a block memcpy for the float and bool copies. scatter_columns uses
 * the same path to transpose a column-major block into row order.
 */
#include "module/convert_new_arrays.hpp"

#include <cstring>

#include "binding/entry.hpp"
#include "binding/numpy.hpp"
#include "foundation/interrupt.hpp"

namespace quorvane::py {

namespace {

// A new C-ordered array of `nd` axes of extents `dims` whose n elements (the
// product of the extents) fill writes as new_array_filled fills them.
PyResult<Ref> new_shaped_array_filled(int nd, npy_intp* dims, int type_num, std::size_t bytes_each, BlockFill fill,
                                      const void* ctx) {
  Ref arr = Ref::steal(PyArray_SimpleNew(nd, dims, type_num));
  if (!arr) return PendingError::fetch();
  const auto n = static_cast<std::size_t>(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr.get())));
  void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get()));
  // The threshold counts bytes, not elements: 100000 doubles are 800000 bytes, below 1048576, so
  // they fill in one call; 200000 doubles (1600000 bytes) take the polled path.
  if (n * bytes_each < kPolledArrayBytes) {
    // An empty array skips the callback, so fill is never called with begin == end.
    if (n > 0) fill(ctx, data, 0, n);
    return arr;
  }
  QV_PY_TRY(compute([&] {
    WorkPoll poll;
    return for_each_polled_block(n, poll, [&](std::size_t begin, std::size_t end) { fill(ctx, data, begin, end); });
  }));
  return arr;
}

// A copy of n elements of `bytes_each` bytes at `values`.
template <std::size_t kBytesEach>
PyResult<Ref> new_array_copy(const void* values, std::size_t n, int type_num) {
  return new_array_filled(
      n, type_num, kBytesEach,
      [](const void* ctx, void* data, std::size_t begin, std::size_t end) {
        // ctx is the source pointer and begin/end count elements, so both offsets and the length
        // are scaled by kBytesEach.
        std::memcpy(static_cast<char*>(data) + begin * kBytesEach, static_cast<const char*>(ctx) + begin * kBytesEach,
                    (end - begin) * kBytesEach);
      },
      values);
}

}  // namespace

PyResult<Ref> new_array_filled(std::size_t n, int type_num, std::size_t bytes_each, BlockFill fill, const void* ctx) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  return new_shaped_array_filled(1, dims, type_num, bytes_each, fill, ctx);
}

PyResult<Ref> new_f64_array(const double* values, std::size_t n) {
  return new_array_copy<sizeof(double)>(values, n, NPY_DOUBLE);
}

PyResult<Ref> new_f32_array(const float* values, std::size_t n) {
  return new_array_copy<sizeof(float)>(values, n, NPY_FLOAT32);
}

PyResult<Ref> new_bool_array(const bool* flags, std::size_t n) {
  // The bool copy is a raw byte memcpy, so it is only correct if a C++ bool and a NumPy bool are
  // the same size.
  static_assert(sizeof(bool) == sizeof(npy_bool), "a C++ bool is one NumPy bool byte");
  return new_array_copy<sizeof(bool)>(flags, n, NPY_BOOL);
}

PyResult<Ref> new_tuple(std::initializer_list<Ref*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!t) return PendingError::fetch();
  Py_ssize_t i = 0;
  // Each item's reference is released into the tuple slot, so the caller's Refs end up empty.
  for (Ref* item : items) PyTuple_SET_ITEM(t.get(), i++, item->release());
  return t;
}

PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n, std::size_t c) {
  // Checked before the array is allocated, so the fill never reads more than len values.
  if (len < n * c) return PendingError::system_error("scatter_columns: block shorter than N*C");
  struct Block {
    const double* cols;
    std::size_t n;
    std::size_t c;
  } block{cols, n, c};
  npy_intp dims[2] = {static_cast<npy_intp>(n), static_cast<npy_intp>(c)};
  // Element k of the result is [k / C, k % C]: a block of elements starts
  // inside a row and walks the rows from there.
  return new_shaped_array_filled(
      2, dims, NPY_DOUBLE, sizeof(double),
      [](const void* ctx, void* data, std::size_t begin, std::size_t end) {
        const auto& b = *static_cast<const Block*>(ctx);
        auto* out = static_cast<double*>(data);
        // With N=4, C=3 and begin=7, i=2 and col=1, so out[7]=cols[6]; k=8 gives col=2 and
        // cols[10]; k=9 wraps to col=0, i=3 and cols[3].
        std::size_t i = begin / b.c;
        std::size_t col = begin % b.c;
        for (std::size_t k = begin; k < end; ++k) {
          out[k] = b.cols[col * b.n + i];
          if (++col == b.c) {
            col = 0;
            ++i;
          }
        }
      },
      &block);
}

}  // namespace quorvane::py
