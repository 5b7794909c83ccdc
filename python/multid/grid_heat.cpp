#include "multid/grid_heat.hpp"

namespace quorvane::py {

PyResult<void> check_step_args(double tau, std::size_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(tau) || !(tau > 0.0)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and > 0");
  return {};
}

ScratchPool<double> KeptScratch::lend() const {
  std::vector<std::size_t> capacities;
  {
    std::lock_guard<std::mutex> lk(m_);
    capacities = capacities_;
  }
  ScratchPool<double> pool;
  for (const std::size_t c : capacities)
    if (std::optional<std::vector<double>> v = kept_memory().take<std::vector<double>>(c)) pool.give(std::move(*v));
  return pool;
}

void KeptScratch::keep(ScratchPool<double>&& pool) noexcept {
  std::vector<std::vector<double>> arrays = pool.release_free();
  std::vector<std::size_t> capacities;
  try {
    capacities.reserve(arrays.size());
  } catch (const std::bad_alloc&) {
    return;  // the arrays are released; the next call allocates its own
  }
  for (std::vector<double>& v : arrays) {
    const std::size_t c = v.capacity();
    if (c < kKeptBlockMin / sizeof(double)) continue;
    capacities.push_back(c);
    keep_work_array(std::move(v));
  }
  std::lock_guard<std::mutex> lk(m_);
  capacities_ = std::move(capacities);
}

}  // namespace quorvane::py
