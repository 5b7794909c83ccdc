#include "foundation/checkpoints.hpp"

#include <cmath>
#include <new>

namespace quorvane {

std::size_t checked_mul_add(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t p = 0, s = 0;
  if (__builtin_mul_overflow(a, b, &p) || __builtin_add_overflow(p, c, &s)) throw std::bad_alloc();
  return s;
}

std::uint64_t checkpoint_spacing(std::uint64_t n_steps) {
  if (n_steps <= 1) return 1;
  // ⌊√N⌋ from the floating estimate, corrected by divisions (no product can
  // overflow), then rounded up unless N is a perfect square.
  std::uint64_t l = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n_steps)));
  while (l > n_steps / l) --l;
  while (l + 1 <= n_steps / (l + 1)) ++l;
  return (n_steps % l == 0 && n_steps / l == l) ? l : l + 1;
}

}  // namespace quorvane
