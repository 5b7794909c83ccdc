/*
 * Runs the three-dimensional palindromic Strang step as five one-axis sweeps: X and Y for half the
 * step, Z for the whole step, then Y and X again. Each entry point checks tau as tau/2 and, for
 * the GridFn3D forms, that the values fill the grid. It then builds the leg list with
 * strang3d_legs and hands it to the shared leg runner with a worker count. That count comes from
 * strang3d_workers on the dispatching paths, is one on apply_sequential and is the caller's on
 * apply_threaded. prepare builds the five stencils once so that apply_with and step_with can reuse
 * them for steps of the same tau.
 */
#include "multid/strang3d.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <utility>

#include "foundation/panic.hpp"
#include "multid/line_sweep.hpp"

namespace quorvane {

namespace {

// nx·ny·nz values: the callers' invariant (GridFn3D::create_generic).
void require_full_box(const GridFn3D<double>& f) {
  // Both products are overflow-checked, so a grid whose node count does not fit in size_t panics
  // instead of being compared with a wrapped length.
  std::size_t len = 0;
  if (__builtin_mul_overflow(f.grid.nx(), f.grid.ny(), &len) || __builtin_mul_overflow(len, f.grid.nz(), &len) ||
      f.values.size() != len)
    panic("Strang3D: the values do not fill the grid");
}

}  // namespace

// One axis on its own: out is sized to f and zeroed, the sweep plan is built for this tau on that
// axis, and the box's lines along the axis are swept from f into out.
Status AxisLift::apply_into(double tau, const GridFn3D<double>& f, GridFn3D<double>& out,
                            ScratchPool<double>& pool) const {
  QV_TRY(check_step_tau(tau));
  require_full_box(f);
  resize_zeroed(out.values, f.values.size());
  const SweepPlan stencil = sweep_plan(kernel, tau, detail::axis_grid(f.grid, axis));
  return sweep_axis(kernel, stencil, detail::axis_lines(detail::box_of(f.grid), axis), detail::axis_grid(f.grid, axis),
                    f.values.data(), out.values.data(), tau, 1, pool);
}

Strang3D Strang3D::unit(const Grid3D<double>& grid) {
  return Strang3D{AxisLift3D{DiffusionChernoff::unit(grid.x), Axis::X},
                  AxisLift3D{DiffusionChernoff::unit(grid.y), Axis::Y},
                  AxisLift3D{DiffusionChernoff::unit(grid.z), Axis::Z}};
}

namespace {

// The legs X(tau/2), Y(tau/2), Z(tau), Y(tau/2), X(tau/2).
std::array<detail::StrangLeg, 5> strang3d_legs(const Strang3D& lifts, double tau) {
  // The four outer legs share the half step; for example, tau = 0.1 gives legs of 0.05, 0.05, 0.1,
  // 0.05, 0.05.
  const double h = 0.5 * tau;
  return {{{&lifts.x, h}, {&lifts.y, h}, {&lifts.z, tau}, {&lifts.y, h}, {&lifts.x, h}}};
}

// The step of strang3d_legs with `workers` workers; the legs' stencils are
// `given` (five, built for this tau and f's axes) or built here.
Status strang3d_step(const GridFn3D<double>& f, GridFn3D<double>& out, const Strang3D& lifts,
                     ScratchPool<double>& pool, double tau, std::size_t workers,
                     const SweepPlan* given = nullptr) {
  // The check uses tau/2, so a refusal reports the half step's value, and it comes before the size
  // check, so a bad tau returns an error even for values that would panic.
  QV_TRY(check_step_tau(0.5 * tau));
  require_full_box(f);
  const auto legs = strang3d_legs(lifts, tau);
  return detail::run_strang_legs(f, out, std::span<const detail::StrangLeg>(legs), given, workers, pool);
}

}  // namespace

Status Strang3D::apply_sequential(const GridFn3D<double>& f, GridFn3D<double>& out, const Strang3D& lifts,
                                  ScratchPool<double>& pool, double tau) {
  // The sequential path is the same step with exactly one worker.
  return strang3d_step(f, out, lifts, pool, tau, 1);
}

Status Strang3D::apply_threaded(const GridFn3D<double>& f, GridFn3D<double>& out, std::size_t workers,
                                double tau) const {
  ScratchPool<double> pool;
  return apply_threaded(f, out, workers, tau, pool);
}

Status Strang3D::apply_threaded(const GridFn3D<double>& f, GridFn3D<double>& out, std::size_t workers, double tau,
                                ScratchPool<double>& pool) const {
  // A request for zero workers is raised to one.
  return strang3d_step(f, out, *this, pool, tau, std::max<std::size_t>(workers, 1));
}

namespace {

// a·b, saturated at the largest size (a grid that large never runs).
std::size_t saturating_product(std::size_t a, std::size_t b) {
  std::size_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::size_t>::max() : p;
}

}  // namespace

bool strang3d_runs_threaded(const Grid3D<double>& grid) {
  const std::size_t nx = grid.nx(), ny = grid.ny(), nz = grid.nz();
  // Each face area and nx must reach 32. For example, 64x64x16 gives m = min(4096, 1024, 1024, 64)
  // = 64 and runs threaded, while 16x64x64 gives m = 16 and runs on the calling thread.
  const std::size_t m = std::min({saturating_product(nx, ny), saturating_product(nx, nz), saturating_product(ny, nz), nx});
  return m >= 32;
}

std::size_t strang3d_worker_count(std::size_t n) { return strang_worker_count(n); }

namespace {

// Workers of a step on `grid`: strang3d_worker_count(nx·ny) on the threaded
// path, else one.
std::size_t strang3d_workers(const Grid3D<double>& grid) {
  // The worker count depends on nx·ny only, whatever nz is.
  return strang3d_runs_threaded(grid) ? strang3d_worker_count(grid.nx() * grid.ny()) : 1;
}

}  // namespace

PreparedStrang3D Strang3D::prepare(double tau, const Grid3D<double>& grid, ScratchPool<double>&) const {
  // The pool is not read. The result keeps a pointer to this Strang3D, which must outlive it, and
  // gets the five stencils in leg order.
  PreparedStrang3D p{this, tau, grid, {}};
  const auto legs = strang3d_legs(*this, tau);
  detail::strang_leg_stencils(std::span<const detail::StrangLeg>(legs), grid, p.stencils);
  return p;
}

Status Strang3D::apply_with(const SweepPlan* stencils, double tau, const GridFn3D<double>& f,
                            GridFn3D<double>& out, ScratchPool<double>& pool) const {
  // A null stencils pointer makes the leg runner build the plans itself.
  return strang3d_step(f, out, *this, pool, tau, strang3d_workers(f.grid), stencils);
}

Status Strang3D::apply_into(double tau, const GridFn3D<double>& f, GridFn3D<double>& out,
                            ScratchPool<double>& pool) const {
  return apply_with(nullptr, tau, f, out, pool);
}

Status Strang3D::step_into(double tau, const Grid3D<double>& grid, const double* f, double* out,
                           ScratchPool<double>& pool) const {
  return step_with(nullptr, tau, grid, f, out, pool);
}

Status Strang3D::step_with(const SweepPlan* stencils, double tau, const Grid3D<double>& grid, const double* f,
                           double* out, ScratchPool<double>& pool) const {
  // The raw arrays get no size check against the grid; the caller guarantees nx·ny·nz values in
  // each.
  QV_TRY(check_step_tau(0.5 * tau));
  const auto legs = strang3d_legs(*this, tau);
  return detail::run_strang_legs_into(grid, f, out, std::span<const detail::StrangLeg>(legs), stencils,
                                      strang3d_workers(grid), pool);
}

}  // namespace quorvane
