// Gradient of a scalar objective J(u_n) with respect to edge weights, where
// u_n is the result of n_steps fourth-order Magnus steps from u0: the
// discrete adjoint-state method, exact for the map actually computed (the
// degree-4 Taylor polynomial T(Omega_k) of every step's generator).
//
// With lambda_n = dJ/du_n and lambda_k = T(Omega_k)^T lambda_{k+1} (the
// transposed step),
//   dJ/dw_p = sum_k lambda_{k+1}^T (dT(Omega_k)/dw_p) y_k,
//   (dT/dw_p) y = sum_{m=0..3} 1/(m+1)! sum_{a+b=m} Omega^a G_p Omega^b y,
// G_p = dOmega/dw_p (EdgeWeightSensitivity).  Every term is
//   lambda^T Omega^a G_p Omega^b y = z_a^T G_p x_b,  z_a = (Omega^T)^a lambda,  x_b = Omega^b y,
// and, E_p having rank one and the samples being symmetric,
//   z^T G_p x = -tau dz dx + c (dz d[(L1 - L2) x] + dx d[(L2 - L1) z]),
// d[v] = v_i - v_j for the pair (i, j), c = (sqrt(3)/12) tau^2.  So each
// backward step forms x_0..x_3, z_0..z_3 and their products with L1 - L2
// once, and each parameter costs O(1): O(n_steps (nnz + P)) in total.
// Swapping a pair's indices negates both factors of every product, so (i, j)
// and (j, i) give identical values; dJ/du_n = 0 gives exact zeros.
//
// Memory: a checkpoint every s = ceil(sqrt(n_steps)) steps is kept in the
// forward sweep; the backward sweep recomputes each segment once from its
// checkpoint and walks it backwards.  The steps are deterministic, so the
// result equals that of a sweep that kept every state.  The working set is
// refused with std::bad_alloc before anything is allocated when its size
// cannot be addressed.
//
// Samples must be symmetric (every Laplacian built from a graph is): the
// transposed step and the products above use L^T = L.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/graph.hpp"
#include "magnus/edge_weight_sensitivity.hpp"
#include "magnus/magnus4_step.hpp"

namespace quorvane {

// grad_theta (n_params() values) = dJ/dw for every parameter of sens.
// Error contract, in this order (DomainViolation unless noted):
//   grad_theta.size() != n_params()
//       "the gradient does not hold one value per parameter"   value = that size; grad_theta untouched
//   u0 or dj_du_n not of the kernel's node count
//       "u0 and dj_du_n do not hold one value per node"      value = the offending length
// then grad_theta is zeroed; n_steps = 0 returns here (no sample, no check
// of tau or of the pairs).  Then the forward sweep (the kernel's step errors:
// tau, OutOfMagnusRadius, the provider's), the first transposed step, and the
// pair checks of EdgeWeightSensitivity for every parameter; a gradient that is
// not finite: "all values must be finite (no NaN/Inf)" when u0 or dj_du_n
// holds NaN or inf, else "the result is not finite (overflow from finite
// input)"; interrupted between steps: interrupted_error().  After an error grad_theta is unspecified.
Status adjoint_state_gradient(const MagnusGraphHeatChernoff<double>& kernel, std::span<const double> u0,
                              std::uint64_t n_steps, std::span<const double> dj_du_n,
                              const EdgeWeightSensitivity& sens, double tau, std::span<double> grad_theta,
                              ScratchPool<double>& pool);

// One column of a batched gradient: adjoint_state_gradient on the first n
// values of u0 and dj (n the kernel's node count) into a zeroed vector of
// n_params() values, added entry by entry into dst on success (nothing is
// added on error).
Status adjoint_state_gradient_column(const MagnusGraphHeatChernoff<double>& kernel, const EdgeWeightSensitivity& sens,
                                     std::span<const double> u0, std::span<const double> dj, std::uint64_t n_steps,
                                     double tau, std::span<double> dst, ScratchPool<double>& pool);

// The channel-summed gradient of C columns (u0_cols and dj_cols column
// blocks, column c at [c n, (c + 1) n)) for the graph's heat flow with its
// combinatorial Laplacian (assembled once, shared by every step and column),
// convergence check on with rho_bar.  The columns run on the worker pool
// (at most min(C, thread budget) workers); each column's gradient is kept
// apart and the sum is formed after the join in column order,
//   grad = ((0 + g_0) + g_1) + ... + g_{C-1},
// so it equals the sequential sum of the per-column results to the last bit.
// Error contract, in this order (DomainViolation unless noted):
//   the kernel's construction errors (a graph without nodes)
//   u0_cols.size() != dj_cols.size()
//       "u0_cols and dj_du_n_cols differ in length"            value = u0 length
//   u0_cols.size() not a multiple of n
//       "u0_cols is not a whole number of columns of n_nodes values"    value = u0 length
// C = 0 or n_steps = 0: zeros.  Then the error of the lowest failing column;
// a worker that throws, or a pool thread that cannot start, panics.
Result<std::vector<double>> adjoint_state_gradient_batched(const GraphHandle<double>& graph,
                                                           std::span<const double> u0_cols,
                                                           std::span<const double> dj_cols,
                                                           const EdgeWeightSensitivity& sens, double tau,
                                                           std::uint64_t n_steps, double rho_bar);

// The kernel of the edge-weight gradients: the graph's combinatorial
// Laplacian at every time, convergence check on, rho_bar_max = rho_bar.
Result<MagnusGraphHeatChernoff<double>> edge_weight_kernel(const GraphHandle<double>& graph, double rho_bar);

}  // namespace quorvane
