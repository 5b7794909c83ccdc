// The float abstraction of the generic grid code and forward-mode dual numbers.
//
// Generic routines are written once over a float type F and use only the
// operations below; they are instantiated for double, float, Dual<double> and
// Dual<Dual<double>>.  Comparisons, floor, the index conversion and finiteness
// look at the innermost value only, so derivatives never change control flow.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace quorvane {

// a + a'·ε with ε² = 0.  Dual<Dual<double>> holds (v.v, v.d, d.v, d.d), i.e.
// a + b·ε₁ + c·ε₂ + d·ε₁ε₂; seeding ε₁ and ε₂ alike makes d the second derivative.
template <class T>
struct Dual {
  T value{};
  T derivative{};

  constexpr Dual() = default;
  constexpr Dual(T v, T d) : value(v), derivative(d) {}

  friend Dual operator+(const Dual& x, const Dual& y) {
    return {x.value + y.value, x.derivative + y.derivative};
  }
  friend Dual operator-(const Dual& x, const Dual& y) {
    return {x.value - y.value, x.derivative - y.derivative};
  }
  friend Dual operator*(const Dual& x, const Dual& y) {
    return {x.value * y.value, x.derivative * y.value + x.value * y.derivative};
  }
  friend Dual operator/(const Dual& x, const Dual& y) {
    return {x.value / y.value, (x.derivative * y.value - x.value * y.derivative) / (y.value * y.value)};
  }
  Dual& operator+=(const Dual& y) { return *this = *this + y; }
  Dual& operator-=(const Dual& y) { return *this = *this - y; }
  Dual& operator*=(const Dual& y) { return *this = *this * y; }
  Dual& operator/=(const Dual& y) { return *this = *this / y; }
};

template <class T>
struct is_dual : std::false_type {};
template <class T>
struct is_dual<Dual<T>> : std::true_type {};

// ---- operations of the float abstraction -----------------------------------

// Innermost double value (for control flow and finiteness).
inline double primal(double x) { return x; }
inline double primal(float x) { return x; }
template <class T>
double primal(const Dual<T>& x) { return primal(x.value); }

// A constant from a double literal (rounded to single precision for float).
template <class F>
F lit(double c) {
  if constexpr (is_dual<F>::value) {
    using T = decltype(F{}.value);
    return F{lit<T>(c), lit<T>(0.0)};
  } else {
    return static_cast<F>(c);
  }
}

// A constant from an unsigned count (n - 1, a distance in nodes).
template <class F>
F from_count(std::uint64_t n) {
  if constexpr (is_dual<F>::value) {
    using T = decltype(F{}.value);
    return F{from_count<T>(n), lit<T>(0.0)};
  } else {
    return static_cast<F>(n);
  }
}

// Negation written as 0 − x (so a stored +0 negates to +0).
template <class F>
F neg(const F& x) { return lit<F>(0.0) - x; }

inline double qfloor(double x) { return std::floor(x); }
inline float qfloor(float x) { return std::floor(x); }
template <class T>
Dual<T> qfloor(const Dual<T>& x) { return {qfloor(x.value), lit<T>(0.0)}; }

inline double qexp(double x) { return std::exp(x); }
inline float qexp(float x) { return std::exp(x); }
template <class T>
Dual<T> qexp(const Dual<T>& x) {
  const T e = qexp(x.value);
  return {e, x.derivative * e};
}

inline double qsqrt(double x) { return std::sqrt(x); }
inline float qsqrt(float x) { return std::sqrt(x); }
template <class T>
Dual<T> qsqrt(const Dual<T>& x) {
  const T s = qsqrt(x.value);
  return {s, x.derivative / (lit<T>(2.0) * s)};
}

template <class F>
bool qisfinite(const F& x) { return std::isfinite(primal(x)); }

// Truncation of an (already floored) value to a signed 64-bit index; none when
// the value is NaN or outside [-2^63, 2^63).
template <class F>
std::optional<std::int64_t> to_index(const F& x) {
  const double v = primal(x);
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Saturating conversion used by the hand-specialised double kernels: NaN gives
// 0, values at or above 2^63 the largest index, below -2^63 the smallest.
inline std::int64_t to_index_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// Ordering on the innermost value.
template <class F>
bool qless(const F& x, const F& y) { return primal(x) < primal(y); }

}  // namespace quorvane
