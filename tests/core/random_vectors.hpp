// Data of every sign around size 1 for the suites: standard normal values
// from a fixed seed.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace quorvane::testing {

// n standard normal values of type F drawn by an Engine seeded with `seed`.
template <class F, class Engine = std::mt19937_64>
std::vector<F> normal_values(std::size_t n, unsigned seed) {
  Engine gen(seed);
  std::normal_distribution<F> dist;
  std::vector<F> v(n);
  for (F& x : v) x = dist(gen);
  return v;
}

}  // namespace quorvane::testing
