// A user-assembled symmetric sparse matrix with a non-negative diagonal, meant
// to be positive semidefinite: a shared Laplacian of kind GeneralSymmetric, so
// every engine written for graph Laplacians runs on it unchanged.
//
// from_csr copies the caller's arrays and establishes: every value finite; a
// valid compressed-row structure; every stored diagonal entry >= 0; every
// stored off-diagonal entry (i, j) has a stored partner (j, i) whose value
// agrees within sym_tol relative to the larger magnitude.  Positive
// semidefiniteness itself is not verified.
//
// Error contract (first failure in this order):
//   sym_tol NaN                   DomainViolation "sym_tol must not be NaN" (value NaN)
//   a non-finite value            kCsrNonFinite (laplacian.hpp; its position and value)
//   structure                     the from_csr_parts refusals (laplacian.hpp)
//   a negative diagonal entry     kNegativeDiagonal (its row and value)
//   no partner for (i, j)         kMissingPartner (i and j)
//   |a - b| > sym_tol * max(|a|, |b|)
//                                 kAsymmetricPair (i, j, a, b, sym_tol)
// All are refusals in the pattern form (CoreError::refusal), OutOfDomain
// but kCsrNonFinite (NanInf).
// The partner of (i, j) is the first stored entry of row j with column i:
// found by binary search when row j is sorted, by a scan otherwise.
// from_csr walks every entry several times and polls for an interrupt as it
// goes (then interrupted_error(), interrupt.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/result.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

inline constexpr const char* kNegativeDiagonal = "the diagonal entry ({a}, {a}) = {b}; every diagonal entry must be >= 0";
inline constexpr const char* kMissingPartner =
    "the entry ({a}, {b}) has no partner ({b}, {a}); a symmetric operator stores both";
inline constexpr const char* kAsymmetricPair =
    "the entries ({a}, {b}) = {c} and ({b}, {a}) = {d} differ by more than sym_tol = {e} times the larger";

class SymmetricOperator {
 public:
  static Result<SymmetricOperator> from_csr(std::uint64_t n, std::span<const std::uint64_t> row_ptr,
                                            std::span<const std::uint32_t> col_idx, std::span<const double> vals,
                                            double sym_tol);
  // The same on arrays the operator takes over (no copy).
  static Result<SymmetricOperator> from_csr(std::uint64_t n, std::vector<std::uint64_t>&& row_ptr,
                                            std::vector<std::uint32_t>&& col_idx, std::vector<double>&& vals,
                                            double sym_tol);

  std::uint64_t n() const noexcept { return matrix_->n_nodes; }
  double lambda_max_bound() const noexcept { return matrix_->rho_bar; }
  const LaplacianHandle<double>& matrix() const noexcept { return matrix_; }

 private:
  explicit SymmetricOperator(LaplacianHandle<double> m) : matrix_(std::move(m)) {}
  LaplacianHandle<double> matrix_;
};

}  // namespace quorvane
