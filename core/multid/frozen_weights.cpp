#include "multid/frozen_weights.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "diffusion1d/septic_expansion.hpp"
#include "foundation/fixed_stencil.hpp"
#include "foundation/memory_budget.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/worker_pool.hpp"

namespace quorvane {

bool frozen_coefficient(const DiffusionChernoff& k) {
  if (k.coeffs.uniform_a() || k.coeffs.kind() == CoeffSource::Kind::Constant) return false;
  const std::optional<double> d1 = k.coeffs.fn(1).uniform_value();
  const std::optional<double> d2 = k.coeffs.fn(2).uniform_value();
  return d1 && d2 && *d1 == 0.0 && *d2 == 0.0;
}

namespace {

// Offsets of the dense sums: a sample at most kMaxFrozenReach + 6 nodes out
// touches nodes up to 6 further.
constexpr std::int64_t kOrigin = static_cast<std::int64_t>(kMaxFrozenReach) + 13;

// One sample of the five-node rule, ω times the septic value at node offset
// q, as weights of the ten nodes first .. first + 9 around the node.
struct SampleTerms {
  double omega;
  std::int64_t first;
  double node_w[10];
};

SampleTerms septic_sample(double omega, double q) {
  const double fl = std::floor(q);
  const std::array<double, 8> basis = septic_basis(q - fl);
  double b[8];
  std::copy(basis.begin(), basis.end(), b);
  SampleTerms t{omega, static_cast<std::int64_t>(fl) - 4, {}};
  kSepticExpansion.add_node_weights(b, t.node_w);
  return t;
}

// The kernel's grid serves the axis: the same node positions and septic
// sampling of the axis (what its stencils depend on).
bool kernel_on_axis(const DiffusionChernoff& k, const Grid1D<double>& axis) {
  return axis.interp.tag == InterpTag::SepticHermite && k.grid.n == axis.n && k.grid.xmin == axis.xmin &&
         k.grid.xmax == axis.xmax && axis.n >= 4;
}

// The reach a node of a line of n nodes may have at most.
std::size_t line_max_reach(std::size_t n) { return std::min(kMaxFrozenReach, (n - 1) / 2); }

// The weights of every node p of one kernel's line: put(p, m, Ŵ_{m,p}) for
// m = 1 .. limit(p) (zero beyond the node's own reach), node_reach[p] set;
// false when a node has no frozen stencil or its reach exceeds its limit.
template <class Limit, class Put>
bool line_weights(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis, const Limit& limit,
                  std::uint32_t* node_reach, const Put& put) {
  const std::size_t n = axis.n;
  const std::size_t max_reach = line_max_reach(n);
  double node_w[kMaxFrozenReach];
  for (std::size_t p = 0; p < n; ++p) {
    const Result<double> a = k.coeffs.a(k.grid.node(p));
    if (!a.ok() || !std::isfinite(*a) || *a < 0.0) return false;
    const std::optional<std::size_t> reach = frozen_node_weights(*a, tau, axis, max_reach, node_w);
    const std::size_t most = limit(p);
    if (!reach || *reach > most) return false;
    node_reach[p] = static_cast<std::uint32_t>(*reach);
    for (std::size_t m = 1; m <= most; ++m) put(p, m, m <= *reach ? node_w[m - 1] : 0.0);
  }
  return true;
}

// The reach every node p of k's line can have at most, into bound[p]: its
// widest samples sit ±q nodes out, q = 2·sqrt(3·a·τ)/h formed as
// frozen_node_weights forms it, and their septic cells touch nodes up to
// floor(q) + 5 out, the farthest frozen_node_weights sums; no node reaches
// beyond line_max_reach (nor one whose coefficient does not evaluate to a
// finite value: its line has no table).
void node_reach_bounds(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis, std::uint32_t* bound) {
  const double h = axis.spacing();
  const std::size_t most = line_max_reach(axis.n);
  for (std::size_t p = 0; p < axis.n; ++p) {
    const Result<double> a = k.coeffs.a(k.grid.node(p));
    const double q = a.ok() ? 2.0 * std::sqrt(3.0 * *a * tau) / h : 0.0;
    const bool finite = a.ok() && std::isfinite(*a) && *a >= 0.0 && q <= static_cast<double>(most);
    bound[p] = static_cast<std::uint32_t>(finite ? std::min(most, static_cast<std::size_t>(q) + 5) : most);
  }
}

}  // namespace

std::optional<std::size_t> frozen_node_weights(double a, double tau, const Grid1D<double>& grid,
                                               std::size_t max_reach, double* w) {
  // Offsets in node units of the pairs ±2·sqrt(τ·a) and ±2·sqrt(3·a·τ).
  const double h = grid.spacing();
  const double q1 = 2.0 * std::sqrt(a * tau) / h;
  const double q3 = 2.0 * std::sqrt(3.0 * a * tau) / h;
  if (!(q3 <= static_cast<double>(max_reach) + 6.0) || !(q1 >= 0.0)) return std::nullopt;  // also NaN
  // The samples touch offsets up to floor(q3) + 5 either way; only those are
  // summed and scanned (the rest would be zeros).
  const std::int64_t span = static_cast<std::int64_t>(q3) + 6;
  // sums[kOrigin + d]: the weight of the node at offset d, the node's own
  // weight plus ω times each sample's node weights, added in the order
  // q1, −q1, q3, −q3; each offset is summed once in registers.
  const SampleTerms samples[4] = {septic_sample(kFiveNodeW1, q1), septic_sample(kFiveNodeW1, -q1),
                                  septic_sample(kFiveNodeW3, q3), septic_sample(kFiveNodeW3, -q3)};
  double sums[2 * kOrigin + 1];
  for (std::int64_t d = -span; d <= span; ++d) {
    double v = d == 0 ? kFiveNodeW0 : 0.0;
    for (const SampleTerms& t : samples) {
      const std::int64_t j = d - t.first;
      if (j >= 0 && j < 10) v += t.omega * t.node_w[j];
    }
    sums[kOrigin + d] = v;
  }
  const auto weight = [&](std::int64_t m) { return 0.5 * (sums[kOrigin + m] + sums[kOrigin - m]); };  // Ŵ_m
  std::size_t reach = 0;
  for (std::int64_t m = std::min(static_cast<std::int64_t>(max_reach) + 12, span); m >= 1; --m) {
    if (weight(m) != 0.0) {
      reach = static_cast<std::size_t>(m);
      break;
    }
  }
  if (reach > max_reach) return std::nullopt;
  for (std::size_t m = 1; m <= reach; ++m) w[m - 1] = weight(static_cast<std::int64_t>(m));
  return reach;
}

std::shared_ptr<const FrozenLine> frozen_line(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis) {
  if (!frozen_coefficient(k) || !kernel_on_axis(k, axis)) return nullptr;
  const std::size_t n = axis.n;
  std::vector<std::uint32_t> node_reach(n, 0);
  node_reach_bounds(k, tau, axis, node_reach.data());
  const std::size_t limit = *std::max_element(node_reach.begin(), node_reach.end());
  std::vector<double> w(limit * n);
  if (!line_weights(k, tau, axis, [&](std::size_t) { return limit; }, node_reach.data(),
                    [&](std::size_t p, std::size_t m, double v) { w[(m - 1) * n + p] = v; }))
    return nullptr;
  auto line = std::make_shared<FrozenLine>();
  line->n = n;
  line->reach = *std::max_element(node_reach.begin(), node_reach.end());
  w.resize(line->reach * n);
  w.shrink_to_fit();
  line->w = std::move(w);
  line->node_reach = std::move(node_reach);
  return line;
}

std::size_t FrozenLines::max_reach() const {
  return reach.empty() ? 0 : *std::max_element(reach.begin(), reach.end());
}

std::uint64_t frozen_lines_bytes_bound(std::size_t lines, double a_max, double tau, const Grid1D<double>& axis) {
  // The widest sample lies 2·sqrt(3·a·τ)/h nodes out; its septic cell reaches
  // six nodes further.
  const double h = axis.spacing();
  const double q = 2.0 * std::sqrt(3.0 * std::max(a_max, 0.0) * tau) / h;
  const double reach = std::min(static_cast<double>(kMaxFrozenReach), std::ceil(q) + 6.0);
  const double bytes = reach * static_cast<double>(axis.n) * static_cast<double>(lines) * sizeof(double);
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::uint64_t frozen_lines_build_bytes(std::size_t lines, double a_max, double tau, const Grid1D<double>& axis) {
  return bytes_sum(frozen_lines_bytes_bound(lines, a_max, tau, axis),
                   bytes_of(bytes_of(lines, axis.n), sizeof(std::uint32_t)));
}

namespace {

// Lines per chunk of the table builds, so that a chunk is a few hundred
// microseconds of work.
constexpr std::size_t kLinesPerChunk = 8;

// Runs body(line) for every line in chunks of kLinesPerChunk on the pool,
// the calling thread polling for an interrupt between its chunks (whose error
// is returned).
template <class Body>
Status for_lines_polled(std::size_t count, const Body& body) {
  struct Ctx {
    const Body* body;
    std::size_t count;
  } ctx{&body, count};
  const auto run = [](void* p, std::size_t c) {
    const Ctx& x = *static_cast<const Ctx*>(p);
    for (std::size_t l = c * kLinesPerChunk; l < std::min(x.count, (c + 1) * kLinesPerChunk); ++l) (*x.body)(l);
  };
  const std::size_t chunks = (count + kLinesPerChunk - 1) / kLinesPerChunk;
  return detail::run_chunks_polled(chunks, detail::on_pool_thread() ? 1 : thread_budget(), run, &ctx);
}

// The table of a set of lines, one kernel per line: first every node's reach
// bound (node_reach_bounds), which fixes each entry's share of the table (the
// largest bound of its lanes; Place sets `at` and the number of values);
// then every line's weights written into their places (Place::index), up to
// its entry's bound (zeros beyond a node's own reach); then each entry's
// reach, the largest of its lanes'.  None when a line has no frozen stencil.
template <class Place>
Result<std::shared_ptr<const FrozenLines>> build_lines(std::span<const DiffusionChernoff> kernels, double tau,
                                                       const Grid1D<double>& axis, std::size_t entries,
                                                       std::size_t lanes) {
  using Table = std::shared_ptr<const FrozenLines>;
  for (const DiffusionChernoff& k : kernels)
    if (!frozen_coefficient(k) || !kernel_on_axis(k, axis)) return Table{};
  const std::size_t n = axis.n;
  const std::size_t count = kernels.size();
  // A reach per node of every line: first its bound, then its own.
  std::vector<std::uint32_t> node_reach(count * n, 0);
  QV_TRY(for_lines_polled(count, [&](std::size_t l) {
    node_reach_bounds(kernels[l], tau, axis, node_reach.data() + l * n);
  }));
  auto table = std::make_shared<FrozenLines>();
  table->lanes = lanes;
  table->reach.assign(entries, 0);
  for (std::size_t l = 0; l < count; ++l)
    for (std::size_t p = 0; p < n; ++p) Place::reach(*table, l, p, node_reach[l * n + p]);
  const std::vector<std::uint32_t> bound = table->reach;
  table->at.resize(entries);
  std::size_t total = 0;
  for (std::size_t e = 0; e < entries; ++e) {
    table->at[e] = total;
    total += static_cast<std::size_t>(bound[e]) * lanes;
  }
  table->w.reset(new double[total]);  // every value written by the lines below
  table->reach.assign(entries, 0);
  std::atomic<bool> failed{false};
  QV_TRY(for_lines_polled(count, [&](std::size_t l) {
    if (failed.load(std::memory_order_relaxed)) return;
    double* w = table->w.get();
    const FrozenLines& t = *table;
    if (!line_weights(kernels[l], tau, axis, [&](std::size_t p) { return bound[Place::entry(l, p)]; },
                      node_reach.data() + l * n,
                      [&](std::size_t p, std::size_t m, double v) { w[Place::index(t, l, p, m)] = v; }))
      failed.store(true, std::memory_order_relaxed);
  }));
  if (failed.load()) return Table{};
  for (std::size_t l = 0; l < count; ++l)
    for (std::size_t p = 0; p < n; ++p) Place::reach(*table, l, p, node_reach[l * n + p]);
  return Table(std::move(table));
}

// Rows: entry = line, lane = node.
struct RowPlace {
  static std::size_t entry(std::size_t l, std::size_t) { return l; }
  static std::size_t index(const FrozenLines& t, std::size_t l, std::size_t p, std::size_t m) {
    return t.at[l] + (m - 1) * t.lanes + p;
  }
  static void reach(FrozenLines& t, std::size_t l, std::size_t, std::uint32_t r) { t.reach[l] = std::max(t.reach[l], r); }
};
// Columns: entry = node, lane = line.
struct ColumnPlace {
  static std::size_t entry(std::size_t, std::size_t p) { return p; }
  static std::size_t index(const FrozenLines& t, std::size_t l, std::size_t p, std::size_t m) {
    return t.at[p] + (m - 1) * t.lanes + l;
  }
  static void reach(FrozenLines& t, std::size_t, std::size_t p, std::uint32_t r) { t.reach[p] = std::max(t.reach[p], r); }
};

}  // namespace

Result<std::shared_ptr<const FrozenLines>> frozen_rows(std::span<const DiffusionChernoff> kernels, double tau,
                                                       const Grid1D<double>& axis) {
  return build_lines<RowPlace>(kernels, tau, axis, kernels.size(), axis.n);
}

Result<std::shared_ptr<const FrozenLines>> frozen_columns(std::span<const DiffusionChernoff> kernels, double tau,
                                                          const Grid1D<double>& axis) {
  return build_lines<ColumnPlace>(kernels, tau, axis, axis.n, kernels.size());
}

}  // namespace quorvane
