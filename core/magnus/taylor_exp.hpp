// Taylor polynomials of exp(Omega) applied to a vector, for any generator
// given as an action v -> Omega v:
//
//   dst = src + Omega src + c_2 Omega^2 src + ... + c_d Omega^d src,
//
// c_k = 1/k! (degree 4: src + Omega src + Omega^2 src/2 + Omega^3 src/6 +
// Omega^4 src/24), the powers by repeated application of Omega (no Horner
// scheme), added in rising order, so every Magnus step that uses it rounds
// the same way.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "foundation/panic.hpp"

namespace quorvane {

template <class F>
struct Taylor4Coefficients {
  // 1/2!, 1/3!, 1/4! (the float ones are the float roundings).
  static constexpr F values[3] = {static_cast<F>(0.5), static_cast<F>(0.16666666666666666),
                                  static_cast<F>(0.041666666666666664)};
};

// omega(v, out) writes Omega v into out (v and out do not overlap);
// coefficients are c_2 .. c_d.  term and previous are work vectors; src, dst,
// term and previous have one length and do not overlap (a length mismatch
// panics).
template <class F, class Omega>
void taylor_exp_apply(Omega&& omega, std::span<const F> coefficients, std::span<const F> src, std::span<F> dst,
                      std::span<F> term, std::span<F> previous) {
  const std::size_t n = src.size();
  if (dst.size() != n || term.size() != n || previous.size() != n)
    panic("taylor_exp_apply: dst has " + std::to_string(dst.size()) + " values, src " + std::to_string(n));
  omega(src, term);
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  for (std::size_t i = 0; i < n; ++i) dst[i] = term[i] + dst[i];
  for (const F coefficient : coefficients) {
    std::swap(term, previous);
    omega(std::span<const F>(previous), term);
    for (std::size_t i = 0; i < n; ++i) dst[i] = term[i] * coefficient + dst[i];
  }
}

// The degree-4 polynomial.
template <class F, class Omega>
void taylor4_exp_apply(Omega&& omega, std::span<const F> src, std::span<F> dst, std::span<F> term,
                       std::span<F> previous) {
  taylor_exp_apply<F>(omega, std::span<const F>(Taylor4Coefficients<F>::values), src, dst, term, previous);
}

}  // namespace quorvane
