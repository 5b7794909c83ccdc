/*
 * Implements the drift-reaction half step, the palindromic base step and the three-level
 * extrapolated step, plus the checks that bound the step size. apply_into runs base_step seven
 * times, and each base_step runs apply_half, then K5, then apply_half again. Every work buffer
 * comes from the caller's pool and goes back cleared.
 */
#include "drift1d/drift_reaction_zeta4.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "diffusion1d/diffusion4_zeta4.hpp"
#include "foundation/passing_steps.hpp"
#include "foundation/sample.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

// Writes dst.size() values, so dst must already hold n entries; a failed sample returns with the
// earlier nodes already written.
Status SymmetricDriftReaction::apply_half(const GridFn1D<double>& src, std::vector<double>& dst, double half) const {
  const double dx = grid.spacing();
  const double quarter = half * 0.5;
  // The foot is formed twice by the same arithmetic: as a position for the
  // coefficient, and from the node's local coordinate for the sample
  // (sample.hpp).
  for (std::size_t i = 0; i < dst.size(); ++i) {
    const double r = static_cast<double>(i) * dx;
    const double x = r + grid.xmin;
    const double beta = b(x);
    const double y0 = beta * half + x;  // explicit Euler over the half step
    const double mid = (x + y0) * 0.5;
    const double beta_mid = b(mid);
    const double jac = 1.0 - b_prime(mid) * quarter;
    // Near a vanishing Jacobian the Newton division would blow up, so the foot falls back to the
    // explicit Euler point y0.
    const bool newton = std::fabs(jac) > 1e-15;
    // One Newton step towards the implicit midpoint y = x + half·b((x + y)/2).
    const double y = newton ? y0 - ((y0 - x) - beta_mid * half) / jac : y0;
    const double r0 = beta * half + r;
    const double ry = newton ? r0 - ((r0 - r) - beta_mid * half) / jac : r0;
    const double cx = c(x);
    const double cy = c(y);
    // The reaction factor is the trapezoid over the half step: exp((c(x) + c(y))·half/2); with c ≡
    // 1 and half = 0.1 it is exp(0.1).
    const double f = std::exp((cx + cy) * quarter);
    QV_ASSIGN_OR_RETURN(const double v, step_sample_local_f64(src, ry));
    dst[i] = f * v;
  }
  return ok_status();
}

DriftReactionZeta4Chernoff DriftReactionZeta4Chernoff::unit(const Grid1D<double>& grid) {
  DriftReactionZeta4Chernoff k;
  k.k5 = Diffusion4thChernoff::unit(grid);
  k.drift = SymmetricDriftReaction{grid, &coef_one_half, &coef_zero, &coef_zero, 0.5};
  k.grid = grid;
  return k;
}

Status DriftReactionZeta4Chernoff::base_step(double h, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                             ScratchPool<double>& pool) const {
  const std::size_t n = src.values.size();
  GridFn1D<double> w1{src.grid, pool.take(n)};
  QV_TRY(drift.apply_half(src, w1.values, h / 2.0));
  GridFn1D<double> w2{src.grid, pool.take(n)};
  QV_TRY(k5.apply_into(h, w1, w2, pool));
  // Resized only after K5 has finished, because src and dst may be different buffers of the same
  // run.
  resize_zeroed(dst.values, n);
  QV_TRY(drift.apply_half(w2, dst.values, h / 2.0));
  dst.grid = src.grid;
  w1.values.clear();
  w2.values.clear();
  pool.give(std::move(w1.values));
  pool.give(std::move(w2.values));
  return ok_status();
}

Status DriftReactionZeta4Chernoff::apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                              ScratchPool<double>& pool) const {
  // The negated comparison also refuses NaN; −0 satisfies tau >= 0 and passes.
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const std::size_t n = src.values.size();
  GridFn1D<double> ya{grid, pool.take(n)};
  GridFn1D<double> yb{grid, pool.take(n)};
  GridFn1D<double> yc{grid, pool.take(n)};
  GridFn1D<double> yd{grid, pool.take(n)};
  // Y1 = S(τ)
  QV_TRY(base_step(tau, src, ya, pool));
  // Y2 = S(τ/2)²
  QV_TRY(base_step(tau / 2.0, src, yd, pool));
  QV_TRY(base_step(tau / 2.0, yd, yb, pool));
  // Y4 = S(τ/4)⁴
  const double q = tau * 0.25;
  // yd is free once Y2 sits in yb, so it alternates with ye through the four quarter steps, the
  // last of which writes Y4 into yc.
  QV_TRY(base_step(q, src, yd, pool));
  GridFn1D<double> ye{yd.grid, pool.take(n)};
  QV_TRY(base_step(q, yd, ye, pool));
  QV_TRY(base_step(q, ye, yd, pool));
  ye.values.clear();
  pool.give(std::move(ye.values));
  QV_TRY(base_step(q, yd, yc, pool));

  resize_zeroed(dst.values, n);
  // The weights 1 − 12 + 32 sum to 21, so a constant is kept: Y1 = Y2 = Y4 = 1 gives (1 − 12 +
  // 32)/21 = 1.
  for (std::size_t i = 0; i < n; ++i)
    dst.values[i] = (ya.values[i] + (yb.values[i] * -12.0 + yc.values[i] * 32.0)) / 21.0;
  for (GridFn1D<double>* y : {&ya, &yb, &yc, &yd}) {
    y->values.clear();
    pool.give(std::move(y->values));
  }
  return ok_status();
}

Status DriftReactionZeta4Chernoff::check_step(double tau) const {
  const double h = grid.spacing();
  const std::optional<double> k5_reach = k5.step_reach(tau);
  // The drift moves a foot by at most |bound|·τ/2 per half step; the larger of that and the K5
  // reach (0 when K5 reports none) is checked.
  const double drift_reach = std::fabs(drift.bound) * (tau * 0.5);
  QV_TRY(check_step_reach(std::fmax(k5_reach.value_or(0.0), drift_reach), h));
  return check_zeta_step_ratio(kStepName, kMaxStepRatio, tau, grid, k5.a_norm_bound);
}

std::uint64_t DriftReactionZeta4Chernoff::steps_within_bound(double t) const {
  const double half_span = kMaxStepRatio * grid.spacing() * 0.5;
  // r = 2√(τa)/dx ≤ 3.75 means τ ≤ (3.75·dx/2)²/a, so the first argument is the real-valued step
  // count; for dx = 0.1 and a = 1 the largest step is about 0.0352 and t = 1 gives about 28.4.
  return fewest_passing_steps(t / (half_span * half_span / k5.a_norm_bound), [&](double n) {
    return check_zeta_step_ratio(kStepName, kMaxStepRatio, t / n, grid, k5.a_norm_bound).ok();
  });
}

}  // namespace quorvane
