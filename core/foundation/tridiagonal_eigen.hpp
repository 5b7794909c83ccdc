// Eigen-decomposition of a real symmetric tridiagonal matrix by the implicit
// QL method with Wilkinson shifts, eigenvectors included.
//
// Every sweep for the eigenvalue at row l shifts by the eigenvalue of the
// leading 2×2 block closer to its first diagonal entry, chases the bulge from
// the first negligible off-diagonal entry below l back up to l by Givens
// rotations, and applies each rotation to the two eigenvector rows it mixes
// (kept as contiguous rows, so a rotation is two streaming passes).  An
// off-diagonal entry counts as negligible when adding it to the sum of the
// magnitudes of its two diagonal neighbours changes nothing.  The result is
// backward stable: A·v_k = λ_k·v_k + O(ε·‖A‖) and the vectors are orthonormal
// to O(n·ε).  Cost O(n²) for the values and O(n³) for the vectors.
//
// Error contract of symmetric_tridiagonal_eigen:
//   off_diagonal.size() + 1 != diagonal.size() (diagonal not empty)
//       → DomainViolation "symmetric_tridiagonal_eigen: off_diagonal must have
//         n - 1 entries" (value the off-diagonal length);
//   a non-finite entry → DomainViolation "symmetric_tridiagonal_eigen: entries
//       must be finite" (value the entry);
//   more than 30 sweeps spent on one eigenvalue → ConvergenceFailed
//       (last_residual the magnitude of the off-diagonal entry left, 30);
//   an interrupt, polled before every sweep, ends the solve with its error.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/result.hpp"

namespace quorvane {

inline constexpr int kTridiagonalEigenMaxSweeps = 30;

template <class T>
struct TridiagonalEigen {
  // The eigenvalues in ascending order (equal ones in the order found).
  std::vector<T> values;
  // n rows of n: row k is the unit eigenvector of values[k].
  std::vector<T> vectors;
};

// The decomposition of the n×n symmetric tridiagonal matrix with the given
// diagonal (n entries) and off-diagonal (n − 1 entries, entry k coupling rows
// k and k + 1).  Instantiated for float and double.
template <class T>
Result<TridiagonalEigen<T>> symmetric_tridiagonal_eigen(std::span<const T> diagonal, std::span<const T> off_diagonal);

}  // namespace quorvane
