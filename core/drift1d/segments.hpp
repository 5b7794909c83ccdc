// Evolution through coefficients that are piecewise constant in time.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/finite.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/parallel1d.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// Piecewise-constant-in-time evolution: for k = 0 … segments − 1 the kernel
// make_kernel(k) runs `steps_per_segment` steps of size tau, the values
// carrying over from segment to segment through two alternating buffers (no
// allocation per step; one kernel alive at a time while stepping; a kernel
// with plan_steps is planned once per segment, for steps_per_segment steps
// where it asks).  `values` is first checked as GridFn1D::create does
// (length n, all finite).  Before segment k's steps, before_segment(k,
// values) -> Status sees the values it starts from (a refusal of what the
// segment would compute; its error ends the walk).  The first failing step,
// the first step whose result is not finite ("the result is not finite
// (overflow from finite input)") or an interrupt between steps ends the
// walk with its error.  `lines`: the lines beyond the ends the walk starts
// from and, on success, leaves (chernoff.hpp, run_step).
template <class MakeKernel, class BeforeSegment>
Result<std::vector<double>> run_segments(const Grid1D<double>& grid, std::vector<double> values,
                                         std::size_t segments, std::size_t steps_per_segment, double tau,
                                         MakeKernel&& make_kernel, const BeforeSegment& before_segment,
                                         EndSlopes* lines = nullptr) {
  QV_ASSIGN_OR_RETURN(GridFn1D<double> a, GridFn1D<double>::create(grid, std::move(values)));
  GridFn1D<double> b{grid, std::vector<double>(a.values.size(), 0.0)};
  ScratchPool<double> pool;
  // The lines beyond the ends are the state's: carried across the segments
  // as across the steps (chernoff.hpp, run_step).
  EndSlopes carried = lines != nullptr ? *lines : EndSlopes{};
  const auto run = [&](const auto& step) -> Status {
    for (std::size_t s = 0; s < steps_per_segment; ++s) {
      QV_TRY(poll_interrupt());
      QV_TRY(run_step(step, tau, a, b, pool, carried));
      QV_TRY(check_all_finite(b.values));
      std::swap(a.values, b.values);
    }
    return ok_status();
  };
  for (std::size_t k = 0; k < segments; ++k) {
    QV_TRY(before_segment(k, std::span<const double>(a.values)));
    const auto kernel = make_kernel(k);
    // A kernel that prepares its steps for a step size does so once, told
    // how many steps the plan serves when it asks.
    if constexpr (requires { kernel.plan_steps(tau); }) {
      QV_ASSIGN_OR_RETURN(const auto planned, plan_steps_for(kernel, tau, steps_per_segment));
      QV_TRY(run(planned));
    } else {
      QV_TRY(run(kernel));
    }
  }
  if (lines != nullptr) *lines = carried;
  return std::move(a.values);
}

// The same with nothing seen before a segment.
template <class MakeKernel>
Result<std::vector<double>> run_segments(const Grid1D<double>& grid, std::vector<double> values,
                                         std::size_t segments, std::size_t steps_per_segment, double tau,
                                         MakeKernel&& make_kernel, EndSlopes* lines = nullptr) {
  return run_segments(grid, std::move(values), segments, steps_per_segment, tau,
                      std::forward<MakeKernel>(make_kernel),
                      [](std::size_t, std::span<const double>) { return ok_status(); }, lines);
}

}  // namespace quorvane
