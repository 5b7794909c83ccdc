// The sparse matrix of the library: a square compressed-row matrix with its
// Gershgorin bound computed once and a kind tag.
//
// A Laplacian is assembled from a graph (combinatorial L = D - W, or
// normalized I - D^-1/2 W D^-1/2) or taken from a caller's compressed-row
// arrays (from_csr_parts, kind GeneralSymmetric).  Rows assembled from a graph
// hold the off-diagonal entries in ascending column order and then the
// diagonal entry last; arrays from from_csr_parts are kept in the caller's
// order, unchanged.  rho_bar is the largest absolute row sum (0 for no rows);
// it bounds the spectral radius; band is the largest distance |i - j| between
// a row i and a column j it stores (what a chunk of rows reads beyond its own
// rows).  A Laplacian never changes after construction and is shared through
// LaplacianHandle.
//
// Threaded products: a product (or a step of several) is spread over workers
// only when each worker gets at least kSparseEntriesPerWorker stored entries
// and at least parallel_threshold() rows.  65,536 entries are about 32 us of
// work when the rows are in cache (0.49 ns per entry measured on a grid graph
// of 10^4 nodes) and about 100 us when they stream from memory (1.5 ns per
// entry at 10^6 nodes): enough that handing a share to another thread costs
// little next to it, also when that thread has to be woken or is preempted.
//
// Error contract: from_csr_parts returns a refusal (CoreError::refusal,
// OutOfDomain; the kCsr texts below), first failure in this order:
//   row_ptr of another length than n_nodes + 1     kCsrIndptrLength
//   the first k with row_ptr[k] > row_ptr[k+1]     kCsrIndptrDecreasing
//   col_idx or vals of another length than row_ptr[n_nodes]
//                                                  kCsrEntryCounts
//   the first entry of col_idx >= n_nodes          kCsrColumn
// Nothing else is validated (symmetry, finiteness, sorted or unique columns,
// row_ptr[0] = 0).  from_csr_parts and laplacian_from_graph_polled poll for an
// interrupt as they walk the rows (WorkPoll, interrupt.hpp) and then fail with
// interrupted_error().  matvec has no error value; a misuse of its length
// contract is an internal failure (panic).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "graph/graph.hpp"

namespace quorvane {

enum class LaplacianKind : std::uint8_t { Combinatorial = 0, Normalized = 1, GeneralSymmetric = 2 };

// Minimum stored entries per worker of a threaded sparse product (see above).
inline constexpr std::uint64_t kSparseEntriesPerWorker = 65536;

// The refusals of compressed-row arrays (CoreError::refusal), shared by every
// matrix built from them.  They name the arrays as the Python classes take
// them, SciPy's names: indptr (row_ptr), indices (col_idx), data (vals) and
// the dimension n.
inline constexpr const char* kCsrIndptrLength = "indptr has {a|entry|entries}; n = {b} takes n + 1 = {c}";
inline constexpr const char* kCsrIndptrDecreasing = "indptr must not decrease; indptr[{a}] = {b} > indptr[{c}] = {d}";
inline constexpr const char* kCsrEntryCounts =
    "indices has {a|entry|entries} and data has {b|entry|entries}; indptr[{c}] = {d} takes {d} of each";
inline constexpr const char* kCsrColumn = "indices[{a}] = {b} is not a column; n = {c} takes columns 0 to {d}";
inline constexpr const char* kCsrFirstIndptr = "indptr[0] = {a}; it must be 0";
inline constexpr const char* kCsrNoRows = "n = 0; the matrix needs at least 1 row";
// NanInf: a = the entry's position, b = its value.
inline constexpr const char* kCsrNonFinite = "data[{a}] = {b}; every entry must be finite";

// The refusals above with their numbers.
inline CoreError csr_indptr_length(std::size_t length, std::uint64_t n) {
  return CoreError::refusal(Refused::Value, kCsrIndptrLength, static_cast<double>(length), static_cast<double>(n),
                            static_cast<double>(n) + 1.0);
}
inline CoreError csr_indptr_decreasing(std::uint64_t k, std::uint64_t at_k, std::uint64_t at_next) {
  return CoreError::refusal(Refused::Value, kCsrIndptrDecreasing, static_cast<double>(k), static_cast<double>(at_k),
                            static_cast<double>(k) + 1.0, static_cast<double>(at_next));
}
inline CoreError csr_entry_counts(std::size_t indices, std::size_t data, std::uint64_t n, std::uint64_t nnz) {
  return CoreError::refusal(Refused::Value, kCsrEntryCounts, static_cast<double>(indices), static_cast<double>(data),
                            static_cast<double>(n), static_cast<double>(nnz));
}
inline CoreError csr_column(std::size_t p, std::uint64_t column, std::uint64_t n) {
  return CoreError::refusal(Refused::Value, kCsrColumn, static_cast<double>(p), static_cast<double>(column),
                            static_cast<double>(n), static_cast<double>(n) - 1.0);
}
inline CoreError csr_non_finite(std::size_t p, double value) {
  return CoreError::refusal(Refused::NonFinite, kCsrNonFinite, static_cast<double>(p), value);
}

// band of a matrix whose rows have not been looked at: any row may read any
// column.
inline constexpr std::uint64_t kUnknownBand = ~std::uint64_t{0};

// The worker plan of a threaded pass over `rows` rows holding `entries`
// stored entries: at most the budget, at least kSparseEntriesPerWorker
// entries and parallel_threshold() rows per worker (inline when that leaves
// one worker, or on a pool thread).
ChunkPlan plan_sparse_rows(std::size_t rows, std::uint64_t entries);

// The largest |i - col| over the entries of rows 0 .. n_nodes-1 (0 without
// entries), ticking `poll` (a WorkPoll or NoWorkPoll) with the work of every
// row; fails only with an interrupt.
template <class Poll>
Result<std::uint64_t> band_of_polled(std::span<const std::uint64_t> row_ptr, std::span<const std::uint32_t> col_idx,
                                     std::uint64_t n_nodes, Poll& poll) {
  std::uint64_t band = 0;
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    for (std::uint64_t j = row_ptr[i]; j < row_ptr[i + 1]; ++j) {
      const std::uint64_t c = col_idx[j];
      band = std::max(band, c > i ? c - i : i - c);
    }
    QV_TRY(poll.tick(1 + row_ptr[i + 1] - row_ptr[i]));
  }
  return band;
}

template <class F>
struct Laplacian;

// A non-owning look at a square compressed-row matrix: the arrays a Laplacian
// holds, or a caller's values read on a fixed pattern (one per time sample,
// say) without copying them into a Laplacian.  The arrays must outlive the
// view; row_ptr has n_nodes + 1 entries and every column index is below
// n_nodes.  The products are exactly those of Laplacian (below).
template <class F>
struct LaplacianView {
  std::uint64_t n_nodes = 0;
  std::span<const std::uint64_t> row_ptr;
  std::span<const std::uint32_t> col_idx;
  std::span<const F> vals;

  LaplacianView() = default;
  LaplacianView(std::uint64_t n, std::span<const std::uint64_t> rp, std::span<const std::uint32_t> ci,
                std::span<const F> v) noexcept
      : n_nodes(n), row_ptr(rp), col_idx(ci), vals(v) {}
  // Implicit, so that a Laplacian can be passed wherever a view is taken.
  LaplacianView(const Laplacian<F>& l) noexcept;  // NOLINT(google-explicit-constructor)

  void matvec(std::span<const F> x, std::span<F> y) const;
  void matvec_parallel(std::span<const F> x, std::span<F> y) const;
  void matvec_rows(std::span<const F> x, std::span<F> y, std::size_t begin, std::size_t end) const;
  // The length contract of matvec for an x of x_size and a y of y_size
  // values (a violation panics with matvec's message).
  void check_product(std::size_t x_size, std::size_t y_size) const;
};

template <class F>
struct Laplacian {
  std::vector<std::uint64_t> row_ptr;
  std::vector<std::uint32_t> col_idx;
  std::vector<F> vals;
  std::uint64_t n_nodes = 0;
  F rho_bar = F{0};
  LaplacianKind kind = LaplacianKind::Combinatorial;
  std::uint64_t band = kUnknownBand;

  LaplacianView<F> view() const noexcept { return LaplacianView<F>(*this); }

  // y = L x for rows 0 .. y.size()-1: each y[i] is the sum of vals[j]*x[col[j]]
  // over row i in storage order, accumulated from +0 with every product
  // rounded before it is added.  y.size() <= n_nodes and x must cover every
  // column that those rows read (x.size() >= n_nodes always does); checked
  // once per call, a violation panics.  Safe to call from many threads at once.
  void matvec(std::span<const F> x, std::span<F> y) const { view().matvec(x, y); }

  // The same product with the rows cut into contiguous chunks on the worker
  // pool (plan_sparse_rows); every y[i] is computed exactly as by matvec, so
  // the result is bit-identical.  Inline for small matrices, a budget of one
  // thread, or a call from a pool thread.
  void matvec_parallel(std::span<const F> x, std::span<F> y) const { view().matvec_parallel(x, y); }

  // Rows [begin, end) of the product, without the length check.
  void matvec_rows(std::span<const F> x, std::span<F> y, std::size_t begin, std::size_t end) const {
    view().matvec_rows(x, y, begin, end);
  }
};

template <class F>
LaplacianView<F>::LaplacianView(const Laplacian<F>& l) noexcept
    : n_nodes(l.n_nodes), row_ptr(l.row_ptr), col_idx(l.col_idx), vals(l.vals) {}

template <class F>
using LaplacianHandle = std::shared_ptr<const Laplacian<F>>;

template <class F>
LaplacianHandle<F> share_laplacian(Laplacian<F> l) {
  return std::make_shared<const Laplacian<F>>(std::move(l));
}

// The combinatorial (normalized = false) or normalized Laplacian of g.
// Degrees are the weight sums of the rows in stored order; in the normalized
// kind an off-diagonal entry is -w / sqrt(d_v * d_u) (0 when either degree is
// not positive) and the diagonal 1 (0 for an isolated node).  The normalized
// entries do not depend on a common scale of the weights: where d_v * d_u (or
// a degree sum) would leave the double range, the entry is computed from the
// degrees' exponents apart, so every scale gives the entries of scale 1 up to
// rounding; at ordinary scales the product above is used, bit for bit.
Laplacian<double> laplacian_from_graph(const Graph<double>& g, bool normalized);
// The same assembly, polling for an interrupt as it goes (for set-up calls
// that may be stopped); fails only with interrupted_error().
Result<Laplacian<double>> laplacian_from_graph_polled(const Graph<double>& g, bool normalized);
// Single precision: always combinatorial, all arithmetic in float.
Laplacian<float> laplacian_from_graph(const Graph<float>& g);
Result<Laplacian<float>> laplacian_from_graph_polled(const Graph<float>& g);

// A caller's arrays as a GeneralSymmetric (or the given kind) matrix; see the
// error contract above.  The vectors are consumed.
Result<Laplacian<double>> from_csr_parts(std::uint64_t n_nodes, std::vector<std::uint64_t> row_ptr,
                                         std::vector<std::uint32_t> col_idx, std::vector<double> vals,
                                         LaplacianKind kind);

// The edges recorded in the strict upper triangle: (u, v, -val) for every
// stored entry of row u with u < v and val < 0, rows in order, entries in
// storage order.  For a combinatorial Laplacian of a graph: each edge once
// with its weight.
std::vector<EdgeTriplet<double>> laplacian_edges(const Laplacian<double>& l);

// The largest absolute row sum over rows 0 .. n-1 (rows summed in storage
// order from 0; a row replaces the maximum only when strictly greater, so a NaN
// row never enters).  `poll` (a WorkPoll or NoWorkPoll) is ticked with the
// work of every row; the polled form fails only with an interrupt.
template <class F, class Poll>
Result<F> gershgorin_bound_polled(std::span<const std::uint64_t> row_ptr, std::span<const F> vals,
                                  std::uint64_t n_nodes, Poll& poll) {
  F best = F{0};
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    F sum = F{0};
    for (std::uint64_t j = row_ptr[i]; j < row_ptr[i + 1]; ++j) sum += std::abs(vals[j]);
    if (sum > best) best = sum;
    QV_TRY(poll.tick(1 + row_ptr[i + 1] - row_ptr[i]));
  }
  return best;
}
template <class F>
F gershgorin_bound(std::span<const std::uint64_t> row_ptr, std::span<const F> vals, std::uint64_t n_nodes) {
  NoWorkPoll none;
  return gershgorin_bound_polled<F>(row_ptr, vals, n_nodes, none).value();
}

template <class F>
void LaplacianView<F>::check_product(std::size_t x_size, std::size_t y_size) const {
  const std::size_t rows = y_size;
  if (rows == 0) return;
  if (rows > n_nodes) panic("Laplacian::matvec: y has " + std::to_string(rows) + " entries, more than the " +
                            std::to_string(n_nodes) + " rows");
  // One check for the whole call: every column read by rows [0, rows) must be
  // inside x.  x.size() >= n_nodes covers every valid matrix; a shorter x is
  // accepted only when the rows actually read stay inside it.
  if (x_size < n_nodes) {
    for (std::uint64_t j = row_ptr[0]; j < row_ptr[rows]; ++j)
      if (col_idx[j] >= x_size)
        panic("Laplacian::matvec: column " + std::to_string(col_idx[j]) + " outside x of length " +
              std::to_string(x_size));
  }
}

template <class F>
void LaplacianView<F>::matvec(std::span<const F> x, std::span<F> y) const {
  if (y.empty()) return;
  check_product(x.size(), y.size());
  matvec_rows(x, y, 0, y.size());
}

template <class F>
void LaplacianView<F>::matvec_rows(std::span<const F> x, std::span<F> y, std::size_t begin, std::size_t end) const {
  const std::uint64_t* rp = row_ptr.data();
  const std::uint32_t* ci = col_idx.data();
  const F* va = vals.data();
  const F* xp = x.data();
  F* yp = y.data();
  for (std::size_t i = begin; i < end; ++i) {
    F acc = F{0};
    const std::uint64_t stop = rp[i + 1];
    for (std::uint64_t j = rp[i]; j < stop; ++j) acc += va[j] * xp[ci[j]];
    yp[i] = acc;
  }
}

template <class F>
void LaplacianView<F>::matvec_parallel(std::span<const F> x, std::span<F> y) const {
  const std::size_t rows = std::min<std::size_t>(y.size(), n_nodes);
  const ChunkPlan plan = plan_sparse_rows(y.size(), rows == 0 ? 0 : row_ptr[rows] - row_ptr[0]);
  if (plan.inline_run()) {
    matvec(x, y);
    return;
  }
  struct Job {
    const LaplacianView* l;
    std::span<const F> x;
    std::span<F> y;
    std::size_t chunk;
    static void run(void* ctx, std::size_t k) {
      const auto* j = static_cast<const Job*>(ctx);
      const std::size_t begin = k * j->chunk;
      const std::size_t end = std::min(begin + j->chunk, j->y.size());
      j->l->matvec_rows(j->x, j->y, begin, end);
    }
  };
  // Length contract once for the whole product (the chunks skip it).
  if (y.size() > n_nodes || (x.size() < n_nodes && y.size() > 0)) {
    matvec(x, y);  // reports the misuse, or handles a short x that the rows never exceed
    return;
  }
  Job job{this, x, y, plan.chunk};
  detail::run_chunks(plan.chunks, plan.workers, &Job::run, &job);
}

extern template struct Laplacian<double>;
extern template struct Laplacian<float>;
extern template struct LaplacianView<double>;
extern template struct LaplacianView<float>;

}  // namespace quorvane
