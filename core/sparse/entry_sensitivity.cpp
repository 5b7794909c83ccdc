/*
 * Maps each parameter index to its stored entry pair, checks both indices against the vector
 * length, and turns the pair into the action of -E_k, either as a whole vector or as its one or
 * two non-zero entries. symmetric_op_expmv_frechet builds a Chebyshev kernel for the operator's
 * matrix and hands these derivatives, with a fresh scratch pool, to the generic Fréchet gradient.
 */
#include "sparse/entry_sensitivity.hpp"

#include <algorithm>

#include "graph/graph_krylov.hpp"

namespace quorvane {

Result<IndexPair> EntrySensitivity::pair(std::uint64_t k, std::size_t n) const {
  if (k >= pairs_.size())
    return Err(CoreError::domain_violation("the parameter index is beyond the entries given", static_cast<double>(k)));
  const IndexPair p = pairs_[k];
  // Checking only the larger index covers both; e.g. the pair (3, 9) with n = 8 fails with value
  // 9.
  const std::uint64_t top = std::max(p.first, p.second);
  if (top >= n)
    return Err(CoreError::domain_violation("an entry names a row beyond the operator", static_cast<double>(top)));
  return p;
}

Status EntrySensitivity::apply_param_deriv(std::uint64_t k, std::span<const double> x, std::span<double> out) const {
  // The bound is the shorter of x and out, so the reads and writes below stay inside both.
  QV_ASSIGN_OR_RETURN(const IndexPair p, pair(k, std::min(x.size(), out.size())));
  std::fill(out.begin(), out.end(), 0.0);
  const auto [i, j] = p;
  if (i == j) {
    out[i] = -x[i];
  } else {
    out[i] = -x[j];
    out[j] = -x[i];
  }
  return ok_status();
}

Result<graph_frechet::ParamDeriv> EntrySensitivity::param_deriv(std::uint64_t k, std::span<const double> y) const {
  QV_ASSIGN_OR_RETURN(const IndexPair p, pair(k, y.size()));
  const auto [i, j] = p;
  graph_frechet::ParamDeriv d;
  if (i == j) {
    d.count = 1;
    d.index[0] = i;
    d.value[0] = -y[i];
    return d;
  }
  // Ordering by index makes (i, j) and (j, i) give the same result; e.g. (5, 2) gives index {2, 5}
  // and value {-y[5], -y[2]}, each row taking the other's component.
  const std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
  d.count = 2;
  d.index = {lo, hi};
  d.value = {-y[hi], -y[lo]};
  return d;
}

Status symmetric_op_expmv_frechet(const SymmetricOperator& op, std::span<const IndexPair> pairs,
                                  std::span<const double> u0_cols, std::span<const double> dj_cols,
                                  std::uint64_t n_cols, double t, std::span<double> grad) {
  ExpmvPath chebyshev;
  chebyshev.tag = ExpmvPath::Tag::Chebyshev;
  QV_ASSIGN_OR_RETURN(const GraphKrylovChernoff kernel, GraphKrylovChernoff::create(op.matrix(), chebyshev, graph_frechet::kActionTol));
  ScratchPool<double> pool;
  return graph_frechet::graph_expmv_frechet(kernel, EntrySensitivity(pairs), u0_cols, dj_cols, op.n(), n_cols, t,
                                            grad, pool);
}

}  // namespace quorvane
