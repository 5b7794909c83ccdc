// One large step u = e^{tA}g of unit diffusion on a 2-D or 3-D tensor grid
// with zero-flux faces, by the parabolic contour rule of the 1-D jump
// (diffusion1d/contour_rule.hpp), the mean of g carried by the rule's constant
// factor as in 1-D.  Values are flat with x fastest: node (i, j[, k]) at
// j·nx + i [+ k·nx·ny].
//
// A is the Kronecker sum of the 1-D zero-flux operators of the axes (r = 1/h²
// towards each existing neighbour, diagonal −2r inside and −r at the ends),
// each of them symmetric.  With every axis operator diagonalised once at
// construction, A_d = Q_d·Λ_d·Q_dᵀ, the rule
//
//     Σ_k w_k (z_k I − A)^{-1} g = Q · diag(Σ_k w_k/(z_k − λ)) · Qᵀ g,
//     Q = Q_x ⊗ Q_y [⊗ Q_z],  λ = λ_i + μ_j [+ ν_l],
//
// is the same rational function of A with the same nodes and weights, but
// every shifted system is diagonal: a jump transforms g into the eigenbasis
// along each axis (a dense n_d×n_d product per line), multiplies each
// eigenvalue tuple's coefficient by Re Σ_k w_k/(z_k − λ) (k ascending, the
// complex quotient as cdiv_scaled forms it), and transforms back.  Since the
// axis bases are real, only the real part of the node sum is needed.
//
// Cost: construction O(n_d³) per axis (implicit QL), memory 2·n_d² doubles per
// axis; a jump O(N·Σ_d n_d) for the transforms plus O(M·N) for the node sums,
// with two work arrays of N doubles.  The transforms and the node sums run on
// the worker pool within the calling thread's budget; every value is one
// fixed sequence of operations whatever the thread count, so results are
// bit-identical for every budget.  An interrupt is polled between batches of
// lines.
//
// Error contract:
//   create: the Grid1D checks axis by axis (x, y[, z]) with the 1-D texts
//       ("xmin must be finite" with that axis's min, ...), then m_nodes < 6 →
//       DomainViolation kMinNodesMessage, m_nodes > 128 → kMaxNodesMessage
//       (resolvent_jump.hpp; the pattern form, a = m_nodes), then a grid whose
//       work arrays (N doubles, n_d² doubles per axis) cannot be addressed →
//       "the grid's {a} nodes need work arrays beyond the address space" (the
//       pattern form, a = N in double precision); an allocation that fails is
//       std::bad_alloc;
//       the diagonalisation's errors (an interrupt).
//   jump: t not finite or not > 0 → "t must be finite and > 0" (value t);
//       g.size() != N → "g does not hold one value per grid node" (value the
//       length); a contour point that overflowed (t below about 1e-306) →
//       NanInf "t = 5e-324 is too small: the contour's points overflow; t >=
//       1e-306 passes" (the pattern form, a = t); NaN or Inf in g flows into
//       the result, but a non-finite
//       result from finite g → "the result is not finite (overflow from finite input)".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// One axis operator, diagonalised: A_d = Q·diag(values)·Qᵀ with Q orthogonal.
struct AxisEigenbasis {
  std::size_t n = 0;
  std::vector<double> values;
  // n×n row-major: row k is the unit eigenvector of values[k] (Qᵀ) ...
  std::vector<double> rows;
  // ... and its transpose (Q), so both transforms read contiguous rows.
  std::vector<double> columns;
};

template <std::size_t D>
class SeparableResolventJump {
 public:
  static_assert(D == 2 || D == 3);

  // lo, hi, n per axis in the order x, y[, z].
  static Result<SeparableResolventJump> create(const std::array<double, D>& lo, const std::array<double, D>& hi,
                                               const std::array<std::size_t, D>& n, std::size_t m_nodes);

  Result<std::vector<double>> jump(double t, std::span<const double> g) const;

  const std::array<Grid1D<double>, D>& axes() const { return axes_; }
  std::size_t m_nodes() const { return m_nodes_; }
  // N, the number of grid nodes.
  std::size_t size() const { return size_; }

 private:
  SeparableResolventJump(const std::array<Grid1D<double>, D>& axes, std::size_t m_nodes, std::size_t size,
                         std::array<AxisEigenbasis, D>&& bases)
      : axes_(axes), m_nodes_(m_nodes), size_(size), bases_(std::move(bases)) {}

  std::array<Grid1D<double>, D> axes_;
  std::size_t m_nodes_;
  std::size_t size_;
  std::array<AxisEigenbasis, D> bases_;
};

using ResolventJumpChernoff2D = SeparableResolventJump<2>;
using ResolventJumpChernoff3D = SeparableResolventJump<3>;

}  // namespace quorvane
