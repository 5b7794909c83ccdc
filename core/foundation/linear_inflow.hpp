// The bound on data entering by the linear policy's line beside a drift that
// varies, kept over a state's history.
//
// Where data enter by the linear policy's line (the end the drift points out
// of the grid from: b > 0 at the high end of u_t = b u_x), the line continues
// the state by its end slope, which the state's own nodes give.  Beside a
// drift that varies, a step moves the end nodes by different amounts, so that
// slope changes: for straight data, by the factor 1 + τ·b'_e per step, b'_e
// the one-sided second-order slope of the drift at the end node; and the
// nodes next to the end, sampled by a two-node window, lag data that curve
// there.  The characteristic solution with the drift held beyond the end (as
// the drift tables are) keeps the entering slope: the state drifts from it.
// Measured against that solution (solve_ivp with tight tolerances; u0 = sin πx
// + x/2 on [0, 1], 17 to 1025 nodes), the error grows as b·S·(e^{Rt} − 1 −
// Rt)/R (S the end slope) with a rate R within
//
//   R = |3b_e − 4b_{e∓1} + b_{e∓2}|/(2h) + max(|b_e − 2b_{e∓1} + b_{e∓2}|,
//                                               |b_{e∓1} − 2b_{e∓2} + b_{e∓3}|)/h
//
// (the end slope of the drift plus its change per cell over the last three
// cells): b = 1 + 0.3x follows R = 0.3 on every grid, the end-flat
// 0.5 + 0.2 cos 2πx and 1 + 2(1 − x)² (R from h·|b''|) at most 0.42 of R
// (0.08 of R on 17 nodes, 0.42 on 257).  The error does not fall with h where
// R does not, and it accumulates over the state's history, whatever the
// number of calls: so a state carries its exposure, Σ R·t over the runs since
// it was set, and a run is refused where exp(exposure) − 1 would exceed
// kLinearInflowGrowthBound.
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
inline constexpr const char* kLinearInflowExposure =
    "data entering by the linear boundary's line where the drift varies at that end: the line's slope "
    "drifts from the characteristic solution's at a rate R (the drift's end slope plus its change per "
    "cell over the last three cells), refused where exp(sum of R t over the state's runs since it was "
    "set) - 1 would exceed 1e-3; what passes: a drift equal at the end's last four nodes, the reflect, "
    "zero or periodic boundary, or a call of time t <= ";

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
// rate·t, or a DomainViolation kLinearInflowExposure whose value is the
// longest t that passes ((log1p(bound) − exposure)/rate, at least 0).  A rate
// of 0 or a t of 0 adds nothing; a NaN rate refuses every t > 0.
inline Result<double> add_linear_inflow_exposure(double exposure, double rate, double t,
                                                 const char* refusal = kLinearInflowExposure) {
  if (!(t > 0.0) || rate == 0.0) return exposure;
  const double after = exposure + rate * t;
  const double budget = std::log1p(kLinearInflowExposureBound);
  if (after <= budget) return after;
  const double longest = rate > 0.0 ? std::max(0.0, (budget - exposure) / rate) : 0.0;
  return Err(CoreError::domain_violation_shown(refusal, longest));
}

// The check of one run of time t from a new state (a functional evolution, a
// gradient): add_linear_inflow_exposure(0, linear_inflow_rate, t).
template <class DriftAt>
Status check_linear_inflow_run(const Grid1D<double>& grid, double t, const DriftAt& drift_at) {
  QV_ASSIGN_OR_RETURN(const double rate, linear_inflow_rate(grid, drift_at));
  QV_TRY(add_linear_inflow_exposure(0.0, rate, t));
  return ok_status();
}

}  // namespace quorvane
