// Heat kernel of the Heisenberg group H1 by quadrature of its Fourier integral
//   p_h(x, y, tc) = 1/(4 pi^2) ∫ λ/sinh(λh/2) · exp(-(λ/4) coth(λh/2) (x²+y²)) · cos(λ tc) dλ
// truncated to |λ| <= 16/h and integrated by the 32-point Gauss-Legendre rule.
// The truncation costs about 0.24 % at the origin (more for |tc| ≳ h).
#pragma once

namespace quorvane {

// 0.0 for h <= 0; a NaN h runs through the formula and gives NaN.
double heisenberg_heat_kernel(double h, double x, double y, double tc);

}  // namespace quorvane
