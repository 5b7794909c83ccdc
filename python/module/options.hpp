// Keyword option parsers as Python errors (QuorvaneError on refusal).
#pragma once

#include <string>

#include "binding/args.hpp"
#include "binding/pending_error.hpp"
#include "foundation/keyword_options.hpp"

namespace quorvane::py {

PyResult<BoundaryPolicy<double>> parse_boundary_policy(std::string_view text);
PyResult<ExpmvPath> parse_expmv_path(std::string_view text, std::uint32_t m_max, std::size_t n_steps,
                                     std::optional<std::size_t> cg_max_iter);
PyResult<Dtype> parse_dtype(std::string_view text);

// The text of the dtype keyword (argument i; "f64" when absent), for
// parse_dtype.  Besides a str it takes NumPy's float types, given as a scalar
// type (numpy.float32, numpy.float64) or a numpy.dtype: float64 reads "f64",
// float32 "f32", any other the dtype's name ("float16"), which parse_dtype
// refuses.  Another object is the argument TypeError.  Lock required.
PyResult<std::string> dtype_text(const Args& args, std::size_t i);
PyResult<KernelName> parse_kernel_name(std::string_view text);
PyResult<BoundaryPolicy<double>> parse_conservative_boundary(std::string_view text);

}  // namespace quorvane::py
