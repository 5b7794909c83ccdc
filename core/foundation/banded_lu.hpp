// Solving a band matrix by Gaussian elimination without pivoting, for real
// and complex entries.
//
// Band storage: n rows of 2·bw + 1 entries; entry (p, q) with |q − p| <= bw
// sits at p·(2·bw + 1) + (q − p + bw), so the diagonal is at offset bw.
// Without pivoting the elimination is meant for matrices whose leading
// minors stay away from zero: shifted diffusion operators, symmetric
// positive definite ones (possibly after a diagonal scaling) and the like.
//
// Error contract: a pivot whose magnitude is not >= 1e-300 (NaN included) →
// DomainViolation kBandPivotMessage; a back-substitution diagonal likewise →
// kBandBackSubMessage; both carry the magnitude.  An interrupt is polled between
// pivot rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "foundation/core_error.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"

namespace quorvane {

inline constexpr const char* kBandPivotMessage =
    "a shifted system is singular (a pivot is near zero: the shift lies on the spectrum)";
inline constexpr const char* kBandBackSubMessage =
    "a shifted system is singular (a diagonal of the back substitution is near zero)";

// The scalar operations of the elimination for double entries.  Another
// scalar supplies the same members: magnitude, usable (the pivot test on a
// magnitude), mul, sub, div and one.
struct RealBandOps {
  static double magnitude(double a) { return std::fabs(a); }
  static bool usable(double magnitude) { return magnitude >= 1e-300; }
  static double mul(double a, double b) { return a * b; }
  static double sub(double a, double b) { return a - b; }
  static double div(double a, double b) { return a / b; }
  static double one() { return 1.0; }
};

// Solves band·x = rhs (n rows, bandwidth bw) in place: the band is
// overwritten by its elimination and rhs by the eliminated right-hand side;
// x (n entries, not aliasing either) receives the solution.  Multipliers of
// magnitude below 1e-300 are skipped.  O(n·bw²), allocates nothing.
template <class T, class Ops>
Status band_eliminate_and_solve(std::span<T> band, std::size_t bw, std::size_t n, std::span<T> rhs,
                                std::span<T> x) {
  const std::size_t width = 2 * bw + 1;
  // A(j, c) for |c − j| <= bw.
  const auto at = [&](std::size_t j, std::size_t c) -> T& { return band[j * width + (c + bw - j)]; };
  for (std::size_t i = 0; i < n; ++i) {
    QV_TRY(poll_interrupt());
    const T pivot = at(i, i);
    const double magnitude = Ops::magnitude(pivot);
    if (!Ops::usable(magnitude)) return Err(CoreError::domain_violation(kBandPivotMessage, magnitude));
    const T inv = Ops::div(Ops::one(), pivot);
    const std::size_t end = std::min(n, i + bw + 1);
    for (std::size_t j = i + 1; j < end; ++j) {
      const T l = Ops::mul(at(j, i), inv);
      if (Ops::magnitude(l) < 1e-300) continue;
      at(j, i) = T{};
      // Row j −= l·row i over the columns i + 1 … end − 1, contiguous in both rows.
      const T* src = &at(i, i) + 1;
      T* dst = &at(j, i) + 1;
      const std::size_t count = end - i - 1;
      for (std::size_t c = 0; c < count; ++c) dst[c] = Ops::sub(dst[c], Ops::mul(l, src[c]));
      rhs[j] = Ops::sub(rhs[j], Ops::mul(l, rhs[i]));
    }
  }
  for (std::size_t h = n; h-- > 0;) {
    T s = rhs[h];
    const std::size_t end = std::min(n, h + bw + 1);
    for (std::size_t c = h + 1; c < end; ++c) s = Ops::sub(s, Ops::mul(at(h, c), x[c]));
    const T d = at(h, h);
    const double magnitude = Ops::magnitude(d);
    if (!Ops::usable(magnitude)) return Err(CoreError::domain_violation(kBandBackSubMessage, magnitude));
    x[h] = Ops::div(s, d);
  }
  return ok_status();
}

// The real elimination (RealBandOps).
Status banded_lu_solve(std::span<double> band, std::size_t bw, std::size_t n, std::span<double> rhs,
                       std::span<double> x);

}  // namespace quorvane
