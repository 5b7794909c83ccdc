// The second-order diffusion step on the calling thread, node by node, over
// any float type of the generic grid code (double, Dual<double>,
// Dual<Dual<double>>).
//
// One template runs the variable-coefficient point rule of DiffusionChernoff
// in the arithmetic of F, so that a dual coefficient (θ, 1) yields the exact
// derivative of the discrete step with respect to θ: the derivative enters
// through the node offsets 2·sqrt(a·τ), 2·sqrt(3·a·τ) and through the sample
// positions into the interpolant (whose slope the dual sampler supplies).
//
// Per node i, x = xmin + i·dx on the configuration's grid:
//   x* = x + (τ/2)·a'(x);  A = a(x*) (finite and >= 0, else the ellipticity
//   error with value x*);  h1 = s1 + s1, s1 = sqrt(A·τ);  h3 = s3 + s3,
//   s3 = sqrt(3A·τ);  p = y + (τ/2)·a'(y) for y = x*, x* ± h1, x* ± h3 (all
//   five a' values before any sample);  main = (7/12·u(p0) + 3/16·(u(p1) +
//   u(p2))) + 1/48·(u(p3) + u(p4));
//   with the correction: u at x, x ± w, x ± 2w (w = sqrt(τ) when 2·dx <=
//   sqrt(τ), else 2·dx) give d1, d2, d3; α = a(x), β = a'(x), γ = a''(x);
//   value = ((β·α·d3 + α·γ·½·d2) + γ·β·¼·d1)·τ² + main.
// The coefficients are evaluated at these positions; the samples are taken at
// the same sums formed from the node's local coordinate r = i·dx
// (step_sample_local, sample.hpp).
// The correction vanishes for a' = a'' = 0 and finite samples; the sweeps
// with a constant coefficient may leave it out.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "diffusion1d/diffusion.hpp"
#include "foundation/dual.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/sample.hpp"

namespace quorvane {

// A coefficient set (a, a', a'') of plain functions x ↦ F.  Coefficients of
// the generic sweeps cannot fail; a Python-backed one reports NaN.
template <class F>
class GenericCoeffs {
 public:
  using Fn = std::function<F(const F&)>;
  GenericCoeffs() = default;
  GenericCoeffs(Fn a, Fn a_prime, Fn a_double_prime)
      : fns_{std::move(a), std::move(a_prime), std::move(a_double_prime)} {}

  // a ≡ c, a' ≡ a'' ≡ 0.
  static GenericCoeffs constant(const F& c) {
    return GenericCoeffs([c](const F&) { return c; }, [](const F&) { return lit<F>(0.0); },
                         [](const F&) { return lit<F>(0.0); });
  }

  Result<F> a(const F& x) const { return fns_[0](x); }
  Result<F> a_prime(const F& x) const { return fns_[1](x); }
  Result<F> a_double_prime(const F& x) const { return fns_[2](x); }

 private:
  Fn fns_[3];
};

// Whether a serial step adds the τ² correction of the variable-coefficient
// rule (ten samples per node) or only its five-node main part.
enum class SerialCorrection : bool { Omit = false, Include = true };

namespace serial_detail {

// The values of a step that every node shares.
template <class F>
struct StepConstants {
  F t, half, two, w, two_w, tau_sq;
};

// The rule at the node of position x and local coordinate r.
template <class F, class C>
Result<F> node_value(const C& coeffs, const GridFn1D<F>& src, const F& x, const F& r, const StepConstants<F>& k,
                     SerialCorrection correction) {
  QV_ASSIGN_OR_RETURN(const F ap_x, coeffs.a_prime(x));
  const F move = k.half * ap_x;
  const F xs = x + move;
  const F rs = r + move;
  QV_ASSIGN_OR_RETURN(const F am, coeffs.a(xs));
  if (!qisfinite(am) || primal(am) < 0.0) return Err(CoreError::domain_violation(kEllipticityMessage, primal(xs)));
  const F s1 = qsqrt(am * k.t);
  const F s3 = qsqrt(lit<F>(3.0) * am * k.t);
  const F h1 = s1 + s1;
  const F h3 = s3 + s3;
  const F y[5] = {xs, xs + h1, xs - h1, xs + h3, xs - h3};
  const F ry[5] = {rs, rs + h1, rs - h1, rs + h3, rs - h3};
  F p[5];
  for (int j = 0; j < 5; ++j) {
    QV_ASSIGN_OR_RETURN(const F ap_y, coeffs.a_prime(y[j]));
    p[j] = ry[j] + k.half * ap_y;
  }
  F s[5];
  for (int j = 0; j < 5; ++j) {
    QV_ASSIGN_OR_RETURN(s[j], step_sample_local(src, p[j]));
  }
  const F main =
      (lit<F>(kFiveNodeW0) * s[0] + lit<F>(kFiveNodeW1) * (s[1] + s[2])) + lit<F>(kFiveNodeW3) * (s[3] + s[4]);
  if (correction == SerialCorrection::Omit) return main;

  QV_ASSIGN_OR_RETURN(const F f0, step_sample_local(src, r));
  QV_ASSIGN_OR_RETURN(const F fp, step_sample_local(src, r + k.w));
  QV_ASSIGN_OR_RETURN(const F fm, step_sample_local(src, r - k.w));
  QV_ASSIGN_OR_RETURN(const F fpp, step_sample_local(src, r + k.two_w));
  QV_ASSIGN_OR_RETURN(const F fmm, step_sample_local(src, r - k.two_w));
  const F d1 = (fp - fm) / k.two_w;
  const F d2 = ((fp - k.two * f0) + fm) / (k.w * k.w);
  const F d3 = (((k.two * fm) + (fpp - k.two * fp)) - fmm) / ((k.w * k.two_w) * k.w);
  QV_ASSIGN_OR_RETURN(const F alpha, coeffs.a(x));
  QV_ASSIGN_OR_RETURN(const F beta, coeffs.a_prime(x));
  QV_ASSIGN_OR_RETURN(const F gamma, coeffs.a_double_prime(x));
  const F corr = (beta * alpha * d3 + alpha * gamma * lit<F>(0.5) * d2) + gamma * beta * lit<F>(0.25) * d1;
  return corr * k.tau_sq + main;
}

}  // namespace serial_detail

// out = F(τ)src at the n = len(src.values) nodes of `grid` (node positions
// and dx from `grid`, samples from src through its own grid), in increasing
// node order.  τ is checked first ("tau must be finite and >= 0", −0.0
// passes).  The first failing coefficient check or sample ends the step; out
// is then empty.  out keeps its capacity between calls (no allocation once it
// has held n values).
template <class F, class C>
Status serial_diffusion_step(const C& coeffs, const Grid1D<F>& grid, const GridFn1D<F>& src, double tau,
                             SerialCorrection correction, std::vector<F>& out) {
  QV_TRY(check_step_tau(tau));
  const std::size_t n = src.values.size();
  out.resize(n);
  if (n == 0) return ok_status();
  const F two = lit<F>(2.0);
  const F dx = grid.spacing();
  const double root_tau = std::sqrt(tau);
  const F w = 2.0 * primal(dx) <= root_tau ? lit<F>(root_tau) : two * dx;
  const serial_detail::StepConstants<F> k{lit<F>(tau), lit<F>(tau / 2.0), two, w, two * w, lit<F>(tau * tau)};
  for (std::size_t i = 0; i < n; ++i) {
    const F r = from_count<F>(i) * dx;
    Result<F> v = serial_detail::node_value(coeffs, src, grid.xmin + r, r, k, correction);
    if (!v.ok()) {
      out.clear();
      return Err(v.error());
    }
    out[i] = std::move(v).value();
  }
  return ok_status();
}

// Work buffers of the dual step, reused from step to step.
struct DualStepWork {
  GridFn1D<Dual<double>> source{};
  std::vector<Dual<double>> result{};
};

// The dual configuration of a diffusion step: coefficients over dual numbers
// (the derivative part of a seeds d/dθ), a grid over dual numbers (its bounds
// with zero derivative parts), and the recorded bound (not read by the step).
struct DiffusionChernoffDual {
  GenericCoeffs<Dual<double>> coeffs{};
  Grid1D<Dual<double>> grid{};
  double a_norm_bound = 1.0;

  // The derivative parts of F(τ)src, src lifted to (v_i, 0) on this grid:
  // d(F u)/dθ with the source values held fixed.  Same checks and order as
  // the double step (correction included); derivs keeps its capacity.
  Status apply_into_serial(std::span<const double> src, double tau, std::vector<double>& derivs,
                           DualStepWork& work) const;
};

// The double grid over the dual type D (every derivative part zero).
template <class D>
Grid1D<D> lift_grid(const Grid1D<double>& grid) {
  Grid1D<D> g;
  g.xmin = lit<D>(grid.xmin);
  g.xmax = lit<D>(grid.xmax);
  g.n = grid.n;
  g.boundary = BoundaryPolicy<D>{grid.boundary.tag, lit<D>(grid.boundary.p0), lit<D>(grid.boundary.p1)};
  g.interp = grid.interp;
  return g;
}

}  // namespace quorvane
