#include "multid/frozen_weights.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "foundation/fd_stencils.hpp"
#include "foundation/fixed_stencil.hpp"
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

// The septic value at fraction t of cell c as weights of its ten nodes
// c − 4 .. c + 5: row k holds the nodes' coefficients of the k-th term of
// the septic basis (the value, D1, D2, D3 at c, then at c + 1).
struct SepticExpansion {
  double e[8][10] = {};

  template <std::size_t N>
  void put(int term, const fd_detail::RowTable<N>& row, int centre) {
    constexpr int kHalf = static_cast<int>(N / 2);
    for (std::size_t j = 0; j < N; ++j) e[term][centre - kHalf + static_cast<int>(j)] = row.c[j] / row.divisor;
  }

  SepticExpansion() {
    e[0][4] = 1.0;
    put(1, fd_detail::kD1_9pt, 4);
    put(2, fd_detail::kD2_7pt, 4);
    put(3, fd_detail::kD3_7pt, 4);
    e[4][5] = 1.0;
    put(5, fd_detail::kD1_9pt, 5);
    put(6, fd_detail::kD2_7pt, 5);
    put(7, fd_detail::kD3_7pt, 5);
  }
};

const SepticExpansion kSepticExpansion;

// The degree-7 Hermite basis of septic_basis (fixed_stencil.hpp) in double.
void septic_basis_double(double t, double (&b)[8]) {
  const double t2 = t * t, t3 = t2 * t, t4 = t2 * t2;
  const double s = 1.0 - t;
  b[0] = (((20.0 * t - 70.0) * t + 84.0) * t - 35.0) * t4 + 1.0;
  b[1] = (((10.0 * t - 36.0) * t + 45.0) * t - 20.0) * t4 + t;
  b[2] = 0.5 * ((((4.0 * t - 15.0) * t + 20.0) * t - 10.0) * t4 + t2);
  b[3] = t3 * (s * s) * (s * s) / 6.0;
  b[4] = (((70.0 - 20.0 * t) * t - 84.0) * t + 35.0) * t4;
  b[5] = (((10.0 * t - 34.0) * t + 39.0) * t - 15.0) * t4;
  b[6] = (((13.0 - 4.0 * t) * t - 14.0) * t + 5.0) * (0.5 * t4);
  b[7] = -t4 * (s * s) * s / 6.0;
}

// Adds ω times the septic value at node offset q to the dense weights w
// (w[kOrigin] at offset 0).
void add_septic_sample(double* w, double omega, double q) {
  const double fl = std::floor(q);
  double b[8];
  septic_basis_double(q - fl, b);
  double node_w[10] = {};
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 10; ++j) node_w[j] += b[k] * kSepticExpansion.e[k][j];
  double* at = w + kOrigin + static_cast<std::int64_t>(fl) - 4;
  for (int j = 0; j < 10; ++j) at[j] += omega * node_w[j];
}

// The kernel's grid serves the axis: the same node positions and septic
// sampling of the axis (what its stencils depend on).
bool kernel_on_axis(const DiffusionChernoff& k, const Grid1D<double>& axis) {
  return axis.interp.tag == InterpTag::SepticHermite && k.grid.n == axis.n && k.grid.xmin == axis.xmin &&
         k.grid.xmax == axis.xmax && axis.n >= 4;
}

// The weights of every node of one kernel's line into w[(m − 1)·stride + p]
// for m = 1 .. its reach (zeros beyond each node's reach; w must hold
// reach_bound·stride zeros), node_reach[p] set; false when a node has no
// frozen stencil.
bool line_weights(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis, double* w,
                  std::size_t stride, std::uint32_t* node_reach) {
  const std::size_t n = axis.n;
  const std::size_t max_reach = std::min(kMaxFrozenReach, (n - 1) / 2);
  double node_w[kMaxFrozenReach];
  for (std::size_t p = 0; p < n; ++p) {
    const Result<double> a = k.coeffs.a(k.grid.node(p));
    if (!a.ok() || !std::isfinite(*a) || *a < 0.0) return false;
    const std::optional<std::size_t> reach = frozen_node_weights(*a, tau, axis, max_reach, node_w);
    if (!reach) return false;
    node_reach[p] = static_cast<std::uint32_t>(*reach);
    for (std::size_t m = 1; m <= *reach; ++m) w[(m - 1) * stride + p] = node_w[m - 1];
  }
  return true;
}

// A bound on the reach of every node of k's line: the widest sample sits
// 2·sqrt(3·a·τ)/h nodes out and its septic cell reaches 5 nodes further
// (kMaxFrozenReach for a coefficient that does not evaluate to a finite value).
std::size_t reach_bound(const DiffusionChernoff& k, double tau, const Grid1D<double>& axis) {
  const double h = (axis.xmax - axis.xmin) / static_cast<double>(axis.n - 1);
  double widest = 0.0;
  for (std::size_t p = 0; p < axis.n; ++p) {
    const Result<double> a = k.coeffs.a(k.grid.node(p));
    if (!a.ok() || !std::isfinite(*a) || *a < 0.0) return kMaxFrozenReach;
    widest = std::max(widest, 2.0 * std::sqrt(3.0 * *a * tau) / h);
  }
  return std::min(kMaxFrozenReach, static_cast<std::size_t>(std::min(widest, 1e6)) + 6);
}

}  // namespace

std::optional<std::size_t> frozen_node_weights(double a, double tau, const Grid1D<double>& grid,
                                               std::size_t max_reach, double* w) {
  // Offsets in node units of the pairs ±2·sqrt(τ·a) and ±2·sqrt(3·a·τ).
  const double h = (grid.xmax - grid.xmin) / static_cast<double>(grid.n - 1);
  const double q1 = 2.0 * std::sqrt(a * tau) / h;
  const double q3 = 2.0 * std::sqrt(3.0 * a * tau) / h;
  if (!(q3 <= static_cast<double>(max_reach) + 6.0) || !(q1 >= 0.0)) return std::nullopt;  // also NaN
  double sums[2 * kOrigin + 1] = {};
  sums[kOrigin] = kFiveNodeW0;  // the node itself
  add_septic_sample(sums, kFiveNodeW1, q1);
  add_septic_sample(sums, kFiveNodeW1, -q1);
  add_septic_sample(sums, kFiveNodeW3, q3);
  add_septic_sample(sums, kFiveNodeW3, -q3);
  const auto weight = [&](std::int64_t m) { return 0.5 * (sums[kOrigin + m] + sums[kOrigin - m]); };  // Ŵ_m
  std::size_t reach = 0;
  for (std::int64_t m = static_cast<std::int64_t>(max_reach) + 12; m >= 1; --m) {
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
  std::vector<double> w(reach_bound(k, tau, axis) * n, 0.0);
  std::vector<std::uint32_t> node_reach(n, 0);
  if (!line_weights(k, tau, axis, w.data(), n, node_reach.data())) return nullptr;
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

namespace {

// Lines per chunk of the table builds, so that a chunk is a few hundred
// microseconds of work.
constexpr std::size_t kLinesPerChunk = 8;

// Builds every line's weights in chunks of lines on the pool, the calling
// thread polling for an interrupt between its chunks (whose error is
// returned), then assembles the table; none when a line has no frozen
// stencil.
template <class Place>
Result<std::shared_ptr<const FrozenLines>> build_lines(std::span<const DiffusionChernoff> kernels, double tau,
                                                       const Grid1D<double>& axis, const Place& place,
                                                       std::size_t entries, std::size_t lanes) {
  using Table = std::shared_ptr<const FrozenLines>;
  for (const DiffusionChernoff& k : kernels)
    if (!frozen_coefficient(k) || !kernel_on_axis(k, axis)) return Table{};
  const std::size_t n = axis.n;
  const std::size_t count = kernels.size();
  // Per line: its reach at each node, then its weights in a table of its own
  // until the reach of every entry is known.
  std::vector<std::uint32_t> node_reach(count * n, 0);
  std::vector<std::vector<double>> line_w(count);
  std::atomic<bool> failed{false};
  struct Ctx {
    std::span<const DiffusionChernoff> kernels;
    double tau;
    const Grid1D<double>* axis;
    std::size_t n;
    std::vector<std::uint32_t>* node_reach;
    std::vector<std::vector<double>>* line_w;
    std::atomic<bool>* failed;
    std::size_t count;
  } ctx{kernels, tau, &axis, n, &node_reach, &line_w, &failed, count};
  const std::size_t chunks = (count + kLinesPerChunk - 1) / kLinesPerChunk;
  const auto run = [](void* p, std::size_t c) {
    Ctx& x = *static_cast<Ctx*>(p);
    for (std::size_t l = c * kLinesPerChunk; l < std::min(x.count, (c + 1) * kLinesPerChunk); ++l) {
      if (x.failed->load(std::memory_order_relaxed)) return;
      std::vector<double> w(reach_bound(x.kernels[l], x.tau, *x.axis) * x.n, 0.0);
      std::uint32_t* reach = x.node_reach->data() + l * x.n;
      if (!line_weights(x.kernels[l], x.tau, *x.axis, w.data(), x.n, reach)) {
        x.failed->store(true, std::memory_order_relaxed);
        return;
      }
      w.resize(static_cast<std::size_t>(*std::max_element(reach, reach + x.n)) * x.n);
      (*x.line_w)[l] = std::move(w);
    }
  };
  QV_TRY(detail::run_chunks_polled(chunks, detail::on_pool_thread() ? 1 : thread_budget(), run, &ctx));
  if (failed.load()) return Table{};
  auto table = std::make_shared<FrozenLines>();
  table->lanes = lanes;
  table->reach.assign(entries, 0);
  for (std::size_t l = 0; l < count; ++l)
    for (std::size_t p = 0; p < n; ++p) place.reach(*table, l, p, node_reach[l * n + p]);
  table->at.resize(entries);
  std::size_t total = 0;
  for (std::size_t e = 0; e < entries; ++e) {
    table->at[e] = total;
    total += static_cast<std::size_t>(table->reach[e]) * lanes;
  }
  table->w.assign(total, 0.0);
  for (std::size_t l = 0; l < count; ++l) {
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t r = node_reach[l * n + p];
      for (std::size_t m = 1; m <= r; ++m) place.put(*table, l, p, m, line_w[l][(m - 1) * n + p]);
    }
    std::vector<double>().swap(line_w[l]);
  }
  return Table(std::move(table));
}

// Rows: entry = line, lane = node.
struct RowPlace {
  void reach(FrozenLines& t, std::size_t l, std::size_t, std::uint32_t r) const {
    t.reach[l] = std::max(t.reach[l], r);
  }
  void put(FrozenLines& t, std::size_t l, std::size_t p, std::size_t m, double v) const {
    t.w[t.at[l] + (m - 1) * t.lanes + p] = v;
  }
};
// Columns: entry = node, lane = line.
struct ColumnPlace {
  void reach(FrozenLines& t, std::size_t, std::size_t p, std::uint32_t r) const {
    t.reach[p] = std::max(t.reach[p], r);
  }
  void put(FrozenLines& t, std::size_t l, std::size_t p, std::size_t m, double v) const {
    t.w[t.at[p] + (m - 1) * t.lanes + l] = v;
  }
};

}  // namespace

Result<std::shared_ptr<const FrozenLines>> frozen_rows(std::span<const DiffusionChernoff> kernels, double tau,
                                                       const Grid1D<double>& axis) {
  return build_lines(kernels, tau, axis, RowPlace{}, kernels.size(), axis.n);
}

Result<std::shared_ptr<const FrozenLines>> frozen_columns(std::span<const DiffusionChernoff> kernels, double tau,
                                                          const Grid1D<double>& axis) {
  return build_lines(kernels, tau, axis, ColumnPlace{}, axis.n, kernels.size());
}

}  // namespace quorvane
