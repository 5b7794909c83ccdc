/*
 * Runs the unit heat rule in single precision on a state held in double. single_precision_grid
 * narrows the grid bounds and rechecks them. evolve_unit_heat_f32 then narrows the values and the
 * step length, steps n_steps times between two float buffers, and widens the result. Each step
 * samples the previous buffer at nine offsets per node and builds the five-point average plus a
 * correction whose coefficients are all zero. It checks each step's output before the buffers
 * swap.
 */
#include "diffusion1d/heat_f32.hpp"

#include <cmath>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/sample.hpp"
#include "foundation/step_range.hpp"

namespace quorvane {

namespace {

BoundaryPolicy<float> narrow_policy(const BoundaryPolicy<double>& p) {
  return BoundaryPolicy<float>{p.tag, static_cast<float>(p.p0), static_cast<float>(p.p1)};
}

}  // namespace

Result<Grid1D<float>> single_precision_grid(const Grid1D<double>& grid) {
  const float xmin = static_cast<float>(grid.xmin);
  const float xmax = static_cast<float>(grid.xmax);
  // A double beyond the float range rounds to infinity, so it is refused here, with the original
  // double bound as the value.
  if (!std::isfinite(xmin)) return Err(CoreError::domain_violation(kF32BoundsOutOfRange, grid.xmin));
  if (!std::isfinite(xmax)) return Err(CoreError::domain_violation(kF32BoundsOutOfRange, grid.xmax));
  // Rounding can merge distinct bounds: xmin = 1 and xmax = 1 + 1e-12 both become 1.0f. Reversed
  // bounds also fail here.
  if (!(xmin < xmax)) return Err(CoreError::domain_violation(kF32BoundsCoincide, grid.xmin));
  // The instance's own boundary policy applies (reflection is only right for
  // a state built with boundary="reflect").
  return Grid1D<float>::create(xmin, xmax, grid.n, narrow_policy(grid.boundary));
}

Result<std::vector<double>> evolve_unit_heat_f32(const Grid1D<double>& grid, std::span<const double> values,
                                                 double t, std::size_t n_steps) {
  QV_ASSIGN_OR_RETURN(const Grid1D<float> g, single_precision_grid(grid));

  // A value beyond the float range becomes infinite in the cast, so it is refused here along with
  // NaN and infinities.
  std::vector<float> cur(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    cur[i] = static_cast<float>(values[i]);
    if (!std::isfinite(cur[i]))
      return Err(non_finite_input(cur[i]));
  }
  const std::size_t n = values.size();
  const float dx = g.spacing();
  // With n_steps = 0 this is infinite or NaN, so the reach check is skipped and the float tau is
  // refused further down; zero steps therefore always fail.
  const double tau_wide = t / static_cast<double>(n_steps);
  // The widest samples, x ± 2·sqrt(3τ) and x ± 2·max(sqrt(τ), 2·dx), within
  // the range single precision can place on the grid (step_range.hpp);
  // checked on the double τ, which a huge t would overflow as a float.
  if (std::isfinite(tau_wide))
    QV_TRY(check_step_reach(std::fmax(2.0 * std::sqrt(3.0 * tau_wide), 4.0 * static_cast<double>(dx)),
                            static_cast<double>(dx), max_step_cells<float>()));
  const float tau = static_cast<float>(tau_wide);
  if (!std::isfinite(tau) || tau < 0.0f) return Err(CoreError::domain_violation("tau must be finite and >= 0", tau));

  const float r = 2.0f * std::sqrt(tau);
  const float q = 2.0f * std::sqrt(3.0f * tau);
  float h = std::fmax(std::sqrt(tau), 2.0f * dx);
  if (std::isnan(h)) h = std::sqrt(tau);
  // The weights sum to one (7/12 + 2·3/16 + 2·1/48 = 1), so a constant state is kept unchanged by
  // the average.
  const float w0 = static_cast<float>(7.0 / 12.0);
  const float w1 = static_cast<float>(3.0 / 16.0);
  const float w3 = static_cast<float>(1.0 / 48.0);
  // Coefficients of the correction for a = 1, a' = a'' = 0.
  const float c1 = 0.0f, c2 = 0.0f, c3 = 0.0f;

  GridFn1D<float> src{g, std::move(cur)};
  GridFn1D<float> dst{g, std::vector<float>(n, 0.0f)};
  for (std::size_t step = 0; step < n_steps; ++step) {
    QV_TRY(poll_interrupt());
    for (std::size_t i = 0; i < n; ++i) {
      // The samples at local coordinates from the node's (sample.hpp).
      const float x = static_cast<float>(i) * dx;
      QV_ASSIGN_OR_RETURN(const float s0, step_sample_local<float>(src, x));
      QV_ASSIGN_OR_RETURN(const float s1, step_sample_local<float>(src, x + r));
      QV_ASSIGN_OR_RETURN(const float s2, step_sample_local<float>(src, x - r));
      QV_ASSIGN_OR_RETURN(const float s3, step_sample_local<float>(src, x + q));
      QV_ASSIGN_OR_RETURN(const float s4, step_sample_local<float>(src, x - q));
      QV_ASSIGN_OR_RETURN(const float up, step_sample_local<float>(src, x + h));
      QV_ASSIGN_OR_RETURN(const float um, step_sample_local<float>(src, x - h));
      QV_ASSIGN_OR_RETURN(const float up2, step_sample_local<float>(src, x + 2.0f * h));
      QV_ASSIGN_OR_RETURN(const float um2, step_sample_local<float>(src, x - 2.0f * h));
      const float d1 = (up - um) / (2.0f * h);
      const float d2 = (up - 2.0f * s0 + um) / (h * h);
      const float d3 = (up2 - 2.0f * up + 2.0f * um - um2) / (2.0f * h * h * h);
      const float corr = tau * tau * (c2 * d2 + c3 * d3 + c1 * d1);
      dst.values[i] = corr + ((s0 * w0 + (s1 + s2) * w1) + (s3 + s4) * w3);
    }
    // This is checked before the swap, so a step that overflows fails while src still holds the
    // previous step's state.
    QV_TRY(check_all_finite(dst.values));
    // After the swap, src holds the newest values. dst's stale contents are all overwritten on the
    // next step, since every node is written.
    std::swap(src.values, dst.values);
  }
  return std::vector<double>(src.values.begin(), src.values.end());
}

}  // namespace quorvane
