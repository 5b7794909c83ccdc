/*
 * Supports the in-place path of evolve_into. zero_copy_qualifies tells whether buf may be stepped
 * where it lies: aligned, contiguous and of exactly the grid's length. For any other buffer the
 * values can be gathered element by element and, once computed, copied back, but only into a
 * destination with a one-double stride. The fallback is announced on the Python logger
 * "quorvane::zero_copy", and only when that logger is enabled for WARNING and has handlers, so an
 * unconfigured logger gets no record.
 */
#include "multid/handle.hpp"

#include "binding/gil.hpp"

namespace quorvane::py {

void warn_zero_copy_fallback(const char* text, const ExtentProduct& expected_len) noexcept {
  // The logging call runs arbitrary handlers; whatever they raise is dropped
  // so that the evolution goes on (a KeyboardInterrupt still stops the call).
  const auto emit = [&]() -> bool {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "quorvane::zero_copy"));
    if (!logger) return false;
    // 30 is the standard logging.WARNING level.
    Ref enabled = Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", 30));
    if (!enabled) return false;
    const int on = PyObject_IsTrue(enabled.get());
    // 0 means disabled: no record is written, yet this counts as success, so no error is cleared;
    // a negative value means an exception was raised.
    if (on <= 0) return on == 0;
    Ref handled = Ref::steal(PyObject_CallMethod(logger.get(), "hasHandlers", nullptr));
    if (!handled) return false;
    const int has = PyObject_IsTrue(handled.get());
    if (has <= 0) return has == 0;
    // Built from the decimal text, so the logged length stays exact as a Python int whatever its
    // size.
    Ref len = Ref::steal(PyLong_FromString(expected_len.text.c_str(), nullptr, 10));
    if (!len) return false;
    Ref extra = Ref::steal(Py_BuildValue("{s:O}", "expected_len", len.get()));
    if (!extra) return false;
    Ref warning = Ref::steal(PyObject_GetAttrString(logger.get(), "warning"));
    if (!warning) return false;
    Ref args = Ref::steal(Py_BuildValue("(s)", text));
    if (!args) return false;
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
    if (!kwargs) return false;
    Ref r = Ref::steal(PyObject_Call(warning.get(), args.get(), kwargs.get()));
    return static_cast<bool>(r);
  };
  if (!emit()) clear_error_keeping_interrupts();
}

std::vector<double> gather_strided(const ArrayView<double>& buf) {
  const std::size_t n = buf.size();
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = buf.at(i);
  return out;
}

bool zero_copy_qualifies(const ArrayView<double>& buf, const ExtentProduct& expected) {
  PyArrayObject* a = buf.array();
  const std::size_t len = buf.size();
  // An empty buffer skips the layout tests and is judged by its length alone.
  if (len > 0 && !(PyArray_ISALIGNED(a) && (PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)))) return false;
  if (len > 0 && PyArray_DATA(a) == nullptr) return false;
  return expected.fits && len == expected.value;
}

PyResult<void> write_back(const ArrayView<double>& buf, const std::vector<double>& values) {
  // Zero or one value leaves nothing between elements, so the stride is not checked.
  if (buf.size() >= 2 && buf.stride() != static_cast<Py_ssize_t>(sizeof(double)))
    return make_py_error(ReportKind::OutOfDomain, "destination buffer is not contiguous; cannot write back");
  if (!values.empty()) std::memcpy(buf.data(), values.data(), values.size() * sizeof(double));
  return {};
}

}  // namespace quorvane::py
