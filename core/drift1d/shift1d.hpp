// The universal first-order Chernoff function of L = a(x)∂² + b(x)∂ + c(x)
// on a uniform 1-D grid:
//
//   (F(τ)f)(x) = e^{τc(x)} · [¼ f(x + 2√(a(x)τ)) + ¼ f(x − 2√(a(x)τ)) + ½ f(x + 2b(x)τ)].
//
// The two symmetric samples carry the diffusion, the third the drift and the
// factor the reaction; a(x) = 0 is allowed and gives a pure drift-reaction
// step.  Consistent of order 1.
//
// The drift sample is the transport sample (transport_row.hpp) for every
// a: the data it carries leave through the end the drift points away from,
// and the policy's transport value enters at the other.  With a = 0 the step
// converges as τ → 0 to the limits of drift_reaction.hpp (reflect: u0(min(x +
// bt, xmax)) for b > 0; zero: 0 beyond; periodic: on the period n·h; linear:
// the policy's line beyond), and no step grows a state exponentially.  With a
// small a the step behaves as with a = 0, so the sample does not switch at
// a = 0: the grid's interpolant as drift sample would grow u0 = cos πx + x/2
// (largest value 1.01) to 2.2 with a = 1e-4 and to 6.55 with a = 0 (33 nodes,
// b = 0.5, t = 10, 10⁵ steps).  The two diffusion samples keep the grid's
// interpolant, whose mirrored ghosts under reflect give the zero-flux
// condition, except beside a drift that varies at a node whose drift sample
// is convex by choice (the two-node rule near a zero of b, or the end value
// held), and at a node on a zero of such a drift: there they are the convex
// pair of sample_pair.hpp (diffusion_pair_sample_local), so the node's
// row stays convex.  Under the linear policy both take the forms of
// shift1d_line.hpp instead (below).  A drift sample that does not move
// (2b(x)τ = 0) lies on its node, where both give the node's value up to
// rounding; it is taken by the diffusion samples' rule, so a drift-free step
// is bit for bit the step of the grid's interpolant (under linear, of that
// rule).
//
// The step positions of a step size (each node's diffusion displacement,
// drift displacement, τ·c, whether its diffusion pair is convex and the row
// of weights of its drift sample) depend on τ and the coefficients only.  A
// run of steps of one τ (plan_steps) computes them once into a table (128
// bytes per node) and then takes the samples, the diffusion pair through
// septic rows of the state prepared once per step (septic_rows.hpp); a
// single step computes each node's positions and takes its samples at once,
// which costs less than building the table.  So a table is built for a step
// size used twice (twice in one call, or in two calls: the kernel notes the
// step sizes it met lately), and at its first use where its drift samples'
// feet are integrated (the linear policy's long steps below, many times a
// step's own work), kept for the last two step sizes in the
// process's store of kept memory (kept_memory.hpp), shared by the kernel's
// copies and charged to the store's one cap, and built only where two of its
// size fit under the cap beside the arrays of a loop of calls; otherwise
// every step computes its positions node by node.  The nodes' passes poll
// for an interrupt between strides of nodes (interrupt.hpp), and an
// interrupted pass keeps nothing.
//
// The reaction multiplies the averaged samples, so with c <= 0 the factor
// lies in (0, 1] and no mode of the step grows whatever τ (one-step spectral
// radius at most that of the step with c = 0).  Adding τc·f(x) to the average
// instead would grow for τ|c| > 2 and, with a drift, at any τ on modes whose
// average is near −f(x).  A step with τc = 0 (c = 0 or τ = 0) returns the
// average plus (τc)·f(x) = ±0, the form every reaction-free result of the
// rule has had (signed zeros included).
//
// Error contract of the point rule (apply_at), per node at x = h·i + xmin:
//   a(x) NaN, infinite or negative (−0 passes)
//       DomainViolation "a(x) must be finite and >= 0; it is not at x = ", value x (shown)
//   a sampling or coefficient-evaluation error: passed on unchanged.
// b and c are not looked at by the rule; the builders of the state classes
// refuse non-finite ones before a kernel is made.
//
// The linear policy.  a, b and c are read at the nodes only, so the one
// outside the step reads is the state's line beyond an end (boundary.hpp):
// the step solves the problem whose data and coefficients both continue by
// their lines there, the far-field condition u_xx = 0 at the end in the
// limit.  A line is the end value U and an outward slope P per cell.  Where
// no data enter, each step reads P off its own source (read_end_slope,
// end_line.hpp, over the cells its end node's samples reach beyond that
// end, shift_slope_span, so that where the data there are one line the
// rounding of single values reaches P divided by that span).  Where data
// enter, a run reads P once, from the data it starts from, as the policy's
// one-sided slope (seed_entering_slopes, end_line_carry.hpp), and carries it
// through every step by the step's own map on a line (shift_line_carry,
// end_line_carry.hpp), U being the end node's value: the entering data are
// then the line's, and no error the step makes at the nodes near the end
// (its first-order error, which curves the data there) is read back into
// the slope and carried in again (read afresh every step, beside
// 0.5 + 0.2 cos 2πx, t = 5.98 on 65 nodes, the slope fell by 5% a unit of
// time and the answer was 0.15 off in 500 steps; carried, 1.8e-3).  Beside
// a diffusion each step also adds to the carried slope what its diffusion
// samples move the end nodes by (diffusion_slope_change: the line follows
// the diffusion as the data beside it do), and the next step takes the part
// e^{−2τa/h²} of it and reads the rest.  A state carries its lines from call to call
// (State1D::lines); a new state reads them afresh.  Every sample beyond an
// end reads that one line as U + d·P: the transport rows, and the diffusion
// samples and the convex pair, which take the forms of shift1d_line.hpp
// (the node's value plus weighted differences, ghost nodes on the line, the
// line itself where a window lies wholly beyond the end).  So a step maps
// equal values to that value exactly, a constant stays that constant (times
// e^{ct} under a uniform reaction) in every path, and the rounding of a step
// is not multiplied by the cells its samples move.  Long steps beside a
// varying drift take the foot rule of shift_foot_substeps; beside a varying
// reaction a step whose reaction changes too much along its reach is
// refused (check_shift_reaction).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "foundation/characteristic.hpp"
#include "foundation/coeff.hpp"
#include "foundation/crossing_times.hpp"
#include "foundation/end_line_carry.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/result.hpp"
#include "foundation/sampled_coeff.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/transport_row.hpp"

namespace quorvane {

// A varying drift read at the nodes with its crowded-zero cells, and its
// cache (foundation/drift_zeros.hpp), held and passed here by pointer only.
namespace transport_detail {
class CrowdedZeroCells;
}
struct DriftAtNodes;
struct DriftAtNodesKey;
using DriftAtNodesCache = KeptTables<DriftAtNodesKey, DriftAtNodes>;

// How node i of a shift step samples (shift_node_sampling,
// shift1d_sampling.hpp): the shape of its drift sample, and whether its
// diffusion pair is the convex pair (diffusion_pair_sample_local).
struct ShiftSampling {
  TransportShape shape;
  bool pair = false;
};

// One node's step positions: the diffusion samples at r ± disp, the drift
// sample at r + drift, the reaction τ·c, and how it samples.
struct ShiftNodeStep {
  double disp;
  double drift;
  double tau_c;
  ShiftSampling sampling;
};

// The step positions of every node for one step size: per node kShiftStride
// doubles, [disp, drift, τ·c, sampling, transport row of the drift sample
// (store_row, transport_row.hpp; none where the drift sample does not
// move)], the sampling encode_shape's code plus kPairFlag for a convex pair;
// and the farthest sample of the grid's interpolant from its node (−1: none
// is taken).
inline constexpr std::size_t kShiftStride = 4 + kStoredRow;
struct ShiftSteps {
  static constexpr double kPairFlag = 8192.0;
  TableRows rows;
  double reach = 0.0;
};

// What kept step positions are found by: the step size's bits, the grid and
// the identities of the coefficient functions.
struct ShiftStepsKey {
  StepKey tau;
  std::size_t n;
  double xmin;
  double xmax;
  BoundaryTag tag;
  std::uintptr_t a;
  std::uintptr_t b;
  std::uintptr_t c;
  bool operator==(const ShiftStepsKey& o) const {
    return tau == o.tau && n == o.n && std::memcmp(&xmin, &o.xmin, sizeof xmin) == 0 &&
           std::memcmp(&xmax, &o.xmax, sizeof xmax) == 0 && tag == o.tag && a == o.a && b == o.b && c == o.c;
  }
};
// The step positions of the last step sizes a kernel planned, held by the
// process's store of kept memory.
using ShiftStepsCache = KeptTables<ShiftStepsKey, ShiftSteps>;

struct PlannedShiftStep;

// The foot rule of a shift step under the linear policy beside a varying
// drift (shift_foot_substeps).  With a = c = 0 the step averages a node's
// value with its drift sample, u ↦ ½u(x) + ½u(F(x)), F the step's own foot
// x + 2b(x)τ or the integrated foot X(2τ), the drift's characteristic over
// 2τ (characteristic.hpp).  Beyond an end where data enter the state is a
// line, which a run carries through its steps by the step's own map on a
// line (shift_line_carry); its slope grows by 1 + τg a step with the own
// foot and by (1 + e^{2τg})/2 = e^{τg}·cosh(τg) with the integrated one,
// where the problem's grows by e^{τg} (g the drift's outward slope there).
// So:
//
//   - beside an end where data enter and the drift grows by a slope that
//     counts (below) the step keeps its own foot, which never stretches the
//     entering line faster than the problem, while τg <= kShiftGrowingReach
//     there and, at an end where data enter and the drift falls by a slope
//     that counts, τ|g| <= kShiftFallingReach (its line's factor 1 − τ|g|
//     then stays within [−1, 1]); the integrated foot's excess cosh(τg) a
//     step would compound over the run (beside b = 1 + 0.3x, 120 steps to
//     t = 100: 40 times the answer);
//   - beside an end where data enter whose slope does not count (a drift
//     flat there, or a hair from flat) the entering data are the end's line
//     carried all but unstretched, which the integrated foot's average
//     carries as the characteristics do, while the own foot shifts each
//     node's sample by the drift's change along its path times the line's
//     slope, a first-order error of its own (beside 0.5 + 0.2 cos 2πx,
//     t = 5.98, 65 nodes: 2.7e-2 with the own foot in 31 steps, 5.7e-5
//     integrated in 29).  So the step keeps its own foot only while 2τL <=
//     kShiftFlatInflowReach, where that error is a few times the one of
//     ten long steps at most, and integrates beyond;
//   - elsewhere the step keeps its own foot while 2τL <= kShiftPlainReach (L
//     the drift's slope bound, characteristic.hpp), where it is as accurate
//     as the integrated one, and beyond takes the integrated foot, up to the
//     substep reach (2τL <= 204.8): from 2τL = 1.75 on the own foot
//     overshoots rest points inside (beside 0.5 − x, 10 steps of 2τL = 2:
//     0.80 against 1.7e-3), and from 4 on it grows the line entering beside
//     a falling drift by |1 − τ|g|| > 1 a step.
//
// An end's slope g counts where it changes the answer by more than the
// scheme's own error: the stretch it gives the entering line a step, (τg)²/2
// from the problem's with either foot, against the step's own error, of
// order (τL)²; so where |g| >= kShiftSignificantSlope·L.  It must also lie
// beyond twice the error of reading it (the one-sided formula's truncation,
// |∇³b|/3 a cell, and kSlopeReadRoundings roundings of the node values,
// end_line.hpp): a drift flat at its end reads that truncation (−0.5 cos πx:
// 4.6e-5 on 65 nodes).  The README's drift with a phase of 0.001, whose
// slope at x = 1 is 0.008 (L = 1.26), steps as the flat one does.
//
// Beyond those limits the step is refused (CflViolated) naming the largest
// step the same rule passes (shift_foot_substeps finds it below the limits
// of the step's regime, each step tried by the rule itself).
inline constexpr double kShiftPlainReach = 0.5;
inline constexpr double kShiftFlatInflowReach = 0.125;
inline constexpr double kShiftSignificantSlope = 0.1;
// The integrated drift sample's substeps reach 2τL = 0.1 each, coarser than
// the drift-reaction step's (kSubstepReach): the step's first-order average
// gains nothing from a closer foot, and beside a drift flat where data
// enter loses (10 steps of 2τL = 3 beside 0.5 + 0.2 cos 2πx, 65 nodes:
// 5.0e-4 against 1.4e-3 with substeps of 0.05).
inline constexpr double kShiftSubstepReach = 0.1;
// The most substeps an integrated drift sample may take whole for its table
// to wait for the step size's second use (ShiftChernoff1D::steps_of).
inline constexpr std::uint64_t kDearShiftFootSubsteps = 8;
inline constexpr double kShiftGrowingReach = 0.25;
inline constexpr double kShiftFallingReach = 2.0;
inline constexpr const char* kShiftGrowingEnd =
    "the shift step beside a drift that grows towards an end where data enter, under the linear boundary (tau "
    "times the drift's slope at an end where data enter at most 0.25 where it grows, 2 where it falls)";
inline constexpr const char* kShiftLongStep =
    "the shift step beside a varying drift under the linear boundary (2 tau times the drift's largest slope at "
    "most 204.8)";
inline constexpr const char* kShiftRange =
    "the shift step beside a varying drift under the linear boundary (its drift samples over 2 tau within the "
    "representable grid range, 2^52 cells)";

// Which ends of a drift the foot rule reads as growing or falling: those
// whose end line's slope counts (see above).
struct ShiftInflowEnds {
  bool lo = false;
  bool hi = false;
};

// The ends of a drift with n >= 4 node values v(j) -> double whose slope
// counts.  The outward slope per cell is end_slope of the end node and the
// two inward of it; its error, |∇³v|/3 of the four end nodes plus
// kSlopeReadRoundings roundings of their largest magnitude; L·h, the
// largest change between neighbouring nodes and the two end slopes.  NaN
// values tell nothing (the rule then sees the NaN in its bounds).
template <class ValueAt>
ShiftInflowEnds shift_inflow_ends(std::size_t n, const ValueAt& v) {
  ShiftInflowEnds out;
  if (n < 4) return out;
  double bound = std::fmax(std::fabs(end_slope(v(0), v(1), v(2))), std::fabs(end_slope(v(n - 1), v(n - 2), v(n - 3))));
  for (std::size_t j = 0; j + 1 < n; ++j) bound = std::fmax(bound, std::fabs(v(j + 1) - v(j)));
  const auto counts = [bound](double e0, double e1, double e2, double e3) {
    const double g = end_slope(e0, e1, e2);
    const double d1 = e0 - e1;
    const double d2 = e1 - e2;
    const double d3 = e2 - e3;
    const double truncation = std::fabs((d1 - d2) - (d2 - d3)) / 3.0;
    const double size = std::fmax(std::fmax(std::fabs(e0), std::fabs(e1)), std::fmax(std::fabs(e2), std::fabs(e3)));
    const double rounding = kSlopeReadRoundings * 0x1p-53 * size;
    return std::fabs(g) > 2.0 * (truncation + rounding) && std::fabs(g) >= kShiftSignificantSlope * bound;
  };
  out.lo = counts(v(0), v(1), v(2), v(3));
  out.hi = counts(v(n - 1), v(n - 2), v(n - 3), v(n - 4));
  return out;
}

// The drift samples' feet of a shift step of size tau under the linear
// policy beside a varying drift with end lines `drift` (characteristic.hpp),
// the ends whose slope counts `ends` (shift_inflow_ends) and long-step bounds
// `bounds` (long_step_bounds), as above: `integrated` false for the step's
// own foot x + 2b(x)τ, true for the characteristic over 2τ in `substeps`
// substeps; a step the rule does not take, or whose drift samples would
// leave the representable grid range, is refused (CflViolated naming the
// largest step that passes).
struct ShiftFeet {
  std::uint64_t substeps = 1;
  bool integrated = false;
};
Result<ShiftFeet> shift_foot_substeps(double tau, const EndLines& drift, const ShiftInflowEnds& ends,
                                      const LongStepBounds& bounds);

// The refusal of a step of size tau whose drift samples do not keep their
// own foot under that rule, for a caller that follows the own foot only
// (the coefficient gradient): none where the step keeps it; where the step
// is refused beside a growing inflow end, that refusal (its passing steps
// keep their own foot); otherwise CflViolated for `step`, naming the
// largest step that keeps its own foot.
Status check_shift_own_foot(double tau, const EndLines& drift, const ShiftInflowEnds& ends,
                            const LongStepBounds& bounds, const char* step);

// How a step of size tau carries the line beyond an end where data enter
// under the linear policy (end_line_carry.hpp): by the step's own map on a
// line, the drift `b` and the reaction `c` continued by their end lines
// (characteristic.hpp) on spacing h.  On the line ℓ(s) = U + s·P (s cells
// outward) the step's average is ℓ(s) + P·b(s)·D/h, D = τ with the own foot
// and half the line flow's (e^{2τg} − 1)/g with the integrated one
// (`integrated`); the diffusion samples of a line average to the line; the
// reaction multiplies by e^{τc(s)}.  So the slope after the step is
//   P' = e^{τc_e}·[τc'h·U + (1 + g·D + τc'·b_e·D)·P],
// the outward drift b_e, its slope g, the reaction c_e and its slope c'
// at the end: the line the step's own samples leave there, so that the
// end values the step sets and the line it carries in agree (beside a
// falling drift the own foot's end values move by b_e·τ·P a step, which
// the slope's 1 + τg sums to the problem's total move b_e·P/|g|), while
// no error of the nodes near the end reaches the slope.
// Beside a diffusion a_lo, a_hi at the end nodes the next step takes the
// part e^{−2τa/h²} of the carried slope and reads the rest off its source
// (end_line_carry.hpp): the diffusion ties the line to the data beside it,
// so where it spreads a cell a step or more the line is the data's (the
// far-field condition of the method of lines, which reads the slope off the
// values every instant).
EndLineCarry shift_line_carry(const EndLines& b, const EndLines& c, double h, double tau, bool integrated,
                              double a_lo = 0.0, double a_hi = 0.0);

// Under the linear policy beside a reaction that varies, the step takes
// the reaction at its node, e^{τc(x)}, while its drift sample moves up to
// R = 2τ·B (B the largest |b| at the nodes, or beyond an end where data enter
// the drift's line grown over 2τ); where the reaction changes along that
// reach by more than 1/τ the node's factor is no longer the path's (beside
// b = 1 − 0.3x, c = 0.3 − 0.5x, one step of t = 10 multiplies by e^{3} a
// state the path's reaction takes towards e^{−1.7}: 385 times the
// far-field solution's size).  So a step whose τ·L_c·R exceeds
// kShiftReactionReach (L_c the reaction's slope bound) is refused as
// CflViolated naming the largest step that passes (check_shift_reaction).
inline constexpr double kShiftReactionReach = 1.0;
inline constexpr const char* kShiftReactionStep =
    "the shift step beside a varying reaction under the linear boundary (tau times the reaction's change over "
    "the drift sample's reach at most 1)";

// τ·L_c·R of a step of size tau (see above) beside a drift whose largest
// |b| at the nodes is `drift_max` and whose end lines are `drift`, and a
// reaction of slope bound `reaction_slope`.
double shift_reaction_reach(double tau, double drift_max, const EndLines& drift, double reaction_slope);

// The refusal of a step whose reaction reach exceeds kShiftReactionReach,
// naming the largest step that passes (`step` names the step).
Status check_shift_reaction(double tau, double drift_max, const EndLines& drift, double reaction_slope,
                            const char* step = kShiftReactionStep);

inline constexpr const char* kShiftBadDiffusion = "a(x) must be finite and >= 0; it is not at x = ";

// The reaction factor of one step at a node, tau_c = τ·c(x): e^{τc}, and
// exactly 1 for τc = 0.
inline double shift_reaction_factor(double tau_c) { return tau_c == 0.0 ? 1.0 : std::exp(tau_c); }

// The node's new value from its averaged samples `avg` and its own value fi
// (see the top of this file).
inline double shift_react(double tau_c, double fi, double avg) {
  return tau_c == 0.0 ? tau_c * fi + avg : std::exp(tau_c) * avg;
}

struct ShiftChernoff1D {
  std::optional<CustomCoeffs<3>> coeffs{};  // (a, b, c); absent = the plain fields below
  Grid1D<double> grid{};
  PlainCoeff a = &coef_zero;
  PlainCoeff b = &coef_zero;
  PlainCoeff c = &coef_zero;
  double c_norm_bound = 0.0;  // growth bound carried for callers; not read by the rule
  // The step positions of the last step sizes planned, shared by the
  // kernel's copies; none: every step computes them.
  std::shared_ptr<ShiftStepsCache> steps_cache{};
  // A varying drift read at the nodes with its crowded-zero cells (every step
  // size's positions read them), shared by the kernel's copies and kept in
  // the process's store for the drift last read; none: read by every pass.
  std::shared_ptr<DriftAtNodesCache> drift_nodes{};
  // The crossing times of the drift last read under the linear policy, from
  // which integrated drift samples are found (crossing_times.hpp), shared by
  // the kernel's copies and kept in the process's store.
  std::shared_ptr<CrossingTimesCache> crossing_cache{};

  // Step sizes whose positions are kept.
  static constexpr std::size_t kKeptSteps = 2;

  // Constant a, b, c as three shared closures; bound (|a| + |b|) + |c|.
  static ShiftChernoff1D constant(const Grid1D<double>& grid, double a, double b, double c);
  // Built-in plain functions (for example a = coef_one_half, b = c = coef_zero).
  static ShiftChernoff1D builtin(const Grid1D<double>& grid, PlainCoeff a, PlainCoeff b, PlainCoeff c,
                                 double bound);

  // F(τ)f at node i: a, b, c evaluated at the node (all three before the check
  // of a), then the samples at x + d, x − d and x + 2bτ, d = 2√(aτ).  Pure;
  // safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The reach the step driver checks before a step (step_range.hpp):
  // max(2√(aτ), 2|b|τ) for a and b known to be constant (a finite and >= 0, b
  // finite); none otherwise, every sample then being checked as it is taken.
  std::optional<double> step_reach(double tau) const;

  // dst = F(τ) src: with the positions kept for tau, else computed node by
  // node (apply_unplanned; a single step builds no table).
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  // The same, one of a run of steps that carries the lines beyond the ends
  // (end_line_carry.hpp): the step reads the slopes `lines` carries, the
  // others off src, and leaves there those of its result; a failed step
  // leaves them as they were.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                    EndSlopes& lines) const;

  // dst = the step computed node by node, its positions not kept, polled per
  // stride of nodes, reading the slopes `lines` carries and the others off
  // src; `drift` the varying drift at the nodes (null:
  // varying_drift_at_nodes()).  tau must have been checked.  Returns the
  // slopes the step read.
  Result<EndSlopes> apply_unplanned(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                    ScratchPool<double>& pool, const EndSlopes& lines = {},
                                    const DriftAtNodes* drift = nullptr) const;

  // How a step of size tau carries the lines beyond the ends (none but
  // under the linear policy): by the step's own map on a line at an end
  // where data enter (shift_line_carry).
  Result<EndLineCarry> end_line_carry(double tau) const;

  // What a step of size tau from src, reading the end slopes `slopes`, adds
  // to the slope of the line it carries at each end where data enter
  // (`carry`): the one-sided slope of the change its diffusion samples make
  // at the end node and the two inward of it, e^{τc}·(¼(f1 + f2) − ½f), so
  // that the line follows the diffusion as the data beside it do (the
  // far-field problem's P_t = ... + a·u_xxx); zero without diffusion.
  Result<EndSlopes> diffusion_slope_change(double tau, const GridFn1D<double>& src, const EndSlopes& slopes,
                                           const EndLineCarry& carry) const;

  // The drift at the nodes with its cells where it varies (null where it is
  // uniform): kept (drift_nodes), or read and kept where it fits.
  Result<std::shared_ptr<const DriftAtNodes>> varying_drift_at_nodes() const;

  std::size_t order() const { return 1; }

  // Node i's step positions for step tau, the drift at node j given by
  // node_drift(j) -> Result<double> (a, b, c evaluated at the node, a checked),
  // `uniform` = uniform_drift() (asked once for a pass), with the drift's
  // crowded-zero cells when built from the same node drifts.
  // `plan` says how its drift sample's position is found (foot_plan).
  template <class NodeDrift>
  Result<ShiftNodeStep> node_step(std::size_t i, double tau, const NodeDrift& node_drift, bool uniform,
                                  const FootPlan& plan,
                                  const transport_detail::CrowdedZeroCells* cells = nullptr) const;

  // How the drift samples of step tau are placed: x + 2b(x)τ, except under
  // the linear policy beside a drift that varies, where shift_foot_substeps
  // decides between that foot and the characteristic over 2τ
  // (characteristic.hpp), or refuses the step; `drift` the drift at the
  // nodes (null: read by varying_drift_at_nodes).
  Result<FootPlan> foot_plan(double tau, const DriftAtNodes* drift = nullptr) const;

  // The step positions of every node for step tau into `rows` (kShiftStride
  // values per node), the nodes spread over the workers and polled per
  // stride; the first error stored (or the interrupt) is returned, else the
  // farthest reach of a sample of the grid's interpolant (−1: none).
  Result<double> compute_steps(double tau, std::span<double> rows) const;

  // The step positions of step tau for `uses` steps: kept (steps_cache), or
  // computed and kept where a table pays and fits (see the top of this
  // file), or null (each step computes them).
  Result<std::shared_ptr<const ShiftSteps>> steps_of(double tau, std::size_t uses) const;

  // dst = the step with the given positions, in parallel (septic rows of src
  // prepared once, buffers from pool), reading the slopes `lines` carries
  // and the others off src; a non-finite result fails with
  // check_all_finite's error.  Returns the slopes the step read.
  Result<EndSlopes> apply_steps(const double* rows, double reach, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                ScratchPool<double>& pool, const EndSlopes& lines = {}) const;

  // A run of `uses` steps of size tau: the positions found, or computed once
  // where that pays (steps_of), else computed by each step.
  Result<PlannedShiftStep> plan_steps(double tau, std::size_t uses = 2) const;

  // Whether b is known to be one value everywhere: its drift samples then all
  // take the shape of a constant drift (transport_row.hpp), and no other
  // node's b is read.
  bool uniform_drift() const;

  // b at node j (the plain or custom b at grid.node(j)).
  Result<double> drift_at_node(std::size_t j) const;

  // The crossing times of `drift` (the drift at the nodes) with its end
  // lines `lines`: kept (crossing_cache), or found and kept where they fit.
  Result<std::shared_ptr<const CrossingTimes>> crossing_times(const DriftAtNodes& drift, const EndLines& lines) const;
  // c at node j.
  Result<double> reaction_at_node(std::size_t j) const;

  // Under the linear policy beside a reaction that varies, the refusal of a
  // step of size tau whose reaction reach exceeds kShiftReactionReach
  // (check_shift_reaction); ok otherwise.  The reaction's node values are
  // read into a buffer of `pool` where one is given (a step's), else into
  // one of the check's own.
  Status check_reaction_reach(double tau, ScratchPool<double>* pool = nullptr) const;

  // The refusal of a step of size t / n_steps by one of the step limits
  // above (CflViolated naming the largest step that passes), told the
  // fewest step count over t whose steps pass (n_steps >= that count; the
  // printed step is rounded, the count is not); any other error unchanged.
  CoreError with_passing_steps(const CoreError& e, double t) const;

 private:
  ShiftStepsKey steps_key(double tau) const;
  // visit(i, node step) -> Status for every node, the nodes spread over the
  // workers and polled per stride; the first error stored (or the
  // interrupt) is returned.  Under the linear policy before(lo, hi) ->
  // Status is first handed the end nodes' steps (the step's slope read).
  template <class Before, class Visit>
  Status for_each_node_step(double tau, const Before& before, const Visit& visit,
                            const DriftAtNodes* drift = nullptr) const;
  // The most bytes a table of positions may take to be kept.
  std::uint64_t kept_steps_limit() const;
};

// Whether a step of the shift kernel samples `values` values on `grid` by
// the rules of shift1d_line.hpp: under the linear policy, septic grids.
bool shift_line_sampling(const Grid1D<double>& grid, std::size_t values);

// The cells beyond the high (or low) end that a node's samples reach with
// diffusion displacement disp and drift displacement drift on spacing h:
// the span over which a step reads that end's slope (read_end_slope,
// end_line.hpp) from its end node's samples.
double shift_slope_span(double disp, double drift, bool high, double h);

// The slopes of the lines beyond the ends that a step reads under the
// linear policy, from its end nodes' steps lo and hi: those `lines` carries,
// the others off src (none under the other policies).
EndSlopes shift_step_slopes(const GridFn1D<double>& src, const ShiftNodeStep& lo, const ShiftNodeStep& hi,
                            const EndSlopes& lines = {});

// The samples of a shift step of f, the lines beyond the ends under the
// linear policy those of `slopes` (shift_step_slopes): a diffusion sample
// at local coordinate y (the grid's interpolant, or under the linear policy
// the septic rule of shift1d_line.hpp), node i's convex-pair sample at
// displacement d (sample_pair.hpp, or its difference form), and the
// transport sample at y in `shape` (transport_row.hpp).  Each is refused
// at a position beyond the representable grid range (step_range.hpp).
Result<double> shift_diffusion_sample(const GridFn1D<double>& f, const EndSlopes& slopes, double y);
Result<double> shift_pair_sample(const GridFn1D<double>& f, const EndSlopes& slopes, std::size_t i, double d);
Result<double> shift_transport_sample(const GridFn1D<double>& f, const EndSlopes& slopes, double y,
                                      const TransportShape& shape);

// Node i's new value from its step positions st, f sampled as above: the
// rule every path of the step computes (apply_at, the kernel's passes, the
// gradient's forward sweep), to the bit.
Result<double> shift_step_value(const GridFn1D<double>& f, std::size_t i, const ShiftNodeStep& st,
                                const EndSlopes& slopes);

// Node j's change by its two diffusion samples in the step st from f: its
// new value less what the step gives it with those samples on the node,
// e^{τc}·(¼(f1 + f2) − ½f_j); 0 without diffusion.
Result<double> shift_diffusion_change(const GridFn1D<double>& f, std::size_t j, ShiftNodeStep st,
                                      const EndSlopes& slopes);

// The steps of one step size with the positions computed once (plan_steps);
// the τ passed to apply_into is not read.
struct PlannedShiftStep {
  const ShiftChernoff1D* kernel;
  std::shared_ptr<const ShiftSteps> steps;  // null: each step computes its positions
  EndLineCarry carry{};                     // how each step carries the end lines

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  // One of a run of steps that carries the end lines (the kernel's).
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                    EndSlopes& lines) const;
  std::size_t order() const { return 1; }
};

// A kernel over three shared closures (a, b, c), own plain fields coef_zero,
// with `bound` recorded unchecked.  Null closures are an internal fault.
ShiftChernoff1D shared_coeff_triple(SharedCoeff a, SharedCoeff b, SharedCoeff c, double bound,
                                    const Grid1D<double>& grid);

// The same for three constants-or-tables, each moved into its own shared
// closure.
ShiftChernoff1D const_or_sampled_coeffs(ConstOrSampled a, ConstOrSampled b, ConstOrSampled c,
                                        const Grid1D<double>& grid, double bound);

// (‖a‖∞ + ‖b‖∞) + ‖c‖∞ of three constants-or-tables.
double schedule_segment_bound(const ConstOrSampled& a, const ConstOrSampled& b, const ConstOrSampled& c);

}  // namespace quorvane
