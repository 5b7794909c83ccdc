// Power-of-two scaling of core data, so that the tensor-train operations give
// s times their result for s times their data at every magnitude.
//
// Every operation of this folder is linear in the data, or (the roundings)
// homogeneous: a truncated SVD of s*A is s times that of A.  Floating-point
// products and sums commute exactly with a power of two, fl(2^e a * b) =
// 2^e fl(a * b), as long as nothing leaves the normal range.  So an operation
// run on data brought to unit size (times 2^-e, e the binary exponent of the
// largest magnitude) and scaled back by 2^e afterwards gives the bits of the
// unscaled run for data of ordinary size, while data near 1e+-300 no longer
// overflow in sums of squares or products of cores, and thresholds stated for
// unit data are relative to the data's own size.
//
// Nothing here fails or allocates.
#pragma once

#include <cmath>
#include <span>

namespace quorvane {

// e with max_i |x_i| * 2^-e in [0.5, 1), NaN entries passed over; 0 for
// empty or all-zero data and for data holding inf (left unscaled: the
// evolvers' finiteness checks refuse what they produce).
inline int tt_unit_exponent(std::span<const double> x) {
  double big = 0.0;
  for (double v : x) big = std::fmax(big, std::fabs(v));
  if (!(big > 0.0) || !std::isfinite(big)) return 0;
  int e = 0;
  std::frexp(big, &e);
  return e;
}

// x *= 2^e, exactly unless a value leaves the normal range (one product by
// the normal number 2^e where there is one).
inline void tt_scale_pow2(std::span<double> x, int e) {
  if (e == 0) return;
  if (e >= -1022 && e <= 1023) {
    const double f = std::ldexp(1.0, e);
    for (double& v : x) v *= f;
    return;
  }
  for (double& v : x) v = std::ldexp(v, e);
}

}  // namespace quorvane
