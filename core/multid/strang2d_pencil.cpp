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

namespace {

double largest_bound(const std::vector<DiffusionChernoff>& kernels) {
  double a = 0.0;
  for (const DiffusionChernoff& k : kernels) a = std::max(a, k.a_norm_bound);
  return a;
}

// Workers of a step: strang2d_worker_count(ny) from 32 rows on, else one.
std::size_t pencil_workers(const Strang2DPencil& p) {
  return p.grid_y.n < 32 ? 1 : strang2d_worker_count(p.grid_y.n);
}

}  // namespace

Result<std::shared_ptr<const PencilTableCache::Tables>> Strang2DPencil::frozen_tables(double tau) const {
  if (tables)
    if (std::shared_ptr<const PencilTableCache::Tables> hit = tables->find(tau)) return hit;
  auto t = std::make_shared<PencilTableCache::Tables>();
  t->tau = tau;
  const double h = tau / 2.0;
  const std::size_t nx = grid_x.n, ny = grid_y.n;
  const double ax = largest_bound(row_kernels), ay = largest_bound(col_kernels);
  const bool keep = bytes_sum(frozen_lines_bytes_bound(ny, ax, h, grid_x),
                              frozen_lines_bytes_bound(nx, ay, tau, grid_y)) <= table_budget;
  // Tables beyond the budget are held by one call only, and never more than
  // call_table_limit (the machine's memory) while they are built.  Without
  // tables the lines are stepped one by one, which needs two grid arrays.
  const auto none = [&] { return std::shared_ptr<const PencilTableCache::Tables>(std::move(t)); };
  if (!keep) {
    const std::uint64_t limit = call_table_limit != 0 ? call_table_limit : physical_memory_bytes();
    if (bytes_sum(frozen_lines_build_bytes(ny, ax, h, grid_x), frozen_lines_build_bytes(nx, ay, tau, grid_y)) > limit)
      return none();
  }
  try {
    QV_ASSIGN_OR_RETURN(t->rows, frozen_rows(row_kernels, h, grid_x));
    QV_ASSIGN_OR_RETURN(t->columns, frozen_columns(col_kernels, tau, grid_y));
  } catch (const std::bad_alloc&) {
    t->rows = nullptr;
    t->columns = nullptr;
    return none();
  }
  if (keep && tables) tables->store(tau, t);
  return std::shared_ptr<const PencilTableCache::Tables>(std::move(t));
}

PreparedPencil Strang2DPencil::prepare(double tau) const {
  PreparedPencil p{this, tau, ok_status(), nullptr};
  // A step size the 1-D steps refuse has no tables: the line-by-line route
  // reports it.
  if (!std::isfinite(tau) || !(tau / 2.0 >= 0.0)) return p;
  Result<std::shared_ptr<const PencilTableCache::Tables>> t = frozen_tables(tau);
  if (!t.ok())
    p.built = Err(t.error());
  else
    p.tables = std::move(t).value();
  return p;
}

Status PreparedPencil::step_into(double t, const double* src, double* dst, ScratchPool<double>& pool) const {
  if (std::memcmp(&t, &tau, sizeof t) != 0) return pencil->step_into(t, src, dst, pool);
  QV_TRY(built);
  const std::size_t workers = pencil_workers(*pencil);
  if (tables && (tables->rows || tables->columns)) return pencil->apply_frozen(*tables, src, dst, workers, pool);
  if (pencil->grid_y.n < 32) return pencil->sequential_into(t, src, dst, pool);
  return pencil->threaded_into(t, src, dst, workers, pool);
}

Status PreparedPencil::apply_into(double t, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                  ScratchPool<double>& pool) const {
  // The node-by-node routes leave dst untouched after an error: they write a
  // pool buffer, copied into dst on success.
  const std::size_t n = pencil->grid_x.n * pencil->grid_y.n;
  std::vector<double> out = pool.take(n);
  const Status s = step_into(t, src.values.data(), out.data(), pool);
  if (s.ok()) {
    resize_zeroed(dst.values, n);
    std::copy(out.begin(), out.end(), dst.values.begin());
  }
  pool.give(std::move(out));
  return s;
}

Status Strang2DPencil::step_into(double tau, const double* src, double* dst, ScratchPool<double>& pool) const {
  return prepare(tau).step_into(tau, src, dst, pool);
}

Status Strang2DPencil::apply_into(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                  ScratchPool<double>& pool) const {
  return prepare(tau).apply_into(tau, src, dst, pool);
}

Status Strang2DPencil::apply_frozen(const PencilTableCache::Tables& t, const GridFn2D<double>& src,
                                    GridFn2D<double>& dst, std::size_t workers, ScratchPool<double>& pool) const {
  resize_zeroed(dst.values, grid_x.n * grid_y.n);
  return apply_frozen(t, src.values.data(), dst.values.data(), workers, pool);
}

Status Strang2DPencil::apply_frozen(const PencilTableCache::Tables& t, const double* src, double* dst,
                                    std::size_t workers, ScratchPool<double>& pool) const {
  const Box box{grid_x.n, grid_y.n, 1};
  const std::size_t n = box.size();
  const double h = t.tau / 2.0;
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
    QV_TRY(rows_leg(src, dst));
    if (t.columns)
      frozen_columns_sweep(*t.columns, y_lines(box), grid_y, dst, mid.data(), workers);
    else
      QV_TRY(sweep_per_line(col_kernel, y_lines(box), grid_y, dst, mid.data(), t.tau, workers, pool));
    return rows_leg(mid.data(), dst);
  }();
  pool.give(std::move(mid));  // kept whole: the next step's take fills nothing
  return s;
}

Status Strang2DPencil::apply_threaded(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                      std::size_t workers) const {
  ScratchPool<double> pool;
  std::vector<double> out(grid_x.n * grid_y.n);
  QV_TRY(threaded_into(tau, src.values.data(), out.data(), workers, pool));
  dst.values = std::move(out);
  return ok_status();
}

Status Strang2DPencil::threaded_into(double tau, const double* src, double* dst, std::size_t workers,
                                     ScratchPool<double>& pool) const {
  const double h = tau / 2.0;
  const Box box{grid_x.n, grid_y.n, 1};
  const auto row_kernel = [&](std::size_t j) -> const DiffusionChernoff& { return row_kernels[j]; };
  const auto col_kernel = [&](std::size_t i) -> const DiffusionChernoff& { return col_kernels[i]; };
  std::vector<double> a = pool.take(box.size());
  std::vector<double> b = pool.take(box.size());
  const Status s = [&]() -> Status {
    QV_TRY(sweep_per_line(row_kernel, x_rows(box), grid_x, src, a.data(), h, workers, pool));
    QV_TRY(sweep_per_line(col_kernel, y_lines(box), grid_y, a.data(), b.data(), tau, workers, pool));
    return sweep_per_line(row_kernel, x_rows(box), grid_x, b.data(), dst, h, workers, pool);
  }();
  pool.give(std::move(a));
  pool.give(std::move(b));
  return s;
}

Status Strang2DPencil::apply_sequential(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                        ScratchPool<double>& pool) const {
  resize_zeroed(dst.values, grid_x.n * grid_y.n);
  return sequential_into(tau, src.values.data(), dst.values.data(), pool);
}

Status Strang2DPencil::sequential_into(double tau, const double* src, double* dst, ScratchPool<double>& pool) const {
  const std::size_t nx = grid_x.n, ny = grid_y.n, n = nx * ny;
  const double h = tau / 2.0;
  std::vector<double> a = pool.take(n);
  std::vector<double> b = pool.take(n);
  const Status s = [&]() -> Status {
    QV_TRY(sweep_pencils(grid_x, row_kernels, std::span<const double>(src, n), a, h, pool));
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
    return sweep_pencils(grid_x, row_kernels, b, std::span<double>(dst, n), h, pool);
  }();
  a.clear();
  b.clear();
  pool.give(std::move(a));
  pool.give(std::move(b));
  return s;
}

}  // namespace quorvane
