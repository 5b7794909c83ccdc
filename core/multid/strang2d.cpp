#include "multid/strang2d.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/grid_fn.hpp"
#include "multid/line_sweep.hpp"

namespace quorvane {

Status AxisLift::apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out,
                            ScratchPool<double>& pool) const {
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("AxisLift::apply_into: tau must be finite and >= 0", tau));
  const std::size_t nx = f.grid.nx(), ny = f.grid.ny();
  std::size_t len = 0;
  if (__builtin_mul_overflow(nx, ny, &len) || f.values.size() != len)
    return Err(CoreError::domain_violation("AxisLift::apply_into: f.values.len() != f.grid.len() (I-T3)",
                                           static_cast<double>(f.values.size())));
  out.grid = f.grid;
  resize_zeroed(out.values, len);
  switch (axis) {
    case Axis::X:
      for (std::size_t j = 0; j < ny; ++j) {
        const std::span<const double> src(f.values.data() + j * nx, nx);
        QV_TRY(apply_into_line(kernel, src, std::span<double>(out.values.data() + j * nx, nx), tau, f.grid.x, pool));
      }
      return ok_status();
    case Axis::Y: {
      const double* src = f.values.data();
      double* dst = out.values.data();
      return detail::step_lines(
          kernel, f.grid.y, tau, ny, 0, nx, pool,
          [&](std::size_t i, double* buf) {
            for (std::size_t k = 0; k < ny; ++k) buf[k] = src[i + k * nx];
          },
          [&](std::size_t i, const double* res) {
            for (std::size_t k = 0; k < ny; ++k) dst[i + k * nx] = res[k];
          });
    }
    case Axis::Z:
      break;
  }
  return Err(CoreError::domain_violation(
      "AxisLift (2D): Axis::Z is not valid for GridFn2D; use AxisLift3D for 3D lifts", 0.0));
}

Result<GridFn2D<double>> AxisLift::apply(const GridFn2D<double>& f, double tau) const {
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
  const double h = 0.5 * tau;
  const StrangLeg legs[] = {{&x_lift, h}, {&y_lift, tau}, {&x_lift, h}};
  return run_sequential_legs<GridFn2D<double>>(f, out, legs, pool);
}

Status Strang2D::apply_threaded(const GridFn2D<double>& f, GridFn2D<double>& out, std::size_t workers,
                                double tau) const {
  const double h = 0.5 * tau;
  const Box box{f.grid.nx(), f.grid.ny(), 1};
  std::vector<double> working = f.values;
  std::vector<double> scratch;
  scratch.reserve(working.size());
  QV_TRY(sweep_rows_parallel(x.kernel, working, box, f.grid.x, workers, h));
  QV_TRY(sweep_lines_parallel(y.kernel, working, scratch, box, detail::LineAxis::Y, f.grid.y, workers, tau));
  QV_TRY(sweep_rows_parallel(x.kernel, working, box, f.grid.x, workers, h));
  out.values = std::move(working);
  out.grid = f.grid;
  return ok_status();
}

Status Strang2D::apply_into(double tau, const GridFn2D<double>& f, GridFn2D<double>& out,
                            ScratchPool<double>& pool) const {
  if (!strang2d_runs_threaded(f.grid)) return apply_sequential(f, out, x, y, pool, tau);
  return apply_threaded(f, out, strang2d_worker_count(f.grid.ny()), tau);
}

std::size_t strang2d_worker_count(std::size_t n) { return strang_worker_count(n); }

Status sweep_pencils(const Grid1D<double>& x_axis, std::span<const DiffusionChernoff> row_kernels,
                     std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool) {
  const std::size_t nx = x_axis.n;
  for (std::size_t j = 0; j < row_kernels.size(); ++j)
    QV_TRY(apply_into_line(row_kernels[j], src.subspan(j * nx, nx), dst.subspan(j * nx, nx), tau, x_axis, pool));
  return ok_status();
}

}  // namespace quorvane
