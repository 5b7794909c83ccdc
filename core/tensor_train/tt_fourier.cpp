/*
 * Builds the tables of the periodic Fourier factors: the second- and central-difference symbols of
 * each mode, the cosine and sine of each angle 2 pi m / n, and the real circulant kernel of a
 * spectral multiplier.
 */
#include "tensor_train/tt_fourier.hpp"

#include <cmath>
#include <numbers>

namespace quorvane {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
}

AxisSymbols periodic_laplacian_symbols(std::size_t n, double h) {
  AxisSymbols s;
  s.lambda.resize(n);
  s.mu.resize(n);
  const double nd = static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double theta = (static_cast<double>(k) * kTwoPi) / nd;
    const double c = std::cos(theta);
    // Example n = 4, h = 1, k = 2: theta = pi, c = -1, lambda = -4.
    s.lambda[k] = ((c + c) - 2.0) / (h * h);
    s.mu[k] = std::sin(theta) / h;
  }
  return s;
}

Twiddles::Twiddles(std::size_t n) : cos(n), sin(n) {
  const double nd = static_cast<double>(n);
  for (std::size_t m = 0; m < n; ++m) {
    const double theta = (static_cast<double>(m) * kTwoPi) / nd;
    cos[m] = std::cos(theta);
    sin[m] = std::sin(theta);
  }
}

std::vector<double> circulant_kernel(const std::vector<double>& e, const Twiddles& tw) {
  const std::size_t n = e.size();
  std::vector<double> c(n, 0.0);
  // n = 0 returns the empty kernel before 1/n is formed.
  if (n == 0) return c;
  const double inv_n = 1.0 / static_cast<double>(n);
  for (std::size_t m = 0; m < n; ++m) {
    double sum = 0.0;
    // Reading index (k*m) mod n gives cos(2 pi k m / n), because the cosine has period n in the
    // table index.
    for (std::size_t k = 0; k < n; ++k) sum += e[k] * tw.cos[(k * m) % n];
    c[m] = sum * inv_n;
  }
  return c;
}

}  // namespace quorvane
