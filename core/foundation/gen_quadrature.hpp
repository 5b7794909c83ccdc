// Gauss quadrature rules of up to 32 points by the Golub-Welsch method.
//
// The nodes are the eigenvalues of the symmetric tridiagonal Jacobi matrix of
// the orthogonal polynomials; the weights are mu0 times the squared first
// components of the unit eigenvectors.
//
// Error contract: the only error is a size outside [1, 32], reported as
// DomainViolation with the size as value before any work is done (the solver
// works in fixed 32-entry arrays).  A solve that does not converge (30 QL
// sweeps spent on one eigenvalue, also the fate of non-finite matrix entries)
// is not an error: golub_welsch reports it in its flag, and the rule builders
// answer with a fixed fallback rule.  Only the two result vectors allocate.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "foundation/result.hpp"

namespace quorvane {

inline constexpr std::size_t kGaussMaxPoints = 32;

struct GolubWelschResult {
  bool failed = false;
  // Eigenvalues in ascending order (entries [0, n) are used) ...
  std::array<double, kGaussMaxPoints> eigenvalues{};
  // ... and the first component of each unit eigenvector, in the same order.
  std::array<double, kGaussMaxPoints> first_components{};
};

// Nodes and weights in the order of ascending eigenvalue.
struct GaussRule {
  std::vector<double> nodes;
  std::vector<double> weights;
};

// Eigen-decomposition of the n x n symmetric tridiagonal matrix with diagonal
// diagonal[0..n) and off-diagonal off_diagonal[0..n-1) (entry k couples rows k
// and k+1) by implicit QL with Wilkinson shifts, tracking only the first row
// of the eigenvector matrix.  O(n^2).
Result<GolubWelschResult> golub_welsch(const double* diagonal, const double* off_diagonal, std::size_t n);

// n-point rule for weight 1 on [a, b].  Fallback on a failed solve: the
// midpoint rule with n equal cells.
Result<GaussRule> gauss_legendre(std::size_t n, double a, double b);

// n-point rule for the weight x^alpha e^(-x) on [0, inf), mu0 = Gamma(alpha+1).
// Fallback on a failed solve: the first n entries of the 32-point alpha = 0 table.
Result<GaussRule> gauss_laguerre(std::size_t n, double alpha);

// n-point rule for the weight e^(-x^2) on the real line, mu0 = sqrt(pi).  A
// failed solve has no sensible fallback here and is reported as
// ConvergenceFailed (it does not happen for n <= 32).
Result<GaussRule> gauss_hermite(std::size_t n);

}  // namespace quorvane
