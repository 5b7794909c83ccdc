// Time-dependent ring graphs and a recording provider for the Magnus tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "dense_reference.hpp"
#include "graph/graph.hpp"
#include "graph/laplacian.hpp"
#include "magnus/laplacian_provider.hpp"

namespace quorvane::testing {

// The ring 0 - 1 - ... - (n-1) - 0 with weight 1 + sin(3t + e)/2 on edge
// e = {e, e+1 mod n}: samples at different times do not commute.
template <class F>
Graph<F> oscillating_ring(std::uint32_t n, double t) {
  std::vector<EdgeTriplet<F>> edges;
  for (std::uint32_t e = 0; e < n; ++e) {
    const std::uint32_t u = e, v = (e + 1) % n;
    edges.push_back({std::min(u, v), std::max(u, v), static_cast<F>(1.0 + 0.5 * std::sin(3.0 * t + e))});
  }
  return Graph<F>::from_edges(n, edges).value();
}

inline LaplacianHandle<double> ring_laplacian(std::uint32_t n, double t) {
  return share_laplacian(laplacian_from_graph(oscillating_ring<double>(n, t), false));
}
inline LaplacianHandle<float> ring_laplacian_f32(std::uint32_t n, double t) {
  return share_laplacian(laplacian_from_graph(oscillating_ring<float>(n, t)));
}

template <class F>
LaplacianHandle<F> ring_sample(std::uint32_t n, F t) {
  if constexpr (std::is_same_v<F, double>) {
    return ring_laplacian(n, t);
  } else {
    return ring_laplacian_f32(n, static_cast<double>(t));
  }
}

// A provider that records every time it is asked for (thread-safe) and
// answers with make(t), or with `fail` when set.
template <class F>
class RecordingProvider final : public LaplacianSource<F> {
 public:
  explicit RecordingProvider(std::function<LaplacianHandle<F>(F)> make) : make_(std::move(make)) {}
  Result<LaplacianHandle<F>> at(F t) const override {
    std::lock_guard<std::mutex> lock(m_);
    times_.push_back(t);
    if (fail_) return Err(*fail_);
    return make_(t);
  }
  std::vector<F> times() const {
    std::lock_guard<std::mutex> lock(m_);
    return times_;
  }
  void fail_with(CoreError e) { fail_ = e; }

 private:
  std::function<LaplacianHandle<F>(F)> make_;
  mutable std::mutex m_;
  mutable std::vector<F> times_;
  std::optional<CoreError> fail_;
};

template <class F>
Dense dense_of(const Laplacian<F>& l) {
  Dense d(static_cast<std::size_t>(l.n_nodes));
  for (std::size_t i = 0; i < l.n_nodes; ++i)
    for (std::uint64_t k = l.row_ptr[i]; k < l.row_ptr[i + 1]; ++k) d(i, l.col_idx[k]) += l.vals[k];
  return d;
}

// sum_{k <= degree} m^k / k!
inline Dense taylor_polynomial(const Dense& m, int degree) {
  Dense sum = Dense::identity(m.n), power = Dense::identity(m.n);
  Real factorial = 1.0L;
  for (int k = 1; k <= degree; ++k) {
    power = power * m;
    factorial *= k;
    sum = plus(sum, scaled(power, 1.0L / factorial));
  }
  return sum;
}

}  // namespace quorvane::testing
