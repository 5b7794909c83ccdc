// Second-order Chernoff function for 1-D diffusion u_t = (a u_x)_x-type
// problems with a coefficient a(x) >= 0 on a uniform grid.
//
// The point rule samples the state at five drifted positions (weights 7/12,
// 3/16, 1/48 at offsets 0, ±2·sqrt(a τ), ±2·sqrt(3 a τ)) and, for variable
// coefficients, adds a τ² correction built from central differences at the
// undrifted node.
//
// Error contract: a coefficient that is NaN, infinite or negative (−0.0 is
// accepted) fails with DomainViolation
// "a(x) must be finite and >= 0 (strict ellipticity required for sqrt)";
// sampling and coefficient-evaluation errors pass through unchanged.  The rule
// never checks τ; `apply_into` (through the parallel driver) does.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "coeff.hpp"
#include "grid_fn.hpp"
#include "result.hpp"
#include "scratch_pool.hpp"

namespace quorvane {

inline constexpr const char* kEllipticityMessage =
    "a(x) must be finite and >= 0 (strict ellipticity required for sqrt)";

// Fails unless a is finite and not below zero; `at` is the reported position.
inline Status check_ellipticity(double a, double at) {
  if (!std::isfinite(a) || a < 0.0) return Err(CoreError::domain_violation(kEllipticityMessage, at));
  return ok_status();
}

// Weights of the five-node rule (sum 1).
inline constexpr double kFiveNodeW0 = 7.0 / 12.0;
inline constexpr double kFiveNodeW1 = 3.0 / 16.0;
inline constexpr double kFiveNodeW3 = 1.0 / 48.0;

struct DiffusionChernoff {
  CoeffSource coeffs = CoeffSource::functions(&coef_one, &coef_zero, &coef_zero);
  Grid1D<double> grid{};   // only xmin, xmax, n are read (node positions)
  double a_norm_bound = 1.0;  // carried for callers; not read by the rule

  // a ≡ 1 given as Functions (coef_one, coef_zero, coef_zero), bound 1.
  static DiffusionChernoff unit(const Grid1D<double>& grid);

  // F(τ)u at node i (0 <= i < grid.n) from samples of f (through f's own
  // interpolation kind and boundary policy).  Constant path: 5 samples;
  // variable path: 10 samples and 10 coefficient evaluations.  Pure; safe to
  // run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // dst = F(τ) src over all nodes, in parallel; the pool is not used.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  std::size_t order() const { return 2; }
};

// Coefficient in force for kernels that carry an optional CoeffSource
// override and plain function fields a, a_prime, a_double_prime of their own.
template <class K>
Result<double> effective_a(const K& k, double x) {
  return k.coeffs ? k.coeffs->a(x) : Result<double>(k.a(x));
}
template <class K>
Result<double> effective_a_prime(const K& k, double x) {
  return k.coeffs ? k.coeffs->a_prime(x) : Result<double>(k.a_prime(x));
}
template <class K>
Result<double> effective_a_double_prime(const K& k, double x) {
  return k.coeffs ? k.coeffs->a_double_prime(x) : Result<double>(k.a_double_prime(x));
}
template <class K>
bool effective_is_constant(const K& k) {
  return k.coeffs && k.coeffs->is_constant();
}

// A kernel of that kind with the Closures override (a, a', a''), its own
// functions set to coef_zero and the given bound.
template <class K>
K with_closure_override(const Grid1D<double>& grid, SharedCoeff a, SharedCoeff a_prime, SharedCoeff a_double_prime,
                        double a_norm_bound) {
  K k;
  k.coeffs = CoeffSource::closures(std::move(a), std::move(a_prime), std::move(a_double_prime));
  k.grid = grid;
  k.a = &coef_zero;
  k.a_prime = &coef_zero;
  k.a_double_prime = &coef_zero;
  k.a_norm_bound = a_norm_bound;
  return k;
}

}  // namespace quorvane
