#include "module/options.hpp"

#include "module/error.hpp"

namespace quorvane::py {

namespace {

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

PyResult<KernelName> parse_kernel_name(std::string_view text) { return to_py(quorvane::parse_kernel_name(text)); }

PyResult<BoundaryPolicy<double>> parse_conservative_boundary(std::string_view text) {
  return to_py(quorvane::parse_conservative_boundary(text));
}

}  // namespace quorvane::py
