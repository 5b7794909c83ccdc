#include "drift1d/wentzell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

namespace {

// The ramp response keeps at least this share of the held-datum response's
// mass, so the boundary solve weights the new value at least this much.
constexpr double kImplicitShare = 0.6;
// Below this 2·sqrt(3τ)/h the stencil is its leading term.
constexpr double kLeadingTermRatio = 0x1p-21;
// Stencils reaching further are refused (their node indices lose exactness).
constexpr std::int64_t kMaxReach = std::int64_t{1} << 53;
// The reaction is trapezoidal up to c·τ = 2, where its factor reaches 0.
constexpr double kTrapezoidalReach = 2.0;
// The longest step evolve_wentzell takes: sqrt(τ) <= kLongStepRoot·(xmax − xmin),
// that is τ <= (xmax − xmin)²/16, compared without forming the square.
constexpr double kLongStepRoot = 0.25;

// Index j of the continuation of n = p + 1 node values that is odd about
// node 0 and even about node p (period 4p): the node it copies, and whether
// it copies it mirrored about the datum.
struct Unfolded {
  std::size_t node;
  bool odd;
};
Unfolded unfold(std::int64_t j, std::int64_t p) {
  const std::int64_t period = 4 * p;
  std::int64_t m = j % period;
  if (m < 0) m += period;
  if (m <= p) return {static_cast<std::size_t>(m), false};
  if (m <= 2 * p) return {static_cast<std::size_t>(2 * p - m), false};
  if (m <= 3 * p) return {static_cast<std::size_t>(m - 2 * p), true};
  return {static_cast<std::size_t>(4 * p - m), true};
}

// The continued state at index j: u_j inside, 2a − u_k where it is mirrored
// about the datum a = u_0.
double unfolded_value(const double* u, std::int64_t j, std::int64_t p) {
  if (j >= 0 && j <= p) return u[j];
  const Unfolded f = unfold(j, p);
  return f.odd ? 2.0 * u[0] - u[f.node] : u[f.node];
}

// The stencil at node i over the values value(j), in the plain stencil
// step's order of operations (so that it reproduces that step's bits where
// the values agree).
template <class Value>
double stencil_at(const WentzellCoupling& cp, std::int64_t i, const Value& value) {
  const double centre = value(i);
  double acc = 0.0;
  for (std::size_t k = 0; k < cp.taps; ++k) {
    const std::int64_t m = cp.offset[k];
    acc = acc + cp.weight[k] * ((value(i + m) - centre) + (value(i - m) - centre));
  }
  return centre + acc;
}

// h·(v_1 + … + v_{n−2} + v_{n−1}/2).
double bulk_mass(const std::vector<double>& v, double h) {
  const std::size_t n = v.size();
  double s = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) s += v[i];
  return h * (s + 0.5 * v[n - 1]);
}

Status check_nodes(std::size_t n) {
  if (n < 2)
    return Err(CoreError::domain_violation("the grid must have at least 2 nodes",
                                           static_cast<double>(n)));
  return ok_status();
}

}  // namespace

double GammaFamilyParams::value(double s) const {
  switch (kind) {
    case GammaKind::Constant:
      return p1;
    case GammaKind::Linear:
      return s * p2 + p1;
    case GammaKind::Exponential:
      return std::exp(s * p1);
  }
  return p1;
}

std::size_t GammaSource::n_steps() const {
  if (const auto* s = std::get_if<Schedule>(&v_)) return s->values.size();
  return std::get<Family>(v_).n_steps;
}

double GammaSource::gamma_at(std::size_t k, double t, double t_offset) const {
  if (const auto* s = std::get_if<Schedule>(&v_)) return s->values[k];
  const Family& f = std::get<Family>(v_);
  const double tau = t / static_cast<double>(f.n_steps);
  return f.params.value(static_cast<double>(k) * tau + t_offset);
}

Status GammaSource::check_expansion(double t, double t_offset) const {
  if (std::holds_alternative<Schedule>(v_)) return ok_status();
  // t_k = k·(t/N) + t_offset is non-decreasing in k and every family is
  // monotone in t, so the offending values form a prefix or a suffix of the
  // steps: k = 0, then the first offending k of a suffix by bisection, find
  // the first in step order in O(log N) however many steps there are.
  const auto bad = [&](std::size_t k) {
    const double g = gamma_at(k, t, t_offset);
    return !std::isfinite(g) || g < 0.0;
  };
  const auto refuse = [&](std::size_t k) {
    return Err(CoreError::domain_violation("the family gives a gamma that is not finite and >= 0",
                                           gamma_at(k, t, t_offset)));
  };
  const std::size_t n = n_steps();
  if (bad(0)) return refuse(0);
  if (!bad(n - 1)) return ok_status();
  std::size_t good = 0, first_bad = n - 1;
  while (first_bad - good > 1) {
    const std::size_t mid = good + (first_bad - good) / 2;
    (bad(mid) ? first_bad : good) = mid;
  }
  return refuse(first_bad);
}

Result<WentzellCoupling> WentzellCoupling::create(const Grid1D<double>& grid, double tau) {
  QV_TRY(check_step_tau(tau));
  if (grid.interp.tag != InterpTag::SepticHermite || grid.boundary.tag != BoundaryTag::Reflect)
    return Err(CoreError::unsupported_operation(
        "the grid must use septic Hermite sampling with the reflect policy"));
  const std::size_t n = grid.n;
  QV_TRY(check_nodes(n));
  WentzellCoupling cp;
  cp.grid = grid;
  cp.tau = tau;
  const double h = grid.spacing();
  const std::int64_t p = static_cast<std::int64_t>(n - 1);

  // The stencil: the plain step's own (same samples, same weights), or its
  // leading term for a step too short for the rest to register.
  if (2.0 * std::sqrt(3.0 * tau) / h < kLeadingTermRatio) {
    // τ·(D2 row of the septic rule)/h², offsets 1, 2, 3.
    const double scale = tau / (h * h);
    const double rows[3] = {270.0 / 180.0, -27.0 / 180.0, 2.0 / 180.0};
    for (std::int64_t m = 1; m <= 3; ++m) {
      const double w = scale * rows[m - 1];
      if (w == 0.0) continue;
      cp.offset[cp.taps] = m;
      cp.weight[cp.taps] = w;
      ++cp.taps;
      cp.reach = m;
    }
  } else {
    StencilSample samples[FixedStencil::kMaxSamples];
    const std::size_t count = constant_rule_samples(1.0, tau, grid, kFiveNodeRule, samples);
    const std::optional<FixedStencil> st = FixedStencil::of_septic_samples(
        std::span<const StencilSample>(samples, count), static_cast<std::size_t>(kMaxReach));
    if (!st)
      return Err(CoreError::domain_violation("a step reaches beyond 2^53 nodes",
                                             static_cast<double>(samples[count - 2].offset)));
    cp.taps = st->taps();
    for (std::size_t k = 0; k < cp.taps; ++k) {
      cp.offset[k] = st->offsets()[k];
      cp.weight[k] = st->weights()[k];
    }
    cp.reach = static_cast<std::int64_t>(st->reach());
  }

  // β from E = 1 − (the unfolded indicator of nodes 1 … n − 1), the change
  // of the continued state when the datum is raised by 1; ρ_φ from
  // δ = φ_ext − q, which vanishes on 0 … 2p and is −x² on −2p … 0.
  const double len = static_cast<double>(p) * h;
  const auto parabola = [&](double x) { return x * (0.5 * x - len); };
  const auto datum_rise = [&](std::int64_t j) -> double {
    if (j >= 0 && j <= p) return j == 0 ? 1.0 : 0.0;
    const Unfolded f = unfold(j, p);
    const double one = f.node == 0 ? 0.0 : 1.0;
    return f.odd ? 1.0 + one : 1.0 - one;
  };
  const auto curvature = [&](std::int64_t j) -> double {
    const double x = static_cast<double>(j) * h;
    if (j >= -2 * p && j <= 0) return -(x * x);
    if (j >= 0 && j <= 2 * p) return 0.0;
    const Unfolded f = unfold(j, p);
    const double phi = parabola(static_cast<double>(f.node) * h);
    return (f.odd ? -phi : phi) - parabola(x);
  };
  std::vector<double> beta(n, 0.0);
  cp.ramp.assign(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    if (!cp.near(i)) continue;
    const std::int64_t ii = static_cast<std::int64_t>(i);
    beta[i] = stencil_at(cp, ii, datum_rise);
    cp.ramp[i] = tau > 0.0 ? -stencil_at(cp, ii, curvature) / tau : 0.0;
  }
  const double k = bulk_mass(beta, h);
  const double q_phi = bulk_mass(cp.ramp, h);
  cp.datum_mass = k;
  if (!(k > 0.0) || !std::isfinite(k) || !std::isfinite(q_phi)) {
    std::fill(cp.ramp.begin(), cp.ramp.end(), 0.0);
    return cp;
  }
  cp.ramp_mass = q_phi;
  if (q_phi < kImplicitShare * k) {
    // The lifted mass is taken as its target: summed from ρ_φ + μ·β it would
    // be a difference of terms up to h²/τ times larger.
    cp.lift = (kImplicitShare * k - q_phi) / k;
    for (std::size_t i = 1; i < n; ++i) cp.ramp[i] += cp.lift * beta[i];
    cp.ramp_mass = kImplicitShare * k;
  }
  cp.exchanges = true;
  return cp;
}

bool WentzellCoupling::near(std::size_t i) const {
  const std::int64_t ii = static_cast<std::int64_t>(i);
  const std::int64_t p = static_cast<std::int64_t>(grid.n) - 1;
  return ii <= reach || ii >= 2 * p - reach;
}

double WentzellCoupling::flux(const std::vector<double>& u, std::vector<double>& prefix) const {
  if (taps == 0) return 0.0;
  const double a = u[0];
  const std::int64_t p = static_cast<std::int64_t>(u.size()) - 1;
  const std::int64_t period = 4 * p;
  const auto w_at = [&](std::int64_t j) { return unfolded_value(u.data(), j, p) - a; };
  // prefix[m] = W_1 + … + W_m over at most one period (a period of the odd
  // continuation sums to 0, so S_j = prefix[(j − 1) mod 4p]).
  const std::int64_t len = std::min(reach, period);
  prefix.resize(static_cast<std::size_t>(len) + 1);
  prefix[0] = 0.0;
  for (std::int64_t m = 1; m <= len; ++m)
    prefix[static_cast<std::size_t>(m)] = prefix[static_cast<std::size_t>(m - 1)] + w_at(m);
  double s = 0.0;
  for (std::size_t k = 0; k < taps; ++k) {
    const std::int64_t m = offset[k];
    const std::int64_t below = m - 1 <= len ? m - 1 : (m - 1) % period;
    s += weight[k] * (w_at(m) + 2.0 * prefix[static_cast<std::size_t>(below)]);
  }
  return grid.spacing() * s;
}

double wentzell_boundary_increment(double a, double flux, double ramp_mass, double tau, double gamma, double c) {
  // b − a = γ·(P − (b − a)·Q) − z·(θ·a + (1 − θ)·b), z = c·τ, θ = min(1/2, 1/z),
  // solved for b − a: (γ·P − z·a)/(1 + γ·Q + (1 − θ)·z), the last term z/2
  // (trapezoidal) up to z = 2 and z − 1 beyond.  The reaction alone then
  // multiplies node 0 by max(0, (1 − z/2)/(1 + z/2)), which tends to 0.
  const double z = c * tau;
  if (z == std::numeric_limits<double>::infinity()) return -a;  // the limit: b = 0
  // Divided through by s = max(1, γ, z): the same value, and no finite γ or
  // z overflows it.
  const double s = std::fmax(1.0, std::fmax(gamma, z));
  const double g = gamma / s;
  const double r = z / s;
  const double den = z <= kTrapezoidalReach ? 1.0 / s + g * ramp_mass + 0.5 * r : r + g * ramp_mass;
  if (std::fabs(den) < 2.220446049250313e-16 / s) return 0.0;
  return (g * flux - r * a) / den;
}

Status check_wentzell_step(const Grid1D<double>& grid, double tau) {
  QV_TRY(check_kernel_reach(DiffusionChernoff::unit(grid), tau, grid.spacing()));
  if (std::sqrt(tau) <= kLongStepRoot * (grid.xmax - grid.xmin)) return ok_status();
  const double h = grid.spacing();
  return Err(CoreError::cfl_step_ratio("dynamic Wentzell step", tau, h * h, 1.0,
                                       0.5 * static_cast<double>(grid.n - 1)));
}

double wentzell_steps_needed(const Grid1D<double>& grid, double t) {
  const double quarter = kLongStepRoot * (grid.xmax - grid.xmin);
  const auto passes = [&](double n) { return std::sqrt(t / n) <= quarter; };
  const double ratio = std::sqrt(t) / quarter;
  double n = std::fmax(1.0, std::ceil(ratio * ratio));
  // The estimate's rounding can leave it a count or two off either way.
  while (n > 1.0 && n - 1.0 != n && passes(n - 1.0)) n -= 1.0;
  while (!passes(n)) n += std::fmax(1.0, n * 0x1p-52);
  return n;
}

Status DynamicWentzellChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                           ScratchPool<double>& pool) const {
  std::optional<WentzellCoupling> own;
  return apply_into_cached(tau, src, dst, pool, own);
}

Status DynamicWentzellChernoff::apply_into_cached(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                                  ScratchPool<double>& pool,
                                                  std::optional<WentzellCoupling>& cache) const {
  const std::size_t n = src.values.size();
  QV_TRY(check_nodes(n));
  // The whole-grid step first (its refusals come first); then the nodes
  // whose stencil reaches node 0 or beyond the ends again, from the state
  // continued about the datum.
  QV_TRY(inner.apply_into(tau, src, dst, pool));
  if (!cache || !cache->matches(src.grid, tau)) {
    QV_ASSIGN_OR_RETURN(WentzellCoupling built, WentzellCoupling::create(src.grid, tau));
    cache = std::move(built);
  }
  const WentzellCoupling& cp = *cache;
  const double* u = src.values.data();
  const std::int64_t p = static_cast<std::int64_t>(n) - 1;
  const auto continued = [&](std::int64_t j) { return unfolded_value(u, j, p); };
  for (std::size_t i = 1; i < n; ++i)
    if (cp.near(i)) dst.values[i] = stencil_at(cp, static_cast<std::int64_t>(i), continued);

  const double a = u[0];
  double flux = 0.0;
  if (cp.exchanges) {
    std::vector<double> prefix = pool.take(0);
    flux = cp.flux(src.values, prefix);
    pool.give(std::move(prefix));
  }
  const double d = wentzell_boundary_increment(a, flux, cp.ramp_mass, tau, gamma, c);
  if (cp.exchanges && d != 0.0)
    for (std::size_t i = 1; i < n; ++i)
      if (cp.near(i)) dst.values[i] = dst.values[i] + d * cp.ramp[i];
  dst.values[0] = a + d;
  return ok_status();
}

Result<std::vector<double>> evolve_wentzell(const Grid1D<double>& grid, std::vector<double> values, double c,
                                            const GammaSource& source, double t, double t_offset) {
  QV_ASSIGN_OR_RETURN(GridFn1D<double> a, GridFn1D<double>::create(grid, std::move(values)));
  GridFn1D<double> b{grid, std::vector<double>(a.values.size(), 0.0)};
  const std::size_t n_steps = source.n_steps();
  const double tau = t / static_cast<double>(n_steps);
  QV_TRY(check_wentzell_step(grid, tau));
  ScratchPool<double> pool;
  DynamicWentzellChernoff step{DiffusionChernoff::unit(grid), 0.0, c};
  std::optional<WentzellCoupling> coupling;
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    step.gamma = source.gamma_at(k, t, t_offset);
    QV_TRY(step.apply_into_cached(tau, a, b, pool, coupling));
    QV_TRY(check_all_finite(b.values));
    std::swap(a, b);
  }
  return std::move(a.values);
}

}  // namespace quorvane
