/*
 * Computes θ-sensitivities of the discrete heat evolution with forward-mode hyper-dual arithmetic,
 * and separately validates the inputs of a sensitivity evolver. heat_greeks checks its inputs and
 * seeds the constant coefficient with θ plus both infinitesimals. It then runs the serial
 * diffusion step n_chernoff times between two hyper-dual buffers. Finally it reads the value,
 * first-derivative and second-derivative parts out of the final state.
 */
#include "diffusion1d/heat_greeks.hpp"

#include <cmath>
#include <utility>

#include "diffusion1d/diffusion_serial.hpp"
#include "foundation/dual.hpp"
#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"

namespace quorvane {

using HyperDual = Dual<Dual<double>>;

// Grid1D::create is called only to run its checks; the grid it builds is discarded.
Status check_greeks_inputs(std::span<const double> u0, double theta, std::size_t n_chernoff, double xmin,
                           double xmax, std::size_t n) {
  for (double v : u0)
    if (!std::isfinite(v)) return Err(CoreError::domain_violation("u0 contains NaN or Inf", v));
  QV_TRY(require_finite<"scale_theta">(theta));
  if (n_chernoff == 0) return Err(CoreError::domain_violation("n_chernoff must be >= 1", 0.0));
  QV_TRY(Grid1D<double>::create(xmin, xmax, n));
  if (u0.size() != n) return Err(CoreError::length_mismatch("u0", u0.size(), n));
  return ok_status();
}

Result<HeatGreeks> heat_greeks(const Grid1D<double>& grid, double theta, std::span<const double> values, double t,
                               std::size_t n_chernoff) {
  if (values.size() != grid.n) return Err(CoreError::length_mismatch("values", values.size(), grid.n));
  QV_TRY(require_all_finite(values));
  if (theta == 0.0 && t > 0.0) return Err(CoreError::domain_violation(kGreeksThetaZero, theta));
  if (n_chernoff == 0) return Err(CoreError::domain_violation("n_chernoff must be >= 1", 0.0));
  // n_chernoff >= 1 has just been checked, so this division never divides by zero.
  const double tau = t / static_cast<double>(n_chernoff);
  QV_TRY(check_step_tau(tau));

  const std::size_t n = values.size();
  HeatGreeks out{std::vector<double>(values.begin(), values.end()), std::vector<double>(n, 0.0),
                 std::vector<double>(n, 0.0)};
  // With t = 0 and θ >= 0 no step is taken. A negative θ falls through to the steps.
  if (t == 0.0 && theta >= 0.0) return out;

  // The outer value is θ + ε1 and the outer derivative is 1 + 0·ε1. delta is read from
  // derivative.value (the ε2 part) and gamma from derivative.derivative (the ε1ε2 part).
  const HyperDual seed{{theta, 1.0}, {1.0, 0.0}};
  const GenericCoeffs<HyperDual> coeffs = GenericCoeffs<HyperDual>::constant(seed);
  const Grid1D<HyperDual> hgrid = lift_grid<HyperDual>(grid);
  GridFn1D<HyperDual> u{hgrid, std::vector<HyperDual>(n)};
  for (std::size_t i = 0; i < n; ++i) u.values[i] = lit<HyperDual>(values[i]);
  std::vector<HyperDual> next;
  next.reserve(n);
  for (std::size_t step = 0; step < n_chernoff; ++step) {
    QV_TRY(poll_interrupt());
    // The τ² correction of the rule is built from a' and a'', both zero here.
    QV_TRY(serial_diffusion_step(coeffs, hgrid, u, tau, SerialCorrection::Omit, next));
    std::swap(u.values, next);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const HyperDual& v = u.values[i];
    out.value[i] = v.value.value;
    out.delta[i] = v.derivative.value;
    out.gamma[i] = v.derivative.derivative;
  }
  // The checks run only after all three vectors are filled, value first, so the first non-finite
  // vector in that order names the failure.
  QV_TRY(check_all_finite(std::span<const double>(out.value)));
  QV_TRY(check_all_finite(std::span<const double>(out.delta)));
  QV_TRY(check_all_finite(std::span<const double>(out.gamma)));
  return out;
}

}  // namespace quorvane
