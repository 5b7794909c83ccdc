#include "sparse/phi.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"

namespace quorvane {

namespace {

// What one phi computation on v needs besides the generator: the Taylor
// choice, the power-of-two scale of v and whether v is finite.
struct PhiPlan {
  ExpmvParams params{};
  int scale_exp = 0;  // v enters as v * 2^-scale_exp, results leave times 2^scale_exp
  bool finite_input = true;
};

Result<PhiPlan> plan_phi(const NegLaplacianGenerator& gen, std::span<const double> v, double tau) {
  PhiPlan plan;
  double g = 0.0;
  for (double x : v) {
    const double a = std::abs(x);
    if (a > g) g = a;  // a NaN never compares greater: the maximum ignores it
    if (!std::isfinite(x)) plan.finite_input = false;
  }
  if (std::isfinite(g) && g > 1.0) {
    int e = 0;
    const double f = std::frexp(g, &e);  // g = f 2^e, f in [0.5, 1)
    plan.scale_exp = f == 0.5 ? e - 1 : e;
    g = std::ldexp(g, -plan.scale_exp);
  }
  // |tau|: a negative step has the same norm as a positive one; the signed
  // value would shrink the estimate and pick a far too short series.
  const double nu = 2.0 * ((gen.rho_bar() * std::abs(tau) + g) + 1.0);
  QV_ASSIGN_OR_RETURN(plan.params, expmv_params(nu, 1.0));
  return plan;
}

// acc = e^B x0 for index k: the start vector, then s stages.
Status run_index(const NegLaplacianGenerator& gen, std::uint64_t k, std::span<const double> v, double tau,
                 const ExpmvParams& params, std::span<double> acc, std::span<double> term, std::span<double> prod) {
  const std::size_t n = static_cast<std::size_t>(gen.n());
  std::fill(acc.begin(), acc.end(), 0.0);
  if (k == 0)
    std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), acc.begin());
  else if (k <= PHI_MAX)
    acc[n + static_cast<std::size_t>(k) - 1] = 1.0;
  for (std::uint32_t stage = 0; stage < params.s; ++stage) {
    QV_TRY(poll_interrupt());
    phi_taylor_stage(gen, v, tau, params.s, params.m, acc, term, prod);
  }
  return ok_status();
}

// The top block of acc, scaled back, into out (n values); only on success.
Status finish_index(const PhiPlan& plan, std::span<double> top, std::span<double> out) {
  if (plan.scale_exp != 0)
    for (double& x : top) x = std::ldexp(x, plan.scale_exp);
  if (plan.finite_input) QV_TRY(check_all_finite(std::span<const double>(top)));
  std::copy(top.begin(), top.end(), out.begin());
  return ok_status();
}

void require_length(std::span<const double> s, std::size_t n, const char* what) {
  if (s.size() < n)
    panic(std::string("phi action: ") + what + " has " + std::to_string(s.size()) + " values, fewer than n = " +
          std::to_string(n));
}

// Shared by phi_action_into (p = k, first = k) and phi_action_rows (first = 0):
// one plan and one set of work vectors for indices first .. p.
Status phi_actions(const NegLaplacianGenerator& gen, std::uint64_t first, std::uint64_t p, std::span<const double> v,
                   std::span<double> out, double tau, ScratchPool<double>& pool) {
  const std::size_t n = static_cast<std::size_t>(gen.n());
  require_length(v, n, "v");
  QV_ASSIGN_OR_RETURN(const PhiPlan plan, plan_phi(gen, v, tau));
  PooledVector<double> acc(pool, n + PHI_MAX);
  PooledVector<double> term(pool, n + PHI_MAX);
  PooledVector<double> prod(pool, n);
  std::span<const double> vin = v.first(n);
  std::optional<PooledVector<double>> scaled;
  if (plan.scale_exp != 0) {
    scaled.emplace(pool, n);
    for (std::size_t i = 0; i < n; ++i) (*scaled)[i] = std::ldexp(v[i], -plan.scale_exp);
    vin = scaled->span();
  }
  for (std::uint64_t k = first; k <= p; ++k) {
    QV_TRY(run_index(gen, k, vin, tau, plan.params, acc.span(), term.span(), prod.span()));
    QV_TRY(finish_index(plan, acc.span().first(n), out.subspan(static_cast<std::size_t>(k - first) * n, n)));
  }
  return ok_status();
}

}  // namespace

void phi_taylor_stage(const NegLaplacianGenerator& gen, std::span<const double> v, double tau, std::uint32_t s,
                      std::uint32_t m, std::span<double> acc, std::span<double> term, std::span<double> prod) {
  const std::size_t n = static_cast<std::size_t>(gen.n());
  if (term.size() != acc.size())
    panic("phi_taylor_stage: term has " + std::to_string(term.size()) + " values, acc " + std::to_string(acc.size()));
  if (acc.size() < n + PHI_MAX) panic("phi_taylor_stage: acc has fewer than n + 3 values");
  require_length(v, n, "v");
  require_length(prod, n, "prod");
  std::copy(acc.begin(), acc.end(), term.begin());
  double* t = term.data();
  double* a = acc.data();
  const double* vp = v.data();
  const double* pp = prod.data();
  const double sd = static_cast<double>(s);
  for (std::uint32_t i = 1; i <= m; ++i) {
    // prod = L term_top; A term_top = -prod.
    gen.apply_l(term.first(n), prod.first(n));
    const double f = t[n];  // read before the tail shifts
    const double is = static_cast<double>(i) * sd;
    const double c1 = 1.0 / is;
    const double ct = tau / is;
    for (std::size_t j = 0; j < n; ++j) {
      const double x = (vp[j] * c1) * f + (-pp[j]) * ct;
      t[j] = x;
      a[j] += x;
    }
    t[n] = t[n + 1] * c1;
    t[n + 1] = t[n + 2] * c1;
    t[n + 2] = 0.0;
    for (std::size_t j = n; j < n + PHI_MAX; ++j) a[j] += t[j];
  }
}

Status phi_action_into(const NegLaplacianGenerator& gen, std::uint64_t k, std::span<const double> v,
                       std::span<double> dst, double tau, ScratchPool<double>& pool) {
  if (k > PHI_MAX) panic("phi_action_into: k = " + std::to_string(k) + " > PHI_MAX");
  require_length(dst, static_cast<std::size_t>(gen.n()), "dst");
  return phi_actions(gen, k, k, v, dst, tau, pool);
}

Status phi_action_rows(const NegLaplacianGenerator& gen, std::uint64_t p, std::span<const double> v,
                       std::span<double> out, double tau, ScratchPool<double>& pool) {
  if (p > PHI_MAX) panic("phi_action_rows: p = " + std::to_string(p) + " > PHI_MAX");
  const std::size_t n = static_cast<std::size_t>(gen.n());
  if (out.size() < (static_cast<std::size_t>(p) + 1) * n) panic("phi_action_rows: out has fewer than (p + 1) n values");
  return phi_actions(gen, 0, p, v, out, tau, pool);
}

}  // namespace quorvane
