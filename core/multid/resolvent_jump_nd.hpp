// One large step u = e^{tA}g of unit diffusion on a 2-D or 3-D tensor grid
// with zero-flux faces, by the parabolic contour rule of the 1-D jump
// (diffusion1d/contour_rule.hpp) with a complex banded solve per node
// (multid/banded_lu.hpp), the mean of g carried by the rule's constant factor
// as in 1-D.  Values are flat with x fastest: node (i, j[, k])
// at j·nx + i [+ k·nx·ny].
//
// Memory: one band of N·(2·bw + 1) complex entries (bw = nx in 2-D, nx·ny in
// 3-D) per jump, re-assembled for every node and eliminated in place, plus
// four complex vectors of N.  Elimination costs O(N·bw²) per node.
//
// Error contract (Name = ResolventJumpChernoff2D or ResolventJumpChernoff3D):
//   create: the Grid1D checks axis by axis (x, y[, z]) with the 1-D texts
//       ("xmin must be finite" with that axis's min, ...), then m_nodes < 6 →
//       DomainViolation "Name: m_nodes must be >= 6", m_nodes > 128 → "Name:
//       m_nodes must be <= 128" (value m_nodes), then a band of more than
//       2^28 complex entries (4 GiB) → "Name: band storage N*(2*bw+1) exceeds
//       2^28 complex entries" (value the entry count, in double precision
//       also when it does not fit in 64 bits).
//   jump: t not finite or not > 0 → "t must be finite and > 0" (value t);
//       g.size() != N → "Name::jump: g.len() != grid.len()" (value the
//       length); the solver's pivot errors; NaN or Inf in g flows into the
//       result, but a non-finite result from finite g → "all values must be
//       finite (no NaN/Inf)".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The largest band a jump allocates, in complex entries (4 GiB).
inline constexpr std::size_t kMaxBandEntries = std::size_t{1} << 28;

template <std::size_t D>
class BandedResolventJump {
 public:
  static_assert(D == 2 || D == 3);

  // lo, hi, n per axis in the order x, y[, z].
  static Result<BandedResolventJump> create(const std::array<double, D>& lo, const std::array<double, D>& hi,
                                            const std::array<std::size_t, D>& n, std::size_t m_nodes);

  Result<std::vector<double>> jump(double t, std::span<const double> g) const;

  const std::array<Grid1D<double>, D>& axes() const { return axes_; }
  std::size_t m_nodes() const { return m_nodes_; }
  // N, the number of grid nodes.
  std::size_t size() const { return size_; }
  // bw, the half bandwidth.
  std::size_t bandwidth() const { return bandwidth_; }

 private:
  BandedResolventJump(const std::array<Grid1D<double>, D>& axes, std::size_t m_nodes, std::size_t size,
                      std::size_t bandwidth)
      : axes_(axes), m_nodes_(m_nodes), size_(size), bandwidth_(bandwidth) {}

  std::array<Grid1D<double>, D> axes_;
  std::size_t m_nodes_;
  std::size_t size_;
  std::size_t bandwidth_;
};

using ResolventJumpChernoff2D = BandedResolventJump<2>;
using ResolventJumpChernoff3D = BandedResolventJump<3>;

}  // namespace quorvane
