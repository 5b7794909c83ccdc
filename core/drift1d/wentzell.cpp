#include "drift1d/wentzell.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/sample.hpp"

namespace quorvane {

namespace {

// The unit-diffusion point rule with node 0's value u0 as Dirichlet data at
// the left end.  Near that end (positions below x_4, or below the middle of
// a short grid) the state is sampled as u0 + V, V = u − u0 held with the odd
// mirror policy: the interpolant then reads ghost nodes 2·u0 − u_k and a
// position y < xmin the odd continuation 2·u0 − u(2·xmin − y), so the bulk
// sees the boundary value that the boundary equation evolves.  Elsewhere the
// plain state is sampled (the right end through its own policy): the septic
// stencil of a cell i >= 4 reads no ghost at the left end.  Only the nodes
// whose samples reach below the zone are evaluated by this rule; the others
// keep the whole-grid step's value.
struct WentzellBulkRule {
  const GridFn1D<double>* shifted;  // V on the grid with OddReflect
  double u0;
  double zone_end;

  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const {
    const auto sample = [&](double y) -> Result<double> {
      if (y < zone_end) {
        QV_ASSIGN_OR_RETURN(const double v, sample_f64(*shifted, y));
        return u0 + v;
      }
      return sample_f64(f, y);
    };
    return drifted_five_node_rule(CoeffSource::functions(&coef_one, &coef_zero, &coef_zero), sample,
                                  f.grid.node(i), tau);
  }
};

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
    return Err(CoreError::domain_violation("GammaFamily: expanded gamma must be finite and >= 0",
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

double wentzell_boundary_update(double u0, double u1, double tau, double h, double gamma, double c) {
  const double g = gamma / h;
  const double denom = 1.0 + (0.5 * tau) * (g + c);
  if (std::fabs(denom) < 2.220446049250313e-16) return u0;
  // The increment is formed from u1 − u0, so a constant state with c = 0
  // gets exactly 0.
  return u0 + tau * (g * (u1 - u0) - c * u0) / denom;
}

Status DynamicWentzellChernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                           ScratchPool<double>& pool) const {
  const std::size_t n = src.values.size();
  if (n < 2)
    return Err(CoreError::domain_violation("DynamicWentzellChernoff: grid must have >= 2 nodes",
                                           static_cast<double>(n)));
  // The whole-grid step first; then the nodes whose rule reaches below the
  // left zone are recomputed with the boundary value as Dirichlet datum.
  QV_TRY(inner.apply_into(tau, src, dst, pool));
  const double u0 = src.values[0];
  const double zone_end =
      std::fmin(src.grid.node(std::min<std::size_t>(4, n - 1)), 0.5 * (src.grid.xmin + src.grid.xmax));
  const double reach = inner.sample_reach(tau);
  GridFn1D<double> shifted{src.grid, pool.take(n)};
  shifted.grid.boundary = BoundaryPolicy<double>::odd_reflect();
  for (std::size_t i = 0; i < n; ++i) shifted.values[i] = src.values[i] - u0;
  const WentzellBulkRule rule{&shifted, u0, zone_end};
  Status bulk = ok_status();
  for (std::size_t i = 1; i < n && src.grid.node(i) - reach < zone_end; ++i) {
    Result<double> v = rule.apply_at(src, i, tau);
    if (!v.ok()) {
      bulk = Err(v.error());
      break;
    }
    dst.values[i] = v.value();
  }
  pool.give(std::move(shifted.values));
  QV_TRY(bulk);
  dst.values[0] = wentzell_boundary_update(src.values[0], dst.values[1], tau, src.grid.spacing(), gamma, c);
  return ok_status();
}

Result<std::vector<double>> evolve_wentzell(const Grid1D<double>& grid, std::vector<double> values, double c,
                                            const GammaSource& source, double t, double t_offset) {
  QV_ASSIGN_OR_RETURN(GridFn1D<double> a, GridFn1D<double>::create(grid, std::move(values)));
  GridFn1D<double> b{grid, std::vector<double>(a.values.size(), 0.0)};
  const std::size_t n_steps = source.n_steps();
  const double tau = t / static_cast<double>(n_steps);
  ScratchPool<double> pool;
  DynamicWentzellChernoff step{DiffusionChernoff::unit(grid), 0.0, c};
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    step.gamma = source.gamma_at(k, t, t_offset);
    QV_TRY(step.apply_into(tau, a, b, pool));
    QV_TRY(check_all_finite(b.values));
    std::swap(a, b);
  }
  return std::move(a.values);
}

}  // namespace quorvane
