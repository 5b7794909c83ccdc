#include "magnus/presampled.hpp"

#include <algorithm>
#include <string>

#include "foundation/core_error.hpp"
#include "foundation/panic.hpp"
#include "magnus/var_coef_magnus_step.hpp"

namespace quorvane {

namespace {

constexpr const char* kTooLargeMessage = "from_presampled: the samples would need more than 4294967296 bytes";
constexpr const char* kPatternMessage = "from_presampled: lap_at_t(t) sparsity pattern differs from lap_at_t(0.0)";

}  // namespace

Status check_presampled_size(std::uint64_t count, std::uint64_t rows, std::uint64_t row_len) {
  constexpr std::uint64_t kMaxDoubles = kPresampledMaxBytes / sizeof(double);
  const auto refuse = [&] { return Err(CoreError::domain_violation(kTooLargeMessage, static_cast<double>(count))); };
  std::uint64_t doubles = 0;
  if (__builtin_mul_overflow(count, rows, &doubles) || __builtin_mul_overflow(doubles, row_len, &doubles))
    return refuse();
  if (doubles > kMaxDoubles) return refuse();
  return ok_status();
}

Result<PresampledLaplacians> PresampledLaplacians::create(const Laplacian<double>& pattern, std::uint64_t n_steps) {
  QV_TRY(check_presampled_size(n_steps, 2, pattern.col_idx.size()));
  PresampledLaplacians store;
  store.row_ptr_ = pattern.row_ptr;
  store.col_idx_ = pattern.col_idx;
  store.n_nodes_ = pattern.n_nodes;
  store.n_steps_ = n_steps;
  store.values_.reserve(static_cast<std::size_t>(2 * n_steps * pattern.col_idx.size()));
  return store;
}

double PresampledLaplacians::sample_time(std::uint64_t n_steps, std::uint64_t j, int a, double h) {
  const double k = static_cast<double>(n_steps - 1 - j);
  const double c = a == 0 ? VarCoefMagnus4Constants<double>::c1 : VarCoefMagnus4Constants<double>::c2;
  return (k * h) + (c * h);
}

Status PresampledLaplacians::append(const Laplacian<double>& sample) {
  if (filled_ >= 2 * n_steps_) panic("PresampledLaplacians::append: the store is full");
  if (sample.n_nodes != n_nodes_ || sample.row_ptr != row_ptr_ || sample.col_idx != col_idx_ ||
      sample.vals.size() != col_idx_.size())
    return Err(CoreError::domain_violation(kPatternMessage, static_cast<double>(sample.col_idx.size())));
  values_.insert(values_.end(), sample.vals.begin(), sample.vals.end());
  ++filled_;
  return ok_status();
}

LaplacianView<double> PresampledLaplacians::view(std::uint64_t j, int a) const {
  const std::uint64_t slot = 2 * j + static_cast<std::uint64_t>(a);
  if (a < 0 || a > 1 || slot >= filled_)
    panic("PresampledLaplacians::view: slot " + std::to_string(slot) + " of " + std::to_string(filled_) +
          " filled");
  const std::size_t m = col_idx_.size();
  return LaplacianView<double>(n_nodes_, row_ptr_, col_idx_,
                               std::span<const double>(values_.data() + slot * m, m));
}

}  // namespace quorvane
