// Sweeps of a 1-D diffusion step over the grid lines of one axis of a 2-D or
// 3-D array, the building blocks of the Strang steps.
//
// Geometry: a box of nx × ny × nz nodes stored flat with x fastest, node
// (i, j, k) at i + nx·(j + ny·k); a 2-D grid is the box with nz = 1.
//   X rows   (j, k): number r = j + ny·k, nx values from r·nx, stride 1;
//   Y lines  (i, k): number L = i + nx·k, ny values from i + k·nx·ny, stride nx;
//   Z lines  (i, j): number L = i + nx·j, nz values from i + j·nx, stride nx·ny.
// A sweep reads every line of the source array and writes its step into the
// same line of a distinct destination array.
//
// Three routes; the first and the last give the same values bit for bit:
//   stencil: when the kernel's step of a line is one fixed stencil (the same
//     for every line of the axis, since it depends only on the step size, the
//     coefficient and the axis grid), the stencil is built once per sweep.
//     Rows are stepped one by one in place of the 1-D step; Y and Z lines are
//     stepped all at once, a whole row of nodes (the nodes with the same
//     position along the line) at a time:
//       out[j, :] = u[j, :] + Σ_k Ŵ_k·((u[j + m_k, :] − u[j, :]) + (u[j − m_k, :] − u[j, :])),
//     with the rows beyond the ends filled from the axis's boundary policy,
//     so no line is gathered.  Each value is formed by the operations, in the
//     order, of the 1-D stencil step of its line.  Nothing can fail here: the
//     step size is checked by the caller, and finiteness is left to the step
//     loop (a non-finite value stays non-finite through every later sweep).
//   taps: a kernel whose coefficient is frozen at each node (a' = a'' = 0,
//     frozen_weights.hpp) steps each node by the taps of its own
//     coefficient, built once per sweep (or evolution) and applied as the
//     stencil route applies its one stencil, rows along, Y and Z lines
//     across; the values agree with the per-line route at rounding level.
//   per line: any other kernel (variable coefficients, a step the stencil
//     does not cover, a kernel per line) steps each line through its own
//     apply_into on two line buffers (gathered from the source, written into
//     the destination); the first line error ends the sweep.
//
// Fan-outs: with W > 1 workers the rows (or lines, or row blocks of the
// stencil route) are cut into consecutive chunks run on the process-wide
// worker pool (detail::run_chunks, at most W threads) and all finished before
// the sweep returns; with W = 1 the sweep runs on the calling thread, the
// per-line route in line order with the caller's pool.  Workers take their
// line buffers from a pool of their thread's that keeps at most
// kLinePoolBytes, and buffers of kKeptBlockMin bytes or more (a plane of a
// 3-D step, formed ghost rows) from the process-wide store of kept memory,
// to which they give them back: what a worker thread keeps between calls is
// its small line pool, all else is under the store's cap.  On the per-line route the first
// error stored in time is the sweep's; a chunk that throws makes the sweep
// panic after all chunks ended.  No value depends on W or the chunking.
//
// Kernel contract (K): Status apply_into(double tau, const GridFn1D<double>&
// src, GridFn1D<double>& dst, ScratchPool<double>& pool) const, safe to call
// concurrently, and optionally std::optional<FixedStencil> constant_stencil(
// double tau, const GridFn1D<double>& src) const (the stencil of its step of
// src when it has one); or a callable L -> const kernel& giving each line a
// kernel of its own (always per line).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/first_error.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/grid_fn2d.hpp"
#include "foundation/kept_memory.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "multid/frozen_weights.hpp"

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

// Bytes of free line buffers a thread keeps between sweeps at most.
inline constexpr std::size_t kLinePoolBytes = std::size_t{256} << 10;

// The line buffers of the calling thread's sweeps (created empty on first
// use, dropped with the thread), at most kLinePoolBytes of them free.
ScratchPool<double>& line_worker_pool();

// A work buffer of n values for a sweep: from the calling thread's line pool
// below kKeptBlockMin bytes, else a block of exactly n values from the
// process-wide store (kept_memory.hpp) or a new one.  give_work_buffer hands
// it back where it came from, with its length and contents.
std::vector<double> take_work_buffer(std::size_t n);
void give_work_buffer(std::vector<double> v);

// The lines of one axis of a box: `width` lines side by side (line l of a
// block starts at l), `outer` such blocks `outer_step` apart, each line
// `length` nodes `stride` apart.  Rows are lines of stride 1, one per block.
struct AxisLines {
  std::size_t length = 0;
  std::size_t stride = 1;
  std::size_t width = 1;
  std::size_t outer = 0;
  std::size_t outer_step = 0;
  std::size_t count() const { return width * outer; }
  std::size_t start(std::size_t L) const { return L % width + (L / width) * outer_step; }
};
AxisLines x_rows(const Box& box);
AxisLines y_lines(const Box& box);
AxisLines z_lines(const Box& box);

namespace detail {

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

template <class K>
concept HasConstantStencil = requires(const K& k, double tau, const GridFn1D<double>& s) {
  { k.constant_stencil(tau, s) } -> std::same_as<std::optional<FixedStencil>>;
};
template <class K>
concept HasWideStencil = requires(const K& k, double tau, const GridFn1D<double>& s, std::size_t r) {
  { k.constant_stencil(tau, s, r) } -> std::same_as<std::optional<FixedStencil>>;
};

}  // namespace detail

// The widest offset a sweep on `grid` reads: kMaxSweepReach where the policy
// takes every ghost node's value from a node (its ghost rows cost nothing),
// else kMaxValueGhostReach (ghost rows are formed, 2·reach rows per piece).
inline constexpr std::size_t kMaxValueGhostReach = 4096;
std::size_t sweep_reach_limit(const Grid1D<double>& grid);

// The stencil of `kernel`'s step of size tau (checked) of a line on `grid`
// (the axis grid the lines are sampled through), or none: the stencil the
// kernel's apply_into would build for every line, at any reach up to
// kMaxSweepReach where the kernel builds wider ones (the sweeps read the
// nodes beyond a short axis from its boundary policy, as its point rule
// does).  A probe buffer of the
// line's length comes from the calling thread's line pool (line_worker_pool)
// and goes back (take_work_buffer).
template <class K>
std::optional<FixedStencil> sweep_stencil(const K& kernel, double tau, const Grid1D<double>& grid) {
  if constexpr (detail::HasConstantStencil<K>) {
    GridFn1D<double> probe{grid, take_work_buffer(grid.n)};
    std::optional<FixedStencil> s;
    if constexpr (detail::HasWideStencil<K>)
      s = kernel.constant_stencil(tau, probe, sweep_reach_limit(grid));
    else
      s = kernel.constant_stencil(tau, probe);
    give_work_buffer(std::move(probe.values));
    return s;
  } else {
    return std::nullopt;
  }
}

// Workers of a stencil sweep or step over `nodes` nodes given `workers`: no
// more than the 1-D stencil step gives that many nodes (stencil_workers), so
// that every worker gets enough nodes to pay for its hand-over.
std::size_t stencil_sweep_workers(std::size_t nodes, std::size_t workers);

// dst = the stencil route of a sweep of `lines` (any reach) on
// grid's boundary policy and spacing, with at most `workers` workers
// (stencil_sweep_workers).  src and dst are distinct arrays holding every
// line.
void stencil_sweep(const FixedStencil& s, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                   double* dst, std::size_t workers);

// Strang steps whose every sweep is a stencil route, in two passes over the
// grid instead of one per sweep:
//   2-D, out = X(sx) Y(sy) X(sx) f: mid = the X sweep of f; then row by row,
//     the Y sweep's row j of mid and at once its X sweep into out;
//   3-D, out = X Y Z Y X f: plane by plane, mid = the Y sweep of the X sweep
//     of f; then plane by plane, the Z sweep's plane k of mid and at once its
//     Y and X sweeps into out.
// Every value is formed as by the sweeps one after another (stencil_sweep);
// f, mid and out are distinct arrays of the grid's size.  At most `workers` workers
// (stencil_sweep_workers).
void stencil_strang2d(const FixedStencil& sx, const FixedStencil& sy, const Grid2D<double>& grid, const double* f,
                      double* mid, double* out, std::size_t workers);
void stencil_strang3d(const FixedStencil& sx, const FixedStencil& sy, const FixedStencil& sz, const Grid3D<double>& grid,
                      const double* f, double* mid, double* out, std::size_t workers);

// dst = the per-line route of a sweep: every line of src stepped by the
// kernel (or the line's kernel) with step tau on `grid`.  With one worker the
// lines run in order on the calling thread through `pool`.
template <class K>
Status sweep_per_line(const K& kernel, const AxisLines& lines, const Grid1D<double>& grid, const double* src,
                      double* dst, double tau, std::size_t workers, ScratchPool<double>& pool) {
  const std::size_t m = lines.length, stride = lines.stride;
  const auto gather = [&](std::size_t L, double* buf) {
    const double* p = src + lines.start(L);
    if (stride == 1)
      std::copy_n(p, m, buf);
    else
      for (std::size_t k = 0; k < m; ++k) buf[k] = p[k * stride];
  };
  const auto put = [&](std::size_t L, const double* res) {
    double* p = dst + lines.start(L);
    if (stride == 1)
      std::copy_n(res, m, p);
    else
      for (std::size_t k = 0; k < m; ++k) p[k * stride] = res[k];
  };
  const std::size_t count = lines.count();
  if (workers <= 1) return detail::step_lines(kernel, grid, tau, m, 0, count, pool, gather, put);
  const detail::Blocks blocks = detail::split_blocks(count, workers);
  FirstErrorCell slot;
  auto body = [&](std::size_t b) {
    const std::size_t begin = b * blocks.per_block;
    const std::size_t end = std::min(count, begin + blocks.per_block);
    const Status s = detail::step_lines(kernel, grid, tau, m, begin, end, line_worker_pool(), gather, put);
    if (!s.ok()) slot.store_first(s.error());
  };
  detail::run_blocks(blocks, workers, body);
  if (auto e = slot.take_error()) return Err(*e);
  return ok_status();
}

// Tap route of a sweep (frozen_weights.hpp): every node stepped by its own
// taps, out_i = u_i + Σ_k Ŵ_{k,i}·((u_{i+m_k} − u_i) + (u_{i−m_k} − u_i)),
// nodes beyond the ends from grid's boundary policy (at any distance), each
// value formed with the operations, in the order, of the fixed stencil route.
// Nothing can fail.  At most `workers` workers (stencil_sweep_workers); src
// and dst are distinct arrays holding every line.  An Along table steps rows
// (lines of stride 1; one entry for every row, or entry r for row r), an
// Across table lines of stride > 1 (node j of line i by lane i of entry j, or
// by entry j's shared block).
void tap_sweep(const TapTable& t, const AxisLines& lines, const Grid1D<double>& grid, const double* src, double* dst,
               std::size_t workers);

// How one sweep of a kernel with one step size runs: the kernel's single
// stencil, its per-node taps, or neither (the per-line route).
struct SweepPlan {
  std::optional<FixedStencil> fixed;
  std::shared_ptr<const AxisTaps> taps;
};

// The bytes a set of plans holds: the plans, and each distinct tap table
// once (legs of one lift and step size share theirs).
std::uint64_t sweep_plans_bytes(std::span<const SweepPlan> plans);

// The plan of `kernel`'s sweep with step tau (checked) of lines on `grid`:
// the stencil of sweep_stencil, else for a diffusion kernel its taps.
template <class K>
SweepPlan sweep_plan(const K& kernel, double tau, const Grid1D<double>& grid) {
  SweepPlan p{sweep_stencil(kernel, tau, grid), nullptr};
  if constexpr (std::is_same_v<K, DiffusionChernoff>) {
    if (!p.fixed) p.taps = axis_taps(kernel, tau, grid);
  }
  return p;
}

// One sweep src -> dst of `lines` with step tau (checked by the caller): the
// stencil route or the tap route by the plan (sweep_plan), else the
// per-line route.
template <class K>
Status sweep_axis(const K& kernel, const SweepPlan& plan, const AxisLines& lines, const Grid1D<double>& grid,
                  const double* src, double* dst, double tau, std::size_t workers, ScratchPool<double>& pool) {
  if (plan.fixed) {
    stencil_sweep(*plan.fixed, lines, grid, src, dst, workers);
    return ok_status();
  }
  if (plan.taps) {
    tap_sweep(lines.stride == 1 ? *plan.taps->along : *plan.taps->across, lines, grid, src, dst, workers);
    return ok_status();
  }
  return sweep_per_line(kernel, lines, grid, src, dst, tau, workers, pool);
}

}  // namespace quorvane
