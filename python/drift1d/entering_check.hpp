// The evolve of a 1-D drift state under its entering-data refusal: under the
// linear boundary an answer that overflows at an end where data enter is
// refused before any step (core/drift1d/entering_overflow.hpp); otherwise the
// steps run as any state's.
#pragma once

#include <cstddef>
#include <span>

#include "binding/entry.hpp"
#include "diffusion1d/state_1d.hpp"
#include "drift1d/entering_overflow.hpp"

namespace quorvane::py {

template <class K>
PyResult<void> evolve_checking_entering(State1DPayload<K>& p, double t, std::size_t n_steps) {
  if (p.core.state.grid.boundary.tag == BoundaryTag::Linear) {
    const K& kernel = p.core.semigroup.function();
    const std::span<const double> values(p.core.state.values);
    QV_PY_TRY(compute([&] { return check_entering_overflow(kernel, t, values); }));
  }
  return evolve_state(p, t, n_steps);
}

}  // namespace quorvane::py
