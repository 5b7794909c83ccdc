/*
 * Performs one Crank–Nicolson step with absorbing nodes. apply_into validates tau and the source,
 * borrows seven buffers from the pool and assembles the tridiagonal system row by row from the
 * coefficient closures. It hands the system to thomas_solve, which eliminates forward and
 * substitutes back. Killed rows are identity rows, so those nodes reproduce their source values;
 * create only validates the killed list.
 */
#include "diffusion1d/killed_dirichlet.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvane {

namespace {

Status killed_dirichlet_checks(double tau, std::size_t n, std::size_t src_len) {
  if (!(std::isfinite(tau) && tau >= 0.0))
    return Err(CoreError::domain_violation("tau must be finite and >= 0",
                                           tau));
  if (src_len < n)
    return Err(CoreError::domain_violation(
        "the source does not hold one value per grid node", static_cast<double>(src_len)));
  return ok_status();
}

// Inverse of a 1x1 block; a NaN pivot is not treated as singular.
Result<double> mat_inv_m1(double m) {
  if (m == 0.0) return Err(CoreError::domain_violation("a 1 x 1 block of the step is singular (det = 0)", 0.0));
  return 1.0 / m;
}
}  // namespace

Status thomas_solve(const std::vector<double>& lower, const std::vector<double>& diag,
                    const std::vector<double>& upper, const std::vector<double>& rhs,
                    std::vector<double>& c_prime, std::vector<double>& d_prime,
                    std::vector<double>& x) {
  const std::size_t n = diag.size();
  // In the forward sweep, each pivot is diag[k] minus the previous c_prime times lower[k]. For n =
  // 1 the result is simply x[0] = rhs[0]/diag[0].
  QV_ASSIGN_OR_RETURN(double inv, mat_inv_m1(diag[0]));
  if (n > 1) c_prime[0] = upper[0] * inv;
  d_prime[0] = inv * rhs[0];
  for (std::size_t k = 1; k < n; ++k) {
    QV_ASSIGN_OR_RETURN(inv, mat_inv_m1(diag[k] - c_prime[k - 1] * lower[k]));
    if (k + 1 < n) c_prime[k] = upper[k] * inv;
    d_prime[k] = (rhs[k] - lower[k] * d_prime[k - 1]) * inv;
  }
  x[n - 1] = d_prime[n - 1];
  // Runs k = n-2 down to 0; the post-decrement test keeps the unsigned k from wrapping below zero.
  for (std::size_t k = n - 1; k-- > 0;) x[k] = d_prime[k] - c_prime[k] * x[k + 1];
  return ok_status();
}

Result<KilledDirichletChernoff> KilledDirichletChernoff::create(const Grid1D<double>& grid,
                                                                 std::vector<std::size_t> killed,
                                                                 CoeffFn a, CoeffFn b) {
  for (std::size_t k = 0; k < killed.size(); ++k) {
    // Rejects duplicates as well as out-of-order indices, such as {3, 3} or {3, 1}. An empty list
    // is accepted.
    if (killed[k] >= grid.n || (k > 0 && killed[k] <= killed[k - 1]))
      return Err(CoreError::domain_violation(
          "the killed nodes must be strictly ascending and below the node count",
          static_cast<double>(killed[k])));
  }
  return KilledDirichletChernoff{grid, std::move(killed), std::move(a), std::move(b)};
}

Status KilledDirichletChernoff::apply_into(double tau, const GridFn1D<double>& src,
                                           GridFn1D<double>& dst, ScratchPool<double>& pool) const {
  const std::size_t n = grid.n;
  QV_TRY(killed_dirichlet_checks(tau, n, src.values.size()));
  // Returns before any buffer is taken, which also keeps thomas_solve from seeing an empty system.
  if (n == 0) return ok_status();
  const double h = grid.spacing();
  const double r = tau * 0.5;
  const double h2 = h * h;
  const double two_h = h * 2.0;

  std::vector<double> lower = pool.take(n), diag = pool.take(n), upper = pool.take(n),
                      rhs = pool.take(n), x = pool.take(n), c_prime = pool.take(n),
                      d_prime = pool.take(n);
  // Pooled buffers arrive with unspecified contents. These defaults make every killed row an
  // identity row and leave the coupling to killed or missing neighbours at 0.
  std::fill(lower.begin(), lower.end(), 0.0);
  std::fill(upper.begin(), upper.end(), 0.0);
  std::fill(diag.begin(), diag.end(), 1.0);

  Status status = ok_status();
  const std::vector<double>& u = src.values;
  for (std::size_t i = 0; i < n && status.ok(); ++i) {
    if (is_killed(i)) {
      rhs[i] = u[i];
      continue;
    }
    const double xi = static_cast<double>(i) * h + grid.xmin;
    const Result<double> av = a(xi);
    // b is called only when a succeeded; otherwise bv just carries a's error.
    const Result<double> bv = av.ok() ? b(xi) : av;
    if (!av.ok() || !bv.ok()) {
      status = Err(av.ok() ? bv.error() : av.error());
      break;
    }
    const bool has_left = i > 0 && !is_killed(i - 1);
    const bool has_right = i + 1 < n && !is_killed(i + 1);
    // These are central differences: l = a/h² − b/(2h), d = −2a/h², up = a/h² + b/(2h). With a =
    // 1, b = 0, h = 0.5 and tau = 0.1, l = up = 4 and d = −8, giving the row lower = upper = −0.2,
    // diag = 1.4.
    const double l = has_left ? *av / h2 - *bv / two_h : 0.0;
    const double d = *av * -2.0 / h2;
    // r·|d| = tau·|a|/h²: from 2^53 on the identity is rounded away (see the header).
    if (r * std::fabs(d) >= 9007199254740992.0) {
      status = Err(CoreError::step_out_of_range(kCayleyPrecisionLost, tau));
      break;
    }
    const double up = has_right ? *av / h2 + *bv / two_h : 0.0;
    if (has_left) lower[i] = -r * l;
    diag[i] = 1.0 - r * d;
    if (has_right) upper[i] = -r * up;
    const double u_left = i > 0 ? u[i - 1] : 0.0;
    const double u_right = i + 1 < n ? u[i + 1] : 0.0;
    // This is the explicit half, (I + (tau/2)L)u. A missing neighbour's coefficient is 0, so its u
    // value adds nothing to the sum.
    rhs[i] = ((d * u[i] + l * u_left) + up * u_right) * r + u[i];
  }

  if (status.ok()) status = thomas_solve(lower, diag, upper, rhs, c_prime, d_prime, x);
  // dst is written only on success, and a dst shorter than n receives only its first entries.
  if (status.ok()) std::copy_n(x.begin(), std::min(n, dst.values.size()), dst.values.begin());
  // All seven buffers go back to the pool on every path after they were taken, including assembly
  // and solve failures.
  for (std::vector<double>* buf : {&lower, &diag, &upper, &rhs, &x, &c_prime, &d_prime})
    pool.give(std::move(*buf));
  return status;
}

}  // namespace quorvane
