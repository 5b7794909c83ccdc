// Implicit-Euler action y = (I + uA)^-n_steps b, u = tau / n_steps, an
// approximation of exp(-tau A) b for a symmetric positive-semidefinite A
// (an indefinite A needs I + u A positive definite, or CG may fail).
// Each sub-step solves (I + uA) x = r by conjugate gradients with a Jacobi
// (diagonal) preconditioner.
//
// Scale: every sub-step solves for its right-hand side divided by the power
// of two that brings its largest entry into [0.5, 1)
// (foundation/pow2_scale.hpp), and the running power is applied to the
// result once, at the end.  The CG quantities (the squared norms against
// tol^2 |b|^2, the step lengths) are then those of unit-size data: bit for
// bit the same as without the scaling for data of ordinary size, and right
// for data near 1e+-300 too, where squared norms would leave the double
// range.  A growing mode (an indefinite
// A) grows on until its result overflows, which is refused.  With a growth
// rate gamma of A (SpectrumBounds) and u gamma < 1, the sub-steps end early
// with exact zeros once the state can only end below the doubles
// (graph_krylov.hpp, "Early end").
//
// Arguments: op (KrylovOperator, read only), src (n values, read), dst (n
// values, written on success only), tau (already checked finite and >= 0),
// tol (relative residual target of every solve, floored at 1e-12; NaN reads
// as 1e-12), n_steps, cg_max_iter (iteration cap per sub-step; absent:
// implicit_cg_cap, from rho*u, tol and n, never below 16), pool (work
// buffers).
//
// Error contract:
//   n_steps = 0  -> DomainViolation "n_steps must be >= 1 on the implicit path" (value 0), before any work;
//   src holding NaN or inf
//                -> DomainViolation "all values must be finite (no NaN/Inf)" (value the first such entry),
//                   before any work;
//   a solve that does not reach the threshold within K iterations, or stops on
//   a non-positive curvature p.(I+uA)p with the residual above it
//                -> ConvergenceFailed {last_residual = ||r||_2 (+inf when K = 0), max_iter = K};
//   a result that overflows
//                -> DomainViolation "the result is not finite (overflow from finite input)" (value the first
//                   such entry).
// All dot products run in index order, one accumulator.
// Interrupts are polled between sub-steps and CG iterations (interrupted_error()).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/pow2_scale.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "graph/krylov_operator.hpp"

namespace quorvane {

// The computed CG cap: max(16, min(K0, kCgCapPerNode * n)) with
// K0 = ceil(max(ln(2/t), 1) * sqrt(rho*u + 1)), t = min(0.9999999999999998,
// max(1e-15, tol_c)), the ceiling and the product saturated to 64 bits.
//
// K0 is twice the count the CG error bound 2 ((sqrt(k) - 1) / (sqrt(k) + 1))^j
// gives for the condition number k <= 1 + rho u of I + uA.  Exact arithmetic
// would also end within n iterations, but floating-point CG loses the
// orthogonality of its residuals and needs more.  Measured per sub-step
// (Jacobi preconditioner, tol 1e-10, u = t / 100 for t from 0.01 to 100, on
// Dirichlet path and grid Laplacians of n = 36 to 4000, alone and as the
// consistent-mass congruence with M = tridiag(c, 1, c), c = 0.1 to 0.45): at
// most 0.502 K0 iterations, and where K0 exceeds n up to 1.01 n (Laplacian
// alone), 1.22 n (c = 0.1), 1.71 n (c = 0.25) and 4.29 n (c = 0.45, path of
// 4000 nodes; 2.0 n at 40 nodes, 4.13 n at 1000).  A cap of n would refuse
// such well-posed solves; the cap 8 n keeps twice the largest count measured
// and still refuses a solve that does not converge within a bounded number of
// products.
inline constexpr std::uint64_t kCgCapPerNode = 8;
inline std::uint64_t implicit_cg_cap(double rho, double u, double tol_c, std::uint64_t n) {
  const double t = std::min(0.9999999999999998, std::max(1e-15, tol_c));
  const double l = std::max(std::log(2.0 / t), 1.0);
  const double k0 = std::ceil(l * std::sqrt(rho * u + 1.0));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t k = 0;
  if (k0 >= 18446744073709551615.0)
    k = kMax;
  else if (k0 > 0.0)
    k = static_cast<std::uint64_t>(k0);
  const std::uint64_t beyond_n = n > kMax / kCgCapPerNode ? kMax : n * kCgCapPerNode;
  return std::max<std::uint64_t>(16, std::min(beyond_n, k));
}

namespace detail {

inline double dot(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace detail

// The relative residual a converged solve leaves at most: tol_c, or at the
// stop on |gamma| < 1e-300 at most sqrt(1e-300 (1 + u rho)) / 0.5 for a
// unit-size b, every m_i being >= 1 / (1 + u rho).
inline double implicit_residual_bound(double tol_c, double u, double rho) {
  return std::max(tol_c, 2.0 * std::sqrt(1e-300 * (1.0 + u * rho)));
}

// log2 of the bound on the growth of a norm by one sub-step (the early end,
// graph_krylov.hpp): |x| <= (1 + r_rel) |b| / (1 - u growth_rate) while
// u growth_rate < 1, with rounding; +inf beyond.
inline double implicit_step_bits(double u, double r_rel, double growth_rate) {
  const double contraction = 1.0 - u * growth_rate;
  return contraction > 0.0 ? step_growth_bits(0.0, 0.0, r_rel) - std::log2(contraction)
                           : std::numeric_limits<double>::infinity();
}

namespace detail {

// implicit_euler_action (scaled == nullptr) and implicit_euler_action_scaled.
template <KrylovOperator Op>
Status implicit_euler_action_impl(const Op& op, std::span<const double> src, std::span<double> dst, double tau,
                                  double tol, std::uint64_t n_steps, std::optional<std::uint64_t> cg_max_iter,
                                  ScratchPool<double>& pool, double growth_rate, Pow2Scale* scaled) {
  if (n_steps == 0) return Err(CoreError::domain_violation("n_steps must be >= 1 on the implicit path", 0.0));
  const std::size_t n = static_cast<std::size_t>(op.dim());
  QV_TRY(require_all_finite(src.first(n)));
  const double u = tau / static_cast<double>(n_steps);
  const double tol_c = std::max(tol, 1e-12);  // a NaN tol gives 1e-12
  const std::uint64_t cap = cg_max_iter ? *cg_max_iter : implicit_cg_cap(op.spectral_bound(), u, tol_c, n);

  // Jacobi preconditioner m_i = 1 / (1 + u a_ii), 1 where that is not above 1e-300.
  std::vector<double> m(n);
  {
    std::vector<double> a = pool.take(n);
    if constexpr (HasStoredDiagonal<Op>) {
      op.diagonal_into(a);
      for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] * u + 1.0;
        m[i] = d > 1e-300 ? 1.0 / d : 1.0;
      }
    } else {
      std::vector<double> e = pool.take(n);
      std::fill(e.begin(), e.end(), 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        e[i] = 1.0;
        op.apply(e, a);
        const double d = a[i] * u + 1.0;
        m[i] = d > 1e-300 ? 1.0 / d : 1.0;
        e[i] = 0.0;
      }
      e.clear();
      pool.give(std::move(e));
    }
    a.clear();
    pool.give(std::move(a));
  }

  std::vector<double> b = pool.take(n);
  std::copy(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  const double h_factor = tol_c * tol_c;
  // The state is b * 2^scale.
  long long scale = scaled != nullptr ? scaled->exponent : 0;
  // A converged solve leaves |r| <= r_rel |b|, so |x| <= (1 + r_rel) |b| /
  // (1 - u growth_rate) while u growth_rate < 1; beyond that no bound holds.
  const double norm_bits = unit_size_norm_bits(n) + (scaled != nullptr ? scaled->gain_bits : 0.0);
  const double step_bits = implicit_step_bits(u, implicit_residual_bound(tol_c, u, op.spectral_bound()), growth_rate);

  for (std::uint64_t step = 0; step < n_steps; ++step) {
    QV_TRY(poll_interrupt());
    if (bring_to_unit_size(b, scale) &&
        ends_as_zeros(scale, norm_bits, static_cast<double>(n_steps - step) * step_bits)) {
      std::fill(b.begin(), b.end(), 0.0);
      break;
    }
    std::vector<double> x = pool.take(n);
    std::copy(b.begin(), b.end(), x.begin());
    const double beta = detail::dot(b, b);
    if (beta < 1e-300) {  // b = 0: its largest entry is in [0.5, 1) otherwise
      std::fill(x.begin(), x.end(), 0.0);
    } else {
      std::vector<double> r = pool.take(n), z = pool.take(n), p = pool.take(n), q = pool.take(n);
      auto give_back = [&] {
        for (std::vector<double>* v : {&r, &z, &p, &q}) {
          v->clear();
          pool.give(std::move(*v));
        }
      };
      op.apply(x, q);
      for (std::size_t i = 0; i < n; ++i) r[i] = (b[i] - x[i]) - q[i] * u;
      const double h = beta * h_factor;
      double rho_r = detail::dot(r, r);
      bool converged = h >= rho_r;
      double last_residual = 0.0;
      if (!converged) {
        for (std::size_t i = 0; i < n; ++i) z[i] = r[i] * m[i];
        std::copy(z.begin(), z.end(), p.begin());
        double gamma = detail::dot(r, z);
        if (cap == 0) last_residual = std::numeric_limits<double>::infinity();
        for (std::uint64_t it = 0; it < cap && !converged; ++it) {
          if (Status poll = poll_interrupt(); !poll.ok()) {
            give_back();
            return poll;
          }
          op.apply(p, q);
          for (std::size_t i = 0; i < n; ++i) q[i] = q[i] * u + p[i];
          const double pi = detail::dot(p, q);
          if (pi <= 0.0) {
            rho_r = detail::dot(r, r);
            converged = h >= rho_r;
            last_residual = std::sqrt(rho_r);
            break;
          }
          const double a = gamma / pi;
          for (std::size_t i = 0; i < n; ++i) x[i] = p[i] * a + x[i];
          for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - q[i] * a;
          rho_r = detail::dot(r, r);
          last_residual = std::sqrt(rho_r);
          if (h >= rho_r) {
            converged = true;
            break;
          }
          for (std::size_t i = 0; i < n; ++i) z[i] = r[i] * m[i];
          const double gamma_next = detail::dot(r, z);
          if (std::abs(gamma_next) < 1e-300) {
            converged = true;
            break;
          }
          const double bt = gamma_next / gamma;
          for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * bt + z[i];
          gamma = gamma_next;
        }
      }
      give_back();
      // The residual of the sub-step's own system, b * 2^scale.
      if (!converged)
        return Err(CoreError::convergence_failed(
            ldexp_clamped(last_residual, scale),
            static_cast<std::size_t>(cap)));
    }
    b.clear();
    pool.give(std::move(b));
    b = std::move(x);
  }
  const Status finite = finish_expmv(b, scale, src.first(n), dst, scaled);
  b.clear();
  pool.give(std::move(b));
  return finite;
}

}  // namespace detail

template <KrylovOperator Op>
Status implicit_euler_action(const Op& op, std::span<const double> src, std::span<double> dst, double tau, double tol,
                             std::uint64_t n_steps, std::optional<std::uint64_t> cg_max_iter,
                             ScratchPool<double>& pool, double growth_rate = kUnknownGrowthRate) {
  return detail::implicit_euler_action_impl(op, src, dst, tau, tol, n_steps, cg_max_iter, pool, growth_rate, nullptr);
}

// The scaled entry (as chebyshev_expmv_scaled, graph_krylov.hpp); the
// residual of a ConvergenceFailed is that of the true data's system.
template <KrylovOperator Op>
Status implicit_euler_action_scaled(const Op& op, std::span<const double> src, std::span<double> dst,
                                    Pow2Scale& scale, double tau, double tol, std::uint64_t n_steps,
                                    std::optional<std::uint64_t> cg_max_iter, ScratchPool<double>& pool,
                                    double growth_rate = kUnknownGrowthRate) {
  return detail::implicit_euler_action_impl(op, src, dst, tau, tol, n_steps, cg_max_iter, pool, growth_rate, &scale);
}

}  // namespace quorvane
