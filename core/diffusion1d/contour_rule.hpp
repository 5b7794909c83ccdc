// Inverse Laplace transform along a parabolic contour: the Bromwich integral
//
//     e^{tA} g = (1/2πi) ∫ e^{zt} (zI − A)^{-1} g dz
//
// taken over z(θ) = (M/t)·(0.1309 − 0.1194·θ² + 0.25·iθ), θ ∈ (−π, π), by the
// midpoint rule with M nodes.  Every node costs one shifted solve
// (zI − A)x = g, supplied by the caller, so a jump costs M solves whatever t.
// Suited to self-adjoint or sectorial generators (spectrum on the negative
// real axis); rounding grows like e^{0.1309·M}, which is why callers cap M.
//
// For large t the contour points approach 0, where zI − A is nearly singular
// on the constants: rounding in a solve then costs about ε·t/h² of the data's
// mean.  The jumps therefore move the mean by the factor the rule gives a
// constant (contour_constant_factor) and solve only for the zero-mean rest,
// whose solutions stay bounded, so the accuracy does not decay with t.
//
// Complex values are plain pairs of doubles with the arithmetic spelled out,
// so that no library routine changes the operation order.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>

#include "foundation/complex_pair.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The solvers' vanishing-pivot test: a pivot is used only when its magnitude
// is at least 1e-300, so a NaN magnitude (an overflowed contour point) fails
// as well instead of spreading NaN through a result reported as success.
inline bool usable_pivot(double magnitude) { return magnitude >= 1e-300; }

// a/b as a·conj(b)/|b|².  Where |b|² over- or underflows although |b| is an
// ordinary number (|b| beyond about 1e154 or below 1e-154), b is first scaled
// by its larger part, so that huge contour points still give their tiny
// quotient instead of 0 or NaN; elsewhere the plain formula is used.
inline Cplx cdiv_scaled(Cplx a, Cplx b) {
  const double d = b.re * b.re + b.im * b.im;
  if (std::isnormal(d) || !std::isfinite(b.re) || !std::isfinite(b.im)) {
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
  }
  const double s = std::fmax(std::fabs(b.re), std::fabs(b.im));
  const Cplx u{b.re / s, b.im / s};
  const double du = u.re * u.re + u.im * u.im;
  return {((a.re * u.re + a.im * u.im) / du) / s, ((a.im * u.re - a.re * u.im) / du) / s};
}

// One node of the contour rule: the point z, the derivative z′ = dz/dθ and
// the weight w of (zI − A)^{-1}g in the sum.
struct ContourNode {
  Cplx z;
  Cplx w;
};

// Node k of M for the jump time t > 0.
inline ContourNode parabolic_contour_node(double t, std::size_t m, std::size_t k) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  constexpr double kTwoPiSquared = kTwoPi * kTwoPi;
  const double q_step = kTwoPi / static_cast<double>(m);
  const double s = static_cast<double>(m) / t;
  const double theta = (static_cast<double>(k) + 0.5) * q_step + (-std::numbers::pi);
  const double p = (theta * (-0.1194)) * theta + 0.1309;
  const Cplx z{p * s, (0.25 * s) * theta};
  const Cplx dz{(theta * (-0.2388)) * s, 0.25 * s};
  // e^{zt} with the C library's special values for infinite or NaN parts.
  const std::complex<double> e = std::exp(std::complex<double>(z.re * t, z.im * t));
  const Cplx q0 = cmul(dz, Cplx{e.real(), e.imag()});
  const Cplx q{q0.re * q_step, q0.im * q_step};
  // w = q/(2πi).
  const Cplx w{(q.im * kTwoPi + q.re * 0.0) / kTwoPiSquared, (q.im * 0.0 - q.re * kTwoPi) / kTwoPiSquared};
  return {z, w};
}

// acc = Σ_k w_k·x_k over the M nodes in increasing k, where solve(z, x) writes
// x = (zI − A)^{-1}g into the span x (acc's length) and returns a Status; its
// first error ends the rule.  acc and x are caller buffers of one length; acc
// is overwritten.  An interrupt is polled before every node.
template <class Solve>
Status parabolic_contour_sum(double t, std::size_t m, Solve&& solve, std::span<Cplx> x, std::span<Cplx> acc) {
  for (Cplx& a : acc) a = Cplx{};
  for (std::size_t k = 0; k < m; ++k) {
    QV_TRY(poll_interrupt());
    const ContourNode node = parabolic_contour_node(t, m, k);
    QV_TRY(solve(node.z, x));
    for (std::size_t j = 0; j < acc.size(); ++j) {
      const Cplx wx = cmul(node.w, x[j]);
      acc[j] = Cplx{acc[j].re + wx.re, acc[j].im + wx.im};
    }
  }
  return ok_status();
}

// What the rule makes of the constant 1 when A·1 = 0: Re Σ_k w_k/z_k, a factor
// of M alone up to rounding (0.99601145 for M = 6, 1 to rounding for M = 32).
inline double contour_constant_factor(double t, std::size_t m) {
  Cplx sum{};
  for (std::size_t k = 0; k < m; ++k) {
    const ContourNode node = parabolic_contour_node(t, m, k);
    const Cplx term = cdiv_scaled(node.w, node.z);
    sum = Cplx{sum.re + term.re, sum.im + term.im};
  }
  return sum.re;
}

// The mean of g (as Σ g_i/n, which cannot overflow for finite g), with
// rest = g − mean.  Zero-flux diffusion operators are symmetric with the
// constants as null space, so the mean is a separate invariant mode.
inline double split_off_mean(std::span<const double> g, std::span<double> rest) {
  const double n = static_cast<double>(g.size());
  double mean = 0.0;
  for (const double v : g) mean += v / n;
  for (std::size_t i = 0; i < g.size(); ++i) rest[i] = g[i] - mean;
  return mean;
}

}  // namespace quorvane
