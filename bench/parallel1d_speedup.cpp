// Speed-up of the parallel 1-D driver over its inline path.
//
// Build and run: ./scripts/bench.sh parallel1d_speedup
// Prints, per grid size, the time of one step on one thread, on all threads,
// and their ratio.  The point rule evaluates a Catmull-Rom sample at four
// off-node positions per node, roughly the work of a second-order diffusion step.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "best_of.hpp"

#include "foundation/grid_fn.hpp"
#include "foundation/parallel1d.hpp"

using namespace quorvane;

struct FourSampleRule {
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
    const double h = f.grid.spacing();
    const double* v = f.values.data();
    const std::size_t n = f.values.size();
    double acc = 0.0;
    for (double shift : {-1.7, -0.6, 0.6, 1.7}) {
      const double s = static_cast<double>(i) + shift * std::sqrt(tau) / h;
      const double fl = std::floor(s);
      const double t = s - fl;
      const auto c = static_cast<std::int64_t>(fl);
      double p[4];
      for (int k = 0; k < 4; ++k) p[k] = node_value(f.grid.boundary, v, n, c - 1 + k, h);
      acc += 0.5 * ((2 * t * t - t - t * t * t) * p[0] + (3 * t * t * t - 5 * t * t + 2) * p[1] +
                    (4 * t * t + t - 3 * t * t * t) * p[2] + (t * t * t - t * t) * p[3]);
    }
    return 0.25 * acc;
  }
};

int main() {
  std::printf("threads available: %zu, threshold: %llu\n", available_threads(),
              static_cast<unsigned long long>(parallel_threshold()));
  for (std::size_t n : {4096u, 16384u, 100000u, 1000000u}) {
    const auto grid = *Grid1D<double>::create(0.0, 1.0, n);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(7.0 * grid.node(i));
    const auto src = *GridFn1D<double>::create(grid, v);
    GridFn1D<double> dst{grid, {}};
    const double tau = 1e-3 / static_cast<double>(n);
    const int reps = n >= 1000000 ? 10 : 50;
    parallel1d_thread_override = 1;
    const double one = best_of(reps, [&] { (void)parallel_apply_into_1d(FourSampleRule{}, tau, src, dst); });
    parallel1d_thread_override.reset();
    const double all = best_of(reps, [&] { (void)parallel_apply_into_1d(FourSampleRule{}, tau, src, dst); });
    std::printf("n = %8zu  one thread %9.1f us  all threads %9.1f us  speed-up %5.2f\n", n, one * 1e6,
                all * 1e6, one / all);
  }
}
