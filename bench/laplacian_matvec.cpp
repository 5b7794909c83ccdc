// Bandwidth of the sparse product Laplacian::matvec on one thread, next to a
// triad c = a + 1.5*b over arrays of the same total size.
//
// Build and run: ./scripts/bench.sh laplacian_matvec
//
// The product streams 12 bytes per stored entry (value and column index) and
// 24 bytes per row (row pointer, input, output); that traffic divided by the
// best time is its effective bandwidth.  The triad moves 24 bytes per element;
// its arrays are sized to the product's traffic.  Printed: both bandwidths and
// their ratio (target: the product reaches at least 1/1.5 of the triad).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "best_of.hpp"

#include "graph/laplacian.hpp"

using namespace quorvane;

Graph<double> grid_graph(std::uint32_t side) {
  std::vector<EdgeTriplet<double>> edges;
  edges.reserve(2 * static_cast<std::size_t>(side) * side);
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c) {
      const std::uint32_t k = r * side + c;
      if (c + 1 < side) edges.push_back({k, k + 1, 1.0});
      if (r + 1 < side) edges.push_back({k, k + side, 1.0});
    }
  return Graph<double>::from_edges(static_cast<std::uint64_t>(side) * side, edges).value();
}

void run(const char* name, const Laplacian<double>& l) {
  const std::size_t n = l.n_nodes;
  const std::size_t nnz = l.col_idx.size();
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 1.0 + 1e-3 * static_cast<double>(i % 97);
  const double t_mv = best_of(15, [&] { l.matvec(x, y); });
  const double bytes_mv = 12.0 * static_cast<double>(nnz) + 24.0 * static_cast<double>(n);

  const std::size_t m = static_cast<std::size_t>(bytes_mv / 24.0);
  std::vector<double> a(m, 1.0), b(m, 2.0), c(m, 0.0);
  const double t_triad = best_of(15, [&] {
    for (std::size_t i = 0; i < m; ++i) c[i] = a[i] + 1.5 * b[i];
  });
  const double bw_mv = bytes_mv / t_mv / 1e9;
  const double bw_triad = 24.0 * static_cast<double>(m) / t_triad / 1e9;
  std::printf("%-28s n=%-9zu nnz=%-9zu matvec %.3f ms %.2f GB/s | triad %.3f ms %.2f GB/s | ratio %.3f (y[1]=%g c[1]=%g)\n",
              name, n, nnz, t_mv * 1e3, bw_mv, t_triad * 1e3, bw_triad, bw_mv / bw_triad, y[1], c[1]);
}

int main() {
  run("grid 1000x1000 combinatorial", laplacian_from_graph(grid_graph(1000), false));
  run("path 1e7 combinatorial", laplacian_from_graph(Graph<double>::path(10000000).value(), false));
  return 0;
}
