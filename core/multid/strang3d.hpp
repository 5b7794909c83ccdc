// The palindromic 3-D Strang step of three axis lifts:
//   X(tau/2), Y(tau/2), Z(tau), Y(tau/2), X(tau/2).
//
// The sweeps take the routes of Strang2D (strang2d.hpp); when all five have
// stencils the step runs in two passes over the grid (stencil_strang3d).
// Paths of Strang3D::apply_into: with m = min(nx·ny, nx·nz, ny·nz, nx), grids
// with m >= 32 run every sweep as a fan-out on the worker pool
// (line_sweep.hpp) with W = strang_worker_count(nx·ny); smaller grids run on
// the calling thread.  Both give bit-identical values.
//
// Error contract: a NaN, infinite or negative tau is refused first as
// DomainViolation "tau must be finite and >= 0" with the value tau/2 (the
// 1-D step's text), and coefficient errors of a per-line sweep pass through
// unchanged; `out` is then untouched.  The values must fill the grid
// (callers build f through GridFn3D::create_generic); anything else panics.
#pragma once

#include <cstddef>
#include <vector>

#include "multid/strang2d.hpp"

namespace quorvane {

struct Strang3D;
using PreparedStrang3D = PreparedStrang<Strang3D, GridFn3D<double>, 5>;

struct Strang3D {
  AxisLift3D x{{}, Axis::X};
  AxisLift3D y{{}, Axis::Y};
  AxisLift3D z{{}, Axis::Z};

  // Unit diffusion (a = 1) along the three axes of `grid`.
  static Strang3D unit(const Grid3D<double>& grid);

  // One step f -> out (distinct objects), dispatched by
  // strang3d_runs_threaded; `pool` serves the sequential path only.
  Status apply_into(double tau, const GridFn3D<double>& f, GridFn3D<double>& out, ScratchPool<double>& pool) const;

  // The five legs on the calling thread through pool buffers.
  static Status apply_sequential(const GridFn3D<double>& f, GridFn3D<double>& out, const Strang3D& lifts,
                                 ScratchPool<double>& pool, double tau);

  // The threaded step with an explicit worker count (>= 1) and a pool of its
  // own.
  Status apply_threaded(const GridFn3D<double>& f, GridFn3D<double>& out, std::size_t workers, double tau) const;
  // The same with the caller's pool for the step's two work arrays.
  Status apply_threaded(const GridFn3D<double>& f, GridFn3D<double>& out, std::size_t workers, double tau,
                        ScratchPool<double>& pool) const;

  // The step for many steps of size tau on `grid`, its sweep plans built
  // once (`pool`, which the steps' prepare takes, is not needed: the probe
  // buffers come from the line pool).  The result refers to this step.
  PreparedStrang3D prepare(double tau, const Grid3D<double>& grid, ScratchPool<double>& pool) const;
  // apply_into with the legs' stencils (X, Y, Z, Y, X) built for tau on f's
  // axes, or built here when null.
  Status apply_with(const SweepPlan* stencils, double tau, const GridFn3D<double>& f,
                    GridFn3D<double>& out, ScratchPool<double>& pool) const;

  // The step of apply_into from the values at f into the values at out, two
  // distinct arrays of nx·ny·nz values on `grid` (not checked), the same
  // bits; after an error out holds no meaningful values.  step_with takes the
  // legs' stencils as apply_with does.
  Status step_into(double tau, const Grid3D<double>& grid, const double* f, double* out,
                   ScratchPool<double>& pool) const;
  Status step_with(const SweepPlan* stencils, double tau, const Grid3D<double>& grid, const double* f, double* out,
                   ScratchPool<double>& pool) const;
};

// min(nx·ny, nx·nz, ny·nz, nx) >= 32: the threaded path.
bool strang3d_runs_threaded(const Grid3D<double>& grid);

// Workers of the threaded 3-D step for n = nx·ny.
std::size_t strang3d_worker_count(std::size_t n);

}  // namespace quorvane
