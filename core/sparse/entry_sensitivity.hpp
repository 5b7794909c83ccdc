// Sensitivity of exp(-tA) u0 to entries of a symmetric operator A: parameter
// k is the symmetric entry pair (i, j) of the k-th pair, E_k = e_i e_j^T +
// e_j e_i^T for i != j (A_ij and A_ji change together) and E_k = e_i e_i^T for
// i == j; dG/dtheta_k = -E_k (G = -A).  (j, i) names the same parameter as
// (i, j).  Indices must be < n (the caller checks them against the operator).
//
// Error contract (DomainViolation):
//   apply_param_deriv / param_deriv with k >= n_params()
//       "the parameter index is beyond the entries given"   value = k
//   an index >= the vector's length
//       "an entry names a row beyond the operator"                  value = the index
//   symmetric_op_expmv_frechet: the errors of graph_frechet::graph_expmv_frechet
//   (graph/graph_frechet.hpp) and of the Chebyshev kernel (graph/graph_krylov.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph_frechet.hpp"
#include "sparse/symmetric_operator.hpp"

namespace quorvane {

class EntrySensitivity {
 public:
  explicit EntrySensitivity(std::span<const IndexPair> pairs) noexcept : pairs_(pairs) {}

  std::uint64_t n_params() const noexcept { return pairs_.size(); }
  // out (x's length) = -E_k x: zeroed, then out_i = -x_i (i == j), or
  // out_i = -x_j and out_j = -x_i (i != j).
  Status apply_param_deriv(std::uint64_t k, std::span<const double> x, std::span<double> out) const;
  // The same as its one or two non-zero entries, indices increasing.
  Result<graph_frechet::ParamDeriv> param_deriv(std::uint64_t k, std::span<const double> y) const;

 private:
  Result<IndexPair> pair(std::uint64_t k, std::size_t n) const;
  std::span<const IndexPair> pairs_;
};

// grad (pairs.size() values) = dJ/dA for J = sum_c <dj_c, exp(-tA) u0_c>, A
// the operator's matrix: each exponential by the Chebyshev path on the
// operator's Gershgorin interval with tolerance graph_frechet::kActionTol
// (1e-12), the quadrature on panels sized from t (rho_bar - floor)
// (graph_frechet.hpp).  u0_cols and dj_cols are
// column blocks of n_cols columns of op.n() values; t finite and > 0.
Status symmetric_op_expmv_frechet(const SymmetricOperator& op, std::span<const IndexPair> pairs,
                                  std::span<const double> u0_cols, std::span<const double> dj_cols,
                                  std::uint64_t n_cols, double t, std::span<double> grad);

}  // namespace quorvane
