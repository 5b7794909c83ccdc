// Keyword option parsers as Python errors (QuorvaneError on refusal).
#pragma once

#include "binding/pending_error.hpp"
#include "foundation/keyword_options.hpp"

namespace quorvane::py {

PyResult<BoundaryPolicy<double>> parse_boundary_policy(std::string_view text);
PyResult<ExpmvPath> parse_expmv_path(std::string_view text, std::uint32_t m_max, std::size_t n_steps,
                                     std::optional<std::size_t> cg_max_iter);
PyResult<Dtype> parse_dtype(std::string_view text);
PyResult<KernelName> parse_kernel_name(std::string_view text);
PyResult<BoundaryPolicy<double>> parse_conservative_boundary(std::string_view text);

}  // namespace quorvane::py
