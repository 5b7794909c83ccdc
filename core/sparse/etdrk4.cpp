/*
 * Advances a semilinear system by ETDRK4 steps. create checks the dimension and the step, and step
 * evaluates the cubic nonlinearity and nine phi actions of the generator into pooled work vectors,
 * checking each intermediate for finiteness when the input is finite. integrate chains steps
 * through two pooled buffers, so the caller's state changes only when every step succeeds.
 */
#include "sparse/etdrk4.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"

namespace quorvane {

std::optional<Etdrk4Nonlinearity> parse_etdrk4_nonlinearity(std::string_view name) {
  if (name == "allen_cahn") return Etdrk4Nonlinearity::AllenCahn;
  return std::nullopt;
}

Result<Etdrk4> Etdrk4::create(NegLaplacianGenerator gen, double h, Etdrk4Nonlinearity nonlinearity) {
  if (gen.n() == 0) return Err(CoreError::domain_violation(kEtdrk4EmptyOperator, 0.0));
  // The negated comparison also refuses NaN, which fails every comparison; isfinite refuses
  // infinity.
  if (!(h > 0.0) || !std::isfinite(h))
    return Err(CoreError::domain_violation("h must be finite and > 0", h));
  return Etdrk4(std::move(gen), h, nonlinearity);
}

void Etdrk4::nonlinear(std::span<const double> x, std::span<double> out) const {
  switch (nonlinearity_) {
    case Etdrk4Nonlinearity::AllenCahn:
      // The product is grouped as (x x) x, as in the header's N(u)_i = u_i - (u_i u_i) u_i.
      for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] - (x[i] * x[i]) * x[i];
      return;
  }
}

Status Etdrk4::step(std::span<const double> u, std::span<double> dst, ScratchPool<double>& pool) const {
  const std::size_t n = static_cast<std::size_t>(n_);
  if (u.size() != n || dst.size() < n)
    panic("Etdrk4::step: u has " + std::to_string(u.size()) + " values and dst " + std::to_string(dst.size()) +
          ", n = " + std::to_string(n));
  const double h = h_;
  const double h2 = 0.5 * h;
  // From a finite state every vector of the step must stay finite; the first
  // one that does not ends the step with its value.  A state holding NaN
  // propagates it as it is.
  const bool tracked = check_all_finite(u).ok();
  auto guard = [&](const PooledVector<double>& x) -> Status {
    return tracked ? check_all_finite(x.span()) : ok_status();
  };
  auto phi = [&](std::uint64_t k, double tau, std::span<const double> x, PooledVector<double>& out) {
    return phi_action_into(gen_, k, x, out.span(), tau, pool);
  };

  // Seven vectors live through the whole step; the braced temporaries go back to the pool before
  // the last seven are taken, so at most fourteen are held at once (7 + 7 at the end).
  PooledVector<double> nu(pool, n), eu(pool, n), a(pool, n), na(pool, n), b(pool, n), nb(pool, n), c(pool, n);
  nonlinear(u, nu.span());
  QV_TRY(guard(nu));
  QV_TRY(phi(0, h2, u, eu));
  {
    PooledVector<double> p(pool, n);
    QV_TRY(phi(1, h2, nu.span(), p));
    // a = e^{h2 A} u + h2 phi_1(h2 A) N(u); eu is kept so that b reuses the same exponential.
    for (std::size_t i = 0; i < n; ++i) a[i] = p[i] * h2 + eu[i];
  }
  QV_TRY(guard(a));
  nonlinear(a.span(), na.span());
  QV_TRY(guard(na));
  {
    PooledVector<double> q(pool, n);
    QV_TRY(phi(1, h2, na.span(), q));
    for (std::size_t i = 0; i < n; ++i) b[i] = q[i] * h2 + eu[i];
  }
  QV_TRY(guard(b));
  nonlinear(b.span(), nb.span());
  QV_TRY(guard(nb));
  {
    PooledVector<double> ea(pool, n), d1(pool, n), r(pool, n);
    QV_TRY(phi(0, h2, a.span(), ea));
    // d1 = 2 N(b) - N(u), the doubling done as an addition, which is exact.
    for (std::size_t i = 0; i < n; ++i) d1[i] = (nb[i] + nb[i]) - nu[i];
    QV_TRY(guard(d1));
    QV_TRY(phi(1, h2, d1.span(), r));
    for (std::size_t i = 0; i < n; ++i) c[i] = r[i] * h2 + ea[i];
  }
  QV_TRY(guard(c));
  PooledVector<double> nc(pool, n), e(pool, n), d2(pool, n), d3(pool, n), f1(pool, n), f2(pool, n), f3(pool, n);
  nonlinear(c.span(), nc.span());
  QV_TRY(guard(nc));
  QV_TRY(phi(0, h, u, e));
  // s = N(a) + N(b) feeds both coefficients: d2 = 2s - 3 N(u) - N(c) for phi_2 and d3 = 4 (N(u) +
  // N(c)) - 4s for phi_3.
  for (std::size_t i = 0; i < n; ++i) {
    const double s = na[i] + nb[i];
    d2[i] = ((s + s) + (-3.0) * nu[i]) - nc[i];
    d3[i] = (nu[i] + nc[i]) * 4.0 - s * 4.0;
  }
  QV_TRY(guard(d2));
  QV_TRY(guard(d3));
  QV_TRY(phi(1, h, nu.span(), f1));
  QV_TRY(phi(2, h, d2.span(), f2));
  QV_TRY(phi(3, h, d3.span(), f3));
  // The new state is formed in f1 and copied out only when it is acceptable.
  for (std::size_t i = 0; i < n; ++i) f1[i] = ((f1[i] + f2[i]) + f3[i]) * h + e[i];
  QV_TRY(guard(f1));
  std::copy(f1.data(), f1.data() + n, dst.begin());
  return ok_status();
}

Status Etdrk4::integrate(std::span<double> u, std::uint64_t n_steps, ScratchPool<double>& pool) const {
  const std::size_t n = static_cast<std::size_t>(n_);
  if (u.size() != n) panic("Etdrk4::integrate: u has " + std::to_string(u.size()) + " values, n = " + std::to_string(n));
  // Zero steps return before any pool vector is taken, so u is left untouched.
  if (n_steps == 0) return ok_status();
  PooledVector<double> cur(pool, n), next(pool, n);
  std::copy(u.begin(), u.end(), cur.data());
  for (std::uint64_t j = 0; j < n_steps; ++j) {
    QV_TRY(poll_interrupt());
    // A failing step returns before the copy-back after the loop, so u keeps its old values.
    QV_TRY(step(cur.span(), next.span(), pool));
    // Copying back rather than swapping keeps step's source and destination distinct.
    std::copy(next.data(), next.data() + n, cur.data());
  }
  std::copy(cur.data(), cur.data() + n, u.begin());
  return ok_status();
}

}  // namespace quorvane
