// The fewest step count whose step size passes a check, from an estimate.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvane {

// The fewest n >= 1 with passes(n), n an integer-valued double, starting from
// `estimate` (for example t / τ_max), which may be off by rounding; passes
// must hold for every n above some count.  Counts move by one, or by one unit
// in the last place where doubles are coarser than that (from 2^53).
// UINT64_MAX when the count would reach 2^63 (a NaN estimate included).
template <class Passes>
std::uint64_t fewest_passing_steps(double estimate, const Passes& passes) {
  constexpr double kLimit = 9.2e18;  // below 2^63
  const auto down = [](double v) { return std::fmax(1.0, v - std::nextafter(v, 0.0)); };
  const auto up = [](double v) { return std::fmax(1.0, std::nextafter(v, HUGE_VAL) - v); };
  double n = std::fmax(1.0, std::ceil(estimate));
  if (!(n < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  while (n > 1.0 && passes(n - down(n))) n -= down(n);
  while (!passes(n)) {
    n += up(n);
    if (!(n < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(n);
}

}  // namespace quorvane
