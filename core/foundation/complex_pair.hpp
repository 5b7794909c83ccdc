// Complex values as pairs of doubles, real part first, with the arithmetic
// spelled out on the parts:
//   (a+ib)(c+id) = (ac - bd) + i(ad + bc),
//   p/q = p*conj(q)/|q|^2 with |q|^2 = re^2 + im^2, each part divided by |q|^2.
// std::complex is not used because its operators may scale, recover NaNs or
// reorder the operations, so the same formula would round differently from
// one library to the next.  Callers that need another quotient (one that
// survives an overflowing |q|^2, say) build it on these parts.
#pragma once

#include <cmath>

namespace quorvane {

struct Cplx {
  double re = 0.0;
  double im = 0.0;
  friend bool operator==(const Cplx&, const Cplx&) = default;
};

inline Cplx cadd(Cplx a, Cplx b) { return {a.re + b.re, a.im + b.im}; }
inline Cplx csub(Cplx a, Cplx b) { return {a.re - b.re, a.im - b.im}; }
inline Cplx cmul(Cplx a, Cplx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cplx cscale(Cplx a, double s) { return {a.re * s, a.im * s}; }

inline Cplx cdiv(Cplx p, Cplx q) {
  const double norm = q.re * q.re + q.im * q.im;
  return {(p.re * q.re + p.im * q.im) / norm, (p.im * q.re - p.re * q.im) / norm};
}

// |a|, without intermediate overflow.
inline double cabs(Cplx a) { return std::hypot(a.re, a.im); }

}  // namespace quorvane
