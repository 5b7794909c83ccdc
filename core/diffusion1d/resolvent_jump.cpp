/*
 * Computes one large diffusion step e^{tA}g by summing resolvent solves over contour nodes. jump
 * validates t and the node count, then wraps g in a grid function, which checks its length and
 * finiteness. It splits off g's mean and passes parabolic_contour_sum a closure that runs
 * resolve_lhp on the zero-mean rest at each node, using work vectors shared across all nodes. The
 * mean comes back scaled by the rule's constant factor and is added to the real part of the
 * accumulated sum.
 */
#include "diffusion1d/resolvent_jump.hpp"

#include <cmath>

#include "foundation/finite.hpp"

namespace quorvane {

namespace {


}  // namespace

Status check_jump_time(double t) {
  // Written as a negated conjunction so that a NaN t also fails: every comparison with NaN is
  // false.
  if (!(std::isfinite(t) && t > 0.0)) return Err(CoreError::domain_violation("t must be finite and > 0", t));
  return ok_status();
}

Status resolve_lhp(Cplx z, double r, std::span<const double> g, std::span<Cplx> c_prime, std::span<Cplx> d_prime,
                   std::span<Cplx> x) {
  const std::size_t n = g.size();
  const Cplx minus_r{-r, 0.0};
  // The diagonal of zI − A is z + r in the two end rows (A has −r there) and z + 2r inside; every
  // off-diagonal is −r.
  const Cplx end{z.re + r, z.im};
  const Cplx inner{z.re + 2.0 * r, z.im};
  const double first = cabs(end);
  if (!usable_pivot(first)) return Err(CoreError::domain_violation(kPivotMessage, first));
  c_prime[0] = cdiv_scaled(minus_r, end);
  d_prime[0] = cdiv_scaled(Cplx{g[0], 0.0}, end);
  for (std::size_t i = 1; i < n; ++i) {
    // Only the last row takes the end diagonal; row 0 was handled before the loop.
    const Cplx b = i + 1 == n ? end : inner;
    // The Thomas update b − a·c'_{i−1} with sub-diagonal a = −r, so it becomes b + r·c'_{i−1}.
    const Cplx m{b.re + r * c_prime[i - 1].re, b.im + r * c_prime[i - 1].im};
    const double magnitude = cabs(m);
    if (!usable_pivot(magnitude)) return Err(CoreError::domain_violation(kPivotMessage, magnitude));
    c_prime[i] = cdiv_scaled(minus_r, m);
    d_prime[i] = cdiv_scaled(Cplx{g[i] + r * d_prime[i - 1].re, r * d_prime[i - 1].im}, m);
  }
  x[n - 1] = d_prime[n - 1];
  // Counts i from n − 2 down to 0 without unsigned wrap-around; for n = 2 the body runs once, with
  // i = 0.
  for (std::size_t i = n - 1; i-- > 0;) {
    const Cplx cx = cmul(c_prime[i], x[i + 1]);
    x[i] = Cplx{d_prime[i].re - cx.re, d_prime[i].im - cx.im};
  }
  return ok_status();
}

Result<ResolventJumpChernoff> ResolventJumpChernoff::create(double domain_lo, double domain_hi, std::size_t n_grid,
                                                            std::size_t m_nodes) {
  QV_ASSIGN_OR_RETURN(const Grid1D<double> grid, Grid1D<double>::create(domain_lo, domain_hi, n_grid));
  if (m_nodes < kContourMinNodes)
    return Err(CoreError::refusal(Refused::Value, kMinNodesMessage, static_cast<double>(m_nodes)));
  if (m_nodes > kContourMaxNodes)
    return Err(CoreError::refusal(Refused::Value, kMaxNodesMessage, static_cast<double>(m_nodes)));
  return ResolventJumpChernoff(grid, m_nodes);
}

Result<std::vector<double>> ResolventJumpChernoff::jump(double t, std::span<const double> g) const {
  QV_TRY(check_jump_time(t));
  if (m_nodes_ < kContourMinNodes)
    return Err(CoreError::refusal(Refused::Value, kMinNodesMessage, static_cast<double>(m_nodes_)));
  const Grid1D<double>& grid = kernel_.grid;
  QV_ASSIGN_OR_RETURN(const GridFn1D<double> u0,
                      GridFn1D<double>::create("g", grid, std::vector<double>(g.begin(), g.end())));
  const double h = grid.spacing();
  const double r = 1.0 / (h * h);
  const std::size_t n = grid.n;
  std::vector<double> rest(n);
  const double mean = split_off_mean(u0.values, rest);
  std::vector<Cplx> c_prime(n), d_prime(n), x(n), acc(n);
  // The closure writes into the shared c_prime and d_prime by reference, so the nodes must be
  // solved one after another.
  QV_TRY(parabolic_contour_sum(
      t, m_nodes_, [&](Cplx z, std::span<Cplx> out) { return resolve_lhp(z, r, rest, c_prime, d_prime, out); },
      std::span<Cplx>(x), std::span<Cplx>(acc)));
  const double kept = mean * contour_constant_factor(t, m_nodes_);
  std::vector<double> u(n);
  // Only the real part of the contour sum enters, added to the carried mean.
  for (std::size_t j = 0; j < n; ++j) u[j] = kept + acc[j].re;
  QV_TRY(check_all_finite(u));
  return u;
}

}  // namespace quorvane
