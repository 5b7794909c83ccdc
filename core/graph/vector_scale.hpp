// Exact power-of-two scaling of vectors (double or float), for the linear
// engines that must give scaled results for scaled data at every magnitude.
//
// A linear map computed by products, sums and multiplications by constants
// commutes exactly with multiplication by a power of two as long as nothing
// under- or overflows: fl(2^e a * b) = 2^e fl(a * b), fl(2^e a + 2^e b) =
// 2^e fl(a + b).  So running an engine on v * 2^-e, with e the binary exponent
// of max |v_i|, and multiplying its result by 2^e gives the same bits as the
// unscaled run for data of ordinary size, and keeps data near 1e+-300 away
// from the range limits (an operator product A v of data 1e300 overflows, sums
// of squares of data beyond 1e154 or below 1e-154 leave the normal range,
// absolute thresholds such as 1e-300 mistake tiny data for zero).
//
// None of these functions fails or allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace quorvane {

namespace detail {

template <class F>
int unit_exponent_of(std::span<const F> v) {
  F big = F{0};
  bool finite = true;
  for (F x : v) {
    const F a = std::abs(x);
    big = a > big ? a : big;
    finite = finite && std::isfinite(x);
  }
  if (!finite || !(big > F{0})) return 0;
  int e = 0;
  std::frexp(big, &e);
  return e;
}

template <class F>
void scale_by_pow2_of(std::span<F> v, long long e) {
  // The largest |k| for which 2^k is a normal F (1022 for double, 126 for float).
  constexpr long long kPart = std::numeric_limits<F>::max_exponent - 2;
  e = e < -2200 ? -2200 : (e > 2200 ? 2200 : e);
  while (e != 0) {
    const long long part = e < -kPart ? -kPart : (e > kPart ? kPart : e);
    const F f = std::ldexp(F{1}, static_cast<int>(part));
    for (F& x : v) x *= f;
    e -= part;
  }
}

}  // namespace detail

// e with max_i |v_i| * 2^-e in [0.5, 1): the exponent that brings v to unit
// scale.  0 for an empty or all-zero vector and for one holding NaN or inf
// (such data are passed on unscaled, and refused by the engine's checks).
inline int unit_exponent(std::span<const double> v) { return detail::unit_exponent_of<double>(v); }
inline int unit_exponent(std::span<const float> v) { return detail::unit_exponent_of<float>(v); }

// v *= 2^e, exactly unless a value under- or overflows.  2^e is applied as
// one normal power of two when |e| <= 1022 (126 for float; scaling by
// -unit_exponent(v) for any v whose largest magnitude lies in [2^-1022,
// 2^1022)), else as a few: 2^e is no normal number there.  Beyond |e| = 2200
// every finite value ends as inf or 0 anyway, so e is clamped there (an
// engine's running exponent may be any 64-bit count).
inline void scale_by_pow2(std::span<double> v, long long e) { detail::scale_by_pow2_of<double>(v, e); }
inline void scale_by_pow2(std::span<float> v, long long e) { detail::scale_by_pow2_of<float>(v, e); }

// dst = src * 2^e (src and dst of equal length; they may be the same span).
inline void scaled_copy(std::span<const double> src, std::span<double> dst, long long e) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i];
  scale_by_pow2(dst, e);
}

}  // namespace quorvane
