/*
 * Builds the shared length-mismatch message and copies a one-dimensional state argument after
 * checking that its length matches the operator's rows.
 */
#include "sparse/operator_args.hpp"

#include <string>

#include "binding/quorvane_error.hpp"

namespace quorvane::py {

std::string operator_length_text(std::string_view name, std::size_t length, std::uint64_t n, std::string_view op) {
  return std::string(name) + " has " + format_counted(length, "value", "values") + "; " + std::string(op) +
         " has N = " + format_integer(n) + " rows";
}

// A wrong length is refused with the default operator name, "the operator".
PyResult<std::vector<double>> copy_state_arg(const ArrayView<double>& a, const char* name, std::uint64_t n) {
  QV_PY_ASSIGN(std::vector<double> v, (contiguous_copy<double>(a, name)));
  if (v.size() != n) return make_py_error(ReportKind::GridMismatch, operator_length_text(name, v.size(), n));
  return v;
}

}  // namespace quorvane::py
