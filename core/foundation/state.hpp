// Step loops over 1-D states held by the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "foundation/finite.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/panic.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// n_steps steps of a 1-D kernel from u0 with the caller's two grid functions
// as alternating buffers: u0 is copied into a (u0 must have a's length, else an
// internal invariant failure), then each step writes a -> b and the two are
// exchanged entirely (grids and vectors).  Each step's output must be finite
// (check_finite_from: u0 is not checked before) and an interrupt is polled between steps.  On success a
// holds the state after n_steps steps (u0 itself for n_steps = 0); on failure
// the error is returned at once with a and b holding the last two states.
template <class K>
Status evolve_steps_into(const K& kernel, std::span<const double> u0, GridFn1D<double>& a, GridFn1D<double>& b,
                         double tau, std::size_t n_steps) {
  if (u0.size() != a.values.size()) panic("evolve_steps_into: u0 length differs from the state");
  std::copy(u0.begin(), u0.end(), a.values.begin());
  ScratchPool<double> pool;
  for (std::size_t k = 0; k < n_steps; ++k) {
    QV_TRY(poll_interrupt());
    QV_TRY(kernel.apply_into(tau, a, b, pool));
    QV_TRY(check_finite_from(b.values, a.values));
    std::swap(a, b);
  }
  return ok_status();
}

}  // namespace quorvane
