/*
 * Checks the step arguments of evolve and evolve_into, and ties a call's scratch pool to the
 * process-wide kept-memory store: the pool takes large work arrays from the store, and at the
 * call's end the large free arrays go back to it under the instance's owner.
 */
#include "multid/grid_heat.hpp"

namespace quorvane::py {

PyResult<void> check_step_args(double tau, std::size_t n_steps) {
  if (n_steps == 0) return make_py_error(ReportKind::OutOfDomain, "n_steps must be >= 1");
  if (!std::isfinite(tau) || !(tau > 0.0)) return make_py_error(ReportKind::OutOfDomain, "tau must be finite and > 0");
  return {};
}

namespace {

// A work array the store keeps under capacity n, or none.
std::vector<double> kept_work_array(void*, std::size_t n) {
  // Requests under kKeptBlockMin bytes skip the store and get an empty vector, the same answer as
  // a store miss.
  if (n < kKeptBlockMin / sizeof(double)) return {};
  std::optional<std::vector<double>> v = kept_memory().take<std::vector<double>>(n);
  return v ? std::move(*v) : std::vector<double>{};
}

}  // namespace

KeptScratch::KeptScratch(std::size_t n) noexcept : owner_(kept_memory()) { claim_result_memory(owner_, n); }

ScratchPool<double> KeptScratch::lend() const noexcept {
  return ScratchPool<double>(ScratchPool<double>::Source{&kept_work_array, nullptr});
}

void KeptScratch::keep(ScratchPool<double>&& pool) noexcept {
  for (std::vector<double>& v : pool.release_free()) {
    if (v.capacity() >= kKeptBlockMin / sizeof(double)) keep_work_array(std::move(v), &owner_);
  }
}

}  // namespace quorvane::py
