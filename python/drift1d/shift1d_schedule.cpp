/*
 * Converts the Python schedule arguments of the shift state into one ConstOrSampled coefficient
 * per segment. collect_schedule_items iterates the argument once into owned references.
 * parse_schedule_items requires exactly k of them and parses each in order with
 * parse_schedule_entry, stopping at the first error. parse_coeff_schedule chains the two, and
 * substitutes k zero constants when no object is given. A number becomes a constant. A sequence of
 * n finite values becomes a shared, immutable node table starting at xmin with the grid spacing.
 * Diffusion coefficients additionally get their sign check.
 */
#include "drift1d/shift1d_schedule.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "binding/args.hpp"
#include "module/convert.hpp"
#include "binding/quorvane_error.hpp"

namespace quorvane::py {

namespace {

// Joins a schedule name and a message tail, as in "b_schedule must be a sequence".
std::string named(std::string_view name, const char* rest) { return std::string(name) + rest; }

}  // namespace

PyResult<std::vector<Ref>> collect_schedule_items(PyObject* object, std::string_view name) {
  // steal adopts the new reference PyObject_GetIter returns; a null result means the object was
  // not iterable or iteration setup raised.
  Ref iter = Ref::steal(PyObject_GetIter(object));
  if (!iter) {
    // Fetching takes the pending Python error. Errors for which propagates() holds go back to the
    // caller unchanged; any other is replaced by the GridMismatch message.
    PendingError failed = PendingError::fetch();
    if (failed.propagates()) return failed;
    return make_py_error(ReportKind::GridMismatch, named(name, " must be a sequence"));
  }
  std::vector<Ref> items;
  while (true) {
    // PyIter_Next returns null both at exhaustion and on an error, so PyErr_Occurred is what tells
    // the two apart.
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred()) return PendingError::fetch();
      break;
    }
    // Each item is owned by items, which keeps the objects alive for parsing after iteration ends.
    items.push_back(std::move(item));
  }
  return items;
}

PyResult<ConstOrSampled> parse_schedule_entry(PyObject* item, std::size_t index, std::size_t n, double xmin,
                                              double xmax, std::string_view name, CoeffSign sign) {
  // The label used in messages, for example "a_schedule[1]" for index 1 of a_schedule.
  const std::string entry = std::string(name) + "[" + format_integer(index) + "]";
  // A str converts to float only through float(); here it is never a number.
  if (!PyUnicode_Check(item)) {
    // If the scalar conversion fails, that failure is dropped and the item is tried as a sequence
    // instead.
    PyResult<double> scalar = to_f64(item);
    if (scalar.ok()) {
      if (!std::isfinite(scalar.value()))
        return make_py_error(ReportKind::NanInf, named(name, " entry is NaN or Inf"));
      if (sign == CoeffSign::kDiffusion) QV_PY_TRY(check_diffusion_value(scalar.value(), entry));
      return ConstOrSampled::constant(scalar.value());
    }
  }
  // Any failure of the sequence conversion is replaced by one GridMismatch message naming the
  // accepted entry types.
  PyResult<std::vector<double>> seq = replace_failure(extract_f64_sequence(item), [&] {
    return make_py_error(ReportKind::GridMismatch, named(name, " entries must be float or numpy.ndarray[float64]"));
  });
  if (!seq.ok()) return std::move(seq).error();
  std::vector<double>& v = seq.value();
  if (v.size() != n)
    return make_py_error(ReportKind::GridMismatch,
                         length_mismatch_text(entry, format_integer(v.size()), "n", format_integer(n)));
  for (double x : v)
    if (!std::isfinite(x)) return make_py_error(ReportKind::NanInf, named(name, " entry contains NaN or Inf"));
  // Only CoeffSign::kDiffusion runs the sign check; the default kAny accepts values of either
  // sign.
  if (sign == CoeffSign::kDiffusion) QV_PY_TRY(check_diffusion_nodes(v, entry, n, xmin, xmax));
  // The table is const and shared, so segments can refer to it without copying. Its sample spacing
  // comes from table_spacing of xmin, xmax and n.
  return ConstOrSampled::sampled(std::make_shared<const std::vector<double>>(std::move(v)), xmin,
                                 table_spacing(xmin, xmax, n));
}

PyResult<std::vector<ConstOrSampled>> parse_schedule_items(const std::vector<Ref>& items, std::size_t k,
                                                           std::size_t n, double xmin, double xmax,
                                                           std::string_view name, CoeffSign sign) {
  // The expected count k is reported as a_schedule's, for example "b_schedule has 3 segments;
  // a_schedule has 2".
  if (items.size() != k)
    return make_py_error(ReportKind::GridMismatch, std::string(name) + " has " +
                                                       format_counted(items.size(), "segment", "segments") +
                                                       "; a_schedule has " + format_integer(k));
  std::vector<ConstOrSampled> out;
  out.reserve(k);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Entries are parsed in index order; the first error ends the loop, and the error names that
    // entry.
    PyResult<ConstOrSampled> e = parse_schedule_entry(items[i].get(), i, n, xmin, xmax, name, sign);
    if (!e.ok()) return std::move(e).error();
    out.push_back(std::move(e).value());
  }
  return out;
}

PyResult<std::vector<ConstOrSampled>> parse_coeff_schedule(PyObject* object_or_null, std::size_t k, std::size_t n,
                                                           double xmin, double xmax, std::string_view name) {
  // No object given: k constant zeros, with no iteration and no checks.
  if (object_or_null == nullptr) return std::vector<ConstOrSampled>(k, ConstOrSampled::constant(0.0));
  QV_PY_ASSIGN(std::vector<Ref> items, collect_schedule_items(object_or_null, name));
  // The sign argument is left at its default kAny here, so no diffusion sign check applies to
  // these schedules.
  return parse_schedule_items(items, k, n, xmin, xmax, name);
}

}  // namespace quorvane::py
