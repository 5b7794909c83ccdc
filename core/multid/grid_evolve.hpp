// n-step evolution of a 2-D or 3-D splitting step over two alternating value
// arrays and one ScratchPool.
//
// The values are first checked by the grid function's constructor
// (GridFn2D::create: "values.len() must equal grid.nx * grid.ny (I-T3)", then
// "all values must be finite (no NaN/Inf)"; GridFn3D::create_generic: its own
// two texts).  Each step writes the whole destination from the current state,
// so the arithmetic equals that of evolve_gridfn2d / evolve_gridfn3d (a fresh
// destination and pool per step) bit for bit; a warm pool makes the
// sequential steps allocation-free.  The steps run through
// run_alternating_steps: the first step error is returned, a step whose output
// holds a NaN or an infinity (finite input that overflowed) fails with
// DomainViolation "the result is not finite (overflow from finite input)" and the first such
// value in index order, and an installed interrupt hook is polled between
// steps.
//
// Step contract (K): Status apply_into(double tau, const GridFn& f, GridFn&
// out, ScratchPool<double>& pool) const; a step that also has
// prepare(tau, grid, pool), returning a step with that apply_into and the same
// values that keeps what it builds for the step size, is run prepared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

namespace detail {

// Whether every value is finite: one branch-free pass over the exponent bits.
// The exponent field plus one unit of it carries into the sign bit exactly
// when it is all ones (NaN and the infinities).
inline bool all_finite(const double* v, std::size_t n) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
  constexpr std::uint64_t kUnit = 0x0010000000000000ull;
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    carry |= (bits & kExponent) + kUnit;
  }
  return (carry >> 63) == 0;
}

// The grid function of the constructor's checks: values of the grid's size,
// all finite, taken as they are; anything else through the constructor, for
// its error.
inline Result<GridFn2D<double>> checked_grid_fn(const Grid2D<double>& grid, std::vector<double> values) {
  if (values.size() == grid.nx() * grid.ny() && all_finite(values.data(), values.size()))
    return GridFn2D<double>{grid, std::move(values)};
  return GridFn2D<double>::create(grid, std::move(values));
}
inline Result<GridFn3D<double>> checked_grid_fn(const Grid3D<double>& grid, std::vector<double> values) {
  if (values.size() == grid.nx() * grid.ny() * grid.nz() && all_finite(values.data(), values.size()))
    return GridFn3D<double>{grid, std::move(values)};
  return GridFn3D<double>::create_generic(grid, std::move(values));
}

// The grid function of values the caller has checked (the grid's size, all
// finite), taken as they are.
inline GridFn2D<double> trusted_grid_fn(const Grid2D<double>& grid, std::vector<double> values) {
  return GridFn2D<double>{grid, std::move(values)};
}
inline GridFn3D<double> trusted_grid_fn(const Grid3D<double>& grid, std::vector<double> values) {
  return GridFn3D<double>{grid, std::move(values)};
}

// dst[0 .. n) = src[0 .. n), block by block, and whether every value is
// finite (checked while each block is in cache).
inline bool copy_checking_finite(double* dst, const double* src, std::size_t n) {
  constexpr std::size_t kBlock = 4096;
  bool finite = true;
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t len = n - i < kBlock ? n - i : kBlock;
    std::memcpy(dst + i, src + i, len * sizeof(double));
    finite = finite && all_finite(dst + i, len);
  }
  return finite;
}

}  // namespace detail

// From a grid function whose values the caller has checked (its grid's size,
// all finite), with the caller's pool, which may hold buffers of earlier
// calls: the second array and every work buffer of the steps are taken from
// it, and all but the returned array are in it again afterwards (on failure
// too), so a pool kept between calls spares their allocation and first
// touch.  The overload with values checks them first, as described above.
template <class K, class GridFn>
Result<std::vector<double>> evolve_alternating(const K& kernel, GridFn a, std::size_t n_steps, double tau,
                                               ScratchPool<double>& pool) {
  const auto& grid = a.grid;
  GridFn b{grid, pool.take(a.values.size())};
  const Status s = [&]() -> Status {
    if constexpr (requires(ScratchPool<double>& p) { kernel.prepare(tau, grid, p); }) {
      // A step that builds something per step size builds it once.
      const auto prepared = kernel.prepare(tau, grid, pool);
      return run_alternating_steps(prepared, tau, n_steps, a, b, pool);
    } else {
      return run_alternating_steps(kernel, tau, n_steps, a, b, pool);
    }
  }();
  auto& result = n_steps % 2 == 1 ? b : a;
  auto& other = n_steps % 2 == 1 ? a : b;
  pool.give(std::move(other.values));
  if (!s.ok()) {
    pool.give(std::move(result.values));
    return Err(s.error());
  }
  return std::move(result.values);
}

template <class K, class Grid>
Result<std::vector<double>> evolve_alternating(const K& kernel, const Grid& grid, std::vector<double> values,
                                               std::size_t n_steps, double tau, ScratchPool<double>& pool) {
  QV_ASSIGN_OR_RETURN(auto a, detail::checked_grid_fn(grid, std::move(values)));
  return evolve_alternating(kernel, std::move(a), n_steps, tau, pool);
}

template <class K, class Grid>
Result<std::vector<double>> evolve_alternating(const K& kernel, const Grid& grid, std::vector<double> values,
                                               std::size_t n_steps, double tau) {
  ScratchPool<double> pool;
  return evolve_alternating(kernel, grid, std::move(values), n_steps, tau, pool);
}

}  // namespace quorvane
