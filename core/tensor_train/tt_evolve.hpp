// The step loop every tensor-train evolver runs: n steps on a copy of the
// cores, so that a failure leaves the caller's state as it was.
//
// The copy is kept as cores * 2^exponent (tt_scale.hpp): its cores are brought
// near unit size first, and every step moves the powers of two its factors and
// its rounding take out into the exponent, so no intermediate value leaves
// the doubles however far the train's norm does.  After the last step the
// exponent is written into the cores (write_train_exponent, tt_range.hpp),
// which refuses a result with an entry beyond the largest double: only a
// result beyond the double range is refused, and one whose entries fall below
// the smallest double ends as zeros.
//
// Failures, the first returned and the copy dropped:
//   - a step's output holding NaN or inf (check_finite_from, core by core in
//     order, with the first such value: "the result is not finite (overflow
//     from finite input)", or "all values must be finite (no NaN/Inf)" when
//     the given cores held NaN or inf);
//   - a result entry beyond the double range ("the result is not finite
//     (overflow from finite input)" with +-inf);
//   - an interrupt: the loop polls between steps (poll_interrupt), and each
//     step ticks a WorkPoll inside its factors and its rounding, so a stop is
//     seen within one poll's work also inside a long step.
// One copy of the train per call.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "foundation/finite.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_range.hpp"
#include "tensor_train/tt_scale.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

// step(cores, exponent, poll) -> Status: one step on a train kept as
// cores * 2^exponent.
template <class Step>
Result<std::vector<TtCore>> evolve_tt_copy(const std::vector<TtCore>& cores, std::size_t n_steps, Step&& step) {
  std::vector<TtCore> work = cores;
  long long exponent = 0;
  for (TtCore& c : work) bring_near_unit(c.data, exponent);
  const auto given_finite = [&] {
    for (const TtCore& c : cores)
      if (!all_finite(c.data)) return false;
    return true;
  };
  WorkPoll poll;
  for (std::size_t i = 0; i < n_steps; ++i) {
    if (i > 0) QV_TRY(poll_interrupt());
    QV_TRY(step(work, exponent, poll));
    for (const TtCore& c : work) QV_TRY(check_finite_from(std::span<const double>(c.data), given_finite));
  }
  QV_TRY(write_train_exponent(work, exponent, poll));
  return work;
}

}  // namespace quorvane
