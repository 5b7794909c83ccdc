/*
 * Wraps the core keyword-option parsers so that a refused option becomes a QuorvaneError carrying
 * the parser's own error text. dtype_text turns the dtype argument, whether a str, a numpy.dtype
 * or a NumPy scalar type, into the text that parse_dtype reads.
 */
#include "module/options.hpp"

#include "binding/numpy.hpp"
#include "binding/quorvane_error.hpp"

namespace quorvane::py {

namespace {

// On success this returns the parsed value; otherwise it returns a QuorvaneError whose text is the
// option error's text, unchanged.
template <class T>
PyResult<T> to_py(const OptionResult<T>& r) {
  if (r.ok()) return r.value();
  return PendingError::quorvane(r.error().text());
}

}  // namespace

PyResult<BoundaryPolicy<double>> parse_boundary_policy(std::string_view text) {
  return to_py(quorvane::parse_boundary_policy(text));
}

PyResult<ExpmvPath> parse_expmv_path(std::string_view text, std::uint32_t m_max, std::size_t n_steps,
                                     std::optional<std::size_t> cg_max_iter) {
  return to_py(quorvane::parse_expmv_path(text, m_max, n_steps, cg_max_iter));
}

PyResult<Dtype> parse_dtype(std::string_view text) { return to_py(quorvane::parse_dtype(text)); }

PyResult<std::string> dtype_text(const Args& args, std::size_t i) {
  if (!args.given(i)) return std::string("f64");
  PyObject* o = args.get(i);
  // This is true for a type object derived from NumPy's generic scalar, such as numpy.float32;
  // such types and dtype instances both go through PyArray_DescrConverter below.
  const bool scalar_type =
      PyType_Check(o) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(o), &PyGenericArrType_Type);
  if (!scalar_type && !PyArray_DescrCheck(o)) {
    // An object that is neither a str nor a NumPy type becomes a TypeError tied to argument i.
    if (!PyUnicode_Check(o))
      return args.argument_error(
          i, PendingError::type_error("must be str, numpy.dtype or a NumPy scalar type, not " + type_name(o)));
    QV_PY_ASSIGN(const std::string_view text, args.str(i));
    return std::string(text);
  }
  PyArray_Descr* descr = nullptr;
  if (PyArray_DescrConverter(o, &descr) == 0) return PendingError::fetch();
  // keep owns the descriptor the converter produced, so it is released on every return path below.
  const Ref keep = Ref::steal(reinterpret_cast<PyObject*>(descr));
  if (descr->type_num == NPY_DOUBLE) return std::string("f64");
  if (descr->type_num == NPY_FLOAT) return std::string("f32");
  const Ref name = Ref::steal(PyObject_Str(keep.get()));
  if (!name) return PendingError::fetch();
  const char* utf8 = PyUnicode_AsUTF8(name.get());
  // A failed UTF-8 conversion returns the interpreter's pending error.
  if (utf8 == nullptr) return PendingError::fetch();
  return std::string(utf8);
}

PyResult<KernelName> parse_kernel_name(std::string_view text) { return to_py(quorvane::parse_kernel_name(text)); }

PyResult<BoundaryPolicy<double>> parse_conservative_boundary(std::string_view text) {
  return to_py(quorvane::parse_conservative_boundary(text));
}

}  // namespace quorvane::py
