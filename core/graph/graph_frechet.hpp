// Vector-Jacobian product of the heat-type evolution u(t) = exp(-tA) u0 with
// respect to parameters theta_k of the operator, by the Frechet-Duhamel
// integral
//   dJ/dtheta_k = sum_c t int_0^1 < exp(-(1-s)tA) dj_c, (dG/dtheta_k) exp(-stA) u0_c > ds,   G = -A,
// for C columns u0_c with loss gradients dj_c = dJ/du_c(t).  The integral is
// the 8-point Gauss-Legendre rule on [0, 1] (kFrechetNodes); each exponential
// action is one step of an exponential kernel.
//
// The routine is generic over the parameterisation (ParamSensitivity): a
// parameter's derivative dG/dtheta_k is an elementary symmetric matrix that
// touches at most two entries of a vector, so (dG/dtheta_k) y is returned
// sparse (ParamDeriv) and the inner product costs O(1) per parameter.  The
// value is exactly that of a full-length dot product in index order: every
// other term is a signed zero, which leaves the running sum unchanged (the
// left factor is finite, the kernel refuses non-finite results).
//
// Kernel contract (Kernel), one exponential action of length tau:
//   Status apply(std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool) const;
// with src and dst of n values (GraphKrylovChernoff, graph_krylov.hpp).
// Sensitivity contract (S):
//   std::uint64_t n_params() const;
//   Result<ParamDeriv> param_deriv(std::uint64_t k, std::span<const double> y) const;   // k < n_params()
//
// Error contract (DomainViolation, in this order, before any work):
//   t NaN, infinite or <= 0          "graph_expmv_frechet: t_final must be finite and positive"  value = t
//   u0_cols.len() != C * n           "graph_expmv_frechet: u0_cols length != n_cols * n_nodes"   value = that length
//   dj_cols.len() != u0_cols.len()   "graph_expmv_frechet: dj_cols length != n_cols * n_nodes"   value = that length
//   grad.len() != n_params()         "graph_expmv_frechet: grad_w.len() != n_params"             value = grad.len()
// then, as they come: the kernel's errors and the sensitivity's errors;
// interrupted between quadrature nodes: interrupted_error().  On error grad's
// content is unspecified.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// A node pair (i, j) naming one parameter of a sensitivity.
using IndexPair = std::pair<std::uint64_t, std::uint64_t>;

}  // namespace quorvane

namespace quorvane::graph_frechet {

struct QuadratureNode {
  double s;  // node on [0, 1]
  double w;  // weight (the weights sum to 1)
};

// 8-point Gauss-Legendre on [0, 1] (s = (1 + x)/2, w = omega/2), increasing s.
inline constexpr std::array<QuadratureNode, 8> kFrechetNodes = {{
    {0.01985507175123188, 0.05061426814518829},
    {0.10166676129318665, 0.11119051722668724},
    {0.2372337950418355, 0.15685332293894363},
    {0.4082826787521751, 0.1813418916891806},
    {0.591717321247825, 0.1813418916891806},
    {0.7627662049581645, 0.15685332293894363},
    {0.8983332387068134, 0.11119051722668724},
    {0.9801449282487681, 0.05061426814518829},
}};

// The non-zero entries of (dG/dtheta_k) y: count <= 2, indices strictly
// increasing.
struct ParamDeriv {
  std::uint32_t count = 0;
  std::array<std::uint64_t, 2> index{};
  std::array<double, 2> value{};
};

template <class K>
concept FrechetKernel = requires(const K& k, std::span<const double> src, std::span<double> dst, double tau,
                                 ScratchPool<double>& pool) {
  { k.apply(src, dst, tau, pool) } -> std::same_as<Status>;
};

template <class S>
concept ParamSensitivity = requires(const S& s, std::uint64_t k, std::span<const double> y) {
  { s.n_params() } -> std::convertible_to<std::uint64_t>;
  { s.param_deriv(k, y) } -> std::same_as<Result<ParamDeriv>>;
};

// grad (n_params() values, overwritten) = dJ/dtheta for the column blocks
// u0_cols and dj_cols (column c at c*n .. c*n + n - 1).  Accumulation order:
// columns outer, quadrature nodes middle (increasing s), parameters inner;
// grad_k <- sigma * (w_q t) + grad_k.  Cost: 16 C exponential actions and
// 8 C n_params() O(1) updates; three work vectors from the pool.
template <FrechetKernel Kernel, ParamSensitivity S>
Status graph_expmv_frechet(const Kernel& kernel, const S& sens, std::span<const double> u0_cols,
                           std::span<const double> dj_cols, std::uint64_t n, std::uint64_t n_cols, double t,
                           std::span<double> grad, ScratchPool<double>& pool) {
  if (!(t > 0.0) || !std::isfinite(t))
    return Err(CoreError::domain_violation("graph_expmv_frechet: t_final must be finite and positive", t));
  const bool fits = n == 0 || n_cols <= UINT64_MAX / n;
  if (!fits || u0_cols.size() != n_cols * n)
    return Err(CoreError::domain_violation("graph_expmv_frechet: u0_cols length != n_cols * n_nodes",
                                           static_cast<double>(u0_cols.size())));
  if (dj_cols.size() != u0_cols.size())
    return Err(CoreError::domain_violation("graph_expmv_frechet: dj_cols length != n_cols * n_nodes",
                                           static_cast<double>(dj_cols.size())));
  const std::uint64_t n_params = sens.n_params();
  if (grad.size() != n_params)
    return Err(CoreError::domain_violation("graph_expmv_frechet: grad_w.len() != n_params",
                                           static_cast<double>(grad.size())));
  std::fill(grad.begin(), grad.end(), 0.0);

  const std::size_t len = static_cast<std::size_t>(n);
  std::vector<double> y1 = pool.take(len), y2 = pool.take(len);
  auto give_back = [&] {
    for (std::vector<double>* v : {&y1, &y2}) {
      v->clear();
      pool.give(std::move(*v));
    }
  };
  for (std::uint64_t c = 0; c < n_cols; ++c) {
    const std::span<const double> dj = dj_cols.subspan(c * len, len);
    const std::span<const double> u0 = u0_cols.subspan(c * len, len);
    for (const QuadratureNode& q : kFrechetNodes) {
      Status st = poll_interrupt();
      if (st.ok()) st = kernel.apply(dj, y1, (1.0 - q.s) * t, pool);
      if (st.ok()) st = kernel.apply(u0, y2, q.s * t, pool);
      if (!st.ok()) {
        give_back();
        return st;
      }
      const double f = q.w * t;
      for (std::uint64_t k = 0; k < n_params; ++k) {
        Result<ParamDeriv> d = sens.param_deriv(k, y2);
        if (!d.ok()) {
          give_back();
          return Err(d.error());
        }
        double sigma = 0.0;
        for (std::uint32_t e = 0; e < d->count; ++e) sigma += y1[d->index[e]] * d->value[e];
        grad[k] = sigma * f + grad[k];
      }
    }
  }
  give_back();
  return ok_status();
}

}  // namespace quorvane::graph_frechet
