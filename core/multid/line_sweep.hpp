// Threaded sweeps of a 1-D diffusion step over the grid lines of a 2-D or 3-D
// array, the building blocks of the threaded Strang steps.
//
// Geometry: a box of nx × ny × nz nodes stored flat with x fastest, node
// (i, j, k) at i + nx·(j + ny·k); a 2-D grid is the box with nz = 1.
//   X rows   (j, k): nx values from (j + ny·k)·nx, stride 1, stepped in place;
//   Y lines  (i, k): number L = i + nx·k, ny values from i + k·nx·ny, stride nx;
//   Z lines  (i, j): number L = i + nx·j, nz values from i + j·nx, stride nx·ny.
// A line sweep gathers every Y or Z line, steps it and writes its result at
// L·m of a line-major scratch array (m the line length), so that every worker
// writes one contiguous block; a scatter then copies the scratch back into the
// x-fastest array.
//
// Fan-outs: the lines (or rows) are cut into at most W consecutive blocks of
// ceil(count / W) lines, run as chunks on the process-wide worker pool
// (detail::run_chunks) and all finished before the sweep returns.  Each block
// steps its lines in order through the kernel's apply_into on two line
// buffers of a thread-local ScratchPool (no array per line); the first line
// error ends its block and the first error stored in time is the sweep's.  A
// chunk that throws makes the sweep panic after all chunks ended.  Every line
// is stepped by the same rule on the same axis grid whatever W is, so the
// values are bit-identical for every worker count and equal those of the
// sequential lifts.
//
// Kernel contract (K): Status apply_into(double tau, const GridFn1D<double>&
// src, GridFn1D<double>& dst, ScratchPool<double>& pool) const, safe to call
// concurrently; or a callable L -> const kernel& giving each line (row r, or
// line number L) a kernel of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/first_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Node counts of a box; nz = 1 for a 2-D grid.
struct Box {
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t nz = 1;
  std::size_t size() const { return nx * ny * nz; }
};

// Workers of one threaded Strang step: max(1, min(n / 16, processors)) with
// integer division, processors = the process's processor count as queried now
// (at least 1).
std::size_t strang_worker_count(std::size_t n, std::size_t processors);
// The same with the processor count queried afresh on every call.
std::size_t strang_worker_count(std::size_t n);

// The line buffers of the calling thread's sweeps (created empty on first
// use, dropped with the thread).
ScratchPool<double>& line_worker_pool();

namespace detail {

// Which lines a sweep steps.
enum class LineAxis { Y, Z };

struct LineLayout {
  std::size_t count;   // number of lines
  std::size_t length;  // nodes per line
  std::size_t stride;  // distance between consecutive nodes of a line
  std::size_t nx;      // lines are numbered L = i + nx·(outer index)
  std::size_t outer_step;  // distance between consecutive outer indices
};
LineLayout line_layout(const Box& box, LineAxis axis);

// Consecutive blocks of ceil(count / W) items; at most W of them.
struct Blocks {
  std::size_t per_block = 0;
  std::size_t count = 0;
};
Blocks split_blocks(std::size_t count, std::size_t workers);

// Runs body(block) for every block of `blocks` on the pool (at most `workers`
// threads); a thrown exception panics after all blocks ended.
template <class Body>
void run_blocks(const Blocks& blocks, std::size_t workers, Body& body) {
  run_chunks(blocks.count, workers, [](void* ctx, std::size_t b) { (*static_cast<Body*>(ctx))(b); }, &body);
}

// Steps the lines [begin, end) of one axis through two buffers of `length`
// values taken from `pool`: line L is read by gather(L, buffer), stepped into
// the second buffer by the apply_into of `kernel` (one kernel for every line,
// or a callable L -> kernel of that line) and handed to put(L, result).
// The buffers go back to the pool emptied after the last line; the first
// error ends the loop and the buffers are dropped.
template <class K, class Gather, class Put>
Status step_lines(const K& kernel, const Grid1D<double>& grid, double tau, std::size_t length, std::size_t begin,
                  std::size_t end, ScratchPool<double>& pool, const Gather& gather, const Put& put) {
  GridFn1D<double> line{grid, pool.take(length)};
  GridFn1D<double> result{grid, pool.take(length)};
  for (std::size_t L = begin; L < end; ++L) {
    gather(L, line.values.data());
    if constexpr (std::is_invocable_v<const K&, std::size_t>)
      QV_TRY(kernel(L).apply_into(tau, line, result, pool));
    else
      QV_TRY(kernel.apply_into(tau, line, result, pool));
    put(L, result.values.data());
  }
  line.values.clear();
  result.values.clear();
  pool.give(std::move(line.values));
  pool.give(std::move(result.values));
  return ok_status();
}

// The same for one block of a fan-out, on the calling thread's line pool; the
// error is kept in `slot`.
template <class K, class Gather, class Put>
void step_line_block(const K& kernel, const Grid1D<double>& grid, double tau, std::size_t length,
                     std::size_t begin, std::size_t end, FirstErrorCell& slot, const Gather& gather,
                     const Put& put) {
  const Status s = step_lines(kernel, grid, tau, length, begin, end, line_worker_pool(), gather, put);
  if (!s.ok()) slot.store_first(s.error());
}

}  // namespace detail

// Steps every X row of `values` (box.size() values) in place with step h on
// the X axis grid.
template <class K>
Status sweep_rows_parallel(const K& kernel, std::vector<double>& values, const Box& box,
                           const Grid1D<double>& x_axis, std::size_t workers, double h) {
  const std::size_t nx = box.nx;
  const std::size_t rows = nx == 0 ? 0 : values.size() / nx;
  const detail::Blocks blocks = detail::split_blocks(rows, workers);
  double* data = values.data();
  FirstErrorCell slot;
  auto body = [&](std::size_t b) {
    const std::size_t begin = b * blocks.per_block;
    const std::size_t end = std::min(rows, begin + blocks.per_block);
    const auto gather = [&](std::size_t r, double* buf) { std::copy_n(data + r * nx, nx, buf); };
    const auto put = [&](std::size_t r, const double* res) { std::copy_n(res, nx, data + r * nx); };
    detail::step_line_block(kernel, x_axis, h, nx, begin, end, slot, gather, put);
  };
  detail::run_blocks(blocks, workers, body);
  if (auto e = slot.take_error()) return Err(*e);
  return ok_status();
}

// Steps every Y or Z line of `values` with step tau on that axis's grid into
// `scratch` (made box.size() long, line-major), then scatters the scratch back
// into `values`.  On a line error `values` is unchanged.
template <class K>
Status sweep_lines_parallel(const K& kernel, std::vector<double>& values, std::vector<double>& scratch,
                            const Box& box, detail::LineAxis axis, const Grid1D<double>& line_axis,
                            std::size_t workers, double tau) {
  const detail::LineLayout lay = detail::line_layout(box, axis);
  scratch.resize(values.size(), 0.0);
  const double* src = values.data();
  double* dst = scratch.data();
  {
    const detail::Blocks blocks = detail::split_blocks(lay.count, workers);
    FirstErrorCell slot;
    auto body = [&](std::size_t b) {
      const std::size_t begin = b * blocks.per_block;
      const std::size_t end = std::min(lay.count, begin + blocks.per_block);
      const auto gather = [&](std::size_t L, double* buf) {
        const double* p = src + (L % lay.nx) + (L / lay.nx) * lay.outer_step;
        for (std::size_t k = 0; k < lay.length; ++k) buf[k] = p[k * lay.stride];
      };
      const auto put = [&](std::size_t L, const double* res) { std::copy_n(res, lay.length, dst + L * lay.length); };
      detail::step_line_block(kernel, line_axis, tau, lay.length, begin, end, slot, gather, put);
    };
    detail::run_blocks(blocks, workers, body);
    if (auto e = slot.take_error()) return Err(*e);
  }
  // Scatter by blocks of whole X rows: each worker writes its own rows and
  // reads the scratch only.
  const std::size_t nx = box.nx;
  const std::size_t rows = box.ny * box.nz;
  const detail::Blocks blocks = detail::split_blocks(rows, workers);
  double* out = values.data();
  const double* sc = scratch.data();
  auto scatter = [&](std::size_t b) {
    const std::size_t begin = b * blocks.per_block;
    const std::size_t end = std::min(rows, begin + blocks.per_block);
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t j = r % box.ny;
      const std::size_t k = r / box.ny;
      // Position of node (i, j, k) in its line: j along Y, k along Z.
      const std::size_t pos = axis == detail::LineAxis::Y ? j : k;
      const std::size_t outer = axis == detail::LineAxis::Y ? k : j;
      double* row = out + r * nx;
      for (std::size_t i = 0; i < nx; ++i) row[i] = sc[(i + nx * outer) * lay.length + pos];
    }
  };
  detail::run_blocks(blocks, workers, scatter);
  return ok_status();
}

}  // namespace quorvane
