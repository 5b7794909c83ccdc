// Zeros of a drift given at the nodes that are not isolated, and the answers
// per cell kept for the drift a kernel read last.
//
// Where two zeros of a drift lie within ten cells, or the drift nearly
// vanishes over more than two nodes, the windows of the transport sample that
// cross isolated zeros grow on coarse grids (random drifts on 7 to 16 nodes:
// one-step spectral radius up to 1 + 0.04); within ten cells of such zeros
// the window stops at every zero instead (varying_drift_shape,
// transport_shape.hpp).  A node is zero-like where its drift is 0 or smaller
// in size than 0.99 times its change to a neighbour (a simple zero makes at
// most two such nodes); a zero is a run of them, and it is not isolated where
// it spans more than two nodes or another lies within ten cells.  A diffusion
// of at least 2h times the largest change of the drift between neighbouring
// nodes read damps that growth: a foot beside such a diffusion is not near
// crowded zeros.
//
// Provides
//   near_crowded_zero    the answer for one foot: reads the drift through
//                        drift_at(j) -> Result<double> (its errors pass
//                        through) at up to 2·kCrowdedReach + 2 nodes (54),
//                        allocates nothing;
//   CrowdedZeroCells     the answers for the feet inside each cell, which do
//                        not depend on where in the cell the foot lies
//                        (crowded_zero_cells: 9 bytes a cell, the cells
//                        spread over the workers as a step's nodes are);
//   crowded_from_cells, crowded_near   the answer read from the cells where
//                        they hold it;
//   CrowdedZeroCellsCache   the cells of the drift read last, shared by a
//                        kernel and its copies (17 bytes a node, at most its
//                        budget); safe from several threads: its mutex is held
//                        only to compare the drift with the one kept and to
//                        swap in a new one, never while cells are built.
// The analysis itself is compiled once (drift_zeros.cpp); only the reads of
// the drift are templates.  Double type only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {
namespace transport_detail {

// Cells within which two zeros of a drift count as beside each other, and
// within which of such a zero a foot takes the bounded shape.
inline constexpr std::int64_t kCrowdedZeros = 10;
// A node is zero-like where its drift is smaller in size than this part of
// its change to a neighbour: at most the two nodes around a simple zero (one
// on it where it lies on a node: the change to the nodes beside equals their
// drift, up to rounding).
inline constexpr double kZeroLike = 0.99;
// Nodes read beyond the foot's cell on each side.
inline constexpr std::int64_t kCrowdedReach = 2 * kCrowdedZeros + 6;

// The nodes read around a foot at s (in cells): indices lo … lo + count − 1
// (unwrapped under Periodic), the whole period of a periodic grid of at most
// 2·kCrowdedReach + 2 nodes (ring).
struct CrowdedWindow {
  std::int64_t lo;
  std::size_t count;
  bool ring;
};
CrowdedWindow crowded_window(const Grid1D<double>& grid, double s);

// near_crowded_zero's answer from b[k], the drift at node lo + k of the
// window (k < count).
bool crowded_in_window(const Grid1D<double>& grid, double s, const CrowdedWindow& window, const double* b,
                       double diffusion, double* largest_out);

// Whether a foot at s (in cells) lies within kCrowdedZeros cells of a zero of
// the drift that is not isolated (see the top of this file), drift_at(j) ->
// Result<double> the drift at node j < n.  A node at the edge of what was
// read (not of the grid) is judged on the neighbour read only.  With
// `diffusion` > 0 and at least 2h times the largest change of the drift
// between neighbouring nodes read, false.  With `largest_out` given it also
// stores there that largest change.
template <class DriftAt>
Result<bool> near_crowded_zero(const Grid1D<double>& grid, double s, const DriftAt& drift_at, double diffusion = 0.0,
                               double* largest_out = nullptr) {
  const CrowdedWindow window = crowded_window(grid, s);
  const bool periodic = grid.boundary.tag == BoundaryTag::Periodic;
  std::array<double, 2 * kCrowdedReach + 4> b{};
  for (std::size_t k = 0; k < window.count; ++k) {
    const std::int64_t j = window.lo + static_cast<std::int64_t>(k);
    QV_ASSIGN_OR_RETURN(b[k], drift_at(periodic ? periodic_index(j, grid.n) : static_cast<std::size_t>(j)));
  }
  return crowded_in_window(grid, s, window, b.data(), diffusion, largest_out);
}

// The answer of near_crowded_zero (no diffusion) for a foot inside each cell
// (c, c + 1) of the grid (n − 1 cells, n under Periodic), and the largest
// change of the drift between neighbouring nodes it reads there.  For a foot
// strictly inside a cell the answer is the same wherever it lies: the foot
// enters only through its distances to whole nodes, compared with a whole
// number of cells.  So a drift read once serves the feet of every step size.
struct CrowdedZeroCells {
  std::vector<std::uint8_t> crowded;
  std::vector<double> largest;
};

// The cells of the drift with node values `drift` (n of them), the cells
// spread over the workers.
CrowdedZeroCells crowded_zero_cells_at_nodes(const Grid1D<double>& grid, std::span<const double> drift);

// The cells of the drift at node j given by drift_at(j) -> Result<double>,
// read once at every node (its first error returned).
template <class DriftAt>
Result<CrowdedZeroCells> crowded_zero_cells(const Grid1D<double>& grid, const DriftAt& drift_at) {
  std::vector<double> drift(grid.n);
  for (std::size_t j = 0; j < grid.n; ++j) {
    QV_ASSIGN_OR_RETURN(drift[j], drift_at(j));
  }
  return crowded_zero_cells_at_nodes(grid, drift);
}

// near_crowded_zero(grid, s, drift_at, diffusion) read from the cells where
// they hold it: a foot strictly inside a cell (as near_crowded_zero computes
// its position within the nodes read, so that its rounding is the same) of a
// grid not read whole (a periodic grid of at most 2·kCrowdedReach + 2 nodes
// is, and its distances are taken a period away too): 1 near crowded zeros,
// 0 not; −1 elsewhere.
int crowded_from_cells(const Grid1D<double>& grid, double s, const CrowdedZeroCells& cells, double diffusion);

// near_crowded_zero, from the cells where they hold the answer.
template <class DriftAt>
Result<bool> crowded_near(const Grid1D<double>& grid, double s, const DriftAt& drift_at, double diffusion,
                          const CrowdedZeroCells* cells) {
  const int kept = cells != nullptr ? crowded_from_cells(grid, s, *cells, diffusion) : -1;
  if (kept >= 0) return kept == 1;
  return near_crowded_zero(grid, s, drift_at, diffusion);
}

}  // namespace transport_detail

// The CrowdedZeroCells of the drift read last, shared by a kernel and its
// copies: a call whose grid has the same size and kind (periodic or not) and
// whose node drifts equal those kept bit for bit reuses them; others are
// built and kept in their place (at most `budget` bytes: a larger grid's
// serve the call that built them).  Safe to use from several threads.
class CrowdedZeroCellsCache {
 public:
  explicit CrowdedZeroCellsCache(std::uint64_t budget) : budget_(budget) {}

  // The cells of the drift with node values `drift` on grid.
  std::shared_ptr<const transport_detail::CrowdedZeroCells> get(const Grid1D<double>& grid,
                                                                std::span<const double> drift);

 private:
  std::uint64_t budget_;
  std::mutex m_;
  std::vector<double> drift_;
  bool periodic_ = false;
  std::shared_ptr<const transport_detail::CrowdedZeroCells> kept_;
};

// The cells of a varying drift read at the nodes (`drift` null: a uniform
// drift, none needed) from a kernel's cache (null: none kept, every foot
// computes its answer).
std::shared_ptr<const transport_detail::CrowdedZeroCells> crowded_cells_of(CrowdedZeroCellsCache* cache,
                                                                           const Grid1D<double>& grid,
                                                                           const double* drift);

}  // namespace quorvane
