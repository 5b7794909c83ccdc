// Batched evolution of independent columns on one 1-D grid.
//
// evolve_batched_1d evolves C columns of n values (column c at [c*n, (c+1)*n)
// of a flat block) by n_steps equal steps of one kernel, and writes the final
// columns into the caller's block.  Two ways of spending threads:
//   - column-parallel, when C >= 2 and n < 2*P (each step would run inline
//     anyway): the columns are cut into contiguous runs, one run per worker,
//     with at most as many workers as the thread budget; each worker sets
//     parallel1d_thread_override to 1 while it runs, so its steps stay on its
//     thread and the two levels of parallelism never multiply; the calling
//     thread runs the first run and polls for interrupts, and once its
//     columns are interrupted the other runs stop at their next step;
//   - sequential otherwise: columns one after another on the calling thread,
//     each step free to spread its nodes over threads.
// Each column's result depends only on its input, the kernel, tau and n_steps,
// so the output is bit-identical to evolving each column alone, on either path
// and for every thread budget and threshold.
//
// Errors: the three argument checks (DomainViolation) come first, in order.
// The sequential path stops at the first failing column (later columns are
// untouched); the column-parallel path runs every other column to completion
// and returns the error stored first in time.  After a failure the output
// block is partly written and must be discarded.  A worker that throws: after
// all have ended, an allocation failure is rethrown on the calling thread and
// anything else makes the call panic with "a scoped thread panicked", as
// run_chunks (worker_pool.hpp) reports it.
//
// Kernel contract (K): a ChernoffFunction over GridFn1D<double>:
//   Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
//                     ScratchPool<double>& pool) const;
// and, optionally, plan_steps(tau) -> Result<step kernel> (planned once, for the steps of
// every column where it takes plan_steps(tau, uses); the planned step runs
// every column).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/first_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// One column: copy `input` into a, run n_steps steps alternating a -> b (odd
// steps) and b -> a (even steps), and copy the last result (a when n_steps is
// even, b when odd) into `output`, the copies polled per stride of values.
// The first failing step (or the interrupt) returns at once and leaves
// `output` untouched or partly written.  input and output must have a's length (panic
// otherwise).
template <class K>
Status evolve_column_1d(const K& kernel, std::size_t n_steps, std::span<const double> input,
                        std::span<double> output, double tau, GridFn1D<double>& a, GridFn1D<double>& b,
                        ScratchPool<double>& pool) {
  if (input.size() != a.values.size() || output.size() != a.values.size())
    panic("evolve_column_1d: column length differs from the grid");
  WorkPoll poll;
  QV_TRY(for_each_polled_block(input.size(), poll, [&](std::size_t begin, std::size_t end) {
    std::copy(input.begin() + begin, input.begin() + end, a.values.begin() + begin);
  }));
  QV_TRY(run_alternating_steps(kernel, tau, n_steps, a, b, pool));
  const std::vector<double>& result = n_steps % 2 == 1 ? b.values : a.values;
  if (result.size() != output.size()) panic("evolve_column_1d: step result length differs from the grid");
  return for_each_polled_block(result.size(), poll, [&](std::size_t begin, std::size_t end) {
    std::copy(result.begin() + begin, result.begin() + end, output.begin() + begin);
  });
}

namespace detail {

// Sets the calling thread's override for the lifetime of the guard and restores
// the previous value (a pool thread, or a calling thread that runs a run of
// columns itself, outlives the job).
class ThreadOverrideGuard {
 public:
  explicit ThreadOverrideGuard(std::size_t budget) : saved_(parallel1d_thread_override) {
    parallel1d_thread_override = budget;
  }
  ~ThreadOverrideGuard() { parallel1d_thread_override = saved_; }
  ThreadOverrideGuard(const ThreadOverrideGuard&) = delete;
  ThreadOverrideGuard& operator=(const ThreadOverrideGuard&) = delete;

 private:
  std::optional<std::size_t> saved_;
};

// Helper threads have no interrupt hook of their own; a fan-out whose calling
// thread runs chunk 0 (run_chunks' caller_first) gives its helpers a hook that
// reads this flag, set when the caller's own columns were interrupted, so an
// interrupted call does not wait for the helpers' columns to run to their ends.
inline bool stop_requested(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

template <class K>
struct ColumnRuns {
  const K* kernel;
  const Grid1D<double>* grid;
  double tau;
  std::size_t n_steps;
  std::span<const double> src;
  std::span<double> dst;
  std::size_t n;
  std::size_t columns;
  std::size_t per_worker;
  FirstErrorSlot slot;
  std::thread::id caller;
  std::atomic<bool>* stop;

  static void run(void* ctx, std::size_t worker) {
    const auto* self = static_cast<const ColumnRuns*>(ctx);
    const FirstErrorSlot slot = self->slot.handle();
    ThreadOverrideGuard serial(1);
    const bool on_caller = std::this_thread::get_id() == self->caller;
    std::optional<ScopedInterruptHook> forward;
    if (!on_caller) forward.emplace(InterruptHook{&stop_requested, self->stop});
    const std::size_t first = worker * self->per_worker;
    const std::size_t last = std::min(first + self->per_worker, self->columns);
    ScratchPool<double> pool;
    GridFn1D<double> a{*self->grid, std::vector<double>(self->n, 0.0)};
    GridFn1D<double> b{*self->grid, std::vector<double>(self->n, 0.0)};
    for (std::size_t c = first; c < last; ++c) {
      const Status s = evolve_column_1d(*self->kernel, self->n_steps, self->src.subspan(c * self->n, self->n),
                                        self->dst.subspan(c * self->n, self->n), self->tau, a, b, pool);
      if (!s.ok()) {
        if (on_caller && is_interrupted(s.error())) self->stop->store(true, std::memory_order_relaxed);
        slot.store_first(s.error());
      }
    }
  }
};

}  // namespace detail

namespace detail {
template <class K>
Status evolve_columns_1d(const K& kernel, const Grid1D<double>& grid, double tau, std::size_t n_steps,
                         std::span<const double> src_cols, std::span<double> dst_cols, std::size_t columns);
}  // namespace detail

// Evolve every column of src_cols by n_steps steps of size t / n_steps into
// dst_cols (see the top of this file).  The caller has checked t (finite,
// >= 0) and n_steps (>= 1).
template <class K>
Status evolve_batched_1d(const K& kernel, const Grid1D<double>& grid, double t, std::size_t n_steps,
                         std::span<const double> src_cols, std::span<double> dst_cols) {
  const std::size_t n = grid.n;
  if (n == 0) return Err(CoreError::domain_violation("the grid has no nodes", 0.0));
  if (src_cols.size() != dst_cols.size())
    return Err(CoreError::domain_violation("the source and destination blocks differ in length",
                                           static_cast<double>(src_cols.size())));
  if (src_cols.size() % n != 0)
    return Err(CoreError::domain_violation("the block's length is not a whole number of columns of the grid's nodes",
                                           static_cast<double>(src_cols.size())));
  const std::size_t columns = src_cols.size() / n;
  if (columns == 0) return ok_status();
  const double tau = t / static_cast<double>(n_steps);
  // A kernel that prepares its steps for a step size does so once for every
  // column.
  if constexpr (requires { kernel.plan_steps(tau); }) {
    // The plan serves n_steps steps of every column.
    const std::size_t uses = n_steps > SIZE_MAX / columns ? SIZE_MAX : n_steps * columns;
    QV_ASSIGN_OR_RETURN(const auto planned, plan_steps_for(kernel, tau, uses));
    return detail::evolve_columns_1d(planned, grid, tau, n_steps, src_cols, dst_cols, columns);
  } else {
    return detail::evolve_columns_1d(kernel, grid, tau, n_steps, src_cols, dst_cols, columns);
  }
}

namespace detail {

template <class K>
Status evolve_columns_1d(const K& kernel, const Grid1D<double>& grid, double tau, std::size_t n_steps,
                         std::span<const double> src_cols, std::span<double> dst_cols, std::size_t columns) {
  const std::size_t n = grid.n;
  const std::uint64_t p = parallel_threshold();

  if (columns >= 2 && n < 2 * p) {
    const std::size_t workers = std::max<std::size_t>(std::min(columns, thread_budget()), 1);
    const std::size_t per_worker = columns / workers + (columns % workers != 0 ? 1 : 0);
    const std::size_t runs = columns / per_worker + (columns % per_worker != 0 ? 1 : 0);
    std::atomic<bool> stop{false};
    detail::ColumnRuns<K> job{&kernel, &grid, tau, n_steps, src_cols, dst_cols, n, columns, per_worker, {},
                              std::this_thread::get_id(), &stop};
    detail::run_chunks(runs, workers, &detail::ColumnRuns<K>::run, &job, true);
    return job.slot.take();
  }

  ScratchPool<double> pool;
  WorkPoll poll;
  GridFn1D<double> a{grid, {}};
  GridFn1D<double> b{grid, {}};
  QV_ASSIGN_OR_RETURN(a.values, zeros_polled<double>(n, poll));
  QV_ASSIGN_OR_RETURN(b.values, zeros_polled<double>(n, poll));
  for (std::size_t c = 0; c < columns; ++c)
    QV_TRY(evolve_column_1d(kernel, n_steps, src_cols.subspan(c * n, n), dst_cols.subspan(c * n, n), tau, a, b,
                            pool));
  return ok_status();
}

}  // namespace detail

}  // namespace quorvane
