// Palindromic Strang split of the graph heat flow du/dt = -L u on a graph
// whose undirected edges are coloured in two classes A and B:
//
//   S(tau) f = A(tau/2) o B(tau) o A(tau/2) f,
//
// A(s), B(s) the second-order graph heat steps (graph_heat.hpp) on L_A and
// L_B, the combinatorial Laplacians of the two classes with every weight set
// to 1 (the graph's own weights are not used).  Colouring: rows in order,
// within a row the stored neighbours v > r in stored order; the k-th such edge
// goes to A for even k and to B for odd k.  A path 0-1-...-(n-1) gives
// A = {(0,1), (2,3), ...}, B = {(1,2), (3,4), ...}; an even cycle gives two
// classes of n/2 edges.  Any graph that passes the size checks is coloured the
// same way.
//
// Error contract (DomainViolation):
//   new_bipartite_path   n_nodes < 2   kStrangPathNodes (pattern form, a = n_nodes)
//   new_bipartite_cycle  n_nodes < 4   kStrangCycleNodes (pattern form, a = n_nodes)
//                        n_nodes odd   kStrangCycleOdd (pattern form, a = n_nodes)
//   apply_into           tau NaN, infinite or < 0 (-0 passes)
//                                      "tau must be finite and >= 0"                  value tau
// The two constructors and split_laplacians walk every edge several times;
// they poll for an interrupt as they go and then fail with interrupted_error()
// (interrupt.hpp).
//
// Stability: the order-2 Taylor factor 1 - x + x^2/2 of a sub-step has modulus
// <= 1 exactly for 0 <= x <= 2, x = s * lambda running over the eigenvalues of
// L_A (s = tau/2) and L_B (s = tau).  rho_a and rho_b bound the largest
// eigenvalues by max over the class's edges of d_u + d_v (degrees within the
// class).  The bound is exact for a matching (2: the classes of a path), a
// 3-node path (3: one in each class of an even cycle) and a star (its size +
// 1).  While is_stable(tau) holds, every sub-step is a
// symmetric contraction and so is the whole step; beyond it the top mode of a
// class grows by 1 - x + x^2/2 > 1 per sub-step.  apply_into itself does not
// test it (the caller refuses such steps).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"
#include "graph/graph_heat.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

// The refusals of the two constructors, naming the graph as StrangGraph's
// factories take it (CoreError::refusal, Value).
inline constexpr const char* kStrangPathNodes = "graph has {a|node|nodes}; from_path needs at least 2";
inline constexpr const char* kStrangCycleNodes = "graph has {a|node|nodes}; from_cycle needs at least 4";
inline constexpr const char* kStrangCycleOdd =
    "graph has {a|node|nodes}; from_cycle needs an even count (an odd cycle has no two-colouring)";

struct EdgePair {
  std::uint32_t u;
  std::uint32_t v;
};

// The unit-weight combinatorial Laplacians of the two edge lists on n nodes
// (A first).  An edge list no graph can hold fails with "split_laplacians:
// sub-graph build failed (should never happen)".
Result<std::pair<Laplacian<double>, Laplacian<double>>> split_laplacians(std::uint64_t n,
                                                                          std::span<const EdgePair> a,
                                                                          std::span<const EdgePair> b);

struct StrangSplitGraph {
  GraphHeatChernoff<double> a_step;
  GraphHeatChernoff<double> b_step;
  bool commuting = true;
  double rho_a = 0.0;  // bound on the largest eigenvalue of L_A (0: no edges)
  double rho_b = 0.0;  // the same for L_B

  static Result<StrangSplitGraph> new_bipartite_path(const Graph<double>& graph);
  static Result<StrangSplitGraph> new_bipartite_cycle(const Graph<double>& graph);

  // 2 when commuting and both sub-steps are second order, else 1.
  unsigned order() const noexcept { return commuting && a_step.second_order && b_step.second_order ? 2u : 1u; }

  // Whether both sub-step factors are contractions at tau: (tau/2)·rho_a <= 2
  // and tau·rho_b <= 2.
  bool is_stable(double tau) const noexcept { return (0.5 * tau) * rho_a <= 2.0 && tau * rho_b <= 2.0; }
  // The largest tau that passes, up to rounding: min(4/rho_a, 2/rho_b)
  // (infinite with no edges).
  double tau_limit() const noexcept;

  // dst = S(tau) src; src and dst have n_nodes values and are distinct.  Two
  // work vectors from the pool besides the sub-steps' own.
  Status apply_into(double tau, std::span<const double> src, std::span<double> dst, ScratchPool<double>& pool) const;
  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const {
    return apply_into(tau, std::span<const double>(src.values), std::span<double>(dst.values), pool);
  }
};

}  // namespace quorvane
