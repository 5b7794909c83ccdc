// Axis lifts of the 1-D diffusion step and the palindromic 2-D Strang step.
//
// An AxisLift applies a 1-D DiffusionChernoff independently to every grid
// line along one axis of a 2-D or 3-D grid function.  The kernel carries its
// own copy of that axis's Grid1D (node positions); the lines are sampled
// through the grid function's own axis grid (its boundary policy and
// interpolation kind).  Strang2D composes an X and a Y lift into one step of
// size tau:  X(tau/2), Y(tau), X(tau/2).
//
// Paths of Strang2D::apply_into: grids with ny < 32 run the sequential step on
// the calling thread with the caller's ScratchPool; larger grids run every
// sweep as a fan-out on the worker pool (line_sweep.hpp) with
// W = strang_worker_count(ny).  Both paths step every line with the same rule
// on the same axis grid and give bit-identical values.
//
// Error contract (all DomainViolation):
//   AxisLift::apply_into (2-D), checked in this order:
//     tau NaN, infinite or < 0     "AxisLift::apply_into: tau must be finite and >= 0"  value tau
//     values ≠ nx·ny               "AxisLift::apply_into: f.values.len() != f.grid.len() (I-T3)"  value: the count
//     axis Z                       "AxisLift (2D): Axis::Z is not valid for GridFn2D; use AxisLift3D for 3D lifts"
//                                  value 0 (out already has f's grid and length)
//   The sequential step reports a bad tau through its first leg, so with the
//   value tau/2; the threaded step reports it from the 1-D driver as
//   "tau must be finite and >= 0", also with tau/2.  Errors of the 1-D step
//   (coefficient errors) pass through unchanged.  After an error of the
//   threaded step `out` is untouched; after one of the sequential step its
//   values are unspecified.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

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

// One leg of a sequential Strang step: input -> output (value arrays on
// `grid`, GridFn the 2-D or 3-D grid function) through a pool copy of the
// input, which goes back emptied on success.  The output array is moved into
// the destination view and back, not copied.
template <class GridFn, class Grid>
Status lift_leg(const AxisLift& lift, const std::vector<double>& input, std::vector<double>& output,
                const Grid& grid, double tau, ScratchPool<double>& pool) {
  std::vector<double> c = pool.take(input.size());
  std::copy(input.begin(), input.end(), c.begin());
  GridFn source{grid, std::move(c)};
  GridFn destination{grid, std::move(output)};
  const Status s = lift.apply_into(tau, std::as_const(source), destination, pool);
  output = std::move(destination.values);
  if (!s.ok()) return s;
  source.values.clear();
  pool.give(std::move(source.values));
  return ok_status();
}

// The legs of a sequential Strang step: f's values are copied into pool
// buffer A, the legs alternate A -> B, B -> A, ... (an odd number of them, so
// the result ends in B), and B is copied into out's values (made f's length,
// with f's grid).  Both buffers go back emptied on success; the first leg
// error is returned at once.
struct StrangLeg {
  const AxisLift* lift;
  double tau;
};
template <class GridFn>
Status run_sequential_legs(const GridFn& f, GridFn& out, std::span<const StrangLeg> legs, ScratchPool<double>& pool) {
  const std::size_t len = f.values.size();
  resize_zeroed(out.values, len);
  out.grid = f.grid;
  std::vector<double> a = pool.take(len);
  std::copy(f.values.begin(), f.values.end(), a.begin());
  std::vector<double> b = pool.take(len);
  for (std::size_t k = 0; k < legs.size(); ++k) {
    if (k % 2 == 0)
      QV_TRY(lift_leg<GridFn>(*legs[k].lift, a, b, f.grid, legs[k].tau, pool));
    else
      QV_TRY(lift_leg<GridFn>(*legs[k].lift, b, a, f.grid, legs[k].tau, pool));
  }
  std::copy(b.begin(), b.end(), out.values.begin());
  a.clear();
  b.clear();
  pool.give(std::move(a));
  pool.give(std::move(b));
  return ok_status();
}

struct Strang2D {
  AxisLift x{{}, Axis::X};
  AxisLift y{{}, Axis::Y};

  // Unit diffusion (a = 1) along both axes of `grid`.
  static Strang2D unit(const Grid2D<double>& grid);

  // One step f -> out (distinct objects), dispatched by
  // strang2d_runs_threaded; `pool` serves the sequential path only.
  Status apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out, ScratchPool<double>& pool) const;

  // The step on the calling thread: three legs through two pool buffers of
  // f's length (plus one per leg), out's values written at the end.
  static Status apply_sequential(const GridFn2D<double>& f, GridFn2D<double>& out, const AxisLift& x_lift,
                                 const AxisLift& y_lift, ScratchPool<double>& pool, double tau);

  // The threaded step with an explicit worker count (>= 1); f must hold
  // nx·ny values and nx >= 1.
  Status apply_threaded(const GridFn2D<double>& f, GridFn2D<double>& out, std::size_t workers, double tau) const;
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
