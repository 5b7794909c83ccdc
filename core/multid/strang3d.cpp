#include "multid/strang3d.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "multid/line_sweep.hpp"

namespace quorvane {

Status AxisLift::apply_into(double tau, const GridFn3D<double>& f, GridFn3D<double>& out,
                            ScratchPool<double>& pool) const {
  const std::size_t nx = f.grid.nx(), ny = f.grid.ny(), nz = f.grid.nz();
  const std::size_t nxy = nx * ny;
  resize_zeroed(out.values, f.values.size());
  const double* src = f.values.data();
  double* dst = out.values.data();
  switch (axis) {
    case Axis::X:
      for (std::size_t r = 0; r < ny * nz; ++r)
        QV_TRY(apply_into_line(kernel, std::span<const double>(src + r * nx, nx), std::span<double>(dst + r * nx, nx),
                               tau, f.grid.x, pool));
      return ok_status();
    case Axis::Y:
      // Line L = k·nx + i: k outer, i inner.
      return detail::step_lines(
          kernel, f.grid.y, tau, ny, 0, nx * nz, pool,
          [&](std::size_t L, double* buf) {
            const double* p = src + (L % nx) + (L / nx) * nxy;
            for (std::size_t j = 0; j < ny; ++j) buf[j] = p[j * nx];
          },
          [&](std::size_t L, const double* res) {
            double* p = dst + (L % nx) + (L / nx) * nxy;
            for (std::size_t j = 0; j < ny; ++j) p[j * nx] = res[j];
          });
    default:
      // Line L = j·nx + i starts at L.
      return detail::step_lines(
          kernel, f.grid.z, tau, nz, 0, nxy, pool,
          [&](std::size_t L, double* buf) {
            for (std::size_t k = 0; k < nz; ++k) buf[k] = src[L + k * nxy];
          },
          [&](std::size_t L, const double* res) {
            for (std::size_t k = 0; k < nz; ++k) dst[L + k * nxy] = res[k];
          });
  }
}

Strang3D Strang3D::unit(const Grid3D<double>& grid) {
  return Strang3D{AxisLift3D{DiffusionChernoff::unit(grid.x), Axis::X},
                  AxisLift3D{DiffusionChernoff::unit(grid.y), Axis::Y},
                  AxisLift3D{DiffusionChernoff::unit(grid.z), Axis::Z}};
}

Status Strang3D::apply_sequential(const GridFn3D<double>& f, GridFn3D<double>& out, const Strang3D& lifts,
                                  ScratchPool<double>& pool, double tau) {
  const double h = 0.5 * tau;
  const StrangLeg legs[] = {{&lifts.x, h}, {&lifts.y, h}, {&lifts.z, tau}, {&lifts.y, h}, {&lifts.x, h}};
  return run_sequential_legs<GridFn3D<double>>(f, out, legs, pool);
}

Status Strang3D::apply_threaded(const GridFn3D<double>& f, GridFn3D<double>& out, std::size_t workers,
                                double tau) const {
  const double h = 0.5 * tau;
  const Box box{f.grid.nx(), f.grid.ny(), f.grid.nz()};
  std::vector<double> working = f.values;
  std::vector<double> y_scratch, z_scratch;
  y_scratch.reserve(working.size());
  z_scratch.reserve(working.size());
  QV_TRY(sweep_rows_parallel(x.kernel, working, box, f.grid.x, workers, h));
  QV_TRY(sweep_lines_parallel(y.kernel, working, y_scratch, box, detail::LineAxis::Y, f.grid.y, workers, h));
  QV_TRY(sweep_lines_parallel(z.kernel, working, z_scratch, box, detail::LineAxis::Z, f.grid.z, workers, tau));
  QV_TRY(sweep_lines_parallel(y.kernel, working, y_scratch, box, detail::LineAxis::Y, f.grid.y, workers, h));
  QV_TRY(sweep_rows_parallel(x.kernel, working, box, f.grid.x, workers, h));
  out.values = std::move(working);
  out.grid = f.grid;
  return ok_status();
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
  const std::size_t m = std::min({saturating_product(nx, ny), saturating_product(nx, nz), saturating_product(ny, nz), nx});
  return m >= 32;
}

std::size_t strang3d_worker_count(std::size_t n) { return strang_worker_count(n); }

Status Strang3D::apply_into(double tau, const GridFn3D<double>& f, GridFn3D<double>& out,
                            ScratchPool<double>& pool) const {
  if (!strang3d_runs_threaded(f.grid)) return apply_sequential(f, out, *this, pool, tau);
  return apply_threaded(f, out, strang3d_worker_count(f.grid.nx() * f.grid.ny()), tau);
}

}  // namespace quorvane
