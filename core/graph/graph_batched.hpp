// Batched column evolution: C node signals of one graph (a column block, column
// c at [c*N, (c+1)*N)) evolved by n_steps equal steps of one kernel.
//
// evolve_batched checks the block, then runs one column on the calling thread
// (C = 1) or fans the columns out over the process-wide worker pool
// (evolve_columns_parallel): at most the thread budget of workers, each taking
// a contiguous run of columns with its own two signal buffers and ScratchPool
// for all of its columns and steps.  A column's numbers depend only on its
// input, the kernel, tau and n_steps, so every column is bit-identical to
// evolving it alone, whatever C, the budget or the timing.
//
// Kernel contract (K), one step of length tau from one signal into another:
//   Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
//                     ScratchPool<double>& pool) const;     // fallible step, or
//   void   apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
//                     ScratchPool<double>& pool) const;     // infallible step
// read concurrently by every worker.
//
// Error contract of evolve_batched (DomainViolation, in this order, before any work):
//   "the block has N = 0 rows; an evolution needs at least 1"                            value 0
//   "the source and destination blocks differ in length"        value len(src)
//   "the block's length is not a whole number of columns of n_nodes values" value len(src)
// A failing step ends its own column (its destination column is not written);
// the other columns run to completion and the error of the lowest failing
// column is returned.  A worker that throws: after every column has finished,
// an allocation failure is rethrown on the calling thread and anything else
// makes the call panic ("a scoped thread panicked"), as run_chunks
// (foundation/worker_pool.hpp) reports it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/grid_batched.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"

namespace quorvane {

template <class K>
inline constexpr bool kFallibleStep =
    std::is_same_v<decltype(std::declval<const K&>().apply_into(0.0, std::declval<const GraphSignal<double>&>(),
                                                                std::declval<GraphSignal<double>&>(),
                                                                std::declval<ScratchPool<double>&>())),
                   Status>;

// One step from -> to and the finiteness check of its result
// (check_finite_from: the input's refusal when `from` holds NaN or inf, the
// result's otherwise).
template <class K>
Status checked_step(const K& kernel, double tau, const GraphSignal<double>& from, GraphSignal<double>& to,
                    ScratchPool<double>& pool) {
  if constexpr (kFallibleStep<K>) {
    QV_TRY(kernel.apply_into(tau, from, to, pool));
  } else {
    kernel.apply_into(tau, from, to, pool);
  }
  return check_finite_from(to.values, from.values);
}

// Whether s is the refusal of a non-finite result computed from finite data.
inline bool is_overflow_refusal(const Status& s) {
  return !s.ok() && s.error().kind == ErrorKind::DomainViolation && s.error().text != nullptr &&
         std::strcmp(s.error().text, kNonFiniteResultMessage) == 0;
}

// One column: A = 0 + src (so -0 arrives as +0), n_steps steps alternating
// A -> B (odd steps) and B -> A (even steps), the last state (A for an even
// n_steps, including 0; B for an odd one) copied into dst.  A failing step, a
// step whose result is not finite (check_finite_from: the input's refusal when
// src holds NaN or inf, the result's otherwise; also for infallible kernels)
// or an interrupt between steps returns at once and leaves dst alone.  src, dst, A and B have N values.
//
// Every kernel here is linear.  A step that overflows from finite data (the
// products L f of a graph with large weights, for data near 1e300) is run
// once more on the data divided by the power of two that brings them to unit
// size, and its result multiplied back (foundation/pow2_scale.hpp): a result
// that is a double is then returned, and only one beyond the double range is
// refused.
// Steps that do not overflow cost nothing extra; those that do run twice.
template <class K>
Status evolve_column(const K& kernel, std::uint64_t n_steps, std::span<const double> src, double tau,
                     std::span<double> dst, GraphSignal<double>& a, GraphSignal<double>& b,
                     ScratchPool<double>& pool) {
  std::fill(a.values.begin(), a.values.end(), 0.0);
  const std::size_t load = std::min(src.size(), a.values.size());
  for (std::size_t i = 0; i < load; ++i) a.values[i] += src[i];
  for (std::uint64_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    GraphSignal<double>& from = k % 2 == 0 ? a : b;
    GraphSignal<double>& to = k % 2 == 0 ? b : a;
    Status step = checked_step(kernel, tau, from, to, pool);
    const int exponent = is_overflow_refusal(step) ? unit_exponent(from.values) : 0;
    if (exponent != 0) {
      // `from` is not read after this step (it receives the next one).
      scale_by_pow2(from.values, -exponent);
      step = checked_step(kernel, tau, from, to, pool);
      if (step.ok()) {
        scale_by_pow2(to.values, exponent);
        step = check_all_finite(to.values);
      }
    }
    QV_TRY(step);
  }
  const std::vector<double>& last = n_steps % 2 == 1 ? b.values : a.values;
  std::copy(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(std::min(last.size(), dst.size())), dst.begin());
  return ok_status();
}

namespace detail {

// The error of the lowest failing column.
class LowestColumnError {
 public:
  void store(std::size_t column, const CoreError& e) {
    std::lock_guard<std::mutex> lk(m_);
    if (!error_ || column < error_->first) error_.emplace(column, e);
  }
  Status result() const {
    if (error_) return Err(error_->second);
    return ok_status();
  }

 private:
  std::mutex m_;
  std::optional<std::pair<std::size_t, CoreError>> error_;
};

template <class K>
struct GraphColumnRuns {
  const K* kernel;
  const GraphHandle<double>* graph;
  std::uint64_t n_steps;
  double tau;
  std::span<const double> src;
  std::span<double> dst;
  std::size_t n;
  std::size_t columns;
  std::size_t per_worker;
  LowestColumnError* errors;
  std::thread::id caller;
  std::atomic<bool>* stop;

  static void run(void* ctx, std::size_t worker) {
    const auto* self = static_cast<const GraphColumnRuns*>(ctx);
    ThreadOverrideGuard serial(1);
    const bool on_caller = std::this_thread::get_id() == self->caller;
    std::optional<ScopedInterruptHook> forward;
    if (!on_caller) forward.emplace(InterruptHook{&stop_requested, self->stop});
    const std::size_t first = worker * self->per_worker;
    const std::size_t last = std::min(first + self->per_worker, self->columns);
    ScratchPool<double> pool;
    GraphSignal<double> a = GraphSignal<double>::zeros(*self->graph);
    GraphSignal<double> b = GraphSignal<double>::zeros(*self->graph);
    std::exception_ptr thrown;
    for (std::size_t c = first; c < last; ++c) {
      try {
        const Status s = evolve_column(*self->kernel, self->n_steps, self->src.subspan(c * self->n, self->n), self->tau,
                                       self->dst.subspan(c * self->n, self->n), a, b, pool);
        if (!s.ok()) {
          if (on_caller && is_interrupted(s.error())) self->stop->store(true, std::memory_order_relaxed);
          self->errors->store(c, s.error());
        }
      } catch (...) {
        // The other columns of this run still finish; the call panics afterwards.
        if (!thrown) thrown = std::current_exception();
      }
    }
    if (thrown) std::rethrow_exception(thrown);
  }
};

}  // namespace detail

// The fan-out for C >= 2 columns (see the top of the file).  Preconditions:
// n_nodes = the graph's node count >= 1, src and dst of C*n_nodes values.
template <class K>
Status evolve_columns_parallel(const K& kernel, const GraphHandle<double>& graph, std::uint64_t n_steps,
                               std::span<const double> src, double tau, std::span<double> dst, std::size_t n_nodes) {
  const std::size_t columns = src.size() / n_nodes;
  const std::size_t workers = std::max<std::size_t>(std::min(columns, thread_budget()), 1);
  const std::size_t per_worker = columns / workers + (columns % workers != 0 ? 1 : 0);
  const std::size_t runs = columns / per_worker + (columns % per_worker != 0 ? 1 : 0);
  detail::LowestColumnError errors;
  std::atomic<bool> stop{false};
  detail::GraphColumnRuns<K> job{&kernel, &graph,     n_steps, tau,
                                 src,     dst,        n_nodes, columns,
                                 per_worker, &errors, std::this_thread::get_id(), &stop};
  detail::run_chunks(runs, workers, &detail::GraphColumnRuns<K>::run, &job, true);
  return errors.result();
}

// The block checks of the error contract above; the number of columns.
inline Result<std::size_t> count_block_columns(std::uint64_t n_nodes, std::size_t src_len, std::size_t dst_len) {
  if (n_nodes == 0)
    return Err(CoreError::domain_violation("the block has N = 0 rows; an evolution needs at least 1", 0.0));
  if (src_len != dst_len)
    return Err(CoreError::domain_violation("the source and destination blocks differ in length",
                                           static_cast<double>(src_len)));
  if (src_len % n_nodes != 0)
    return Err(CoreError::domain_violation("the block's length is not a whole number of columns of n_nodes values",
                                           static_cast<double>(src_len)));
  return static_cast<std::size_t>(src_len / n_nodes);
}

// The checked entry: tau = t / n_steps, then one column inline or the fan-out.
template <class K>
Status evolve_batched(const K& kernel, const GraphHandle<double>& graph, std::uint64_t n_steps,
                      std::span<const double> src, double t, std::span<double> dst) {
  const std::uint64_t n = graph->n_nodes;
  QV_ASSIGN_OR_RETURN(const std::size_t columns, count_block_columns(n, src.size(), dst.size()));
  if (columns == 0) return ok_status();
  const double tau = t / static_cast<double>(n_steps);
  if (columns == 1) {
    ScratchPool<double> pool;
    GraphSignal<double> a = GraphSignal<double>::zeros(graph);
    GraphSignal<double> b = GraphSignal<double>::zeros(graph);
    return evolve_column(kernel, n_steps, src, tau, dst, a, b, pool);
  }
  return evolve_columns_parallel(kernel, graph, n_steps, src, tau, dst, static_cast<std::size_t>(n));
}

// The graph on which the Magnus K=6 batched driver binds its signals: the
// path graph on n nodes.
inline Result<Graph<double>> path_graph_for_signals(std::uint64_t n) { return Graph<double>::path(n); }

}  // namespace quorvane
