#include "foundation/expmv.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace quorvane {

namespace {
// A sub-step count must fit in 32 bits.  A row whose count would not fit is
// not admissible: clamping the count would leave ||tau/s*A|| above theta_m.
constexpr double kMaxSubsteps = 4294967295.0;
}  // namespace

Result<ExpmvParams> expmv_params(double norm, double tau) {
  const double x = norm * tau;
  std::optional<ExpmvParams> best;
  std::uint64_t best_cost = 0;
  for (const ExpmvThetaRow& row : kExpmvThetaTable) {
    const double s_f = std::ceil(x / row.theta);
    // Also rejects NaN.
    if (!(s_f <= kMaxSubsteps)) continue;
    const std::uint32_t s = s_f < 1.0 ? 1u : static_cast<std::uint32_t>(s_f);
    const std::uint64_t cost = static_cast<std::uint64_t>(row.m) * s;
    if (!best || cost < best_cost) {
      best = ExpmvParams{s, row.m};
      best_cost = cost;
    }
  }
  if (!best)
    return Err(CoreError::domain_violation(
        "expmv step too large for the Taylor table: norm_bound*tau must be <= 3.54*4294967295",
        x));
  return *best;
}

}  // namespace quorvane
