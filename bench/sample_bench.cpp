// Throughput of the double septic Hermite sampler (sample_f64, the kernels'
// inner operation) against a plain linear interpolation loop over the same
// positions, the cheapest alternative a user would write.  Prints samples per
// second of both and their ratio.  Not a test: numbers vary by machine.
// Build and run: ./scripts/bench.sh sample_bench
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "foundation/sample.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  using namespace quorvane;
  const std::size_t n = 4096;
  const std::size_t n_points = 1 << 20;
  const int repeats = 10;
  const double xmin = 0.0, xmax = 1.0;

  Grid1D<double> grid = Grid1D<double>::create(xmin, xmax, n).value();
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = std::sin(6.0 * grid.node(i));
  const GridFn1D<double> f = GridFn1D<double>::create(grid, values).value();

  // Positions as a diffusion step produces them: nodes shifted by a few cells,
  // some beyond the ends so the boundary path is exercised too.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> shift(-3.0, 3.0);
  const double h = grid.spacing();
  std::vector<double> xs(n_points);
  for (std::size_t k = 0; k < n_points; ++k) xs[k] = grid.node(k % n) + shift(rng) * h;

  double sink = 0.0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r)
    for (double x : xs) sink += sample_f64(f, x).value();
  const double t_septic = seconds_since(t0);

  double sink_lin = 0.0;
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    for (double x : xs) {
      double s = (x - xmin) / h;
      s = s < 0.0 ? 0.0 : (s > static_cast<double>(n - 1) ? static_cast<double>(n - 1) : s);
      std::size_t i = static_cast<std::size_t>(s);
      if (i > n - 2) i = n - 2;
      const double t = s - static_cast<double>(i);
      sink_lin += (1.0 - t) * values[i] + t * values[i + 1];
    }
  }
  const double t_linear = seconds_since(t0);

  const double total = static_cast<double>(n_points) * repeats;
  std::printf("septic sample_f64 : %.3e samples/s\n", total / t_septic);
  std::printf("linear interp loop: %.3e samples/s\n", total / t_linear);
  std::printf("ratio septic/linear time: %.2f\n", t_septic / t_linear);
  std::printf("(checksums %.6e %.6e)\n", sink, sink_lin);
  return 0;
}
