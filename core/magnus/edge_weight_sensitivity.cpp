/*
 * Builds the derivatives of graph operators with respect to one edge weight. pair() gates every
 * parameter: it checks the index, then the node pair against the vector length.
 * apply_edge_weight_deriv applies the rank-one E_ij. apply_param_deriv composes E with the two
 * Laplacian samples to apply dOmega/dw_k using four sparse products. param_deriv returns the two
 * non-zero entries of -E y.
 */
#include "magnus/edge_weight_sensitivity.hpp"

#include <algorithm>

namespace quorvane {

Status check_edge_pair(std::uint64_t i, std::uint64_t j, std::uint64_t n) {
  // The range test comes before the equality test, so (5, 5) with n = 3 reports kPairBeyondGraph
  // with the value 5.
  if (i >= n || j >= n)
    return Err(CoreError::domain_violation_shown(kPairBeyondGraph, static_cast<double>(std::max(i, j))));
  if (i == j) return Err(CoreError::domain_violation_shown(kPairOfOneNode, static_cast<double>(i)));
  return ok_status();
}

Status apply_edge_weight_deriv(std::uint64_t i, std::uint64_t j, std::span<const double> v, std::span<double> out) {
  // Checking against the shorter length keeps both v[i] and out[i] in range. For example, v = {1,
  // 4, 2} with the pair (0, 1) gives out = {-3, 3, 0}.
  QV_TRY(check_edge_pair(i, j, std::min(v.size(), out.size())));
  const double d = v[i] - v[j];
  std::fill(out.begin(), out.end(), 0.0);
  out[i] = d;
  out[j] = -d;
  return ok_status();
}

std::vector<IndexPair> all_edge_pairs(const Graph<double>& g) {
  std::vector<IndexPair> pairs;
  // Each undirected edge appears in both rows. The i < j test keeps one copy and drops self-loops.
  pairs.reserve(static_cast<std::size_t>(g.n_directed_edges() / 2));
  for (std::uint64_t i = 0; i < g.n_nodes; ++i)
    for (const std::uint32_t j : g.row_cols(i))
      if (i < j) pairs.emplace_back(i, j);
  return pairs;
}

Result<IndexPair> EdgeWeightSensitivity::pair(std::uint64_t k, std::uint64_t n) const {
  if (k >= params_.size())
    return Err(CoreError::domain_violation("the parameter index is beyond the pairs given", static_cast<double>(k)));
  const IndexPair p = params_[k];
  QV_TRY(check_edge_pair(p.first, p.second, n));
  return p;
}

Status EdgeWeightSensitivity::apply_param_deriv(std::uint64_t k, const Laplacian<double>& l1,
                                                const Laplacian<double>& l2, double tau, std::span<const double> v,
                                                std::span<double> out, std::span<double> w1, std::span<double> w2,
                                                std::span<double> w3) const {
  const std::size_t n = v.size();
  // The pair is checked before the buffer lengths, so a bad pair is reported first.
  QV_ASSIGN_OR_RETURN(const IndexPair p, pair(k, n));
  if (out.size() != n || w1.size() != n || w2.size() != n || w3.size() != n || l1.n_nodes != n || l2.n_nodes != n)
    return Err(CoreError::domain_violation("a vector or sample does not hold one value per node",
                                           static_cast<double>(n)));
  const auto [i, j] = p;
  const double half_tau = tau * 0.5;
  // w1 = E v, kept until L2 E v is formed.
  QV_TRY(apply_edge_weight_deriv(i, j, v, w1));
  // This is -(tau/2)(E v + E v), the mean term with both samples moved by E.
  for (std::size_t m = 0; m < n; ++m) out[m] = (-w1[m] + -w1[m]) * half_tau;
  const double c = tau * (Magnus4Constants<double>::commutator * tau);
  // out += c (E L1 v - L1 E v)
  l1.matvec(v, w2);
  QV_TRY(apply_edge_weight_deriv(i, j, w2, w3));
  l1.matvec(w1, w2);
  for (std::size_t m = 0; m < n; ++m) out[m] = (w3[m] - w2[m]) * c + out[m];
  // out += c (L2 E v - E L2 v)
  l2.matvec(w1, w2);
  l2.matvec(v, w1);
  QV_TRY(apply_edge_weight_deriv(i, j, w1, w3));
  for (std::size_t m = 0; m < n; ++m) out[m] = (w2[m] - w3[m]) * c + out[m];
  return ok_status();
}

Result<graph_frechet::ParamDeriv> EdgeWeightSensitivity::param_deriv(std::uint64_t k, std::span<const double> y) const {
  QV_ASSIGN_OR_RETURN(const IndexPair p, pair(k, y.size()));
  // -E y at the two indices; the pair's orientation only flips the sign of
  // the difference, so (i, j) and (j, i) give the same entries.
  const std::uint64_t lo = std::min(p.first, p.second), hi = std::max(p.first, p.second);
  const double d = y[lo] - y[hi];
  graph_frechet::ParamDeriv out;
  out.count = 2;
  out.index = {lo, hi};
  out.value = {-d, d};
  return out;
}

}  // namespace quorvane
