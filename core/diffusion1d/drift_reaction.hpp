// Chernoff function of the first-order part u_t = b(x)·u_x + c(x)·u on a
// uniform 1-D grid: the characteristic of the drift b followed for one step by
// the midpoint rule, the reaction c integrated by the trapezoidal rule in the
// exponent.
//
// The state at the characteristic's foot is the transport sample
// (transport_sample.hpp) unless `feet` says otherwise: the data leave through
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
// Coefficients: `coeffs` absent (built-in) uses the own plain functions b, c;
// present (custom) uses its two functions, all closures or all C-ABI.
//
// Error contract: the rule checks no coefficient value (a non-finite drift
// yields whatever the sampler gives at a non-finite position; an overflowing
// exponent gives an infinite factor); sampling and coefficient-evaluation
// errors pass through unchanged.
#pragma once

#include <cstddef>
#include <optional>

#include "foundation/coeff.hpp"
#include "foundation/grid_fn.hpp"
#include "foundation/result.hpp"
#include "foundation/scratch_pool.hpp"
#include "foundation/transport_sample.hpp"

namespace quorvane {

struct DriftReactionChernoff {
  std::optional<CustomCoeffs<2>> coeffs{};  // (b, c); absent = own fields
  Grid1D<double> grid{};
  PlainCoeff b = &coef_zero;
  PlainCoeff c = &coef_zero;
  double coeff_bound = 0.0;  // carried for callers; not read by the rule (apply_into sizes its
                             // prepared rows by tau·bound)
  FootSampling feet = FootSampling::Transport;  // how the foot is sampled (see the top of this file)

  // Constant b and c as two shared closures; bound |b| + |c|.
  static DriftReactionChernoff constant(const Grid1D<double>& grid, double b, double c);

  // F(τ)u at node i: four coefficient calls b(x), b(xh), c(x), c(x'), then one
  // sample at the characteristic foot x'.  Pure; safe to run concurrently.
  Result<double> apply_at(const GridFn1D<double>& f, std::size_t i, double tau) const;

  // The point rule with samples taken by sample(r) -> Result<double>, r the
  // local coordinate x − xmin of the sample (sample.hpp).
  template <class Sample>
  Result<double> rule(const Sample& sample, std::size_t i, double tau) const;

  // The reach the step drivers check before a step (step_range.hpp): τ·|b|
  // for a finite drift known to be constant (the foot is x + τ·b); none
  // otherwise, the foot of every node then being checked as it is sampled.
  std::optional<double> step_reach(double tau) const;

  // The step in parallel, bit-identical to apply_at node by node: with the
  // grid interpolant through septic rows of src prepared once (buffers from
  // pool), with the transport sample by the point rule itself.
  Status apply_into_with_rows(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                              ScratchPool<double>& pool) const;

  // dst = F(τ) src over all nodes, in parallel: apply_into_with_rows.
  Status apply_into(double tau, const GridFn1D<double>& src, GridFn1D<double>& dst,
                    ScratchPool<double>& pool) const;

  // One step of the adjoint flow v_t = −b(x)·v_x + c(x)·v, serially: node x
  // takes src at the backward characteristic foot x′ = x − τ·b(x − (τ/2)·b(x))
  // (sampled as `feet` says) times exp((c(x) + c(x′))·τ/2) (c(x) evaluated
  // first).  No Jacobian factor enters, so this is the exact transpose only
  // for constant b on a periodic grid (both samples have even cardinal
  // functions there).  τ is checked
  // first (DomainViolation "tau must be finite and >= 0", dst untouched); dst
  // is resized to len(src) and takes src's grid on success; a sampling error
  // ends the step with the nodes before it written.
  Status apply_adjoint_into(const GridFn1D<double>& src, GridFn1D<double>& dst, double tau) const;

  std::size_t order() const { return 2; }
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
