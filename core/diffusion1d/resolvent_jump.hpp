// One large step u = e^{tA}g of 1-D unit diffusion (∂_t u = ∂_xx u on a
// uniform grid with zero-flux ends) by the parabolic contour rule
// (diffusion1d/contour_rule.hpp) with a complex tridiagonal solve per node.
//
// A is the n×n matrix with r = 1/h² towards each existing neighbour and
// diagonal −2r inside, −r in the two end rows, so every row sums to zero and
// constants are kept (up to the rule's M-dependent factor Σ_k w_k/z_k).  The
// mean of g travels by that factor and only the zero-mean rest is solved for
// (see contour_rule.hpp), so accuracy does not decay with t.
//
// Error contract:
//   create: the Grid1D checks ("xmin must be finite", "xmax must be finite",
//       "xmin must be < xmax", kTooFewNodes, the
//       spacing check), then m_nodes < 6 → "m_nodes = 5; the contour rule
//       needs at least 6 nodes", m_nodes > 128 → "m_nodes = 129; the contour
//       rule takes at most 128 nodes" (CoreError::refusal, OutOfDomain): beyond
//       128 nodes the rounding of the rule (growing like e^{0.1309·M}) swamps
//       the result.
//   jump: t not finite or not > 0 → DomainViolation "t must be finite and > 0"
//       (value t); a length other than n → the length form "g has 7 values;
//       the grid has n = 8 nodes";
//       a non-finite entry → "all values must be finite (no NaN/Inf)"; a
//       pivot whose magnitude is not >= 1e-300 (NaN included) →
//       kPivotMessage with that magnitude; a
//       non-finite result → "the result is not finite (overflow from finite input)".
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "diffusion1d/contour_rule.hpp"
#include "diffusion1d/diffusion.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The node count limits of the contour rule.
// The refusal of a contour node whose shifted system has a pivot of
// magnitude below 1e-300 or NaN (the node lies on the spectrum).
inline constexpr const char* kPivotMessage = "the contour solve met a pivot near zero (a contour node on the spectrum)";
inline constexpr std::size_t kContourMinNodes = 6;
inline constexpr std::size_t kContourMaxNodes = 128;
// The refusals of a node count outside kContourMinNodes .. kContourMaxNodes
// (CoreError::refusal, Value, a = m_nodes), for every resolvent jump.
inline constexpr const char* kMinNodesMessage = "m_nodes = {a}; the contour rule needs at least 6 nodes";
inline constexpr const char* kMaxNodesMessage = "m_nodes = {a}; the contour rule takes at most 128 nodes";

// Ok for a finite t > 0, else DomainViolation "t must be finite and > 0" with t.
Status check_jump_time(double t);

// x = (zI − A)^{-1} g for the tridiagonal A above with r = 1/h², by the
// Thomas algorithm without pivoting (complex, divisions through the
// conjugate).  c_prime, d_prime and x are caller buffers of g's length (n >= 2);
// x may not alias the others.  O(n), allocates nothing.
Status resolve_lhp(Cplx z, double r, std::span<const double> g, std::span<Cplx> c_prime, std::span<Cplx> d_prime,
                   std::span<Cplx> x);

class ResolventJumpChernoff {
 public:
  static Result<ResolventJumpChernoff> create(double domain_lo, double domain_hi, std::size_t n_grid,
                                              std::size_t m_nodes);

  // e^{tA}g, n values.  Work vectors (three solver vectors and the
  // accumulator) are taken once per call; M solves of O(n).
  Result<std::vector<double>> jump(double t, std::span<const double> g) const;

  const Grid1D<double>& grid() const { return kernel_.grid; }
  std::size_t m_nodes() const { return m_nodes_; }

 private:
  ResolventJumpChernoff(const Grid1D<double>& grid, std::size_t m_nodes)
      : kernel_(DiffusionChernoff::unit(grid)), m_nodes_(m_nodes) {}

  // The operator it stands for; the jump reads only the grid's xmin, xmax, n.
  DiffusionChernoff kernel_;
  std::size_t m_nodes_;
};

}  // namespace quorvane
