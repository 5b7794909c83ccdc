/*
 * Validates the inputs of the killed-Dirichlet step and solves its tridiagonal system by forward
 * elimination and back substitution.
 */
#include "killed_dirichlet.hpp"

#include <cmath>

namespace quorvane {

Status killed_dirichlet_checks(double tau, std::size_t n, std::size_t src_len) {
  // Written as a negated conjunction so that NaN, which fails every comparison, is rejected too.
  if (!(std::isfinite(tau) && tau >= 0.0))
    return Err(CoreError::domain_violation("KilledDirichletChernoff: tau must be finite and >= 0",
                                           tau));
  if (src_len < n)
    return Err(CoreError::domain_violation(
        "KilledDirichletChernoff: source must hold grid.n values", static_cast<double>(src_len)));
  return ok_status();
}

namespace {
// Inverse of a 1x1 block; a NaN pivot is not treated as singular.
Result<double> mat_inv_m1(double m) {
  if (m == 0.0) return Err(CoreError::domain_violation("mat_inv_m1: singular matrix (det=0)", 0.0));
  return 1.0 / m;
}
}  // namespace

Status thomas_solve(const std::vector<double>& lower, const std::vector<double>& diag,
                    const std::vector<double>& upper, const std::vector<double>& rhs,
                    std::vector<double>& c_prime, std::vector<double>& d_prime,
                    std::vector<double>& x) {
  const std::size_t n = diag.size();
  QV_ASSIGN_OR_RETURN(double inv, mat_inv_m1(diag[0]));
  // With n = 1 there is no super-diagonal, so c_prime[0] is neither needed nor written.
  if (n > 1) c_prime[0] = upper[0] * inv;
  d_prime[0] = inv * rhs[0];
  for (std::size_t k = 1; k < n; ++k) {
    // The pivot is the diagonal less the coupling already eliminated. For diag = [2, 2], lower[1]
    // = upper[0] = 1 and rhs = [3, 3], the pivots are 2 and 1.5, d_prime = [1.5, 1], and x = [1,
    // 1].
    QV_ASSIGN_OR_RETURN(inv, mat_inv_m1(diag[k] - c_prime[k - 1] * lower[k]));
    if (k + 1 < n) c_prime[k] = upper[k] * inv;
    d_prime[k] = (rhs[k] - lower[k] * d_prime[k - 1]) * inv;
  }
  x[n - 1] = d_prime[n - 1];
  // The post-decrement test visits k = n-2 down to 0, and does nothing when n = 1.
  for (std::size_t k = n - 1; k-- > 0;) x[k] = d_prime[k] - c_prime[k] * x[k + 1];
  return ok_status();
}

}  // namespace quorvane
