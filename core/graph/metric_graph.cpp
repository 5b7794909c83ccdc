#include "graph/metric_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "foundation/interrupt.hpp"
#include "foundation/memory_budget.hpp"

namespace quorvane {

namespace {

// A label that is a whole number >= 0, saturated at the top of the unsigned
// range; none for any other value.
std::optional<std::uint64_t> triplet_label(double x) {
  if (!(x >= 0.0) || !std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Memory of the graph's per-edge records (endpoints, length, grid, two
// incidence entries while they are sorted and in the vertex lists).
void require_edge_memory(std::uint64_t n_edges) {
  constexpr std::uint64_t per_edge = sizeof(MetricGraph::Endpoints) + sizeof(double) + sizeof(Grid1D<double>) +
                                     2 * (sizeof(MetricGraph::Endpoints) + 2 * sizeof(EdgeEnd)) +
                                     sizeof(VertexIncidence);
  require_memory(bytes_of(n_edges, per_edge));
}

// Builders of n uniform edges whose largest label is n: create's checks 3 and
// 4 in create's order, then the label bound, before n edges are allocated.
Status check_uniform_edges(std::uint64_t n, double edge_length, std::size_t n_grid) {
  if (n_grid < 4)
    return Err(CoreError::domain_violation("an edge needs at least 4 grid points (Catmull-Rom stencil); n_grid = ",
                                           static_cast<double>(n_grid)));
  if (!(std::isfinite(edge_length) && edge_length > 0.0))
    return Err(CoreError::domain_violation("all edge lengths must be finite and positive", 0.0));
  if (n >= kMetricVertexLimit)
    return Err(CoreError::domain_violation("vertex index must be < 4294967296", static_cast<double>(n)));
  require_edge_memory(n);
  return ok_status();
}

// The per-edge loops of a build poll for interrupts once per this many edges.
constexpr std::size_t kEdgesPerPoll = 4096;

Status poll_every(std::size_t i) { return i % kEdgesPerPoll == 0 ? poll_interrupt() : ok_status(); }

// The edges of a uniform factory: edge i joins the ends of `ends_of(i)`, each
// of length `length`.  Both vectors are reserved, then written in one polled
// loop, so no separate (unpolled) pass clears them first.
template <class EndsOf>
Status uniform_edges(std::uint64_t n_edges, double length, std::vector<MetricGraph::Endpoints>& ends,
                     std::vector<double>& lengths, EndsOf ends_of) {
  ends.reserve(static_cast<std::size_t>(n_edges));
  lengths.reserve(static_cast<std::size_t>(n_edges));
  for (std::uint64_t i = 0; i < n_edges; ++i) {
    QV_TRY(poll_every(static_cast<std::size_t>(i)));
    ends.push_back(ends_of(i));
    lengths.push_back(length);
  }
  return ok_status();
}

struct IncidenceEntry {
  std::uint64_t vertex;
  EdgeEnd end;
};

// Stable sort of the incidence entries by vertex that polls for interrupts
// between blocks: each block of kSortBlock entries is sorted on its own, then
// neighbouring runs are merged pairwise (std::merge takes the left run's entry
// on ties), so the order equals that of one std::stable_sort.
Status stable_sort_by_vertex(std::vector<IncidenceEntry>& v) {
  constexpr std::size_t kSortBlock = std::size_t{1} << 16;
  const auto by_vertex = [](const IncidenceEntry& x, const IncidenceEntry& y) { return x.vertex < y.vertex; };
  const std::size_t n = v.size();
  if (std::is_sorted(v.begin(), v.end(), by_vertex)) return ok_status();
  for (std::size_t lo = 0; lo < n; lo += kSortBlock) {
    QV_TRY(poll_interrupt());
    std::stable_sort(v.begin() + static_cast<std::ptrdiff_t>(lo),
                     v.begin() + static_cast<std::ptrdiff_t>(std::min(lo + kSortBlock, n)), by_vertex);
  }
  if (n <= kSortBlock) return ok_status();
  std::vector<IncidenceEntry> buf(n);
  for (std::size_t width = kSortBlock; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      QV_TRY(poll_interrupt());
      const auto first = v.begin() + static_cast<std::ptrdiff_t>(lo);
      const auto mid = v.begin() + static_cast<std::ptrdiff_t>(std::min(lo + width, n));
      const auto last = v.begin() + static_cast<std::ptrdiff_t>(std::min(lo + 2 * width, n));
      std::merge(first, mid, mid, last, buf.begin() + static_cast<std::ptrdiff_t>(lo), by_vertex);
    }
    v.swap(buf);
  }
  return ok_status();
}

}  // namespace

Result<MetricGraph> MetricGraph::create(std::vector<Endpoints> edge_endpoints, std::vector<double> edge_lengths,
                                        std::size_t n_grid) {
  if (edge_endpoints.size() != edge_lengths.size())
    return Err(CoreError::domain_violation("the endpoint pairs and the edge lengths differ in number",
                                           static_cast<double>(edge_endpoints.size())));
  if (edge_endpoints.empty()) return Err(CoreError::domain_violation("graph must have at least 1 edge", 0.0));
  if (n_grid < 4)
    return Err(CoreError::domain_violation("an edge needs at least 4 grid points (Catmull-Rom stencil); n_grid = ",
                                           static_cast<double>(n_grid)));
  for (std::size_t e = 0; e < edge_lengths.size(); ++e) {
    QV_TRY(poll_every(e));
    const double l = edge_lengths[e];
    if (!(std::isfinite(l) && l > 0.0))
      return Err(CoreError::domain_violation("all edge lengths must be finite and positive", static_cast<double>(e)));
  }
  for (std::size_t e = 0; e < edge_endpoints.size(); ++e) {
    QV_TRY(poll_every(e));
    for (const std::uint64_t v : {edge_endpoints[e].first, edge_endpoints[e].second})
      if (v >= kMetricVertexLimit)
        return Err(CoreError::domain_violation("vertex index must be < 4294967296", static_cast<double>(v)));
  }
  const std::size_t n_edges = edge_endpoints.size();
  // The flat state holds n_edges·n values, the combined chain n_edges·(n − 1) + 1.
  if (n_grid > std::numeric_limits<std::size_t>::max() / n_edges ||
      n_grid * n_edges > std::vector<double>().max_size())
    return Err(CoreError::domain_violation("edge_n_grid_points * n_edges exceeds the addressable size",
                                           static_cast<double>(n_grid)));

  require_edge_memory(n_edges);
  MetricGraph g;
  g.n_grid_ = n_grid;
  g.grids_.reserve(n_edges);
  for (std::size_t e = 0; e < n_edges; ++e) {
    QV_TRY(poll_every(e));
    QV_ASSIGN_OR_RETURN(Grid1D<double> grid, Grid1D<double>::create(0.0, edge_lengths[e], n_grid));
    g.grids_.push_back(grid);
  }

  // Incidence: (label, edge, end) for every edge end, start before end; a
  // stable sort by label keeps each vertex's list in edge order with a loop's
  // start before its end.
  std::vector<IncidenceEntry> entries;
  entries.reserve(2 * n_edges);
  std::uint64_t max_label = 0;
  for (std::size_t e = 0; e < n_edges; ++e) {
    QV_TRY(poll_every(e));
    entries.push_back({edge_endpoints[e].first, {e, false}});
    entries.push_back({edge_endpoints[e].second, {e, true}});
    max_label = std::max({max_label, edge_endpoints[e].first, edge_endpoints[e].second});
  }
  QV_TRY(stable_sort_by_vertex(entries));
  for (std::size_t k = 0; k < entries.size(); ++k) {
    QV_TRY(poll_every(k));
    const IncidenceEntry& en = entries[k];
    if (g.touched_.empty() || g.touched_.back().vertex != en.vertex) g.touched_.push_back({en.vertex, {}});
    g.touched_.back().ends.push_back(en.end);
  }
  g.n_vertices_ = max_label + 1;
  g.endpoints_ = std::move(edge_endpoints);
  g.lengths_ = std::move(edge_lengths);
  return g;
}

Result<MetricGraph> MetricGraph::path(std::uint64_t n_edges, double edge_length, std::size_t n_grid) {
  if (n_edges == 0) return Err(CoreError::domain_violation("path graph requires n_edges >= 1", 0.0));
  QV_TRY(check_uniform_edges(n_edges, edge_length, n_grid));
  std::vector<Endpoints> ends;
  std::vector<double> lengths;
  QV_TRY(uniform_edges(n_edges, edge_length, ends, lengths, [](std::uint64_t i) { return Endpoints{i, i + 1}; }));
  return create(std::move(ends), std::move(lengths), n_grid);
}

Result<MetricGraph> MetricGraph::star(std::uint64_t n_arms, double edge_length, std::size_t n_grid) {
  if (n_arms == 0) return Err(CoreError::domain_violation("star graph requires n_arms >= 1", 0.0));
  QV_TRY(check_uniform_edges(n_arms, edge_length, n_grid));
  std::vector<Endpoints> ends;
  std::vector<double> lengths;
  QV_TRY(uniform_edges(n_arms, edge_length, ends, lengths, [](std::uint64_t i) { return Endpoints{0, i + 1}; }));
  return create(std::move(ends), std::move(lengths), n_grid);
}

Result<MetricGraph> MetricGraph::from_triplets(std::span<const double> values, std::size_t n_grid) {
  const std::size_t m = values.size() / 3;
  // Reserved, then written in the polled loop: no separate pass clears them.
  std::vector<Endpoints> ends;
  std::vector<double> lengths;
  ends.reserve(m);
  lengths.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    QV_TRY(poll_every(k));
    const std::optional<std::uint64_t> a = triplet_label(values[3 * k]), b = triplet_label(values[3 * k + 1]);
    if (!a || !b) return Err(CoreError::domain_violation(kTripletLabelNotWhole, static_cast<double>(k)));
    ends.push_back({*a, *b});
    lengths.push_back(values[3 * k + 2]);
  }
  return create(std::move(ends), std::move(lengths), n_grid);
}

std::span<const EdgeEnd> MetricGraph::incident_ends(std::uint64_t v) const {
  const auto it = std::lower_bound(touched_.begin(), touched_.end(), v,
                                   [](const VertexIncidence& r, std::uint64_t x) { return r.vertex < x; });
  if (it == touched_.end() || it->vertex != v) return {};
  return it->ends;
}

std::vector<std::size_t> MetricGraph::incident_edges(std::uint64_t v) const {
  std::vector<std::size_t> out;
  for (const EdgeEnd& en : incident_ends(v)) out.push_back(en.edge);
  return out;
}

Result<MetricGraph> MetricGraph::copy_polled(WorkPoll& poll) const {
  MetricGraph g;
  QV_ASSIGN_OR_RETURN(g.endpoints_, copied_polled<Endpoints>(endpoints_, poll));
  QV_ASSIGN_OR_RETURN(g.lengths_, copied_polled<double>(lengths_, poll));
  QV_ASSIGN_OR_RETURN(g.grids_, copied_polled<Grid1D<double>>(grids_, poll));
  g.touched_.reserve(touched_.size());
  for (const VertexIncidence& v : touched_) {
    g.touched_.push_back(v);
    QV_TRY(poll.tick(1 + v.ends.size()));
  }
  g.n_vertices_ = n_vertices_;
  g.n_grid_ = n_grid_;
  return g;
}

double MetricGraph::total_arc_length() const {
  double s = -0.0;
  for (const double l : lengths_) s += l;
  return s;
}

std::vector<GridFn1D<double>> MetricGraph::zero_edge_states() const {
  std::vector<GridFn1D<double>> out;
  out.reserve(grids_.size());
  for (const Grid1D<double>& g : grids_) out.push_back(GridFn1D<double>{g, std::vector<double>(g.n, 0.0)});
  return out;
}

Result<VertexProjection> VertexProjection::create(const MetricGraph& graph, std::uint64_t v) {
  if (v >= graph.n_vertices())
    return Err(CoreError::domain_violation("vertex_index must be < graph.n_vertices", static_cast<double>(v)));
  VertexProjection p;
  p.vertex_index = v;
  const std::span<const EdgeEnd> ends = graph.incident_ends(v);
  p.ends.assign(ends.begin(), ends.end());
  if (p.ends.empty()) return p;
  // Spacings relative to the first end's, so equal spacings give exactly 1/d.
  const auto spacing = [&](const EdgeEnd& en) { return graph.edge_grids()[en.edge].spacing(); };
  const double h0 = spacing(p.ends.front());
  double rel_sum = 0.0;
  for (const EdgeEnd& en : p.ends) {
    p.weights.push_back(spacing(en) / h0);
    rel_sum += p.weights.back();
    p.mass_share += 0.5 * spacing(en);
  }
  const bool equal = std::all_of(p.weights.begin(), p.weights.end(), [](double w) { return w == 1.0; });
  for (double& w : p.weights) w = equal ? 1.0 / static_cast<double>(p.ends.size()) : w / rel_sum;
  return p;
}

std::vector<std::size_t> VertexProjection::incident_edges() const {
  std::vector<std::size_t> out;
  for (const EdgeEnd& en : ends) out.push_back(en.edge);
  return out;
}

void VertexProjection::apply(std::vector<GridFn1D<double>>& states, double excess) const {
  const auto slot = [&](const EdgeEnd& en) -> double& {
    std::vector<double>& v = states[en.edge].values;
    return en.at_end ? v.back() : v.front();
  };
  double mean = 0.0;
  for (std::size_t k = 0; k < ends.size(); ++k) mean += weights[k] * slot(ends[k]);
  if (excess != 0.0) mean -= excess / mass_share;
  for (const EdgeEnd& en : ends) slot(en) = mean;
}

}  // namespace quorvane
