#include "graph/quantum_graph_heat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/coeff.hpp"
#include "foundation/finite.hpp"
#include "foundation/hermite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/panic.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {

namespace {

ShiftChernoff1D half_heat_kernel(const Grid1D<double>& grid) {
  return ShiftChernoff1D::builtin(grid, &coef_one_half, &coef_zero, &coef_zero, 0.5);
}

// The shift rule over the whole grid, serially on the calling thread (a
// budget of one thread never fans out); dst is resized to src's length,
// which reuses its storage.
Status edge_step(const ShiftChernoff1D& kernel, double tau, const GridFn1D<double>& src, GridFn1D<double>& dst) {
  return parallel_apply_into_1d_planned(kernel, tau, src, dst, 1, parallel_threshold());
}

// Value of an edge at position p >= 0, in nodes counted from one of its ends
// (its last node when from_end): the node value when p is whole, else cubic Lagrange on the four
// nearest nodes inside the edge.  Past the far end the edge is folded back
// (even reflection, period 2(n − 1)).
double arm_value(const GridFn1D<double>& f, bool from_end, double p) {
  const std::vector<double>& v = f.values;
  const std::size_t n = v.size();
  const double last = static_cast<double>(n - 1);
  if (p > last) {
    p = std::fmod(p, 2.0 * last);
    if (p > last) p = 2.0 * last - p;
  }
  const auto node = [&](std::size_t j) { return from_end ? v[n - 1 - j] : v[j]; };
  const double fl = std::floor(p);
  const std::size_t j0 = std::min(fl < 1.0 ? std::size_t{0} : static_cast<std::size_t>(fl) - 1, n - 4);
  const double x = p - static_cast<double>(j0);  // in [0, 3]
  if (x == std::floor(x)) return node(j0 + static_cast<std::size_t>(x));
  const double x1 = x - 1.0, x2 = x - 2.0, x3 = x - 3.0;
  return ((-(x1 * x2 * x3) / 6.0) * node(j0) + (x * x2 * x3 * 0.5) * node(j0 + 1)) +
         ((-(x * x1 * x3) * 0.5) * node(j0 + 2) + (x * x1 * x2 / 6.0) * node(j0 + 3));
}

// Node m >= 0 of an edge counted from one of its ends, folded back past the
// other.
double arm_node(const GridFn1D<double>& f, bool from_end, std::int64_t m) {
  const std::size_t n = f.values.size();
  const std::size_t j = mirror_index(m, n);
  return from_end ? f.values[n - 1 - j] : f.values[j];
}

}  // namespace

std::vector<double> flatten_edge_values(const std::vector<GridFn1D<double>>& states, std::size_t n_per_edge) {
  std::vector<double> out;
  out.reserve(states.size() * n_per_edge);
  for (const GridFn1D<double>& s : states) out.insert(out.end(), s.values.begin(), s.values.end());
  return out;
}

Result<QuantumGraphHeatChernoff> QuantumGraphHeatChernoff::create(const MetricGraph& graph) {
  // Every loop below walks all vertices or edges: polled, so a build of
  // millions of edges can be stopped.
  WorkPoll poll;
  QuantumGraphHeatChernoff k;
  QV_ASSIGN_OR_RETURN(k.graph_, graph.copy_polled(poll));
  // The projections' vector is reserved at its size, counted first, so that
  // it is never moved, unpolled, as it grows.
  std::size_t joined = 0;
  for (const VertexIncidence& v : graph.touched_vertices()) {
    joined += v.ends.size() >= 2 ? 1 : 0;
    QV_TRY(poll.tick());
  }
  k.projections_.reserve(joined);
  for (const VertexIncidence& v : graph.touched_vertices()) {
    QV_TRY(poll.tick(1 + v.ends.size()));
    if (v.ends.size() < 2) continue;
    QV_ASSIGN_OR_RETURN(VertexProjection p, VertexProjection::create(graph, v.vertex));
    k.projections_.push_back(std::move(p));
  }
  k.edge_kernels_.reserve(graph.n_edges());
  for (const Grid1D<double>& g : graph.edge_grids()) {
    k.edge_kernels_.push_back(half_heat_kernel(g));
    QV_TRY(poll.tick());
  }

  k.min_spacing_ = std::numeric_limits<double>::infinity();
  for (const Grid1D<double>& g : graph.edge_grids()) {
    k.min_spacing_ = std::min(k.min_spacing_, g.spacing());
    QV_TRY(poll.tick());
  }

  const auto& ends = graph.edge_endpoints();
  const auto& lengths = graph.edge_lengths();
  bool chain = graph.n_edges() >= 2;
  for (const VertexIncidence& v : graph.touched_vertices()) {
    chain = chain && v.ends.size() <= 2;
    QV_TRY(poll.tick());
  }
  for (std::size_t e = 0; chain && e < graph.n_edges(); ++e) {
    chain = std::fabs(lengths[e] - lengths[0]) < 1e-12 && graph.edge_grids()[e].n == graph.n_grid();
    if (chain && e + 1 < graph.n_edges()) chain = ends[e].second == ends[e + 1].first;
    QV_TRY(poll.tick());
  }
  if (!chain) {
    for (const VertexProjection& p : k.projections_) {
      for (const EdgeEnd& en : p.ends)
        if (lengths[en.edge] < k.limit_length_ ||
            (lengths[en.edge] == k.limit_length_ && en.edge < k.limit_edge_)) {
          k.limit_length_ = lengths[en.edge];
          k.limit_edge_ = en.edge;
        }
      QV_TRY(poll.tick(1 + p.ends.size()));
    }
    return k;
  }
  double total = 0.0;
  for (const double l : lengths) {
    total += l;
    QV_TRY(poll.tick());
  }
  const std::size_t intervals = graph.n_edges() * (graph.n_grid() - 1);
  if (ends.back().second == ends.front().first) {
    // Closed: nodes 0 .. intervals − 1, node `intervals` being node 0 again.
    const double h = total / static_cast<double>(intervals);
    QV_ASSIGN_OR_RETURN(const Grid1D<double> grid,
                        Grid1D<double>::create(0.0, h * static_cast<double>(intervals - 1), intervals,
                                               BoundaryPolicy<double>::periodic()));
    k.combined_ = half_heat_kernel(grid);
    k.min_spacing_ = std::min(k.min_spacing_, grid.spacing());
    k.mode_ = Mode::Cycle;
  } else {
    QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(0.0, total, intervals + 1));
    k.combined_ = half_heat_kernel(grid);
    k.min_spacing_ = std::min(k.min_spacing_, grid.spacing());
    k.mode_ = Mode::Chain;
  }
  return k;
}

QuantumGraphHeatChernoff::Work QuantumGraphHeatChernoff::make_work() const {
  Work w;
  if (combined_) {
    w.chain = GridFn1D<double>{combined_->grid, std::vector<double>(combined_->grid.n, 0.0)};
    w.half = w.chain;
  } else {
    w.mid = graph_.zero_edge_states();
    w.excess.assign(projections_.size(), 0.0);
  }
  return w;
}

Status QuantumGraphHeatChernoff::apply_into(double tau, const std::vector<GridFn1D<double>>& src,
                                            std::vector<GridFn1D<double>>& dst, Work& work) const {
  const std::size_t n_edges = graph_.n_edges();
  if (src.size() != n_edges || dst.size() != n_edges)
    panic("QuantumGraphHeatChernoff::apply_into: src and dst need one grid function per edge");
  for (std::size_t e = 0; e < n_edges; ++e)
    if (src[e].values.size() < n_per_edge())
      panic("QuantumGraphHeatChernoff::apply_into: an edge has fewer than n values");
  QV_TRY(check_step_tau(tau));
  // The samples of a half step lie √τ from their node (2√(aτ/2), a = 1/2):
  // refused from 2^52 nodes of the finest grid on (step_range.hpp).
  QV_TRY(check_step_reach(std::sqrt(tau), min_spacing_));
  if (combined_) return combined_step(tau, src, dst, work);
  if (work.mid.size() != n_edges || work.excess.size() != projections_.size())
    panic("QuantumGraphHeatChernoff::apply_into: work not from make_work");
  const double half_tau = tau * 0.5;
  QV_TRY(vertex_half_step(half_tau, src, work.mid, work));
  return vertex_half_step(half_tau, work.mid, dst, work);
}

Status QuantumGraphHeatChernoff::combined_step(double tau, const std::vector<GridFn1D<double>>& src,
                                               std::vector<GridFn1D<double>>& dst, Work& work) const {
  const std::size_t n_edges = graph_.n_edges();
  const std::size_t n = n_per_edge();
  std::vector<double>& chain = work.chain.values;
  if (chain.size() != combined_->grid.n) panic("QuantumGraphHeatChernoff::apply_into: work not from make_work");
  const std::size_t len = chain.size();
  // Edge e covers chain[e(n−1) .. e(n−1) + n − 1] (modulo len on a cycle); a
  // vertex between two edges takes their mean where they disagree.
  const auto joined = [](double a, double b) { return a == b ? a : 0.5 * a + 0.5 * b; };
  for (std::size_t e = 0; e < n_edges; ++e) {
    const std::vector<double>& v = src[e].values;
    const std::size_t first = e * (n - 1);
    const std::size_t count = std::min(n, len - first);
    std::copy_n(v.begin(), count, chain.begin() + static_cast<std::ptrdiff_t>(first));
    if (e > 0) chain[first] = joined(src[e - 1].values[n - 1], v[0]);
  }
  if (mode_ == Mode::Cycle) chain[0] = joined(src[n_edges - 1].values[n - 1], src[0].values[0]);
  const double half_tau = tau * 0.5;
  QV_TRY(edge_step(*combined_, half_tau, work.chain, work.half));
  QV_TRY(edge_step(*combined_, half_tau, work.half, work.chain));
  for (std::size_t e = 0; e < n_edges; ++e) {
    dst[e].values.resize(n);
    for (std::size_t j = 0; j < n; ++j) dst[e].values[j] = chain[(e * (n - 1) + j) % len];
  }
  for (const VertexProjection& p : projections_) p.apply(dst);
  return ok_status();
}

Status QuantumGraphHeatChernoff::vertex_half_step(double tau, const std::vector<GridFn1D<double>>& src,
                                                  std::vector<GridFn1D<double>>& dst, Work& work) const {
  const std::size_t n_edges = graph_.n_edges();
  for (std::size_t e = 0; e < n_edges; ++e) QV_TRY(edge_step(edge_kernels_[e], tau, src[e], dst[e]));
  // The edge steps reflected at every end; where a vertex joins edges the
  // continued samples replace the reflected ones.  All of them are added
  // before any vertex is joined: on a short edge the reach of one end may
  // cover the node at the other.
  const double s = 2.0 * std::sqrt(0.5 * tau);  // the edge kernel's 2√(aτ)
  for (std::size_t k = 0; k < projections_.size(); ++k) {
    double added = 0.0;
    work.sums_spacing = std::numeric_limits<double>::quiet_NaN();
    if (s > 0.0)
      for (std::size_t end = 0; end < projections_[k].degree(); ++end) {
        QV_ASSIGN_OR_RETURN(const double m, continue_end(s, projections_[k], end, src, dst, work));
        added += m;
      }
    work.excess[k] = added;
  }
  for (std::size_t k = 0; k < projections_.size(); ++k) {
    const VertexProjection& p = projections_[k];
    p.apply(dst, work.excess[k]);
    const EdgeEnd& en = p.ends.front();
    QV_TRY(check_finite_result(en.at_end ? dst[en.edge].values.back() : dst[en.edge].values.front()));
  }
  return ok_status();
}

Result<double> QuantumGraphHeatChernoff::continue_end(double s, const VertexProjection& p,
                                                      std::size_t end, const std::vector<GridFn1D<double>>& src,
                                                      std::vector<GridFn1D<double>>& dst, Work& work) const {
  const EdgeEnd& a = p.ends[end];
  const std::size_t n = n_per_edge();
  const double h = graph_.edge_grids()[a.edge].spacing();
  const double r = s / h;  // the sample distance in nodes of this edge, below 2^52 (apply_into)

  // Positions count nodes from the vertex into the edge.  The samples i ± r
  // whose windows (nodes ⌊x⌋ − 4 .. ⌊x⌋ + 5) can read a node beyond the vertex
  // are those of nodes i <= i_hi; the nodes beyond it they read lie in
  // [j_lo, j_hi].  All of this depends on the edge only through h.
  const std::int64_t i_hi = std::min(static_cast<std::int64_t>(n - 1), static_cast<std::int64_t>(std::floor(r)) + 4);
  const std::int64_t j_lo = static_cast<std::int64_t>(std::floor(-r)) - 4;
  const std::int64_t j_hi =
      std::min<std::int64_t>(-1, static_cast<std::int64_t>(std::floor(static_cast<double>(i_hi) - r)) + 5);
  const std::size_t count = static_cast<std::size_t>(j_hi - j_lo + 2);  // the ghosts and one zero node after them

  // Σ_b u_b(m·h) over the ends b at the vertex, u_b(z) the value of end b's
  // edge at distance z from it; shared by the ends of equal spacing.
  if (!(work.sums_spacing == h)) {
    work.sums.assign(count, 0.0);
    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
      const double m = static_cast<double>(-j);
      double sum = 0.0;
      for (const EdgeEnd& eb : p.ends) {
        const double hb = graph_.edge_grids()[eb.edge].spacing();
        sum += arm_value(src[eb.edge], eb.at_end, hb == h ? m : m * (h / hb));
      }
      work.sums[static_cast<std::size_t>(j - j_lo)] = sum;
    }
    work.sums_spacing = h;
  }
  // Continued minus reflected value at node j = −m: (2/d)·Σ_b u_b(m·h) − 2·u_a(m).
  const double two_over_d = 2.0 / static_cast<double>(p.degree());
  std::vector<double>& ghost = work.ghost;
  ghost.assign(count, 0.0);
  for (std::int64_t j = j_lo; j <= j_hi; ++j) {
    const std::size_t k = static_cast<std::size_t>(j - j_lo);
    ghost[k] = two_over_d * work.sums[k] - 2.0 * arm_node(src[a.edge], a.at_end, -j);
  }

  const Grid1D<double> local{static_cast<double>(j_lo), static_cast<double>(j_hi + 1), count,
                             BoundaryPolicy<double>::zero(), InterpKind::septic_hermite()};
  std::vector<double>& out = dst[a.edge].values;
  double mass = 0.0;
  for (std::int64_t i = 0; i <= i_hi; ++i) {
    const double x = static_cast<double>(i);
    const double up = septic_hermite_sample_f64(ghost.data(), local, x + r);
    const double down = septic_hermite_sample_f64(ghost.data(), local, x - r);
    const double c = 0.25 * down + 0.25 * up;
    if (c == 0.0) continue;
    const std::size_t node = a.at_end ? n - 1 - static_cast<std::size_t>(i) : static_cast<std::size_t>(i);
    out[node] += c;
    QV_TRY(check_finite_result(out[node]));
    mass += (node == 0 || node == n - 1 ? 0.5 : 1.0) * c;
  }
  return h * mass;
}

Result<std::vector<double>> QuantumGraphHeatChernoff::evolve_flat(std::span<const double> flat, double t,
                                                                  std::uint64_t n_steps) const {
  const std::size_t n = n_per_edge();
  if (flat.size() != graph_.n_edges() * n) panic("QuantumGraphHeatChernoff::evolve_flat: flat state length");
  // Two per-edge buffers, the step's work (at most two more) and the result.
  require_memory(bytes_of(flat.size(), 5 * sizeof(double)));
  std::vector<GridFn1D<double>> a = graph_.zero_edge_states();
  std::vector<GridFn1D<double>> b = graph_.zero_edge_states();
  for (std::size_t e = 0; e < a.size(); ++e)
    std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(e * n), n, a[e].values.begin());
  Work work = make_work();
  const double tau = t / static_cast<double>(n_steps);
  for (std::uint64_t s = 0; s < n_steps; ++s) {
    if (s > 0) QV_TRY(poll_interrupt());
    QV_TRY(apply_into(tau, a, b, work));
    std::swap(a, b);
  }
  return flatten_edge_values(a, n);
}

}  // namespace quorvane
