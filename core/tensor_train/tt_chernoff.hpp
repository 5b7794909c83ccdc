// Separable tensor-train Chernoff step for the generator
//   L = sum_j (a_j d_j^2 + b_j d_j) + c
// on a box of per-axis intervals [lo_j, hi_j], each axis a periodic grid of
// the core's `n` points with spacing h_j = (hi_j - lo_j)/(n - 1) (1 for n < 2).
//
// One step applies, axis by axis, the averaging factor
//   f -> 1/2 f~(x + b tau) + 1/4 f~(x + b tau + 2 sqrt(a tau)) + 1/4 f~(x + b tau - 2 sqrt(a tau))
// to the mode fibres of core j (f~ the local four-point cubic Lagrange
// interpolant of the fibre, wrapped periodically), multiplies core 0 by the
// first-order reaction factor 1 + c tau, and rounds the train.  A factor acts
// on one core only, so it never raises a bond rank.
//
// Scale: a step works on a train kept as cores * 2^exponent (tt_scale.hpp):
// the reaction factor and the rounding move their powers of two into the
// exponent, so no core overflows however large the factor or the train's
// norm; the evolve writes the exponent into the cores at the end.
//
// Error contract: the steps fail only with the interrupt of their poll (a
// WorkPoll ticked inside every factor and inside the
// rounding), leaving the cores half stepped.  Coefficients are checked by the
// caller (a_j finite >= 0, b_j and c finite, lo_j < hi_j finite, one entry per
// axis, and a state with one core per axis).  A shift so large that it is not
// finite fills the core with NaN rather than indexing out of range; callers
// refuse, with check_step, every step whose shift reaches 2^52 cells of an
// axis (step_range.hpp: beyond that the wrapped position no longer resolves a
// cell).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "foundation/interrupt.hpp"
#include "foundation/result.hpp"
#include "tensor_train/tt_scale.hpp"
#include "tensor_train/tt_state.hpp"

namespace quorvane {

// Replaces core.data by the factor above with drift = b*tau and spread =
// 2*sqrt(a*tau), both in the units of the axis, h its spacing.  Ranks and `n`
// are unchanged; one new array of r_left*n*r_right entries.  drift = spread = 0
// or h <= 0 leaves the core untouched.  With drift = 0 the centre term is
// exactly 1/2 * G; a whole number of cells reproduces grid values exactly.
// Counts the entries it writes, handed to `poll` in grains (GrainedTick).
Status apply_axis_chernoff(TtCore& core, double drift, double spread, double h, WorkPoll& poll);

// Multiplies a core of a train kept as cores * 2^exponent by the factor:
// the core is brought near unit size and multiplied by the factor's mantissa,
// and both powers of two go into the exponent.
void scale_core_by(TtCore& core, Pow2Factor factor, long long& exponent);

// Spacing of an axis of n points on [lo, hi]: (hi - lo)/(n - 1), 1 for n < 2.
double axis_spacing(double lo, double hi, std::size_t n);

struct TtChernoff {
  std::vector<double> a;
  std::vector<double> b;
  std::vector<std::pair<double, double>> domain;
  double c = 0.0;
  double eps_round = 0.0;

  std::size_t ndim() const noexcept { return a.size(); }
  // 1 + c tau, the factor every step applies to core 0.
  double reaction_factor(double tau) const noexcept { return c * tau + 1.0; }
  // One step of size tau on the cores of a train with ndim() cores kept as
  // cores * 2^exponent.
  Status step(std::vector<TtCore>& cores, double tau, long long& exponent, WorkPoll& poll) const;
  // The refusal of a step of size tau on these cores whose farthest sample,
  // |b_j tau| + 2 sqrt(a_j tau) on axis j, lies beyond the representable grid
  // range (step_range.hpp).
  Status check_step(const std::vector<TtCore>& cores, double tau) const;
};

}  // namespace quorvane
