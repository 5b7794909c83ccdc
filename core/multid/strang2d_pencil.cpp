#include "multid/strang2d_pencil.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/first_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/sampled_coeff.hpp"
#include "foundation/worker_pool.hpp"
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

std::shared_ptr<PencilTableCache> new_pencil_table_cache(KeptMemory& store) {
  return std::make_shared<PencilTableCache>(kKeptStepSizes, store);
}

namespace {

// Workers of a step: strang2d_worker_count(ny) from 32 rows on, else one.
std::size_t pencil_workers(const Strang2DPencil& p) {
  return p.grid_y.n < 32 ? 1 : strang2d_worker_count(p.grid_y.n);
}

// Whether every kernel steps by the frozen rule on the axis.
bool all_frozen(const std::vector<DiffusionChernoff>& kernels, double tau, const Grid1D<double>& axis) {
  for (const DiffusionChernoff& k : kernels)
    if (!LineRule::of(k, tau, axis)) return false;
  return !kernels.empty();
}

// Bytes of a streamed chunk's table, about: the taps of a node at most.
constexpr std::uint64_t kStreamChunkBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kTapBytesPerNode = kMaxNodeTaps * (sizeof(double) + 1);

// Grid arrays a loop of one-step calls keeps in the store beside its tables:
// the step's work array and the memory of two results (the one the caller
// drops, and the next).  Tables that leave no room for them are not kept.
constexpr std::uint64_t kCallArrays = 4;

// Chunk buffers of streamed sweeps are kept in the store under this key.
constexpr std::uint64_t kTapChunkKey = 0;

// A sweep whose taps are built chunk by chunk: the lines [begin, end) of
// chunk c (rows, or a range of columns), their table built on the worker
// into a chunk buffer taken from `store` (or a new one), swept, and the
// buffer kept there again for the next chunk; a chunk whose lines have no
// taps steps them one by one.  Chunks run on the worker pool, the calling
// thread polling for an interrupt between its chunks.
template <class Lines>
Status streamed_sweep(TapLayout layout, std::span<const DiffusionChernoff> kernels, double tau,
                      const Grid1D<double>& axis, std::size_t per_chunk, const Lines& lines_of, const double* src,
                      double* dst, std::size_t workers, KeptMemory& store) {
  const std::size_t count = kernels.size();
  const std::size_t chunks = (count + per_chunk - 1) / per_chunk;
  // The chunk buffers are kept for the calling thread's owner (the
  // instance whose call this is), also by the workers.
  KeptMemory::Owner* const owner = KeptMemory::current_owner();
  FirstErrorCell slot;
  const auto body = [&](std::size_t c) {
    const std::size_t begin = c * per_chunk, end = std::min(count, begin + per_chunk);
    const std::span<const DiffusionChernoff> ks = kernels.subspan(begin, end - begin);
    const auto [lines, offset] = lines_of(begin, end);
    // A chunk buffer whose memory earlier chunks have grown and touched.
    std::optional<TapChunk> kept = store.take<TapChunk>(kTapChunkKey);
    TapChunk chunk = kept ? std::move(*kept) : TapChunk{};
    kept.reset();
    const bool built = build_tap_chunk(layout, ks, tau, axis, chunk);
    if (built) tap_sweep(chunk.table, lines, axis, src + offset, dst + offset, 1);
    const std::uint64_t bytes = chunk.bytes();
    store.keep(std::move(chunk), kTapChunkKey, bytes, owner);
    if (built) return;
    const auto kernel = [&](std::size_t L) -> const DiffusionChernoff& { return ks[L]; };
    const Status s = sweep_per_line(kernel, lines, axis, src + offset, dst + offset, tau, 1, line_worker_pool());
    if (!s.ok()) slot.store_first(s.error());
  };
  using Body = decltype(body);
  QV_TRY(detail::run_chunks_polled(
      chunks, std::max<std::size_t>(workers, 1), [](void* p, std::size_t c) { (*static_cast<const Body*>(p))(c); },
      const_cast<void*>(static_cast<const void*>(&body))));
  if (auto e = slot.take_error()) return Err(*e);
  return ok_status();
}

// One sweep of the rows (step t = τ/2) or of the columns (t = τ) of the
// pencil: by its table, streamed, or line by line.
Status pencil_sweep(const Strang2DPencil& p, bool rows, const PencilTables* tables, double t, const double* src,
                    double* dst, std::size_t workers, ScratchPool<double>& pool) {
  KeptMemory& store = p.tables ? p.tables->memory() : kept_memory();
  const Box box{p.grid_x.n, p.grid_y.n, 1};
  const std::size_t nx = box.nx, ny = box.ny;
  const Grid1D<double>& axis = rows ? p.grid_x : p.grid_y;
  const std::vector<DiffusionChernoff>& kernels = rows ? p.row_kernels : p.col_kernels;
  const AxisLines lines = rows ? x_rows(box) : y_lines(box);
  const TapTable* table = tables == nullptr ? nullptr : (rows ? tables->rows : tables->columns).get();
  if (table != nullptr) {
    tap_sweep(*table, lines, axis, src, dst, workers);
    return ok_status();
  }
  if (tables != nullptr && (rows ? tables->rows_frozen : tables->columns_frozen)) {
    if (rows) {
      const std::size_t per = static_cast<std::size_t>(
          std::max<std::uint64_t>(1, kStreamChunkBytes / (static_cast<std::uint64_t>(nx) * kTapBytesPerNode)));
      return streamed_sweep(
          TapLayout::Along, kernels, t, axis, per,
          [&](std::size_t r0, std::size_t r1) { return std::pair{AxisLines{nx, 1, 1, r1 - r0, nx}, r0 * nx}; }, src,
          dst, workers, store);
    }
    // Ranges of columns, a multiple of 8 of them (the whole row when it fits).
    std::size_t per = static_cast<std::size_t>(
        std::max<std::uint64_t>(8, kStreamChunkBytes / (static_cast<std::uint64_t>(ny) * kTapBytesPerNode)));
    per = std::min(nx, per / 8 * 8);
    return streamed_sweep(
        TapLayout::Across, kernels, t, axis, per,
        [&](std::size_t c0, std::size_t c1) { return std::pair{AxisLines{ny, nx, c1 - c0, 1, nx * ny}, c0}; }, src,
        dst, workers, store);
  }
  const auto kernel = [&](std::size_t L) -> const DiffusionChernoff& { return kernels[L]; };
  return sweep_per_line(kernel, lines, axis, src, dst, t, workers, pool);
}

}  // namespace

PreparedPencil Strang2DPencil::prepare(double tau) const {
  PreparedPencil p{this, tau, ok_status(), nullptr, pencil_workers(*this)};
  // A step size the 1-D steps refuse has no tables: the line-by-line route
  // reports it.
  if (!std::isfinite(tau) || !(tau / 2.0 >= 0.0) || !tables) return p;
  if (std::shared_ptr<const PencilTables> hit = tables->find(StepKey{tau})) {
    p.tables = std::move(hit);
    return p;
  }
  auto t = std::make_shared<PencilTables>();
  t->tau = tau;
  const double h = tau / 2.0;
  KeptMemory& store = tables->memory();
  const std::uint64_t cap = store.cap_bytes();
  // Tables are kept for later calls when they leave room under the cap for
  // the grid arrays of a loop of calls (kCallArrays): larger ones would only
  // push everything else out of the store, and be pushed out by the next
  // call's arrays themselves, so they serve this call only.
  const std::uint64_t room = bytes_of(kCallArrays, bytes_of(grid_x.n * grid_y.n, sizeof(double)));
  const std::uint64_t keep_limit = cap > room ? cap - room : 0;
  std::uint64_t used = 0;
  // Each table is built when it fits under the cap beside the other.  Tables
  // to be kept are charged to the store before they are built (its least
  // recently kept entries released to make room), so that the store and they
  // stay within the cap; the others are the call's own working memory.
  const TapAdmit admit = [&](std::uint64_t bytes) {
    if (used > cap || bytes > cap - used) return false;
    used += bytes;
    if (used <= keep_limit) store.make_room(used);
    return true;
  };
  t->rows_frozen = all_frozen(row_kernels, h, grid_x);
  t->columns_frozen = all_frozen(col_kernels, tau, grid_y);
  // The table of a sweep whose lines step by the frozen rule, when it fits.
  const auto build = [&](bool frozen, TapLayout layout, const std::vector<DiffusionChernoff>& kernels, double step,
                         const Grid1D<double>& axis, std::shared_ptr<const TapTable>& into) -> Status {
    if (!frozen) return ok_status();
    QV_ASSIGN_OR_RETURN(into, build_tap_table(layout, kernels, step, axis, admit));
    return ok_status();
  };
  try {
    Status s = build(t->rows_frozen, TapLayout::Along, row_kernels, h, grid_x, t->rows);
    if (s.ok()) s = build(t->columns_frozen, TapLayout::Across, col_kernels, tau, grid_y, t->columns);
    if (!s.ok()) {
      p.built = std::move(s);
      return p;
    }
  } catch (const std::bad_alloc&) {
    // No memory for a table: this call streams the sweep whose table it
    // could not build (a chunk's taps at a time), with the memory kept for
    // later calls given back first, and nothing is kept for the step size,
    // so that a later call builds its tables again.
    store.release_all();
    p.tables = std::move(t);
    return p;
  }
  if (used <= keep_limit) tables->store(StepKey{tau}, t, used);
  p.tables = std::move(t);
  return p;
}

Status PreparedPencil::step_into(double t, const double* src, double* dst, ScratchPool<double>& pool) const {
  if (std::memcmp(&t, &tau, sizeof t) != 0) return pencil->prepare(t).step_into(t, src, dst, pool);
  QV_TRY(built);
  const std::size_t n = pencil->grid_x.n * pencil->grid_y.n;
  const PencilTables* tabs = tables.get();
  std::vector<double> mid = pool.take(n);
  // An interrupt is polled between the sweeps too: one sweep of a large grid
  // on one core is a sizeable part of a second.
  const Status s = [&]() -> Status {
    QV_TRY(pencil_sweep(*pencil, true, tabs, t / 2.0, src, dst, workers, pool));
    QV_TRY(poll_interrupt());
    QV_TRY(pencil_sweep(*pencil, false, tabs, t, dst, mid.data(), workers, pool));
    QV_TRY(poll_interrupt());
    return pencil_sweep(*pencil, true, tabs, t / 2.0, mid.data(), dst, workers, pool);
  }();
  pool.give(std::move(mid));  // kept whole: the next step's take fills nothing
  return s;
}

Status PreparedPencil::apply_into(double t, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                  ScratchPool<double>& pool) const {
  // dst is written only on success: the step writes a pool buffer.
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

}  // namespace quorvane
