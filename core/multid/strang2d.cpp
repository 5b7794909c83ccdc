/*
 * Implements a two-dimensional split heat step. AxisLift runs a one-dimensional diffusion kernel
 * along either the X or the Y lines of a 2D grid function. Strang2D chains three such sweeps: X
 * for tau/2, Y for tau, then X for tau/2. Every Strang step goes through strang2d_step (owning
 * GridFn2D) or strang2d_step_into (raw arrays), which validate their input and hand the legs to
 * the shared leg runner. prepare builds the three legs' stencils once, so apply_with and step_with
 * can reuse them for the same tau and grid.
 */
#include "multid/strang2d.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "foundation/grid_fn.hpp"
#include "foundation/panic.hpp"
#include "multid/line_sweep.hpp"

namespace quorvane {

namespace {

constexpr const char* kLiftTauText = "tau must be finite and >= 0";
constexpr const char* kLiftAxisZText = "AxisLift (2D): Axis::Z is not valid for GridFn2D; use AxisLift3D for 3D lifts";

// Written as !(tau >= 0) so that a NaN tau is rejected along with negatives and infinities.
bool bad_tau(double tau) { return !(tau >= 0.0) || !std::isfinite(tau); }

// nx·ny values, the count checked against the grid without overflow.
Status check_length(const GridFn2D<double>& f) {
  std::size_t len = 0;
  // Example: a 3 x 4 grid needs exactly 12 values. A product that overflows size_t is reported as
  // a length mismatch instead of wrapping around.
  if (__builtin_mul_overflow(f.grid.nx(), f.grid.ny(), &len) || f.values.size() != len)
    return Err(CoreError::length_mismatch("f", f.values.size(), f.grid.nx(), f.grid.ny()));
  return ok_status();
}

constexpr const char* kThreadedTauText = "tau must be finite and >= 0";

// The legs X(tau/2), Y(tau), X(tau/2).
std::array<detail::StrangLeg, 3> strang2d_legs(const AxisLift& x_lift, const AxisLift& y_lift, double tau) {
  const double h = 0.5 * tau;
  return {{{&x_lift, h}, {&y_lift, tau}, {&x_lift, h}}};
}

// The Strang step of strang2d_legs with `workers` workers; a bad tau/2 is
// reported with `tau_text`.  The legs' stencils are `given` (three, built for
// this tau and f's axes) or built here.
Status strang2d_step(const GridFn2D<double>& f, GridFn2D<double>& out, const AxisLift& x_lift,
                     const AxisLift& y_lift, ScratchPool<double>& pool, double tau, std::size_t workers,
                     const char* tau_text, const SweepPlan* given = nullptr) {
  const double h = 0.5 * tau;
  // Only tau/2 is checked: a NaN or infinite tau gives a bad half. The error reports the half, not
  // tau.
  if (bad_tau(h)) return Err(CoreError::domain_violation(tau_text, h));
  QV_TRY(check_length(f));
  if (x_lift.axis == Axis::Z || y_lift.axis == Axis::Z) {
    // On a Z lift, out still receives f's grid and zeroed values before the error, so the caller
    // sees a correctly sized result.
    out.grid = f.grid;
    resize_zeroed(out.values, f.values.size());
    return Err(CoreError::domain_violation(kLiftAxisZText, 0.0));
  }
  const auto legs = strang2d_legs(x_lift, y_lift, tau);
  return detail::run_strang_legs(f, out, std::span<const detail::StrangLeg>(legs), given, workers, pool);
}

// The same from the values at f into the values at out on `grid`.
Status strang2d_step_into(const Grid2D<double>& grid, const double* f, double* out, const AxisLift& x_lift,
                          const AxisLift& y_lift, ScratchPool<double>& pool, double tau, std::size_t workers,
                          const char* tau_text, const SweepPlan* given) {
  // Unlike strang2d_step, this checks no length: f and out are raw arrays that must hold nx*ny
  // values. out is left untouched on the Z error.
  const double h = 0.5 * tau;
  if (bad_tau(h)) return Err(CoreError::domain_violation(tau_text, h));
  if (x_lift.axis == Axis::Z || y_lift.axis == Axis::Z) return Err(CoreError::domain_violation(kLiftAxisZText, 0.0));
  const auto legs = strang2d_legs(x_lift, y_lift, tau);
  return detail::run_strang_legs_into(grid, f, out, std::span<const detail::StrangLeg>(legs), given, workers, pool);
}

}  // namespace

Status AxisLift::apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out,
                            ScratchPool<double>& pool) const {
  // tau is checked first, then the length. out is shaped and zeroed before the Z check, so a
  // failed Z lift leaves zeros of the right size.
  if (bad_tau(tau)) return Err(CoreError::domain_violation(kLiftTauText, tau));
  QV_TRY(check_length(f));
  out.grid = f.grid;
  resize_zeroed(out.values, f.values.size());
  if (axis == Axis::Z) return Err(CoreError::domain_violation(kLiftAxisZText, 0.0));
  // The stencil is rebuilt on every call for this tau and axis, and a single worker sweeps all the
  // lines.
  const SweepPlan stencil = sweep_plan(kernel, tau, detail::axis_grid(f.grid, axis));
  return sweep_axis(kernel, stencil, detail::axis_lines(detail::box_of(f.grid), axis), detail::axis_grid(f.grid, axis),
                    f.values.data(), out.values.data(), tau, 1, pool);
}

Result<GridFn2D<double>> AxisLift::apply(const GridFn2D<double>& f, double tau) const {
  // out starts as a copy of f only to get its grid and storage; apply_into resizes, zeroes and
  // overwrites it. Each call uses a fresh pool.
  GridFn2D<double> out = f;
  ScratchPool<double> pool;
  QV_TRY(apply_into(tau, f, out, pool));
  return out;
}

Strang2D Strang2D::unit(const Grid2D<double>& grid) {
  return Strang2D{AxisLift{DiffusionChernoff::unit(grid.x), Axis::X}, AxisLift{DiffusionChernoff::unit(grid.y), Axis::Y}};
}

Status Strang2D::apply_sequential(const GridFn2D<double>& f, GridFn2D<double>& out, const AxisLift& x_lift,
                                  const AxisLift& y_lift, ScratchPool<double>& pool, double tau) {
  return strang2d_step(f, out, x_lift, y_lift, pool, tau, 1, kLiftTauText);
}

Status Strang2D::apply_threaded(const GridFn2D<double>& f, GridFn2D<double>& out, std::size_t workers,
                                double tau) const {
  ScratchPool<double> pool;
  return apply_threaded(f, out, workers, tau, pool);
}

Status Strang2D::apply_threaded(const GridFn2D<double>& f, GridFn2D<double>& out, std::size_t workers, double tau,
                                ScratchPool<double>& pool) const {
  // workers is clamped to at least 1, so passing 0 still runs the step on one worker.
  return strang2d_step(f, out, x, y, pool, tau, std::max<std::size_t>(workers, 1), kThreadedTauText);
}

Status Strang2D::apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out,
                            ScratchPool<double>& pool) const {
  return apply_with(nullptr, tau, f, out, pool);
}

PreparedStrang2D Strang2D::prepare(double tau, const Grid2D<double>& grid, ScratchPool<double>&) const {
  // The pool argument is unused. The stencils depend only on tau and the grid, so p must later be
  // applied with that same tau and on grids with the same axes.
  PreparedStrang2D p{this, tau, grid, {}};
  const auto legs = strang2d_legs(x, y, tau);
  detail::strang_leg_stencils(std::span<const detail::StrangLeg>(legs), grid, p.stencils);
  return p;
}

Status Strang2D::apply_with(const SweepPlan* stencils, double tau, const GridFn2D<double>& f,
                            GridFn2D<double>& out, ScratchPool<double>& pool) const {
  // Grids that strang2d_runs_threaded declines run on one worker with the lift's tau message.
  // Otherwise the worker count is derived from the row count ny.
  if (!strang2d_runs_threaded(f.grid)) return strang2d_step(f, out, x, y, pool, tau, 1, kLiftTauText, stencils);
  return strang2d_step(f, out, x, y, pool, tau, strang2d_worker_count(f.grid.ny()), kThreadedTauText, stencils);
}

Status Strang2D::step_into(double tau, const Grid2D<double>& grid, const double* f, double* out,
                           ScratchPool<double>& pool) const {
  return step_with(nullptr, tau, grid, f, out, pool);
}

Status Strang2D::step_with(const SweepPlan* stencils, double tau, const Grid2D<double>& grid, const double* f,
                           double* out, ScratchPool<double>& pool) const {
  // Same choice as apply_with, applied to raw arrays.
  if (!strang2d_runs_threaded(grid)) return strang2d_step_into(grid, f, out, x, y, pool, tau, 1, kLiftTauText, stencils);
  return strang2d_step_into(grid, f, out, x, y, pool, tau, strang2d_worker_count(grid.ny()), kThreadedTauText,
                            stencils);
}

std::size_t strang2d_worker_count(std::size_t n) { return strang_worker_count(n); }

Status sweep_pencils(const Grid1D<double>& x_axis, std::span<const DiffusionChernoff> row_kernels,
                     std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool) {
  const std::size_t nx = x_axis.n;
  // Row j occupies [j*nx, j*nx + nx) of src and dst and uses its own kernel. The first failing row
  // stops the sweep and leaves later rows of dst unwritten. src and dst must hold at least
  // row_kernels.size()*nx values.
  for (std::size_t j = 0; j < row_kernels.size(); ++j)
    QV_TRY(apply_into_line(row_kernels[j], src.subspan(j * nx, nx), dst.subspan(j * nx, nx), tau, x_axis, pool));
  return ok_status();
}

}  // namespace quorvane
