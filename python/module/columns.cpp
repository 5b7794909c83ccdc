/*
 * Reads and writes [N, C] float64 arrays for batched calls. extract_readonly_2d checks the
 * argument and borrows it, gather_columns copies it through its strides into a column buffer, and
 * scatter_columns builds a new C-ordered array back from such a buffer. Both copies use the same
 * mapping, row i of column c at c·N + i, so a buffer that is gathered and then scattered unchanged
 * gives back the array's values.
 */
#include "module/columns.hpp"

#include <cstring>
#include <string>

#include "binding/numpy.hpp"
#include "foundation/panic.hpp"

namespace quorvane::py {

double ArrayView2D::at(std::size_t i, std::size_t c) const noexcept {
  double v;
  const char* base = static_cast<const char*>(PyArray_DATA(array()));
  // The byte offset is i·stride(0) + c·stride(1), computed in signed arithmetic, so negative
  // strides step backwards from the data pointer; memcpy reads the double without needing an
  // aligned address.
  std::memcpy(&v, base + static_cast<Py_ssize_t>(i) * stride(0) + static_cast<Py_ssize_t>(c) * stride(1),
              sizeof(double));
  return v;
}

PyResult<ArrayView2D> extract_readonly_2d(const Args& args, std::size_t i) {
  PyObject* o = args.get(i);
  const std::string wanted = "a 2-dimensional numpy.ndarray[float64]";
  if (o == nullptr || !PyArray_Check(o))
    return args.argument_error(
        i, PendingError::type_error("expected " + wanted + ", got " + (o ? type_name(o) : std::string("nothing"))));
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2)
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got an array with " +
                                                           std::to_string(PyArray_NDIM(a)) + " dimensions"));
  // Native float64 only (a byte-swapped array would need converting).
  if (PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a))
    return args.argument_error(i, PendingError::type_error("expected " + wanted + ", got another dtype"));
  // Unlike the other checks, an array that is already borrowed is reported as a panic naming the
  // parameter, not as an argument error.
  ArrayBorrow borrow;
  if (!ArrayBorrow::try_acquire(a, false, borrow))
    return PendingError::panic(std::string("array '") + args.desc().params[i].name + "' is already borrowed");
  return ArrayView2D(Ref::ref(o), std::move(borrow));
}

std::vector<double> gather_columns(const ArrayView2D& view, std::size_t n_rows, std::size_t n_cols) {
  // For example, with N = 3 and C = 2, view[1, 1] lands at out[1·3 + 1] = 4.
  std::vector<double> out(n_rows * n_cols, 0.0);
  for (std::size_t c = 0; c < n_cols; ++c)
    for (std::size_t i = 0; i < n_rows; ++i) out[c * n_rows + i] = view.at(i, c);
  return out;
}

PyResult<Ref> scatter_columns(const double* cols, std::size_t len, std::size_t n_rows, std::size_t n_cols) {
  // Dividing len by C, instead of multiplying N·C, keeps the check free of overflow: len 10, C 3,
  // N 4 gives 10 / 3 = 3 < 4 and panics. When C is 0 the division is by 1.
  if (len / (n_cols == 0 ? 1 : n_cols) < n_rows) panic("scatter_columns: buffer shorter than N*C");
  npy_intp dims[2] = {static_cast<npy_intp>(n_rows), static_cast<npy_intp>(n_cols)};
  Ref arr = Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  if (!arr) return PendingError::fetch();
  auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  // The new array is written row by row while cols is read with step N, which is the inverse of
  // gather_columns.
  for (std::size_t i = 0; i < n_rows; ++i)
    for (std::size_t c = 0; c < n_cols; ++c) out[i * n_cols + c] = cols[c * n_rows + i];
  return arr;
}

}  // namespace quorvane::py
