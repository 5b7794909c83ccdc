// Power-of-two scaling of core data, so that the tensor-train operations give
// s times their result for s times their data at every magnitude, and a
// train whose norm or intermediate values leave the doubles is still carried
// exactly as long as the array it represents fits them.
//
// Every operation of this folder is linear in the data, or (the roundings)
// homogeneous: a truncated SVD of s*A is s times that of A.  Floating-point
// products and sums commute exactly with a power of two, fl(2^e a * b) =
// 2^e fl(a * b), as long as nothing leaves the normal range.  So an operation
// run on data brought to unit size (times 2^-e, e = unit_exponent of the
// data, foundation/pow2_scale.hpp) gives the bits of the unscaled run for data
// of ordinary size, while data near 1e+-300 do not overflow in sums of
// squares or products of cores, and thresholds stated for unit data are
// relative to the data's own size.
//
// The evolvers keep their working train as cores * 2^exponent: an operation
// brings the cores it reads near unit size and adds the powers it took out to
// the train's exponent instead of putting them back, so no core overflows
// however large the train's norm grows during the steps (a train's norm may
// exceed the largest double by the square root of its number of entries while
// every entry is a double).  The exponent is written into the cores once, at
// the end (tt_range.hpp), where the overflow of the array is decided on the
// true scale.  Data holding NaN or inf get the exponent 0 and run unscaled:
// the evolvers' finiteness checks refuse what they produce.
//
// Nothing here fails or allocates.
#pragma once

#include <cmath>
#include <span>

#include "foundation/pow2_scale.hpp"

namespace quorvane {

// The exponent by which the costly operations (roundings, pair and
// variable-coefficient factors) scale their data: unit_exponent(x) when the
// largest magnitude lies outside [2^-64, 2^64), else 0.  Data of moderate
// size run unscaled, which saves the passes over them and changes nothing
// that matters: within that range no sum of squares or product of two cores
// leaves the normal range except terms below 2^-900 of the largest, far
// under the rounding of every sum they enter.
inline int tt_scale_exponent(std::span<const double> x) {
  const int e = unit_exponent(x);
  return e < -63 || e > 64 ? e : 0;
}

// data *= 2^-e with e = tt_scale_exponent(data), added to `exponent` (the
// power of two of the train the data belong to): the data's share of the
// train's scale moves into its exponent.
inline void bring_near_unit(std::span<double> data, long long& exponent) {
  const int e = tt_scale_exponent(data);
  if (e == 0) return;
  scale_by_pow2_once(data, -e);
  exponent += e;
}

// A factor kept as mantissa * 2^exponent, mantissa in [0.5, 1) (0 for zero).
struct Pow2Factor {
  double mantissa = 0.0;
  long long exponent = 0;
};

// c * tau + 1 as a Pow2Factor, for finite c and tau: the mantissa of the
// double c * tau + 1 where that is finite, and where c * tau overflows the
// product of the two mantissas with the sum of their exponents (the 1 is then
// far below its last bit).  So a reaction factor beyond the largest double
// still scales a train exactly by its power of two.
inline Pow2Factor pow2_reaction_factor(double c, double tau) {
  Pow2Factor f;
  int e = 0;
  const double direct = c * tau + 1.0;
  if (std::isfinite(direct)) {
    f.mantissa = std::frexp(direct, &e);
    f.exponent = e;
    return f;
  }
  int ec = 0, et = 0;
  const double mc = std::frexp(c, &ec), mt = std::frexp(tau, &et);
  f.mantissa = std::frexp(mc * mt, &e);
  f.exponent = static_cast<long long>(ec) + et + e;
  return f;
}

}  // namespace quorvane
