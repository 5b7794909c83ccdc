// Palindromic Strang composition of two 1-D Chernoff functions:
//
//   S(τ) = D(τ/2) ∘ R(τ) ∘ D(τ/2),
//
// a half step of the outer function D, a full step of the inner function R and
// another half step of D; of global order 2 when D and R are each of order at
// least 1 and commute to leading order as splitting requires.
//
// The split holds no grid and no buffers: its two intermediate states are
// taken from the step's ScratchPool and given back on every path, so an
// evolution with one pool allocates them once.  It performs no check of its
// own on τ: the first D sub-step rejects a bad τ/2 (DomainViolation
// "tau must be finite and >= 0" with value τ/2), before dst is touched; dst is
// written only by the last sub-step, so a failing step leaves it untouched.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

template <class Outer, class Inner>
struct StrangSplit {
  Outer outer;  // D, over τ/2 before and after
  Inner inner;  // R, over τ

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const {
    const std::size_t n = src.values.size();
    GridFn1D<double> t1{src.grid, pool.take(n)};
    GridFn1D<double> t2{src.grid, pool.take(n)};
    const double h = 0.5 * tau;
    Status s = outer.apply_into(h, src, t1, pool);
    if (s.ok()) s = inner.apply_into(tau, t1, t2, pool);
    if (s.ok()) s = outer.apply_into(h, t2, dst, pool);
    pool.give(std::move(t1.values));
    pool.give(std::move(t2.values));
    return s;
  }

  std::size_t order() const { return 2; }
};

}  // namespace quorvane
