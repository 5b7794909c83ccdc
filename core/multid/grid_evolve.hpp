// n-step evolution of a 2-D or 3-D splitting step over two alternating value
// arrays and one ScratchPool.
//
// The values are first checked by the grid function's constructor
// (GridFn2D::create: "values.len() must equal grid.nx * grid.ny (I-T3)", then
// "all values must be finite (no NaN/Inf)"; GridFn3D::create_generic: its own
// two texts).  Each step writes the whole destination from the current state,
// so the arithmetic equals that of evolve_gridfn2d / evolve_gridfn3d (a fresh
// destination and pool per step) bit for bit; a warm pool makes the
// sequential steps allocation-free.  The first step error is returned.  A
// final state that holds a NaN or an infinity (finite input that overflowed)
// fails with DomainViolation "all values must be finite (no NaN/Inf)" and the
// first such value in index order.
//
// Step contract (K): Status apply_into(double tau, const GridFn& f, GridFn&
// out, ScratchPool<double>& pool) const.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

namespace detail {

inline Result<GridFn2D<double>> checked_grid_fn(const Grid2D<double>& grid, std::vector<double> values) {
  return GridFn2D<double>::create(grid, std::move(values));
}
inline Result<GridFn3D<double>> checked_grid_fn(const Grid3D<double>& grid, std::vector<double> values) {
  return GridFn3D<double>::create_generic(grid, std::move(values));
}

}  // namespace detail

template <class K, class Grid>
Result<std::vector<double>> evolve_alternating(const K& kernel, const Grid& grid, std::vector<double> values,
                                               std::size_t n_steps, double tau) {
  QV_ASSIGN_OR_RETURN(auto current, detail::checked_grid_fn(grid, std::move(values)));
  decltype(current) next{grid, std::vector<double>(current.values.size(), 0.0)};
  ScratchPool<double> pool;
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(kernel.apply_into(tau, std::as_const(current), next, pool));
    std::swap(current, next);
  }
  for (const double v : current.values)
    if (!std::isfinite(v)) return Err(CoreError::domain_violation("all values must be finite (no NaN/Inf)", v));
  return std::move(current.values);
}

}  // namespace quorvane
