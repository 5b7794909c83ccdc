/*
 * Reads the grid, boundary and evolve arguments shared by the Schrödinger classes, and converts
 * wave functions in both directions. An incoming psi0 is split through its "real" and "imag"
 * attributes into two float lists, held until a later compute phase reads them. Outgoing results
 * are written into new 1-D NumPy complex128 arrays. Both new_complex_array overloads allocate
 * through new_complex_buffer and fill its interleaved doubles.
 */
#include "schrodinger/wave_args.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "binding/numpy.hpp"
#include "module/convert.hpp"
#include "module/options.hpp"

namespace quorvane::py {

PyResult<WaveGridArgs> read_wave_grid_args(const Args& args, std::size_t boundary_index) {
  QV_PY_ASSIGN(const GridArgs grid, read_grid_args(args));
  // An absent boundary defaults to "reflect" before it is parsed.
  QV_PY_ASSIGN(const std::string_view boundary, args.str_or(boundary_index, "reflect"));
  QV_PY_ASSIGN(BoundaryPolicy<double> policy, parse_boundary_policy(boundary));
  return WaveGridArgs{grid, policy};
}

namespace {

PyResult<Ref> complex_attribute(PyObject* psi0, const char* attr) {
  // The attribute lookup returns a new reference, which is stolen so the Ref owns it.
  Ref value = Ref::steal(PyObject_GetAttrString(psi0, attr));
  if (value) return value;
  PendingError error = PendingError::fetch();
  // An error reporting propagates() is returned as it is. Any other fetched error is dropped and
  // replaced by a GridMismatch naming psi0's type.
  if (error.propagates()) return error;
  return make_py_error(ReportKind::GridMismatch, "psi0 must be a numpy.ndarray[complex128]; got " + type_name(psi0));
}

// A float array held for a compute phase, GridMismatch `message` when it does
// not convert.
PyResult<HeldF64> hold_floats(PyObject* object, std::string_view message) {
  return hold_f64(object, [&](PyObject* o) { return f64_sequence_or_mismatch(o, message); });
}

PyResult<Ref> new_complex_buffer(std::size_t n, double*& data) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  // A 1-D array of n NPY_CDOUBLE values, which is complex128.
  Ref arr = Ref::steal(PyArray_SimpleNew(1, dims, NPY_CDOUBLE));
  if (!arr) return PendingError::fetch();
  // The buffer holds 2n doubles, with each node's real part followed by its imaginary part.
  data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
  return arr;
}

}  // namespace

PyResult<HeldParts> hold_complex_parts(PyObject* psi0) {
  QV_PY_ASSIGN(Ref real, complex_attribute(psi0, "real"));
  QV_PY_ASSIGN(Ref imag, complex_attribute(psi0, "imag"));
  // A held part keeps its own reference to the attribute's object.
  QV_PY_ASSIGN(HeldF64 re, hold_floats(real.get(), "psi0.real must be extractable as float64"));
  QV_PY_ASSIGN(HeldF64 im, hold_floats(imag.get(), "psi0.imag must be extractable as float64"));
  // Equal lengths are guaranteed from here on, which complex_psi0 relies on when it indexes both
  // parts.
  if (re.size() != im.size())
    return make_py_error(ReportKind::GridMismatch, "psi0.real and psi0.imag length mismatch");
  return HeldParts{std::move(re), std::move(im)};
}

PyResult<HeldF64> hold_named_f64_list(PyObject* object, const char* name, std::size_t n) {
  return hold_floats(object, node_floats_wanted(name, "n", n));
}

PyResult<Ref> new_complex_array(const double* re, const double* im, std::size_t n) {
  double* out = nullptr;
  QV_PY_ASSIGN(Ref arr, new_complex_buffer(n, out));
  for (std::size_t i = 0; i < n; ++i) {
    // Interleaves the parts: node 1 fills out[2] (real) and out[3] (imaginary).
    out[2 * i] = re[i];
    out[2 * i + 1] = im[i];
  }
  return arr;
}

PyResult<Ref> new_complex_array(std::span<const Cplx> values) {
  // The layout check is what makes the single memcpy below equivalent to the interleaving loop of
  // the other overload.
  static_assert(sizeof(Cplx) == 2 * sizeof(double), "complex128 layout: real part, then imaginary part");
  double* out = nullptr;
  QV_PY_ASSIGN(Ref arr, new_complex_buffer(values.size(), out));
  // The copy is skipped for an empty span, whose data() may be null.
  if (!values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(Cplx));
  return arr;
}

PyResult<EvolveArgs> read_evolve_args(const Args& args) {
  QV_PY_ASSIGN(const double t, args.f64(0));
  QV_PY_ASSIGN(const std::size_t n_steps, args.usize_or(1, 200));
  // n_steps is checked here, before evolve_body ever checks t.
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  return EvolveArgs{t, n_steps};
}

}  // namespace quorvane::py
