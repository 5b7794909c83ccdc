// Smolyak sparse-grid heat step in six dimensions.
//
// SmolyakGridND is the unit-diffusion shift step (anisotropic_shift_nd.hpp,
// A = I, b = 0, c = 0) on the cube [lo, hi]^6 with n points per axis (Reflect
// at every face, tensor Catmull-Rom sampling), whose quadrature is the level-9
// Smolyak combination of the one-dimensional Gauss-Hermite rules of GH_LADDER
// instead of a tensor rule:
//
//   F(tau)u(x) = pi^-3 * sum_k w_k * u~(x + 2 sqrt(tau) xi_k).
//
// Node set: every level multi-index h in {1..5}^6 with 4 <= |h| <= 9 adds the
// tensor product of the ladder rows h_0 .. h_5 with the combination
// coefficient (-1)^(9-|h|) C(5, 9-|h|); coordinates are rounded to multiples
// of 1e-14, the nodes sorted by their coordinates (IEEE total order, axis 0
// first, stable), equal nodes merged by summing their weights in generation
// order, and weights with |w| <= 1e-15 dropped.  84 multi-indices give 1216
// raw and 533 merged nodes whose weights sum to pi^3.
//
// Error contract of SmolyakGridND::create (DomainViolation, first failure):
//   lo not finite "xmin must be finite" (value lo); hi not finite "xmax must
//   be finite" (value hi); lo >= hi "xmin must be < xmax" (value lo); n <= 3
//   kTooFewNodes (grid_fn.hpp, value n); then the node-set
//   invariants "the Smolyak node set is empty (its level is too small)" (value 9) and
//   "the Smolyak weights do not sum to π^{D/2} (the zero step would not be the identity)" (value the
//   relative deviation), which the fixed ladder never triggers.
// Stability band: Reflect folding extends a grid function evenly with period
// 2n - 2 per axis, and the node set and the Catmull-Rom interpolant are both
// symmetric, so the tensor cosine modes cos(pi q_0 i_0/(n-1)) ... cos(pi q_5
// i_5/(n-1)) are eigenvectors of the step and its eigenvalues are the step's
// Fourier symbol at those frequencies.  With r = 2 sqrt(tau)/h (h the
// spacing) every eigenvalue lies in [-1, 1] for r <= 0.6586 (tau/h^2 <=
// 0.1084); beyond, the 84 negative weights of the sparse rule let the
// sawtooth mode (-1)^(i_0 + ... + i_5), a mode of every grid, leave it:
// -1.011 at tau/h^2 = 0.11, -1.059 at 0.125, back inside for 0.138 ..
// 0.214, then +1.18 at 0.22, +1.98 at 0.25, -2.48 at 0.5, -5.77 at 1.5 and
// -14.8 at 4 (n = 4 ... 7 alike).  Evolutions refuse r > 0.63 (check_step,
// CflViolated naming the largest passing tau), a margin of 4 % in r below
// the onset; the step itself does not check it.
// apply_into checks no argument (the caller passes a finite tau >= 0 and n^6
// values); it fails for a step whose samples leave the representable grid
// range (step_range.hpp) and with the interrupt's error: the calling thread
// polls its interrupt hook between the nodes of a step (or between its
// tickets on the full contraction), so a step of seconds can be stopped.
// Non-finite values propagate.
// Speed: the step runs as one-dimensional passes per node over the whole
// array (anisotropic_shift_nd.hpp, the unit kernels), with the bits of the
// point-by-point contraction; most of the 533 nodes have at most three
// non-zero coordinates, and an axis whose samples all fall on grid nodes
// costs nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/grid_nd.hpp"
#include "foundation/result.hpp"
#include "multid/anisotropic_shift_nd.hpp"

namespace quorvane {

// One row of the Gauss-Hermite ladder: nodes ascending, weights in the same
// order (they sum to sqrt(pi)); n_points = 2h - 1 for row h.
struct GaussHermiteRule {
  std::span<const double> nodes;
  std::span<const double> weights;
  std::size_t n_points = 0;
};

inline constexpr std::size_t kSmolyakDim = 6;
inline constexpr std::size_t kSmolyakLevel = 9;
inline constexpr std::size_t kGhLadderDepth = 5;
// A literal, not a computed pi^3: the weight-sum check compares with this exact double (pi*pi*pi is 1 ulp above).
inline constexpr double kPiCubed = 31.006276680299813;
inline constexpr double kInversePiCubed = 0.032251534433199495;
// Largest admissible 2 sqrt(tau)/h of an evolution (the stability band above).
inline constexpr double kSmolyakMaxStepRatio = 0.63;

// Row h = 1 .. 5 of the ladder (h outside that range: a panic).
const GaussHermiteRule& gh_ladder(std::size_t h);

// A sparse-grid node: six coordinates (axis 0 first) and a weight.
struct SmolyakNode {
  std::array<double, kSmolyakDim> x{};
  double w = 0.0;
};

// Appends the signed tensor-product nodes of every admissible full level
// multi-index that extends prefix (lexicographic order, h_0 outermost), and
// leaves prefix as it found it.  An entry outside 1..5 fails with
// DomainViolation "the Smolyak level exceeds the Gauss-Hermite ladder (at most 5)".
Status smolyak_combination_nodes(std::vector<std::size_t>& prefix, std::vector<SmolyakNode>& out);

// The merged, sorted node set (steps 3 to 8 of the construction): nodes and
// weights in node order.
Status smolyak_node_set(std::vector<std::array<double, kSmolyakDim>>& nodes, std::vector<double>& weights);

// Coordinates of the grid point with flat index `index` (axis 0 fastest):
// x_k = i_k * ((xmax_k - xmin_k)/(n_k - 1)) + xmin_k.
std::array<double, kSmolyakDim> nd_point_coords(std::size_t index, const GridND<kSmolyakDim>& grid);

class SmolyakGridND {
 public:
  static Result<SmolyakGridND> create(std::size_t n_per_axis, double lo, double hi);

  // One step over all n^6 points; destination holds n^6 values.  Fails only
  // when a sample lies beyond the representable grid range (step_range.hpp)
  // or the calling thread's interrupt hook stops it (the destination is then
  // to be discarded); `work` keeps the stencil table and the pass arrays
  // between steps.
  Status apply_into(double tau, const GridFnND<double, kSmolyakDim>& source, std::span<double> destination,
                    ShiftStepWork& work) const {
    return kernel_.apply_into(tau, source, destination, work);
  }
  Status apply_into(double tau, const GridFnND<double, kSmolyakDim>& source, std::span<double> destination) const {
    return kernel_.apply_into(tau, source, destination);
  }
  // The value at point k by the full contraction over all 4^6 taps of every
  // node (the reference of the step's passes).
  Result<double> full_at_point(std::size_t k, double tau, const GridFnND<double, kSmolyakDim>& source) const {
    return kernel_.full_at_node(k, tau, source);
  }

  // CflViolated (step-ratio form, "Smolyak sparse-grid step", naming
  // max_stable_tau() rounded down to four significant digits) unless 2 sqrt(tau)/h <= kSmolyakMaxStepRatio; an
  // evolution calls it before its first step.
  Status check_step(double tau) const;
  // The largest tau that check_step accepts.
  double max_stable_tau() const;

  const GridND<kSmolyakDim>& grid() const { return kernel_.grid(); }
  std::size_t n_nodes() const { return kernel_.nodes().size(); }
  const std::vector<std::array<double, kSmolyakDim>>& nodes() const { return kernel_.nodes(); }
  const std::vector<double>& weights() const { return kernel_.weights(); }
  std::size_t level() const { return kSmolyakLevel; }

 private:
  explicit SmolyakGridND(ShiftQuadratureKernel<kSmolyakDim> k) : kernel_(std::move(k)) {}
  ShiftQuadratureKernel<kSmolyakDim> kernel_;
};

// The six-axis grid of the step: [lo, hi] with n points per axis, Reflect,
// tensor sampling CubicHermite, after the four axis checks above.
Result<GridND<kSmolyakDim>> smolyak_grid(std::size_t n_per_axis, double lo, double hi);

}  // namespace quorvane
