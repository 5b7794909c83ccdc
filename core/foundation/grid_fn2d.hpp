// Grid functions on 2-D and 3-D tensor grids.
//
// Each axis is a Grid1D with its own bounds, node count, boundary policy and
// interpolation kind (checked by Grid1D::create).  Values are stored flat with
// x fastest: (i, j) at i + j*nx; (i, j, k) at i + nx*(j + ny*k).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

template <class F>
struct Grid2D {
  Grid1D<F> x;
  Grid1D<F> y;
  std::size_t nx() const { return x.n; }
  std::size_t ny() const { return y.n; }
};

template <class F>
struct Grid3D {
  Grid1D<F> x;
  Grid1D<F> y;
  Grid1D<F> z;
  std::size_t nx() const { return x.n; }
  std::size_t ny() const { return y.n; }
  std::size_t nz() const { return z.n; }
};

template <class F>
struct GridFn2D {
  Grid2D<F> grid;
  std::vector<F> values;

  static Result<GridFn2D> create(const Grid2D<F>& grid, std::vector<F> values) {
    // nx*ny cannot overflow for grids whose values fit in memory, but the
    // product is checked so a corrupt grid is refused rather than wrapped.
    std::size_t expected = 0;
    if (__builtin_mul_overflow(grid.nx(), grid.ny(), &expected) || values.size() != expected)
      return Err(CoreError::length_mismatch(GridFn1D<F>::kUnnamedValues, values.size(), grid.nx(), grid.ny()));
    for (const F& v : values)
      if (!qisfinite(v))
        return Err(CoreError::domain_violation(kAllFiniteMessage, primal(v)));
    return GridFn2D{grid, std::move(values)};
  }

  // The line along y at x-index i, on a copy of the y axis (its own policy and
  // interp): values[k] = values2d[i + k*nx], k = 0 .. ny-1.  i >= nx is an
  // internal invariant failure.
  GridFn1D<F> column(std::size_t i) const {
    const std::size_t nx = grid.nx(), ny = grid.ny();
    if (i >= nx) panic("GridFn2D::column: x-index out of range");
    GridFn1D<F> line{grid.y, {}};
    line.values.reserve(ny);
    for (std::size_t k = 0; k < ny; ++k) line.values.push_back(values[i + k * nx]);
    return line;
  }
};


template <class F>
struct GridFn3D {
  Grid3D<F> grid;
  std::vector<F> values;

  static Result<GridFn3D> create_generic(const Grid3D<F>& grid, std::vector<F> values) {
    std::size_t nxy = 0, expected = 0;
    if (__builtin_mul_overflow(grid.nx(), grid.ny(), &nxy) ||
        __builtin_mul_overflow(nxy, grid.nz(), &expected) || values.size() != expected)
      return Err(CoreError::length_mismatch(GridFn1D<F>::kUnnamedValues, values.size(), grid.nx(), grid.ny(),
                                            grid.nz()));
    for (const F& v : values)
      if (!qisfinite(v))
        return Err(CoreError::domain_violation(kAllFiniteMessage, primal(v)));
    return GridFn3D{grid, std::move(values)};
  }
};

namespace detail {

// n_steps steps of a 2-D/3-D step from a checked grid function: each step
// writes into a copy of the current state with a fresh ScratchPool, which
// becomes the current state on success.  Each step's output must be finite
// (check_finite_from) and an interrupt is polled between steps.
template <class K, class State>
Result<std::vector<double>> evolve_grid_state(const K& kernel, State current, std::size_t n_steps, double tau) {
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    State next = current;
    ScratchPool<double> pool;
    QV_TRY(kernel.apply_into(tau, current, next, pool));
    QV_TRY(check_finite_from(next.values, current.values));
    current = std::move(next);
  }
  return std::move(current.values);
}

}  // namespace detail

// n_steps steps of a 2-D splitting step K (Status apply_into(tau, const
// GridFn2D<double>&, GridFn2D<double>&, ScratchPool<double>&) const) from a flat
// value array (x fastest).  The values are checked by GridFn2D::create first;
// any failure is returned as is.  Callers pass n_steps >= 1; for 0 the checked
// values come back unchanged.
template <class K>
Result<std::vector<double>> evolve_gridfn2d(const K& kernel, const Grid2D<double>& grid,
                                            std::vector<double> values, std::size_t n_steps, double tau) {
  QV_ASSIGN_OR_RETURN(GridFn2D<double> f, GridFn2D<double>::create(grid, std::move(values)));
  return detail::evolve_grid_state(kernel, std::move(f), n_steps, tau);
}

// The same on a 3-D grid (values x fastest, then y, then z).
template <class K>
Result<std::vector<double>> evolve_gridfn3d(const K& kernel, const Grid3D<double>& grid,
                                            std::vector<double> values, std::size_t n_steps, double tau) {
  QV_ASSIGN_OR_RETURN(GridFn3D<double> f, GridFn3D<double>::create_generic(grid, std::move(values)));
  return detail::evolve_grid_state(kernel, std::move(f), n_steps, tau);
}

}  // namespace quorvane
