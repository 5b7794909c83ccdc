// Convex diffusion rows on tensor grids: one diffusion step of covariance Σ
// taken as a convex combination of node values.
//
// A step of u_t = A:D²u over time τ moves a node's value to the mean of the
// state under a Gaussian of covariance 2τA around the node.  Sampled at the
// Gauss-Hermite points through the grid's cubic interpolant, as the
// quadrature of anisotropic_shift_nd.hpp does, the row of a node has
// negative weights (the interpolant's outer taps), and beside a transport
// that converges on zeros of a drift those weights made the step grow (see
// the drift part of anisotropic_shift_nd.hpp).  The row built here has only
// non-negative weights, sums to 1, has mean 0 and covariance exactly Σ, in
// cells² (Σ = 2τ H⁻¹AH⁻¹, H = diag(h)):
//
//   1. Selling's decomposition Σ = Σ_j μ_j e_j e_jᵀ, μ_j ≥ 0, e_j integer
//      vectors (D(D+1)/2 of them, from a superbase reduced until it is
//      Σ-obtuse; selling_decomposition).  Along e_j the nodes i + m·e_j are
//      grid nodes, so a one-dimensional rule along e_j needs no
//      interpolation across lines.
//   2. Along each direction, the 5-point Gauss-Hermite rule whose ± pairs
//      are sampled convexly with their exact second moment (line_taps): a
//      pair at ±t lattice steps is, for t ≤ 1, (2 − 2t²)·v_0 + t²·(v_−1 +
//      v_+1) and beyond, per side, α·v_0 + (1 − α)·((1 − θ)·v_±m +
//      θ·v_±(m+1)), t = m + θ, α = θ(1 − θ)/(m² + θ(2m + 1)) (the
//      two-node rule of the pair's cell, the part α of its weight moved to
//      the node so that the second moment is t²).  The rule is exact for
//      cubics and reproduces the Gaussian's moments to order 9 where t
//      falls on nodes; otherwise the error per step is O(Σ·h²)-sized.
//   3. The axis directions (e_j = ±unit) are combined as the tensor product
//      of their lines (no splitting error: for a diagonal A the row is the
//      product of one-dimensional steps); the other directions, each with a
//      share p_j = μ_j/Σμ and variance Σμ along e_j, are mixed with the
//      tensor product, which takes the remaining share with its variances
//      scaled by 1/(its share).  The covariance of the mixture is Σ.
//   4. Given per-axis amounts c_d to take off, the axis lines' variances are
//      lowered so that the mixture's covariance is Σ − diag(min(c_d, μ_d)),
//      μ_d the weight of the unit vector along axis d: the directions, their
//      shares and the mixed lines stay those of Σ, and the row stays convex.
// Node indices beyond the grid are resolved by each axis's policy (reflect
// and periodic name nodes, zero gives 0, linear its one-sided line, which is
// not convex), as the grid's own sampling does.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvane {

// One term of a lattice decomposition: weight mu >= 0 along the integer
// vector e.
template <std::size_t D>
struct LatticeTerm {
  double mu = 0.0;
  std::array<std::int64_t, D> e{};
};

// D(D+1)/2 terms whose sum of mu·e·eᵀ is the symmetric matrix sigma (column
// by column, (r, c) at c*D + r; only D = 2 and D = 3; finite entries).  sigma
// positive definite: every mu >= 0 up to rounding, after a number of
// reductions that grows like the logarithm of sigma's condition number (17 at
// 1e12 in 2-D, the vectors then up to 889 long).  Positive semi-definite and
// singular: the reduction may not end; it stops after 256 reductions, and
// negative weights (then of the order of the rounding of sigma) are set to 0.
template <std::size_t D>
std::array<LatticeTerm<D>, D*(D + 1) / 2> selling_decomposition(const std::array<double, D * D>& sigma);

// The convex one-dimensional Gauss-Hermite rule of variance v (lattice steps²)
// along a line: value = Σ weight[k]·v(offset[k]), offsets distinct, weights
// > 0 and summing to 1 (up to the rounding of the stored rule), second moment v.
// v = 0 (or not > 0) gives the one tap (0, 1).
struct LineTaps {
  static constexpr std::size_t kMax = 9;
  std::size_t count = 0;
  std::array<std::int64_t, kMax> offset{};
  std::array<double, kMax> weight{};
};
LineTaps line_taps(double variance);

// The convex rule of a node for covariance sigma (cells², column by column):
// the tensor product of the axis lines with weight `axis_share`, and `count`
// mixed directions.  identity() is the rule of sigma = 0.
template <std::size_t D>
struct LatticeDiffusionRule {
  static constexpr std::size_t kTerms = D * (D + 1) / 2;
  double axis_share = 1.0;
  std::array<LineTaps, D> axis{};
  std::size_t count = 0;
  std::array<double, kTerms> share{};
  std::array<std::array<std::int64_t, D>, kTerms> direction{};
  std::array<LineTaps, kTerms> line{};

  static LatticeDiffusionRule identity() {
    LatticeDiffusionRule r;
    for (auto& a : r.axis) a = line_taps(0.0);
    return r;
  }
};
// The rule of sigma, with each axis line's variance lowered by axis_less[d]
// (cells², at most that axis's own weight in the decomposition, step 4
// above; zeros: the rule of sigma itself).
template <std::size_t D>
LatticeDiffusionRule<D> lattice_diffusion_rule(const std::array<double, D * D>& sigma,
                                               const std::array<double, D>& axis_less = {});

// Whether the symmetric matrix s (column by column, D = 2 or 3) is positive
// semi-definite: every principal minor, as computed, >= 0.
template <std::size_t D>
bool positive_semidefinite(const std::array<double, D * D>& s);

}  // namespace quorvane
