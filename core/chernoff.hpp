// Chernoff functions and semigroups.
//
// A Chernoff function F(tau) approximates the evolution S(tau) for small tau;
// S(t)u0 ≈ F(t/n)^n u0.  Kernels implement the interface statically (no
// virtual dispatch):
//
//   Status      apply_into(double tau, const State& src, State& dst, ScratchPool<double>& pool) const;
//   std::size_t order() const;
//
// apply_into checks tau first (finite and >= 0) and fails with a
// DomainViolation of its own wording before touching dst.  src is only read;
// a 1-D kernel resizes dst's values to n and leaves dst's grid alone.  src and
// dst are distinct objects.  A Chernoff function is read-only during a step,
// so apply_into may run concurrently with different sources/destinations/pools.
#pragma once

#include <concepts>
#include <cstddef>
#include <utility>

#include "grid_fn.hpp"
#include "result.hpp"
#include "scratch_pool.hpp"

namespace quorvane {

template <class C, class State = GridFn1D<double>>
concept ChernoffFunction = requires(const C& c, double tau, const State& src, State& dst,
                                    ScratchPool<double>& pool) {
  { c.apply_into(tau, src, dst, pool) } -> std::same_as<Status>;
  { c.order() } -> std::convertible_to<std::size_t>;
};

}  // namespace quorvane
