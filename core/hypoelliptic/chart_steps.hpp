// The step loop of the stateful chart kernels (Kolmogorov, Engel, manifold):
// n_steps steps of τ through the shared alternating-buffer loop, which polls
// for interrupts between steps and checks every step's output for NaN/inf;
// and the search for the longest step a chart condition admits.
#pragma once

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "foundation/chernoff.hpp"
#include "foundation/passing_steps.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"

namespace quorvane {

// The largest double τ >= 0 with passes(τ), for a condition that holds from
// 0 up to some τ (0 if only 0 passes): bisection on the bit patterns, which
// doubles >= 0 order like their values, so at most 64 evaluations.
template <class Passes>
double last_passing_tau(const Passes& passes) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (passes(kMax)) return kMax;
  return largest_passing(kMax, [&](double tau) { return !passes(tau); });
}

// step(τ, src, dst) -> Status writes one step into dst.  Returns the values
// after n_steps steps from `a`; nothing is returned on failure.
template <class State, class Step>
Result<std::vector<double>> run_chart_steps(State a, std::size_t n_steps, double tau, Step&& step) {
  struct Adapter {
    Step& step;
    Status apply_into(double t, const State& src, State& dst, ScratchPool<double>&) const {
      return step(t, src, dst);
    }
  };
  State b{a.grid, std::vector<double>(a.values.size(), 0.0)};
  ScratchPool<double> pool;
  QV_TRY(run_alternating_steps(Adapter{step}, tau, n_steps, a, b, pool));
  return std::move(n_steps % 2 == 1 ? b : a).values;
}

}  // namespace quorvane
