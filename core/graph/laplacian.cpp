#include "graph/laplacian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quorvane {

ChunkPlan plan_sparse_rows(std::size_t rows, std::uint64_t entries) {
  const std::size_t budget = detail::on_pool_thread() ? 1 : thread_budget();
  const std::size_t by_entries = static_cast<std::size_t>(entries / kSparseEntriesPerWorker);
  return plan_chunks(rows, std::min(budget, by_entries), parallel_threshold());
}

namespace {

// Assembly shared by every kind: `offdiag(u, v, w, d)` gives the value of the
// stored graph entry (v, w) of row u, `diag(d_u)` the diagonal.  Each row's
// off-diagonal pairs are sorted by column (graph rows already are) and the
// diagonal appended last.  When some degree overflows to infinity,
// `on_overflow(degree, poll)` runs once after the degrees, before the rows.
// `poll` is ticked with the work of every row (its entries and one for the
// row) and fails only with an interrupt; with a poll that never fails the
// assembly cannot fail.  The arrays are reserved and appended to, so their
// memory is first written by the polled passes.
template <class F, class OffDiag, class Diag, class OnOverflow, class Poll>
Result<Laplacian<F>> assemble(const Graph<F>& g, OffDiag offdiag, Diag diag, OnOverflow on_overflow,
                              LaplacianKind kind, Poll& poll) {
  const std::uint64_t n = g.n_nodes;
  std::vector<F> degree;
  degree.reserve(static_cast<std::size_t>(n));
  bool overflow = false;
  for (std::uint64_t u = 0; u < n; ++u) {
    F d = F{0};
    for (F w : g.row_weights(u)) d += w;
    degree.push_back(d);
    overflow = overflow || std::isinf(d);
    QV_TRY(poll.tick(1 + g.row_ptr[u + 1] - g.row_ptr[u]));
  }
  if (overflow) QV_TRY(on_overflow(degree, poll));
  Laplacian<F> l;
  l.n_nodes = n;
  l.kind = kind;
  const std::size_t entries = g.col_idx.size() + static_cast<std::size_t>(n);
  l.row_ptr.reserve(static_cast<std::size_t>(n) + 1);
  l.col_idx.reserve(entries);
  l.vals.reserve(entries);
  l.row_ptr.push_back(0);
  std::vector<std::pair<std::uint32_t, F>> row;
  for (std::uint64_t u = 0; u < n; ++u) {
    const auto cols = g.row_cols(u);
    const auto ws = g.row_weights(u);
    row.clear();
    for (std::size_t e = 0; e < cols.size(); ++e) row.push_back({cols[e], offdiag(u, cols[e], ws[e], degree)});
    sort_row_by_column(row.data(), row.size());
    for (const auto& [c, v] : row) {
      l.col_idx.push_back(c);
      l.vals.push_back(v);
    }
    l.col_idx.push_back(static_cast<std::uint32_t>(u));
    l.vals.push_back(diag(degree[u]));
    l.row_ptr.push_back(l.col_idx.size());
    QV_TRY(poll.tick(1 + cols.size()));
  }
  QV_ASSIGN_OR_RETURN(l.rho_bar, (gershgorin_bound_polled<F>(l.row_ptr, l.vals, n, poll)));
  QV_ASSIGN_OR_RETURN(l.band, band_of_polled(l.row_ptr, l.col_idx, n, poll));
  return l;
}

template <class F, class Poll>
Result<Laplacian<F>> combinatorial(const Graph<F>& g, Poll& poll) {
  return assemble(
      g, [](std::uint64_t, std::uint32_t, F w, const std::vector<F>&) { return -w; }, [](F d) { return d; },
      [](const std::vector<F>&, Poll&) { return ok_status(); }, LaplacianKind::Combinatorial, poll);
}

// A positive degree d·2^scale as f·2^(2k) with f in [0.5, 2).
double split_degree(double d, int scale, int& half_exp) {
  int e = 0;
  double f = std::frexp(d, &e);  // d = f·2^e, f in [0.5, 1)
  e += scale;
  if (e % 2 != 0) {
    f *= 2.0;
    --e;
  }
  half_exp = e / 2;
  return f;
}

// -w / sqrt(deg_v·deg_u) for positive degrees deg = d·2^scale.  The product is
// formed directly when it is a normal number (always, at ordinary weights);
// otherwise (weights near the ends of the double range, where it overflows or
// underflows although the entry is of order 1) every degree is split as
// f·2^(2k) and the entry is -(w·2^-(k_u + k_v)) / sqrt(f_v·f_u).  Power-of-two
// scalings are exact, so this is the value the direct form would give with an
// unbounded exponent.
double normalized_entry(double w, double d_u, int scale_u, double d_v, int scale_v) {
  if (scale_u == 0 && scale_v == 0) {
    const double p = d_v * d_u;
    if (p >= std::numeric_limits<double>::min() && p <= std::numeric_limits<double>::max())
      return (-w) / std::sqrt(p);
  }
  int k_u = 0, k_v = 0;
  const double f_u = split_degree(d_u, scale_u, k_u);
  const double f_v = split_degree(d_v, scale_v, k_v);
  return (-std::ldexp(w, -(k_u + k_v))) / std::sqrt(f_v * f_u);
}

// A degree whose sum overflows (weights adding up past the double range) is
// summed again with every weight scaled by 2^-kDegreeScale.
constexpr int kDegreeScale = 64;

template <class Poll>
Result<Laplacian<double>> laplacian_of(const Graph<double>& g, bool normalized, Poll& poll) {
  if (!normalized) return combinatorial(g, poll);
  // Every degree summed again from the scaled weights, a row at a time
  // (ticked with the row's work), when some degree overflows.
  std::vector<double> scaled;
  const auto rescale = [&](const std::vector<double>&, Poll& p) -> Status {
    scaled.reserve(static_cast<std::size_t>(g.n_nodes));
    for (std::uint64_t x = 0; x < g.n_nodes; ++x) {
      double s = 0.0;
      for (const double w : g.row_weights(x)) s += std::ldexp(w, -kDegreeScale);
      scaled.push_back(s);
      QV_TRY(p.tick(1 + g.degree(x)));
    }
    return ok_status();
  };
  const auto degree_of = [&](std::uint64_t u, const std::vector<double>& d, int& scale) {
    scale = 0;
    if (!std::isinf(d[u])) return d[u];
    // deg = scaled·2^kDegreeScale.
    scale = kDegreeScale;
    return scaled[u];
  };
  return assemble(
      g,
      [&](std::uint64_t u, std::uint32_t v, double w, const std::vector<double>& d) {
        if (!(d[u] > 0.0) || !(d[v] > 0.0)) return 0.0;
        int scale_u = 0, scale_v = 0;
        const double d_u = degree_of(u, d, scale_u);
        const double d_v = degree_of(v, d, scale_v);
        return normalized_entry(w, d_u, scale_u, d_v, scale_v);
      },
      [](double d) { return d > 0.0 ? 1.0 : 0.0; }, rescale, LaplacianKind::Normalized, poll);
}

}  // namespace

Laplacian<double> laplacian_from_graph(const Graph<double>& g, bool normalized) {
  NoWorkPoll none;
  return laplacian_of(g, normalized, none).value();
}

Result<Laplacian<double>> laplacian_from_graph_polled(const Graph<double>& g, bool normalized) {
  WorkPoll poll;
  return laplacian_of(g, normalized, poll);
}

Laplacian<float> laplacian_from_graph(const Graph<float>& g) {
  NoWorkPoll none;
  return combinatorial(g, none).value();
}

Result<Laplacian<float>> laplacian_from_graph_polled(const Graph<float>& g) {
  WorkPoll poll;
  return combinatorial(g, poll);
}

Result<Laplacian<double>> from_csr_parts(std::uint64_t n_nodes, std::vector<std::uint64_t> row_ptr,
                                         std::vector<std::uint32_t> col_idx, std::vector<double> vals,
                                         LaplacianKind kind) {
  // n + 1 without wrap-around: an n of 2^64 - 1 can match no vector length.
  if (n_nodes == UINT64_MAX || row_ptr.size() != n_nodes + 1)
    return Err(csr_indptr_length(row_ptr.size(), n_nodes));
  WorkPoll poll;
  for (std::uint64_t k = 0; k < n_nodes; ++k) {
    if (row_ptr[k] > row_ptr[k + 1]) return Err(csr_indptr_decreasing(k, row_ptr[k], row_ptr[k + 1]));
    QV_TRY(poll.tick());
  }
  const std::uint64_t e = row_ptr[n_nodes];
  if (col_idx.size() != e || vals.size() != e) return Err(csr_entry_counts(col_idx.size(), vals.size(), n_nodes, e));
  for (std::size_t p = 0; p < col_idx.size(); ++p) {
    if (col_idx[p] >= n_nodes) return Err(csr_column(p, col_idx[p], n_nodes));
    QV_TRY(poll.tick());
  }
  Laplacian<double> l;
  QV_ASSIGN_OR_RETURN(l.rho_bar, (gershgorin_bound_polled<double>(row_ptr, vals, n_nodes, poll)));
  QV_ASSIGN_OR_RETURN(l.band, band_of_polled(row_ptr, col_idx, n_nodes, poll));
  l.row_ptr = std::move(row_ptr);
  l.col_idx = std::move(col_idx);
  l.vals = std::move(vals);
  l.n_nodes = n_nodes;
  l.kind = kind;
  return l;
}

std::vector<EdgeTriplet<double>> laplacian_edges(const Laplacian<double>& l) {
  std::vector<EdgeTriplet<double>> out;
  for (std::uint64_t u = 0; u < l.n_nodes; ++u)
    for (std::uint64_t j = l.row_ptr[u]; j < l.row_ptr[u + 1]; ++j)
      if (u < l.col_idx[j] && l.vals[j] < 0.0)
        out.push_back({static_cast<std::uint32_t>(u), l.col_idx[j], -l.vals[j]});
  return out;
}

template struct Laplacian<double>;
template struct Laplacian<float>;
template struct LaplacianView<double>;
template struct LaplacianView<float>;

}  // namespace quorvane
