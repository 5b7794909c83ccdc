// The palindromic 3-D Strang step of three axis lifts:
//   X(tau/2), Y(tau/2), Z(tau), Y(tau/2), X(tau/2).
//
// Paths of Strang3D::apply_into: with m = min(nx·ny, nx·nz, ny·nz, nx), grids
// with m >= 32 run every sweep as a fan-out on the worker pool
// (line_sweep.hpp) with W = strang_worker_count(nx·ny); smaller grids run the
// sequential step on the calling thread with the caller's ScratchPool.  Both
// give bit-identical values.
//
// Error contract: neither path checks tau or the length (callers build f
// through GridFn3D::create_generic); a NaN, infinite or negative tau is
// reported by the 1-D driver of the first X half step as DomainViolation
// "tau must be finite and >= 0" with the value tau/2, and coefficient errors
// of the 1-D step pass through unchanged.  After an error of the threaded
// path `out` is untouched; after one of the sequential path it holds f's grid
// and unspecified values.
#pragma once

#include <cstddef>
#include <vector>

#include "multid/strang2d.hpp"

namespace quorvane {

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

  // The threaded step with an explicit worker count (>= 1).
  Status apply_threaded(const GridFn3D<double>& f, GridFn3D<double>& out, std::size_t workers, double tau) const;
};

// min(nx·ny, nx·nz, ny·nz, nx) >= 32: the threaded path.
bool strang3d_runs_threaded(const Grid3D<double>& grid);

// Workers of the threaded 3-D step for n = nx·ny.
std::size_t strang3d_worker_count(std::size_t n);

}  // namespace quorvane
