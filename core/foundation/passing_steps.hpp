// The fewest step count whose step size passes a check, from an estimate,
// and the largest double that passes a check below one it refuses.
#pragma once

#include <bit>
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

// The largest double in [0, refused_at) at which refuses(x) -> bool is
// false, for a refused_at > 0 at which it is true and with refuses(0) false:
// the doubles between are bisected in their order (the bits of non-negative
// doubles order as their values) until two neighbours remain, the lower
// passing and the upper refused, so the value returned passes and the next
// double above it is refused even where the check is not monotone.  At most
// 64 calls.
template <class Refuses>
double largest_passing(double refused_at, const Refuses& refuses) {
  std::uint64_t lo = 0;
  std::uint64_t hi = std::bit_cast<std::uint64_t>(refused_at);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (refuses(std::bit_cast<double>(mid)) ? hi : lo) = mid;
  }
  return std::bit_cast<double>(lo);
}

}  // namespace quorvane
