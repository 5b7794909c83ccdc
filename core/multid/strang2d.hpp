// Axis lifts of the 1-D diffusion step and the palindromic 2-D Strang step.
//
// An AxisLift applies a 1-D DiffusionChernoff independently to every grid
// line along one axis of a 2-D or 3-D grid function.  The kernel carries its
// own copy of that axis's Grid1D (node positions); the lines are sampled
// through the grid function's own axis grid (its boundary policy and
// interpolation kind).  Strang2D composes an X and a Y lift into one step of
// size tau:  X(tau/2), Y(tau), X(tau/2).
//
// Each sweep takes one of the routes of line_sweep.hpp: the kernel's stencil,
// built once per sweep (or once per evolution through prepare()), over whole
// rows; for a kernel frozen at each node (the sampled axis kernels) a stencil
// per node, built as seldom; or the kernel's 1-D step line by line.  When
// every sweep of a step has a stencil the step runs in two passes over the
// grid (stencil_strang2d); otherwise the legs alternate between two work
// arrays from the caller's pool.  The values are those of stepping every line
// by the 1-D kernel, bit for bit (at rounding level for per-node stencils),
// and the same bits whatever the worker count.
//
// Paths of Strang2D::apply_into: grids with ny < 32 run the step on the
// calling thread; larger grids run every sweep as a fan-out on the worker pool
// (line_sweep.hpp) with W = strang_worker_count(ny).  Both give the same bits.
//
// Error contract (all DomainViolation):
//   AxisLift::apply_into (2-D), checked in this order:
//     tau NaN, infinite or < 0     "tau must be finite and >= 0"  value tau
//     values ≠ nx·ny               the length form (CoreError::length_mismatch) "f has 29 values;
//                                  the grid has 5 x 6 = 30 nodes"
//     axis Z                       "AxisLift (2D): Axis::Z is not valid for GridFn2D; use AxisLift3D for 3D lifts"
//                                  value 0 (out already has f's grid and length)
//   The steps check tau/2 first: the sequential step with the AxisLift text,
//   the threaded step with "tau must be finite and >= 0", both with the value
//   tau/2; then the length (the AxisLift text).  Errors of the 1-D step
//   (coefficient errors of a per-line sweep) pass through unchanged, and `out`
//   is then untouched.  The sweeps check no line for finiteness: the step
//   loops check each step's result (a value that overflowed stays non-finite
//   through every later sweep).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "multid/line_sweep.hpp"

namespace quorvane {

enum class Axis : std::uint8_t { X = 0, Y = 1, Z = 2 };

struct AxisLift {
  DiffusionChernoff kernel;
  Axis axis = Axis::X;

  // out = the kernel's step of every line of f along `axis` (see the error
  // contract above).  f and out are distinct; out takes f's grid and length.
  // Buffers come from `pool` and go back emptied on success, so a warm pool
  // makes the call allocation-free.
  Status apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out, ScratchPool<double>& pool) const;
  // The allocating form: a copy of f stepped with a fresh pool.
  Result<GridFn2D<double>> apply(const GridFn2D<double>& f, double tau) const;

  // The 3-D lift: every X row (j fastest, then k), Y line (k, then i) or Z
  // line (j, then i) of f stepped into out (made as long as f).  Checks
  // neither tau nor the length; an axis value other than X or Y is Z.
  Status apply_into(double tau, const GridFn3D<double>& f, GridFn3D<double>& out, ScratchPool<double>& pool) const;
};

// The 3-D lift is the same record with its 3-D operation.
using AxisLift3D = AxisLift;

namespace detail {

// One leg of a Strang step: a lift and its step size.
struct StrangLeg {
  const AxisLift* lift;
  double tau;
};

// The legs of a Strang step f -> out (an odd number of them; tau checked by
// the caller, f holding box.size() values, every lift's axis valid for the
// grid).  The sweep stencils are built first, once per distinct lift and
// step size; then the legs alternate between two buffers of f's size taken
// from `pool` (given back, not emptied), each leg a sweep with `workers`
// workers (line_sweep.hpp).  The last leg writes out's values directly when
// it is a stencil sweep (which cannot fail), else its buffer is copied into
// them; out takes f's grid.  The first leg error is returned with out
// untouched.
// The legs' stencils are `stencils` (built for these legs on f's axes) or,
// when null, built here (strang_leg_stencils).
template <class GridFn>
Status run_strang_legs(const GridFn& f, GridFn& out, std::span<const StrangLeg> legs,
                       const SweepPlan* stencils, std::size_t workers, ScratchPool<double>& pool);

// The same legs from the values at f into the values at out on `grid` (two
// distinct arrays of the grid's size), the last leg writing out directly
// whatever its route: after an error out holds no meaningful values.  The
// values are those of run_strang_legs, bit for bit.
template <class Grid>
Status run_strang_legs_into(const Grid& grid, const double* f, double* out, std::span<const StrangLeg> legs,
                            const SweepPlan* stencils, std::size_t workers, ScratchPool<double>& pool);

// The sweep stencil of every leg on `grid` (sweep_stencil), built once per
// distinct lift and step size, into stencils[0 .. legs.size()).
template <class Grid>
void strang_leg_stencils(std::span<const StrangLeg> legs, const Grid& grid, SweepPlan* stencils);

// Whether stencils built on grid `a` serve grid `b`: on every axis the same
// ends, node count and sampling (what a line's stencil depends on).
inline bool same_stencil_axis(const Grid1D<double>& a, const Grid1D<double>& b) {
  return a.xmin == b.xmin && a.xmax == b.xmax && a.n == b.n && a.interp.tag == b.interp.tag;
}
inline bool same_stencil_axes(const Grid2D<double>& a, const Grid2D<double>& b) {
  return same_stencil_axis(a.x, b.x) && same_stencil_axis(a.y, b.y);
}
inline bool same_stencil_axes(const Grid3D<double>& a, const Grid3D<double>& b) {
  return same_stencil_axis(a.x, b.x) && same_stencil_axis(a.y, b.y) && same_stencil_axis(a.z, b.z);
}

inline Box box_of(const Grid2D<double>& g) { return Box{g.nx(), g.ny(), 1}; }
inline Box box_of(const Grid3D<double>& g) { return Box{g.nx(), g.ny(), g.nz()}; }
// The axis grid of X, Y, or (any other value) Z.
inline const Grid1D<double>& axis_grid(const Grid2D<double>& g, Axis a) { return a == Axis::X ? g.x : g.y; }
inline const Grid1D<double>& axis_grid(const Grid3D<double>& g, Axis a) {
  return a == Axis::X ? g.x : a == Axis::Y ? g.y : g.z;
}
inline AxisLines axis_lines(const Box& box, Axis a) {
  return a == Axis::X ? x_rows(box) : a == Axis::Y ? y_lines(box) : z_lines(box);
}

template <class Grid>
void strang_leg_stencils(std::span<const StrangLeg> legs, const Grid& grid, SweepPlan* stencils) {
  for (std::size_t k = 0; k < legs.size(); ++k) {
    std::size_t same = k;
    for (std::size_t q = 0; q < k; ++q)
      if (legs[q].lift == legs[k].lift && legs[q].tau == legs[k].tau) same = q;
    stencils[k] = same < k ? stencils[same]
                           : sweep_plan(legs[k].lift->kernel, legs[k].tau, axis_grid(grid, legs[k].lift->axis));
  }
}

// Whether the legs run as one stencil Strang step (stencil_strang2d / 3d):
// every leg has a stencil and the legs are the palindrome X, Y, X (2-D) or
// X, Y, Z, Y, X (3-D).
template <class Grid>
bool stencil_palindrome(std::span<const StrangLeg> legs, const SweepPlan* stencils) {
  constexpr std::size_t kPalindromeLegs = std::is_same_v<Grid, Grid2D<double>> ? 3 : 5;
  if (legs.size() != kPalindromeLegs) return false;
  for (std::size_t k = 0; k < legs.size(); ++k) {
    const std::size_t depth = std::min(k, legs.size() - 1 - k);
    if (!stencils[k].fixed || static_cast<std::size_t>(legs[k].lift->axis) != depth) return false;
  }
  return true;
}

// The legs from the values at f, each a sweep with `workers` workers by its
// plan (sweep_axis), the legs before the last alternating between buf[0]
// and buf[1] (of the grid's size), the last into last(), asked once every
// earlier leg has succeeded.  The first error ends the legs.
template <class Grid, class Last>
Status sweep_legs(const Grid& grid, const double* f, std::span<const StrangLeg> legs, const SweepPlan* plans,
                  std::size_t workers, ScratchPool<double>& pool, std::vector<double> (&buf)[2], const Last& last) {
  const Box box = box_of(grid);
  const double* src = f;
  for (std::size_t k = 0; k < legs.size(); ++k) {
    const AxisLift& lift = *legs[k].lift;
    double* dst = k + 1 == legs.size() ? last() : buf[k % 2].data();
    QV_TRY(sweep_axis(lift.kernel, plans[k], axis_lines(box, lift.axis), axis_grid(grid, lift.axis), src, dst,
                      legs[k].tau, workers, pool));
    src = dst;
  }
  return ok_status();
}

template <class Grid>
Status run_strang_legs_into(const Grid& grid, const double* f, double* out, std::span<const StrangLeg> legs,
                            const SweepPlan* stencils, std::size_t workers, ScratchPool<double>& pool) {
  constexpr std::size_t kMaxLegs = 5;
  const std::size_t count = legs.size();
  if (count == 0 || count > kMaxLegs || count % 2 == 0) panic("run_strang_legs: expected 1, 3 or 5 legs");
  const Box box = box_of(grid);
  const std::size_t len = box.size();
  SweepPlan built[kMaxLegs];
  if (stencils == nullptr) {
    strang_leg_stencils(legs, grid, built);
    stencils = built;
  }
  if (stencil_palindrome<Grid>(legs, stencils)) {
    std::vector<double> mid = pool.take(len);
    if constexpr (std::is_same_v<Grid, Grid2D<double>>)
      stencil_strang2d(*stencils[0].fixed, *stencils[1].fixed, grid, f, mid.data(), out, workers);
    else
      stencil_strang3d(*stencils[0].fixed, *stencils[1].fixed, *stencils[2].fixed, grid, f, mid.data(), out,
                       workers);
    pool.give(std::move(mid));
    return ok_status();
  }
  // The legs before the last alternate between two buffers.
  std::vector<double> buf[2] = {pool.take(len), pool.take(len)};
  const Status s = sweep_legs(grid, f, legs, stencils, workers, pool, buf, [&] { return out; });
  pool.give(std::move(buf[0]));
  pool.give(std::move(buf[1]));
  return s;
}

template <class GridFn>
Status run_strang_legs(const GridFn& f, GridFn& out, std::span<const StrangLeg> legs,
                       const SweepPlan* stencils, std::size_t workers, ScratchPool<double>& pool) {
  constexpr std::size_t kMaxLegs = 5;
  const std::size_t count = legs.size();
  if (count == 0 || count > kMaxLegs || count % 2 == 0) panic("run_strang_legs: expected 1, 3 or 5 legs");
  const std::size_t len = f.values.size();
  SweepPlan built[kMaxLegs];
  if (stencils == nullptr) {
    strang_leg_stencils(legs, f.grid, built);
    stencils = built;
  }
  if (stencil_palindrome<decltype(f.grid)>(legs, stencils)) {
    resize_zeroed(out.values, len);
    out.grid = f.grid;
    return run_strang_legs_into(f.grid, f.values.data(), out.values.data(), legs, stencils, workers, pool);
  }
  // The legs alternate between two pool buffers; a last leg that cannot fail
  // (a stencil or per-node taps) writes out's values directly, one that can
  // writes its buffer, copied into them on success (out is untouched after an
  // error).
  std::vector<double> buf[2] = {pool.take(len), pool.take(len)};
  const bool direct = stencils[count - 1].fixed || stencils[count - 1].taps;
  double* last = buf[(count - 1) % 2].data();
  const Status s = sweep_legs(f.grid, f.values.data(), legs, stencils, workers, pool, buf, [&] {
    if (direct) {
      resize_zeroed(out.values, len);
      last = out.values.data();
    }
    return last;
  });
  if (s.ok()) {
    if (!direct) out.values.assign(last, last + len);
    out.grid = f.grid;
  }
  pool.give(std::move(buf[0]));
  pool.give(std::move(buf[1]));
  return s;
}

}  // namespace detail

// A Strang step with the stencils of its sweeps for one step size and grid
// (Strang::prepare).  apply_into is the step's own apply_into, bit for bit;
// for that step size on a grid function with those axes it skips building
// the stencils again.
template <class Strang, class GridFn, std::size_t Legs>
struct PreparedStrang {
  const Strang* strang;
  double tau;
  decltype(GridFn::grid) grid;
  SweepPlan stencils[Legs];  // of the legs, in step order

  Status apply_into(double t, const GridFn& f, GridFn& out, ScratchPool<double>& pool) const {
    if (std::memcmp(&t, &tau, sizeof t) != 0 || !detail::same_stencil_axes(f.grid, grid))
      return strang->apply_into(t, f, out, pool);
    return strang->apply_with(stencils, t, f, out, pool);
  }
  // The same from the values at f into the values at out on grid g (Strang::step_into).
  Status step_into(double t, const decltype(GridFn::grid)& g, const double* f, double* out,
                   ScratchPool<double>& pool) const {
    if (std::memcmp(&t, &tau, sizeof t) != 0 || !detail::same_stencil_axes(g, grid))
      return strang->step_into(t, g, f, out, pool);
    return strang->step_with(stencils, t, g, f, out, pool);
  }
  std::size_t order() const { return 2; }
};

struct Strang2D;
using PreparedStrang2D = PreparedStrang<Strang2D, GridFn2D<double>, 3>;

struct Strang2D {
  AxisLift x{{}, Axis::X};
  AxisLift y{{}, Axis::Y};

  // Unit diffusion (a = 1) along both axes of `grid`.
  static Strang2D unit(const Grid2D<double>& grid);

  // One step f -> out (distinct objects), dispatched by
  // strang2d_runs_threaded; `pool` serves the sequential path only.
  Status apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out, ScratchPool<double>& pool) const;

  // The step on the calling thread: three legs through two pool buffers of
  // f's length, out's values written by the last.
  static Status apply_sequential(const GridFn2D<double>& f, GridFn2D<double>& out, const AxisLift& x_lift,
                                 const AxisLift& y_lift, ScratchPool<double>& pool, double tau);

  // The threaded step with an explicit worker count (>= 1) and a pool of its
  // own; f must hold nx·ny values and nx >= 1.
  Status apply_threaded(const GridFn2D<double>& f, GridFn2D<double>& out, std::size_t workers, double tau) const;
  // The same with the caller's pool for the step's two work arrays.
  Status apply_threaded(const GridFn2D<double>& f, GridFn2D<double>& out, std::size_t workers, double tau,
                        ScratchPool<double>& pool) const;

  // The step for many steps of size tau on `grid`, its sweep plans built
  // once (`pool`, which the steps' prepare takes, is not needed: the probe
  // buffers come from the line pool).  The result refers to this step.
  PreparedStrang2D prepare(double tau, const Grid2D<double>& grid, ScratchPool<double>& pool) const;
  // apply_into with the legs' stencils (X, Y, X) built for tau on f's axes,
  // or built here when null.
  Status apply_with(const SweepPlan* stencils, double tau, const GridFn2D<double>& f, GridFn2D<double>& out,
                    ScratchPool<double>& pool) const;

  // The step of apply_into from the values at f into the values at out, two
  // distinct arrays of nx·ny values on `grid` (not checked), the same bits;
  // after an error out holds no meaningful values.  step_with takes the legs'
  // stencils as apply_with does.
  Status step_into(double tau, const Grid2D<double>& grid, const double* f, double* out,
                   ScratchPool<double>& pool) const;
  Status step_with(const SweepPlan* stencils, double tau, const Grid2D<double>& grid, const double* f, double* out,
                   ScratchPool<double>& pool) const;
};

// ny >= 32: the threaded path.
inline bool strang2d_runs_threaded(const Grid2D<double>& grid) { return grid.ny() >= 32; }

// Workers of the threaded 2-D step for n = ny rows.
std::size_t strang2d_worker_count(std::size_t n);

// Steps each row j of src (ny rows of x_axis.n values, x fastest) into the
// same row of dst with a kernel of its own, row_kernels[j], in order; the
// first error is returned and the rows from it on are left as they were.
// src and dst are distinct and hold at least nx·ny values, and there are ny
// row kernels (a caller's invariant, not checked).
Status sweep_pencils(const Grid1D<double>& x_axis, std::span<const DiffusionChernoff> row_kernels,
                     std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool);

}  // namespace quorvane
