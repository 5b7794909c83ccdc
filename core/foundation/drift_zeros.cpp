#include "foundation/drift_zeros.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "foundation/dual.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {
namespace transport_detail {

CrowdedWindow crowded_window(const Grid1D<double>& grid, double s) {
  constexpr std::int64_t R = kCrowdedReach;
  const auto n = static_cast<std::int64_t>(grid.n);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  const bool ring = periodic && n <= 2 * R + 2;  // the whole period is read
  const std::int64_t c = to_index_saturating(std::floor(s));
  std::int64_t lo, hi;  // node indices read (unwrapped under Periodic)
  if (ring) {
    lo = 0;
    hi = n - 1;
  } else if (periodic) {
    lo = c - R;
    hi = c + R;
  } else {
    lo = std::max<std::int64_t>(0, c - R);
    hi = std::min<std::int64_t>(n - 1, c + R);
  }
  return {lo, static_cast<std::size_t>(hi - lo + 1), ring};
}

bool crowded_in_window(const Grid1D<double>& grid, double s, const CrowdedWindow& window, const double* b,
                       double diffusion, double* largest_out) {
  constexpr std::int64_t W = kCrowdedZeros;
  constexpr std::int64_t R = kCrowdedReach;
  const auto n = static_cast<std::int64_t>(grid.n);
  const std::int64_t lo = window.lo;
  const std::size_t count = window.count;
  const bool ring = window.ring;
  // A diffusion of at least 2h times the largest change of the drift
  // between neighbours read damps the growth of crowded zeros.
  if (diffusion > 0.0 || largest_out != nullptr) {
    double largest = 0.0;
    for (std::size_t k = 0; k + 1 < count; ++k) largest = std::max(largest, std::fabs(b[k + 1] - b[k]));
    if (largest_out != nullptr) *largest_out = largest;
    if (diffusion > 0.0 && diffusion >= 2.0 * grid.spacing() * largest) return false;
  }
  // Zero-like nodes; a node at the edge of what was read (not of the grid)
  // is judged on the neighbour read only.
  std::array<bool, 2 * R + 4> like{};
  for (std::size_t k = 0; k < count; ++k) {
    double step = 0.0;
    const bool has_left = k > 0 || ring;
    const bool has_right = k + 1 < count || ring;
    if (has_left) step = std::max(step, std::fabs(b[k > 0 ? k - 1 : count - 1] - b[k]));
    if (has_right) step = std::max(step, std::fabs(b[k + 1 < count ? k + 1 : 0] - b[k]));
    like[k] = b[k] == 0.0 || std::fabs(b[k]) < kZeroLike * step;
  }
  // Runs of zero-like nodes, [first, last] in read indices (a ring's run
  // through its end continues at its start).
  struct Run {
    std::int64_t first, last;
  };
  std::array<Run, 2 * R + 4> runs{};
  std::size_t n_runs = 0;
  for (std::size_t k = 0; k < count;) {
    if (!like[k]) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e + 1 < count && like[e + 1]) ++e;
    runs[n_runs++] = {static_cast<std::int64_t>(k), static_cast<std::int64_t>(e)};
    k = e + 1;
  }
  if (ring && n_runs > 1 && runs[0].first == 0 && runs[n_runs - 1].last == n - 1) {
    runs[0].first = runs[n_runs - 1].first - n;
    --n_runs;
  }
  const double foot = s - static_cast<double>(lo);
  const auto gap = [&](const Run& a, const Run& z) {
    std::int64_t g = std::max<std::int64_t>({z.first - a.last, a.first - z.last, 0});
    if (ring) g = std::min(g, std::max<std::int64_t>(0, n - (std::max(a.last, z.last) - std::min(a.first, z.first))));
    return g;
  };
  const auto distance = [&](const Run& a, double x) {
    return std::max({static_cast<double>(a.first) - x, x - static_cast<double>(a.last), 0.0});
  };
  for (std::size_t a = 0; a < n_runs; ++a) {
    double d = distance(runs[a], foot);
    if (ring) d = std::min({d, distance(runs[a], foot - static_cast<double>(n)),
                           distance(runs[a], foot + static_cast<double>(n))});
    if (!(d <= static_cast<double>(W))) continue;
    if (runs[a].last - runs[a].first + 1 > 2) return true;
    for (std::size_t z = 0; z < n_runs; ++z)
      if (z != a && gap(runs[a], runs[z]) < W) return true;
  }
  return false;
}

CrowdedZeroCells crowded_zero_cells_at_nodes(const Grid1D<double>& grid, std::span<const double> drift) {
  const std::size_t cells = grid.boundary.tag == BoundaryTag::Periodic ? grid.n : grid.n - 1;
  CrowdedZeroCells out;
  out.crowded.resize(cells);
  out.largest.resize(cells);
  // Read from the node values, which cannot fail.
  const auto at = [&](std::size_t j) { return Result<double>(drift[j]); };
  parallel_ranges_1d(cells, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      double largest = 0.0;
      const Result<bool> near = near_crowded_zero(grid, static_cast<double>(c) + 0.5, at, 0.0, &largest);
      out.crowded[c] = *near ? 1 : 0;
      out.largest[c] = largest;
    }
  });
  return out;
}

int crowded_from_cells(const Grid1D<double>& grid, double s, const CrowdedZeroCells& cells, double diffusion) {
  constexpr std::int64_t R = kCrowdedReach;
  const auto n = static_cast<std::int64_t>(grid.n);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  if ((periodic && n <= 2 * R + 2) || !(s >= 0.0) || !(s < static_cast<double>(cells.crowded.size())))
    return -1;
  const std::int64_t c = to_index_saturating(std::floor(s));
  const std::int64_t lo = periodic ? c - R : std::max<std::int64_t>(0, c - R);
  const double foot = s - static_cast<double>(lo);
  const auto base = static_cast<double>(c - lo);
  if (!(foot > base && foot < base + 1.0)) return -1;
  const auto k = static_cast<std::size_t>(c);
  if (diffusion > 0.0 && diffusion >= 2.0 * grid.spacing() * cells.largest[k]) return 0;
  return cells.crowded[k] != 0 ? 1 : 0;
}

}  // namespace transport_detail

std::shared_ptr<const transport_detail::CrowdedZeroCells> CrowdedZeroCellsCache::get(const Grid1D<double>& grid,
                                                                                     std::span<const double> drift) {
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (kept_ && periodic_ == periodic && drift_.size() == drift.size() &&
        std::memcmp(drift_.data(), drift.data(), drift.size() * sizeof(double)) == 0)
      return kept_;
  }
  auto out = std::make_shared<const transport_detail::CrowdedZeroCells>(
      transport_detail::crowded_zero_cells_at_nodes(grid, drift));
  // The drift copied, the flags and the largest changes: 17 bytes a node.
  if (std::uint64_t{17} * drift.size() <= budget_) {
    std::vector<double> copy(drift.begin(), drift.end());
    std::lock_guard<std::mutex> lk(m_);
    drift_ = std::move(copy);
    periodic_ = periodic;
    kept_ = out;
  }
  return out;
}

std::shared_ptr<const transport_detail::CrowdedZeroCells> crowded_cells_of(CrowdedZeroCellsCache* cache,
                                                                           const Grid1D<double>& grid,
                                                                           const double* drift) {
  if (cache == nullptr || drift == nullptr) return nullptr;
  return cache->get(grid, std::span<const double>(drift, grid.n));
}

}  // namespace quorvane
