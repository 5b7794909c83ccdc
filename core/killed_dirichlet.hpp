// Crank–Nicolson (Cayley) step for d_t u = a(x) u'' + b(x) u' with killed nodes.
//
// Killed (absorbing) nodes keep their values, and every other node is coupled
// to them, and to the missing neighbours beyond both ends, as if their value
// were 0.  One step is
//   dst = (I - (tau/2) L)^{-1} (I + (tau/2) L) src,
// with L the central-difference generator a*u'' + b*u' on the kernel's grid
// (rows of killed nodes are zero).  The tridiagonal system is assembled row by
// row and solved by Thomas elimination without pivoting.
//
// Errors:
//   tau NaN, infinite or negative   DomainViolation "KilledDirichletChernoff: tau must be finite and >= 0"
//   src shorter than the grid       DomainViolation "KilledDirichletChernoff: source must hold grid.n values"
//   a pivot exactly 0.0             DomainViolation "mat_inv_m1: singular matrix (det=0)", value 0
// On error dst is not written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "chernoff.hpp"
#include "grid_fn.hpp"
#include "result.hpp"
#include "scratch_pool.hpp"

namespace quorvane {

Status killed_dirichlet_checks(double tau, std::size_t n, std::size_t src_len);

// Solves the tridiagonal system with sub-diagonal lower[k] = M(k, k-1)
// (k >= 1), diagonal diag and super-diagonal upper[k] = M(k, k+1) (k < n-1)
// for rhs into x.  c_prime and d_prime are work vectors.  All vectors have
// length n >= 1.  Each pivot is inverted first and then multiplied.
Status thomas_solve(const std::vector<double>& lower, const std::vector<double>& diag,
                    const std::vector<double>& upper, const std::vector<double>& rhs,
                    std::vector<double>& c_prime, std::vector<double>& d_prime,
                    std::vector<double>& x);

// A, B: callables double(double) const (diffusion and drift coefficients).
template <class A, class B>
struct KilledDirichletChernoff {
  Grid1D<double> grid;               // only xmin, xmax and n are used
  std::vector<std::size_t> killed;   // strictly ascending node indices < grid.n
  A a;
  B b;

  // Validates the killed-node list (strictly ascending, inside the grid).
  static Result<KilledDirichletChernoff> create(const Grid1D<double>& grid,
                                                std::vector<std::size_t> killed, A a, B b) {
    for (std::size_t k = 0; k < killed.size(); ++k) {
      if (killed[k] >= grid.n || (k > 0 && killed[k] <= killed[k - 1]))
        return Err(CoreError::domain_violation(
            "KilledDirichletChernoff: killed nodes must be strictly ascending and < n",
            static_cast<double>(killed[k])));
    }
    return KilledDirichletChernoff{grid, std::move(killed), std::move(a), std::move(b)};
  }

  bool is_killed(std::size_t i) const {
    return std::binary_search(killed.begin(), killed.end(), i);
  }

  // dst = one Cayley step of src.  src: at least grid.n values (the first n
  // are read); dst: its first min(n, len) values are written, its length and
  // grid are kept.  Takes seven vectors of length n from pool and gives them
  // back.  O(n) time, two coefficient calls per node that is not killed.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const {
    const std::size_t n = grid.n;
    QV_TRY(killed_dirichlet_checks(tau, n, src.values.size()));
    if (n == 0) return ok_status();
    const double h = (grid.xmax - grid.xmin) / static_cast<double>(n - 1);
    const double r = tau * 0.5;
    const double h2 = h * h;
    const double two_h = h * 2.0;

    std::vector<double> lower = pool.take(n), diag = pool.take(n), upper = pool.take(n),
                        rhs = pool.take(n), x = pool.take(n), c_prime = pool.take(n),
                        d_prime = pool.take(n);
    std::fill(lower.begin(), lower.end(), 0.0);
    std::fill(upper.begin(), upper.end(), 0.0);
    std::fill(diag.begin(), diag.end(), 1.0);

    const std::vector<double>& u = src.values;
    for (std::size_t i = 0; i < n; ++i) {
      if (is_killed(i)) {
        rhs[i] = u[i];
        continue;
      }
      const double xi = static_cast<double>(i) * h + grid.xmin;
      const double av = a(xi);
      const double bv = b(xi);
      const bool has_left = i > 0 && !is_killed(i - 1);
      const bool has_right = i + 1 < n && !is_killed(i + 1);
      const double l = has_left ? av / h2 - bv / two_h : 0.0;
      const double d = av * -2.0 / h2;
      const double up = has_right ? av / h2 + bv / two_h : 0.0;
      if (has_left) lower[i] = -r * l;
      diag[i] = 1.0 - r * d;
      if (has_right) upper[i] = -r * up;
      const double u_left = i > 0 ? u[i - 1] : 0.0;
      const double u_right = i + 1 < n ? u[i + 1] : 0.0;
      rhs[i] = ((d * u[i] + l * u_left) + up * u_right) * r + u[i];
    }

    const Status solved = thomas_solve(lower, diag, upper, rhs, c_prime, d_prime, x);
    if (solved.ok()) std::copy_n(x.begin(), std::min(n, dst.values.size()), dst.values.begin());
    for (std::vector<double>* buf : {&lower, &diag, &upper, &rhs, &x, &c_prime, &d_prime})
      pool.give(std::move(*buf));
    return solved;
  }

  // Crank–Nicolson is second order in tau.
  std::size_t order() const { return 2; }
};

}  // namespace quorvane
