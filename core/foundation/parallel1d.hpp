// Parallel 1-D step driver and the process-wide thread-count rules.
//
// One Chernoff step of a point-rule kernel computes every output node
// independently: out[i] = rule(u, i, tau).  parallel_apply_into_1d runs the
// rule over all n nodes, inline on the calling thread for small grids or a
// budget of one thread, otherwise cut into contiguous tickets that run on the
// process-wide worker pool (worker_pool.hpp: the calling thread takes tickets
// too, and pool threads join as they can) and are all finished before the
// call returns.
//
// Thread-count rules:
//   budget T    = parallel1d_thread_override of the calling thread if set,
//                 else available_threads();
//   threshold P = parallel_threshold() (KESTRIN_PARALLEL_THRESHOLD, cached);
//   workers     = min(T, n / P); workers <= 1 runs inline, else at most
//                 `workers` threads run the step;
//   chunk       = ceil(n / workers) (the plan's per-worker share);
//   tickets     = plan_tickets(n, workers): about kTicketsPerWorker per worker,
//                 [k*size, min((k+1)*size, n)), taken by whichever thread is
//                 running.
// Every node's value depends only on the kernel, the sampled grid function and
// tau, so the destination is bit-identical for every budget, threshold,
// ticket cut and timing.
//
// Errors: a bad tau, or a reach the kernel knows to exceed the representable
// grid range (step_range.hpp), fails before anything is touched.  A step whose nodes are
// all computed but not all finite fails with check_all_finite's NanInf error
// (the first non-finite node in index order).  A point-rule failure
// ends its ticket; the inline path returns the lowest-index failure, the
// threaded path the first failure stored in time (other tickets run to their
// ends).  The
// destination is then partly written and must be discarded.  A chunk that
// throws: once every chunk has ended, an allocation failure (std::bad_alloc)
// is rethrown on the calling thread, anything else makes the step panic with
// "a scoped thread panicked"; a pool thread that cannot be started leaves the
// step to the threads there are (worker_pool.hpp).
//
// Kernel contract (K):
//   Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;
// evaluated for 0 <= i < n with an already checked tau; it only reads the
// kernel and f, may run on many threads at once, and its value for node i does
// not depend on the thread or on other nodes.
//
// Optional sampling-substitute hook: a kernel that samples something other than
// the source (for example a copy of it with another interpolation kind, or
// values prepared once per step) defines
//   const GridFn1D<double>* sampling_substitute(const GridFn1D<double>& src,
//                                               GridFn1D<double>& tmp) const;
// (or the same returning Result<const GridFn1D<double>*> when preparing can
// fail).  It is called once per step after the tau check and the resize of the
// destination, with tmp an empty grid function owned by the driver's frame; it
// returns &src to sample the source itself, or fills tmp and returns &tmp.  The
// point rule is then called with the returned grid function.  tmp is freed when
// the step returns, on every path.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/finite.hpp"
#include "foundation/first_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/step_range.hpp"
#include "foundation/worker_pool.hpp"

namespace quorvane {

// The step-size check of every 1-D step: tau NaN, infinite or negative (−0.0
// passes) fails with DomainViolation "tau must be finite and >= 0".
inline Status check_step_tau(double tau) {
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  return ok_status();
}

// The checks of every 1-D step before it touches a node: tau, then the reach
// the kernel knows in advance (step_range.hpp), in cells of the source's grid.
template <class K>
Status check_kernel_step(const K& kernel, double tau, const GridFn1D<double>& src) {
  QV_TRY(check_step_tau(tau));
  if (src.grid.n < 2) return ok_status();
  return check_kernel_reach(kernel, tau, src.grid.spacing());
}

// kernel.plan_steps(tau, uses) for a kernel that plans for the number of
// steps its plan serves (keeping a table only where it pays), else
// kernel.plan_steps(tau).
template <class K>
auto plan_steps_for(const K& kernel, double tau, std::size_t uses) {
  if constexpr (requires { kernel.plan_steps(tau, uses); }) {
    return kernel.plan_steps(tau, uses);
  } else {
    return kernel.plan_steps(tau);
  }
}

// ---- thread-count rules --------------------------------------------------------

// Per-thread thread budget that replaces the processor count in the drivers.
// Set to 1 by the column workers of evolve_batched_1d so nested steps stay on
// their thread.
inline thread_local std::optional<std::size_t> parallel1d_thread_override;

inline constexpr std::uint64_t kDefaultParallelThreshold = 2048;

// The threshold for one raw environment value (nullptr = unset): an optional
// leading '+' and one or more ASCII digits, nothing else, fitting in 64 bits
// unsigned; clamped to [64, 1000000].  Anything else gives 2048.
std::uint64_t parse_parallel_threshold(const char* value_or_null);

// Minimum number of nodes per worker: KESTRIN_PARALLEL_THRESHOLD parsed at the
// first use in the process and never read again.
std::uint64_t parallel_threshold();

// Number of processors this process may use (affinity mask, reduced by a
// cgroup CPU quota where one is set), queried once; 1 if the query fails.
std::size_t available_threads();

// The uncached query behind available_threads().
std::size_t query_available_threads();

// Whole CPUs allowed by a cgroup quota: ceil(quota / period), at least 1; none
// when there is no quota (quota < 0, "max") or the period is not positive.
std::optional<std::size_t> cpus_from_quota(long long quota_us, long long period_us);
// The same for the text of a cgroup v2 "cpu.max" file ("max 100000", "150000 100000").
std::optional<std::size_t> cpus_from_cpu_max(const char* text);

// Thread budget of the calling thread: the override if set (available_threads
// is then not consulted), else available_threads().
std::size_t thread_budget();

// Worker count and chunking for n nodes.  workers <= 1 means inline (chunk and
// chunks are then n and 1).
struct ChunkPlan {
  std::size_t workers = 0;
  std::size_t chunk = 0;
  std::size_t chunks = 0;
  bool inline_run() const { return workers <= 1; }
};
ChunkPlan plan_chunks(std::size_t n, std::size_t budget, std::uint64_t threshold);

// The tickets of a fan-out over n items on `workers` threads: about
// kTicketsPerWorker per worker (at least one item each), so that a thread
// that joins late or is preempted holds up little of the fan-out while the
// others take the rest.  Fixed by n and the worker count alone.
inline constexpr std::size_t kTicketsPerWorker = 4;
struct TicketPlan {
  std::size_t size = 0;   // items per ticket (the last may hold fewer)
  std::size_t count = 0;  // tickets
};
TicketPlan plan_tickets(std::size_t n, std::size_t workers, std::size_t max_size = SIZE_MAX);

namespace detail {

template <class K>
concept HasSamplingSubstitute = requires(const K& k, const GridFn1D<double>& s, GridFn1D<double>& t) {
  k.sampling_substitute(s, t);
};

template <class K>
struct PointLoop {
  const K* kernel;
  const GridFn1D<double>* sampled;
  double tau;
  double* dst;
  std::size_t n;
  std::size_t chunk;
  FirstErrorCell* slot;

  // Nodes [begin, end) in order; the first failure is returned.
  std::optional<CoreError> run(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i) {
      Result<double> r = kernel->apply_at(*sampled, i, tau);
      if (!r.ok()) return r.error();
      dst[i] = *r;
    }
    return std::nullopt;
  }

  static void run_chunk(void* ctx, std::size_t k) {
    const auto* self = static_cast<const PointLoop*>(ctx);
    const std::size_t begin = k * self->chunk;
    const std::size_t end = begin + self->chunk < self->n ? begin + self->chunk : self->n;
    if (auto e = self->run(begin, end)) self->slot->store_first(*e);
  }
};

}  // namespace detail

// fn(begin, end) over consecutive ranges covering [0, n), cut into the
// tickets of the chunk plan of the calling thread's budget and the threshold,
// raised to min_per_worker for work that needs more nodes per worker to pay
// for a thread (inline when the plan says so).  fn must not throw for a range
// it can finish; each range runs on one thread.  For work whose results do not
// depend on the cut.
template <class Fn>
void parallel_ranges(std::size_t n, std::uint64_t min_per_worker, const Fn& fn);

template <class Fn>
void parallel_ranges_1d(std::size_t n, const Fn& fn, std::uint64_t min_per_worker = 0) {
  parallel_ranges(n, std::max<std::uint64_t>(parallel_threshold(), min_per_worker), fn);
}

namespace detail {

template <class Fn>
struct RangeTickets {
  const Fn* fn;
  std::size_t size;
  std::size_t n;
  static void run(void* c, std::size_t k) {
    const auto* x = static_cast<const RangeTickets*>(c);
    const std::size_t begin = k * x->size;
    (*x->fn)(begin, begin + x->size < x->n ? begin + x->size : x->n);
  }
};

}  // namespace detail

// fn(begin, end) over consecutive ranges covering [0, n), with at least
// min_per_worker items per worker (0 counts as 1) and at most the calling
// thread's budget of workers, the ranges being the tickets of that worker
// count; the process-wide threshold is not consulted, so work whose cost per
// item is large can be spread over few items.  Inline when the plan says so,
// and on a pool thread.
template <class Fn>
void parallel_ranges(std::size_t n, std::uint64_t min_per_worker, const Fn& fn) {
  const ChunkPlan plan = plan_chunks(n, detail::on_pool_thread() ? 1 : thread_budget(), min_per_worker);
  if (plan.inline_run()) {
    fn(std::size_t{0}, n);
    return;
  }
  const TicketPlan t = plan_tickets(n, plan.workers);
  detail::RangeTickets<Fn> ctx{&fn, t.size, n};
  detail::run_chunks(t.count, plan.workers, &detail::RangeTickets<Fn>::run, &ctx);
}

// The same for long work that must stay interruptible: tickets of at most
// max_ticket items (at least 1), the calling thread polling poll_interrupt()
// between the tickets it runs (inline: between every two tickets).  On an
// interrupt no further ticket starts and the error is returned once the
// running ones have ended; the ranges not started are left undone.
template <class Fn>
Status parallel_ranges_polled(std::size_t n, std::uint64_t min_per_worker, std::size_t max_ticket, const Fn& fn) {
  const ChunkPlan plan = plan_chunks(n, detail::on_pool_thread() ? 1 : thread_budget(), min_per_worker);
  const std::size_t workers = std::max<std::size_t>(plan.workers, 1);
  const TicketPlan t = plan_tickets(n, workers, std::max<std::size_t>(max_ticket, 1));
  detail::RangeTickets<Fn> ctx{&fn, t.size, n};
  return detail::run_chunks_polled(t.count, workers, &detail::RangeTickets<Fn>::run, &ctx);
}

// dst[k] = value_at(k) -> Result<double> for every k < dst.size(), over the
// ranges of parallel_ranges_polled(dst.size(), min_per_worker, max_ticket).
// The interrupt, else the first error stored, is returned (dst then partly
// written).
template <class ValueAt>
Status fill_polled(std::span<double> dst, std::uint64_t min_per_worker, std::size_t max_ticket,
                   const ValueAt& value_at) {
  FirstErrorCell slot;
  QV_TRY(parallel_ranges_polled(dst.size(), min_per_worker, max_ticket, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      Result<double> v = value_at(k);
      if (!v.ok()) {
        slot.store_first(v.error());
        return;
      }
      dst[k] = *v;
    }
  }));
  if (auto e = slot.take_error()) return Err(*e);
  return ok_status();
}

// The driver with explicit budget and threshold (what parallel_apply_into_1d
// reads from the thread and the process); exposed so callers and tests can pin
// the plan.
template <class K>
Status parallel_apply_into_1d_planned(const K& kernel, double tau, const GridFn1D<double>& source,
                                      GridFn1D<double>& destination, std::size_t budget,
                                      std::uint64_t threshold) {
  QV_TRY(check_kernel_step(kernel, tau, source));
  if (&source == &destination) panic("parallel_apply_into_1d: source and destination must be distinct");
  const std::size_t n = source.values.size();
  destination.values.resize(n, 0.0);

  GridFn1D<double> tmp;
  const GridFn1D<double>* sampled = &source;
  if constexpr (detail::HasSamplingSubstitute<K>) {
    using Ret = decltype(kernel.sampling_substitute(source, tmp));
    if constexpr (std::is_convertible_v<Ret, const GridFn1D<double>*>) {
      sampled = kernel.sampling_substitute(source, tmp);
    } else {
      QV_ASSIGN_OR_RETURN(sampled, kernel.sampling_substitute(source, tmp));
    }
  }

  FirstErrorCell slot;
  const ChunkPlan plan = plan_chunks(n, detail::on_pool_thread() ? 1 : budget, threshold);
  const TicketPlan tickets = plan_tickets(n, plan.workers);
  detail::PointLoop<K> loop{&kernel, sampled, tau, destination.values.data(), n, tickets.size, &slot};
  if (plan.inline_run()) {
    if (auto e = loop.run(0, n)) return Err(*e);
  } else {
    detail::run_chunks(tickets.count, plan.workers, &detail::PointLoop<K>::run_chunk, &loop);
    if (auto e = slot.take_error()) return Err(*e);
  }
  return check_all_finite(destination.values);
}

// One step destination = F(tau) source of a point-rule kernel (see the top of
// this file).  source: n values, only read.  destination: its values are
// resized to n (truncated, or extended with zeros) and overwritten; its grid is
// left alone.  source and destination must be distinct objects.
template <class K>
Status parallel_apply_into_1d(const K& kernel, double tau, const GridFn1D<double>& source,
                              GridFn1D<double>& destination) {
  return parallel_apply_into_1d_planned(kernel, tau, source, destination, thread_budget(),
                                        parallel_threshold());
}

// The same called as a kernel's apply_into through the ChernoffFunction
// interface; the pool is not used.
template <class K>
Status parallel_apply_into_1d(const K& kernel, double tau, const GridFn1D<double>& source,
                              GridFn1D<double>& destination, ScratchPool<double>& /*pool*/) {
  return parallel_apply_into_1d(kernel, tau, source, destination);
}

}  // namespace quorvane
