// Exponential action y = exp(-tau A) v of a symmetric positive-semidefinite
// operator A on one vector, without forming exp(-tau A).
//
// Three engines, each a template over the operator (KrylovOperator):
//   chebyshev_expmv  Chebyshev expansion on [0, rho] with modified Bessel
//                    coefficients; sub-steps of half-width alpha <= 200; the
//                    degree (3 .. 200) from the tail bound e^-alpha I_{d+1}(alpha) <= tol/4.
//   lanczos_expmv    Krylov space of dimension <= min(m, m_max, n, 18) by the
//                    three-term Lanczos recurrence (no reorthogonalisation),
//                    exp of the tridiagonal matrix by expm_small_dense;
//                    (m, s) from the theta table.
//   implicit path    backward-Euler sub-steps by preconditioned CG
//                    (implicit_euler.hpp).
// GraphKrylovChernoff binds a shared double-precision Laplacian (a graph
// Laplacian or a user's symmetric matrix), a path and a tolerance into one
// Chernoff step of length tau.
//
// Cost: Chebyshev makes about d operator applications per sub-step with
// ceil(tau*rho/400) sub-steps; Lanczos makes m*s applications.  Both grow
// linearly in tau*rho for large tau*rho; Chebyshev is the cheaper default.
//
// Error contract (DomainViolation unless noted):
//   construction: tol not finite or <= 0   "GraphKrylovChernoff: tol must be finite and positive" (value tol)
//   step: tau NaN, infinite or < 0         "GraphKrylovChernoff: tau must be finite and non-negative" (value tau)
//   Chebyshev: a sub-step result not finite
//       "Chebyshev step: non-finite output (NaN/Inf) — this is a quorvane bug; please report with z_total"
//       (value z_total = tau*rho/2).  Non-finite input reaches it, and so does finite input when A is not
//       positive semidefinite (an indefinite operator makes the expansion blow up).
//   Lanczos: "mat_inv_lu: near-singular matrix" from the small exponential.
//   Implicit: whatever implicit_euler_action returns (incl. ConvergenceFailed).
//   Lanczos and implicit results that are not finite: "all values must be finite (no NaN/Inf)"
//       (value = the first such entry).
//   Interrupted between sub-steps: interrupted_error().
// Positive semidefiniteness is required but not checked.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/keyword_options.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/expm_small.hpp"
#include "graph/graph.hpp"
#include "graph/implicit_euler.hpp"
#include "graph/krylov_operator.hpp"
#include "graph/laplacian.hpp"

namespace quorvane {

// ---- Chebyshev ------------------------------------------------------------------

inline constexpr std::uint32_t kChebyshevMaxDegree = 200;
inline constexpr double kChebyshevMaxAlpha = 200.0;

// I_k(alpha) by its power series in x = alpha/2: first term x^k/k! as the
// running product (x/1)...(x/k), then t_j = t_{j-1} x^2 / (j (j + k)); the sum
// stops at the first term that leaves it unchanged, or after 1000 terms.
double bessel_i_series(std::uint32_t k, double alpha);

// Smallest l in 3 .. 199 with e^-alpha I_{l+1}(alpha) <= tol/4; 200 if none;
// 3 when alpha < 1e-300.
std::uint32_t chebyshev_degree(double alpha, double tol);

struct ChebyshevPlan {
  double z_total;          // tau * rho / 2
  std::uint32_t substeps;  // s
  double alpha;            // half-width of one sub-step, (tau / s) * rho / 2
  std::uint32_t degree;    // d
};
ChebyshevPlan chebyshev_plan(double tau, double rho, double tol);

// out (n values) = exp(-tau A) src by the Chebyshev path.  Five work vectors of
// n values come from the pool (given back emptied on success).
template <KrylovOperator Op>
Status chebyshev_expmv(const Op& op, std::span<const double> src, std::span<double> out, double tau, double tol,
                       ScratchPool<double>& pool) {
  const std::size_t n = src.size();
  const double rho = op.spectral_bound();
  const ChebyshevPlan plan = chebyshev_plan(tau, rho, tol);
  const double alpha = plan.alpha;
  const double e = std::exp(-alpha);

  std::vector<double> v = pool.take(n), y = pool.take(n), b1 = pool.take(n), b2 = pool.take(n), b3 = pool.take(n);
  std::copy(src.begin(), src.end(), v.begin());

  // The coefficients c_0 .. c_d, shared by every sub-step.
  std::array<double, kChebyshevMaxDegree + 1> c{};
  const bool tiny = alpha < 1e-300;
  if (!tiny) {
    c[0] = bessel_i_series(0, alpha) * e;
    c[1] = bessel_i_series(1, alpha) * (2.0 * e);
    for (std::uint32_t k = 2; k <= plan.degree; ++k) c[k] = (k % 2 == 1 ? -2.0 * e : 2.0 * e) * bessel_i_series(k, alpha);
  }
  const double two_over_rho = 2.0 / rho;
  const double four_over_rho = 4.0 / rho;

  for (std::uint32_t step = 0; step < plan.substeps; ++step) {
    QV_TRY(poll_interrupt());
    if (tiny) {
      // Every term k >= 1 has a zero coefficient: y = e^-alpha v, without
      // touching the operator (rho = 0 makes T_1 NaN).
      for (std::size_t i = 0; i < n; ++i) y[i] = e * v[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) y[i] = c[0] * v[i];
      std::vector<double>* tm2 = &v;
      std::vector<double>* tm1 = &b1;
      std::vector<double>* tk = &b2;
      op.apply(v, b1);
      for (std::size_t i = 0; i < n; ++i) {
        b1[i] = b1[i] * two_over_rho - v[i];
        y[i] = y[i] - b1[i] * c[1];
      }
      for (std::uint32_t k = 2; k <= plan.degree; ++k) {
        op.apply(*tm1, *tk);
        double* t = tk->data();
        const double* p1 = tm1->data();
        const double* p2 = tm2->data();
        const double ck = c[k];
        for (std::size_t i = 0; i < n; ++i) {
          t[i] = (four_over_rho * t[i] - (p1[i] + p1[i])) - p2[i];
          y[i] = t[i] * ck + y[i];
        }
        // T_{k-2} is no longer needed; its buffer receives T_{k+1}.  v may be
        // overwritten here: the sub-step's result replaces it anyway.
        std::vector<double>* old = tm2;
        tm2 = tm1;
        tm1 = tk;
        tk = old == &v ? &b3 : old;
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(y[i]))
        return Err(CoreError::domain_violation(
            "Chebyshev step: non-finite output (NaN/Inf) \u2014 this is a quorvane bug; please report with z_total",
            plan.z_total));
    std::swap(v, y);
  }
  std::copy(v.begin(), v.end(), out.begin());
  for (std::vector<double>* buf : {&v, &y, &b1, &b2, &b3}) {
    buf->clear();
    pool.give(std::move(*buf));
  }
  return ok_status();
}

// ---- Lanczos --------------------------------------------------------------------

struct ThetaRow {
  std::uint32_t m;
  double theta;
};
// The first 18 rows of the truncated-Taylor theta table.
inline constexpr std::array<ThetaRow, 18> kLanczosTheta = {{
    {1, 2.22e-16}, {2, 2.581e-08}, {3, 1.386e-05}, {4, 0.0003397}, {5, 0.002401}, {6, 0.009066},
    {7, 0.02384},  {8, 0.04991},   {9, 0.08958},   {10, 0.1442},   {11, 0.2142},  {12, 0.2996},
    {13, 0.3998},  {14, 0.5139},   {15, 0.6411},   {16, 0.7803},   {17, 0.9305},  {18, 1.091},
}};

struct LanczosChoice {
  std::uint32_t m;  // Krylov dimension before the caps
  std::uint32_t s;  // sub-steps
};
// For z = rho*tau: per row s_m = ceil(z / theta_m), rows with s_m > 1e14 (or
// NaN) skipped, s_m clamped to [1, 2^32 - 1]; the least cost m*s_m wins, ties
// keep the smaller m; no row left: (18, 1).
LanczosChoice lanczos_choice(double z);

// out (n values) = exp(-tau A) src by the Lanczos path with dimension cap
// m_max.  Work vectors (n values each, and the basis of k*n) are taken once
// per call.
template <KrylovOperator Op>
Status lanczos_expmv(const Op& op, std::span<const double> src, std::span<double> out, double tau,
                     std::uint32_t m_max, ScratchPool<double>& pool) {
  const std::size_t n = src.size();
  const LanczosChoice ch = lanczos_choice(op.spectral_bound() * tau);
  const std::size_t k = std::min<std::size_t>({ch.m, m_max, n, kSmallDim});
  const double tau_s = tau / static_cast<double>(ch.s);

  std::vector<double> v = pool.take(n), y = pool.take(n);
  std::vector<double> basis = pool.take(k * n), q_prev = pool.take(n), q = pool.take(n), w = pool.take(n);
  std::copy(src.begin(), src.end(), v.begin());
  Coef18 alpha{}, beta{};

  for (std::uint32_t step = 0; step < ch.s; ++step) {
    QV_TRY(poll_interrupt());
    const double beta0 = std::sqrt(detail::dot(v, v));
    if (beta0 < 1e-300) {
      std::fill(y.begin(), y.end(), 0.0);
    } else {
      alpha.fill(0.0);
      beta.fill(0.0);
      std::fill(q_prev.begin(), q_prev.end(), 0.0);
      const double inv0 = 1.0 / beta0;
      for (std::size_t i = 0; i < n; ++i) q[i] = v[i] * inv0;
      if (k > 0) std::copy(q.begin(), q.end(), basis.begin());
      std::size_t dim = k;
      for (std::size_t j = 0; j < k; ++j) {
        op.apply(q, w);
        const double a = detail::dot(q, w);
        alpha[j] = a;
        const double bj = beta[j];
        for (std::size_t i = 0; i < n; ++i) w[i] = (w[i] - a * q[i]) - bj * q_prev[i];
        const double b = std::sqrt(detail::dot(w, w));
        if (b < 1e-14) {
          dim = j + 1;  // happy breakdown: the space is invariant
          break;
        }
        if (j + 1 < kSmallDim) beta[j + 1] = b;
        const double inv = 1.0 / b;
        for (std::size_t i = 0; i < n; ++i) w[i] = w[i] * inv;
        if (j + 1 < k) std::copy(w.begin(), w.end(), basis.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
        std::swap(q_prev, q);
        std::swap(q, w);
      }
      QV_ASSIGN_OR_RETURN(const Small18 e, expm_small_dense(alpha, beta, tau_s, dim));
      std::fill(y.begin(), y.end(), 0.0);
      for (std::size_t i = 0; i < dim; ++i) {
        const double coef = e[i * kSmallDim] * beta0;
        const double* vi = basis.data() + i * n;
        for (std::size_t l = 0; l < n; ++l) y[l] = y[l] + coef * vi[l];
      }
    }
    std::swap(v, y);
  }
  std::copy(v.begin(), v.end(), out.begin());
  for (std::vector<double>* buf : {&v, &y, &basis, &q_prev, &q, &w}) {
    buf->clear();
    pool.give(std::move(*buf));
  }
  return ok_status();
}

// ---- the step ---------------------------------------------------------------------

// out (n values) = exp(-tau A) src by the given path (tau already checked).
template <KrylovOperator Op>
Status krylov_expmv(const Op& op, const ExpmvPath& path, double tol, std::span<const double> src,
                    std::span<double> out, double tau, ScratchPool<double>& pool) {
  switch (path.tag) {
    case ExpmvPath::Tag::Chebyshev:
      return chebyshev_expmv(op, src, out, tau, tol, pool);
    case ExpmvPath::Tag::Lanczos:
      return lanczos_expmv(op, src, out, tau, path.m_max, pool);
    case ExpmvPath::Tag::Implicit:
      return implicit_euler_action(op, src, out, tau, tol, path.n_steps, path.cg_max_iter, pool);
  }
  return ok_status();
}

class GraphKrylovChernoff {
 public:
  // Fails when tol is not finite and > 0; nothing else is checked.
  static Result<GraphKrylovChernoff> create(LaplacianHandle<double> op, ExpmvPath path, double tol);

  // dst = exp(-tau A) src (see the error contract at the top).  src has the
  // operator's n values; dst is zeroed in full, then receives y_i (stored as
  // 0 + y_i, so -0 arrives as +0) for i < min(dst.size(), n).  On error dst's
  // content is unspecified.
  Status apply(std::span<const double> src, std::span<double> dst, double tau, ScratchPool<double>& pool) const;

  // The same as one step of the batched driver (graph_batched.hpp).
  Status apply_into(double tau, const GraphSignal<double>& src, GraphSignal<double>& dst,
                    ScratchPool<double>& pool) const {
    return apply(src.values, dst.values, tau, pool);
  }

  // The same step through another view of the operator (a counting wrapper,
  // for instance); op must have this operator's dimension and bound.
  template <KrylovOperator Op>
  Status apply_with(const Op& op, std::span<const double> src, std::span<double> dst, double tau,
                    ScratchPool<double>& pool) const;

  const ExpmvPath& path() const noexcept { return path_; }
  const LaplacianHandle<double>& op() const noexcept { return op_; }
  double rho() const noexcept { return rho_; }
  double tol() const noexcept { return tol_; }

 private:
  GraphKrylovChernoff(LaplacianHandle<double> op, ExpmvPath path, double tol)
      : path_(path), op_(std::move(op)), rho_(op_->rho_bar), tol_(tol) {}
  ExpmvPath path_;
  LaplacianHandle<double> op_;
  double rho_;
  double tol_;
};

template <KrylovOperator Op>
Status GraphKrylovChernoff::apply_with(const Op& op, std::span<const double> src, std::span<double> dst, double tau,
                                       ScratchPool<double>& pool) const {
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("GraphKrylovChernoff: tau must be finite and non-negative", tau));
  const std::size_t n = src.size();
  const std::size_t keep = std::min(dst.size(), n);
  if (dst.size() >= n) {
    QV_TRY(krylov_expmv(op, path_, tol_, src, dst.first(n), tau, pool));
  } else {
    std::vector<double> y = pool.take(n);
    QV_TRY(krylov_expmv(op, path_, tol_, src, std::span<double>(y), tau, pool));
    std::copy(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(keep), dst.begin());
    y.clear();
    pool.give(std::move(y));
  }
  for (std::size_t i = 0; i < keep; ++i) dst[i] = 0.0 + dst[i];
  std::fill(dst.begin() + static_cast<std::ptrdiff_t>(keep), dst.end(), 0.0);
  // The Chebyshev path has refused a non-finite sub-step already; the others
  // are refused here (non-finite input, or an operator that is not positive
  // semidefinite and overflows).
  return check_all_finite(std::span<const double>(dst.data(), keep));
}

}  // namespace quorvane
