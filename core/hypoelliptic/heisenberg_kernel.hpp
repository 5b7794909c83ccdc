// Heat kernel of the Heisenberg group H1, the Fourier integral
//   p_h(x, y, tc) = 1/(4 pi^2) ∫ λ/sinh(λh/2) · exp(-(λ/4) coth(λh/2) (x²+y²)) · cos(λ tc) dλ,
// in two regimes:
//  - |tc| <= h: truncated to |λ| <= 16/h and integrated by the 32-point
//    Gauss-Legendre rule.  The truncation costs about 0.24 % at the origin; on
//    the vertical axis the error is at most 2.5e-3 of the peak 1/(2h²) and
//    8.8e-2 relative.
//  - |tc| > h: the exact kernel, the integration moved into the complex plane
//    through the saddle point on the imaginary axis (trapezoid sums on a
//    horizontal line, or on a circle around λ = 2πi/h plus the line
//    Im λ = 3π/h).  Measured within 3e-13 relative of sech(π tc/h)²/(2h²) on
//    the vertical axis down to underflow, for h = 1e-300 … 1e150; positive; at
//    most about 0.15 ms.  Sums that do not settle (not observed) are refused as
//    ConvergenceFailed rather than returned.
// At |tc| = h the value steps by the rule's error there: 1.6e-2 relative on
// the vertical axis, at most 1.2e-4 of the peak for x²+y² <= 40h (measured),
// relatively larger where the kernel is small (0.31 at x²+y² = 40h).
//
// Parabolic scaling: p_h(x, y, tc) = p_1(x/√h, y/√h, tc/h)/h².  The computed
// values keep it to rounding for every h: measured over h = 1e-150 … 1e150,
// within 4e-15 relative at tc = 0 (all terms of the sum positive), below
// 1e-13 for |tc| <= h, and to the accuracy above beyond.  From
// h ≈ 1e154 on p_h is subnormal near the origin (equal to p_1/h/h there) and
// from h ≈ 1e162 it underflows to 0.
//
// Values at the ends of the double range: both regimes are p_h = S(R, T)/h²
// with R = (x²+y²)/h and T = tc/h, finite for every finite argument in exact
// arithmetic.  Where the direct evaluation
// overflows or loses itself in inf - inf (h tiny or subnormal, x, y or tc
// huge), the value is taken from that scaled form: 0.0 when it underflows
// (e^{-R/2} or smaller below the smallest double), and 0.0 when the phase
// T (for the rule, 16 T) exceeds the double range.  A value beyond the largest double is refused:
// DomainViolation "the kernel at h = {a} is beyond the largest double (it
// grows like 1/h^2; a larger h passes)" (the pattern form, a = h; NanInf).
#pragma once

#include "foundation/result.hpp"

namespace quorvane {

// 0.0 for h <= 0 and for h = +inf; NaN for a NaN argument.
Result<double> heisenberg_heat_kernel(double h, double x, double y, double tc);

}  // namespace quorvane
