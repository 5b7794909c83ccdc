#include "foundation/drift_zeros.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/fd_stencils.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/transport_row.hpp"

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

namespace {

// The sides of the isolated zeros' window around every cell (the loops of
// varying_drift_shape, on the node values) into the cells' codes.
Status window_sides(const Grid1D<double>& grid, std::span<const double> b, std::vector<std::uint8_t>& code,
                    WorkPoll& poll) {
  const std::size_t n = grid.n;
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  const auto meet = [&](std::int64_t j) {
    return b[wrapped_node(j, n)] <= 0.0 && 0.0 <= b[wrapped_node(offset_index(j, 1), n)];
  };
  return for_each_polled_block(code.size(), poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const auto [below_grid, above_grid] = grid_sides(grid, periodic ? 0 : c);
      const auto j = static_cast<std::int64_t>(c);
      std::size_t below = 1;
      std::size_t above = 1;
      if (!meet(j)) {
        while (below < below_grid && !meet(offset_index(j, -static_cast<std::int64_t>(below)))) ++below;
        while (above < above_grid && !meet(offset_index(j, static_cast<std::int64_t>(above)))) ++above;
      }
      code[c] = static_cast<std::uint8_t>(below | (above << 3));
    }
  });
}

// The crowded cells: those within kCrowdedZeros of a zero that is not
// isolated.  Zero-like nodes are judged on their neighbours in the grid (a
// periodic grid's wrap), zeros are the runs of them, and a zero is not
// isolated where it spans more than two nodes or the zero before or after it
// (around the period) lies within kCrowdedZeros cells.  One pass over the
// nodes, each zero decided once the next is found; a periodic grid is read
// from a node that is not zero-like, so that no zero runs through the
// pass's ends.
Status crowded_cells(const Grid1D<double>& grid, std::span<const double> b, std::vector<std::uint8_t>& code,
                     WorkPoll& poll) {
  constexpr std::int64_t W = kCrowdedZeros;
  const std::size_t n = grid.n;
  const auto nn = static_cast<std::int64_t>(n);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  const auto cells = static_cast<std::int64_t>(code.size());
  const auto like = [&](std::size_t k) {
    double step = 0.0;
    const bool has_left = k > 0 || periodic;
    const bool has_right = k + 1 < n || periodic;
    if (has_left) step = std::max(step, std::fabs(b[k > 0 ? k - 1 : n - 1] - b[k]));
    if (has_right) step = std::max(step, std::fabs(b[k + 1 < n ? k + 1 : 0] - b[k]));
    return b[k] == 0.0 || std::fabs(b[k]) < kZeroLike * step;
  };
  // The cells c with c + 1/2 within W of the zero [first, last] (in the
  // pass's node numbers): first − W … last + W − 1.
  const auto mark = [&](std::int64_t first, std::int64_t last) {
    std::int64_t lo = first - W;
    std::int64_t hi = last + W - 1;
    if (periodic) {
      if (hi - lo + 1 > nn) hi = lo + nn - 1;
      for (std::int64_t c = lo; c <= hi; ++c) code[periodic_index(c, n)] |= CrowdedZeroCells::kCrowded;
    } else {
      for (std::int64_t c = std::max<std::int64_t>(lo, 0); c <= std::min(hi, cells - 1); ++c)
        code[static_cast<std::size_t>(c)] |= CrowdedZeroCells::kCrowded;
    }
  };
  std::int64_t start = 0;
  if (periodic) {
    while (start < nn && like(static_cast<std::size_t>(start))) ++start;
    if (start == nn) {  // one zero over every node
      for (std::uint8_t& c : code) c |= CrowdedZeroCells::kCrowded;
      return ok_status();
    }
  }
  struct Run {
    std::int64_t first, last;
    bool bad;  // spans more than two nodes, or the zero before lies within W
  };
  Run first{}, prev{};
  bool first_after = false;  // the zero after the first lies within W
  std::size_t runs = 0;
  std::int64_t open = -1;
  const auto close = [&](std::int64_t a, std::int64_t z) {
    Run r{a, z, z - a + 1 > 2};
    if (runs > 0) {
      const bool near = r.first - prev.last < W;
      r.bad = r.bad || near;
      if (runs == 1) {
        first_after = near;
      } else if (prev.bad || near) {
        mark(prev.first, prev.last);
      }
    } else {
      first = r;
    }
    prev = r;
    ++runs;
  };
  QV_TRY(for_each_polled_block(n, poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::int64_t j = start + static_cast<std::int64_t>(k);  // < start + n
      if (like(static_cast<std::size_t>(j >= nn ? j - nn : j))) {
        if (open < 0) open = j;
      } else if (open >= 0) {
        close(open, j - 1);
        open = -1;
      }
    }
  }));
  if (open >= 0) close(open, start + nn - 1);
  if (runs == 1) {
    if (first.bad) mark(first.first, first.last);
  } else if (runs > 1) {
    // Around the period the first and the last zero are neighbours.
    const bool around = periodic && first.first + nn - prev.last < W;
    if (first.bad || first_after || around) mark(first.first, first.last);
    if (prev.bad || around) mark(prev.first, prev.last);
  }
  return ok_status();
}

}  // namespace

Result<CrowdedZeroCells> crowded_zero_cells_at_nodes(const Grid1D<double>& grid, std::span<const double> drift) {
  const std::size_t n = grid.n;
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  CrowdedZeroCells out(periodic ? n : n - 1);
  WorkPoll poll;
  QV_TRY(window_sides(grid, drift, out.code(), poll));
  // A periodic grid read whole keeps its answers foot by foot.
  if (periodic && n <= 2 * static_cast<std::size_t>(kCrowdedReach) + 2) return out;
  QV_TRY(crowded_cells(grid, drift, out.code(), poll));
  // The largest change between neighbours over the nodes each crowded cell's
  // foot reads (near_crowded_zero's window).
  bool any = false;
  for (std::size_t c = 0; c < out.size() && !any; ++c) any = out.crowded(c);
  if (!any) return out;
  std::vector<double>& largest = out.largest_changes();
  largest.assign(out.size(), 0.0);
  QV_TRY(for_each_polled_block(out.size(), poll, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      if (!out.crowded(c)) continue;
      const CrowdedWindow w = crowded_window(grid, static_cast<double>(c) + 0.5);
      const auto at = [&](std::size_t k) {
        const std::int64_t j = w.lo + static_cast<std::int64_t>(k);
        return drift[periodic ? periodic_index(j, n) : static_cast<std::size_t>(j)];
      };
      double big = 0.0;
      for (std::size_t k = 0; k + 1 < w.count; ++k) big = std::max(big, std::fabs(at(k + 1) - at(k)));
      largest[c] = big;
    }
  }));
  return out;
}

int crowded_from_cells(const Grid1D<double>& grid, double s, const CrowdedZeroCells& cells, double diffusion) {
  constexpr std::int64_t R = kCrowdedReach;
  const auto n = static_cast<std::int64_t>(grid.n);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  if ((periodic && n <= 2 * R + 2) || !(s >= 0.0) || !(s < static_cast<double>(cells.size()))) return -1;
  const std::int64_t c = to_index_saturating(std::floor(s));
  const std::int64_t lo = periodic ? c - R : std::max<std::int64_t>(0, c - R);
  const double foot = s - static_cast<double>(lo);
  const auto base = static_cast<double>(c - lo);
  if (!(foot > base && foot < base + 1.0)) return -1;
  const auto k = static_cast<std::size_t>(c);
  if (!cells.crowded(k)) return 0;
  if (diffusion > 0.0 && diffusion >= 2.0 * grid.spacing() * cells.largest(k)) return 0;
  return 1;
}

}  // namespace transport_detail
}  // namespace quorvane
