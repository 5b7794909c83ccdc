// Heat kernel of the Heisenberg group H1 by quadrature of its Fourier integral
//   p_h(x, y, tc) = 1/(4 pi^2) ∫ λ/sinh(λh/2) · exp(-(λ/4) coth(λh/2) (x²+y²)) · cos(λ tc) dλ
// truncated to |λ| <= 16/h and integrated by the 32-point Gauss-Legendre rule.
// The truncation costs about 0.24 % at the origin (more for |tc| ≳ h).
//
// Parabolic scaling: p_h(x, y, tc) = p_1(x/√h, y/√h, tc/h)/h².  The computed
// values keep it to rounding for every h: measured over h = 1e-150 … 1e150,
// within 4e-15 relative at tc = 0 (all terms of the sum positive), below
// 1e-13 for |tc| <= h, and within about 1e-14 times the sum's cancellation
// ratio Σ|terms|/|Σ terms| beyond (2e-12 at tc = 2h on the vertical axis,
// where the ratio is 1.2e3; the value at h = 1 carries the same rounding).  From
// h ≈ 1e154 on p_h is subnormal near the origin (equal to p_1/h/h there) and
// from h ≈ 1e162 it underflows to 0.
//
// Values at the ends of the double range: the rule is p_h = S(R, T)/h² with
// R = (x²+y²)/h and T = tc/h (S a fixed sum of bounded terms), so it is finite
// for every finite argument in exact arithmetic.  Where the direct evaluation
// overflows or loses itself in inf - inf (h tiny or subnormal, x, y or tc
// huge), the value is taken from that scaled form: 0.0 when it underflows
// (e^{-R/2} or smaller below the smallest double), and 0.0 when the phase
// 16 T itself exceeds the double range, where the kernel lies below
// e^{-π·10^307}/h².  A value beyond the largest double is refused:
// DomainViolation "heisenberg_heat_kernel: kernel value beyond the double
// range" with +inf or -inf (reported as NanInf).
#pragma once

#include "foundation/result.hpp"

namespace quorvane {

// 0.0 for h <= 0 and for h = +inf; NaN for a NaN argument.
Result<double> heisenberg_heat_kernel(double h, double x, double y, double tc);

}  // namespace quorvane
