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

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

namespace quorvane {

// max_i |v_i| (0 for an empty vector), or a value at or above inf (inf or
// NaN) when v holds NaN or inf.  The magnitudes are compared as bit patterns:
// with the sign bit cleared, finite doubles (floats) order as their unsigned
// integers, and every NaN and inf lies at or above the pattern of inf.  Four
// running maxima keep the scan near memory speed.
template <class F>
F max_magnitude(std::span<const F> v) {
  static_assert(std::is_same_v<F, double> || std::is_same_v<F, float>);
  using Bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
  constexpr Bits kMagnitude = static_cast<Bits>(~Bits{0} >> 1);
  const auto bits = [](F x) { return static_cast<Bits>(std::bit_cast<Bits>(x) & kMagnitude); };
  Bits m0 = 0, m1 = 0, m2 = 0, m3 = 0;
  const std::size_t n = v.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Bits b0 = bits(v[i]), b1 = bits(v[i + 1]), b2 = bits(v[i + 2]), b3 = bits(v[i + 3]);
    m0 = b0 > m0 ? b0 : m0;
    m1 = b1 > m1 ? b1 : m1;
    m2 = b2 > m2 ? b2 : m2;
    m3 = b3 > m3 ? b3 : m3;
  }
  for (; i < n; ++i) {
    const Bits b = bits(v[i]);
    m0 = b > m0 ? b : m0;
  }
  m0 = m1 > m0 ? m1 : m0;
  m2 = m3 > m2 ? m3 : m2;
  m0 = m2 > m0 ? m2 : m0;
  return std::bit_cast<F>(m0);
}

// The exponent that brings a largest magnitude `big` (max_magnitude) into
// [0.5, 1); 0 for zero and for inf or NaN.
template <class F>
int exponent_of_magnitude(F big) {
  if (!std::isfinite(big) || !(big > F{0})) return 0;
  int e = 0;
  std::frexp(big, &e);
  return e;
}

namespace detail {

// The largest |k| for which 2^k is a normal F (1022 for double, 126 for float).
template <class F>
inline constexpr long long kPow2Part = std::numeric_limits<F>::max_exponent - 2;

template <class F>
void multiply_by_pow2(std::span<F> v, long long part) {
  const F f = std::ldexp(F{1}, static_cast<int>(part));
  for (F& x : v) x *= f;
}

template <class F>
void scale_by_pow2_of(std::span<F> v, long long e) {
  e = e < -2200 ? -2200 : (e > 2200 ? 2200 : e);
  while (e != 0) {
    const long long part = e < -kPow2Part<F> ? -kPow2Part<F> : (e > kPow2Part<F> ? kPow2Part<F> : e);
    multiply_by_pow2(v, part);
    e -= part;
  }
}

template <class F>
void scale_by_pow2_once_of(std::span<F> v, long long e) {
  e = e < -2200 ? -2200 : (e > 2200 ? 2200 : e);
  // The remainder first, then whole parts: every product but the last is
  // exact.  Upwards nothing rounds short of an overflow, which the last
  // product would meet anyway.  Downwards a product before the last can only
  // leave the normal range when the last brings the value below 2^-2044,
  // where the exact product rounds to 0 as well.
  const long long rest = e % kPow2Part<F>;
  if (rest != 0) multiply_by_pow2(v, rest);
  const long long part = e < 0 ? -kPow2Part<F> : kPow2Part<F>;
  for (long long whole = (e - rest) / part; whole > 0; --whole) multiply_by_pow2(v, part);
}

}  // namespace detail

// e with max_i |v_i| * 2^-e in [0.5, 1): the exponent that brings v to unit
// scale.  0 for an empty or all-zero vector and for one holding NaN or inf
// (such data are passed on unscaled, and refused by the engine's checks).
inline int unit_exponent(std::span<const double> v) { return exponent_of_magnitude(max_magnitude(v)); }
inline int unit_exponent(std::span<const float> v) { return exponent_of_magnitude(max_magnitude(v)); }

// v *= 2^e, exactly unless a value under- or overflows.  2^e is applied as
// one normal power of two when |e| <= 1022 (126 for float; scaling by
// -unit_exponent(v) for any v whose largest magnitude lies in [2^-1022,
// 2^1022)), else as a few, the largest first: 2^e is no normal number there,
// and a value that ends below 2^-1022 may then be rounded twice (the step
// loops multiply their results out this way).  Beyond |e| = 2200 every
// finite value ends as inf or 0 anyway, so e is clamped there (an engine's
// running exponent may be any 64-bit count).
inline void scale_by_pow2(std::span<double> v, long long e) { detail::scale_by_pow2_of<double>(v, e); }
inline void scale_by_pow2(std::span<float> v, long long e) { detail::scale_by_pow2_of<float>(v, e); }

// v *= 2^e rounded once, as std::ldexp(v_i, e) for every i: one product for
// |e| <= 1022 (the numbers of scale_by_pow2), and beyond the one rounding of
// the exact product.  The form in which a caller multiplies out a result it
// was given as v * 2^e (an engine's scaled entry), and in which the
// tensor-train operations put their scale back.
inline void scale_by_pow2_once(std::span<double> v, long long e) { detail::scale_by_pow2_once_of<double>(v, e); }

// x * 2^e rounded once, for any exponent e: those beyond +-2200 give inf or 0
// for every finite x anyway, so e is clamped there to fit ldexp's int.
inline double ldexp_clamped(double x, long long e) {
  return std::ldexp(x, static_cast<int>(std::clamp(e, -2200LL, 2200LL)));
}

// v brought to unit size: divided by 2^unit_exponent(v), which is added to
// `scale` (the running power of a state kept as v * 2^scale).  Returns
// whether v is finite (a v holding NaN or inf is left as it is).
inline bool bring_to_unit_size(std::span<double> v, long long& scale) {
  const double big = max_magnitude(std::span<const double>(v));
  const int exponent = exponent_of_magnitude(big);
  scale_by_pow2(v, -exponent);
  scale += exponent;
  return std::isfinite(big);
}

// dst = src * 2^e (src and dst of equal length; they may be the same span).
inline void scaled_copy(std::span<const double> src, std::span<double> dst, long long e) {
  for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i];
  scale_by_pow2(dst, e);
}

// ---- the end of a state that has left the doubles ----------------------------------
//
// A step loop that keeps its state as v * 2^scale never underflows: a state
// that decays for good goes on costing every step after its result has
// fallen below the smallest double.  When the steps still to come are known
// to multiply the state's norm by at most 2^growth_bits (a proven bound of the
// operator, such as ||exp(-t A)||_2 <= 1 for a positive semidefinite A, with
// an allowance for rounding), a state whose norm times that growth lies below
// half the smallest subnormal (2^-1075) ends as exact zeros whatever those
// steps do: the loop may stop there and return zeros.
//
// Every |x| < 2^-1075 rounds to 0; one bit less keeps the value away from the
// tie at 2^-1075 whatever parts scale_by_pow2 applies the power in.
inline constexpr double kZerosExponent = -1076.0;
// Bits kept below kZerosExponent before a loop ends early: a reserve against
// what the budgets below might miss (the rounding of the bounds themselves, a
// step that rounds worse than budgeted), so that a state ends early only 2^64
// below the point where its bound already rules out any double.  On an
// operator whose slowest mode decays at rate lambda it delays the end by
// 44 / lambda in time.
inline constexpr double kZerosMarginBits = 64.0;
// The relative growth one step may add by rounding beyond its exact-arithmetic
// bound, as budgeted per step (far above the rounding of a product, a sum or a
// small dense exponential on unit-size data).
inline constexpr double kStepRoundingGrowth = 0x1p-20;

// The power of two of a vector kept as values * 2^exponent, passed to and
// from an engine's scaled entry, which takes data in that form and returns
// its result in it (values at unit size), so that a caller that brought its
// data to unit size multiplies back exactly once, at the end:
//   exponent   on entry the data's power, on return the result's;
//   gain_bits  log2 of a bound on the factor by which the caller multiplies
//              the result afterwards (a division entry by entry, a product
//              with another vector), 0 for none, -inf for a result the
//              caller multiplies by zero.  Only the early end reads it: the
//              sub-steps end with zeros once the result times that gain can
//              only end below the doubles, never while it may be one.
struct Pow2Scale {
  long long exponent = 0;
  double gain_bits = 0.0;
};

// Whether a state v * 2^scale with ||v|| <= 2^norm_bits (in the norm the
// growth is bounded in) ends as exact zeros after steps that multiply that
// norm by at most 2^growth_bits.  False for a NaN or infinite growth.
inline bool ends_as_zeros(long long scale, double norm_bits, double growth_bits) {
  return static_cast<double>(scale) + norm_bits + growth_bits + kZerosMarginBits < kZerosExponent;
}

// log2 of the factor e^{rate * duration} * (1 + kStepRoundingGrowth + extra)
// by which one step may grow a norm: `rate` the operator's growth rate (0 for
// a dissipative one), `extra` the step's own relative error beyond its exact
// map (a tolerance), both >= 0.  +inf (no early end) for a NaN or infinite
// rate.
inline double step_growth_bits(double rate, double duration, double extra) {
  const double bits = rate * duration * 1.4426950408889634 + std::log2(1.0 + kStepRoundingGrowth + extra);
  return std::isnan(bits) ? std::numeric_limits<double>::infinity() : bits;
}

// The growth rate gamma (||exp(-t A)||_2 <= e^{gamma t}) of a symmetric
// operator whose spectrum lies above lower_bound, with spectral bound rho:
// max(0, -lower_bound) plus kGrowthAllowance * rho for the rounding of the
// bound and of the operator's entries.  The allowance gives a growth-free
// operator 2^-40 rho, which over the longest Chebyshev or Lanczos call
// (tau rho <= 1.8e12) adds at most e^1.7, and keeps the implicit path, whose
// sub-steps need u * gamma < 1, from ending early beyond u rho = 2^40.  A NaN
// bound gives NaN (no early end).
inline constexpr double kGrowthAllowance = 0x1p-40;
inline double growth_rate_above(double lower_bound, double rho) {
  const double deficit = lower_bound >= 0.0 ? 0.0 : -lower_bound;
  return deficit + kGrowthAllowance * rho;
}

// The decay rate delta >= 0 (||exp(-t A)||_2 <= e^{-delta t}) of a symmetric
// operator whose spectrum lies above lower_bound, with spectral bound rho:
// lower_bound less the allowance kGrowthAllowance * rho for the rounding of
// the bound and of the operator's entries, or 0 when that is not positive
// (also for a NaN bound).  The counterpart of growth_rate_above for an
// operator known to damp every mode.
inline double decay_rate_above(double lower_bound, double rho) {
  const double rate = lower_bound - kGrowthAllowance * rho;
  return rate > 0.0 ? rate : 0.0;
}

// The 2-norm bits of a unit-size vector of n values (max |v_i| < 1, so
// ||v||_2 < sqrt(n)).
inline double unit_size_norm_bits(std::size_t n) { return 0.5 * std::log2(static_cast<double>(n > 0 ? n : 1)); }

}  // namespace quorvane
