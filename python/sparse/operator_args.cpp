#include "sparse/operator_args.hpp"

#include <string>

#include "binding/quorvane_error.hpp"

namespace quorvane::py {

PyResult<std::vector<double>> copy_state_arg(const ArrayView<double>& a, const char* name, std::uint64_t n) {
  QV_PY_ASSIGN(std::vector<double> v, (contiguous_copy<double>(a, name)));
  if (v.size() != n)
    return make_py_error(ReportKind::GridMismatch, std::string(name) + " length " + format_integer(v.size()) +
                                                       " != op.n() " + format_integer(n));
  return v;
}

}  // namespace quorvane::py
