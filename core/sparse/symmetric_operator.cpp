/*
 * Builds a SymmetricOperator from caller CSR arrays, checking them in the documented order before
 * sharing the result as a Laplacian. The span overload copies the arrays and forwards to the move
 * overload, which does all the work. A per-row sortedness flag, computed once, lets `partner` pick
 * binary search or a linear scan for each mirror lookup. One WorkPoll is ticked across every pass
 * with the number of entries touched, so an interrupt can stop any pass.
 */
#include "sparse/symmetric_operator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/interrupt.hpp"

namespace quorvane {

namespace {

// Position of the first stored entry of row j with column i, or none.
std::optional<std::uint64_t> partner(const Laplacian<double>& l, const std::vector<bool>& sorted, std::uint64_t j,
                                     std::uint32_t i) {
  const std::uint32_t* first = l.col_idx.data() + l.row_ptr[j];
  const std::uint32_t* last = l.col_idx.data() + l.row_ptr[j + 1];
  const std::uint32_t* at;
  if (sorted[j])
    at = std::lower_bound(first, last, i);
  else
    at = std::find(first, last, i);
  // lower_bound may stop at a larger column or at the row end; the equality test rejects both, and
  // the result is an absolute index into vals.
  if (at == last || *at != i) return std::nullopt;
  return static_cast<std::uint64_t>(at - l.col_idx.data());
}

}  // namespace

Result<SymmetricOperator> SymmetricOperator::from_csr(std::uint64_t n, std::span<const std::uint64_t> row_ptr,
                                                      std::span<const std::uint32_t> col_idx,
                                                      std::span<const double> vals, double sym_tol) {
  return from_csr(n, std::vector<std::uint64_t>(row_ptr.begin(), row_ptr.end()),
                  std::vector<std::uint32_t>(col_idx.begin(), col_idx.end()),
                  std::vector<double>(vals.begin(), vals.end()), sym_tol);
}

Result<SymmetricOperator> SymmetricOperator::from_csr(std::uint64_t n, std::vector<std::uint64_t>&& row_ptr,
                                                      std::vector<std::uint32_t>&& col_idx,
                                                      std::vector<double>&& vals, double sym_tol) {
  // A NaN tolerance would make every comparison below pass.
  if (std::isnan(sym_tol))
    return Err(CoreError::domain_violation("sym_tol must not be NaN", sym_tol));
  WorkPoll poll;
  for (std::size_t p = 0; p < vals.size(); ++p) {
    // Runs before from_csr_parts, so a non-finite value is reported ahead of any structure
    // refusal; p is the position in the caller's vals.
    if (!std::isfinite(vals[p])) return Err(csr_non_finite(p, vals[p]));
    QV_TRY(poll.tick());
  }
  QV_ASSIGN_OR_RETURN(Laplacian<double> l, from_csr_parts(n, std::move(row_ptr), std::move(col_idx), std::move(vals),
                                                          LaplacianKind::GeneralSymmetric));
  for (std::uint64_t i = 0; i < n; ++i) {
    // Every stored diagonal entry of the row is checked, so a duplicated diagonal with one
    // negative copy is also refused.
    for (std::uint64_t p = l.row_ptr[i]; p < l.row_ptr[i + 1]; ++p)
      if (l.col_idx[p] == i && l.vals[p] < 0.0)
        return Err(CoreError::refusal(Refused::Value, kNegativeDiagonal, static_cast<double>(i), l.vals[p]));
    QV_TRY(poll.tick(1 + l.row_ptr[i + 1] - l.row_ptr[i]));
  }
  // Computed after the structure checks, so row_ptr is valid for every row j < n.
  std::vector<bool> sorted(static_cast<std::size_t>(n));
  for (std::uint64_t j = 0; j < n; ++j) {
    sorted[j] = std::is_sorted(l.col_idx.begin() + static_cast<std::ptrdiff_t>(l.row_ptr[j]),
                               l.col_idx.begin() + static_cast<std::ptrdiff_t>(l.row_ptr[j + 1]));
    QV_TRY(poll.tick(1 + l.row_ptr[j + 1] - l.row_ptr[j]));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    QV_TRY(poll.tick());
    for (std::uint64_t p = l.row_ptr[i]; p < l.row_ptr[i + 1]; ++p) {
      const std::uint32_t j = l.col_idx[p];
      // A partner found by a scan costs up to the length of row j.
      QV_TRY(poll.tick(sorted[j] ? 1 : 1 + l.row_ptr[j + 1] - l.row_ptr[j]));
      // The diagonal is its own partner and needs no symmetry test.
      if (j == i) continue;
      const std::optional<std::uint64_t> q = partner(l, sorted, j, static_cast<std::uint32_t>(i));
      if (!q)
        return Err(
            CoreError::refusal(Refused::Value, kMissingPartner, static_cast<double>(i), static_cast<double>(j)));
      const double a = l.vals[p];
      const double b = l.vals[*q];
      // Both values zero gives m = 0 and the pair is accepted. For a = 1, b = 1 + 1e-7 and sym_tol
      // = 1e-6, the difference 1e-7 is within 1e-6 and passes. Each pair is tested again from row
      // j, with the same result because the test is symmetric.
      const double m = std::max(std::abs(a), std::abs(b));
      if (m > 0.0 && std::abs(a - b) > m * sym_tol)
        return Err(CoreError::refusal(Refused::Value, kAsymmetricPair, static_cast<double>(i), static_cast<double>(j),
                                      a, b, sym_tol));
    }
  }
  return SymmetricOperator(share_laplacian(std::move(l)));
}

}  // namespace quorvane
