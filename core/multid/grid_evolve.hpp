// n-step evolution of a 2-D or 3-D splitting step over two alternating value
// arrays and one ScratchPool.
//
// The values are first checked by the grid function's constructor
// (GridFn2D::create, GridFn3D::create_generic: the length form "the grid
// function has 63 values; the grid has 8 x 8 = 64 nodes", then "all values
// must be finite (no NaN/Inf)").  Each step writes the whole destination from the current state,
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
//
// evolve_into_array runs the same steps from values that lie anywhere (a
// caller's array, read only) to an array of the caller's (the result's own
// memory), so that a call copies nothing: the first step reads the state
// where it lies, the last writes the output, and the steps between alternate
// between two pool buffers.  Its steps take the raw form of the contract:
// Status step_into(double tau, const Grid& grid, const double* f, double* out,
// ScratchPool<double>& pool) const (a prepared step likewise).  Each step's
// output is checked for finiteness as in run_alternating_steps, on the
// worker pool for large grids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/finite.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

namespace detail {

// The grid function of the constructor's checks: values of the grid's size,
// all finite, taken as they are; anything else through the constructor, for
// its error.
inline Result<GridFn2D<double>> checked_grid_fn(const Grid2D<double>& grid, std::vector<double> values) {
  if (values.size() == grid.nx() * grid.ny() && all_finite(values))
    return GridFn2D<double>{grid, std::move(values)};
  return GridFn2D<double>::create(grid, std::move(values));
}
inline Result<GridFn3D<double>> checked_grid_fn(const Grid3D<double>& grid, std::vector<double> values) {
  if (values.size() == grid.nx() * grid.ny() * grid.nz() && all_finite(values))
    return GridFn3D<double>{grid, std::move(values)};
  return GridFn3D<double>::create_generic(grid, std::move(values));
}

// Values per worker of the passes over a whole state that only read or copy
// it (a finiteness check, a copy): below that a thread costs more than it
// saves.
inline constexpr std::uint64_t kStatePassMinPerWorker = std::uint64_t{1} << 16;

// The index of the first non-finite value of v[0 .. n), or n; large arrays
// are scanned in ranges on the worker pool (the calling thread's budget).
std::size_t first_non_finite_parallel(const double* v, std::size_t n);

// dst[0 .. n) = src[0 .. n) (distinct arrays), large arrays in ranges on the
// worker pool.
void copy_parallel(double* dst, const double* src, std::size_t n);

inline std::size_t grid_size(const Grid2D<double>& g) { return g.nx() * g.ny(); }
inline std::size_t grid_size(const Grid3D<double>& g) { return g.nx() * g.ny() * g.nz(); }

}  // namespace detail

// The refusal of a given state that holds a NaN or an infinity v: the text
// of the grid function's constructor (GridFn2D::create, GridFn3D::create_generic).
template <class Grid>
CoreError state_not_finite(const Grid&, double v) {
  return non_finite_input(v);
}

// n_steps >= 1 steps of size tau of `kernel` (run prepared when it can be)
// from the values at u0 into the values at out: u0 and out are distinct
// arrays of the grid's size, u0 only read (by the first step), out written
// by the last step; the steps between alternate between two buffers taken
// from `pool` and given back (so a pool kept between calls spares their
// allocation and first touch).  A step's error ends the loop, out then holding
// no meaningful values; so does a step whose output holds a NaN or an
// infinity: non_finite_result of the first such value.  When u0_finite is
// false the state was not checked: if the first step fails either way and u0
// holds a NaN or an infinity, the error is input_error(v) of the first such
// value instead (a non-finite value reaches the output of the first step,
// which is checked in any case, so the state needs no pass of its own).  An
// interrupt is polled before each step.  The values are those of
// evolve_alternating bit for bit.
template <class K, class Grid, class InputError>
Status evolve_into_array(const K& kernel, const Grid& grid, const double* u0, double* out, std::size_t n_steps,
                         double tau, ScratchPool<double>& pool, bool u0_finite, const InputError& input_error) {
  const std::size_t n = detail::grid_size(grid);
  const auto run = [&](const auto& step) -> Status {
    std::vector<double> buf[2];
    if (n_steps > 1) buf[0] = pool.take(n);
    if (n_steps > 2) buf[1] = pool.take(n);
    const Status s = [&]() -> Status {
      const double* src = u0;
      for (std::size_t k = 1; k <= n_steps; ++k) {
        QV_TRY(poll_interrupt());
        double* dst = k == n_steps ? out : buf[(k - 1) % 2].data();
        const Status st = step.step_into(tau, grid, src, dst, pool);
        const std::size_t bad = st.ok() ? detail::first_non_finite_parallel(dst, n) : 0;
        if (st.ok() && bad == n) {
          src = dst;
          continue;
        }
        if (k == 1 && !u0_finite) {
          const std::size_t i = detail::first_non_finite_parallel(u0, n);
          if (i < n) return Err(input_error(u0[i]));
        }
        if (!st.ok()) return st;
        return Err(non_finite_result(dst[bad]));
      }
      return ok_status();
    }();
    for (std::vector<double>& b : buf)
      if (b.capacity() > 0) pool.give(std::move(b));
    return s;
  };
  if constexpr (requires(ScratchPool<double>& p) { kernel.prepare(tau, grid, p); }) {
    const auto prepared = kernel.prepare(tau, grid, pool);
    return run(prepared);
  } else {
    return run(kernel);
  }
}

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
