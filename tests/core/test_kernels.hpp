// Small point-rule kernels for the driver tests.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane::testing_kernels {

// A nonlinear explicit diffusion step: u_i + tau/h^2 * (u_{i-1} - 2u_i + u_{i+1}) * exp(-u_i^2),
// neighbours through the grid's boundary policy.  Every node's value is an
// irregular function of three inputs, so a mis-chunked or mis-ordered loop
// shows up bit for bit.
struct NonlinearDiffusion {
  std::set<std::size_t> failing;  // nodes whose rule fails (value = the node index)
  const char* what = "test kernel: node refused";

  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
    if (failing.count(i)) return Err(CoreError::domain_violation(what, static_cast<double>(i)));
    const auto ii = static_cast<std::int64_t>(i);
    const double h = f.grid.spacing();
    auto v = [&](std::int64_t j) { return node_value(f.grid.boundary, f.values.data(), f.values.size(), j, h); };
    const double u = v(ii);
    return u + tau / (h * h) * (v(ii - 1) - 2.0 * u + v(ii + 1)) * std::exp(-u * u);
  }
  std::size_t order() const { return 1; }
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const {
    return parallel_apply_into_1d(*this, tau, src, dst, pool);
  }
};

inline Grid1D<double> unit_grid(std::size_t n, BoundaryPolicy<double> b = BoundaryPolicy<double>::reflect()) {
  return *Grid1D<double>::create(0.0, 1.0, n, b);
}

// An irregular but smooth start: sin(7x) + 0.3 cos(23x^2).
inline GridFn1D<double> wavy(std::size_t n, BoundaryPolicy<double> b = BoundaryPolicy<double>::reflect()) {
  const auto g = unit_grid(n, b);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = g.node(i);
    v[i] = std::sin(7 * x) + 0.3 * std::cos(23 * x * x);
  }
  return *GridFn1D<double>::create(g, std::move(v));
}

}  // namespace quorvane::testing_kernels
