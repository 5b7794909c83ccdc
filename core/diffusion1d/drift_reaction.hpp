// Chernoff function of the first-order part u_t = b(x)·u_x + c(x)·u on a
// uniform 1-D grid: the characteristic of the drift b followed for one step by
// the midpoint rule, the reaction c integrated by the trapezoidal rule in the
// exponent.
//
// The state at the characteristic's foot is the transport sample
// (transport_row.hpp) unless `feet` says otherwise: the data leave through
// the end the drift points away from and the policy's transport value enters
// at the other, so as τ → 0 on a fixed grid the steps converge to the
// characteristic solution with that inflow (b > 0; mirrored for b < 0):
//   reflect   u0(min(x + bt, xmax))   the end value held at the inflow end
//   zero      u0(x + bt) inside, 0 beyond
//   periodic  u0 transported on the period n·h
//   linear    u0 continued beyond xmax by the policy's line (its end value
//             and one-sided slope), transported
// and no step grows a state exponentially for a constant drift (one-step
// spectral radius <= 1 at every step size).  The grid's own interpolant
// (GridInterpolant) is kept by the Strang splits, whose diffusion half steps
// carry the reflecting condition that its mirrored ghosts match.
//
// Under the linear policy a drift or reaction that varies is read beyond the
// nodes' span (at the midpoint or the foot of a node near an end) on its own
// line there, as the state is: the end value plus the one-sided second-order
// slope of its three end nodes times the distance (line_beyond_high/low,
// boundary.hpp).  The step then solves one problem, the data and the
// coefficients continued alike, whose limit is the far-field condition
// u_xx = 0 at the end; with a uniform reaction its characteristics are those
// of the continued drift.  A constant continues as itself.  Beside a drift
// that varies at an end where data enter, the end slope changes at the
// drift's end slope b'_e per unit time, which is the problem's own solution
// (exactly linear near the end for data linear there); the step grows beyond
// it only at a rate that falls with h (one-step spectral radius against
// exp(τ·max(b'_e, 0)): 1 + 0.3x none, to rounding; 0.3 + 0.2 sin 2πx 0.083,
// 0.018, 3.9e-3 per unit time on 17, 33, 65 nodes).  Beside a drift that
// varies the foot is the characteristic of the continued drift (read from
// its node values: the Catmull-Rom cubic within the nodes' span, its lines
// beyond), the reaction integrated along it (foot_plan, characteristic.hpp),
// at every step size (kOwnFootReach): the midpoint foot errs by O((τL)³) a
// step, falls short of or moves away from the characteristic as τL grows,
// and beyond the end the state's line turns that error into one of the value
// (b = 1 + 0.3x, 10 steps on 257 nodes: 1.7e-5, 5.5e-4, 1.3e-2 at τL = 0.01,
// 0.05, 0.2).  The characteristic costs what a foot needs at any step size:
// beside a drift whose node values lie on one line to within what moves no
// foot by more than the Runge-Kutta substeps' own error, with a uniform
// reaction, it is that line's flow in closed form (1 + 0.3x, t = 3 in 10
// steps on 65 to 1,025 nodes: within 2.8e-13 of the characteristics); beside
// any other drift it is read from the drift's cell crossing times, kept per
// drift and reaction (crossing_times.hpp), with Runge-Kutta substeps of
// τL <= 0.05 only from the edge of a cell beside a rest point.
//
// The line beyond an end where data enter.  A foot beyond the end reads
// the state's line there, U + δ·P (U the end node's value, δ the cells
// beyond it, P the line's outward slope per cell), or the far-field value
// below, both rows on (U, P).  The first step of a run reads P from its
// source as the policy's one-sided slope (end_slope, end_line.hpp: from
// differences), so a run solves the problem its data pose, to rounding, on
// every grid; the step then carries it as the far-field problem carries the
// line beyond an end where data enter (far_field_map over τ: P' = m10·U +
// m11·P, U the end value the step read), and the steps after read the
// carried P.  So a slope is read once and never again off end values a step
// set from it: the rounding of the end values is not multiplied by the
// cells the feet move, and the entering data are the far-field problem's
// whatever the steps (read off the end values every step, the slope of
// entering data that curve, beside a reaction that varies there, took in an
// error that grew with the steps on a fixed grid: b = 2 − 1.5x, c = 0.5 sin
// 2πx, 65 nodes, t = 3: 0.16 of the answer in 100 steps; carried, at most
// 2.7e-4 from 1 to 3,000 steps).  A state carries its lines from call to
// call (State1D::lines); a new state reads them afresh from its data.  A
// step that carries no lines (the apply_into without them, the adjoint)
// reads them afresh every step, off values the step before may have set
// from the line: over the cells its end node's foot spans where the data
// there are one line to rounding (read_end_slope).  Under the linear
// policy a window inside the grid sums its weighted differences from its
// cell's node (transport_row.hpp) and a uniform reaction is one factor at
// every node, so constant data stay exactly constant, times e^{ct} under a
// uniform reaction.
//
// Where a reaction varies at an end where data enter (its three end nodes
// differ), the far-field problem beyond that end is the line of the end's
// value U and slope P carried by d/dt (U, P) = [[c, b], [c', b' + c]]
// (U, P) (the equation and its x-derivative there, u_xx = 0): a foot beyond
// the end takes U and P carried over the time its characteristic spent
// beyond the end (far_field_map, characteristic.hpp), times the reaction
// integrated within the grid, as a row on the three end nodes the policy's
// slope reads.  The time beyond the end is the drift line's flow time from
// the end to the foot (the integrated foot's last substep, or the midpoint
// foot of a uniform drift).  The forward feet, the adjoint's backward feet
// (−b) and the point rule alike.  Where the reaction is flat at the end the
// line read at the foot is that problem's solution and is what a foot reads.
//
// Under the periodic policy a drift or reaction that varies is read beyond
// the nodes' span (in the wrap cell, or a period away) by the periodic
// Catmull-Rom interpolant of its node values (the midpoint's drift and the
// foot's reaction), second order in τ down to the grid's floor.  A table's
// own interpolant, which holds its end value there, would make an O(τ²) error
// per step in the feet of the nodes there and so a first-order error in τ
// overall (b = 0.3 + 0.2 sin 2πx, 256 nodes, t = 1: 3.6e-3, 1.4e-3, 6.2e-4 at
// 32, 64, 128 steps).
//
// The feet of a step size.  A transport step's feet, their rows of weights
// and reaction factors depend on τ and the coefficients only, not on the
// state.  A run of steps of one τ (plan_steps) computes them once into a
// table (104 bytes per node) and then applies them node by node, each node
// summing the state over its window; a single step computes each node's foot
// and applies it at once, which costs less than building the table.  So a
// table is built for a step size used twice: twice in one call, or in two
// calls (the kernel notes the step sizes it met lately); feet that may take
// more than a few Runge-Kutta substeps whole (from beside a rest point) from
// their first use, where the table costs little beside them.  The tables of the
// last two step sizes are kept in the process's store of kept memory
// (kept_memory.hpp), shared by the kernel's copies and charged to the
// store's one cap, the least recently used of every kernel giving way
// first; a table is built only where two of its size fit under the cap
// beside the arrays of a loop of calls, and otherwise every step computes
// its feet node by node (into pooled buffers, as a single step does).  The
// nodes' passes poll for an interrupt between strides of nodes
// (interrupt.hpp), and an interrupted pass keeps nothing.
//
// Coefficients: `coeffs` absent (built-in) uses the own plain functions b, c;
// present (custom) uses its two functions, all closures or all C-ABI.
//
// Error contract: the rule checks no coefficient value (a non-finite drift
// yields whatever the sampler gives at a non-finite position; an overflowing
// exponent gives an infinite factor); sampling and coefficient-evaluation
// errors pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "foundation/characteristic.hpp"
#include "foundation/coeff.hpp"
#include "foundation/crossing_times.hpp"
#include "foundation/end_line.hpp"
#include "foundation/end_line_carry.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/kept_tables.hpp"
#include "foundation/result.hpp"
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

// One node's transport step: the local coordinate of its foot (and the same
// in cells, s = r/h), the shape of its sample there and its reaction factor.
// A foot beyond an end where data enter, beside a reaction whose line there
// has a slope (far), takes the far-field problem's value instead of the
// sample: factor·(value_weight·U + slope_weight·P), U the end node's value
// and P the line's outward slope per cell that the step reads (end_line.hpp).
struct DriftFoot {
  double r;
  double s;
  TransportShape shape;
  double factor;
  bool far = false;
  double value_weight = 1.0;
  double slope_weight = 0.0;
};

// The feet of every node for one step size: per node kFootStride doubles,
// its reaction factor and its transport row (store_row,
// transport_row.hpp).
inline constexpr std::size_t kFootStride = 1 + kStoredRow;
struct DriftFeet {
  TableRows rows;
};

// What kept feet are found by: the step size's bits, the grid and the
// identities of the coefficient functions.
struct DriftFeetKey {
  StepKey tau;
  std::size_t n;
  double xmin;
  double xmax;
  BoundaryTag tag;
  std::uintptr_t b;
  std::uintptr_t c;
  bool backward = false;  // the adjoint's feet (the backward characteristic)
  bool operator==(const DriftFeetKey& o) const {
    return tau == o.tau && n == o.n && std::memcmp(&xmin, &o.xmin, sizeof xmin) == 0 &&
           std::memcmp(&xmax, &o.xmax, sizeof xmax) == 0 && tag == o.tag && b == o.b && c == o.c &&
           backward == o.backward;
  }
};
// The feet of the last step sizes a kernel planned, held by the process's
// store of kept memory.
using DriftFeetCache = KeptTables<DriftFeetKey, DriftFeet>;

struct PlannedDriftStep;

struct DriftReactionChernoff {
  std::optional<CustomCoeffs<2>> coeffs{};  // (b, c); absent = own fields
  Grid1D<double> grid{};
  PlainCoeff b = &coef_zero;
  PlainCoeff c = &coef_zero;
  double coeff_bound = 0.0;  // carried for callers; not read by the rule (apply_into sizes its
                             // prepared rows by tau·bound)
  FootSampling feet = FootSampling::Transport;  // how the foot is sampled (see the top of this file)
  // The feet of the last step sizes planned, shared by the kernel's copies;
  // none: every step computes its feet.
  std::shared_ptr<DriftFeetCache> feet_cache{};
  // A varying drift read at the nodes with its crowded-zero cells (every step
  // size's feet read them), shared by the kernel's copies and kept in the
  // process's store for the drift last read; none: read by every pass.
  std::shared_ptr<DriftAtNodesCache> drift_nodes{};
  // The crossing times of the drift last read under the linear policy,
  // shared by the kernel's copies and kept in the process's store; none:
  // found again by every pass that reads them.
  std::shared_ptr<CrossingTimesCache> crossing_cache{};

  // Step sizes whose feet are kept (forward and backward together).
  static constexpr std::size_t kKeptFeet = 2;
  // Largest τ·L (characteristic.hpp) at which a step under the linear policy
  // beside a varying drift keeps its midpoint foot: none.  The integrated
  // foot is the more accurate at every step measured, or as accurate within
  // 1.3 times where both lie at the grid's floor (τL = 0.001 to 0.45; drifts
  // falling, growing and curved towards either end, 65 and 257 nodes, 10 and
  // 100 steps): the midpoint foot's error, of order (τL)³ a step, reaches the
  // floor only near τL = 0.001 (see the top of this file); and it costs no
  // more than the midpoint foot beside a line or away from rest points.
  static constexpr double kOwnFootReach = 0.0;

  // Constant b and c as two shared closures; bound |b| + |c|.
  static DriftReactionChernoff constant(const Grid1D<double>& grid, double b, double c);

  // F(τ)u at node i: four coefficient calls b(x), b(xh), c(x), c(x'), then one
  // sample at the characteristic foot x'.  Pure; safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The point rule with samples taken by sample(r) -> Result<double>, r the
  // local coordinate x − xmin of the sample (sample.hpp).
  template <class Sample>
  Result<double> rule(const Sample& sample, std::size_t i, double tau) const;

  // Node i's transport step (feet = Transport): the midpoint characteristic
  // of the drift, its shape (constant_drift_shape or varying_drift_shape) and
  // the reaction factor, with the drift and reaction at node j given by
  // node_drift(j) and node_reaction(j) -> Result<double> (read between the
  // nodes under the periodic policy), `uniform` = uniform_drift() (asked
  // once for a pass), and the drift's crowded-zero cells when built from the
  // same node drifts.  Refused when the foot lies beyond the representable
  // grid range (step_range.hpp).
  // `plan` says how the foot is found (foot_plan).
  template <class NodeDrift, class NodeReaction>
  Result<DriftFoot> foot_at(std::size_t i, double tau, const NodeDrift& node_drift,
                            const NodeReaction& node_reaction, bool uniform, const FootPlan& plan,
                            const transport_detail::CrowdedZeroCells* cells = nullptr) const;

  // How the feet of step tau (forward, or the adjoint's backward) are
  // found: the midpoint foot, except under the linear policy beside a drift
  // that varies, where tau times its slope bound exceeds kOwnFootReach
  // (the integrated foot, characteristic.hpp: the flow of the drift's line
  // where it stands in, else read from the crossing times, crossing_times),
  // with `drift` the drift at the nodes (null: read by
  // varying_drift_at_nodes); and under the linear
  // policy, the ends where a reaction that varies there gives feet beyond
  // them the far-field value.  `sign` +1: the forward feet (along b), −1
  // the adjoint's backward feet (along −b).  A step whose feet lie beyond
  // the integrated reach or the representable grid range is refused
  // (long_step_substeps: CflViolated naming the largest step that passes).
  Result<FootPlan> foot_plan(double tau, const DriftAtNodes* drift = nullptr, double sign = 1.0) const;

  // The drift at the nodes with its cells where it varies (null where it is
  // uniform): kept (drift_nodes), or read and kept where it fits.
  Result<std::shared_ptr<const DriftAtNodes>> varying_drift_at_nodes() const;

  // The feet of every node for step tau into `rows` (kFootStride values per
  // node), the nodes spread over the workers and polled per stride; the
  // first error stored (or the interrupt) is returned.
  Status compute_feet(double tau, std::span<double> rows, ScratchPool<double>& pool) const;

  // dst = the step computed node by node, its feet not kept (the reaction
  // read at the nodes into the pool's buffers where the periodic policy
  // needs it), polled per stride of nodes, a foot beyond an end reading
  // that end's line with the slope of `slopes` (end_line.hpp); `drift` the
  // varying drift at the nodes (null: varying_drift_at_nodes()).
  Status apply_unplanned(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                         const EndSlopes& slopes, const DriftAtNodes* drift = nullptr) const;

  // The slopes a step of a run that carries its lines reads beyond the ends
  // of src under the linear policy: those `carry` carries, else the policy's
  // one-sided slopes of src (end_slope, end_line.hpp); zero under
  // any other policy (no line is read).
  EndSlopes step_slopes(const GridFn1D<double>& src, const EndSlopes& carry = {}) const;

  // The slopes a step of size tau that reads its lines afresh (a step that
  // carries none: the non-carrying apply_into) reads beyond the ends of
  // src: read off src (read_end_slope) over the cells the end nodes' feet
  // reach beyond their ends; zero under any other policy.
  Result<EndSlopes> afresh_step_slopes(double tau, const GridFn1D<double>& src,
                                       const DriftAtNodes* drift = nullptr) const;

  // How a step of size tau carries the lines beyond the ends (EndLineCarry;
  // none carried but under the linear policy).
  Result<EndLineCarry> end_line_carry(double tau) const;

  // The backward characteristic's foot of nodes 0 … n − 1 for step tau (the
  // adjoint step), in node order, polled per stride of nodes: visit(i,
  // foot) -> Status; the first error (or the interrupt) is returned.
  template <class Visit>
  Status for_each_backward_foot(double tau, std::size_t n, const Visit& visit) const;

  // The feet of step tau for `uses` steps: kept (feet_cache), or computed
  // and kept where a table pays and fits (see the top of this file:
  // integrated feet whatever `uses`), or null (each step computes its feet).
  Result<std::shared_ptr<const DriftFeet>> feet_of(double tau, std::size_t uses) const;

  // dst = the step with the given feet (every node's row applied to src, in
  // parallel, a line row with the slope of `slopes`); a result that is not
  // finite fails with check_all_finite's error.
  Status apply_feet(const double* rows, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    const EndSlopes& slopes) const;

  // A run of `uses` steps of size tau: the feet found, or computed once
  // where that pays (feet_of), else computed by each step.
  Result<PlannedDriftStep> plan_steps(double tau, std::size_t uses = 2) const;

  // The reaction at node j.
  Result<double> reaction_at_node(std::size_t j) const;

  // The drift at node j (b or the custom drift at grid.node(j)).
  Result<double> drift_at_node(std::size_t j) const;

  // The reach the step drivers check before a step (step_range.hpp): τ·|b|
  // for a finite drift known to be constant (the foot is x + τ·b); none
  // otherwise, the foot of every node then being checked as it is sampled.
  std::optional<double> step_reach(double tau) const;

  // The step in parallel, bit-identical to apply_at node by node: with the
  // grid interpolant through septic rows of src prepared once (buffers from
  // pool), with the transport sample through the feet of tau (kept, or
  // computed node by node for this step; a table is built only for
  // integrated feet).
  Status apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                              ScratchPool<double>& pool) const;

  // dst = F(τ) src over all nodes, in parallel: apply_into_with_rows.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;
  // The same, one of a run of steps that carries the lines beyond the ends:
  // the step reads the slopes `lines` carries (step_slopes) and leaves there
  // those of its result (EndLineCarry); a failed step leaves them as they
  // were.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                    EndSlopes& lines) const;

  // One step of the adjoint flow v_t = −b(x)·v_x + c(x)·v, serially: node x
  // takes src at the backward characteristic foot x′ = x − τ·b(x − (τ/2)·b(x))
  // (sampled as `feet` says) times exp((c(x) + c(x′))·τ/2) (c(x) evaluated
  // first).  No Jacobian factor enters, so this is the exact transpose only
  // for constant b on a periodic grid (both samples have even cardinal
  // functions there).  τ is checked
  // first (DomainViolation "tau must be finite and >= 0", dst untouched); dst
  // is resized to len(src) and takes src's grid on success; a sampling error
  // ends the step with the nodes before it written.  The backward feet of a
  // step size met before (by this kernel or a copy) are kept as the forward
  // feet are (see the top of this file), so a run of adjoint steps computes
  // them at its first two steps and then applies them (integrated feet: from
  // the first).  Under the linear policy the feet follow −b as the forward
  // feet follow b (integrated beside a varying drift, the far-field value
  // beyond an end where data enter and a reaction varies).
  Status apply_adjoint_into(const GridFn1D<double>& src, GridFn1D<double>& dst, double tau) const;

  std::size_t order() const { return 2; }

  // Whether the drift is known to be one value everywhere (a constant, or a
  // table of equal samples): its transport samples then all take the shape
  // of a constant drift, and no other node's drift is read.
  bool uniform_drift() const;
  bool uniform_reaction() const;

 private:
  // Node r0's characteristic over one step along sign·b (1: the forward
  // feet; −1: the adjoint's backward feet) and what its foot reads: the
  // foot (its local coordinate and cells, reaction factor and, beyond an end
  // where data enter beside a reaction that varies there, the far-field
  // value's weights), the drift that moved it (k2: the midpoint's, or the
  // mean along an integrated path) and the path's own end (path_r).  x the
  // node's position, k1 the drift there; `periodic_too`: the coefficients
  // beyond the nodes' span continue under the periodic policy as well as
  // under the linear one (the transport feet), else under the linear one
  // only (the point rule).  The one rule of every path: forward, backward,
  // the point rule.
  struct NodeFoot {
    DriftFoot foot{};
    double k2 = 0.0;
    double path_r = 0.0;
  };
  template <class NodeDrift, class NodeReaction>
  Result<NodeFoot> node_foot(std::size_t i, double r0, double x, double k1, double tau, double sign,
                             const FootPlan& plan,
                             const NodeDrift& node_drift, const NodeReaction& node_reaction, bool uniform,
                             bool periodic_too) const;
  // Node i's backward foot (the adjoint step) under `plan`, its transport
  // shape set.
  Result<DriftFoot> backward_foot(std::size_t i, double tau, const FootPlan& plan) const;
  // run(foot, plan) with foot(i) -> Result<DriftFoot> the forward foot of
  // node i for step tau, read as a pass over the nodes reads it.
  template <class Run>
  Status with_foot_setup(double tau, ScratchPool<double>& pool, const DriftAtNodes* drift, const Run& run) const;
  // The transport step (feet = Transport) reading the slopes `lines`
  // carries and the policy's at the other ends (null: a step that reads its
  // lines afresh, afresh_step_slopes): dst written, the slopes it read
  // returned.
  Result<EndSlopes> transport_step(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                                   ScratchPool<double>& pool, const EndSlopes* lines) const;

  // The integrated foot in plan.substeps substeps: the characteristic of
  // sign·b from local coordinate ri over tau, the drift read from its node
  // values (plan.drift_nodes) by the Catmull-Rom cubic within the nodes'
  // span and its lines beyond (continued_catmull_rom), the reaction (unless
  // it is one value everywhere) by its function within the span and its
  // line from node_reaction beyond.
  template <class NodeReaction>
  Result<CharacteristicFoot> integrated_foot(std::size_t i, double ri, double tau, double sign, const FootPlan& plan,
                                             const NodeReaction& node_reaction) const;
  // The crossing times of `drift` (the drift at the nodes) and the reaction
  // for `plan`'s lines: kept (crossing_cache), or found and kept where they
  // fit.
  Result<std::shared_ptr<const CrossingTimes>> crossing_times(const DriftAtNodes& drift, const FootPlan& plan) const;
  DriftFeetKey feet_key(double tau) const;
  // The most bytes a table of feet may take to be kept.
  std::uint64_t kept_feet_limit() const;
  // visit(i, foot) for every node, the nodes spread over the workers;
  // `drift` as for apply_unplanned.
  template <class Visit>
  Status for_each_foot(double tau, ScratchPool<double>& pool, const Visit& visit,
                       const DriftAtNodes* drift = nullptr) const;
};

// The steps of one step size with the feet computed once (plan_steps); the
// τ passed to apply_into is not read.
struct PlannedDriftStep {
  const DriftReactionChernoff* kernel;
  std::shared_ptr<const DriftFeet> feet;  // null: each step computes its feet
  EndLineCarry carry{};                   // how each step carries the end lines

  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool) const;
  // One of a run of steps that carries the end lines (the kernel's).
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                    EndSlopes& lines) const;
  std::size_t order() const { return 2; }

 private:
  // The step, carrying `lines` (null: reading them afresh).
  Status apply_step(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst, ScratchPool<double>& pool,
                    EndSlopes* lines) const;
};

// Fill a DriftReactionChernoff from two uniquely owned closures b and c (in
// that order, each made shared); own fields coef_zero; bound as given.  A null
// closure is an internal fault.  On any failure both boxes are released.
DriftReactionChernoff shared_coeff_pair(BoxedCoeff b, BoxedCoeff c, const Grid1D<double>& grid, double bound);
// shared_coeff_pair for closures already shared.
DriftReactionChernoff drift_reaction_from_shared(SharedCoeff b, SharedCoeff c, const Grid1D<double>& grid, double bound);

// "b must be finite", then "c must be finite" (DomainViolation with the
// value): the refusal of a drift or reaction that would turn every value NaN.
Status check_finite_drift_reaction(double b, double c);

}  // namespace quorvane
