// Boundary policies: the value of a grid function at node indices outside [0, n).
//
// Every stencil of the library (samplers, derivative rows, N-D stencils,
// neighbour reads) asks for node values at arbitrary signed indices; the grid's
// policy answers those requests.  A kernel that needs another condition steps a
// copy of its grid function with the policy replaced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/dual.hpp"

namespace quorvane {

enum class BoundaryTag : std::uint8_t {
  Reflect = 0,
  Zero = 1,
  Periodic = 2,
  Linear = 3,
  Constant = 4,
  Clamp = 5,
  Robin = 6,
  OddReflect = 7,
};

template <class F>
struct BoundaryPolicy {
  BoundaryTag tag = BoundaryTag::Reflect;
  F p0{};  // Constant: value; Robin: alpha
  F p1{};  // Robin: beta

  static BoundaryPolicy reflect() { return {BoundaryTag::Reflect, F{}, F{}}; }
  static BoundaryPolicy zero() { return {BoundaryTag::Zero, F{}, F{}}; }
  static BoundaryPolicy periodic() { return {BoundaryTag::Periodic, F{}, F{}}; }
  static BoundaryPolicy linear() { return {BoundaryTag::Linear, F{}, F{}}; }
  static BoundaryPolicy constant(F v) { return {BoundaryTag::Constant, v, F{}}; }
  static BoundaryPolicy clamp() { return {BoundaryTag::Clamp, F{}, F{}}; }
  static BoundaryPolicy robin(F alpha, F beta) { return {BoundaryTag::Robin, alpha, beta}; }
  static BoundaryPolicy odd_reflect() { return {BoundaryTag::OddReflect, F{}, F{}}; }

  const F& value() const { return p0; }
  const F& alpha() const { return p0; }
  const F& beta() const { return p1; }
};

// Even reflection about the end nodes without repeating them (period 2n - 2).
inline std::size_t mirror_index(std::int64_t i, std::size_t n) {
  const std::int64_t g = 2 * static_cast<std::int64_t>(n) - 2;
  std::int64_t r = i % g;
  if (r < 0) r += g;
  return r < static_cast<std::int64_t>(n) ? static_cast<std::size_t>(r)
                                           : static_cast<std::size_t>(g - r);
}

// Non-negative remainder i mod n.
inline std::size_t periodic_index(std::int64_t i, std::size_t n) {
  const std::int64_t nn = static_cast<std::int64_t>(n);
  std::int64_t r = i % nn;
  if (r < 0) r += nn;
  return static_cast<std::size_t>(r);
}

// Distance beyond the end in nodes, as an unsigned 32-bit count (the width of
// the distance field of the N-D stencil terms).  Only called for i outside [0, n).
inline std::uint32_t beyond_distance(std::int64_t i, std::size_t n) {
  const std::uint64_t ui = static_cast<std::uint64_t>(i);
  const std::uint64_t d = i >= 0 ? ui - (static_cast<std::uint64_t>(n) - 1) : std::uint64_t{0} - ui;
  return static_cast<std::uint32_t>(d);
}

// The linear policy's line d cells beyond an end (d >= 0, any real): the end
// value e0 plus d times the one-sided second-order slope per cell of the end
// nodes e0, e1, e2 (e1 the end's neighbour).  Above the grid the slope is
// (3 e0 − 4 e1 + e2)/2, below it (−3 e0 + 4 e1 − e2)/2 per cell away from
// the end.  The groupings are the order of evaluation, which every reader of
// the line (node values, and the coefficients a step reads beyond an end)
// shares, so that the same data give the same bits.
template <class F>
F line_beyond_high(const F& d, const F& e0, const F& e1, const F& e2) {
  return (d * lit<F>(0.5)) * ((lit<F>(-4.0) * e1 + lit<F>(3.0) * e0) + e2) + e0;
}
template <class F>
F line_beyond_low(const F& d, const F& e0, const F& e1, const F& e2) {
  return (d * lit<F>(-0.5)) * ((lit<F>(4.0) * e1 - lit<F>(3.0) * e0) - e2) + e0;
}

// Value at signed node index i of n values (n >= 4) read as at(k) for
// 0 <= k < n.  h is the grid spacing, used only by Robin.  The groupings
// follow a fixed evaluation order so that the specialised double samplers
// reproduce it bit for bit.
template <class F, class At>
F node_value_at(const BoundaryPolicy<F>& policy, const At& values, std::size_t n, std::int64_t i, const F& h) {
  if (i >= 0 && static_cast<std::uint64_t>(i) < n) return values(static_cast<std::size_t>(i));
  switch (policy.tag) {
    case BoundaryTag::Reflect:
      return values(mirror_index(i, n));
    case BoundaryTag::Zero:
      return lit<F>(0.0);
    case BoundaryTag::Periodic:
      return values(periodic_index(i, n));
    case BoundaryTag::Linear: {
      const F d = from_count<F>(beyond_distance(i, n));
      if (i >= 0) return line_beyond_high(d, values(n - 1), values(n - 2), values(n - 3));
      return line_beyond_low(d, values(0), values(1), values(2));
    }
    case BoundaryTag::Constant:
      return policy.p0;
    case BoundaryTag::Clamp:
      return i < 0 ? values(0) : values(n - 1);
    case BoundaryTag::Robin: {
      const F d = from_count<F>(beyond_distance(i, n));
      return qexp(lit<F>(-2.0) * (policy.p0 / policy.p1) * d * h) * values(mirror_index(i, n));
    }
    case BoundaryTag::OddReflect:
      return lit<F>(0.0) - values(mirror_index(i, n));
  }
  return lit<F>(0.0);
}

// The same for n contiguous values.
template <class F>
F node_value(const BoundaryPolicy<F>& policy, const F* values, std::size_t n, std::int64_t i, const F& h) {
  return node_value_at(policy, [values](std::size_t k) -> F { return values[k]; }, n, i, h);
}

}  // namespace quorvane
