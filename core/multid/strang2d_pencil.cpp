#include "multid/strang2d_pencil.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "foundation/memory_budget.hpp"

#include "foundation/sampled_coeff.hpp"
#include "multid/line_sweep.hpp"
#include "multid/strang2d.hpp"

namespace quorvane {

DiffusionChernoff axis_coeff_from_samples(std::vector<double> samples, const Grid1D<double>& grid, double lo,
                                          double hi) {
  double bound = 0.0;
  for (const double s : samples)
    if (s > bound) bound = s;  // a NaN sample is skipped
  auto table = std::make_shared<const std::vector<double>>(std::move(samples));
  SharedCoeff zero = std::make_shared<const ZeroCoeff>();
  return DiffusionChernoff{
      CoeffSource::closures(std::make_shared<const SampledAxisTable>(std::move(table), lo, hi), zero, zero), grid,
      bound};
}

std::shared_ptr<const PencilTableCache::Tables> PencilTableCache::find(double tau) const {
  std::lock_guard<std::mutex> lk(m_);
  if (last_ && std::memcmp(&last_->tau, &tau, sizeof tau) == 0) return last_;
  return nullptr;
}

void PencilTableCache::store(std::shared_ptr<const Tables> t) {
  std::lock_guard<std::mutex> lk(m_);
  last_ = std::move(t);
}

namespace {

double largest_bound(const std::vector<DiffusionChernoff>& kernels) {
  double a = 0.0;
  for (const DiffusionChernoff& k : kernels) a = std::max(a, k.a_norm_bound);
  return a;
}

}  // namespace

Result<std::shared_ptr<const PencilTableCache::Tables>> Strang2DPencil::frozen_tables(double tau) const {
  if (tables)
    if (std::shared_ptr<const PencilTableCache::Tables> hit = tables->find(tau)) return hit;
  auto t = std::make_shared<PencilTableCache::Tables>();
  t->tau = tau;
  const double h = tau / 2.0;
  if (bytes_sum(frozen_lines_bytes_bound(grid_y.n, largest_bound(row_kernels), h, grid_x),
                frozen_lines_bytes_bound(grid_x.n, largest_bound(col_kernels), tau, grid_y)) <= kPencilTableBudget) {
    QV_ASSIGN_OR_RETURN(t->rows, frozen_rows(row_kernels, h, grid_x));
    QV_ASSIGN_OR_RETURN(t->columns, frozen_columns(col_kernels, tau, grid_y));
  }
  if (tables) tables->store(t);
  return std::shared_ptr<const PencilTableCache::Tables>(std::move(t));
}

Status Strang2DPencil::apply_frozen(const PencilTableCache::Tables& t, const GridFn2D<double>& src,
                                    GridFn2D<double>& dst, std::size_t workers, ScratchPool<double>& pool) const {
  const Box box{grid_x.n, grid_y.n, 1};
  const std::size_t n = box.size();
  const double h = t.tau / 2.0;
  resize_zeroed(dst.values, n);
  std::vector<double> mid = pool.take(n);
  const auto row_kernel = [&](std::size_t j) -> const DiffusionChernoff& { return row_kernels[j]; };
  const auto col_kernel = [&](std::size_t i) -> const DiffusionChernoff& { return col_kernels[i]; };
  const auto rows_leg = [&](const double* from, double* to) -> Status {
    if (t.rows) {
      frozen_rows_sweep(*t.rows, x_rows(box), grid_x, from, to, workers);
      return ok_status();
    }
    return sweep_per_line(row_kernel, x_rows(box), grid_x, from, to, h, workers, pool);
  };
  const Status s = [&]() -> Status {
    QV_TRY(rows_leg(src.values.data(), dst.values.data()));
    if (t.columns)
      frozen_columns_sweep(*t.columns, y_lines(box), grid_y, dst.values.data(), mid.data(), workers);
    else
      QV_TRY(sweep_per_line(col_kernel, y_lines(box), grid_y, dst.values.data(), mid.data(), t.tau, workers, pool));
    return rows_leg(mid.data(), dst.values.data());
  }();
  pool.give(std::move(mid));  // kept whole: the next step's take fills nothing
  return s;
}

Status Strang2DPencil::apply_into(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                  ScratchPool<double>& pool) const {
  const std::size_t workers = grid_y.n < 32 ? 1 : strang2d_worker_count(grid_y.n);
  const double h = tau / 2.0;
  if (std::isfinite(tau) && h >= 0.0) {
    QV_ASSIGN_OR_RETURN(const std::shared_ptr<const PencilTableCache::Tables> t, frozen_tables(tau));
    if (t->rows || t->columns) return apply_frozen(*t, src, dst, workers, pool);
  }
  if (grid_y.n < 32) return apply_sequential(tau, src, dst, pool);
  return apply_threaded(tau, src, dst, workers);
}

Status Strang2DPencil::apply_threaded(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                      std::size_t workers) const {
  const double h = tau / 2.0;
  const Box box{grid_x.n, grid_y.n, 1};
  const auto row_kernel = [&](std::size_t j) -> const DiffusionChernoff& { return row_kernels[j]; };
  const auto col_kernel = [&](std::size_t i) -> const DiffusionChernoff& { return col_kernels[i]; };
  std::vector<double> a(box.size()), b(box.size());
  ScratchPool<double> pool;  // the line buffers of a one-worker call
  QV_TRY(sweep_per_line(row_kernel, x_rows(box), grid_x, src.values.data(), a.data(), h, workers, pool));
  QV_TRY(sweep_per_line(col_kernel, y_lines(box), grid_y, a.data(), b.data(), tau, workers, pool));
  QV_TRY(sweep_per_line(row_kernel, x_rows(box), grid_x, b.data(), a.data(), h, workers, pool));
  dst.values = std::move(a);
  return ok_status();
}

Status Strang2DPencil::apply_sequential(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                        ScratchPool<double>& pool) const {
  const std::size_t nx = grid_x.n, ny = grid_y.n, n = nx * ny;
  const double h = tau / 2.0;
  resize_zeroed(dst.values, n);
  std::vector<double> a = pool.take(n);
  std::vector<double> b = pool.take(n);
  const Status s = [&]() -> Status {
    QV_TRY(sweep_pencils(grid_x, row_kernels, src.values, a, h, pool));
    const double* from = a.data();
    double* to = b.data();
    QV_TRY(detail::step_lines(
        [&](std::size_t i) -> const DiffusionChernoff& { return col_kernels[i]; }, grid_y, tau, ny, 0, nx, pool,
        [&](std::size_t i, double* buf) {
          for (std::size_t k = 0; k < ny; ++k) buf[k] = from[i + k * nx];
        },
        [&](std::size_t i, const double* res) {
          for (std::size_t k = 0; k < ny; ++k) to[i + k * nx] = res[k];
        }));
    return sweep_pencils(grid_x, row_kernels, b, dst.values, h, pool);
  }();
  a.clear();
  b.clear();
  pool.give(std::move(a));
  pool.give(std::move(b));
  return s;
}

}  // namespace quorvane
