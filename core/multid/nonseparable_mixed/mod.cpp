/*
 * Runs the mixed-derivative step. create checks the coupling bound and wraps the two axis kernels
 * in a Strang pair with a ClosureBetaCoupling. apply_into chains X(τ/2), Y(τ/2), the Taylor leg,
 * Y(τ/2) and X(τ/2) through two pooled grid functions and two pooled arrays. It returns every
 * pooled array to the pool whether the step succeeds or fails, and writes dst only after all five
 * legs succeed.
 */
#include "multid/nonseparable_mixed/mod.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace quorvane {

Result<NonSeparableMixedChernoff> NonSeparableMixedChernoff::create(DiffusionChernoff x_kernel,
                                                                    DiffusionChernoff y_kernel, SharedCoeff2D beta,
                                                                    const Grid2D<double>& grid, double bound) {
  // -0.0 passes this test and compares equal to 0.0, so it sets the zero flag just as +0.0 does.
  if (!std::isfinite(bound) || bound < 0.0) return Err(CoreError::domain_violation("beta_norm_bound", bound));
  return NonSeparableMixedChernoff(
      Strang2D{AxisLift{std::move(x_kernel), Axis::X}, AxisLift{std::move(y_kernel), Axis::Y}}, grid,
      std::make_unique<ClosureBetaCoupling>(std::move(beta), bound, bound == 0.0));
}

Status NonSeparableMixedChernoff::apply_into(double tau, const GridFn2D<double>& src, GridFn2D<double>& dst,
                                             ScratchPool<double>& pool) const {
  // The zero path skips the τ and CFL checks below, so anything it rejects is reported by the
  // sequential Strang step.
  if (coupling_->is_zero()) return Strang2D::apply_sequential(src, dst, strang_.x, strang_.y, pool, tau);
  const double b = coupling_->norm_bound();
  // Written as !(tau >= 0.0) so that NaN fails as well.
  if (!(tau >= 0.0) || !std::isfinite(tau))
    return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));
  const double dxdy = mixed_spacing(grid_.x) * mixed_spacing(grid_.y);
  // Equality fails. For example, dx = dy = 0.1 gives dx·dy = 0.01; with b = 1, τ = 0.0025 is
  // rejected and any smaller τ passes.
  if ((4.0 * tau) * b >= dxdy) return Err(CoreError::cfl_mixed_derivative(tau, dxdy, b));
  const double h = 0.5 * tau;
  const std::size_t n = src.values.size();
  // Two grid functions carry the lift legs; k1, k2 and u are plain arrays.
  GridFn2D<double> g1{grid_, pool.take(n)};
  GridFn2D<double> g2{grid_, pool.take(n)};
  std::vector<double> k1 = pool.take(n), k2 = pool.take(n);
  const auto give_back = [&] {
    for (std::vector<double>* v : {&g1.values, &g2.values, &k1, &k2}) {
      v->clear();
      pool.give(std::move(*v));
    }
  };
  // The legs run inside one lambda, so every early return from QV_TRY still reaches give_back
  // below.
  const Status s = [&]() -> Status {
    QV_TRY(strang_.x.apply_into(h, src, g1, pool));
    QV_TRY(strang_.y.apply_into(h, std::as_const(g1), g2, pool));
    coupling_->apply_mixed(g2.values, k1, grid_);
    coupling_->apply_mixed(k1, k2, grid_);
    // u = (I + τB + (τ²/2)B²)·g2, formed in g1.
    const double th = tau * h;
    // Here th = τ²/2 and k2 = B(B g2). Each index reads only its own entries, so g1 can be
    // overwritten in place.
    for (std::size_t idx = 0; idx < n; ++idx) g1.values[idx] = (k1[idx] * tau + g2.values[idx]) + k2[idx] * th;
    QV_TRY(strang_.y.apply_into(h, std::as_const(g1), g2, pool));
    QV_TRY(strang_.x.apply_into(h, std::as_const(g2), g1, pool));
    return ok_status();
  }();
  if (!s.ok()) {
    give_back();
    return s;
  }
  // dst takes g4 (in g1); its old array goes to the pool.
  std::swap(dst.values, g1.values);
  dst.grid = g1.grid;
  give_back();
  return ok_status();
}

}  // namespace quorvane
