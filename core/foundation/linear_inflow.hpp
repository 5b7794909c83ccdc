// The bound the multi-dimensional shift classes keep over a state's history
// where data enter by the linear policy's line beside a drift that varies
// (anisotropic_shift_nd.hpp, shift_varying_drift.hpp), and the per-step
// refusal varying_drift_shape makes when asked (transport_shape.hpp).  The
// 1-D classes keep no such bound: they continue the drift by its own line
// beyond an end as they do the data (drift_reaction.hpp, shift1d.hpp).
//
// The rate R at an end where data enter:
//
//   R = |3b_e − 4b_{e∓1} + b_{e∓2}|/(2h) + max(|b_e − 2b_{e∓1} + b_{e∓2}|,
//                                               |b_{e∓1} − 2b_{e∓2} + b_{e∓3}|)/h
//
// (the end slope of the drift plus its change per cell over the last three
// cells); a state carries its exposure, Σ R·t over the runs since it was set,
// and a run is refused where exp(exposure) − 1 would exceed
// kLinearInflowExposureBound.
//
// Header-only; reads the drift at up to eight nodes through drift_at(j) ->
// Result<double> (its errors pass through); allocates and locks nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "foundation/boundary.hpp"
#include "foundation/core_error.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"

namespace quorvane {

// The refusal of a step whose data enter by the linear policy's line through
// an end where the drift varies (varying_drift_shape with its per-step
// refusal on, transport_shape.hpp): for callers that keep no exposure.
inline constexpr const char* kLinearInflowVaryingDrift =
    "data entering by the linear boundary's line where the drift varies over the end's last three "
    "cells (the slope the line continues by grows); a drift equal at the four end nodes, or the "
    "reflect, zero or periodic boundary, passes";

// The largest exp(exposure) − 1 a state may take, and the text of the
// refusal, which the longest time that passes completes.
inline constexpr double kLinearInflowExposureBound = 1e-3;

// R of the top of this file on `grid`, the largest over the ends where data
// enter by the linear policy's line (the drift at the end node pointing out
// of the grid); 0 under another policy or where no data enter.
template <class DriftAt>
Result<double> linear_inflow_rate(const Grid1D<double>& grid, const DriftAt& drift_at) {
  if (grid.boundary.tag != BoundaryTag::Linear) return 0.0;
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  double rate = 0.0;
  for (const bool high : {false, true}) {
    QV_ASSIGN_OR_RETURN(const double b0, drift_at(high ? n - 1 : 0));
    if (!(high ? b0 > 0.0 : b0 < 0.0)) continue;  // no data enter there
    double b[4] = {b0, b0, b0, b0};
    for (std::size_t k = 1; k < 4 && k < n; ++k) {
      QV_ASSIGN_OR_RETURN(b[k], drift_at(high ? n - 1 - k : k));
    }
    const double slope = std::fabs(3.0 * b[0] - 4.0 * b[1] + b[2]) / (2.0 * h);
    const double bend = std::max(std::fabs(b[0] - 2.0 * b[1] + b[2]), std::fabs(b[1] - 2.0 * b[2] + b[3])) / h;
    // A NaN drift gives a NaN rate: every run with data entering is refused.
    const double r = slope + bend;
    rate = std::isnan(r) ? r : std::max(rate, r);
  }
  return rate;
}

// The exposure after a run of time t at `rate` from `exposure`: exposure +
// rate·t, or a DomainViolation `refusal` whose value is the longest t that
// passes ((log1p(bound) − exposure)/rate, at least 0).  A rate of 0 or a t of
// 0 adds nothing; a NaN rate refuses every t > 0.
inline Result<double> add_linear_inflow_exposure(double exposure, double rate, double t, const char* refusal) {
  if (!(t > 0.0) || rate == 0.0) return exposure;
  const double after = exposure + rate * t;
  const double budget = std::log1p(kLinearInflowExposureBound);
  if (after <= budget) return after;
  const double longest = rate > 0.0 ? std::max(0.0, (budget - exposure) / rate) : 0.0;
  return Err(CoreError::domain_violation_shown(refusal, longest));
}

}  // namespace quorvane
