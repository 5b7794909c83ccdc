// The `kernel` keyword of the classes built over the named 1-D kernels
// (drift1d/named_kernel.hpp).
#pragma once

#include <string>
#include <string_view>

#include "drift1d/named_kernel.hpp"
#include "binding/quorvane_error.hpp"

namespace quorvane::py {

// The kernel called `name` on `grid`; an unknown name is OutOfDomain
// "unknown kernel '<name>'; expected heat2|heat4|heat6|drift|shift".
inline PyResult<NamedKernel> parse_kernel_keyword(std::string_view name, const Grid1D<double>& grid) {
  if (std::optional<NamedKernel> k = named_kernel(name, grid)) return std::move(*k);
  return make_py_error(ReportKind::OutOfDomain,
                       "unknown kernel '" + std::string(name) + "'; expected " + kNamedKernelChoices);
}

}  // namespace quorvane::py
