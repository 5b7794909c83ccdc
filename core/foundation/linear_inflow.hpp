// The bound on data entering by the linear policy's line beside a drift that
// varies.
//
// Where data enter by the linear policy's line the line continues the state
// by its end slope, read from data that entered a few cells before and that a
// varying drift has stretched since; the slope then drifts from the
// transported tangent, at up to |b'| per unit time (|b'| the largest change
// of the drift per unit length over the end's last three cells; measured on
// b = 1 + 0.3x, 17 and 65 nodes: 0.28 and 0.20).  Two refusals bound it:
//   check_linear_inflow_growth   a run of time t where exp(|b'|·t) − 1
//                                exceeds 1e-3 (kLinearInflowGrowth, a
//                                DomainViolation showing the longest time
//                                that passes); b = 1 + 1e-12·x passes at
//                                every time, and so does a drift equal over
//                                the end's last cells;
//   kLinearInflowVaryingDrift    the per-step refusal of varying_drift_shape
//                                (transport_shape.hpp, its default): any
//                                inflow where the drift there is not equal at
//                                the four end nodes (UnsupportedOperation).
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
// an end where the drift varies (varying_drift_shape with the refusal on).
inline constexpr const char* kLinearInflowVaryingDrift =
    "data entering by the linear boundary's line where the drift varies over the end's last three "
    "cells (the slope the line continues by grows); a drift equal at the four end nodes, or the "
    "reflect, zero or periodic boundary, passes";

// The largest growth exp(|b'|·t) − 1 of the end slope a run of time t may
// take (see the top of this file), and the text of its refusal, which the
// longest t that passes completes.
inline constexpr double kLinearInflowGrowthBound = 1e-3;
inline constexpr const char* kLinearInflowGrowth =
    "data entering by the linear boundary's line where the drift varies over the end's last three cells: "
    "the end slope the line continues by drifts by up to exp(|b'| t) - 1 over a call of time t (|b'| the "
    "largest change of the drift per unit length there), refused beyond 1e-3; a drift equal at the four "
    "end nodes, the reflect, zero or periodic boundary, or a call of time t <= ";

// The check of a run of time t on `grid` with the drift at node j given by
// drift_at(j) -> Result<double> (its errors pass through): a DomainViolation
// kLinearInflowGrowth (value: the longest time that passes) under the Linear
// policy where data enter through an end whose drift varies too much over
// t; success otherwise.
template <class DriftAt>
Status check_linear_inflow_growth(const Grid1D<double>& grid, double t, const DriftAt& drift_at) {
  if (grid.boundary.tag != BoundaryTag::Linear || !(t > 0.0)) return ok_status();
  const std::size_t n = grid.n;
  const double h = grid.spacing();
  double longest = INFINITY;
  for (const bool high : {false, true}) {
    const std::size_t end = high ? n - 1 : 0;
    QV_ASSIGN_OR_RETURN(const double end_drift, drift_at(end));
    if (!(high ? end_drift > 0.0 : end_drift < 0.0)) continue;  // no data enter there
    double rate = 0.0;
    double prev = end_drift;
    for (std::size_t k = 1; k < 4 && k < n; ++k) {
      QV_ASSIGN_OR_RETURN(const double bk, drift_at(high ? end - k : k));
      rate = std::max(rate, std::fabs(bk - prev) / h);
      prev = bk;
    }
    if (rate > 0.0) longest = std::min(longest, std::log1p(kLinearInflowGrowthBound) / rate);
  }
  if (t > longest) return Err(CoreError::domain_violation_shown(kLinearInflowGrowth, longest));
  return ok_status();
}

}  // namespace quorvane
