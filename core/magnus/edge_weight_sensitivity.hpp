// Sensitivity of graph heat flows to edge weights.
//
// Parameter k is the weight w_ij of the node pair params[k] = (i, j) of a
// combinatorial Laplacian L = D - W: raising w_ij by delta adds delta to L_ii
// and L_jj and subtracts it from L_ij and L_ji, so dL/dw_ij is the rank-one
// matrix E_ij = (e_i - e_j)(e_i - e_j)^T, the same for every sampled L(t).
// A pair need not be an edge, may be listed more than once, and (j, i) names
// the same derivative as (i, j).  Pairs are checked only when they are used.
//
// The generator of a heat flow is G = -L, so dG/dw_k = -E_k (the
// Frechet-Duhamel routine of graph_frechet.hpp takes it through param_deriv).
// The fourth-order Magnus generator of one step with the samples L1, L2,
//   Omega = -(tau/2)(L1 + L2) + (sqrt(3)/12) tau^2 (L2 L1 - L1 L2),
// has dOmega/dw_k = -tau E + (sqrt(3)/12) tau^2 (E L1 - L1 E + L2 E - E L2)
// when both samples move by E (apply_param_deriv).
//
// Error contract (DomainViolation, in this order):
//   k >= n_params()                  "the parameter index is beyond the pairs given"       value = k
//   i >= N or j >= N                 kPairBeyondGraph   value = max(i, j) (shown)
//   i == j                           kPairOfOneNode     value = i (shown)
// (the texts in graph_frechet.hpp)
// with N the length of the vector the derivative is applied to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/result.hpp"
#include "graph/graph.hpp"
#include "graph/graph_frechet.hpp"
#include "graph/laplacian.hpp"
#include "magnus/magnus4_step.hpp"

namespace quorvane {

// The pair checks of the contract above for vectors of n values.
Status check_edge_pair(std::uint64_t i, std::uint64_t j, std::uint64_t n);

// out = E_ij v: zeroed, then out_i = v_i - v_j and out_j = -(v_i - v_j).
// v and out have the same length N.
Status apply_edge_weight_deriv(std::uint64_t i, std::uint64_t j, std::span<const double> v, std::span<double> out);

// Every undirected edge of g once, as (i, j) with i < j, rows in order and
// each row in stored (ascending) order.
std::vector<IndexPair> all_edge_pairs(const Graph<double>& g);

class EdgeWeightSensitivity {
 public:
  explicit EdgeWeightSensitivity(std::vector<IndexPair> params) : params_(std::move(params)) {}

  std::uint64_t n_params() const noexcept { return params_.size(); }
  const std::vector<IndexPair>& params() const noexcept { return params_; }

  // The pair of parameter k, checked against vectors of n values.
  Result<IndexPair> pair(std::uint64_t k, std::uint64_t n) const;

  // out = (dOmega/dw_k) v for the step with samples L1, L2 and length tau
  // (see the top of the file), formed as
  //   out  = ((-E v) + (-E v)) * (tau/2)
  //   out += c (E L1 v - L1 E v),  out += c (L2 E v - E L2 v),  c = tau (sqrt(3)/12 tau).
  // v, out, w1, w2, w3 have N values; the w are work vectors.  Four sparse
  // products.
  Status apply_param_deriv(std::uint64_t k, const Laplacian<double>& l1, const Laplacian<double>& l2, double tau,
                           std::span<const double> v, std::span<double> out, std::span<double> w1,
                           std::span<double> w2, std::span<double> w3) const;

  // The non-zero entries of (dG/dw_k) y = -E_k y, for the Frechet-Duhamel
  // routine: for i < j the values -(y_i - y_j), (y_i - y_j) at (i, j).
  Result<graph_frechet::ParamDeriv> param_deriv(std::uint64_t k, std::span<const double> y) const;

 private:
  std::vector<IndexPair> params_;
};

}  // namespace quorvane
