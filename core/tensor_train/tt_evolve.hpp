// The step loop every tensor-train evolver runs: n steps on a copy of the
// cores, so that a failure leaves the caller's state as it was.
//
// After each step the cores are checked for NaN/Inf (check_finite_from, core by
// core in order, with the first such value: "the result is not finite
// (overflow from finite input)", or "all values must be finite (no NaN/Inf)"
// when the given cores held NaN or inf); between steps the loop polls for
// interrupts (poll_interrupt).  The
// first failure is returned and the copy dropped.  One copy of the train per
// call.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

template <class Step>
Result<std::vector<TtCore>> evolve_tt_copy(const std::vector<TtCore>& cores, std::size_t n_steps, Step&& step) {
  std::vector<TtCore> work = cores;
  const auto given_finite = [&] {
    for (const TtCore& c : cores)
      if (!all_finite(c.data)) return false;
    return true;
  };
  for (std::size_t i = 0; i < n_steps; ++i) {
    if (i > 0) QV_TRY(poll_interrupt());
    step(work);
    for (const TtCore& c : work) QV_TRY(check_finite_from(std::span<const double>(c.data), given_finite));
  }
  return work;
}

}  // namespace quorvane
