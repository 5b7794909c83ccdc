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
//                        not depend on where in the cell the foot lies, with
//                        the sides of each cell's window up to the points
//                        where data meet (crowded_zero_cells: 1 byte a cell,
//                        and 8 more where any cell is crowded; passes over the
//                        nodes polled per stride of nodes, no other memory);
//   crowded_from_cells, crowded_near   the answer read from the cells where
//                        they hold it;
//   DriftAtNodes         a drift read at the nodes with its cells, for the
//                        feet of every step size, and drift_at_nodes, which
//                        reads it or finds it kept in the process's store of
//                        kept memory (a KeptTables, kept_tables.hpp: its lock is
//                        the store's, safe across fork).
// The analysis itself is compiled once (drift_zeros.cpp); only the reads of
// the drift are templates.  Double type only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "foundation/boundary.hpp"
#include "foundation/characteristic.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/node_coefficient.hpp"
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
// Nor does the answer depend on the window of nodes near_crowded_zero reads:
// a zero within kCrowdedZeros cells of the foot, and any zero within
// kCrowdedZeros cells of that one, lie well inside it, and a zero cut by its
// edge spans more than two nodes either way.  So the cells take the zeros of
// the whole grid, found in one pass.
//
// Per cell one byte: whether a foot inside it is near crowded zeros, and the
// window of the isolated zeros around it (the shape of varying_drift_shape):
// the nodes below and above it that the grid's end and the points where data
// meet (between nodes j and j + 1 with b_j <= 0 <= b_{j+1}) leave, at most
// five each.  And, where any cell is crowded, the largest change of the drift
// between neighbouring nodes near_crowded_zero reads for a foot in each
// crowded cell (0 at the others, where a diffusion changes nothing).  Under
// Periodic on at most 2·kCrowdedReach + 2 nodes (read whole by
// near_crowded_zero) no cell is marked crowded, and none is read so
// (crowded_from_cells).
class CrowdedZeroCells {
 public:
  static constexpr std::uint8_t kCrowded = 64;  // the code's bit of a crowded cell

  CrowdedZeroCells() = default;
  explicit CrowdedZeroCells(std::size_t cells) : code_(cells, 0) {}

  std::size_t size() const { return code_.size(); }
  bool crowded(std::size_t c) const { return (code_[c] & kCrowded) != 0; }
  double largest(std::size_t c) const { return largest_.empty() ? 0.0 : largest_[c]; }
  std::size_t below(std::size_t c) const { return code_[c] & 7u; }
  std::size_t above(std::size_t c) const { return (code_[c] >> 3) & 7u; }
  std::uint64_t bytes() const { return code_.size() + sizeof(double) * largest_.size(); }

  // For the analysis (drift_zeros.cpp).
  std::vector<std::uint8_t>& code() { return code_; }
  std::vector<double>& largest_changes() { return largest_; }

 private:
  std::vector<std::uint8_t> code_;  // below (bits 0–2), above (bits 3–5), kCrowded
  std::vector<double> largest_;     // empty when no cell is crowded
};

// The cells of the drift with node values `drift` (n of them), polled per
// stride of nodes (its interrupt returned).
Result<CrowdedZeroCells> crowded_zero_cells_at_nodes(const Grid1D<double>& grid, std::span<const double> drift);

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

// A drift that varies, read at the nodes once for the feet of every step
// size: its node values, its cells (9 bytes a node, 17 where a cell is
// crowded) and its long-step bounds (long_step_bounds, characteristic.hpp), which
// decides how the feet of a long step are found under the linear policy.
struct DriftAtNodes {
  std::vector<double> values;
  transport_detail::CrowdedZeroCells cells;
  LongStepBounds bounds{};

  std::uint64_t bytes() const { return sizeof(double) * values.size() + cells.bytes(); }
};

// What a drift read at the nodes is found by: the identity of the drift's
// function and the grid.
struct DriftAtNodesKey {
  std::uintptr_t drift;
  std::size_t n;
  double xmin;
  double xmax;
  BoundaryTag tag;
  bool operator==(const DriftAtNodesKey& o) const {
    return drift == o.drift && n == o.n && std::memcmp(&xmin, &o.xmin, sizeof xmin) == 0 &&
           std::memcmp(&xmax, &o.xmax, sizeof xmax) == 0 && tag == o.tag;
  }
};

// The drift last read by a kernel and its copies, held by the process's
// store of kept memory.
using DriftAtNodesCache = KeptTables<DriftAtNodesKey, DriftAtNodes>;

// The drift at the nodes of `grid` (drift_at(j) -> Result<double>, its first
// error returned) with its cells: found in `cache` (null: none), or read and
// analysed, polled per stride of nodes, and kept there when it takes at most
// `limit` bytes.
template <class DriftAt>
Result<std::shared_ptr<const DriftAtNodes>> drift_at_nodes(DriftAtNodesCache* cache, const DriftAtNodesKey& key,
                                                           const Grid1D<double>& grid, const DriftAt& drift_at,
                                                           std::uint64_t limit) {
  if (cache != nullptr) {
    if (std::shared_ptr<const DriftAtNodes> kept = cache->find(key)) return kept;
  }
  auto made = std::make_shared<DriftAtNodes>();
  made->values.resize(grid.n);
  QV_TRY(read_node_drifts(drift_at, std::span<double>(made->values)));
  QV_ASSIGN_OR_RETURN(made->cells, transport_detail::crowded_zero_cells_at_nodes(grid, made->values));
  made->bounds = long_step_bounds(grid.n, grid.spacing(), [&](std::size_t j) { return made->values[j]; });
  std::shared_ptr<const DriftAtNodes> out = std::move(made);
  if (cache != nullptr) cache->keep_within(key, out, out->bytes(), limit);
  return out;
}

// The drift at the nodes that a kernel's feet of a long step read under the
// linear policy (characteristic.hpp): null where the grid's policy is another
// or the drift is uniform; `given` where the caller holds it; else the
// kernel's own, kernel.varying_drift_at_nodes() -> Result<shared_ptr>, held
// in `read` for the caller's use.
template <class Kernel>
Result<const DriftAtNodes*> linear_long_step_drift(const Kernel& kernel, const DriftAtNodes* given,
                                                   std::shared_ptr<const DriftAtNodes>& read) {
  if (kernel.grid.boundary.tag != BoundaryTag::Linear || kernel.uniform_drift()) return nullptr;
  if (given != nullptr) return given;
  QV_ASSIGN_OR_RETURN(read, kernel.varying_drift_at_nodes());
  return read.get();
}

}  // namespace quorvane
